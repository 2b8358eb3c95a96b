#include "pkg/net/async_http_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stop_token>

namespace pkg::net {

namespace asio = boost::asio;

struct AsyncHttpClient::Pool {
  explicit Pool(int n) : pool(static_cast<std::size_t>(n > 0 ? n : 1)) {}
  asio::thread_pool pool;
};

AsyncHttpClient::AsyncHttpClient(ClientOptions opts, int workers)
    : client_(std::make_unique<HttpClient>(std::move(opts))), pool_(std::make_unique<Pool>(workers)) {}

AsyncHttpClient::~AsyncHttpClient() { pool_->pool.join(); }

asio::awaitable<ClientResult> AsyncHttpClient::Do(ClientRequest req) {
  HttpClient* client = client_.get();
  auto& pool = pool_->pool;
  // The request runs on a worker thread; the awaiting coroutine resumes on its own executor.
  // The request travels behind a shared pointer: nothing of it lives in the coroutine frame,
  // which may be gone by the time the worker lets go of its copy.
  auto shared = std::make_shared<ClientRequest>(std::move(req));
  return asio::async_initiate<const asio::use_awaitable_t<>, void(ClientResult)>(
      [client, &pool, shared](auto handler) {
        auto stop = std::make_shared<std::stop_source>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        }
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [client, stop, work, shared, handler = std::move(handler)]() mutable {
          // A stop from the caller's own token is honoured too.
          std::optional<std::stop_callback<std::function<void()>>> link;
          if (shared->stop.stop_possible()) {
            link.emplace(shared->stop, std::function<void()>([stop] { stop->request_stop(); }));
          }
          ClientRequest req = *shared;
          req.stop = stop->get_token();
          ClientResult r = client->Do(req);
          link.reset();
          asio::post(work, [handler = std::move(handler), r = std::move(r)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace pkg::net
