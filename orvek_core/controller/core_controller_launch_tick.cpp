// The heartbeat tick: host heartbeats, the launch queue pass and the periodic telemetry. A hung
// host must not hold the launch pass for ever, and two ticks must never walk one queue at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// Runs `op` for at most `bound`; past it the operation is cancelled and LLDConnectionError
// naming `what` is raised.
Awaitable<void> tick_bounded_call(Awaitable<void> op, std::chrono::milliseconds bound, std::string what) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, bound);
  // The first to end decides, a failure included; the other is cancelled.
  auto [order, failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 1) throw common::LLDConnectionError(what + " timed out");
  if (failure) std::rethrow_exception(failure);
}

// "Name('text')" of an error, as the failure line prints it.
std::string tick_error_repr(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const common::Error& e) {
    return e.repr();
  } catch (const std::exception& e) {
    return std::string("Exception('") + e.what() + "')";
  }
}

}  // namespace

Awaitable<void> CoreController::_compute_heartbeat(std::int64_t count) {
  std::vector<Awaitable<void>> beats;
  beats.reserve(_computes.size() + 1);
  // Accessors are held for the length of the tick: a removal meanwhile cannot free one.
  std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>> computes = _computes;
  for (const auto& compute : computes)
    beats.push_back(tick_bounded_call(compute->heartbeat(), _host_call_timeout,
                                      "heartbeat of compute " + compute->id()));
  beats.push_back(tick_bounded_call(boot_progress_monitor->heartbeat(count), _host_call_timeout,
                                    "boot progress heartbeat"));
  auto outcomes = co_await common::gather(std::move(beats));
  for (const auto& outcome : outcomes)
    if (outcome.failed() && !outcome.cancelled())
      core_log().error("Heartbeat failure suppressed: %s", tick_error_repr(outcome.error()));
}

Awaitable<void> CoreController::propagate_heartbeat(Session& session, std::int64_t count) {
  if (_tick_running) {
    core_log().warning("Skipping heartbeat tick %s while tick %s still runs", std::to_string(count),
                       std::to_string(*_tick_running));
    co_return;
  }
  _tick_running = count;
  struct TickEnd {
    std::optional<std::int64_t>& running;
    ~TickEnd() { running.reset(); }
  } tick_end{_tick_running};
  co_await _compute_heartbeat(count);
  co_await _launch_queued_nodes(session);
  if (count % COLLECT_TELEMETRY_INTERVAL == 0) {
    _emit_running_nodes_telemetry_event(session);
    _emit_computes_telemetry_event();
  }
}

}  // namespace orvek_core::controller
