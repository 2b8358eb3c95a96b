#pragma once
// The one data writer of a websocket in the hub: it drains the socket's outbox in order, on the
// connection's own strand, and sleeps while the outbox is empty.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "pkg/dispatcher/outbox.h"
#include "pkg/net/websocket.h"

namespace pkg::dispatcher {

class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  // `what` names the socket in the log line written when its reader falls too far behind.
  static std::shared_ptr<SocketWriter> Start(pkg::net::ws::ConnectionPtr conn, OutboxLimits limits,
                                             std::string what);
  const std::shared_ptr<Outbox>& outbox() const { return box_; }
  // Drops what is queued and ends the writer; the connection itself is left to its owner.
  void Close() { box_->Close(); }

  SocketWriter(pkg::net::ws::ConnectionPtr conn, std::string what);

 private:
  boost::asio::awaitable<void> Run();
  void Wake();

  pkg::net::ws::ConnectionPtr conn_;
  std::string what_;
  boost::asio::any_io_executor strand_;  // the connection's strand
  boost::asio::steady_timer timer_;
  std::shared_ptr<Outbox> box_;
};

}  // namespace pkg::dispatcher
