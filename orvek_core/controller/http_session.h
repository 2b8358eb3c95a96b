#pragma once
// The controller's HTTP client session (requests to pktsplit).
//
// The requests themselves run on the client's worker threads; this wrapper lives on the
// controller's loop and counts the requests whose awaiters are still waiting, so that `close`
// can wait for them without blocking the loop and only then join the workers (instantly, as they
// are idle by then). The object stays valid after `close`: a request made afterwards does not
// reach the network and completes at once with a transport failure saying that the session is
// closed, so a late caller (a capture deleted after the controller stopped) gets an answer
// instead of a dangling client.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvek_core/common/async.h"
#include "pkg/net/async_http_client.h"

namespace orvek_core::controller {

class HttpSession {
 public:
  static constexpr std::string_view kClosedText = "HTTP session closed";

  HttpSession(boost::asio::any_io_executor executor, pkg::net::ClientOptions options);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Build the request in a named variable first (see async_http_client.h).
  common::Awaitable<pkg::net::ClientResult> request(pkg::net::ClientRequest req);
  // Refuses new requests, waits for those in flight, then releases the client's workers.
  // Idempotent; a cancellation of the waiting caller propagates and leaves the session closed
  // for new requests.
  common::Awaitable<void> close();
  bool closed() const noexcept { return closed_; }
  std::size_t in_flight() const noexcept { return in_flight_; }

 private:
  std::unique_ptr<pkg::net::AsyncHttpClient> client_;
  boost::asio::steady_timer idle_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace orvek_core::controller
