#pragma once
// The controller service's event stream: transmitters that emit event records and routers that
// collect the events of their downstream transmitters and hand each one to a receive function.
//
//  * `EventTransmitter(source)`: `emit` is a plain call that never waits; it hands the event to
//    every router the transmitter is joined to (and to any listener). A transmitter is a handle:
//    copies share one transmitter.
//  * `EventRouter(executor, name)`: `add_downstream` / `del_downstream` join and leave
//    transmitters; `set_receive_function` installs the asynchronous receiver. Events are queued
//    in emission order and delivered one at a time, each receive awaited before the next one
//    starts, on the router's executor (the controller's single-threaded loop).
//  * A receive that fails is logged with its failure and the router goes on with the next event;
//    only a cancellation of the router's own task ends it.
//  * `start` returns at once and begins delivery. `stop` waits for the receive in progress to
//    end and stops delivery; events that are still queued, or emitted while stopped, stay queued
//    for a later start. At most kMaxQueued events wait; beyond that the oldest is dropped with a
//    warning, so a router that is never started cannot grow without bound.
//  * Events emitted while no receive function is set are dropped with a warning when their turn
//    comes.
//  * A receive function must not await `stop` of its own router (stop waits for that receive).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/common/events.h"

namespace orvek_core::event_stream {

namespace asio = boost::asio;
using common::Awaitable;
using common::Event;
using common::EventPtr;

// The router's envelope around one delivered event.
struct RawEvent {
  std::string source;          // source name of the transmitter that emitted it
  std::uint64_t sequence = 0;  // per router, from 1, in emission order
  EventPtr event;
};

namespace detail {
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void push(const std::string& source, EventPtr event) = 0;
};
}  // namespace detail

class EventTransmitter {
 public:
  using Listener = std::function<void(const std::string& source, const EventPtr& event)>;

  explicit EventTransmitter(std::string source);

  const std::string& source() const noexcept;

  // Hands the event on; never waits. A null event is refused with ValueError. A listener's
  // failure reaches the caller (routers never fail here).
  void emit(EventPtr event) const;
  template <class E>
    requires std::is_base_of_v<Event, E>
  void emit(E event) const {
    emit(std::make_shared<const E>(std::move(event)));
  }

  // Listeners see every event emitted from now on; the id removes one again.
  std::size_t add_listener(Listener listener);
  void remove_listener(std::size_t id);

  // Same transmitter (copies share one).
  bool operator==(const EventTransmitter& other) const noexcept { return state_ == other.state_; }

 private:
  friend class EventRouter;
  struct State;
  std::shared_ptr<State> state_;
};

class EventRouter {
 public:
  using ReceiveFunction = std::function<Awaitable<void>(RawEvent)>;
  static constexpr std::size_t kMaxQueued = 10000;

  EventRouter(asio::any_io_executor executor, std::string name);
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  const std::string& name() const noexcept;

  // From now on every event the transmitter emits reaches this router (once, however often the
  // transmitter is added).
  void add_downstream(const EventTransmitter& transmitter);
  // Events the transmitter emits from now on no longer reach this router; unknown ones are
  // ignored.
  void del_downstream(const EventTransmitter& transmitter);
  bool has_downstream(const EventTransmitter& transmitter) const;
  std::size_t downstream_count() const;

  void set_receive_function(ReceiveFunction receive);

  void start();
  Awaitable<void> stop();
  bool running() const noexcept;
  // Events waiting for delivery.
  std::size_t queued() const noexcept;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace orvek_core::event_stream
