#include "pkg/net/async_http_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

namespace pkg::net {

namespace asio = boost::asio;

struct AsyncHttpClient::Pool {
  explicit Pool(int n) : pool(static_cast<std::size_t>(n > 0 ? n : 1)) {}
  asio::thread_pool pool;

  std::mutex mu;
  bool stopped = false;                 // written under mu
  std::uint64_t next_id = 0;            // written under mu
  std::unordered_map<std::uint64_t, std::shared_ptr<std::stop_source>> in_flight;  // under mu

  // Registers a request and queues its task; false once the client has stopped. Both happen
  // under the lock, so Stop either sees the request (and cancels it) or refuses it: no task
  // reaches the pool after Stop has joined it.
  template <class MakeTask>
  bool Submit(const std::shared_ptr<std::stop_source>& stop, MakeTask make_task) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    auto id = next_id++;
    in_flight.emplace(id, stop);
    asio::post(pool, make_task(id));
    return true;
  }
  void Done(std::uint64_t id) {
    std::lock_guard lk(mu);
    in_flight.erase(id);
  }
};

namespace {
ClientResult Cancelled() {
  ClientResult r;
  r.kind = TransportError::kCancelled;
  r.error = "request cancelled: client stopped";
  return r;
}
}  // namespace

AsyncHttpClient::AsyncHttpClient(ClientOptions opts, int workers)
    : client_(std::make_unique<HttpClient>(std::move(opts))), pool_(std::make_shared<Pool>(workers)) {}

AsyncHttpClient::~AsyncHttpClient() { Stop(); }

void AsyncHttpClient::Stop() {
  {
    std::lock_guard lk(pool_->mu);
    pool_->stopped = true;
    for (auto& [id, stop] : pool_->in_flight) stop->request_stop();
  }
  // Waits for every worker task, including its release of the awaiter's executor.
  pool_->pool.join();
}

asio::awaitable<ClientResult> AsyncHttpClient::Do(ClientRequest req) {
  HttpClient* client = client_.get();
  Pool* pool = pool_.get();
  // The request runs on a worker thread; the awaiting coroutine resumes on its own executor.
  // The request travels behind a shared pointer: nothing of it lives in the coroutine frame,
  // which may be gone by the time the worker lets go of its copy.
  auto shared = std::make_shared<ClientRequest>(std::move(req));
  return asio::async_initiate<const asio::use_awaitable_t<>, void(ClientResult)>(
      [client, pool, shared](auto handler) {
        auto stop = std::make_shared<std::stop_source>();
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        }
        bool queued = pool->Submit(stop, [&](std::uint64_t id) {
          return [client, pool, id, stop, work, shared, handler = std::move(handler)]() mutable {
            // A stop from the caller's own token is honoured too.
            std::optional<std::stop_callback<std::function<void()>>> link;
            if (shared->stop.stop_possible()) {
              link.emplace(shared->stop, std::function<void()>([stop] { stop->request_stop(); }));
            }
            ClientRequest req = *shared;
            req.stop = stop->get_token();
            ClientResult r = client->Do(req);
            link.reset();
            pool->Done(id);
            asio::post(work, [handler = std::move(handler), r = std::move(r)]() mutable {
              asio::get_associated_cancellation_slot(handler).clear();
              std::move(handler)(std::move(r));
            });
            // `work` is let go when this task ends, which Stop waits for.
          };
        });
        if (!queued) {
          // The handler was not moved from: Submit refused before making the task.
          slot.clear();
          asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(Cancelled()); });
        }
      },
      asio::use_awaitable);
}

}  // namespace pkg::net
