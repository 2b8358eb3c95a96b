#pragma once
// Runs a coroutine on a strand and waits for it, passing the waiter's cancellation on.
//
// asio::co_spawn(strand, fn, use_awaitable) does the same, but the cancellation it forwards is
// dispatched to the strand with a pointer into the waiter's completion handler, which the waiter
// frees as soon as the coroutine completes: a cancellation (a timer winning an `||`) that meets
// the coroutine's completion on another thread then touches freed memory. Here the forwarded
// cancellation owns its state, and the coroutine marks its end on the strand, where the
// cancellation is emitted, so a late one finds nothing left to cancel.
//
//   co_return co_await OnStrand(strand_, fn);   // fn: () -> awaitable<T>, named before co_await
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace pkg::net {

template <class Strand, class Fn>
auto OnStrand(Strand strand, Fn fn) -> decltype(fn()) {
  namespace asio = boost::asio;
  using Awaitable = decltype(fn());
  struct State {
    asio::cancellation_signal signal;
    bool done = false;  // read and written on the strand only
  };
  auto state = std::make_shared<State>();
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancel.slot();
  if (slot.is_connected()) {
    slot.assign([state, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [state, type] {
        if (!state->done) state->signal.emit(type);
      });
    });
  }
  auto run = [state, fn = std::move(fn)]() mutable -> Awaitable {
    struct MarkDone {
      State& s;
      ~MarkDone() { s.done = true; }
    } mark{*state};
    co_return co_await fn();
  };
  co_return co_await asio::co_spawn(strand, std::move(run),
                                    asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
}

}  // namespace pkg::net
