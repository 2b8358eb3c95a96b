/*
 * Pins down which line a full UpstreamQueue gives up. Each test fills a queue through Push, checks
 * the reported outcome or the counters, then empties it with Drain to compare the surviving lines
 * in order. Text such as "A1" carries both key and sequence, so comparing strings shows what was
 * lost and whether a key's order held.
 */
#include "pkg/dispatcher/upstream_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/kit/log.h"

namespace pkg::dispatcher {
namespace {

const Key kA = *ParseKey("aaaaaaaa-0000-4000-8000-00000000000a");
const Key kB = *ParseKey("bbbbbbbb-0000-4000-8000-00000000000b");
const Key kC = *ParseKey("cccccccc-0000-4000-8000-00000000000c");

// A line written as "A1": the key's letter, then the progress.
Upstream Line(const std::string& text) {
  // Any first letter other than A or B selects kC.
  const Key& k = text[0] == 'A' ? kA : text[0] == 'B' ? kB : kC;
  return Upstream{k, text};
}

// Empties q by popping until nothing is left, so size() has to be read before this runs.
std::vector<std::string> Drain(UpstreamQueue& q) {
  std::vector<std::string> out;
  while (auto u = q.Pop()) out.push_back(u->line);
  return out;
}

TEST(UpstreamQueue, AFullQueueGivesUpStaleProgressAndKeepsEachKeysOrder) {
  using P = UpstreamQueue::Pushed;
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // pushed while there was room (capacity 3)
    std::string pushed;               // pushed to the full queue
    P want;
    std::vector<std::string> after;   // the queue in posting order
  };
  // In the second case B1 goes, not A1: B2 supersedes B1, while A1 is the only line of its key.
  const Case cases[] = {
      {"same key: its oldest line goes, the new one queues last", {"A1", "B1", "A2"}, "A3", P::kReplaced,
       {"B1", "A2", "A3"}},
      {"new key: the oldest line of a key with a later one goes", {"B1", "A1", "B2"}, "C1", P::kEvicted,
       {"A1", "B2", "C1"}},
      {"same key, its only line: replaced by the newer one", {"C1", "A1", "B1"}, "C2", P::kReplaced,
       {"A1", "B1", "C2"}},
  };
  for (const auto& c : cases) {
    UpstreamQueue q(3);
    for (const auto& l : c.queued) ASSERT_EQ(q.Push(Line(l)), P::kQueued) << c.name;
    EXPECT_EQ(q.Push(Line(c.pushed)), c.want) << c.name;
    // Replacing and evicting both count as one superseded line.
    EXPECT_EQ(q.superseded(), 1u) << c.name;
    EXPECT_EQ(Drain(q), c.after) << c.name;
  }
}

TEST(UpstreamQueue, DropsTheNewLineOnlyWhenEveryPendingLineIsTheLatestOfItsKey) {
  UpstreamQueue q(2);
  ASSERT_EQ(q.Push(Line("A1")), UpstreamQueue::Pushed::kQueued);
  ASSERT_EQ(q.Push(Line("B1")), UpstreamQueue::Pushed::kQueued);
  pkg::kit::log::Capture cap;
  // A1 and B1 are each their key's only line, so C1 is refused and the queue stays as it was.
  EXPECT_EQ(q.Push(Line("C1")), UpstreamQueue::Pushed::kDropped);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"A1", "B1"}));
  EXPECT_TRUE(cap.contains("progress line for cccccccc-0000-4000-8000-00000000000c not posted: 2 lines wait"));
}

TEST(UpstreamQueue, ManyLinesOfOneKeyLeaveItsLatestAndLogOncePerWindow) {
  UpstreamQueue q(32);
  pkg::kit::log::Capture cap;
  for (int i = 1; i <= 50; ++i) q.Push(Upstream{kA, "A" + std::to_string(i)});
  EXPECT_EQ(q.size(), 32u);
  // 50 pushes into 32 places give up the 18 oldest, A1 to A18.
  EXPECT_EQ(q.superseded(), 18u);
  std::vector<std::string> want;
  for (int i = 19; i <= 50; ++i) want.push_back("A" + std::to_string(i));
  EXPECT_EQ(Drain(q), want);
  // All 18 losses share a single log line.
  EXPECT_EQ(cap.lines().size(), 1u);
}

}  // namespace
}  // namespace pkg::dispatcher
