#pragma once
// The blocking HTTP client made awaitable for an event loop that must never block: each
// request runs on a small worker pool and the awaiting coroutine resumes on its own executor.
//
//   pkg::net::AsyncHttpClient http({.total_timeout = 10s});
//   ClientResult r = co_await http.Do(req);
//   ...
//   http.Stop();   // before the executor the requests resume on goes away
//
// GCC 12 mishandles an aggregate built inside a co_await expression (it is copied bytewise into
// the coroutine frame, which corrupts short strings in it): build the ClientRequest in a named
// variable first, not as `co_await http.Do({.url = ...})`.
//
// Cancelling the awaiting coroutine (a cancellation signal on co_await) cancels the request;
// it then completes with kind kCancelled.
//
// Lifetime: a worker that finishes a request hands the result to the awaiter's executor and
// then lets go of its hold on that executor's context. The owner must therefore call Stop()
// (or destroy the client) while that context still exists: Stop cancels what is in flight and
// joins the workers, so no worker touches the context afterwards.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "pkg/net/http_client.h"

namespace pkg::net {

class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(ClientOptions opts = {}, int workers = 2);
  ~AsyncHttpClient();  // Stop()
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  boost::asio::awaitable<ClientResult> Do(ClientRequest req);
  HttpClient& blocking() { return *client_; }

  // Cancels the requests in flight (their awaiters get kind kCancelled if their executor still
  // runs) and joins the workers. Requests made afterwards complete at once with kCancelled.
  // Idempotent; never from a worker of this client.
  void Stop();

 private:
  struct Pool;
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace pkg::net
