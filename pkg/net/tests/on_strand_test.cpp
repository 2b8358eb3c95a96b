// A coroutine run on a strand with OnStrand, raced against a timer in an `||`: the loser is
// cancelled, and a cancellation that meets the coroutine's own completion on another thread
// must find nothing freed (the sanitizer builds watch the memory).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <variant>

#include "pkg/net/io_thread.h"
#include "pkg/net/on_strand.h"

namespace pkg::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Waits `wait` on the strand's timer and answers `value`; a cancelled wait answers -1.
asio::awaitable<int> Sleeper(std::chrono::microseconds wait, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? -1 : value;
}

TEST(OnStrand, RacesWithATimerEndEitherWayAndCancelTheLoser) {
  // The waiter on one thread, as an `||` needs; the strand on a context of its own threads.
  IoThread work(2), waiter(1);
  auto strand = asio::make_strand(work.executor());
  struct Tally {
    int inner = 0, timer = 0;
  };
  auto race = [&]() -> asio::awaitable<Tally> {
    Tally t;
    // Both sides due at about the same moment, on different threads: the case that breaks a
    // forwarded cancellation holding a pointer into the waiter's handler.
    for (int i = 0; i < 3000; ++i) {
      const auto due = std::chrono::microseconds(i % 7 * 20);
      auto sleeper = [due, i] { return Sleeper(due, i); };
      asio::steady_timer timer(co_await asio::this_coro::executor, due);
      auto r = co_await (OnStrand(strand, sleeper) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), i);
        ++t.inner;
      } else {
        ++t.timer;
      }
    }
    co_return t;
  };
  Tally t = asio::co_spawn(waiter.executor(), race(), asio::use_future).get();
  EXPECT_EQ(t.inner + t.timer, 3000);

  // A far timer never wins; a far sleeper is cancelled and gives way at once (a cancellation
  // that never reached it would hold this test until its time limit).
  auto sides = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto quick = [] { return Sleeper(0us, 7); };
    auto slow = [] { return Sleeper(std::chrono::microseconds(std::chrono::minutes(10)), 8); };
    asio::steady_timer far(co_await asio::this_coro::executor, 1min);
    auto a = co_await (OnStrand(strand, quick) || far.async_wait(asio::use_awaitable));
    asio::steady_timer near(co_await asio::this_coro::executor, 1ms);
    auto b = co_await (OnStrand(strand, slow) || near.async_wait(asio::use_awaitable));
    EXPECT_EQ(std::get<0>(a), 7);
    co_return std::pair{a.index(), b.index()};
  };
  EXPECT_EQ(asio::co_spawn(waiter.executor(), sides(), asio::use_future).get(), (std::pair<std::size_t, std::size_t>{0, 1}));
}

}  // namespace
}  // namespace pkg::net
