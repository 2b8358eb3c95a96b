/*
 * Exercises the schema registry and the bounded JSON readers that request bodies go through. The
 * registry's check returns no value for a good body and otherwise one text, made of a pointer to
 * the place and the rule it breaks. The tests first hold the built-in schemas to their own
 * examples, then use small schemas made here to pin the fault texts. The readers report bad input
 * by throwing HttpError instead.
 */
#include "service/api/schemas.h"

#include <gtest/gtest.h>

#include "service/api/api_error.h"

namespace {

using service::api::SchemaRegistry;

// The examples do double duty: each must pass as it is, and must fail once a key is added, which
// shows that the schema is closed at its top level.
TEST(BuiltinSchemas, ExamplesPassAndOneUnknownKeyFails) {
  const auto& reg = SchemaRegistry::builtin();
  ASSERT_FALSE(reg.names().empty());
  for (const auto& name : reg.names()) {
    const auto& schema = reg.schema(name);
    ASSERT_TRUE(schema.contains("examples")) << name << " has no example body";
    ASSERT_FALSE(schema["examples"].empty()) << name;
    for (const auto& example : schema["examples"]) {
      EXPECT_EQ(reg.check(name, example), std::nullopt) << name << ": " << example.dump();
      // A body that is not an object has no keys, so the unknown key step does not apply to it.
      if (!example.is_object()) continue;
      auto extra = example;
      extra["unexpected_key"] = 1;
      // value_or turns "no fault" into a printable word, so a schema that accepts the key fails
      // with a readable message.
      EXPECT_EQ(reg.check(name, extra).value_or("passed"), "/unexpected_key: unknown key") << name;
    }
  }
}

TEST(SchemaFaults, NameThePointerAndTheRule) {
  SchemaRegistry reg(std::map<std::string, std::string>{{"thing", R"({
    "type": "object", "required": ["title"], "additionalProperties": false,
    "properties": {
      "title": {"type": "string"},
      "count": {"type": "integer", "minimum": 0, "maximum": 10},
      "tags": {"type": "array", "items": {"type": "string"}},
      "owner": {"type": "object", "required": ["id"], "additionalProperties": false,
                "properties": {"id": {"type": ["string", "null"]}}},
      "place": {"type": "object", "required": ["x", "y", "z"],
                "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}, "z": {"type": "integer"}}}
    }})"}});
  struct Case {
    const char* body;
    const char* fault;
  };
  // Each body breaks one rule, and the whole text is compared. Array positions count from 0, so
  // the 3 in ["x", 3] is reported at /tags/1.
  const Case cases[] = {
      {R"({"title": 5})", "/title: expected string"},
      {R"({"count": 1})", "/title: required key missing"},
      {R"({"title": "a", "colour": "red"})", "/colour: unknown key"},
      {R"({"title": "a", "count": 11})", "/count: must be at most 10"},
      {R"({"title": "a", "count": -1})", "/count: must be at least 0"},
      {R"({"title": "a", "tags": ["x", 3]})", "/tags/1: expected string"},
      {R"({"title": "a", "owner": {"id": 7}})", "/owner/id: expected string or null"},
      {R"({"title": "a", "owner": {}})", "/owner/id: required key missing"},
      // Every key missing from the object is named, in name order.
      {R"({"title": "a", "place": {"y": 1}})", "/place/x, /place/z: required keys missing"},
      {R"({"title": "a", "place": {}})", "/place/x, /place/y, /place/z: required keys missing"},
      {R"([1])", "/: expected object"},
  };
  for (const auto& c : cases) {
    auto fault = reg.check("thing", nlohmann::json::parse(c.body));
    ASSERT_TRUE(fault.has_value()) << c.body;
    EXPECT_EQ(*fault, c.fault) << c.body;
  }
  // The limits are inclusive, so a count of 10 passes, and an empty array satisfies the item rule.
  EXPECT_EQ(reg.check("thing", nlohmann::json::parse(R"({"title": "a", "count": 10, "tags": []})")), std::nullopt);
}

TEST(SchemaFaults, UnusableSchemaIsRefusedByName) {
  try {
    // The schema text stops after "type":, so it is not JSON. The constructor itself has to throw,
    // before anything can be checked against the schema.
    SchemaRegistry reg(std::map<std::string, std::string>{{"broken", R"({"type": )"}});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("schema broken"), std::string::npos) << e.what();
  }
}

TEST(BoundedParse, RefusesDeepNestingAndBadText) {
  // 100 open brackets with their closing ones are valid JSON, so only the depth limit of 64 can
  // refuse them.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  try {
    (void)service::api::parse_bounded(deep, 64);
    ADD_FAILURE() << "accepted";
  } catch (const service::api::HttpError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos);
  }
  EXPECT_THROW((void)service::api::parse_bounded("{\"a\": }"), service::api::HttpError);
  // A number no double holds is the client's fault too, in both readers.
  EXPECT_THROW((void)service::api::parse_bounded(R"({"a": 1e999})"), service::api::HttpError);
  EXPECT_THROW((void)service::api::parse_bounded_ordered("[-1E400]"), service::api::HttpError);
  auto ordered = service::api::parse_bounded_ordered(R"({"b": 1, "a": 2})");
  // The input has "b" before "a"; a reader that sorted its keys would give "a" first.
  EXPECT_EQ(ordered.begin().key(), "b");
  // 60 levels stay under the same limit of 64 and must parse.
  std::string ok(60, '[');
  ok += std::string(60, ']');
  EXPECT_NO_THROW((void)service::api::parse_bounded(ok, 64));
}

}  // namespace
