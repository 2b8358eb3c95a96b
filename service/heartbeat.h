#pragma once
// The controller's main tick: every `period` (steady clock) a fresh session and the tick count go
// to `tick`; a successful tick commits its session, a failing one is closed without commit and
// logged with the failure's class name, and the loop goes on. A tick never overlaps the previous
// one: when a tick outlasts the period, the next one starts when it ends, and ticks that were
// missed meanwhile are not made up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/db/db_handler.h"

namespace service {

class Heartbeat {
 public:
  using Tick = std::function<orvek_core::common::Awaitable<void>(orvek_core::db::Session&, std::int64_t)>;

  Heartbeat(boost::asio::any_io_executor executor, orvek_core::db::DbHandler& db, Tick tick,
            std::chrono::milliseconds period);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Both on the loop thread.
  void start();
  // Cancels the wait or the running tick; the loop task ends on its next resumption.
  void stop();

  std::int64_t count() const noexcept;
  std::int64_t failures() const noexcept;

  struct State;  // internal, shared with the loop task

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
