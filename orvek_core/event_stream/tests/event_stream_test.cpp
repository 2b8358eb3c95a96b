/*
 * Exercises the event path from EventTransmitter::emit through an EventRouter's queue to its
 * receive function, and the listeners that a transmitter calls directly. Each router test joins
 * transmitters to a router, emits, yields so that deliveries can run, and compares what was
 * recorded. Order matters inside the coroutine bodies: events wait in the queue until start, and
 * stop has to be awaited before the body ends or the io_context stays busy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/testing/run_loop.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/event_stream/event_stream.h"

namespace orvek_core::event_stream {
namespace {

using common::BootProgressCompletedEvent;
using common::BootProgressCompletedMethod;
using common::LldNodeEvent;
using common::NodeEventTypes;

// Gives other work on the loop some turns, since emit only queues an event and delivery happens
// later; tests with more steps pass a larger number.
Awaitable<void> yield_loop(int turns = 5) { return common::testing::yield_loop(turns); }

// Runs one test body to its end on the given context. The text is the message for a loop that
// still has work afterwards, which is why each body awaits router.stop() last.
template <class F>
void run_loop(asio::io_context& io, F body) {
  common::testing::run_loop(io, std::move(body), "loop still busy: a router was left running");
}

// The downcast is unchecked, so this may only be given events that are LldNodeEvent; the test that
// emits a BootProgressCompletedEvent sets no receive function and does not come here.
std::string node_of(const RawEvent& ev) {
  return static_cast<const LldNodeEvent&>(*ev.event).node_id;
}

struct Received {
  std::string source;
  std::uint64_t sequence;
  std::string node;
  bool operator==(const Received&) const = default;
};

// Shows that sequence numbers belong to the router and run across its transmitters: host, monitor,
// host arrive as 1, 2, 3, although host sent only two of them.
TEST(EventRouter, DeliversDownstreamEventsInOrderAfterStart) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter host("compute-1"), monitor("boot_progress");
  router.add_downstream(host);
  router.add_downstream(monitor);
  router.add_downstream(host);  // a second add changes nothing
  EXPECT_EQ(router.downstream_count(), 2u);
  std::vector<Received> got;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    got.push_back({ev.source, ev.sequence, node_of(ev)});
    co_return;
  });
  run_loop(io, [&]() -> Awaitable<void> {
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "n1"));
    co_await yield_loop();
    EXPECT_TRUE(got.empty()) << "delivered before start";
    EXPECT_EQ(router.queued(), 1u);
    router.start();
    monitor.emit(LldNodeEvent("c1", NodeEventTypes::STOPPED, "n2"));
    host.emit(LldNodeEvent("c1", NodeEventTypes::DEFINED, "n3"));
    co_await yield_loop();
    co_await router.stop();
  });
  EXPECT_THAT(got, ::testing::ElementsAre(Received{"compute-1", 1, "n1"},
                                          Received{"boot_progress", 2, "n2"},
                                          Received{"compute-1", 3, "n3"}));
}

// Covers three ways for a receive to fail: before its first suspension, after one, and with a
// thrown value that no std::exception handler would catch. After each failure the next event must
// still be delivered.
TEST(EventRouter, FailingReceiveIsLoggedAndNeverStopsTheRouter) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter host("compute-1");
  router.add_downstream(host);
  std::vector<std::string> handled;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    std::string node = node_of(ev);
    if (node == "sync-fail") throw common::NodeNotFound("sync-fail");
    if (node == "async-fail") {
      co_await yield_loop(1);
      throw common::LLDError("host gone");
    }
    if (node == "odd-fail") throw 42;  // not even a std::exception
    handled.push_back(node);
  });
  common::LogCapture capture;
  run_loop(io, [&]() -> Awaitable<void> {
    router.start();
    // A good event follows each bad one, so a router that died on a failure would lose the later
    // letters; the three bad ones leave one error record each.
    for (const char* n : {"a", "sync-fail", "b", "async-fail", "c", "odd-fail", "d"})
      host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, n));
    co_await yield_loop(20);
    EXPECT_TRUE(router.running());
    co_await router.stop();
  });
  EXPECT_THAT(handled, ::testing::ElementsAre("a", "b", "c", "d"));
  std::vector<std::string> errors;
  for (const auto& r : capture.records())
    if (r.level == common::LogLevel::kError) errors.push_back(r.message + " | " + r.exc_text);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0],
            "Event router controller failed to deliver LldNodeEvent(id='c1', "
            "event_type='STARTED', node_id='sync-fail') from compute-1 | NodeNotFound: sync-fail");
  EXPECT_THAT(errors[1], ::testing::EndsWith("| LLDError: host gone"));
  EXPECT_THAT(errors[2], ::testing::HasSubstr("node_id='odd-fail'"));
}

TEST(EventRouter, DeletedDownstreamNoLongerReachesTheRouter) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter a("a"), b("b");
  router.add_downstream(a);
  router.add_downstream(b);
  std::vector<std::string> got;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    got.push_back(ev.source + ":" + node_of(ev));
    co_return;
  });
  run_loop(io, [&]() -> Awaitable<void> {
    router.start();
    a.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "1"));
    router.del_downstream(a);
    router.del_downstream(EventTransmitter("never-added"));
    EXPECT_FALSE(router.has_downstream(a));
    EXPECT_TRUE(router.has_downstream(b));
    a.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "2"));
    b.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "3"));
    co_await yield_loop();
    co_await router.stop();
  });
  // The event emitted while joined still arrives; the later one of `a` does not.
  EXPECT_THAT(got, ::testing::ElementsAre("a:1", "b:3"));
}

// Uses one held receive to pin down what stop promises: it returns after the receive in progress,
// begins no further one, and leaves waiting events for the next start.
TEST(EventRouter, StopWaitsForTheReceiveInProgressAndKeepsTheRestQueued) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter host("compute-1");
  router.add_downstream(host);
  // With the expiry at the maximum time point this timer does not fire by itself; it serves as a
  // gate that cancel() opens.
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  std::vector<std::string> log;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    std::string n = node_of(ev);
    log.push_back("begin " + n);
    if (n == "slow") {
      boost::system::error_code ec;
      // Cancelling completes the wait with operation_aborted. redirect_error puts that into ec,
      // where it is ignored; without it the await would throw and the "end" entry would be missing
      // from the log.
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    log.push_back("end " + n);
  });
  run_loop(io, [&]() -> Awaitable<void> {
    router.start();
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "slow"));
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "queued"));
    co_await yield_loop();
    EXPECT_THAT(log, ::testing::ElementsAre("begin slow"));
    // Release the slow receive only after stop has begun waiting for it.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> Awaitable<void> {
          co_await yield_loop(3);
          log.push_back("release");
          hold.cancel();
        },
        asio::detached);
    co_await router.stop();
    log.push_back("stopped");
    EXPECT_FALSE(router.running());
    // The queue holds "queued" now and grows to 2 with the event emitted next, because a stopped
    // router goes on accepting events from its downstreams.
    EXPECT_EQ(router.queued(), 1u);
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "while-stopped"));
    co_await yield_loop();
    EXPECT_EQ(router.queued(), 2u);
    router.start();
    co_await yield_loop();
    co_await router.stop();
  });
  EXPECT_THAT(log, ::testing::ElementsAre("begin slow", "release", "end slow", "stopped",
                                          "begin queued", "end queued", "begin while-stopped",
                                          "end while-stopped"));
}

// Here start is called while another coroutine is still inside stop. Both must be honoured: the
// stop returns, and the router is running afterwards and delivers "next".
TEST(EventRouter, StartDuringStopRestartsAfterTheCurrentReceive) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter host("compute-1");
  router.add_downstream(host);
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  std::vector<std::string> got;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    if (node_of(ev) == "slow") {
      boost::system::error_code ec;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    got.push_back(node_of(ev));
  });
  run_loop(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    router.start();
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "slow"));
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "next"));
    co_await yield_loop();
    bool stopped = false;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          co_await router.stop();
          stopped = true;
        },
        asio::detached);
    co_await yield_loop();
    router.start();  // while the stop waits for "slow"
    hold.cancel();
    co_await yield_loop(10);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(router.running());
    co_await router.stop();
  });
  EXPECT_THAT(got, ::testing::ElementsAre("slow", "next"));
}

// Without a receive function the router still takes events off its queue, hence the count of 0 at
// the end; the warning carries the event's full text so that the loss can be traced.
TEST(EventRouter, WithoutReceiveFunctionEventsAreDroppedWithAWarning) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter monitor("boot_progress");
  router.add_downstream(monitor);
  common::LogCapture capture;
  run_loop(io, [&]() -> Awaitable<void> {
    router.start();
    monitor.emit(BootProgressCompletedEvent("n1", BootProgressCompletedMethod::CONSOLE));
    co_await yield_loop();
    co_await router.stop();
  });
  EXPECT_TRUE(capture.has(common::LogLevel::kWarning,
                          "Event router controller has no receive function, dropping "
                          "BootProgressCompletedEvent(node_id='n1', method='CONSOLE') from "
                          "boot_progress"));
  EXPECT_EQ(router.queued(), 0u);
}

TEST(EventRouter, QueueIsBoundedDroppingTheOldest) {
  asio::io_context io;
  EventRouter router(io.get_executor(), "controller");
  EventTransmitter host("compute-1");
  router.add_downstream(host);
  common::LogCapture capture;
  // The loop is not running yet, so the queue fills inside emit itself. Two events over the limit
  // push out numbers 1 and 2, with one warning for each, which leaves 3 up to kMaxQueued + 2.
  for (std::size_t i = 0; i < EventRouter::kMaxQueued + 2; ++i)
    host.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, std::to_string(i)));
  EXPECT_EQ(router.queued(), EventRouter::kMaxQueued);
  EXPECT_EQ(capture.messages(common::LogLevel::kWarning).size(), 2u);
  std::vector<std::uint64_t> sequences;
  router.set_receive_function([&](RawEvent ev) -> Awaitable<void> {
    sequences.push_back(ev.sequence);
    co_return;
  });
  run_loop(io, [&]() -> Awaitable<void> {
    router.start();
    co_await yield_loop(3);
    co_await router.stop();
  });
  ASSERT_EQ(sequences.size(), EventRouter::kMaxQueued);
  EXPECT_EQ(sequences.front(), 3u);
  EXPECT_EQ(sequences.back(), EventRouter::kMaxQueued + 2);
}

TEST(EventTransmitter, OutlivesItsRoutersAndFeedsListeners) {
  EventTransmitter tx("core_controller");
  std::vector<std::string> seen;
  std::size_t id = tx.add_listener([&](const std::string& source, const EventPtr& ev) {
    seen.push_back(source + " " + std::string(ev->event_name()));
  });
  {
    // The router and its context are destroyed while tx is still joined. The emit after this block
    // must then reach the listener without touching the dead router.
    asio::io_context io;
    EventRouter router(io.get_executor(), "controller");
    router.add_downstream(tx);
  }
  tx.emit(LldNodeEvent("c1", NodeEventTypes::UNDEFINED, "n1"));
  tx.remove_listener(id);
  tx.emit(LldNodeEvent("c1", NodeEventTypes::UNDEFINED, "n2"));
  EXPECT_THAT(seen, ::testing::ElementsAre("core_controller LldNodeEvent"));
  EXPECT_THROW(tx.emit(EventPtr()), common::ValueError);
  // A copy equals its origin, while a new transmitter with the same name does not: equality
  // follows shared identity rather than the name.
  EventTransmitter copy = tx;
  EXPECT_TRUE(copy == tx);
  EXPECT_FALSE(EventTransmitter("core_controller") == tx);
}

// A listener runs inside emit, so its exception goes straight to the emitter. That differs from a
// receive function, whose failure the router logs and keeps to itself.
TEST(EventTransmitter, ListenerFailureReachesTheCaller) {
  EventTransmitter tx("system");
  tx.add_listener([](const std::string&, const EventPtr&) { throw common::RuntimeError("x"); });
  EXPECT_THROW(tx.emit(LldNodeEvent("c1", NodeEventTypes::STARTED, "n1")), common::RuntimeError);
}

}  // namespace
}  // namespace orvek_core::event_stream
