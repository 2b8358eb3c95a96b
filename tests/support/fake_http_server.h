#pragma once
// A scripted HTTP server on loopback (127.0.0.1 unless told) for tests: routes answer with canned replies (one reply,
// or a script of replies consumed one per call), every request is recorded, and the server can
// speak TLS with a certificate made at test time.
//
//   tests::support::FakeHttpServer srv;
//   srv.On("GET", "/api/internal/consoles", {.status = 200, .body = R"({"serial_consoles":{}})"});
//   srv.Script("POST", "/api/v0/auth_extended", {{.status = 403}, {.status = 200, .body = "..."}});
//   srv.Start();
//   ... client calls srv.url() + "/api/..." ...
//   EXPECT_EQ(srv.Count("POST", "/api/v0/auth_extended"), 2);
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "tests/support/tls_cert.h"

namespace tests::support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
  unsigned status = 200;
  std::string body;
  HeaderList headers;  // Content-Type defaults to application/json when a body is given
  std::chrono::milliseconds delay{0};  // wait before answering (without holding a thread)
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string body;
  HeaderList headers;
  std::string remote;
  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" if absent
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    std::string unix_socket;  // also listen on this unix socket
    std::string host = "127.0.0.1";  // a literal address; "::1" for IPv6 loopback
    std::uint16_t port = 0;  // 0: a free port (a fixed one only inside a test's own namespace)
  };
  FakeHttpServer();
  explicit FakeHttpServer(Options opts);
  ~FakeHttpServer();

  // Path templates as in pkg::net::Router ("/api/links/{id}"). Add routes before Start.
  void On(const std::string& method, const std::string& path, FakeReply reply);
  // Replies consumed one per call; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void OnCall(const std::string& method, const std::string& path,
              std::function<FakeReply(const RecordedRequest&)> fn);
  // Direct access for websocket routes and the like.
  pkg::net::Router& router() { return router_; }

  void Start();
  void Stop();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") or "https://..."
  std::string host_port() const;  // "127.0.0.1:<port>"
  const TestCert* cert() const { return cert_.get(); }

  std::vector<RecordedRequest> requests() const;
  std::size_t Count(const std::string& method, const std::string& path) const;
  // Waits until at least n requests arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Record(const pkg::net::RequestContext& ctx);
  std::string host_part() const;
  Options opts_;
  std::unique_ptr<TestCert> cert_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tests::support
