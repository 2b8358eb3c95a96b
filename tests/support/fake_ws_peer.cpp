/*
 * Runs a websocket endpoint inside the test process that a test can both observe and drive. The
 * route handler, a coroutine on the server's threads, stores upgrade requests, accepted
 * connections, messages and closes under one mutex and signals one condition variable, which the
 * waiting calls sleep on. Outgoing calls act on the connection accepted last. Start has to run
 * before url() is useful, because the port is known only once the server listens.
 */
#include "tests/support/fake_ws_peer.h"

#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace tests::support {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;

FakeWsPeer::FakeWsPeer(std::string path) : FakeWsPeer(std::move(path), Options{}) {}

FakeWsPeer::FakeWsPeer(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {
  if (opts_.tls) cert_ = MakeSelfSignedCert();
  router_.SetRequestLogger({});
  router_.HandleWebSocket(path_, [this](ws::WsUpgrade& up) -> asio::awaitable<void> {
    {
      RecordedRequest r;
      const auto& req = up.request();
      auto t = req.target();
      r.method = "GET";
      r.target.assign(t.data(), t.size());
      r.path = std::string(up.context().path());
      for (const auto& f : req) {
        auto n = f.name_string();
        auto v = f.value();
        r.headers.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
      }
      r.remote = up.context().remote;
      std::lock_guard lk(mu_);
      last_request_ = std::move(r);
    }
    // The request is stored before this check, so last_request() also shows an upgrade that was
    // refused, while connections() counts accepted ones only.
    if (opts_.refuse_status) {
      pkg::net::Response res;
      res.result(opts_.refuse_status);
      res.body() = "refused\n";
      co_await up.Respond(std::move(res));
      co_return;
    }
    auto conn = co_await up.Accept(opts_.accept);
    if (!conn) co_return;
    {
      // Each lock lives in a block of its own that ends before the next co_await; held across a
      // suspension, it would block the test's threads.
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
    }
    cv_.notify_all();
    ws::Message m;
    for (;;) {
      auto ec = co_await conn->Read(m);
      if (ec) break;
      {
        std::lock_guard lk(mu_);
        // The payload is copied because m is reused by the next Read.
        messages_.push_back({m.type, std::string(m.payload)});
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lk(mu_);
      ++closed_;
      last_close_ = conn->peer_close();
    }
    cv_.notify_all();
  });
}

FakeWsPeer::~FakeWsPeer() { Stop(); }

void FakeWsPeer::Start() {
  server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 2});
  // Port 0 lets the system pick a free port; Listen reports the chosen one in r.port.
  auto spec = pkg::net::ListenSpec::Tcp("127.0.0.1:0");
  if (cert_) spec.tls = ServerTlsContext(*cert_);
  auto r = server_->Listen(spec);
  if (!r.ok()) throw std::runtime_error("fake websocket peer: " + r.error);
  port_ = r.port;
  server_->Start();
}

void FakeWsPeer::Stop() {
  if (server_) server_->Stop();
}

std::string FakeWsPeer::url() const {
  return std::string(cert_ ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(port_) + path_;
}

bool FakeWsPeer::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= n; });
}

std::size_t FakeWsPeer::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

RecordedRequest FakeWsPeer::last_request() const {
  std::lock_guard lk(mu_);
  return last_request_;
}

std::optional<ReceivedMessage> FakeWsPeer::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

namespace {
// Copies the pointer under the lock and lets the caller write without it, so the read loop can go
// on recording during a write of up to five seconds.
ws::ConnectionPtr Latest(std::mutex& mu, const std::vector<ws::ConnectionPtr>& conns) {
  std::lock_guard lk(mu);
  return conns.empty() ? nullptr : conns.back();
}
}  // namespace

bool FakeWsPeer::Send(ws::MessageType type, std::string_view payload) {
  auto c = Latest(mu_, conns_);
  // WriteSync yields an error that converts to true, hence the negation; without a connection the
  // result is false.
  return c && !c->WriteSync(type, payload, std::chrono::seconds(5));
}

bool FakeWsPeer::Ping(std::string_view payload) {
  auto c = Latest(mu_, conns_);
  return c && !c->PingSync(payload, std::chrono::seconds(5));
}

bool FakeWsPeer::Close(std::uint16_t code, std::string_view reason) {
  auto c = Latest(mu_, conns_);
  return c && !c->CloseSync(code, reason);
}

void FakeWsPeer::Drop() {
  if (auto c = Latest(mu_, conns_)) c->CloseNow();
}

std::optional<ws::CloseStatus> FakeWsPeer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Needs every accepted connection to have ended: with two accepted and one closed, 1 >= 2 keeps
  // it waiting. The second condition stops 0 >= 0 from passing before anyone connected.
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ >= conns_.size() && !conns_.empty(); })) {
    return std::nullopt;
  }
  return last_close_;
}

}  // namespace tests::support
