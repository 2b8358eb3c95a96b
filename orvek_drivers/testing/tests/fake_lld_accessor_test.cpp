/*
 * Exercises the scripted fake accessor: outcomes queued per method name, defaults, the log of
 * calls, and gates that hold a call until they are opened. The tests set up the script first, then
 * make calls, inside run_loop where the member is a coroutine, and finally compare the log with
 * what was called. Tests that hold a call wait for its arrival at the gate before acting, so the
 * interleaving does not depend on timing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/testing/run_loop.h"
#include "orvek_core/models/models.h"
#include "orvek_drivers/testing/fake_lld_accessor.h"

namespace orvek_drivers::testing {
namespace {

using orvek_core::common::Cancelled;
using orvek_core::common::is_cancellation;

// Gives other coroutines on the loop a few turns, so that one made ready by an opened gate or a
// cancellation can finish before the test looks at the result.
Awaitable<void> yield_loop(int turns = 3) { return orvek_core::common::testing::yield_loop(turns); }

template <class F>
void run_loop(asio::io_context& io, F body) {
  orvek_core::common::testing::run_loop(io, std::move(body), "a call is still held at a gate");
}

// io is declared before fake because the fake is built from its executor; members are also
// destroyed in reverse, so the context outlives the fake.
class FakeAccessor : public ::testing::Test {
 protected:
  FakeAccessor() : fake(io.get_executor(), "compute-1") {
    node = models::make<models::Node>();
    // The definition name shows up again as an argument in the logged node.start call.
    node->set_node_definition("router");
    link = models::make<models::Link>();
  }
  asio::io_context io;
  FakeLldAccessor fake;
  std::shared_ptr<models::Node> node;
  std::shared_ptr<models::Link> link;
};

// A node start held at its gate while a second task stops a link and reads a console: the second
// task's calls go through and are logged between the start's arrival and its end.
TEST_F(FakeAccessor, HeldCallLetsAnotherTaskInterleave) {
  // Queued before the call, yet thrown only once the gate lets the start go on.
  fake.script().push_error("node.start", LLDError("domain failed to start"));
  // Asking for a gate is enough to make later node.start calls stop at it; it begins closed.
  Gate& start_gate = fake.script().gate("node.start");
  std::vector<std::string> events;
  run_loop(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Runs as a separate task. It writes to events by reference, so it has to end before this test
    // does, which the open and yield below see to.
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          events.push_back("start: begin");
          try {
            co_await fake.node_handlers().get_node_handler("router").start(*node);
            events.push_back("start: ok");
          } catch (const LLDError& e) {
            events.push_back("start: " + e.message());
          }
        },
        asio::detached);
    // Without this wait the link stop could be logged before the start, and the expected order
    // would not hold.
    co_await start_gate.wait_arrived();
    EXPECT_EQ(start_gate.waiting(), 1u);
    fake.script().push_result("console_history", "login:");
    co_await fake.link_handler().stop(*link);
    std::string history = co_await fake.console_history("key-1", 20);
    events.push_back("other: " + history);
    EXPECT_EQ(start_gate.waiting(), 1u) << "the start left its gate too early";
    start_gate.open();
    // Opening the gate does not run the held start by itself; these turns let it throw and record
    // its message.
    co_await yield_loop();
    EXPECT_EQ(start_gate.waiting(), 0u);
  });
  EXPECT_THAT(events, ::testing::ElementsAre("start: begin", "other: login:",
                                             "start: domain failed to start"));
  // The start comes first although it ended last: a call is logged when it is made, not when it
  // finishes.
  EXPECT_THAT(fake.script().methods(),
              ::testing::ElementsAre("node.start", "link.stop", "console_history"));
  const auto& calls = fake.script().calls();
  EXPECT_EQ(calls[0].args, (Dict{{"node_definition", "router"}, {"node_id", node->id()}}));
  EXPECT_EQ(calls[1].args, (Dict{{"link_id", link->id()}}));
  EXPECT_EQ(calls[2].args, (Dict{{"console_key", "key-1"}, {"lines", 20}}));
}

// Four calls meet two queued outcomes: the first takes "first", the second throws, and the third
// and fourth fall back to the default.
TEST_F(FakeAccessor, QueuedOutcomesAreUsedInOrderThenTheDefault) {
  fake.script().push_result("console_history", "first");
  fake.script().push_error("console_history", LLDConnectionError("unreachable"));
  fake.script().set_default("console_history", "default");
  std::vector<std::string> got;
  run_loop(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      try {
        got.push_back(co_await fake.console_history("k", 1));
      } catch (const LLDError& e) {
        // name() tells the derived error apart even though it is caught as LLDError.
        got.push_back(std::string(e.name()) + ": " + e.message());
      }
    }
  });
  EXPECT_THAT(got, ::testing::ElementsAre("first", "LLDConnectionError: unreachable", "default",
                                          "default"));
  // The call that threw is counted too.
  EXPECT_EQ(fake.script().calls_of("console_history").size(), 4u);
}

// Results are scripted as JSON, while the members return enums, maps and vectors, so the fake has
// to convert them.
TEST_F(FakeAccessor, ResultsAreConvertedToTheMembersTypes) {
  fake.script().push_result("reset_compute", Dict{{"n1", "BOOTED"}, {"n2", "STOPPED"}});
  fake.script().push_result("get_interface_states", Dict::array({"STARTED", "STOPPED"}));
  // Queued second, so it is the second get_interface_states call that meets BOOTED and throws.
  fake.script().push_result("get_interface_states", Dict::array({"BOOTED"}));
  fake.script().push_result("list_snooped_connectors", Dict::array({"bridge0", "bridge1"}));
  run_loop(io, [&]() -> Awaitable<void> {
    NodeStateReport states = co_await fake.reset_compute();
    EXPECT_EQ(states, (NodeStateReport{{"n1", NodeState::BOOTED}, {"n2", NodeState::STOPPED}}));
    auto ifaces = co_await fake.get_interface_states("n1", true);
    EXPECT_THAT(ifaces, ::testing::ElementsAre(InterfaceState::STARTED, InterfaceState::STOPPED));
    // An interface state a host cannot report is refused, as the real accessor refuses it.
    EXPECT_THROW(co_await fake.get_interface_states("n1", true), orvek_core::common::KeyError);
    auto bridges = co_await fake.list_snooped_connectors();
    EXPECT_THAT(bridges, ::testing::ElementsAre("bridge0", "bridge1"));
    // Nothing was scripted for this member or for console_history; both return an empty value of
    // their type.
    EXPECT_EQ(co_await fake.get_layer3_addresses("bridge0"), Dict::object());
    EXPECT_EQ(co_await fake.console_history("k", 5), "");
    // The one queued report was used up by the first reset_compute, so this call gets an empty
    // one.
    EXPECT_EQ((co_await fake.reset_compute()).size(), 0u);
  });
  EXPECT_EQ(fake.script().calls_of("get_interface_states")[0].args,
            (Dict{{"node_id", "n1"}, {"is_kvm", true}}));
}

// These members are called directly, without run_loop, since they are not coroutines; they share
// the same script and log.
TEST_F(FakeAccessor, PlainMembersAreRecordedAndScripted) {
  EXPECT_EQ(fake.get_compute_health(), (Dict{{"valid", true}}));
  // A queued null member comes back as null and is not replaced by the default {"valid": true}.
  fake.script().push_result("get_compute_health", Dict{{"valid", nullptr}});
  EXPECT_EQ(fake.get_compute_health(), (Dict{{"valid", nullptr}}));
  fake.script().push_result("stats.check_sufficient_hardware", false);
  auto lab = models::make<models::Lab>();
  // Calls made through the statistics manager land in the same log, under a "stats." prefix.
  EXPECT_EQ(fake.statistics_manager().prepare_simulation_stats(*lab),
            (Dict{{"links", Dict::object()}, {"nodes", Dict::object()}}));
  fake.script().push_error("reset_launch_offset", orvek_core::common::RuntimeError("x"));
  EXPECT_THROW(fake.reset_launch_offset(), orvek_core::common::RuntimeError);
  EXPECT_THAT(fake.script().methods(),
              ::testing::ElementsAre("get_compute_health", "get_compute_health",
                                     "stats.prepare_simulation_stats", "reset_launch_offset"));
  // Index 2 is the stats call, after the two health calls.
  EXPECT_EQ(fake.script().calls()[2].args, (Dict{{"lab_id", lab->id()}}));
  EXPECT_EQ(fake.event_transmitter().source(), "lld:compute-1");
  // The consistency result is set through a field of the fake, not through the script.
  fake.consistency.missing_nodes.insert("n1");
  EXPECT_EQ(fake.consistency_result().missing_nodes.count("n1"), 1u);
}

TEST_F(FakeAccessor, CancelledCallHeldAtGateEndsWithTheCancellation) {
  // Creates the gate in its closed state, so the heartbeat below is held.
  fake.script().gate("heartbeat");
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  // outcome is null both while the call is running and after a normal end; done tells these apart.
  bool done = false;
  run_loop(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Binding the slot to the completion handler is what carries cancel.emit() to the spawned
    // heartbeat.
    asio::co_spawn(ex, fake.heartbeat(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     outcome = e;
                     done = true;
                   }));
    // The signal is sent only once the call sits at the gate, so that it is the held wait that
    // gets cancelled.
    co_await fake.script().gate("heartbeat").wait_arrived();
    cancel.emit(asio::cancellation_type::terminal);
    co_await yield_loop();
    EXPECT_TRUE(done);
    // A cancelled call must also leave the gate's waiting count.
    EXPECT_EQ(fake.script().gate("heartbeat").waiting(), 0u);
  });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(is_cancellation(outcome));
}

TEST_F(FakeAccessor, OpenGateLetsLaterCallsPassUntilClosed) {
  Gate& g = fake.script().gate("sync");
  // Opened before any call arrives, and it stays open: both syncs pass, not just the first.
  g.open();
  run_loop(io, [&]() -> Awaitable<void> {
    co_await fake.sync();
    co_await fake.sync();
  });
  // arrived() counts calls that pass straight through as well, while waiting() counts only those
  // being held.
  EXPECT_EQ(g.arrived(), 2u);
  EXPECT_EQ(g.waiting(), 0u);
  g.close();
  EXPECT_FALSE(g.is_open());
}

}  // namespace
}  // namespace orvek_drivers::testing
