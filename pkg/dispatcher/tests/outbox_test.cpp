#include "pkg/dispatcher/outbox.h"

#include <gtest/gtest.h>

namespace pkg::dispatcher {
namespace {

using namespace std::chrono_literals;

MessagePtr Msg(std::size_t n, char fill = 'x') {
  return Message::Owning(kBinary, Key{}, std::string(n, fill));
}

struct Recorder {
  int wakes = 0;
  std::vector<std::string> overflows;
  Outbox Make(OutboxLimits l) {
    return Outbox(l, [this] { ++wakes; }, [this](const std::string& r) { overflows.push_back(r); });
  }
};

TEST(Outbox, KeepsOrderAndTakesBatchesOfAtLeastOneMessage) {
  Recorder r;
  auto box = r.Make({});
  for (char c : std::string("abcd")) box.Push(Msg(10, c));
  box.Push(Msg(100, 'e'));
  std::vector<MessagePtr> out;
  EXPECT_EQ(box.Take(out, 25), 2u);  // a, b fit in 25 bytes; c would not
  EXPECT_EQ(box.Take(out, 5), 1u);   // one message even when it is larger than the batch
  EXPECT_EQ(box.Take(out, 1000), 2u);
  std::string order;
  for (auto& m : out) order.push_back(m->payload()[0]);
  EXPECT_EQ(order, "abcde");
  EXPECT_EQ(box.pending_bytes(), 140u);  // taken but not yet sent
  box.Done(140);
  EXPECT_EQ(box.pending_bytes(), 0u);
}

// A writer that takes a few at a time while a producer keeps pushing: every message comes out
// once, in order, however the queue's front is reclaimed on the way.
TEST(Outbox, LongInterleavedPushesAndTakesKeepEveryMessageInOrder) {
  Recorder r;
  auto box = r.Make({});
  std::vector<MessagePtr> out;
  int pushed = 0;
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < 7; ++i) box.Push(Message::Owning(kBinary, Key{}, std::to_string(pushed++)));
    box.Take(out, 1);  // one message per take: the queue grows and its front is reclaimed
    box.Take(out, 1);
  }
  while (box.Take(out, 64) > 0) {
  }
  ASSERT_EQ(out.size(), static_cast<std::size_t>(pushed));
  for (int i = 0; i < pushed; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)]->payload(), std::to_string(i));
  box.Push(Msg(3));  // still in use after being emptied
  out.clear();
  EXPECT_EQ(box.Take(out, 64), 1u);
}

TEST(Outbox, WakesAWaitingWriterOnceAndNotABusyOne) {
  Recorder r;
  auto box = r.Make({});
  std::vector<MessagePtr> out;
  box.Push(Msg(1));  // writer not waiting yet
  EXPECT_EQ(r.wakes, 0);
  EXPECT_EQ(box.Take(out, 100), 1u);
  EXPECT_EQ(box.Take(out, 100), 0u);  // now it waits
  box.Push(Msg(1));
  box.Push(Msg(1));
  EXPECT_EQ(r.wakes, 1);
  box.Close();  // a closed outbox lets a waiting writer see the end
  EXPECT_EQ(box.Take(out, 100), 0u);
  EXPECT_FALSE(box.Push(Msg(1)));
}

TEST(Outbox, GivesUpASocketThatStaysOverTheSoftBoundPastTheGrace) {
  Recorder r;
  auto box = r.Make({.soft_bytes = 100, .grace = 5s, .hard_bytes = 10000});
  const auto t0 = Outbox::Clock::time_point{} + 1h;
  EXPECT_TRUE(box.Push(Msg(150), t0));        // over from t0
  EXPECT_TRUE(box.Push(Msg(10), t0 + 4s));    // still inside the grace
  EXPECT_TRUE(r.overflows.empty());
  EXPECT_FALSE(box.Push(Msg(10), t0 + 6s));   // over for longer than the grace
  ASSERT_EQ(r.overflows.size(), 1u);
  EXPECT_NE(r.overflows[0].find("170 bytes queued"), std::string::npos) << r.overflows[0];
  EXPECT_TRUE(box.closed());
  EXPECT_FALSE(box.Push(Msg(1), t0 + 7s));
  EXPECT_EQ(r.overflows.size(), 1u);  // reported once
}

TEST(Outbox, DrainingBelowTheSoftBoundRestartsTheGrace) {
  Recorder r;
  auto box = r.Make({.soft_bytes = 100, .grace = 5s, .hard_bytes = 10000});
  const auto t0 = Outbox::Clock::time_point{} + 1h;
  std::vector<MessagePtr> out;
  box.Push(Msg(150), t0);
  box.Take(out, 1000);
  box.Done(150);                               // the reader caught up
  EXPECT_TRUE(box.Push(Msg(150), t0 + 4s));   // over again, a new grace starts
  EXPECT_TRUE(box.Push(Msg(1), t0 + 8s));
  EXPECT_FALSE(box.Push(Msg(1), t0 + 10s));
}

TEST(Outbox, TheHardBoundClosesAtOnce) {
  Recorder r;
  auto box = r.Make({.soft_bytes = 100, .grace = 5s, .hard_bytes = 1000});
  EXPECT_TRUE(box.Push(Msg(900)));
  EXPECT_FALSE(box.Push(Msg(100)));
  ASSERT_EQ(r.overflows.size(), 1u);
  EXPECT_NE(r.overflows[0].find("over the limit of 1000"), std::string::npos);
}

}  // namespace
}  // namespace pkg::dispatcher
