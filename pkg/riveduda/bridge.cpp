/*
 * Carries bytes between one accepted TCP client and a websocket dialled for it. The starter
 * settles the settings and URL for each client and creates a Bridge, which registers for the
 * listener's stop signal and runs as coroutines on its own strand. Serve dials, launches one
 * copying task per direction, then sleeps until a direction ends or the listener stops. It then
 * closes the remaining side, which is what makes the other task return. The tasks hold shared
 * pointers to the bridge, so it lives until the last one is done.
 */
#include "pkg/riveduda/bridge.h"

#include <array>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/net/websocket.h"
#include "pkg/telnetfsm/telnetfsm.h"

namespace pkg::riveduda {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
namespace klog = kit::log;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Hands errors back as values in a tuple instead of throwing, so a closed socket or a cancelled
// timer is an ordinary result for the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRead = 8192;

// Collects the data bytes the telnet filter lets through for one chunk.
class Collect : public telnetfsm::MessageWriter {
 public:
  // Appends and never fails, so the caller has to empty bytes between chunks.
  std::error_code WriteText(std::span<const uint8_t> payload) override {
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return {};
  }
  std::string bytes;
};

// A bridge's tasks all run on its strand, so its flags need no lock.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(tcp::socket client, bool screen, std::string url, std::string path,
         std::shared_ptr<const BridgeSettings> settings)
      : strand_(asio::make_strand(client.get_executor())),
        client_(std::move(client)),
        stop_wait_(strand_),
        event_(strand_),
        screen_(screen),
        url_(std::move(url)),
        path_(std::move(path)),
        settings_(std::move(settings)) {
    // With the latest possible expiry the wait cannot finish by itself, only when Stop moves it.
    stop_wait_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    // Fails if the client has already gone; the peer is then shown as "?" in the log and the
    // bridge carries on.
    const auto ep = client_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  // The bridge must already be owned by a shared_ptr, because shared_from_this is used here. The
  // stop callback holds only a weak pointer, so the registration does not keep a finished bridge
  // alive, and it posts to the strand because the flags may be touched only there.
  void Start(const std::shared_ptr<ProcControl>& pc) {
    std::weak_ptr<Bridge> weak = shared_from_this();
    pc_ = pc;
    stop_watch_ = pc->OnStop([weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->Stop(); });
    });
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
  }

 private:
  // The listener stop signal. The stop timer is moved into the past rather than cancelled, so
  // a handshake that starts waiting on it later still sees it.
  void Stop() {
    // The three steps serve different moments: the flag is for the checks in Serve, the timer ends
    // a handshake in progress, and the cancel wakes WaitUntil.
    stopped_ = true;
    stop_wait_.expires_at(asio::steady_timer::time_point::min());
    event_.cancel();
  }

  void CloseClient() {
    // Set before the close, so the task that wakes up with an error from it sees that the close
    // was ours and does not report it. Calling this repeatedly is fine, as errors are ignored.
    client_closing_ = true;
    error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
  }

  void CloseWs() {
    ws_closing_ = true;
    // ws_ is null until the handshake has succeeded.
    if (ws_) ws_->CloseNow();
  }

  // Waits on the strand until `done()` holds, at most `bound` (kAnyTime: no bound).
  template <class Pred>
  asio::awaitable<void> WaitUntil(Pred done, std::chrono::milliseconds bound) {
    const auto until = bound == kAnyTime ? asio::steady_timer::time_point::max()
                                         : asio::steady_timer::clock_type::now() + bound;
    // Cancelling event_ wakes only a wait already pending, so the condition is tested before each
    // sleep. Nothing else on the strand can run between the test and the start of the wait, hence
    // no wake-up is lost. An early wake-up just loops again with the same deadline.
    while (!done() && asio::steady_timer::clock_type::now() < until) {
      event_.expires_at(until);
      co_await event_.async_wait(kTuple);
    }
  }

  // Marks a direction ended and wakes the coordinator.
  auto Ended(bool Bridge::*flag) {
    // Bound to the strand since it writes a flag that the coordinator reads. A task that ended by
    // exception is marked as ended too; otherwise the coordinator would go on waiting for it.
    return asio::bind_executor(strand_, [self = shared_from_this(), flag](std::exception_ptr e) {
      if (e) klog::Error("{}: bridge task failed", self->path_);
      (*self).*flag = true;
      self->event_.cancel();
    });
  }

  asio::awaitable<void> Run() {
    co_await Serve();
    // Runs after each of Serve's returns, early ones included, so the callback is not left
    // registered with ProcControl.
    pc_->DropOnStop(stop_watch_);
  }

  asio::awaitable<void> Serve() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    // The stop may have been posted before this coroutine got its first turn.
    if (stopped_) {
      CloseClient();
      co_return;
    }
    if (klog::V(2)) klog::Info("connecting to {}", url_);
    ws::DialOptions o;
    o.handshake_timeout = settings_->handshake_limit;
    o.verify_tls = settings_->verify_tls;
    o.headers.emplace_back("Authorization", "Bearer " + (settings_->token ? settings_->token() : ""));
    // The handshake ends early when the listener stops.
    auto r = co_await (ws::Dial(strand_, url_, o) || stop_wait_.async_wait(kTuple));
    if (r.index() != 0 || !std::get<0>(r).conn) {
      if (r.index() == 0) klog::Error("{}: {}", path_, std::get<0>(r).error);
      CloseClient();
      co_return;
    }
    ws_ = std::get<0>(r).conn;
    // The dial can win the race and a stop still arrive before this point, so the flag is checked
    // once more now that there is a websocket to close.
    if (stopped_) {
      CloseWs();
      CloseClient();
      co_return;
    }
    if (klog::V(2)) klog::Info("connection from {}", peer_);
    // Sent before the copying tasks start, so it precedes any byte of the client. The result can
    // be ignored: a broken websocket shows up in those tasks.
    if (!screen_ && settings_->extra_lf) (void)co_await ws_->Write(ws::MessageType::kText, "\n");
    asio::co_spawn(strand_, ClientToWs(), Ended(&Bridge::client_done_));
    asio::co_spawn(strand_, WsToClient(), Ended(&Bridge::ws_done_));

    co_await WaitUntil([this] { return stopped_ || client_done_ || ws_done_; }, kAnyTime);
    // A direction blocked writing to a peer that does not read ends only when that peer's side
    // is closed too, hence the bound on each wait.
    if (stopped_) {
      if (klog::V(3)) klog::Info("channel closed");
      // Closing the websocket first ends WsToClient's read; closing the client afterwards ends
      // ClientToWs's read.
      CloseWs();
      co_await WaitUntil([this] { return ws_done_; }, kDrain);
      if (klog::V(3)) klog::Info("ws closed");
      CloseClient();
      co_await WaitUntil([this] { return client_done_; }, kDrain);
      if (klog::V(3)) klog::Info("conn closed");
    } else if (client_done_) {
      if (klog::V(2)) klog::Info("TCP connection closed {}", peer_);
      // ClientToWs has closed the client socket itself by now, so only the websocket is left.
      CloseWs();
      co_await WaitUntil([this] { return ws_done_; }, kDrain);
    } else {
      if (klog::V(2)) klog::Info("websocket closed {}", peer_);
      CloseClient();
      co_await WaitUntil([this] { return client_done_; }, kDrain);
    }
    // Both closes are repeated for every branch, which covers a wait that ran out before its task
    // ended.
    CloseWs();
    CloseClient();
    if (klog::V(2)) klog::Info("done for {}", peer_);
  }

  asio::awaitable<void> ClientToWs() {
    auto self = shared_from_this();
    std::array<uint8_t, kRead> buf;
    error_code ec;
    bool ws_failed = false;
    if (!screen_) {
      const auto& p = telnetfsm::kPreamble;
      // The preamble goes out before the first read; if this write fails, ec is set and the loop
      // is never entered.
      std::tie(ec, std::ignore) = co_await asio::async_write(client_, asio::buffer(p.data(), p.size()), kTuple);
      telnetfsm::TelnetFSM fsm;
      Collect out;
      while (!ec && !ws_failed) {
        std::size_t got = 0;
        std::tie(ec, got) = co_await client_.async_read_some(asio::buffer(buf), kTuple);
        // Collect appends, so without this the previous chunk would be sent again. The filter
        // itself is created once and sees the whole stream.
        out.bytes.clear();
        if (got > 0) (void)fsm.Feed(std::span<const uint8_t>(buf.data(), got), out);
        // Each byte that passes the filter becomes a text message of its own: "ls\n" is sent as
        // three messages. The break leaves only this loop; ws_failed ends the outer one.
        for (char b : out.bytes) {
          if (co_await ws_->Write(ws::MessageType::kText, std::string_view(&b, 1))) {
            ws_failed = true;
            break;
          }
        }
      }
      if (klog::V(2)) klog::Info("done frontend WS -> consoleWS");
    } else {
      while (!ec && !ws_failed) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await client_.async_read_some(asio::buffer(buf), kTuple);
        // Bytes delivered together with an error are still forwarded before the loop tests ec. A
        // screen's data is passed on unfiltered, at most 8192 bytes to a message.
        if (n > 0) {
          ws_failed = static_cast<bool>(co_await ws_->Write(
              ws::MessageType::kBinary, std::string_view(reinterpret_cast<char*>(buf.data()), n)));
        }
      }
      if (klog::V(2)) klog::Info("done TCP socket -> vncWS");
    }
    // The end of the client's stream, or our own close of it, is no failure.
    if (ws_failed) {
      client_result_ = "websocket write failed";
    } else if (ec && ec != asio::error::eof && !client_closing_) {
      client_result_ = ec.message();
    }
    // Comes after the result is chosen, because it sets client_closing_, which would hide a
    // genuine read error in the test above. It also fails a client write on which WsToClient may
    // be blocked.
    CloseClient();
    if (klog::V(3)) {
      klog::Info("{} ended: {}", screen_ ? "TCP socket -> vncWS" : "frontend WS -> consoleWS",
                 client_result_.empty() ? "OK" : client_result_);
    }
  }

  asio::awaitable<void> WsToClient() {
    auto self = shared_from_this();
    ws::Message m;
    for (;;) {
      const error_code ec = co_await ws_->Read(m);
      if (ec) {
        if (ec == ws::error::closed) {
          ws_result_ = "websocket closed received";
        } else if (!ws_closing_) {
          // Our own close of the websocket is how the other tasks end this one: not logged.
          ws_result_ = ec.message();
          klog::Error("{}: websocket read: {}", path_, ws_result_);
        }
        break;
      }
      // Only binary messages reach the client; others are logged and skipped without ending the
      // bridge.
      if (m.type != ws::MessageType::kBinary) {
        klog::Warning("unknown message type {}", static_cast<int>(m.type));
        continue;
      }
      if (klog::V(3)) klog::Info("read: {}", m.payload.size());
      if (klog::V(4)) {
        if (screen_) {
          klog::Info("dump: \n{}", kit::HexDump(m.payload));
        } else {
          klog::Info("dump:\n{}", kit::HexDump(m.payload));
        }
      }
      // Completes when the whole payload is written, and the next Read starts only then, so a slow
      // client holds back the reading of the websocket.
      auto [wec, n] = co_await asio::async_write(client_, asio::buffer(m.payload.data(), m.payload.size()), kTuple);
      if (wec) {
        if (!client_closing_) {
          ws_result_ = wec.message();
          klog::Error("{}: write to client: {}", path_, ws_result_);
        }
        break;
      }
      if (klog::V(3)) klog::Info("written {}", n);
    }
    const char* task = screen_ ? "vncWS -> TCP socket" : "consoleWS -> TCP socket";
    if (klog::V(3)) klog::Info("done {}", task);
    // Ends a websocket write on which ClientToWs may be waiting; its pending client read is ended
    // by Serve.
    CloseWs();
    if (klog::V(3)) klog::Info("{} ended: {}", task, ws_result_.empty() ? "OK" : ws_result_);
  }

  static constexpr std::chrono::milliseconds kAnyTime{-1};
  // Applies to each wait separately, so a stop waits at most 10 seconds, 5 for each direction.
  static constexpr std::chrono::milliseconds kDrain{std::chrono::seconds(5)};

  // Declared first because members are initialised in declaration order: it takes the executor
  // from the constructor's socket before client_ moves that socket away, and both timers are built
  // on it.
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket client_;
  asio::steady_timer stop_wait_;
  asio::steady_timer event_;  // wakes the coordinator: a direction ended or the listener stopped
  ws::ConnectionPtr ws_;
  bool screen_;
  bool stopped_ = false;
  bool client_done_ = false;
  bool ws_done_ = false;
  bool client_closing_ = false;
  bool ws_closing_ = false;
  std::string client_result_;
  std::string ws_result_;
  std::string url_;
  std::string path_;
  std::string peer_;
  std::shared_ptr<const BridgeSettings> settings_;
  std::shared_ptr<ProcControl> pc_;
  uint64_t stop_watch_ = 0;
};

}  // namespace

BridgeStarter MakeBridgeStarter(int kind, std::string key, std::string device_path,
                                BridgeSettings settings) {
  // One immutable copy is shared by all clients of the listener, since the returned function may
  // be called many times.
  auto shared = std::make_shared<const BridgeSettings>(std::move(settings));
  const bool screen = kind == 8;
  return [=](tcp::socket client, std::shared_ptr<ProcControl> pc) {
    std::shared_ptr<const BridgeSettings> settings = shared;
    if (shared->config) {
      const Config now = shared->config();
      // Copies everything, token source and handshake limit included, then overrides the three
      // configurable fields. Bridges already running keep the snapshot they were started with.
      auto current = std::make_shared<BridgeSettings>(*shared);
      current->controller = now.controller;
      current->verify_tls = now.verify_tls;
      current->extra_lf = now.extra_lf;
      settings = std::move(current);
    }
    std::string err;
    std::string url = BridgeUrl(settings->controller, screen, key, &err);
    // Without a URL no bridge is created; the client is closed here and the reason logged.
    if (url.empty()) {
      klog::Error("{}: {}", device_path, err);
      error_code ignored;
      client.close(ignored);
      return;
    }
    // The temporary pointer may go at once, as the coroutine spawned in Start holds its own.
    std::make_shared<Bridge>(std::move(client), screen, std::move(url), device_path, std::move(settings))->Start(pc);
  };
}

}  // namespace pkg::riveduda
