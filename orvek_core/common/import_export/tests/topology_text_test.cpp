// Reading uploaded topology documents (JSON or YAML) within their bounds, the YAML writer's
// round trip, and the link form patch.
#include <gtest/gtest.h>

#include <string>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/import_export/import_export.h"

namespace orvek_core::common::import_export {
namespace {

// Turns the outcome of a parse into text the table below can search. Only ValueError is caught, so
// an exception of another type escapes and fails the test instead of passing as a refusal.
std::string refusal(std::string_view text) {
  try {
    (void)parse_topology_text(text);
  } catch (const ValueError& e) {
    return e.what();
  }
  // This word contains none of the fragments the cases look for, so a document that is wrongly
  // accepted fails its check.
  return "accepted";
}

// `levels` levels of `width` aliases each, over a list of `width` scalars.
std::string alias_bomb(int levels, int width) {
  // With levels 1 and width 2 the result is "l0: &l0 [x, x]" followed by "l1: &l1 [*l0, *l0]".
  std::string text = "l0: &l0 [";
  for (int k = 0; k < width; ++k) text += k ? ", x" : "x";
  text += "]\n";
  for (int level = 1; level <= levels; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // Each level names only the one before it, whose anchor is already complete. The text grows by
    // one short line per level while the expanded size grows about `width` times.
    for (int k = 0; k < width; ++k) text += (k ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

TEST(TopologyText, JsonAndYamlReadAlike) {
  // The string "1.0" beside the numbers checks that a quoted scalar stays text while plain ones
  // are typed.
  const Dict expected = Dict::parse(R"({"lab": {"title": "t", "notes": null}, "n": [1, 2.5, "1.0", true, "x"]})");
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"json", R"({"lab": {"title": "t", "notes": null}, "n": [1, 2.5, "1.0", true, "x"]})"},
      {"json after blanks", " \n\t{\"lab\": {\"title\": \"t\", \"notes\": null}, \"n\": [1, 2.5, \"1.0\", true, \"x\"]}"},
      {"yaml block", "lab:\n  title: t\n  notes: ~\nn:\n  - 1\n  - 2.5\n  - '1.0'\n  - true\n  - x\n"},
      {"yaml flow", "lab: {title: t, notes: null}\nn: [1, 2.5, \"1.0\", true, x]\n"},
      {"yaml aliases", "base: &t t\nlab: {title: *t, notes: }\nn: [1, 2.5, \"1.0\", true, x]\n"},
  };
  for (const auto& c : cases) {
    Dict got = parse_topology_text(c.text);
    // Only the alias case has this helper key, which holds its anchor; for the others the erase
    // does nothing.
    got.erase("base");
    EXPECT_EQ(got, expected) << c.name << ": " << got.dump();
  }
  // Key order is the document's.
  const Dict ordered = parse_topology_text("z: 1\na: 2\nm: 3\n");
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(TopologyText, RefusesWhatPassesItsBoundsOrIsMalformed) {
  // The outer mapping takes a level too, so the limit is passed before the last bracket opens.
  const std::string deep_yaml =
      "a: " + std::string(kMaxTopologyDepth + 1, '[') + std::string(kMaxTopologyDepth + 1, ']') + "\n";
  // The brackets are never closed: the depth guard throws while they are being opened, before the
  // parser can reach the syntax error.
  std::string deep_json = "{\"a\": " + std::string(kMaxTopologyDepth + 1, '[') + "}";
  std::string many_keys = "{";
  // The loop includes the limit itself, giving one key too many, k0 to k256. All are distinct,
  // which matters for YAML, where a repeated key does not add to the mapping's size.
  for (std::size_t i = 0; i <= kMaxMappingKeys; ++i) many_keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
  many_keys += "}";
  std::string many_keys_yaml;
  for (std::size_t i = 0; i <= kMaxMappingKeys; ++i) many_keys_yaml += "k" + std::to_string(i) + ": 0\n";
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because some texts hold a NUL byte and need an
    // explicit length to keep what follows it.
    std::string text;
    // A fragment of the expected message, so that a document refused for a different reason still
    // fails.
    const char* says;
  } cases[] = {
      {"yaml syntax", "lab: [unclosed\n", "line "},
      {"json syntax", "{\"lab\": ", "not valid JSON"},
      {"not utf-8", "lab: {title: \"\xff\xfe\"}\n", "UTF-8"},
      // The text is valid; what the escapes decode to is not.
      {"raw NUL in a plain scalar", std::string("lab: {title: \0_}\n", 17), "UTF-8"},
      {"raw NUL in a key", std::string("lab: {\0_: 1}\n", 14), "UTF-8"},
      {"two documents", "a: 1\n---\nb: 2\n", "more than one YAML document"},
      {"empty", "", "empty document"},
      {"yaml too deep", deep_yaml, "nesting deeper than 64"},
      {"json too deep", deep_json, "nesting deeper than 64"},
      {"json mapping too wide", many_keys, "more than 256 keys"},
      {"yaml mapping too wide", many_keys_yaml, "more than 256 keys"},
      {"mapping as key", "? [a, b]\n: 1\n", "mapping key must be text"},
      {"null key", "? ~\n: 1\n", "mapping key must be text"},
      {"unknown alias", "a: *nothing\n", "line 1"},
      {"alias inside its own value", "a: &a [1, *a]\n", "not complete"},
      {"nested alias bomb", alias_bomb(9, 10), "aliases copy more than 100000 values"},
      {"too large", std::string(kMaxTopologyBytes + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    const std::string said = refusal(c.text);
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
  }
  // A few levels of aliases stay within the budget and expand in full.
  const Dict small = parse_topology_text(alias_bomb(2, 10));
  // The budget charges containers as well as scalars: l0 counts 11 values and l1 111, so the
  // aliases here cost 110 + 1110 = 1220. With nine levels the total passes 100000 within l4.
  EXPECT_EQ(small["l2"].size(), 10u);
  EXPECT_EQ(small["l2"][9][9], Dict::array({"x", "x", "x", "x", "x", "x", "x", "x", "x", "x"}));
}

TEST(TopologyText, YamlWriterReadsBackEqual) {
  // Many of these strings would read back as a number, a boolean, null, a list item or a comment
  // if written plain, so the writer has to quote them.
  const Dict doc = Dict::parse(R"({
    "lab": {"title": "1.0", "description": "true", "notes": "line one\nline two: x\n", "owner": null},
    "nodes": [{"id": "n0", "x": -5, "y": 2.0, "ratio": 0.5, "big": 1e21, "empty": "", "tilde": "~",
               "mac": "0a:1b:2c:00:00:01", "dash": "- item", "hash": "# not a comment",
               "unicode": "Grüße ✓", "quote": "it's \"quoted\"", "tags": [], "parameters": {},
               "cr_int": "5555\r", "cr": "\r", "tab": "\tx", "blank_end": "x ", "ctrl": "a\u0001b"}],
    "links": [{"id": "l0", "n1": "n0", "conditioning": {"enabled": false}}]
  })");
  const std::string yaml = topology_to_yaml(doc);
  // Comparing dumps also catches changes that value equality lets through, such as 2.0 coming back
  // as 2.
  EXPECT_EQ(parse_topology_text(yaml).dump(), doc.dump()) << yaml;
}

TEST(TopologyText, LinkPatchRenamesTheTopologyForm) {
  // The first link uses the old key names; the second already has n1 and must be left alone.
  const Dict topology = Dict::parse(R"({"lab": {}, "links": [
      {"id": "a", "node_a": "n-a", "node_b": "n-b", "interface_a": "i-a", "interface_b": "i-b",
       "conditioning": {}, "label": "up"},
      {"id": "l1", "n1": "n0", "n2": "n1", "i1": "i1", "i2": "i0", "conditioning": {}}]})");
  const Dict patched = link_topology_patch(topology);
  // The dump fixes key order as well: each renamed key stays in its old position and unrelated
  // keys are kept.
  EXPECT_EQ(patched["links"][0].dump(),
            R"({"id":"a","n1":"n-a","n2":"n-b","i1":"i-a","i2":"i-b","conditioning":{},"label":"up"})");
  EXPECT_EQ(patched["links"][1], topology["links"][1]);
  EXPECT_EQ(link_topology_patch(Dict::parse(R"({"lab": {}})")), Dict::parse(R"({"lab": {}})"));

  // In order: a root that is no mapping, links that are no list, a link that is no mapping, one
  // without interface_a, and one whose i2 is still absent after renaming.
  for (const char* bad : {R"([])", R"({"links": {}})", R"({"links": [3]})", R"({"links": [{"id": "x"}]})",
                          R"({"links": [{"node_a": "a", "interface_a": "b"}]})"})
    EXPECT_THROW(link_topology_patch(Dict::parse(bad)), ValueError) << bad;
}

}  // namespace
}  // namespace orvek_core::common::import_export
