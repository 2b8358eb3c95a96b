#include "orvek_core/controller/http_session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvek_core::controller {

namespace asio = boost::asio;

HttpSession::HttpSession(asio::any_io_executor executor, pkg::net::ClientOptions options)
    : client_(std::make_unique<pkg::net::AsyncHttpClient>(std::move(options))),
      idle_(std::move(executor), asio::steady_timer::time_point::max()) {}

HttpSession::~HttpSession() = default;

common::Awaitable<pkg::net::ClientResult> HttpSession::request(pkg::net::ClientRequest req) {
  if (closed_ || !client_) {
    pkg::net::ClientResult refused;
    refused.kind = pkg::net::TransportError::kOther;
    refused.error = std::string(kClosedText);
    co_return refused;
  }
  ++in_flight_;
  // Decrements on every way out, the cancellation of the awaiter included.
  struct Done {
    HttpSession* self;
    ~Done() {
      if (--self->in_flight_ == 0 && self->closed_) self->idle_.cancel();
    }
  } done{this};
  co_return co_await client_->Do(std::move(req));
}

common::Awaitable<void> HttpSession::close() {
  closed_ = true;
  while (in_flight_ > 0) {
    boost::system::error_code ec;
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // operation_aborted is the wake-up of the last request; the caller's own cancellation
    // shows in the coroutine's cancellation state.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) common::throw_cancelled();
  }
  client_.reset();
}

}  // namespace orvek_core::controller
