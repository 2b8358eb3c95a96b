/*
 * Serves canned HTTP replies to the code under test and keeps a copy of the requests it answers.
 * On, Script and OnCall install coroutine handlers in router_; each handler records the request,
 * picks a reply and passes it to Answer, which waits out the delay and fills in the response.
 * Start binds the listeners and learns the port, so url() is useful only after it. Handlers run on
 * server threads while the test reads the record, so requests_ is guarded by mu_ and cv_ wakes a
 * waiting test.
 */
#include "tests/support/fake_http_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <stdexcept>

namespace tests::support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using pkg::net::RequestContext;
using pkg::net::Response;

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  // The size check must come first: this form of std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

http::verb Verb(const std::string& m) {
  auto v = http::string_to_verb(m);
  // A misspelt method fails when the route is added, not later as a request that finds no route.
  if (v == http::verb::unknown) throw std::invalid_argument("unknown method " + m);
  return v;
}

// Takes the reply by reference across a suspension, so the caller must keep it alive until the
// co_await ends; both handlers do.
asio::awaitable<void> Answer(const FakeReply& r, Response& res) {
  if (r.delay.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
    co_await t.async_wait(asio::use_awaitable);
  }
  res.result(r.status);
  bool has_ctype = false;
  for (const auto& [k, v] : r.headers) {
    if (IEquals(k, "Content-Type")) has_ctype = true;
    // set replaces an earlier field of the same name, so of two equal names in the list the last
    // one wins.
    res.set(k, v);
  }
  if (!has_ctype && !r.body.empty()) res.set(http::field::content_type, "application/json");
  res.body() = r.body;
}
}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options opts) : opts_(std::move(opts)) {
  // Made here and not in Start, so a test can take cert() to set up its client before the server
  // runs.
  if (opts_.tls) cert_ = MakeSelfSignedCert();
  router_.SetRequestLogger({});
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Record(const RequestContext& ctx) {
  RecordedRequest r;
  auto m = ctx.request.method_string();
  r.method.assign(m.data(), m.size());
  auto t = ctx.request.target();
  r.target.assign(t.data(), t.size());
  r.path = std::string(ctx.path());
  r.body = ctx.request.body();
  for (const auto& f : ctx.request) {
    auto n = f.name_string();
    auto v = f.value();
    r.headers.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  r.remote = ctx.remote;
  {
    // Only the append needs the lock; the strings were copied out of the request before it. This
    // happens before any reply delay, so WaitForRequests can return while the answer is still
    // pending.
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void FakeHttpServer::On(const std::string& method, const std::string& path, FakeReply reply) {
  Script(method, path, {std::move(reply)});
}

void FakeHttpServer::Script(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
  // An empty list would make size() - 1 wrap around in the handler below.
  if (replies.empty()) throw std::invalid_argument("empty script");
  struct State {
    std::mutex mu;
    std::vector<FakeReply> replies;
    std::size_t next = 0;
  };
  // Shared with the handler, because the route outlives this call. It has a mutex of its own, as
  // two server threads may take replies at the same time.
  auto st = std::make_shared<State>();
  st->replies = std::move(replies);
  router_.HandleAsync(Verb(method), path,
                      [this, st](const RequestContext& ctx, Response& res) -> asio::awaitable<void> {
                        Record(ctx);
                        FakeReply r;
                        {
                          std::lock_guard lk(st->mu);
                          // With two replies, successive calls use index 0, 1, 1 and so on. The
                          // reply is copied so that the lock is released before Answer suspends.
                          r = st->replies[std::min(st->next, st->replies.size() - 1)];
                          ++st->next;
                        }
                        co_await Answer(r, res);
                      });
}

void FakeHttpServer::OnCall(const std::string& method, const std::string& path,
                            std::function<FakeReply(const RecordedRequest&)> fn) {
  router_.HandleAsync(Verb(method), path,
                      [this, fn](const RequestContext& ctx, Response& res) -> asio::awaitable<void> {
                        Record(ctx);
                        RecordedRequest last;
                        {
                          std::lock_guard lk(mu_);
                          last = requests_.back();
                        }
                        // fn runs after mu_ is released, so it may itself call requests() or
                        // Count() without a deadlock.
                        co_await Answer(fn(last), res);
                      });
}

void FakeHttpServer::Start() {
  server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 2});
  auto spec = pkg::net::ListenSpec::Tcp(host_part() + ":" + std::to_string(opts_.port));
  if (cert_) spec.tls = ServerTlsContext(*cert_);
  auto r = server_->Listen(spec);
  if (!r.ok()) throw std::runtime_error("fake server: " + r.error);
  // With opts_.port 0 the system chooses the port, and only the listen result tells which.
  port_ = r.port;
  if (!opts_.unix_socket.empty()) {
    // This listener gets no TLS context, even when the TCP one has it.
    auto u = server_->Listen(pkg::net::ListenSpec::Unix(opts_.unix_socket));
    if (!u.ok()) throw std::runtime_error("fake server: " + u.error);
  }
  server_->Start();
}

void FakeHttpServer::Stop() {
  // server_ is null until Start, so stopping or destroying a server that never started does
  // nothing here.
  if (server_) server_->Stop();
}

std::string FakeHttpServer::url() const {
  return std::string(cert_ ? "https://" : "http://") + host_port();
}

std::string FakeHttpServer::host_part() const {
  return opts_.host.find(':') == std::string::npos ? opts_.host : "[" + opts_.host + "]";
}

std::string FakeHttpServer::host_port() const { return host_part() + ":" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeHttpServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) ++n;
  }
  return n;
}

bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts from construction, not from this call, so requests that came earlier satisfy the wait
  // at once.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace tests::support
