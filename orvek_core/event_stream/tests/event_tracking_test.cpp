#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvek_core/event_stream/event_tracking.h"

namespace orvek_core::event_stream {
namespace {

using ET = LabEventType;
using EL = LabEventElementType;

std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
  return out;
}

struct KeywordCase {
  std::string name;
  StoreEventArgs args;
  std::vector<std::string> keys;  // dictionary keys between element_type and timestamp
};

class TrackerKeywords : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(TrackerKeywords, StoredRecordHoldsExactlyThePassedKeywords) {
  const KeywordCase& c = GetParam();
  LabEventTracker tracker("lab-1", EventTransmitter("core_controller"));
  auto ev = tracker.store_event(c.args);
  std::vector<std::string> expected = {"lab_id", "sequence", "event_type", "element_type"};
  expected.insert(expected.end(), c.keys.begin(), c.keys.end());
  expected.push_back("timestamp");
  Dict d = ev->as_dict();
  EXPECT_EQ(keys_of(d), expected);
  for (const char* k : {"element_id", "data", "previous", "data_anonymized", "previous_anonymized"}) {
    bool passed = std::find(c.keys.begin(), c.keys.end(), k) != c.keys.end();
    EXPECT_EQ(ev->has(k), passed) << k;
  }
  EXPECT_TRUE(ev->has("event_type"));
  EXPECT_FALSE(ev->has("nonsense"));
}

const Dict kData = Dict{{"state", "BOOTED"}};

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerKeywords,
    ::testing::Values(
        KeywordCase{"ConnectorMappingChangeCarriesOnlyTypes",
                    {.event_type = ET::CHANGE, .element_type = EL::CONNECTOR_MAPPING},
                    {}},
        KeywordCase{"RemoveLabCarriesElementId",
                    {.event_type = ET::REMOVE, .element_type = EL::LAB, .element_id = "lab-1"},
                    {"element_id"}},
        KeywordCase{"StateChanged",
                    {.event_type = ET::STATE_CHANGED,
                     .element_type = EL::NODE,
                     .element_id = "n1",
                     .data = kData},
                    {"element_id", "data"}},
        KeywordCase{"AddNodeWithAnonymizedData",
                    {.event_type = ET::ADD,
                     .element_type = EL::NODE,
                     .element_id = "n1",
                     .data = kData,
                     .data_anonymized = kData},
                    {"element_id", "data", "data_anonymized"}},
        KeywordCase{"ChangeWithPrevious",
                    {.event_type = ET::CHANGE,
                     .element_type = EL::LINK,
                     .element_id = "l1",
                     .data = kData,
                     .previous = kData},
                    {"element_id", "data", "previous"}},
        KeywordCase{"NodeConfigurationChangeWithAllFive",
                    {.event_type = ET::CHANGE,
                     .element_type = EL::NODE,
                     .element_id = "n1",
                     .data = kData,
                     .previous = kData,
                     .data_anonymized = kData,
                     .previous_anonymized = kData},
                    {"element_id", "data", "previous", "data_anonymized", "previous_anonymized"}}),
    [](const auto& info) { return info.param.name; });

TEST(LabEventTracker, NullKeywordIsKeptApartFromAbsentOne) {
  LabEventTracker tracker("lab-1", EventTransmitter("core_controller"));
  auto with_null = tracker.store_event(
      {.event_type = ET::CHANGE, .element_type = EL::NODE, .element_id = "n1",
       .data = Dict{{"resource_pool", nullptr}}, .previous = Dict()});
  auto without = tracker.store_event(
      {.event_type = ET::CHANGE, .element_type = EL::NODE, .element_id = "n1",
       .data = Dict{{"resource_pool", nullptr}}});
  EXPECT_TRUE(with_null->has("previous"));
  EXPECT_TRUE(with_null->previous()->is_null());
  EXPECT_FALSE(without->has("previous"));
  Dict a = with_null->as_dict(), b = without->as_dict();
  ASSERT_TRUE(a.contains("previous"));
  EXPECT_TRUE(a["previous"].is_null());
  EXPECT_FALSE(b.contains("previous"));
  EXPECT_EQ(a["data"], (Dict{{"resource_pool", nullptr}}));
}

TEST(LabEventTracker, KeepsEachStoredEventAndEmitsIt) {
  EventTransmitter tx("core_controller");
  std::vector<EventPtr> emitted;
  tx.add_listener([&](const std::string&, const EventPtr& ev) { emitted.push_back(ev); });
  LabEventTracker tracker("lab-1", tx);
  auto first = tracker.store_event({.event_type = ET::ADD, .element_type = EL::LAB,
                                    .element_id = "lab-1", .data = Dict{{"title", "t"}}});
  auto second = tracker.store_event(
      {.event_type = ET::REMOVE, .element_type = EL::ANNOTATION, .element_id = "a1"});
  ASSERT_EQ(tracker.events().size(), 2u);
  EXPECT_EQ(tracker.events()[0], first);
  EXPECT_EQ(tracker.events()[1], second);
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_EQ(second->sequence(), 2u);
  EXPECT_EQ(second->lab_id(), "lab-1");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].get(), first.get());
  Dict d = second->as_dict();
  EXPECT_EQ(d["event_type"], "REMOVE");
  EXPECT_EQ(d["element_type"], "ANNOTATION");
}

TEST(LabEventTracker, EventIsStoredEvenWhenEmittingFails) {
  EventTransmitter tx("core_controller");
  tx.add_listener([](const std::string&, const EventPtr&) { throw common::RuntimeError("down"); });
  LabEventTracker tracker("lab-1", tx);
  EXPECT_THROW(tracker.store_event({.event_type = ET::CHANGE, .element_type = EL::CONNECTOR_MAPPING}),
               common::RuntimeError);
  EXPECT_EQ(tracker.events().size(), 1u);
}

TEST(LabEventTracker, KeepsTheNewestEvents) {
  LabEventTracker tracker("lab-1", EventTransmitter("core_controller"));
  for (std::size_t i = 0; i < LabEventTracker::kMaxEvents + 5; ++i)
    tracker.store_event({.event_type = ET::CHANGE, .element_type = EL::CONNECTOR_MAPPING});
  ASSERT_EQ(tracker.events().size(), LabEventTracker::kMaxEvents);
  EXPECT_EQ(tracker.events().front()->sequence(), 6u);
  EXPECT_EQ(tracker.events().back()->sequence(), LabEventTracker::kMaxEvents + 5);
}

}  // namespace
}  // namespace orvek_core::event_stream
