/*
 * Spawns coroutines on an io_context with LogFailure as their completion handler and reads the log
 * lines that a Capture collected. One task fails after a suspension, one fails at once and one is
 * cancelled while it waits, and just the two failures may leave a line. IsCancellation is then
 * checked on its own.
 */
#include "pkg/kit/spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "pkg/kit/log.h"

namespace pkg::kit {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("socket went away");
}

asio::awaitable<int> ThrowsWithValue() {
  // The co_return below is never reached, but it makes this a coroutine. Without it the throw
  // would leave the plain call, before co_spawn had a task to watch.
  throw std::logic_error("bad state");
  co_return 1;
}

asio::awaitable<void> WaitsForEver() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(LogFailure, AnExceptionLeavingATaskIsLoggedWithItsNameAndCancellationIsNot) {
  log::Capture cap;
  asio::io_context io;
  asio::co_spawn(io, Throws(), LogFailure("pump of console 7"));
  asio::co_spawn(io, ThrowsWithValue(), LogFailure("progress post"));
  asio::cancellation_signal cancel;
  asio::co_spawn(io, WaitsForEver(),
                 asio::bind_cancellation_slot(cancel.slot(), LogFailure("heartbeat")));
  // Runs what is ready without blocking, which leaves the third task waiting on its timer. That
  // pending wait keeps the context from stopping, so run can follow without a restart, and the
  // cancel spares it the hour.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();

  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, log::Severity::kError);
  EXPECT_EQ(lines[0].text, "pump of console 7 ended on an error: socket went away");
  EXPECT_EQ(lines[1].text, "progress post ended on an error: bad state");
}

TEST(LogFailure, RecognisesOnlyOperationAbortedAsCancellation) {
  EXPECT_FALSE(IsCancellation(nullptr));
  EXPECT_TRUE(IsCancellation(std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted))));
  // The same exception type as above: the error code decides, not the type.
  EXPECT_FALSE(IsCancellation(std::make_exception_ptr(
      boost::system::system_error(asio::error::connection_reset))));
  EXPECT_FALSE(IsCancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
}  // namespace pkg::kit
