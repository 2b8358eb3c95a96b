/*
 * Runs a periodic tick as one coroutine on the given executor, handing each tick a new database
 * session and its number. The Heartbeat object and the coroutine share one State, so the coroutine
 * can still finish after the object is gone. No lock guards that State, hence start() and stop()
 * belong on the loop thread. Stopping is final: a stopped heartbeat does not start again.
 */
#include "service/heartbeat.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"

namespace service {

namespace asio = boost::asio;
namespace common = orvek_core::common;

// `db` is not owned, so the handler must outlive the loop task, which may end later than the
// Heartbeat.
struct Heartbeat::State {
  asio::any_io_executor executor;
  orvek_core::db::DbHandler* db;
  Tick tick;
  std::chrono::milliseconds period;
  asio::cancellation_signal cancel;
  bool running = false;
  bool stopped = false;
  std::int64_t count = 0;
  std::int64_t failures = 0;
};

namespace {

// Errors of the project carry their own name; for others this is the implementation's type name,
// which may be mangled.
std::string class_name(const std::exception& e) {
  if (auto* err = dynamic_cast<const common::Error*>(&e)) return std::string(err->name());
  return typeid(e).name();
}

// The pointer is taken by value so that the coroutine frame itself keeps the State alive.
asio::awaitable<void> run(std::shared_ptr<Heartbeat::State> s) {
  asio::steady_timer timer(s->executor);
  auto next = std::chrono::steady_clock::now() + s->period;
  while (!s->stopped) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // stop() may have run after the timer fired but before this coroutine resumed.
    if (s->stopped) break;
    const std::int64_t count = ++s->count;
    orvek_core::db::Session session = s->db->db_session_cls()();
    std::exception_ptr failure;
    try {
      co_await s->tick(session, count);
      if (session.has_changes()) session.commit();
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed commit lands here too. The session is closed first, then a cancellation leaves the
    // loop without being counted as a failure.
    if (failure) {
      session.close();
      common::rethrow_if_cancellation(failure);
      ++s->failures;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        pkg::kit::log::Error("heartbeat tick {} failed: ({}) {}", count, class_name(e), e.what());
      } catch (...) {
        pkg::kit::log::Error("heartbeat tick {} failed", count);
      }
    }
    // The next tick waits for this one; missed periods are skipped, not made up.
    next += s->period;
    // With a 1 s period, a tick due at 10.0 that ends at 13.4 moves `next` from 11.0 to 13.4; the
    // one after is due at 14.4.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace

Heartbeat::Heartbeat(asio::any_io_executor executor, orvek_core::db::DbHandler& db, Tick tick,
                     std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->db = &db;
  state_->tick = std::move(tick);
  state_->period = period;
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::start() {
  if (state_->running || state_->stopped) return;
  state_->running = true;
  asio::co_spawn(state_->executor, run(state_),
                 asio::bind_cancellation_slot(state_->cancel.slot(), pkg::kit::LogFailure("heartbeat")));
}

void Heartbeat::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->running) state_->cancel.emit(asio::cancellation_type::terminal);
}

std::int64_t Heartbeat::count() const noexcept { return state_->count; }
std::int64_t Heartbeat::failures() const noexcept { return state_->failures; }

}  // namespace service
