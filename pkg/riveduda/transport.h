#pragma once
// What hatchway needs of HTTP towards the controller, behind one small interface so that the
// rest of the tool builds without the transport library.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pkg::riveduda {

struct TransportOptions {
  bool verify_tls = true;
  int max_idle_connections = 10;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_limit{std::chrono::seconds(15)};
  std::size_t max_reply_bytes = std::size_t{16} << 20;
};

struct TransportRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct TransportReply {
  std::string error;  // transport failure; empty when a reply arrived
  long status = 0;
  std::string status_line;  // "200 OK"
  std::string body;
  bool ok() const { return error.empty(); }
};

// Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportReply Do(const TransportRequest& req) = 0;
};

// Direct connections (no proxy), no compressed replies.
std::unique_ptr<Transport> MakeHttpTransport(const TransportOptions& opts);

}  // namespace pkg::riveduda
