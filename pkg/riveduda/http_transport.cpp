/*
 * Carries requests over the HTTP client: MakeHttpTransport builds one client from the options, and
 * each Do copies a request into it and turns the result into a reply holding either an error text
 * or a status, status line and body.
 */
#include "pkg/net/http_client.h"
#include "pkg/riveduda/transport.h"

namespace pkg::riveduda {
namespace {

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(const TransportOptions& o)
      : client_({.total_timeout = o.total_limit,
                 .connect_timeout = o.total_limit,
                 .verify_tls = o.verify_tls,
                 .proxy_mode = net::ProxyMode::kNone,
                 .max_idle_connections = o.max_idle_connections,
                 .idle_timeout = o.idle_timeout,
                 .accept_compression = false,
                 .max_response_bytes = o.max_reply_bytes}) {}

  TransportReply Do(const TransportRequest& req) override {
    net::ClientRequest r;
    r.method = req.method;
    r.url = req.url;
    r.headers = req.headers;
    r.body = req.body;
    net::ClientResult res = client_.Do(r);
    TransportReply out;
    if (!res.ok()) {
      // Fills in a text when the client gives none, so a failed reply never has an empty error.
      out.error = res.error.empty() ? std::string("request failed") : res.error;
      return out;
    }
    out.status = res.response.status;
    // Gives "200 OK", or just "200" when the server sent no reason.
    out.status_line = std::to_string(res.response.status);
    if (!res.response.reason.empty()) out.status_line += " " + res.response.reason;
    out.body = std::move(res.response.body);
    return out;
  }

 private:
  net::HttpClient client_;
};

}  // namespace

std::unique_ptr<Transport> MakeHttpTransport(const TransportOptions& opts) {
  return std::make_unique<HttpTransport>(opts);
}

}  // namespace pkg::riveduda
