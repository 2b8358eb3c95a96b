/*
 * Parses small templates, renders them against fixed data and compares the text, or the exact
 * error message with its line. The default syntax is tested first: fields, conditions, comments
 * and white space trimming. The last test turns on variable inserts with an insert function of its
 * own and shows which failures then become null or empty text.
 */
#include "pkg/kit/text_template.h"

#include <gtest/gtest.h>

#include <cctype>

namespace pkg::kit {
namespace {

// Holds a true and a false value for numbers, booleans and strings, so that conditions can be
// tested on each type.
const TemplateData kData = {{"N", 4}, {"Zero", 0}, {"On", true}, {"Off", false}, {"S", "x y"}, {"Empty", ""}};

TEST(TextTemplate, Renders) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a {{.N}} b", "a 4 b"},
      {"{{.On}}/{{.Off}}/{{.S}}", "true/false/x y"},
      {"{{if .On}}yes{{end}}", "yes"},
      {"{{if .Off}}yes{{else}}no{{end}}", "no"},
      {"{{if .Zero}}a{{else}}b{{end}}{{if .Empty}}c{{else}}d{{end}}{{if .S}}e{{end}}", "bde"},
      {"{{if .On}}{{if .Off}}x{{else}}y{{end}}z{{end}}", "yz"},
      {"a{{/* gone */}}b", "ab"},
      {"a  \n {{- /* gone */ -}} \n b", "ab"},
      {"a \n{{- .N -}}\t b", "a4b"},
      {"{{.N}} \n", "4 \n"},
      {"{{ .N }}", "4"},
  };
  // In the trimming cases the hyphen drops line ends too: "a \n", then N trimmed on both sides,
  // then "\t b" gives "a4b".
  for (const auto& c : cases) {
    EXPECT_EQ(TextTemplate::Parse("t", c.text).Render(kData), c.want) << c.text;
  }
}

TEST(TextTemplate, RefusesOtherActionsWithTheirLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{range .N}}{{end}}", "template: args:2: unsupported action \"range .N\""},
      {"{{.N | printf}}", "template: args:1: unsupported action \".N | printf\""},
      {"{{if .N}}x", "template: args:1: unexpected EOF"},
      {"{{end}}", "template: args:1: unexpected {{end}}"},
      {"{{if .N}}{{else}}{{else}}{{end}}", "template: args:1: unexpected {{else}}"},
      {"x {{.N", "template: args:1: unclosed action"},
      {"{{/* x", "template: args:1: unclosed comment"},
      {"{{}}", "template: args:1: missing value for command"},
      {"{{-3}}", "template: args:1: unsupported action \"-3\""},
  };
  for (const auto& c : cases) {
    try {
      TextTemplate::Parse("args", c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const TextTemplateError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.text;
    }
  }
  EXPECT_THROW(TextTemplate::Parse("args", std::string(TextTemplate::kMaxTemplateBytes + 1, 'a')), TextTemplateError);
}

TEST(TextTemplate, MissingFieldFailsTheRendering) {
  // Parsing succeeds, as the parser knows no field names; the line is kept for the error at
  // rendering.
  const auto t = TextTemplate::Parse("args", "a\n{{.Nope}}");
  try {
    t.Render(kData);
    ADD_FAILURE();
  } catch (const TextTemplateError& e) {
    EXPECT_EQ(std::string(e.what()), "template: args:2: can't evaluate field Nope");
  }
}

TEST(TextTemplate, VariablesAndFiltersOnlyWhereTheCallerAllowsThem) {
  TemplateSyntax syntax;
  syntax.variables = true;
  syntax.filters = {"up", "len"};
  syntax.insert = [](const TemplateData& v, const std::vector<std::string>& filters) {
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    for (const auto& f : filters) {
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      if (f == "up") for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (f == "len") text = std::to_string(text.size());
    }
    return text;
  };
  const TemplateData data = {{"a", {{"b", "deep"}}}, {"s", "abc"}};
  // Filters run left to right: "abc" becomes "ABC", then its length "3". A missing key and a step
  // into a string both give null, which this insert function dumps as "null".
  EXPECT_EQ(TextTemplate::Parse("card", "{{ a.b | up }} {{s|up|len}} [{{ a.zz.yy }}] {{ s.x }}", syntax).Render(data),
            "DEEP 3 [null] null");
  // In order: an unlisted filter, an empty filter name, a name that starts with a digit and an
  // empty path step.
  for (const char* bad : {"{{ s | down }}", "{{ s | }}", "{{ 1a }}", "{{ a..b }}"}) {
    EXPECT_THROW(TextTemplate::Parse("card", bad, syntax), TextTemplateError) << bad;
  }
  // Fields do not pass through the insert function, so a missing one gives empty text here, not
  // "null".
  EXPECT_EQ(TextTemplate::Parse("card", "[{{.Nope}}]{{if .Nope}}x{{end}}", syntax).Render(data), "[]");
  // Without the caller's leave the same inserts are refused.
  EXPECT_THROW(TextTemplate::Parse("args", "{{ s }}"), TextTemplateError);
}

}  // namespace
}  // namespace pkg::kit
