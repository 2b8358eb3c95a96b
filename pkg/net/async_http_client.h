#pragma once
// The blocking HTTP client made awaitable for an event loop that must never block: each
// request runs on a small worker pool and the awaiting coroutine resumes on its own executor.
//
//   pkg::net::AsyncHttpClient http({.total_timeout = 10s});
//   ClientResult r = co_await http.Do({.method = "DELETE", .url = url});
//
// GCC 12 mishandles an aggregate built inside a co_await expression (it is copied bytewise into
// the coroutine frame, which corrupts short strings in it): build the ClientRequest in a named
// variable first, not as `co_await http.Do({.url = ...})`.
//
// Cancelling the awaiting coroutine (a cancellation signal on co_await) cancels the request;
// it then completes with kind kCancelled.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "pkg/net/http_client.h"

namespace pkg::net {

class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(ClientOptions opts = {}, int workers = 2);
  ~AsyncHttpClient();  // waits for requests in flight (their awaiters are resumed first)
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  boost::asio::awaitable<ClientResult> Do(ClientRequest req);
  HttpClient& blocking() { return *client_; }

 private:
  struct Pool;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace pkg::net
