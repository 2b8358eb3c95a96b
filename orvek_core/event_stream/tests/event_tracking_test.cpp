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
  EXPECT_EQ(tracker.dropped(), 5u);
}

// A node change as a PATCH stores it: the new and the previous node, configuration included.
StoreEventArgs node_change(const std::string& config, int n) {
  Dict node = {{"id", "n1"}, {"label", "r" + std::to_string(n)}, {"configuration", config}};
  Dict before = node;
  before["label"] = "r" + std::to_string(n - 1);
  return {.event_type = ET::CHANGE, .element_type = EL::NODE, .element_id = "n1", .data = node, .previous = before};
}

TEST(LabEventTracker, LargeTextsStayOutOfTheHistoryAndTheLiveEventKeepsThem) {
  // Ten changes of a node with a 2 MiB configuration: the history grows by the changes, not by
  // twenty copies of the configuration.
  const std::string config(std::size_t{2} << 20, 'c');
  EventTransmitter tx("core_controller");
  std::size_t live_bytes = 0;
  tx.add_listener([&](const std::string&, const EventPtr& e) {
    const auto& ev = static_cast<const LabTrackedEvent&>(*e);
    if (ev.data()->contains("configuration"))
      live_bytes = ev.data()->at("configuration").get_ref<const std::string&>().size();
  });
  LabEventTracker tracker("lab-1", tx);
  for (int i = 1; i <= 10; ++i) tracker.store_event(node_change(config, i));
  // Kept whole, the ten events would hold twenty configurations; the history holds each text as
  // a note of its size instead, so all of it is a small part of one configuration.
  EXPECT_LT(tracker.stored_bytes() * 100, config.size());
  EXPECT_EQ(live_bytes, config.size());
  const auto& last = *tracker.events().back();
  EXPECT_EQ(last.data()->at("configuration"), omitted_text(config.size()));
  EXPECT_EQ(last.previous()->at("configuration"), omitted_text(config.size()));
  EXPECT_EQ(last.data()->at("label"), "r10");
  EXPECT_EQ(last.previous()->at("label"), "r9");
  // Texts at the limit and nested ones are treated alike: kept up to it, noted beyond it.
  const std::string at_limit(LabEventTracker::kMaxStoredText, 'x');
  tracker.store_event({.event_type = ET::CHANGE, .element_type = EL::NODE, .element_id = "n1",
                       .data = Dict{{"keep", at_limit}, {"deep", Dict::array({Dict{{"t", at_limit + "y"}}})}}});
  EXPECT_EQ(tracker.events().back()->data()->at("keep"), at_limit);
  EXPECT_EQ(tracker.events().back()->data()->at("deep")[0]["t"], omitted_text(at_limit.size() + 1));
}

TEST(LabEventTracker, HistoryIsBoundedByBytesOldestDroppedFirst) {
  // Events of about 40 KiB each (under the text limit, so kept whole) against a 1 MiB bound.
  constexpr std::size_t kBound = std::size_t{1} << 20;
  LabEventTracker tracker("lab-1", EventTransmitter("core_controller"), kBound);
  const std::string text(40 * 1024, 't');
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 200; ++i) {
    tracker.store_event(node_change(text, i));
    sizes.push_back(tracker.stored_bytes());
  }
  // Flat once the bound is reached: the last figure is no larger than the one at a quarter.
  EXPECT_LE(sizes.back(), kBound);
  EXPECT_LE(sizes.back(), sizes[49] + sizes[49] / 10);
  EXPECT_EQ(tracker.dropped() + tracker.events().size(), 200u);
  EXPECT_GT(tracker.dropped(), 100u);
  // Oldest first: what is left is the newest, in order.
  EXPECT_EQ(tracker.events().back()->sequence(), 200u);
  EXPECT_EQ(tracker.events().front()->sequence(), 200u - tracker.events().size() + 1);
  // One event alone over the bound still stays, as the newest.
  LabEventTracker tight("lab-2", EventTransmitter("core_controller"), 1024);
  tight.store_event(node_change(text, 1));
  tight.store_event(node_change(text, 2));
  ASSERT_EQ(tight.events().size(), 1u);
  EXPECT_EQ(tight.events().front()->sequence(), 2u);
}

TEST(LabEventTracker, TrackersSharingABudgetAreBoundedTogetherOldestFirst) {
  // Eight labs of events of about 40 KiB each against one 1 MiB budget, each lab well within
  // its own bound.
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  auto budget = std::make_shared<HistoryBudget>(kBudget);
  std::vector<std::unique_ptr<LabEventTracker>> labs;
  for (int i = 0; i < 8; ++i)
    labs.push_back(std::make_unique<LabEventTracker>("lab-" + std::to_string(i), EventTransmitter("core_controller"),
                                                     LabEventTracker::kMaxBytes, budget));
  const std::string text(40 * 1024, 't');
  for (int round = 1; round <= 50; ++round)
    for (auto& lab : labs) lab->store_event(node_change(text, round));
  auto total = [&] {
    std::size_t n = 0;
    for (auto& lab : labs) n += lab->stored_bytes();
    return n;
  };
  EXPECT_LE(budget->stored_bytes(), kBudget);
  EXPECT_EQ(budget->stored_bytes(), total());
  // Stored in turns, dropped oldest first: every lab keeps its newest few, within one of the others.
  for (auto& lab : labs) {
    EXPECT_GE(lab->events().size() + 1, labs.front()->events().size()) << lab->lab_id();
    EXPECT_LE(lab->events().size(), labs.front()->events().size() + 1) << lab->lab_id();
    ASSERT_FALSE(lab->events().empty()) << lab->lab_id();
    EXPECT_EQ(lab->events().back()->sequence(), 50u);
  }
  // A busy lab takes its room from the oldest events of the quiet ones.
  const std::size_t quiet_before = labs[1]->events().size();
  for (int i = 51; i <= 60; ++i) labs[0]->store_event(node_change(text, i));
  EXPECT_LE(budget->stored_bytes(), kBudget);
  EXPECT_GT(labs[0]->events().size(), quiet_before + 5);
  EXPECT_LT(labs[1]->events().size(), quiet_before);
  // A lab that goes gives its share back.
  const std::size_t leaving = labs[0]->stored_bytes();
  const std::size_t before = budget->stored_bytes();
  labs.erase(labs.begin());
  EXPECT_EQ(budget->stored_bytes(), before - leaving);
  EXPECT_EQ(budget->stored_bytes(), total());
}

}  // namespace
}  // namespace orvek_core::event_stream
