#pragma once
// Asynchronous helpers of the controller modules, on Asio C++20 coroutines.
//
// The controller runs on one single-threaded io_context. An operation that may wait is an
// `Awaitable<T>`; concurrency exists only where several operations are gathered.
//
//  * Cancellation is never swallowed. `is_cancellation` recognises it; every catch-all goes
//    through `on_failure` (inside a catch block) or `guarded` (around an awaitable), both of
//    which rethrow a cancellation and hand everything else to the caller's handler.
//  * `gather` starts several awaitables at once, waits until every one has ended, and keeps each
//    one's outcome (value or failure); one failure neither cancels nor stops the others. When
//    the gathering coroutine itself is cancelled, the operations still running are cancelled
//    with it and the cancellation is raised after they have ended.
//  * The acting user (`user_id`) of a request is carried by the task that serves the request.
//    `spawn_as_user` starts a task whose every resumption runs with that user's context, so
//    interleaved tasks each see their own user through `current_user_id()`; tasks started from
//    inside a task (gather, co_spawn on the current executor) inherit it.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvek_core::common {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

// ---- cancellation -----------------------------------------------------------------------------

// Raised to end a task on purpose (the counterpart of an aborted Asio operation).
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// True for Cancelled and for Asio's aborted or cancelled operations.
bool is_cancellation(const std::exception& e) noexcept;
bool is_cancellation(const std::exception_ptr& e) noexcept;
// Rethrows `e` when it is a cancellation; otherwise returns.
void rethrow_if_cancellation(const std::exception_ptr& e);
// The exception raised when a waiting coroutine finds itself cancelled.
[[noreturn]] void throw_cancelled();

// For use inside `catch (...)`: rethrows a cancellation, otherwise calls handler with the
// failure, as `const std::exception&` when the handler takes that (a non-standard exception is
// then rethrown), else as std::exception_ptr.
template <class Handler>
decltype(auto) on_failure(Handler&& handler) {
  std::exception_ptr e = std::current_exception();
  rethrow_if_cancellation(e);
  if constexpr (std::is_invocable_v<Handler, const std::exception&>) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return std::forward<Handler>(handler)(ex);
    }
  } else {
    return std::forward<Handler>(handler)(e);
  }
}

// Awaits `body`; a failure other than cancellation goes to `handler` (called as on_failure
// calls it) and the result is nullopt; a cancellation propagates.
template <class T, class Handler>
  requires(!std::is_void_v<T>)
Awaitable<std::optional<T>> guarded(Awaitable<T> body, Handler handler) {
  try {
    co_return std::optional<T>(co_await std::move(body));
  } catch (...) {
    on_failure(handler);
  }
  co_return std::nullopt;
}
// The void form: true when the body ended normally.
template <class Handler>
Awaitable<bool> guarded(Awaitable<void> body, Handler handler) {
  try {
    co_await std::move(body);
    co_return true;
  } catch (...) {
    on_failure(handler);
  }
  co_return false;
}

// ---- outcomes and gather ----------------------------------------------------------------------

// The result of one gathered operation: its value or its failure.
template <class T>
class Outcome {
 public:
  Outcome() = default;
  void set_value(T v) { state_.template emplace<1>(std::move(v)); }
  void set_error(std::exception_ptr e) { state_.template emplace<2>(std::move(e)); }
  bool ok() const noexcept { return state_.index() == 1; }
  bool failed() const noexcept { return state_.index() == 2; }
  bool cancelled() const noexcept { return failed() && is_cancellation(error()); }
  T& value() {
    if (failed()) std::rethrow_exception(error());
    return std::get<1>(state_);
  }
  const T& value() const {
    if (failed()) std::rethrow_exception(error());
    return std::get<1>(state_);
  }
  std::exception_ptr error() const noexcept {
    return failed() ? std::get<2>(state_) : std::exception_ptr();
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  void set_value() { done_ = true; }
  void set_error(std::exception_ptr e) {
    done_ = true;
    error_ = std::move(e);
  }
  bool ok() const noexcept { return done_ && !error_; }
  bool failed() const noexcept { return static_cast<bool>(error_); }
  bool cancelled() const noexcept { return failed() && is_cancellation(error_); }
  void value() const {
    if (error_) std::rethrow_exception(error_);
  }
  std::exception_ptr error() const noexcept { return error_; }

 private:
  bool done_ = false;
  std::exception_ptr error_;
};

namespace detail {
template <class T>
Awaitable<void> run_into(Awaitable<T> op, std::shared_ptr<std::vector<Outcome<T>>> out,
                         std::size_t i) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      (*out)[i].set_value();
    } else {
      (*out)[i].set_value(co_await std::move(op));
    }
  } catch (...) {
    (*out)[i].set_error(std::current_exception());
  }
}
bool current_coroutine_cancelled(asio::cancellation_type_t t) noexcept;
}  // namespace detail

// Runs every operation concurrently on the current executor and waits for all of them. The
// outcomes are in the order of `ops`.
template <class T>
Awaitable<std::vector<Outcome<T>>> gather(std::vector<Awaitable<T>> ops) {
  auto out = std::make_shared<std::vector<Outcome<T>>>(ops.size());
  if (!ops.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, detail::run_into<T>(std::move(ops[0]), out, 0),
                                       asio::deferred));
    std::vector<Op> spawned;
    spawned.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i)
      spawned.push_back(
          asio::co_spawn(ex, detail::run_into<T>(std::move(ops[i]), out, i), asio::deferred));
    // The awaiting coroutine's cancellation reaches every spawned operation; the group still
    // waits for all of them to end.
    co_await asio::experimental::make_parallel_group(std::move(spawned))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (detail::current_coroutine_cancelled(cs.cancelled())) throw_cancelled();
  }
  co_return std::move(*out);
}

// ---- acting-user context ----------------------------------------------------------------------

// What a request's task carries: the acting user.
struct RequestContext {
  std::optional<std::string> user_id;
};

// The acting user of the task that is running now; nullopt outside any request.
std::optional<std::string> current_user_id();
std::shared_ptr<const RequestContext> current_context();

namespace detail {
// Installs a context for the duration of one handler run and restores the previous one.
class ContextGuard {
 public:
  explicit ContextGuard(std::shared_ptr<const RequestContext> ctx) noexcept;
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  std::shared_ptr<const RequestContext> saved_;
};
}  // namespace detail

// An executor that runs every function it is given inside a request context. Everything else
// (blocking, work tracking, context) is the wrapped executor's.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<const RequestContext> ctx) noexcept
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Invoker<std::decay_t<F>>{ctx_, std::forward<F>(f)});
  }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), ctx_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), ctx_};
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const RequestContext>& context() const noexcept { return ctx_; }

 private:
  template <class F>
  struct Invoker {
    std::shared_ptr<const RequestContext> ctx;
    F f;
    void operator()() {
      detail::ContextGuard g(ctx);
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<const RequestContext> ctx_;
};

// An executor whose tasks run as `user_id`.
asio::any_io_executor executor_for_user(const asio::any_io_executor& ex,
                                        std::optional<std::string> user_id);

// Starts `op` as a task of its own that acts as `user_id`.
template <class T, class Token>
decltype(auto) spawn_as_user(const asio::any_io_executor& ex, std::optional<std::string> user_id,
                             Awaitable<T> op, Token&& token) {
  return asio::co_spawn(executor_for_user(ex, std::move(user_id)), std::move(op),
                        std::forward<Token>(token));
}

// Sets the acting user for synchronous code on the loop thread outside any task (a plain call
// that serves a request, a test); restores the previous context when it ends.
class UserScope {
 public:
  explicit UserScope(std::optional<std::string> user_id);

 private:
  detail::ContextGuard guard_;
};

}  // namespace orvek_core::common
