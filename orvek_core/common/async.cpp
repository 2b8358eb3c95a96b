/*
 * Tells cancellations apart from other failures and keeps the acting user's context in a
 * thread-local pointer. ContextGuard swaps that pointer in its constructor and puts the old one
 * back in its destructor, so nested guards must end in reverse order. executor_for_user wraps an
 * executor so that handlers run under such a guard, and current_user_id reads whatever is
 * installed at that moment.
 */
#include "orvek_core/common/async.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>

namespace orvek_core::common {

namespace {
// The context of the handler running on this thread. It is switched by ContextExecutor around
// every handler, so it always names the task that is running, never a previous one.
thread_local std::shared_ptr<const RequestContext> t_current;
}  // namespace

bool is_cancellation(const std::exception& e) noexcept {
  if (dynamic_cast<const Cancelled*>(&e)) return true;
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    const auto& ec = se->code();
    return ec == asio::error::operation_aborted ||
           ec == asio::experimental::error::channel_cancelled;
  }
  return false;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  // Must come before the rethrow: std::rethrow_exception on a null pointer is undefined behaviour.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancellation(const std::exception_ptr& e) {
  if (is_cancellation(e)) std::rethrow_exception(e);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {
bool current_coroutine_cancelled(asio::cancellation_type_t t) noexcept {
  // Any bit counts, so a partial or total request is treated like a terminal one.
  return t != asio::cancellation_type::none;
}

ContextGuard::ContextGuard(std::shared_ptr<const RequestContext> ctx) noexcept
    : saved_(std::exchange(t_current, std::move(ctx))) {}

ContextGuard::~ContextGuard() { t_current = std::move(saved_); }
}  // namespace detail

std::optional<std::string> current_user_id() {
  return t_current ? t_current->user_id : std::nullopt;
}

std::shared_ptr<const RequestContext> current_context() { return t_current; }

asio::any_io_executor executor_for_user(const asio::any_io_executor& ex,
                                        std::optional<std::string> user_id) {
  // A nullopt user still gets a context object, which hides an outer user instead of inheriting
  // it.
  auto ctx = std::make_shared<const RequestContext>(RequestContext{std::move(user_id)});
  return asio::any_io_executor(ContextExecutor<asio::any_io_executor>(ex, std::move(ctx)));
}

UserScope::UserScope(std::optional<std::string> user_id)
    : guard_(std::make_shared<const RequestContext>(RequestContext{std::move(user_id)})) {}

}  // namespace orvek_core::common
