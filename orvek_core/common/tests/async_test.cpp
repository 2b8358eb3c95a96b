/*
 * Exercises the coroutine helpers on real event loops: gathering operations, telling failures from
 * cancellation, and the acting user that follows a task. A test builds coroutines that write into
 * its locals by reference, hands them to a loop it owns, and checks those locals once the loop has
 * run. Coroutines that yield a value go through run(), which also brings their failure back to the
 * test; the others are spawned directly with a completion handler that records the outcome.
 * Everything runs on the test's own thread, so the shared counters and vectors need no locks.
 */
#include "orvek_core/common/async.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {
namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;

Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame, so it survives the suspension; destroying it early
  // would abort the wait.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Resumes after every other ready handler of the loop has run once.
Awaitable<void> yield_now() {
  // A posted continuation is queued and not resumed inline, so tasks that call this take turns.
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

// Drives one operation to its end and returns its value or rethrows its failure. T must be default
// constructible, because on failure co_spawn passes an empty T beside the exception.
template <class T>
T run(asio::io_context& io, Awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) result = std::move(v);
  });
  // Returns as soon as the loop has no work left; five seconds is just the upper limit.
  io.run_for(5s);
  // Comes before the result check so that a failed operation surfaces as its own exception and not
  // as one that did not finish.
  if (err) std::rethrow_exception(err);
  EXPECT_TRUE(result.has_value()) << "operation did not finish";
  return std::move(*result);
}

TEST(Gather, WaitsForAllAndKeepsEachFailure) {
  asio::io_context io;
  std::vector<std::string> ended;
  // The closures are named locals because a lambda coroutine reaches its captures through the
  // closure object, which must outlive every suspension.
  auto ok_slow = [&]() -> Awaitable<int> {
    co_await sleep_for(30ms);
    ended.push_back("slow");
    co_return 3;
  };
  auto fails_fast = [&]() -> Awaitable<int> {
    ended.push_back("fast");
    throw LLDError("host a down");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the throw would
    // leave the call itself, before gather had anything to collect.
    co_return 0;
  };
  auto fails_later = [&]() -> Awaitable<int> {
    co_await sleep_for(10ms);
    ended.push_back("later");
    throw ComputeNotSynced("c2");
  };
  std::vector<Awaitable<int>> ops;
  ops.push_back(ok_slow());
  ops.push_back(fails_fast());
  ops.push_back(fails_later());
  // Results follow the order of the list, not of completion: the slow operation ends last by its
  // timer, yet its value 3 is at index 0.
  auto results = run(io, gather(std::move(ops)));

  // every operation ran to its end, the failures did not stop the slow one (in whatever order a
  // loaded machine let their timers fire)
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"fast", "later", "slow"}));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].ok());
  EXPECT_EQ(results[0].value(), 3);
  ASSERT_TRUE(results[1].failed());
  EXPECT_THROW(std::rethrow_exception(results[1].error()), LLDError);
  ASSERT_TRUE(results[2].failed());
  // Asking a failed result for its value rethrows the stored exception with its original type.
  EXPECT_THROW(results[2].value(), ComputeNotSynced);
  EXPECT_FALSE(results[2].cancelled());
}

TEST(Gather, VoidOperationsAndEmptyList) {
  asio::io_context io;
  int done = 0;
  auto step = [&](bool fail) -> Awaitable<void> {
    co_await yield_now();
    ++done;
    if (fail) throw RuntimeError("x");
  };
  std::vector<Awaitable<void>> ops;
  ops.push_back(step(false));
  ops.push_back(step(true));
  auto results = run(io, gather(std::move(ops)));
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].failed());

  // A fresh loop is needed because the first one stopped when it ran out of work, and a stopped
  // loop runs nothing until restarted. The empty list must complete at once with an empty result.
  asio::io_context io2;
  EXPECT_TRUE(run(io2, gather(std::vector<Awaitable<void>>{})).empty());
}

// Cancelling the gathering coroutine cancels the operations still running, waits for them, and
// raises the cancellation instead of returning.
TEST(Gather, CancellationReachesEveryOperationAndIsRaised) {
  asio::io_context io;
  int cancelled_children = 0;
  auto long_wait = [&]() -> Awaitable<void> {
    try {
      co_await sleep_for(10s);
    } catch (...) {
      // Counts the cancellation, then passes it on so that the operation still ends as cancelled.
      if (is_cancellation(std::current_exception())) ++cancelled_children;
      throw;
    }
  };
  auto gathering = [&]() -> Awaitable<void> {
    std::vector<Awaitable<void>> ops;
    ops.push_back(long_wait());
    ops.push_back(long_wait());
    (void)co_await gather(std::move(ops));
  };
  asio::cancellation_signal sig;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, gathering(),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer t(io, 20ms);
  // Spawned coroutines react by default to terminal cancellation and ignore the weaker kinds. The
  // 20 ms delay lets both children reach their sleep first.
  t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  io.run_for(5s);
  ASSERT_TRUE(finished);
  // The children sleep for 10 s, so ending within 2 s shows that they were interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(cancelled_children, 2);
  EXPECT_TRUE(is_cancellation(outcome));
}

TEST(CatchHelpers, GuardedHandlesFailuresButRethrowsCancellation) {
  asio::io_context io;
  std::vector<std::string> handled;
  auto handler = [&](const std::exception& e) { handled.push_back(py_exception_name(e)); };

  auto failing = []() -> Awaitable<int> {
    throw LLDError("x");
    co_return 1;
  };
  auto fine = []() -> Awaitable<int> { co_return 7; };
  auto cancelled = []() -> Awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 10s);
    // Posting delays the cancel until the coroutine has suspended on the wait. A direct call here
    // would find no pending wait, and the timer would then run its full 10 s.
    asio::post(ex, [&t] { t.cancel(); });  // the wait below ends as an aborted operation
    co_await t.async_wait(use_awaitable);
    co_return 2;
  };
  auto scenario = [&]() -> Awaitable<int> {
    auto a = co_await guarded(failing(), handler);
    auto b = co_await guarded(fine(), handler);
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(b, 7);
    bool rethrown = false;
    try {
      (void)co_await guarded(cancelled(), handler);
    } catch (...) {
      rethrown = is_cancellation(std::current_exception());
    }
    EXPECT_TRUE(rethrown);
    co_return 0;
  };
  run(io, scenario());
  // One entry: the failure reached the handler, while the normal result and the cancellation did
  // not.
  EXPECT_EQ(handled, std::vector<std::string>{"LLDError"});
}

TEST(CatchHelpers, OnFailureInsideCatchBlocks) {
  int handled = 0;
  try {
    throw ValueError("v");
  } catch (...) {
    // Works on the exception currently being handled, so it must be called from within a catch
    // block.
    on_failure([&](const std::exception& e) {
      EXPECT_STREQ(e.what(), "v");
      ++handled;
    });
  }
  EXPECT_EQ(handled, 1);
  EXPECT_THROW(
      {
        try {
          throw Cancelled();
        } catch (...) {
          on_failure([&](std::exception_ptr) { ++handled; });
        }
      },
      Cancelled);
  EXPECT_THROW(
      {
        try {
          throw boost::system::system_error(asio::error::operation_aborted);
        } catch (...) {
          on_failure([&](std::exception_ptr) { ++handled; });
        }
      },
      boost::system::system_error);
  // Still 1 from the first block: both forms of cancellation, the Cancelled type and an aborted
  // system error, left on_failure without running the handler.
  EXPECT_EQ(handled, 1);
  // other system errors are ordinary failures
  EXPECT_FALSE(is_cancellation(
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused))));
}

std::optional<std::string> plain_call_sees_user() { return current_user_id(); }

// Two requests interleave on one loop; each sees its own acting user at every step, also in plain
// calls and in the operations it gathers; outside any request there is none.
TEST(UserContext, InterleavedTasksEachSeeTheirOwnUser) {
  asio::io_context io;
  std::vector<std::string> trace;
  // The name is taken by value so that it is kept in the coroutine frame; the caller's temporary
  // is gone before the first resumption.
  auto request = [&](std::string me) -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      trace.push_back(me + ":" + current_user_id().value_or("-"));
      co_await yield_now();
      EXPECT_EQ(plain_call_sees_user().value_or("-"), me);
      co_await sleep_for(1ms);
      EXPECT_EQ(current_user_id().value_or("-"), me);
    }
    auto child = [&]() -> Awaitable<std::string> {
      co_await yield_now();
      co_return current_user_id().value_or("-");
    };
    std::vector<Awaitable<std::string>> ops;
    ops.push_back(child());
    ops.push_back(child());
    auto seen = co_await gather(std::move(ops));
    EXPECT_EQ(seen[0].value(), me);
    EXPECT_EQ(seen[1].value(), me);
    trace.push_back(me + ":" + current_user_id().value_or("-"));
  };
  int finished = 0;
  auto done = [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ++finished;
  };
  spawn_as_user(io.get_executor(), "alice", request("alice"), done);
  spawn_as_user(io.get_executor(), "bob", request("bob"), done);
  // Its name is "-", the same text value_or gives when there is no user, so the shared checks fit
  // this task too.
  asio::co_spawn(io, request("-"), done);  // a task outside any request
  io.run_for(5s);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(current_user_id(), std::nullopt);

  // the first steps alternate between the tasks: they really interleave
  ASSERT_GE(trace.size(), 3u);
  // Each task records its first entry before its first yield, so the first three entries follow
  // the spawn order.
  EXPECT_EQ(trace[0], "alice:alice");
  EXPECT_EQ(trace[1], "bob:bob");
  EXPECT_EQ(trace[2], "-:-");
  for (const auto& t : trace) {
    // Entries read "expected:seen", so both halves must match, as in "bob:bob".
    auto colon = t.find(':');
    EXPECT_EQ(t.substr(0, colon), t.substr(colon + 1));
  }
}

TEST(UserContext, ScopeForSynchronousCodeRestoresThePrevious) {
  EXPECT_EQ(current_user_id(), std::nullopt);
  {
    // Scopes nest: leaving the inner one brings back u1, and leaving the outer one brings back no
    // user.
    UserScope outer("u1");
    EXPECT_EQ(current_user_id(), "u1");
    {
      UserScope inner("u2");
      EXPECT_EQ(current_user_id(), "u2");
    }
    EXPECT_EQ(current_user_id(), "u1");
  }
  EXPECT_EQ(current_user_id(), std::nullopt);
}

}  // namespace
}  // namespace orvek_core::common
