// The heartbeat tick: periodic telemetry by count, heartbeat failures logged in order, a hung
// heartbeat bounded, an overlapping tick skipped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using LaunchTickTest = ControllerTest;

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
  const Case cases[] = {{0, true},    {-1, false},  {1799, false},  {1800, true},
                        {1801, false}, {3600, true}, {-1800, true}};
  for (const Case& k : cases) {
    telemetry_.clear();
    run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, k.count); });
    const std::vector<std::string> expected =
        k.telemetry ? std::vector<std::string>{"running_nodes", "system_stats"}
                    : std::vector<std::string>{};
    EXPECT_EQ(telemetry_, expected) << k.count;
  }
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
  c._host_call_timeout = std::chrono::milliseconds(50);
  auto h0 = fake(c.get_computes()[0]->id());
  auto h1 = fake(c.get_computes()[1]->id());
  auto h2 = fake(c.get_computes()[2]->id());
  h2->script().push_error("heartbeat", common::LLDError("h2 down"));
  h0->script().push_error("heartbeat", common::LLDError("h0 down"));
  h1->script().gate("heartbeat");  // held: never opened
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 5); });
  std::vector<std::string> lines;
  for (const auto& m : cap.messages(LogLevel::kError))
    if (m.starts_with("Heartbeat failure suppressed")) lines.push_back(m);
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
    asio::co_spawn(co_await asio::this_coro::executor, c.propagate_heartbeat(s, 7),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    co_await gate.wait_arrived();
    co_await c.propagate_heartbeat(s, 8);
    gate.open();
  });
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Skipping heartbeat tick 8 while tick 7 still runs"));
  EXPECT_EQ(h0->script().calls_of("heartbeat").size(), 1U);
  // Once the first tick has ended, the next one runs.
  run([&]() -> Awaitable<void> { co_await c.propagate_heartbeat(s, 9); });
  EXPECT_EQ(h0->script().calls_of("heartbeat").size(), 2U);
}

}  // namespace
}  // namespace orvek_core::controller
