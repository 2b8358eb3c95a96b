#pragma once
// The one data writer of a websocket in the hub: it drains the socket's outbox in order, on the
// connection's own strand, and sleeps while the outbox is empty. It also sends the socket's
// heartbeat pings itself: the wait for data ends at the next ping, so an idle socket costs one
// timer per interval and nothing else.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/dispatcher/outbox.h"
#include "pkg/net/websocket.h"

namespace pkg::dispatcher {

class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  // `what` names the socket in the log line written when its reader falls too far behind.
  // A ping with `ping` goes out every `heartbeat` (none when it is zero).
  static std::shared_ptr<SocketWriter> Start(pkg::net::ws::ConnectionPtr conn, OutboxLimits limits,
                                             std::string what,
                                             std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0),
                                             std::string ping = {});
  const std::shared_ptr<Outbox>& outbox() const { return box_; }
  // Drops what is queued and ends the writer; the connection itself is left to its owner.
  void Close() { box_->Close(); }

  SocketWriter(pkg::net::ws::ConnectionPtr conn, std::string what);

 private:
  using Clock = boost::asio::steady_timer::clock_type;
  boost::asio::awaitable<void> Run();
  // True when the ping's time has come; the next one is then due at the next tick.
  bool PingDue(Clock::time_point& next_ping) const;
  // The next multiple of the heartbeat on the clock (max() without a heartbeat).
  Clock::time_point NextTick() const;
  void Wake();

  pkg::net::ws::ConnectionPtr conn_;
  std::string what_;
  boost::asio::any_io_executor strand_;  // the connection's strand
  boost::asio::steady_timer timer_;
  std::shared_ptr<Outbox> box_;
  std::chrono::milliseconds heartbeat_{0};
  std::string ping_;
};

}  // namespace pkg::dispatcher
