#pragma once
// Blocking HTTP client for the programs (libcurl underneath).
//
//   pkg::net::HttpClient client({.total_timeout = 10s, .proxy = ProxyMode::kNone});
//   auto r = client.Do({.method = "GET", .url = "http://[::1]:8001/api/internal/consoles"});
//   if (!r.ok()) { ...r.error, r.kind == TransportError::kConnectionRefused... }
//   else if (r.response.status == 200) { ...r.response.body... }
//
// A client is safe to use from several threads at once. Connections are kept and reused
// (up to max_idle_connections, each for idle_timeout).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkg::net {

enum class ProxyMode {
  kNone,         // never a proxy, whatever the environment says
  kEnvironment,  // http_proxy / https_proxy / no_proxy from the environment
  kGiven,        // ClientOptions::proxy
};

struct ClientOptions {
  // Whole exchange, from connect to the last body byte; zero: none.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // From the request being sent to the end of the reply headers; zero: none.
  std::chrono::milliseconds header_timeout{0};
  // Wait for "100 Continue" before sending a body.
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  // TCP keep-alive probes on idle connections; zero: off.
  std::chrono::milliseconds tcp_keepalive{std::chrono::seconds(30)};
  bool verify_tls = true;
  std::string ca_file;  // extra trust anchors (PEM) besides the system's roots
  ProxyMode proxy_mode = ProxyMode::kNone;
  std::string proxy;  // for kGiven: "http://host:port"
  int max_idle_connections = 20;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  bool accept_compression = false;  // offer gzip/deflate and decode replies
  // Sent as "Authorization: Bearer <token>" on every request unless the request sets its own
  // Authorization header. Empty: no header.
  std::string bearer_token;
  // Replies with a longer body fail (kind kOther); zero: no limit.
  std::size_t max_response_bytes = std::size_t{1} << 30;
  // Talk HTTP over this unix socket instead of TCP (the URL's host is still sent as Host).
  std::string unix_socket;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;  // sent when non-empty (or when send_body is set)
  bool send_body = false;
  std::optional<std::chrono::milliseconds> total_timeout;  // overrides the client's
  std::stop_token stop;  // cancels the request (kind kCancelled)
};

struct ClientResponse {
  long status = 0;
  std::string reason;  // reason phrase of the status line ("Not Found")
  HeaderList headers;  // in arrival order; names as sent
  std::string body;
  // First value of a header (case-insensitive name), or empty.
  std::string_view Header(std::string_view name) const;
};

enum class TransportError {
  kNone,
  kConnectionRefused,
  kTimeout,
  kResolve,
  kTls,
  kCancelled,
  kOther,
};

struct ClientResult {
  ClientResponse response;  // valid when ok()
  TransportError kind = TransportError::kNone;
  std::string error;  // transport failure text; empty on success
  bool ok() const { return kind == TransportError::kNone; }
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns the whole reply (any status), or a transport failure.
  ClientResult Do(const ClientRequest& req);
  ClientResult Get(std::string url) { return Do({.method = "GET", .url = std::move(url)}); }

  // Replaces the bearer token for later requests (thread-safe).
  void SetBearerToken(std::string token);
  const ClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::net
