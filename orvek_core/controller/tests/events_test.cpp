/*
 * Checks how the controller's events present themselves: enum values as lower-case names,
 * telemetry events as a keyed object and a short text, error and load events by position and by
 * key. The tests build the events directly, need no controller and share no state.
 */
#include "orvek_core/controller/events.h"

#include <gtest/gtest.h>

#include <string>

namespace orvek_core::controller {
namespace {

TEST(ControllerEventEnums, ValuesAreLowerCaseNamesInDeclaredOrder) {
  EXPECT_TRUE(TelemetryEventCategory::WIPE_NODE == "wipe_node");
  EXPECT_EQ(value(TelemetryEventCategory::SYSTEM_STATS), "system_stats");
  EXPECT_EQ(value(CrudAction::DELETE), "delete");
  EXPECT_EQ(value(UserAction::LAB_ACCESS), "lab_access");
  // The numeric order follows the declaration, where STOP_NODE comes before START_NODE.
  EXPECT_LT(static_cast<int>(TelemetryEventCategory::STOP_NODE),
            static_cast<int>(TelemetryEventCategory::START_NODE));
  // Converting to Dict gives the name as a string, not the number behind the enum.
  Dict j = CrudAction::UPDATE;
  EXPECT_EQ(j, "update");
  EXPECT_EQ(common::py_format("%s", py_str(TelemetryEventCategory::START_LAB)), "start_lab");
}

TEST(ControllerTelemetryEvent, OwnDataAndThreeKeysInOrder) {
  TelemetryEvent a(TelemetryEventCategory::START_LAB);
  TelemetryEvent b(TelemetryEventCategory::STOP_LAB);
  // Writing to one event must not show in another; untouched data is an empty object, not null.
  a.data["x"] = 1;
  EXPECT_TRUE(b.data.is_object());
  EXPECT_TRUE(b.data.empty());

  Dict iso = a.as_dict();
  Dict num = a.as_dict(true);
  std::vector<std::string> keys;
  for (auto it = iso.begin(); it != iso.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "data", "timestamp"}));
  EXPECT_EQ(iso["category"], "start_lab");
  EXPECT_EQ(iso["data"], (Dict{{"x", 1}}));
  EXPECT_EQ(iso["timestamp"], a.isotimestamp());
  // With true the timestamp is a number; without it, the ISO text.
  EXPECT_DOUBLE_EQ(num["timestamp"].get<double>(), a.timestamp());
  EXPECT_EQ(num.size(), 3U);
}

// Data may be large or private, so the text names the category alone.
TEST(ControllerTelemetryEvent, TextFormHidesTheData) {
  Dict big = Dict::object();
  for (int i = 0; i < 100; ++i) big["secret" + std::to_string(i)] = "value";
  TelemetryEvent e(TelemetryEventCategory::RUNNING_NODES, big);
  EXPECT_EQ(e.py_str(), "TelemetryEvent(category=running_nodes)");
}

TEST(ControllerNodeErrorEvent, FieldsByPositionAndName) {
  NodeErrorEvent e("lab", "node", "Failed to define", "Insufficient HW resources", "error");
  auto [lab, node, error, message, level] = e.as_tuple();
  EXPECT_EQ(lab, "lab");
  EXPECT_EQ(node, "node");
  EXPECT_EQ(error, "Failed to define");
  EXPECT_EQ(message, "Insufficient HW resources");
  EXPECT_EQ(level, "error");
  // The keyed form starts with the same field as the tuple.
  EXPECT_EQ(e.as_dict().begin().key(), "lab_id");
  HighSystemLoadEvent h("c1", "host", "cpu");
  EXPECT_EQ(std::get<1>(h.as_tuple()), "host");
}

}  // namespace
}  // namespace orvek_core::controller
