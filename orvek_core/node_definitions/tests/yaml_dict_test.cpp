/*
 * Checks the conversion between YAML text and dictionaries in both directions. Reading is compared
 * with expected values, while writing is checked by reading the output back, so the exact layout
 * of the written text is not fixed. Syntax errors and bad bytes must both surface as ValueError.
 */
#include "orvek_core/node_definitions/yaml_dict.h"

#include <gtest/gtest.h>

namespace orvek_core::node_definitions {
namespace {

TEST(YamlDict, TypesFollowTheCoreSchemaAndQuotesKeepText) {
  Dict d = from_yaml(
      "i: 12\n"
      "neg: -3\n"
      "f: 1.5\n"
      "b: true\n"
      "n: ~\n"
      "empty:\n"
      "quoted_num: \"1.0\"\n"
      "quoted_bool: 'true'\n"
      "text: hello world\n"
      "list: [1, two, 3.0]\n"
      "nested: {a: {b: [x]}}\n");
  EXPECT_EQ(d["i"], 12);
  // JSON numbers compare equal across types, so 12 would also equal 12.0; only this check proves
  // an integer.
  EXPECT_TRUE(d["i"].is_number_integer());
  EXPECT_EQ(d["neg"], -3);
  EXPECT_DOUBLE_EQ(d["f"].get<double>(), 1.5);
  EXPECT_EQ(d["b"], true);
  EXPECT_TRUE(d["n"].is_null());
  EXPECT_TRUE(d["empty"].is_null());
  EXPECT_EQ(d["quoted_num"], "1.0");
  EXPECT_EQ(d["quoted_bool"], "true");
  EXPECT_EQ(d["text"], "hello world");
  EXPECT_EQ(d["list"], Dict::parse(R"([1, "two", 3.0])"));
  EXPECT_EQ(d["nested"]["a"]["b"][0], "x");
  // Key order is the file's order.
  EXPECT_EQ(d.begin().key(), "i");
}

// The texts here are ones that unquoted output could change. For example, "5555\r" does not match
// the integer pattern, but written plain it could lose its line break and read back as the number
// 5555; needs_quotes catches it by the control character.
TEST(YamlDict, WritingThenReadingKeepsEveryValueAndItsType) {
  Dict d = Dict::parse(R"({
    "id": "x", "version_text": "1.0", "bool_text": "true", "null_text": "null",
    "empty_text": "", "tilde": "~", "int_text": "42", "colon": "a: b", "dash": "- item",
    "hash": "#comment", "multi": "line one\nline two\n", "int": 7, "float": 2.0,
    "flag": false, "none": null, "list": [1, "2", [3]], "obj": {"k": "v"}, "empty_list": [],
    "empty_obj": {}, "cr_int": "5555\r", "cr": "\r", "lf": "\n", "crlf_end": "x\r\n", "blank_end": "x ",
    "blank_start": " x", "tab": "x\t", "ctrl": "a\u0007b"})");
  Dict back = from_yaml(to_yaml(d));
  EXPECT_EQ(back, d) << to_yaml(d);
  // The comparison above would accept an integer 2 for 2.0, so the type is checked separately.
  EXPECT_TRUE(back["float"].is_number_float());
  EXPECT_TRUE(back["int_text"].is_string());
}

TEST(YamlDict, SyntaxErrorNamesTheLine) {
  try {
    from_yaml("a: 1\nb: [unclosed\n");
    FAIL() << "no error";
  } catch (const common::ValueError& e) {
    EXPECT_NE(e.str().find("line "), std::string::npos) << e.str();
  }
}

}  // namespace
}  // namespace orvek_core::node_definitions

namespace orvek_core::node_definitions {
namespace {
TEST(YamlDict, TextThatIsNotUtf8IsRefused) {
  EXPECT_THROW(from_yaml("id: \"a\x9f\"\n"), common::ValueError);
  // Valid text whose escapes decode to bytes that are not UTF-8.
  static constexpr char kRawNul[] = "id: \0_\n";
  // The text contains a NUL byte, so its length must be given explicitly; the 1 taken off is the
  // literal's terminator.
  EXPECT_THROW(from_yaml(std::string_view(kRawNul, sizeof kRawNul - 1)), common::ValueError);
  static constexpr char kRawNulKey[] = "a: {\0_: 1}\n";
  // Keys go through their own check in convert, apart from the one for values.
  EXPECT_THROW(from_yaml(std::string_view(kRawNulKey, sizeof kRawNulKey - 1)), common::ValueError);
}
}  // namespace
}  // namespace orvek_core::node_definitions
