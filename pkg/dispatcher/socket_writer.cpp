#include "pkg/dispatcher/socket_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"

namespace pkg::dispatcher {

namespace asio = boost::asio;

namespace {
// Largest batch taken from the outbox at once; the rest stays counted as queued.
constexpr std::size_t kBatchBytes = 256 * 1024;
}  // namespace

SocketWriter::SocketWriter(pkg::net::ws::ConnectionPtr conn, std::string what)
    : conn_(std::move(conn)),
      what_(std::move(what)),
      strand_(conn_->get_executor()),
      timer_(strand_) {}

std::shared_ptr<SocketWriter> SocketWriter::Start(pkg::net::ws::ConnectionPtr conn,
                                                  OutboxLimits limits, std::string what,
                                                  std::chrono::milliseconds heartbeat, std::string ping) {
  auto w = std::make_shared<SocketWriter>(std::move(conn), std::move(what));
  w->heartbeat_ = heartbeat;
  w->ping_ = std::move(ping);
  std::weak_ptr<SocketWriter> weak = w;
  std::weak_ptr<pkg::net::ws::Connection> weak_conn = w->conn_;
  w->box_ = std::make_shared<Outbox>(
      limits,
      [weak] {
        if (auto self = weak.lock()) self->Wake();
      },
      [weak_conn, what = w->what_](const std::string& reason) {
        // Its reader stopped keeping up: give this socket up rather than hold up the others.
        pkg::kit::log::Error("closing {} websocket {}: reader too slow, {}", what,
                             weak_conn.lock() ? weak_conn.lock()->remote() : std::string("?"),
                             reason);
        if (auto c = weak_conn.lock()) c->CloseNow();
      });
  asio::co_spawn(w->strand_, w->Run(), pkg::kit::LogFailure("socket writer"));
  return w;
}

void SocketWriter::Wake() {
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

SocketWriter::Clock::time_point SocketWriter::NextTick() const {
  if (heartbeat_.count() <= 0) return Clock::time_point::max();
  // Every writer's pings fall on the same ticks of the clock: the timers of all idle sockets
  // then expire together and are served in one wake-up per interval, not one each.
  const auto hb = std::chrono::duration_cast<Clock::duration>(heartbeat_);
  const auto now = Clock::now().time_since_epoch();
  return Clock::time_point((now / hb + 1) * hb);
}

bool SocketWriter::PingDue(Clock::time_point& next_ping) const {
  if (heartbeat_.count() <= 0 || Clock::now() < next_ping) return false;
  next_ping = NextTick();
  return true;
}

asio::awaitable<void> SocketWriter::Run() {
  auto self = shared_from_this();
  std::vector<MessagePtr> batch;
  Clock::time_point next_ping = NextTick();
  for (;;) {
    batch.clear();
    // Take and the wait below run in one step of the strand, so a wake-up posted by Push
    // cannot slip in between and get lost.
    if (box_->Take(batch, kBatchBytes) == 0) {
      if (box_->closed()) co_return;
      timer_.expires_at(next_ping);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (PingDue(next_ping) && co_await conn_->Ping(ping_)) {
        box_->Close();
        co_return;
      }
      continue;
    }
    std::size_t bytes = 0;
    for (const auto& m : batch) {
      boost::system::error_code ec;
      if (m->type() == kPing) {
        ec = co_await conn_->Ping(m->payload());
      } else {
        ec = co_await conn_->Write(static_cast<pkg::net::ws::MessageType>(m->type()), m->payload());
      }
      bytes += m->payload().size();
      if (ec) {
        // A failed write does not end the connection here: its read loop does. Nothing more
        // can be sent on it, so stop queueing.
        box_->Close();
        co_return;
      }
    }
    box_->Done(bytes);
    if (PingDue(next_ping) && co_await conn_->Ping(ping_)) {  // a busy socket gets its pings too
      box_->Close();
      co_return;
    }
  }
}

}  // namespace pkg::dispatcher
