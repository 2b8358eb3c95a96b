// The link condition body the REST route accepts against the condition schema the fabric checks
// at link start: the same keys, types and ranges, so the route never stores a condition a host
// refuses later. "enabled" is the controller's own key and never reaches a host.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/fabric/schema.h"
#include "service/api/schemas.h"

namespace {

using nlohmann::json;
using service::api::SchemaRegistry;

const json& route_schema() { return SchemaRegistry::builtin().schema("link_condition"); }

TEST(LabExtraSchemas, ConditionKeysTypesAndRangesAreTheFabrics) {
  const json fabric = json::parse(pkg::fabric::kConditionSchemaJSON);
  const json& ours = route_schema();
  EXPECT_EQ(ours.at("additionalProperties"), false);
  EXPECT_EQ(ours.at("properties").at("enabled").at("type"), "boolean");
  json keys = json::array(), fabric_keys = json::array();
  for (const auto& [k, _] : ours.at("properties").items())
    if (k != "enabled") keys.push_back(k);
  for (const auto& [k, _] : fabric.at("properties").items()) fabric_keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::sort(fabric_keys.begin(), fabric_keys.end());
  ASSERT_EQ(keys, fabric_keys);
  for (const auto& [k, spec] : fabric.at("properties").items()) {
    const json& mine = ours.at("properties").at(k);
    for (const char* attr : {"type", "minimum", "maximum"}) EXPECT_EQ(mine.value(attr, json()), spec.value(attr, json())) << k << " " << attr;
  }
}

// Every key at and past its bounds, of the wrong type and (for whole numbers) as a fraction: the
// route accepts exactly what the fabric's validator accepts as a condition.
TEST(LabExtraSchemas, RouteAcceptsWhatTheFabricAccepts) {
  pkg::fabric::Error err;
  auto fabric = pkg::fabric::LinkValidator::Load(err);
  ASSERT_TRUE(fabric) << err.value_or("");
  const json fabric_schema = json::parse(pkg::fabric::kConditionSchemaJSON);
  int cases = 0;
  for (const auto& [k, spec] : fabric_schema.at("properties").items()) {
    const double lo = spec.at("minimum").get<double>(), hi = spec.at("maximum").get<double>();
    const bool whole = spec.at("type") == "integer";
    std::vector<json> values = {json(lo), json(hi), json(lo - 1), json(hi + 1), json("10"), json(nullptr), json(true)};
    if (whole) {
      values.push_back(json(static_cast<std::int64_t>(hi)));
      values.push_back(json(lo + 0.5));
    } else {
      values.push_back(json((lo + hi) / 2));
    }
    for (const json& v : values) {
      const json doc = {{k, v}};
      const bool host_takes = fabric->check(doc.dump()).errors.empty();
      const auto fault = SchemaRegistry::builtin().check("link_condition", doc);
      EXPECT_EQ(!fault.has_value(), host_takes) << doc.dump() << ": " << fault.value_or("accepted");
      if (fault) {
        EXPECT_NE(fault->find("/" + k), std::string::npos) << *fault;
      }
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
  // The controller's switch: a boolean and nothing else; keys of neither schema are refused.
  EXPECT_FALSE(SchemaRegistry::builtin().check("link_condition", json{{"enabled", false}, {"latency", 5}}));
  for (const json& doc : {json{{"enabled", "no"}}, json{{"enabled", 0}}, json{{"delay", 5}}}) {
    auto fault = SchemaRegistry::builtin().check("link_condition", doc);
    ASSERT_TRUE(fault) << doc.dump();
    EXPECT_NE(fault->find(doc.begin().key()), std::string::npos) << *fault;
  }
}

}  // namespace
