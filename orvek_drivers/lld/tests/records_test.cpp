/*
 * Pins the exact text and names that leave the host records: key order and null handling in the
 * dictionaries, the error hierarchy, and the length limit of bridge names.
 */
#include <gtest/gtest.h>

#include "orvek_drivers/lld/base_lld_accessor.h"
#include "orvek_drivers/lld/constants.h"

namespace orvek_drivers {
namespace {

TEST(HostRecords, DictionaryForms) {
  SystemStats s;
  s.cpu = {8, 12.5};
  s.memory = {1, 2, 3};
  s.disk = {4, 5, 9};
  EXPECT_EQ(s.as_dict().dump(),
            R"({"cpu":{"count":8,"percent":12.5},"memory":{"free":1,"used":2,"total":3},)"
            R"("disk":{"free":4,"used":5,"total":9}})");
  // The aggregate adds no members, so it uses the inherited as_dict, and untouched fields come out
  // as zeros, not as missing keys.
  AggregatedSystemStats all;
  EXPECT_EQ(all.as_dict()["disk"].dump(), R"({"free":0,"used":0,"total":0})");
  // The ids go in unsorted; the set orders them, which keeps the dump stable.
  ConsistencyResult c{{"n2", "n1"}, {}};
  EXPECT_EQ(c.as_dict().dump(), R"({"missing_nodes":["n1","n2"],"orphaned_vms":[]})");
  EXPECT_EQ((Readiness{false, "stabilizing"}).as_dict().dump(),
            R"({"can_sync":false,"reason":"stabilizing"})");
  EXPECT_EQ((Readiness{true, std::nullopt}).as_dict().dump(), R"({"can_sync":true,"reason":null})");
}

// Catching by the base type must still give the derived name, so a handler for LLDError can tell
// an unreachable host from a refusal.
TEST(HostErrors, ConnectionErrorIsAnLldError) {
  try {
    throw LLDConnectionError("host unreachable");
  } catch (const LLDError& e) {
    EXPECT_EQ(e.name(), "LLDConnectionError");
    EXPECT_EQ(e.message(), "host unreachable");
  }
}

TEST(HostNames, ShortBridgeIdFitsAnInterfaceNameAndKeepsThePrefix) {
  struct Row {
    std::string node_id, key;
  };
  // The full id is cut to 11 characters after the 4 of the prefix, 15 in all; shorter ids and the
  // empty id are not padded.
  const Row rows[] = {
      {"5e0c2d1a-7b3f-4e55-9a10-2f6c1d9e8b77", "ums-5e0c2d1a-7b"},
      {"abc", "ums-abc"},
      {"", "ums-"},
  };
  for (const Row& r : rows) {
    std::string key = short_bridge_id(r.node_id);
    EXPECT_EQ(key, r.key) << r.node_id;
    EXPECT_LE(key.size(), kMaxBridgeNameLength);
    // The rest of the key is always the start of the id, which is how the controller reads it.
    EXPECT_EQ(r.node_id.rfind(key.substr(UMS_PREFIX.size()), 0), 0U) << r.node_id;
  }
}

TEST(HostRecords, ExternalConnectorStateDictionary) {
  EXPECT_EQ((ExternalConnectorState{true, "uplink"}).as_dict().dump(),
            R"({"exists":true,"label":"uplink"})");
  EXPECT_EQ((ExternalConnectorState{}).as_dict().dump(), R"({"exists":false,"label":null})");
}

}  // namespace
}  // namespace orvek_drivers
