// The heartbeat tick: periodic telemetry by count, heartbeat failures logged in order, a hung
// heartbeat bounded, an overlapping tick skipped.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

// Drives the heartbeat tick by hand with chosen counts against scripted fake hosts. A tick first
// sends heartbeats to the hosts, then runs the queue pass, and on multiples of 1800 ends with two
// telemetry events, so an early end shows in what is missing afterwards. Gates in the fakes'
// scripts hold a heartbeat open, which lets a test act in the middle of a tick. The results are
// read from telemetry_, sent_, the captured log and the recorded host calls.
class LaunchTickTest : public ControllerTest {
 protected:
  // The periodic telemetry sent so far (start and queue telemetry left out).
  std::vector<std::string> periodic_telemetry() const {
    std::vector<std::string> out;
    for (const auto& t : telemetry_)
      if (t == "running_nodes" || t == "system_stats") out.push_back(t);
    return out;
  }
};

TEST_F(LaunchTickTest, TelemetryOnlyOnMultiplesOfTheInterval) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  add_host(s, "h0");
  s.commit();
  c.init_computes();
  struct Case {
    std::int64_t count;
    bool telemetry;
  };
  // The rule is a zero remainder, so 0 and -1800 count as multiples of 1800, while -1 does not,
  // nor do the neighbours 1799 and 1801.
  const Case cases[] = {{0, true},    {-1, false},  {1799, false},  {1800, true},
                        {1801, false}, {3600, true}, {-1800, true}};
  for (const Case& k : cases) {
    telemetry_.clear();
    run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, k.count); });
    // The whole telemetry list is compared here, unfiltered: no node is queued, so a tick off the
    // interval has to send nothing.
    const std::vector<std::string> expected =
        k.telemetry ? std::vector<std::string>{"running_nodes", "system_stats"}
                    : std::vector<std::string>{};
    EXPECT_EQ(telemetry_, expected) << k.count;
  }
  // One heartbeat per tick, seven in total, whether or not telemetry was due.
  EXPECT_EQ(fake(c.get_computes()[0]->id())->script().calls_of("heartbeat").size(), std::size(cases));
}

TEST_F(LaunchTickTest, FailuresAreLoggedInRegistryOrderAndAHungHostIsBounded) {
  auto s0 = std::optional<db::Session>();
  auto& c = make(true);
  s0.emplace(c.db_session_cls()());
  auto& s = *s0;
  for (int i = 0; i < 3; ++i) add_host(s, "h" + std::to_string(i));
  s.commit();
  c.init_computes();
  // The held host would otherwise keep the tick waiting for the full default timeout.
  c._host_call_timeout = std::chrono::milliseconds(50);
  // The hosts are taken from the registry by position, since that order, not the order of their
  // answers, decides the order of the log lines.
  auto h0 = fake(c.get_computes()[0]->id());
  auto h1 = fake(c.get_computes()[1]->id());
  auto h2 = fake(c.get_computes()[2]->id());
  h2->script().push_error("heartbeat", common::LLDError("h2 down"));
  h0->script().push_error("heartbeat", common::LLDError("h0 down"));
  h1->script().gate("heartbeat");  // held: never opened
  LogCapture cap;
  // Returns normally although none of the three heartbeats succeeds: host failures are logged and
  // do not end the tick.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 5); });
  std::vector<std::string> lines;
  for (const auto& m : cap.messages(LogLevel::kError))
    if (m.starts_with("Heartbeat failure suppressed")) lines.push_back(m);
  // h1 is the last to finish, after its 50 ms, yet its line comes second. The outcomes are thus
  // collected first and logged afterwards. The timeout is reported as a connection error that
  // names the host.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Heartbeat failure suppressed: LLDError('h0 down')",
                       "Heartbeat failure suppressed: LLDConnectionError('heartbeat of compute " +
                           h1->id() + " timed out')",
                       "Heartbeat failure suppressed: LLDError('h2 down')"}));
  EXPECT_EQ(h1->script().gate("heartbeat").waiting(), 0U);  // the held call was cancelled
}

TEST_F(LaunchTickTest, OverlappingTickIsSkipped) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  add_host(s, "h0");
  s.commit();
  c.init_computes();
  auto h0 = fake(c.get_computes()[0]->id());
  auto& gate = h0->script().gate("heartbeat");
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    // The first tick runs as its own coroutine on the same executor, so this one can go on while
    // that tick hangs at the gate.
    asio::co_spawn(co_await asio::this_coro::executor, c.propagate_heartbeat(s, 7),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Without this wait tick 8 could begin before tick 7 has reached the host, and the overlap
    // would be left to chance.
    co_await gate.wait_arrived();
    // Has to return without calling the host: the gate opens on the next line, so a tick that was
    // not skipped would get stuck there as well.
    co_await c.propagate_heartbeat(s, 8);
    gate.open();
  });
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Skipping heartbeat tick 8 while tick 7 still runs"));
  EXPECT_EQ(h0->script().calls_of("heartbeat").size(), 1U);
  // Once the first tick has ended, the next one runs.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 9); });
  EXPECT_EQ(h0->script().calls_of("heartbeat").size(), 2U);
}

TEST_F(LaunchTickTest, CancelledTickCancelsItsHeartbeatsAndRunsNoPass) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  add_host(s, "h0");
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto& node = *lab->nodes()[0];
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
  auto h0 = fake(c.get_computes()[0]->id());
  auto& gate = h0->script().gate("heartbeat");
  std::exception_ptr ended;
  bool done = false;
  run([&]() -> Awaitable<void> {
    asio::cancellation_signal signal;
    // 1800 is a count at which telemetry is due, so its absence below is due to the cancellation
    // and not to the interval.
    asio::co_spawn(co_await asio::this_coro::executor, c.propagate_heartbeat(s, 1800),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     ended = e;
                     done = true;
                   }));
    co_await gate.wait_arrived();
    signal.emit(asio::cancellation_type::terminal);
    // Gives the cancelled tick a few turns to unwind while the signal, a local of this coroutine,
    // still exists.
    co_await common::testing::yield_loop(10);
  });
  ASSERT_TRUE(done);
  // Unlike a host failure, a cancellation is not swallowed: it reaches whoever started the tick.
  EXPECT_TRUE(ended && common::is_cancellation(ended));
  EXPECT_EQ(gate.waiting(), 0U);  // the held heartbeat was cancelled with the tick
  EXPECT_TRUE(periodic_telemetry().empty());
  // No pass: the queued node was neither visited nor placed.
  EXPECT_EQ(c._launch_queue.find(node.id())->duration, 0);
  EXPECT_TRUE(h0->script().calls_of("stats.check_sufficient_hardware").empty());
  // The cancelled tick does not hold the next one off.
  gate.open();
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 1801); });
  EXPECT_FALSE(cap.has(LogLevel::kWarning, "Skipping heartbeat tick 1801 while tick 1800 still runs"));
  // One call from the cancelled tick and one from tick 1801, which was therefore not skipped.
  EXPECT_EQ(h0->script().calls_of("heartbeat").size(), 2U);
}

TEST_F(LaunchTickTest, PassFailureAtTheIntervalEndsTheTickWithoutTelemetry) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h0");
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto& node = *lab->nodes()[0];
  deploy(node, host);
  // A simulated node that is already deployed makes the pass ask its host for room, which is the
  // call that fails below.
  node.deployment()->set_is_simulated(true);
  s.commit();
  c._force_node_transition(node, NodeState::STOPPED);
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
  // Verification asks the host for room; a failure there is not one the pass handles.
  fake(host->id())->script().push_error("stats.check_sufficient_resources", common::RuntimeError("stats lost"));
  // An error the pass does not handle leaves the tick through its caller, whereas a failed
  // heartbeat is just logged.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 1800); }), common::RuntimeError);
  // Telemetry comes after the pass, so a failing pass keeps it from being sent. The filter is
  // needed here because the start request sends telemetry of its own.
  EXPECT_TRUE(periodic_telemetry().empty());
  // The tick ended cleanly: the next one runs, and at the interval sends both events.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 3600); });
  EXPECT_EQ(periodic_telemetry(), (std::vector<std::string>{"running_nodes", "system_stats"}));
  // No second start request was made: the failure left the node queued, and the next tick verified
  // it again and started it.
  EXPECT_EQ(c.get_node_state(node.id()), "STARTED");
}

TEST_F(LaunchTickTest, WithoutHostsTheMonitorBeatsAndThePassStillRuns) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  c.init_computes();
  auto& node = *lab->nodes()[0];
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
  // With -1 no telemetry is due, so the tick is checked for its pass alone.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, -1); });
  std::vector<std::string> errors;
  for (const auto& e : sent_)
    if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get())) errors.push_back(n->error + ": " + n->message);
  // With no host to quote a reason from, a fixed sentence takes the place of the per-host texts.
  // The node is rejected at once instead of waiting for a host to appear.
  EXPECT_EQ(errors, (std::vector<std::string>{"No compute host can start nodes, rejecting all node starts: "
                                              "No compute hosts available."}));
  EXPECT_EQ(c.get_node_state(node.id()), "DEFINED_ON_CORE");
  EXPECT_TRUE(periodic_telemetry().empty());
}

}  // namespace
}  // namespace orvek_core::controller
