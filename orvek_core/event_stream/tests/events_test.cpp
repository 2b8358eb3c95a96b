/*
 * Checks the event records and their text forms: enum names in both directions, the dictionary
 * form with its field order, the log text and the timestamps. The table of RecordCase entries
 * feeds one parameterised test that compares each event with the fields it should list. Timestamps
 * vary from run to run, so that test removes them and a separate one compares their forms with
 * each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvek_core/common/events.h"
#include "orvek_core/common/pyformat.h"

namespace orvek_core::common {
namespace {

// Gives the keys in the dictionary's own iteration order, which lets the tests check where a field
// stands and not only that it exists.
std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(EventEnums, NamesInDeclarationOrder) {
  EXPECT_THAT(enum_names<LabEventElementType>(),
              ::testing::ElementsAre("LAB", "NODE", "INTERFACE", "LINK", "ANNOTATION",
                                     "SMART_ANNOTATION", "CONNECTOR_MAPPING"));
  EXPECT_EQ(enum_name(LldEventTypes::STATE_CHANGED), "STATE_CHANGED");
  EXPECT_EQ(enum_from_name<NodeEventTypes>("UNDEFINED"), NodeEventTypes::UNDEFINED);
  // BOOTED is no member of this enum, and the lookup answers with nullopt instead of throwing.
  EXPECT_EQ(enum_from_name<NodeEventTypes>("BOOTED"), std::nullopt);
  EXPECT_EQ(py_format("Low-Level %s event from %s", NodeEventTypes::STARTED, "c1"),
            "Low-Level STARTED event from c1");
  // %r puts the type name in front, where %s above gives the bare name.
  EXPECT_EQ(py_format("%r", PcapEventTypes::STOP), "PcapEventTypes.STOP");
}

struct RecordCase {
  std::string name;
  std::shared_ptr<const Event> event;
  std::string event_name;
  Dict fields;  // the dictionary form without its timestamp
};

class EventRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(EventRecords, DictionaryFormListsFieldsInOrderThenTimestamp) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(c.event->event_name(), c.event_name);
  Dict d = c.event->as_dict();
  ASSERT_TRUE(d.contains("timestamp"));
  EXPECT_EQ(keys_of(d).back(), "timestamp");
  // The time is taken when the event is built and so cannot stand in the table; once its last
  // place is confirmed it is dropped and the rest must match exactly.
  d.erase("timestamp");
  EXPECT_EQ(d, c.fields);
  EXPECT_EQ(keys_of(d), keys_of(c.fields));
}

// The cases also fix when a field is left out: an LldEvent built without data has no data key at
// all, whereas a LinkConditionEvent with an empty object keeps conditioning as {}.
INSTANTIATE_TEST_SUITE_P(
    Table, EventRecords,
    ::testing::Values(
        RecordCase{"LldEventWithoutData",
                   std::make_shared<LldEvent>("c1", LldEventTypes::REGISTERED), "LldEvent",
                   Dict{{"id", "c1"}, {"event_type", "REGISTERED"}}},
        RecordCase{"LldEventWithData",
                   std::make_shared<LldEvent>(
                       "c1", LldEventTypes::STATE_CHANGED,
                       Dict{{"old_state", "REGISTERED"}, {"new_state", "READY"}}),
                   "LldEvent",
                   Dict{{"id", "c1"},
                        {"event_type", "STATE_CHANGED"},
                        {"data", Dict{{"old_state", "REGISTERED"}, {"new_state", "READY"}}}}},
        RecordCase{"LldNodeEvent",
                   std::make_shared<LldNodeEvent>("c1", NodeEventTypes::DEFINED, "n1"),
                   "LldNodeEvent",
                   Dict{{"id", "c1"}, {"event_type", "DEFINED"}, {"node_id", "n1"}}},
        RecordCase{"BootProgressCompleted",
                   std::make_shared<BootProgressCompletedEvent>(
                       "n1", BootProgressCompletedMethod::TIMEOUT),
                   "BootProgressCompletedEvent", Dict{{"node_id", "n1"}, {"method", "TIMEOUT"}}},
        RecordCase{"Pcap",
                   std::make_shared<PcapEvent>(PcapEventTypes::START, "lab", "link", "key"),
                   "PcapEvent",
                   Dict{{"event_type", "START"},
                        {"lab_id", "lab"},
                        {"link_id", "link"},
                        {"link_capture_key", "key"}}},
        RecordCase{"LinkConditionRemoved",
                   std::make_shared<LinkConditionEvent>("lab", "link", Dict::object()),
                   "LinkConditionEvent",
                   Dict{{"lab_id", "lab"}, {"link_id", "link"}, {"conditioning", Dict::object()}}},
        RecordCase{"System",
                   std::make_shared<SystemEvent>(SystemEventTypes::FEEDBACK_FAILURE,
                                                 "Could not submit feedback, please try again later",
                                                 Dict{{"text", "hi"}}),
                   "SystemEvent",
                   Dict{{"event_type", "FEEDBACK_FAILURE"},
                        {"message", "Could not submit feedback, please try again later"},
                        {"data", Dict{{"text", "hi"}}}}}),
    [](const auto& info) { return info.param.name; });

TEST(EventRecords, LogTextNamesTheRecordAndItsFields) {
  LldNodeEvent ev("c1", NodeEventTypes::STOPPED, "n1");
  EXPECT_EQ(py_format("Handling event: %s", ev),
            "Handling event: LldNodeEvent(id='c1', event_type='STOPPED', node_id='n1')");
}

TEST(EventRecords, TimestampFormsAgree) {
  // 1709647629 lies 50829 seconds after midnight UTC on 2024-03-05, that is 14 h 7 min 9 s, and
  // the microseconds become the six digits of the fraction.
  TimePoint t = TimePoint(std::chrono::seconds(1709647629) + std::chrono::microseconds(123456));
  EXPECT_EQ(iso_timestamp(t), "2024-03-05T14:07:09.123456+00:00");
  // Reading the clock on both sides of the construction bounds the event's time without assuming
  // how long building it takes.
  TimePoint before = now();
  PcapEvent ev(PcapEventTypes::STOP, "lab", "link", "key");
  TimePoint after = now();
  EXPECT_GE(ev.time(), before);
  EXPECT_LE(ev.time(), after);
  EXPECT_EQ(ev.isotimestamp(), iso_timestamp(ev.time()));
  // The tick count is in microseconds, so dividing by 1e6 gives seconds with a fraction.
  EXPECT_DOUBLE_EQ(ev.timestamp(), static_cast<double>(ev.time().time_since_epoch().count()) / 1e6);
  EXPECT_EQ(ev.as_dict()["timestamp"], ev.isotimestamp());
}

}  // namespace
}  // namespace orvek_core::common
