/*
 * Passes emitted events from transmitters to routers, which deliver them one at a time through a
 * coroutine. An emit pushes into the queue of each joined router, whose pump takes events off the
 * front and awaits the receive function. A router's state sits in a shared core that the pump also
 * owns, so it outlives the router while a delivery is in progress. Transmitter states hold cores
 * weakly and cores hold transmitter states strongly, so no ownership cycle forms. There are no
 * locks: the code relies on everything running on one thread.
 */
#include "orvek_core/event_stream/event_stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"

namespace orvek_core::event_stream {

namespace {
common::Logger& log() {
  static common::Logger& l = common::get_logger("orvek_core.event_stream.event_router");
  return l;
}
}  // namespace

// ---- transmitter --------------------------------------------------------------------------------

struct EventTransmitter::State {
  std::string source;
  std::vector<std::weak_ptr<detail::EventSink>> sinks;
  std::vector<std::pair<std::size_t, Listener>> listeners;
  // Ids only go up, so removing with an old id cannot hit a later listener.
  std::size_t next_listener = 1;
};

EventTransmitter::EventTransmitter(std::string source) : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}

const std::string& EventTransmitter::source() const noexcept { return state_->source; }

void EventTransmitter::emit(EventPtr event) const {
  if (!event) throw common::ValueError("cannot emit an empty event");
  auto& sinks = state_->sinks;
  // Routers that are gone leave expired entries behind; drop them as they are met.
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(), [](const auto& w) { return w.expired(); }),
              sinks.end());
  // A sink may leave the list while we deliver (a router removing itself); walk a copy.
  auto sinks_now = sinks;
  // Locking keeps the sink alive for the length of its push. Routers are served before listeners,
  // so a listener that throws cannot keep the event from them.
  for (const auto& w : sinks_now)
    if (auto s = w.lock()) s->push(state_->source, event);
  // Also a copy: a listener added during this emit first sees the next event, and one removed
  // during it still gets this one.
  auto listeners_now = state_->listeners;
  for (const auto& [id, listener] : listeners_now) listener(state_->source, event);
}

std::size_t EventTransmitter::add_listener(Listener listener) {
  std::size_t id = state_->next_listener++;
  state_->listeners.emplace_back(id, std::move(listener));
  return id;
}

void EventTransmitter::remove_listener(std::size_t id) {
  auto& ls = state_->listeners;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [id](const auto& p) { return p.first == id; }),
           ls.end());
}

// ---- router -------------------------------------------------------------------------------------

struct EventRouter::Core : detail::EventSink, std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, std::string n)
      : executor(ex), name(std::move(n)), wake(ex), done(ex) {
    // With the expiry this far off, a wait on either timer ends through a cancel, which makes the
    // timers work as signals.
    wake.expires_at(asio::steady_timer::time_point::max());
    done.expires_at(asio::steady_timer::time_point::max());
  }

  void push(const std::string& source, EventPtr event) override {
    if (queue.size() >= kMaxQueued) {
      // A dropped event's sequence number is not given out again, so the receiver sees a gap: with
      // 1 to 10000 waiting, event 10001 pushes out 1 and leaves 2 to 10001.
      const RawEvent& dropped = queue.front();
      log().warning("Event router %s queue full, dropping %s from %s", name, *dropped.event,
                    dropped.source);
      queue.pop_front();
    }
    queue.push_back(RawEvent{source, ++sequence, std::move(event)});
    // Has no effect while the pump is busy in a receive; the pump looks at the queue again before
    // it waits.
    wake.cancel();
  }

  void spawn_pump() {
    // Set before the coroutine gets to run, so that a second start in between does not spawn
    // another pump.
    running = true;
    stop_requested = false;
    asio::co_spawn(executor, pump(shared_from_this()), asio::detached);
  }

  static Awaitable<void> pump(std::shared_ptr<Core> c) {
    for (;;) {
      if (c->stop_requested || c->closed) break;
      if (c->queue.empty()) {
        boost::system::error_code ec;
        // The cancel arrives as an error code instead of an exception, and the loop then checks
        // the flags and the queue afresh.
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Taken out before the await, so an overflow during the receive cannot drop the event in
      // hand.
      RawEvent ev = std::move(c->queue.front());
      c->queue.pop_front();
      if (!c->receive) {
        log().warning("Event router %s has no receive function, dropping %s from %s", c->name,
                      *ev.event, ev.source);
        continue;
      }
      // The receive function may be replaced while it runs; keep this one alive.
      ReceiveFunction receive = c->receive;
      try {
        co_await receive(ev);
      } catch (...) {
        common::on_failure([&](const std::exception_ptr&) {
          log().exception("Event router %s failed to deliver %s from %s", c->name, *ev.event,
                          ev.source);
        });
      }
    }
    c->running = false;
    ++c->generation;
    c->done.cancel();
    if (c->restart_requested && !c->closed) {
      c->restart_requested = false;
      c->spawn_pump();
    }
  }

  asio::any_io_executor executor;
  std::string name;
  asio::steady_timer wake;  // cancelled when there is something for the pump to look at
  asio::steady_timer done;  // cancelled when a pump ends
  std::deque<RawEvent> queue;
  std::uint64_t sequence = 0;
  ReceiveFunction receive;
  std::vector<std::shared_ptr<EventTransmitter::State>> downstream;
  bool running = false;
  bool stop_requested = false;
  bool restart_requested = false;
  bool closed = false;
  // Goes up when a pump ends. A waiting stop compares it, because running may already be true
  // again for a restarted pump.
  std::uint64_t generation = 0;
};

EventRouter::EventRouter(asio::any_io_executor executor, std::string name)
    : core_(std::make_shared<Core>(std::move(executor), std::move(name))) {}

EventRouter::~EventRouter() {
  core_->closed = true;
  core_->wake.cancel();
  // A pump still in a receive owns the core, so its weak entries would not expire yet and have to
  // be removed here.
  for (const auto& t : core_->downstream) {
    auto& sinks = t->sinks;
    sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                               [&](const auto& w) { return w.lock() == core_ || w.expired(); }),
                sinks.end());
  }
}

const std::string& EventRouter::name() const noexcept { return core_->name; }

void EventRouter::add_downstream(const EventTransmitter& transmitter) {
  if (has_downstream(transmitter)) return;
  core_->downstream.push_back(transmitter.state_);
  transmitter.state_->sinks.push_back(core_);
}

void EventRouter::del_downstream(const EventTransmitter& transmitter) {
  auto& ds = core_->downstream;
  auto it = std::find(ds.begin(), ds.end(), transmitter.state_);
  if (it == ds.end()) return;
  ds.erase(it);
  auto& sinks = transmitter.state_->sinks;
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                             [&](const auto& w) { return w.lock() == core_; }),
              sinks.end());
}

bool EventRouter::has_downstream(const EventTransmitter& transmitter) const {
  const auto& ds = core_->downstream;
  return std::find(ds.begin(), ds.end(), transmitter.state_) != ds.end();
}

std::size_t EventRouter::downstream_count() const { return core_->downstream.size(); }

void EventRouter::set_receive_function(ReceiveFunction receive) {
  core_->receive = std::move(receive);
}

void EventRouter::start() {
  if (core_->running) {
    // A stop is winding down the current pump: start again once it has ended.
    if (core_->stop_requested) core_->restart_requested = true;
    return;
  }
  core_->spawn_pump();
}

Awaitable<void> EventRouter::stop() {
  std::shared_ptr<Core> c = core_;
  // The latest call wins: stop, start, stop leaves no restart pending.
  c->restart_requested = false;
  if (!c->running) co_return;
  c->stop_requested = true;
  c->wake.cancel();
  std::uint64_t gen = c->generation;
  while (c->running && c->generation == gen) {
    boost::system::error_code ec;
    co_await c->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The redirected error also covers a cancellation of the caller, so that is looked up here;
    // otherwise the loop could go back to waiting.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) common::throw_cancelled();
  }
}

bool EventRouter::running() const noexcept { return core_->running; }

std::size_t EventRouter::queued() const noexcept { return core_->queue.size(); }

}  // namespace orvek_core::event_stream
