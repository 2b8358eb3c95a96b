// The dispatcher link: every console of this host on one websocket to the dispatcher.
//
// One coroutine per connection runs the loop: it takes chunks from the upstream queue and
// writes them, while a receiver coroutine reads the dispatcher's messages and queues each one
// on its console's input pipe without waiting. A chunk taken from the queue but not written
// (the connection ended meanwhile) is kept and goes first on the next connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/console_frame.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/websocket.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {

namespace ws = pkg::net::ws;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

// The receiver's report to its link: the read error's text.
using LinkReport = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// A write to a dispatcher that stopped reading fails after this, instead of holding every
// console's output for ever.
constexpr std::chrono::seconds kLinkWriteLimit{60};

asio::awaitable<void> linkReceiver(Ttyplex& t, ws::ConnectionPtr conn, std::shared_ptr<LinkReport> report) {
  ws::Message m;
  for (;;) {
    if (t.stopToken().stop_requested()) {
      kit::log::Info("WS receiver done signaled");
      SendEndReport(*report, std::string());
      co_return;
    }
    auto ec = co_await conn->Read(m);
    if (ec) {
      KLOG_V(5, "WS receiver closed");
      SendEndReport(*report, ec.message());
      co_return;
    }
    t.consoleInput(m.payload);
  }
}

}  // namespace

std::string Ttyplex::dispatcherURL(std::string_view path) const {
  std::string url = fmt::format("{}://{}:{}{}", config.Dispatcher.TLS ? "wss" : "ws", config.Dispatcher.Host,
                                config.Dispatcher.Port, path);
  if (computeID) url += "?cid=" + computeID->String();
  return url;
}

void Ttyplex::consoleInput(std::string_view message) {
  const auto frame = common::SplitMessage(message);
  if (!frame) return;  // no key: dropped without a word
  const kit::Uuid key(frame->key);
  Error failed;
  {
    std::shared_lock lk(mu);
    auto it = devices_.find(key);
    if (it == devices_.end()) {
      (*unknownKeyLine_)("unknown key {}", key.String());
      return;
    }
    SocketMux& rec = *it->second;
    std::lock_guard rl(rec.mu);
    if (!rec.pipe) {
      failed = fmt::format("mux pipe {} is closed", key.String());
    } else {
      failed = rec.pipe->TryWrite(frame->rest);
    }
    rec.stats.BytesRecvWS += frame->rest.size();
  }
  if (failed) (*pipeErrorLine_)("writing to pipe: {}", *failed);
}

void Ttyplex::startDispatcherLink() {
  linkEnd_ = std::make_shared<EndSignal>();
  asio::co_spawn(asio::make_strand(io_), runDispatcherWebsocket(std::string(kConsoleLinkPath)),
                 kit::LogFailure("dispatcher link"));
}

asio::awaitable<void> Ttyplex::runDispatcherWebsocket(std::string path) {
  auto end = linkEnd_;
  const std::string url = dispatcherURL(path);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    KLOG_V(1, "connecting to {}", url);
    ws::DialOptions o;
    o.handshake_timeout = std::chrono::seconds(45);
    o.verify_tls = !config.Dispatcher.Insecure;
    o.proxy_from_environment = true;
    o.connection.max_message_size = kMaxLinkMessage;
    auto dialed = co_await ws::Dial(ex, url, o);
    if (stopToken().stop_requested()) {
      // The stop came during the opening handshake.
      if (dialed) dialed.conn->CloseNow();
      KLOG_V(2, "Done signaled, exiting");
      end->Report();
      co_return;
    }
    if (!dialed) {
      kit::log::Error("{}", dialed.error);
    } else {
      KLOG_V(1, "ws to {} connected", url);
      auto conn = dialed.conn;
      auto report = std::make_shared<LinkReport>(ex, 1);
      asio::co_spawn(ex, linkReceiver(*this, conn, report), kit::LogFailure("dispatcher link receiver"));
      bool stopped = false;
      bool receiverEnded = false;
      for (;;) {
        std::optional<MuxData> chunk = std::move(pendingChunk_);
        pendingChunk_.reset();
        std::string recvError;
        bool received = false;
        if (!chunk) {
          auto [order, popEc, popped, reportEc, text, stopEc] =
              co_await make_parallel_group(upstream_.channel().async_receive(asio::deferred),
                                           report->async_receive(asio::deferred),
                                           stopCh_.async_receive(asio::deferred))
                  .async_wait(wait_for_one(), asio::use_awaitable);
          (void)stopEc;
          if (!popEc) chunk = std::move(popped);
          if (!reportEc) {
            received = true;
            receiverEnded = true;
            recvError = std::move(text);
          }
        }
        if (stopToken().stop_requested()) {
          if (chunk) pendingChunk_ = std::move(chunk);
          KLOG_V(2, "Done signaled, exiting");
          stopped = true;
          break;
        }
        if (received) {
          if (chunk) pendingChunk_ = std::move(chunk);
          KLOG_V(2, "WS recv error {}", recvError);
          break;
        }
        if (!chunk) continue;
        std::string message(common::kKeySize + chunk->message.size(), '\0');
        std::memcpy(message.data(), chunk->id.bytes().data(), common::kKeySize);
        std::memcpy(message.data() + common::kKeySize, chunk->message.data(), chunk->message.size());
        auto ec = co_await conn->Write(ws::MessageType::kBinary, message, std::chrono::milliseconds(kLinkWriteLimit));
        if (ec) {
          KLOG_V(2, "WS send error {}", ec.message());
          // A frame cut off with its connection never reached a frontend: it goes again first.
          pendingChunk_ = std::move(chunk);
          break;
        }
        if (auto rec = lookupDevice(chunk->id)) {
          std::lock_guard rl(rec->mu);
          rec->stats.BytesSentWS += chunk->message.size();
        }
      }
      conn->CloseNow();
      // The receiver's read fails on the closed connection; it has ended once it reported.
      if (!receiverEnded) {
        auto [ec, text] = co_await report->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)text;
      }
      if (stopped) {
        end->Report();
        co_return;
      }
    }
    KLOG_V(2, "sleeping before trying to re-connect");
    if (!co_await sleepOrStop(deps_.linkRetry)) {
      KLOG_V(2, "Done signaled while waiting to re-connect, exiting");
      end->Report();
      co_return;
    }
  }
}

asio::awaitable<bool> Ttyplex::sleepOrStop(std::chrono::milliseconds d) {
  if (stopToken().stop_requested()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [order, timerEc, stopEc] =
      co_await make_parallel_group(timer.async_wait(asio::deferred), stopCh_.async_receive(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)timerEc;
  (void)stopEc;
  co_return order[0] == 0 && !stopToken().stop_requested();
}

bool Ttyplex::sleepOrStopSync(std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto st = stopToken();
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace pkg::ttyplex
