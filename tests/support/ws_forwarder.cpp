/*
 * Relays websocket connections on two console paths, and optionally plain HTTP under /api, to
 * upstream servers, while recording what a test wants to observe. The constructor registers the
 * routes and Start opens the listener, so address() has a usable port only after Start. For each
 * websocket the upstream is dialled first and the client accepted second; two Pump coroutines then
 * copy messages in opposite directions until the pair ends. The mutex guards the recorded headers
 * and the pair count, which handlers change and tests read.
 */
#include "tests/support/ws_forwarder.h"

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong operator new when
// awaitables are joined with && and refuses the build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/net/http_client.h"
#include "pkg/net/websocket.h"

namespace tests::support {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
using namespace std::chrono_literals;

namespace {

// Copies messages from one side to the other until either fails; a close frame received is
// passed on with its code, so each end sees how the other one closed.
asio::awaitable<void> Pump(ws::ConnectionPtr from, ws::ConnectionPtr to) {
  ws::Message m;
  for (;;) {
    // A true result from Read or Write is an error, and either one ends the copying in this
    // direction.
    if (co_await from->Read(m)) break;
    if (co_await to->Write(m.type, m.payload, 5s)) break;
  }
  const auto cs = from->peer_close();
  if (cs.received && to->is_open()) {
    // The no-status code only reports that a close frame carried no code and may not be sent
    // itself, so a normal close goes out in its place.
    const std::uint16_t code = cs.code == ws::close_code::kNoStatus ? ws::close_code::kNormal : cs.code;
    (void)co_await to->Close(code, cs.reason, 1s);
  }
  // Both ends are dropped because the opposite Pump shares them and may still be waiting in a
  // read; the handler resumes only when both have finished.
  to->CloseNow();
  from->CloseNow();
}

}  // namespace

WsForwarder::WsForwarder(std::string upstream) : WsForwarder(std::move(upstream), Options{}) {}

WsForwarder::WsForwarder(std::string upstream, Options opts)
    : upstream_(std::move(upstream)), opts_(opts) {
  // Whether cert_ is set later decides both the listener's TLS and the scheme in address().
  if (opts_.tls) cert_ = MakeSelfSignedCert();
  router_.SetRequestLogger({});
  for (const char* path : {"/ws/dispatch/frontend/console", "/ws/dispatch/frontend/vnc"}) {
    router_.HandleWebSocket(path, [this](ws::WsUpgrade& up) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      {
        // Recorded before dialling, so a connection the upstream refuses is listed too. The inner
        // block releases the lock before the coroutine can suspend.
        std::lock_guard lk(mu_);
        auth_.emplace_back(up.context().Header("Authorization"));
      }
      const auto target = up.request().target();
      ws::DialOptions o;
      o.handshake_timeout = 10s;
      // The target keeps its path and query, but no client headers are put into the dial options.
      auto r = co_await ws::Dial("ws://" + upstream_ + std::string(target.data(), target.size()), o);
      if (!r) {
        pkg::net::Response res;
        // A zero status means the upstream gave no HTTP answer, which becomes 502 with the error
        // text; an upstream 401 reaches the client as 401 with its body.
        res.result(r.http_status ? r.http_status : 502);
        res.body() = r.http_status ? r.http_body : r.error;
        co_await up.Respond(std::move(res));
        co_return;
      }
      auto client = co_await up.Accept();
      if (!client) {
        // The upstream is already connected at this point, so it has to be dropped when the
        // client's upgrade fails.
        r.conn->CloseNow();
        co_return;
      }
      {
        std::lock_guard lk(mu_);
        ++joined_;
      }
      cv_.notify_all();
      co_await (Pump(client, r.conn) && Pump(r.conn, client));
      {
        std::lock_guard lk(mu_);
        --joined_;
      }
      // Waiters are woken on the way down as well, which lets WaitJoined(0) wait for the pairs to
      // end.
      cv_.notify_all();
    });
  }
  if (!opts_.http_upstream.empty()) {
    http_ = std::make_unique<pkg::net::HttpClient>(pkg::net::ClientOptions{.total_timeout = 30s});
    router_.HandlePrefix("/api", [this](const pkg::net::RequestContext& c, pkg::net::Response& res) {
      pkg::net::ClientRequest q;
      q.method = std::string(c.request.method_string());
      const auto target = c.request.target();
      q.url = "http://" + opts_.http_upstream + std::string(target.data(), target.size());
      // Only these request headers are passed on, and absent ones are left out.
      for (const char* h : {"Authorization", "Content-Type", "Accept"}) {
        if (auto v = c.Header(h); !v.empty()) q.headers.emplace_back(h, std::string(v));
      }
      q.body = c.request.body();
      q.send_body = !q.body.empty();
      const pkg::net::ClientResult r = http_->Do(q);
      if (!r.ok()) {
        // 502 stands for a failed exchange; an error status the upstream did answer with is
        // relayed below unchanged.
        res.result(502);
        res.body() = r.error;
        return;
      }
      res.result(static_cast<unsigned>(r.response.status));
      if (auto t = r.response.Header("Content-Type"); !t.empty()) res.set("Content-Type", std::string(t));
      res.body() = r.response.body;
    });
  }
}

WsForwarder::~WsForwarder() { Stop(); }

void WsForwarder::Start() {
  server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = opts_.threads});
  // Port 0 lets the system choose a free port, which Listen reports back for address().
  auto spec = pkg::net::ListenSpec::Tcp("127.0.0.1:0");
  if (cert_) spec.tls = ServerTlsContext(*cert_);
  auto r = server_->Listen(spec);
  if (!r.ok()) throw std::runtime_error("websocket forwarder: " + r.error);
  port_ = r.port;
  server_->Start();
}

void WsForwarder::Stop() {
  if (server_) server_->Stop();
}

std::string WsForwarder::address() const {
  return std::string(cert_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> WsForwarder::authorizations() const {
  std::lock_guard lk(mu_);
  return auth_;
}

std::size_t WsForwarder::joined() const {
  std::lock_guard lk(mu_);
  return joined_;
}

// Waits for exactly n pairs, not at least n: with two joined, waiting for one lasts until a pair
// ends or the timeout returns false.
bool WsForwarder::WaitJoined(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return joined_ == n; });
}

}  // namespace tests::support
