#pragma once
// A websocket server peer for tests, on 127.0.0.1 (optionally TLS): it accepts upgrades on one
// path, records every message it receives (as copies, with their type) and lets the test send,
// ping and close on the latest connection.
//
//   tests::support::FakeWsPeer peer("/ws/dispatch/compute/console");
//   peer.Start();
//   ... the code under test dials peer.url() ...
//   auto m = peer.NextMessage(2s);            // std::nullopt on timeout
//   peer.Send(MessageType::kText, "\xff\xfe"); // raw bytes, no UTF-8 check
//   peer.Close(1013, "pcapmux shutdown");
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/tls_cert.h"

namespace tests::support {

struct ReceivedMessage {
  pkg::net::ws::MessageType type;
  std::string payload;
};

class FakeWsPeer {
 public:
  struct Options {
    bool tls = false;
    pkg::net::ws::AcceptOptions accept;  // connection options, origin check, reply headers
    // Refuse upgrades with this status (0: accept).
    unsigned refuse_status = 0;
  };
  explicit FakeWsPeer(std::string path = "/ws");
  FakeWsPeer(std::string path, Options opts);
  ~FakeWsPeer();

  void Start();
  void Stop();
  std::string url() const;  // ws://127.0.0.1:<port><path> (wss:// with TLS)
  std::uint16_t port() const { return port_; }
  const TestCert* cert() const { return cert_.get(); }

  // Waits until at least n upgrades happened; false on timeout.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout);
  std::size_t connections() const;
  // Query and headers of the latest upgrade request.
  RecordedRequest last_request() const;

  std::optional<ReceivedMessage> NextMessage(std::chrono::milliseconds timeout);
  // Sends on the latest connection; returns false on failure.
  bool Send(pkg::net::ws::MessageType type, std::string_view payload);
  bool Ping(std::string_view payload);
  bool Close(std::uint16_t code, std::string_view reason);
  // Drops the latest connection without a close frame.
  void Drop();
  // Waits until the latest connection's read loop ended; returns how the peer closed it.
  std::optional<pkg::net::ws::CloseStatus> WaitClosed(std::chrono::milliseconds timeout);

 private:
  std::string path_;
  Options opts_;
  std::unique_ptr<TestCert> cert_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pkg::net::ws::ConnectionPtr> conns_;
  std::deque<ReceivedMessage> messages_;
  std::size_t closed_ = 0;
  std::optional<pkg::net::ws::CloseStatus> last_close_;
  RecordedRequest last_request_;
};

// A started plain-ws peer whose port does not begin with "443": the capture side of the fabric
// dials wss for an address holding ":443" anywhere (port 4430, 44307...), which this peer would
// answer with a failed handshake.
inline std::unique_ptr<FakeWsPeer> StartPlainCapturePeer(const std::string& path) {
  std::unique_ptr<FakeWsPeer> peer;
  for (int tries = 0; tries < 20; ++tries) {
    peer = std::make_unique<FakeWsPeer>(path);
    peer->Start();
    if (std::to_string(peer->port()).rfind("443", 0) != 0) break;
  }
  return peer;
}

}  // namespace tests::support
