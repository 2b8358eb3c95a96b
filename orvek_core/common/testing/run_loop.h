#pragma once
// Loop helpers shared by the coroutine tests of the controller layers (header only, tests only).
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/async.h"

namespace orvek_core::common::testing {

// Lets other ready handlers of the loop run.
inline Awaitable<void> yield_loop(int turns) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) {
    asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Runs `body` on the loop until it ends and rethrows its failure; a loop still busy after 10 s
// fails the test with `busy_message` (something was left running or held).
template <class F>
void run_loop(asio::io_context& io, F body, const char* busy_message) {
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(io.stopped()) << busy_message;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvek_core::common::testing
