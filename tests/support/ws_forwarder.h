#pragma once
// The host in front of the dispatcher, for tests and benchmarks: a TLS (or plain) websocket
// server on 127.0.0.1 that takes the frontend paths below /ws/dispatch/frontend/ and joins each
// client to a websocket of its own to the same path and query at the upstream address, copying
// messages both ways with their types. It records the Authorization header of every upgrade.
// An upstream that refuses the upgrade gets the client the same status and body. With
// `http_upstream` set, it also passes every request below /api on to that address, as the
// controller's public front does for its REST API.
//
//   tests::support::WsForwarder fwd("127.0.0.1:" + std::to_string(dispatcher_port));
//   fwd.Start();
//   ... the code under test dials wss://127.0.0.1:<fwd.port()>/ws/dispatch/frontend/console?uuid=...
//   EXPECT_EQ(fwd.authorizations().at(0), "Bearer tok");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "tests/support/tls_cert.h"

namespace pkg::net {
class HttpClient;
}

namespace tests::support {

class WsForwarder {
 public:
  struct Options {
    bool tls = true;
    int threads = 2;
    std::string http_upstream;  // "host:port" of the controller's REST API; empty: none
  };
  explicit WsForwarder(std::string upstream);  // "host:port" of the dispatcher, plain ws
  WsForwarder(std::string upstream, Options opts);
  ~WsForwarder();
  WsForwarder(const WsForwarder&) = delete;
  WsForwarder& operator=(const WsForwarder&) = delete;

  void Start();
  void Stop();
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "http://..."): the controller address clients are given.
  std::string address() const;

  // Authorization header of every upgrade request so far, in arrival order ("" when absent).
  std::vector<std::string> authorizations() const;
  // Client websockets currently joined to an upstream websocket.
  std::size_t joined() const;
  // Waits until `joined()` equals n; false on timeout.
  bool WaitJoined(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string upstream_;
  Options opts_;
  std::unique_ptr<TestCert> cert_;
  std::unique_ptr<pkg::net::HttpClient> http_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> auth_;
  std::size_t joined_ = 0;
};

}  // namespace tests::support
