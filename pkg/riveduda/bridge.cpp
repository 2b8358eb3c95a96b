#include "pkg/riveduda/bridge.h"

#include <array>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRead = 8192;

// Collects the data bytes the telnet filter lets through for one chunk.
class Collect : public telnetfsm::MessageWriter {
 public:
  std::error_code WriteText(std::span<const uint8_t> payload) override {
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return {};
  }
  std::string bytes;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(tcp::socket client, bool screen, std::string url, std::string path,
         std::shared_ptr<const BridgeSettings> settings)
      : strand_(asio::make_strand(client.get_executor())),
        client_(std::move(client)),
        stop_wait_(strand_),
        screen_(screen),
        url_(std::move(url)),
        path_(std::move(path)),
        settings_(std::move(settings)) {
    stop_wait_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    const auto ep = client_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  void Start(const std::shared_ptr<ProcControl>& pc) {
    std::weak_ptr<Bridge> weak = shared_from_this();
    pc->OnStop([weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->Stop(); });
    });
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
  }

 private:
  void Stop() {
    stopped_ = true;
    stop_wait_.cancel();
    CloseBoth();
  }

  void CloseBoth() {
    error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    if (ws_) ws_->CloseNow();
  }

  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    if (klog::V(2)) klog::Info("connecting to {}", url_);
    ws::DialOptions o;
    o.handshake_timeout = settings_->handshake_limit;
    o.verify_tls = settings_->verify_tls;
    o.headers.emplace_back("Authorization", "Bearer " + (settings_->token ? settings_->token() : ""));
    // The handshake ends early when the listener stops.
    auto r = co_await (ws::Dial(strand_, url_, o) || stop_wait_.async_wait(kTuple));
    if (r.index() != 0 || !std::get<0>(r).conn) {
      if (r.index() == 0) klog::Error("{}: {}", path_, std::get<0>(r).error);
      CloseBoth();
      co_return;
    }
    ws_ = std::get<0>(r).conn;
    if (stopped_) {
      CloseBoth();
      co_return;
    }
    if (klog::V(2)) klog::Info("connection from {}", peer_);
    if (!screen_ && settings_->extra_lf) (void)co_await ws_->Write(ws::MessageType::kText, "\n");
    co_await (ClientToWs() && WsToClient());
    if (klog::V(2)) klog::Info("done for {}", peer_);
  }

  asio::awaitable<void> ClientToWs() {
    std::array<uint8_t, kRead> buf;
    if (!screen_) {
      const auto& p = telnetfsm::kPreamble;
      auto [ec, n] = co_await asio::async_write(client_, asio::buffer(p.data(), p.size()), kTuple);
      telnetfsm::TelnetFSM fsm;
      Collect out;
      while (!ec) {
        auto [rec, got] = co_await client_.async_read_some(asio::buffer(buf), kTuple);
        out.bytes.clear();
        if (got > 0) (void)fsm.Feed(std::span<const uint8_t>(buf.data(), got), out);
        bool failed = false;
        for (char b : out.bytes) {
          if (co_await ws_->Write(ws::MessageType::kText, std::string_view(&b, 1))) {
            failed = true;
            break;
          }
        }
        if (rec || failed) break;
      }
      if (klog::V(2)) klog::Info("done frontend WS -> consoleWS");
    } else {
      for (;;) {
        auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), kTuple);
        if (n > 0 && co_await ws_->Write(ws::MessageType::kBinary,
                                         std::string_view(reinterpret_cast<char*>(buf.data()), n)))
          break;
        if (ec) break;
      }
      if (klog::V(2)) klog::Info("done TCP socket -> vncWS");
    }
    if (klog::V(2)) klog::Info("TCP connection closed {}", peer_);
    CloseBoth();
  }

  asio::awaitable<void> WsToClient() {
    ws::Message m;
    for (;;) {
      const error_code ec = co_await ws_->Read(m);
      if (ec) break;
      if (m.type != ws::MessageType::kBinary) {
        klog::Warning("unknown message type {}", static_cast<int>(m.type));
        continue;
      }
      auto [wec, n] = co_await asio::async_write(client_, asio::buffer(m.payload.data(), m.payload.size()), kTuple);
      if (wec) {
        klog::Error("{}: {}", path_, wec.message());
        break;
      }
      if (klog::V(3)) klog::Info("written {}", n);
    }
    if (klog::V(3)) klog::Info("{}", screen_ ? "done vncWS -> TCP socket" : "done consoleWS -> TCP socket");
    if (klog::V(2)) klog::Info("websocket closed {}", peer_);
    CloseBoth();
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket client_;
  asio::steady_timer stop_wait_;
  ws::ConnectionPtr ws_;
  bool screen_;
  bool stopped_ = false;
  std::string url_;
  std::string path_;
  std::string peer_;
  std::shared_ptr<const BridgeSettings> settings_;
};

}  // namespace

BridgeStarter MakeBridgeStarter(int kind, std::string key, std::string device_path,
                                BridgeSettings settings) {
  auto shared = std::make_shared<const BridgeSettings>(std::move(settings));
  const bool screen = kind == 8;
  return [=](tcp::socket client, std::shared_ptr<ProcControl> pc) {
    std::string err;
    std::string url = BridgeUrl(shared->controller, screen, key, &err);
    if (url.empty()) {
      klog::Error("{}: {}", device_path, err);
      error_code ignored;
      client.close(ignored);
      return;
    }
    std::make_shared<Bridge>(std::move(client), screen, std::move(url), device_path, shared)->Start(pc);
  };
}

}  // namespace pkg::riveduda
