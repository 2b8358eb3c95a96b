#pragma once
// A fake controller REST endpoint on loopback (plain HTTP or HTTPS with a throwaway
// certificate) that records every request and answers through a test's handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"

namespace pkg::apiclient::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has(std::string_view name) const;
  std::string header(std::string_view name) const;  // first value, or empty
};

class FakeController {
 public:
  struct Tls {};
  using Handler = std::function<void(const Recorded&, int& status, std::string& body)>;

  FakeController();
  explicit FakeController(Tls);
  ~FakeController();

  void SetHandler(Handler h);
  // A header sent on every reply.
  void SetExtraHeader(std::string name, std::string value);
  std::vector<Recorded> requests() const;
  void ClearRequests();

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return (tls_ ? "https://" : "http://") + authority(); }

 private:
  void start();

  bool tls_ = false;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
  std::pair<std::string, std::string> extra_header_;
};

// An unused loopback TCP port (bound, then released).
uint16_t UnusedPort();

}  // namespace pkg::apiclient::testing
