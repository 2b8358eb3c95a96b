#include "pkg/net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/on_strand.h"
#include "pkg/net/response_stream.h"
#include "pkg/net/router.h"
#include "pkg/net/socket_file.h"
#include "pkg/net/websocket.h"
#include "pkg/net/ws_internal.h"

namespace pkg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using asio::ip::tcp;
using ws::detail::Socket;
using ws::detail::Strand;
using ws::detail::TlsStream;

bool SplitHostPort(std::string_view address, std::string& host, std::uint16_t& port) {
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
    port_text = address.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned v = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// One accepted connection as the server's bookkeeping sees it.
struct SessionBase {
  explicit SessionBase(Strand s) : strand(std::move(s)) {}
  virtual ~SessionBase() = default;
  virtual void CloseSocket() = 0;  // on the strand
  // On the strand, where the phase is current: closes the connection for a newcomer at a cap
  // when it may give way (see Phase), and says whether it did.
  virtual bool GiveWay(std::chrono::steady_clock::time_point now, std::chrono::milliseconds header_grace) = 0;
  Strand strand;
  std::atomic<bool> idle{true};
  std::atomic<bool> hijacked{false};
  // The peer address a TCP connection is counted under by the caps; empty when not counted.
  std::string peer;
  // At a cap, a connection that was answered and waits for its next request with nothing of it
  // arrived (kWaiting), or one whose headers have been under way longer than the grace
  // (kInHeaders; from its accept for the first request), gives way to a newcomer. `since` orders
  // them (the oldest first; a count, so that two phases begun in one clock tick still have an
  // order) and `since_time` measures the grace.
  enum class Phase { kBusy, kWaiting, kInHeaders };
  std::atomic<Phase> phase{Phase::kInHeaders};
  std::atomic<std::uint64_t> since{0};
  std::atomic<std::chrono::steady_clock::rep> since_time{0};
  std::atomic<bool> evicted{false};
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const Router& r, ServerOptions o) : router(r), opts(std::move(o)) {
    if (opts.executor) {
      ex = *opts.executor;
    } else {
      own_io = std::make_unique<asio::io_context>(opts.threads > 0 ? opts.threads : 1);
      ex = own_io->get_executor();
    }
  }

  struct Listener {
    explicit Listener(Strand s) : strand(std::move(s)) {}
    ListenSpec spec;
    std::string text;
    // The accept loop and the close both run here: with several I/O threads, a close posted to
    // the context could otherwise meet the loop re-arming its accept on the same acceptor.
    Strand strand;
    std::unique_ptr<tcp::acceptor> tcp_acceptor;
    std::unique_ptr<asio::local::stream_protocol::acceptor> unix_acceptor;
    bool accepting = false;
  };

  const Router& router;
  ServerOptions opts;
  std::unique_ptr<asio::io_context> own_io;
  asio::any_io_executor ex;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  // Open TCP connections, in all and by peer address (under mu).
  std::size_t tcp_connections = 0;
  std::unordered_map<std::string, std::size_t> tcp_peers;
  std::uint64_t refused_connections = 0;
  std::uint64_t evicted_connections = 0;
  // Upgraded connections, closed on Stop. A handler's connection leaves when its handler returns
  // with it closed; any other is pruned once it has expired, at a cost spread over the upgrades.
  std::unordered_map<const ws::Connection*, std::weak_ptr<ws::Connection>> upgraded;
  std::size_t upgraded_prune_at = 64;
  bool started = false;
  bool shutting_down = false;
  bool stopped = false;

  ListenResult Listen(const ListenSpec& spec);
  void StartListener(const std::shared_ptr<Listener>& l);
  asio::awaitable<void> AcceptTcp(std::shared_ptr<Listener> l);
  asio::awaitable<void> AcceptUnix(std::shared_ptr<Listener> l);
  // Holds one TCP connection's place under the caps until the session ends.
  struct ConnectionSlot {
    Impl* impl;
    std::string peer;
    ~ConnectionSlot() {
      std::lock_guard lk(impl->mu);
      --impl->tcp_connections;
      if (auto it = impl->tcp_peers.find(peer); it != impl->tcp_peers.end() && --it->second == 0) impl->tcp_peers.erase(it);
    }
  };
  // A place for a new connection from `peer`, or null when a cap is reached and no connection
  // gives way.
  asio::awaitable<std::shared_ptr<ConnectionSlot>> TakeSlot(const std::string& peer);
  // A place under the caps if one is free now, else null. Under mu.
  std::shared_ptr<ConnectionSlot> FreeSlot(const std::string& peer, bool& peer_full);
  // The connection that may give way first (of `peer` only, when not empty), skipping those in
  // `asked`; null when there is none. Under mu.
  std::shared_ptr<SessionBase> NextToGiveWay(const std::string& peer, std::chrono::steady_clock::time_point now,
                                             const std::vector<std::shared_ptr<SessionBase>>& asked);
  // Stamps the session's new phase; on the session's strand.
  void EnterPhase(SessionBase& s, SessionBase::Phase p) {
    s.since.store(++phases);
    s.since_time.store(std::chrono::steady_clock::now().time_since_epoch().count());
    s.phase.store(p);
  }
  std::atomic<std::uint64_t> phases{0};
  // Runs `fn` (a coroutine function) where the application's code runs: on the handler
  // executor, the connection waiting for it meanwhile, or in place when there is none. What
  // `fn` captures is the waiting connection's, so nothing of it is touched by both at once.
  template <class Fn>
  auto OnHandler(Fn fn) const -> decltype(fn()) {
    if (!opts.handler_executor) co_return co_await fn();
    co_return co_await asio::co_spawn(*opts.handler_executor, std::move(fn), asio::use_awaitable);
  }
  asio::awaitable<Response> TooLarge(const Request& head, const std::string& remote, const Route::Impl* route,
                                     PathParams params) const;
  void SpawnSession(Socket s, Strand strand, std::string remote, std::shared_ptr<asio::ssl::context> tls,
                    std::shared_ptr<ConnectionSlot> slot = nullptr);
  template <class Stream>
  asio::awaitable<void> RunSession(std::shared_ptr<SessionBase> sess, Stream& stream, std::string remote,
                                   bool tls);
  void CloseListeners();
  void ForEachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& f);
  std::size_t BusySessions();
  void TrackUpgraded(const ws::ConnectionPtr& c) {
    std::lock_guard lk(mu);
    upgraded[c.get()] = c;
    if (upgraded.size() >= upgraded_prune_at) {
      std::erase_if(upgraded, [](const auto& kv) { return kv.second.expired(); });
      upgraded_prune_at = std::max<std::size_t>(64, 2 * upgraded.size());
    }
  }
  // The handler of `c` has returned: a connection it closed is forgotten at once, so nothing of
  // it stays behind once every connection has gone.
  void UpgradeEnded(const ws::Connection* c) {
    std::lock_guard lk(mu);
    auto it = upgraded.find(c);
    if (it == upgraded.end()) return;
    if (auto live = it->second.lock(); live && live->is_open()) return;
    upgraded.erase(it);
    if (upgraded.empty()) {
      upgraded = {};  // the bucket array too
      upgraded_prune_at = 64;
    }
  }
};

// ----- listening -----

namespace {

// Windows words a port in use its own way, and refuses a port another program holds for itself
// as "access denied": both are the taken port they are.
std::string BindFailure(const error_code& ec) {
#if defined(_WIN32)
  if (ec == boost::system::errc::address_in_use || ec == boost::system::errc::permission_denied)
    return "address already in use";
#endif
  return ec.message();
}

}  // namespace

ListenResult Server::Impl::Listen(const ListenSpec& spec) {
  ListenResult r;
  auto l = std::make_shared<Listener>(asio::make_strand(ex));
  l->spec = spec;
  error_code ec;
  if (spec.kind == ListenSpec::Kind::kTcp) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(spec.address, host, port)) {
      r.error = fmt::format("listen tcp {}: address {}: missing port in address", spec.address, spec.address);
      return r;
    }
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), port);
    } else {
      auto addr = asio::ip::make_address(host, ec);
      if (ec) {
        tcp::resolver res(ex);
        auto results = res.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) {
          r.error = fmt::format("listen tcp {}: lookup {}: {}", spec.address, host,
                                ec ? ec.message() : "no such host");
          return r;
        }
        ep = results.begin()->endpoint();
      } else {
        ep = tcp::endpoint(addr, port);
      }
    }
    auto acc = std::make_unique<tcp::acceptor>(ex);
    acc->open(ep.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this host: all IPv4 addresses then
      ep = tcp::endpoint(tcp::v4(), port);
      acc->open(ep.protocol(), ec);
    }
    if (ec) {
      r.error = fmt::format("listen tcp {}: socket: {}", spec.address, ec.message());
      return r;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
#if defined(_WIN32)
    // There SO_REUSEADDR lets a socket bind a port another program listens on: the port is
    // held for this program alone instead.
    acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    acc->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acc->bind(ep, ec);
    if (ec) {
      r.error = fmt::format("listen tcp {}: bind: {}", spec.address, BindFailure(ec));
      return r;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      r.error = fmt::format("listen tcp {}: listen: {}", spec.address, ec.message());
      return r;
    }
    auto local = acc->local_endpoint(ec);
    r.port = local.port();
    l->text = EndpointText(local);
    l->tcp_acceptor = std::move(acc);
  } else {
    const std::string& path = spec.address;
    if (auto err = socket_file::Prepare(path); !err.empty()) {
      r.error = std::move(err);
      return r;
    }
    if (auto err = socket_file::CheckGroup(spec.group); !err.empty()) {
      r.error = std::move(err);
      return r;
    }
    auto acc = std::make_unique<asio::local::stream_protocol::acceptor>(ex);
    asio::local::stream_protocol::endpoint ep(path);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (ec) {
      r.error = fmt::format("listen unix {}: bind: {}{}", path, ec.message(), socket_file::MissingDirectoryNote(path));
      return r;
    }
    if (auto err = socket_file::SetAccess(path, spec.mode, spec.group); !err.empty()) {
      r.error = std::move(err);
      return r;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      r.error = fmt::format("listen unix {}: listen: {}", path, ec.message());
      socket_file::Remove(path);
      return r;
    }
    l->text = path;
    l->unix_acceptor = std::move(acc);
  }
  std::lock_guard lk(mu);
  listeners.push_back(l);
  if (started) StartListener(l);
  return r;
}

void Server::Impl::StartListener(const std::shared_ptr<Listener>& l) {
  if (l->accepting) return;
  l->accepting = true;
  auto self = shared_from_this();
  if (l->tcp_acceptor) {
    asio::co_spawn(l->strand, AcceptTcp(l), pkg::kit::LogFailure("http accept on " + l->text));
  } else {
    asio::co_spawn(l->strand, AcceptUnix(l), pkg::kit::LogFailure("http accept on " + l->text));
  }
}

namespace {
bool Transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}
}  // namespace

asio::awaitable<void> Server::Impl::AcceptTcp(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  for (;;) {
    Strand strand = asio::make_strand(ex);
    tcp::socket s(strand);
    error_code ec;
    co_await l->tcp_acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (Transient(ec)) {
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return;  // closed
    }
    error_code e2;
    auto rep = s.remote_endpoint(e2);
    std::string remote = e2 ? std::string("?") : EndpointText(rep);
    // Named first: GCC 12 destroys both arms' temporaries of a conditional inside a co_await
    // expression, freeing a string that was never made.
    const std::string peer = e2 ? std::string("?") : rep.address().to_string();
    auto slot = co_await TakeSlot(peer);
    if (!slot) {
      // Over a cap: the newcomer goes at once and holds nothing.
      s.close(e2);
      continue;
    }
    s.set_option(tcp::no_delay(true), e2);
    SpawnSession(Socket(std::move(s)), strand, std::move(remote), l->spec.tls, std::move(slot));
  }
}

asio::awaitable<void> Server::Impl::AcceptUnix(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  for (;;) {
    Strand strand = asio::make_strand(ex);
    asio::local::stream_protocol::socket s(strand);
    error_code ec;
    co_await l->unix_acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (Transient(ec)) {
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return;
    }
    SpawnSession(Socket(std::move(s)), strand, "@", l->spec.tls);
  }
}

void Server::Impl::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lk(mu);
    ls = listeners;
  }
  if (ls.empty()) return;
  // Each acceptor is closed on its listener's strand, where its accept loop runs.
  auto left = std::make_shared<std::atomic<std::size_t>>(ls.size());
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  for (auto& l : ls) {
    asio::post(l->strand, [l, left, done] {
      error_code ignored;
      if (l->tcp_acceptor) l->tcp_acceptor->close(ignored);
      if (l->unix_acceptor) {
        l->unix_acceptor->close(ignored);
        socket_file::Remove(l->text);
      }
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // The executor is not running (or stuck): the socket files still have to go.
    for (auto& l : ls) {
      if (l->unix_acceptor) socket_file::Remove(l->text);
    }
  }
}

void Server::Impl::ForEachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& f) {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) f(s);
}

std::size_t Server::Impl::BusySessions() {
  std::size_t n = 0;
  for (auto& [p, w] : sessions) {
    auto s = w.lock();
    if (s && !s->hijacked.load()) ++n;
  }
  return n;
}

// ----- one connection -----

namespace {

template <class Stream>
struct Session final : SessionBase {
  Session(Stream* st, Strand s) : SessionBase(std::move(s)), stream(st) {}
  void CloseSocket() override {
    if (!stream) return;
    error_code ignored;
    beast::get_lowest_layer(*stream).close(ignored);
  }
  bool GiveWay(std::chrono::steady_clock::time_point now, std::chrono::milliseconds header_grace) override {
    if (!stream || evicted.load()) return false;
    switch (phase.load()) {
      case Phase::kBusy:
        return false;
      case Phase::kWaiting: {
        // Bytes of the next request that have come make it busy, even before the session has
        // run to see them.
        error_code ec;
        if (beast::get_lowest_layer(*stream).available(ec) > 0 || ec) return false;
        break;
      }
      case Phase::kInHeaders: {
        const std::chrono::steady_clock::time_point began{std::chrono::steady_clock::duration(since_time.load())};
        if (now - began < header_grace) return false;
        break;
      }
    }
    evicted.store(true);
    CloseSocket();
    return true;
  }
  Stream* stream;  // null once handed to a websocket
};

Response ErrorResponse(http::status st, unsigned version, std::string body) {
  Response res{st, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

// The 413 reply: the limiting route's own when it has one, else the server's.
asio::awaitable<Response> Server::Impl::TooLarge(const Request& head, const std::string& remote,
                                                 const Route::Impl* route, PathParams params) const {
  const auto& refusal = route && route->body_limit_refusal ? route->body_limit_refusal : opts.body_limit_refusal;
  if (!refusal) co_return ErrorResponse(http::status::payload_too_large, head.version(), "http: request body too large");
  Request bare(head.base());
  RequestContext ctx{bare, std::move(params), remote};
  Response res{http::status::payload_too_large, head.version()};
  co_await OnHandler([&]() -> asio::awaitable<void> {
    try {
      refusal(ctx, res);
    } catch (const std::exception& e) {
      pkg::kit::log::Error("body limit reply failed: {}", e.what());
      res = ErrorResponse(http::status::payload_too_large, head.version(), "http: request body too large");
    }
    co_return;
  });
  res.result(http::status::payload_too_large);
  res.keep_alive(false);
  res.prepare_payload();
  co_return res;
}

namespace {

// Closes the stream's socket when the deadline passes; the generation keeps a late handler
// from closing a connection that has moved on.
template <class Stream>
class Deadline {
 public:
  Deadline(Strand strand, Stream& s) : timer_(strand), stream_(&s) {}
  void Arm(std::chrono::milliseconds d) {
    ++gen_;
    if (d.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([this, gen = gen_, alive = alive_](const error_code& ec) {
      if (ec || !*alive || gen != gen_ || !stream_) return;
      fired_ = true;
      error_code ignored;
      beast::get_lowest_layer(*stream_).close(ignored);
    });
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }
  void Detach() {
    Disarm();
    stream_ = nullptr;
  }
  bool fired() const { return fired_; }
  ~Deadline() { *alive_ = false; }

 private:
  asio::steady_timer timer_;
  Stream* stream_;
  std::uint64_t gen_ = 0;
  bool fired_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A reply sent before the request's body was read, while the client may still be sending it:
// closed at once with those bytes unread, the connection would be reset, and a reset that
// reaches the client before it has read the reply takes the reply with it. So the sending side
// is shut (the client reads the reply and its end), and what still comes is read and dropped
// until the client closes, for a bounded time and amount.
constexpr std::chrono::seconds kLingerTime{5};
constexpr std::size_t kLingerBytes = 64u << 20;

template <class Stream>
asio::awaitable<void> Linger(Stream& stream, Deadline<Stream>& deadline) {
  auto& sock = beast::get_lowest_layer(stream);
  error_code ec;
  // Below an encrypted stream too: the reply is out whole, and what is dropped needs no
  // decrypting.
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  deadline.Arm(kLingerTime);
  std::array<char, 8192> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    dropped += co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  deadline.Disarm();
}

// The first bytes of a request read from an encrypted stream while waiting for it.
constexpr std::size_t kFirstRead = 4096;

// A reply goes out in system calls of at most this many bytes: a reply of megabytes to a client
// that reads fast would otherwise be copied into its socket in one call, and every connection
// behind it on the same I/O thread, a small reply's included, would wait for that copy.
constexpr std::size_t kWriteTurnBytes = 256 * 1024;

template <class Stream>
class UpgradeImpl final : public ws::WsUpgrade {
 public:
  UpgradeImpl(Server::Impl& srv, Stream*& stream, beast::flat_buffer& buf, const RequestContext& ctx,
              Strand strand, std::chrono::milliseconds write_timeout, Deadline<Stream>& deadline)
      : srv_(srv), stream_(stream), buf_(buf), ctx_(ctx), strand_(std::move(strand)),
        write_timeout_(write_timeout), deadline_(deadline) {}

  const RequestContext& context() const override { return ctx_; }
  bool answered() const override { return answered_; }
  bool accepted() const { return accepted_; }
  // The upgraded connection (identity only), once Accept succeeded.
  const ws::Connection* connection() const { return conn_; }
  unsigned status() const { return status_; }
  std::size_t bytes() const { return bytes_; }
  bool keep_alive() const { return keep_alive_; }

  // Called from the handler's executor; the checks (and the options' callbacks, which are the
  // application's) run there, the replies on the connection's strand.
  asio::awaitable<ws::ConnectionPtr> Accept(const ws::AcceptOptions& opts, error_code& ec) override {
    ec = {};
    if (answered_) {
      ec = ws::make_error_code(ws::error::already_closed);
      co_return nullptr;
    }
    const Request& req = ctx_.request;
    auto hv = [&](http::field f) {
      auto v = req[f];
      return std::string_view(v.data(), v.size());
    };
    auto refuse = [&](http::status st, std::string text, ws::error e) -> asio::awaitable<void> {
      ec = ws::make_error_code(e);
      Response res{st, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      if (st == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
      auto reason = http::obsolete_reason(st);
      res.body() = std::string(reason.data(), reason.size()) + "\n";
      keep_alive_ = false;
      res.keep_alive(false);
      pkg::kit::log::Error("{}", text);
      co_await Respond(std::move(res));
    };
    if (req.method() != http::verb::get) {
      co_await refuse(http::status::method_not_allowed,
                      "websocket: the client is not using the websocket protocol: request method is not GET",
                      ws::error::bad_handshake);
      co_return nullptr;
    }
    if (!ws::detail::HeaderHasToken(hv(http::field::connection), "upgrade")) {
      co_await refuse(http::status::bad_request,
                      "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header",
                      ws::error::bad_handshake);
      co_return nullptr;
    }
    if (!ws::detail::HeaderHasToken(hv(http::field::upgrade), "websocket")) {
      co_await refuse(http::status::bad_request,
                      "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header",
                      ws::error::bad_handshake);
      co_return nullptr;
    }
    if (!ws::detail::HeaderHasToken(hv(http::field::sec_websocket_version), "13")) {
      co_await refuse(http::status::upgrade_required,
                      "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
                      ws::error::bad_handshake);
      co_return nullptr;
    }
    std::string_view key = hv(http::field::sec_websocket_key);
    if (!ws::detail::ValidKey(key)) {
      co_await refuse(http::status::bad_request,
                      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length",
                      ws::error::bad_handshake);
      co_return nullptr;
    }
    if (opts.check_origin && !opts.check_origin(req)) {
      co_await refuse(http::status::forbidden,
                      "websocket: request origin not allowed by Upgrader.CheckOrigin", ws::error::origin_refused);
      co_return nullptr;
    }
    Response res{http::status::switching_protocols, 11};
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, ws::detail::AcceptKey(key));
    if (opts.decorate) opts.decorate(res);
    answered_ = true;
    status_ = 101;
    keep_alive_ = false;
    ws::Options conn_opts = opts.connection;
    auto conn = co_await OnConnection([this, &res, &ec, &conn_opts]() -> asio::awaitable<ws::ConnectionPtr> {
      if (!stream_) {
        ec = ws::make_error_code(ws::error::already_closed);
        co_return nullptr;
      }
      http::response_serializer<http::string_body> sr(res);
      deadline_.Arm(write_timeout_);
      co_await http::async_write(*stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Disarm();
      if (ec) co_return nullptr;
      auto d = buf_.data();
      std::string_view leftover(static_cast<const char*>(d.data()), d.size());
      deadline_.Detach();
      Stream* s = stream_;
      stream_ = nullptr;  // the session no longer owns it
      co_return ws::detail::MakeConnection(std::move(*s), strand_, true, conn_opts, ctx_.remote, leftover);
    });
    if (!conn) co_return nullptr;
    accepted_ = true;
    conn_ = conn.get();
    srv_.TrackUpgraded(conn);
    co_return conn;
  }

  asio::awaitable<void> Respond(Response res) override {
    if (answered_) co_return;
    answered_ = true;
    status_ = res.result_int();
    bytes_ = res.body().size();
    res.version(ctx_.request.version());
    keep_alive_ = keep_alive_ && ctx_.request.keep_alive() && res.keep_alive();
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    const bool written = co_await OnConnection([this, &res]() -> asio::awaitable<bool> {
      if (!stream_) co_return false;
      error_code ec;
      deadline_.Arm(write_timeout_);
      co_await http::async_write(*stream_, res, asio::redirect_error(asio::use_awaitable, ec));
      deadline_.Disarm();
      co_return !ec;
    });
    if (!written) keep_alive_ = false;
  }

 private:
  // Runs `fn` on the connection's strand, where its stream and deadline live.
  template <class Fn>
  auto OnConnection(Fn fn) -> decltype(fn()) {
    if (strand_.running_in_this_thread()) co_return co_await fn();
    co_return co_await OnStrand(strand_, std::move(fn));
  }

  Server::Impl& srv_;
  Stream*& stream_;
  beast::flat_buffer& buf_;
  const RequestContext& ctx_;
  Strand strand_;
  std::chrono::milliseconds write_timeout_;
  Deadline<Stream>& deadline_;
  bool answered_ = false;
  bool accepted_ = false;
  const ws::Connection* conn_ = nullptr;
  bool keep_alive_ = true;
  unsigned status_ = 0;
  std::size_t bytes_ = 0;
};

// The streamed reply of one request (response_stream.h). Its writes run on the session's
// strand, where the connection's other operations and its deadline run, whatever executor the
// handler writes from; each holds the handler until its bytes are written.
template <class Stream>
class ChunkedReply final : public ResponseStream {
 public:
  ChunkedReply(Stream* stream, Strand strand, Deadline<Stream>& deadline, std::chrono::milliseconds write_timeout,
               unsigned version, bool keep_alive)
      : stream_(stream), strand_(std::move(strand)), deadline_(deadline), write_timeout_(write_timeout),
        version_(version), keep_alive_(keep_alive) {}

  asio::awaitable<void> Begin(Response head) override { co_await Open(std::move(head), std::nullopt); }
  asio::awaitable<void> BeginSized(Response head, std::size_t length) override {
    co_await Open(std::move(head), length);
  }

  asio::awaitable<void> Write(std::string_view piece) override {
    if (!begun_ || ended_) throw std::logic_error("write outside a streamed reply");
    if (piece.empty()) co_return;
    if (declared_ && bytes_ + piece.size() > *declared_) throw std::logic_error("streamed reply past its length");
    bytes_ += piece.size();
    if (pending_.size() + piece.size() < kChunkBytes) {
      pending_.append(piece);
      co_return;
    }
    co_await asio::co_spawn(strand_, SendChunk(piece, false), asio::use_awaitable);
  }

  asio::awaitable<void> End() override {
    if (!begun_) throw std::logic_error("end of a streamed reply never begun");
    if (ended_) co_return;
    co_await asio::co_spawn(strand_, SendChunk({}, true), asio::use_awaitable);
    if (declared_ && bytes_ != *declared_) {
      // The client would wait for bytes that never come, or take the next reply for them.
      failed_ = true;
      throw std::logic_error("streamed reply ended short of its length");
    }
    ended_ = true;
  }

  // A reply that was begun and may be followed by another request on the connection.
  bool reusable() const { return begun_ && ended_ && !failed_ && keep_alive_; }

 private:
  // Sends the head: chunked unless the length is known (or HTTP/1.0, where the body is sent as
  // it is and the close ends it).
  asio::awaitable<void> Open(Response head, std::optional<std::size_t> length) {
    if (begun_) throw std::logic_error("streamed reply begun twice");
    begun_ = true;
    status_ = head.result_int();
    head.version(version_);
    head.body().clear();
    if (length) {
      head.content_length(*length);
      declared_ = length;
      chunked_ = false;
    } else if (chunked_) {
      head.erase(http::field::content_length);
      head.chunked(true);
    }
    head.keep_alive(keep_alive_);
    co_await asio::co_spawn(strand_, SendHead(head), asio::use_awaitable);
  }

  void Check(const error_code& ec) {
    if (!ec) return;
    failed_ = true;
    throw boost::system::system_error(ec, "streamed reply");
  }

  asio::awaitable<void> SendHead(Response& head) {
    if (failed_) Check(asio::error::not_connected);
    http::response_serializer<http::string_body> sr(head);
    error_code ec;
    deadline_.Arm(write_timeout_);
    co_await http::async_write_header(*stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Disarm();
    Check(ec);
  }

  // What is gathered and `piece` as one chunk; then the last chunk when `last`.
  asio::awaitable<void> SendChunk(std::string_view piece, bool last) {
    if (failed_) Check(asio::error::not_connected);
    static constexpr std::string_view kLineEnd = "\r\n", kLastChunk = "0\r\n\r\n";
    const std::size_t size = pending_.size() + piece.size();
    const std::string size_line = fmt::format("{:x}\r\n", size);
    std::vector<asio::const_buffer> buffers;
    if (size > 0) {
      if (chunked_) buffers.push_back(asio::buffer(size_line));
      if (!pending_.empty()) buffers.push_back(asio::buffer(pending_));
      if (!piece.empty()) buffers.push_back(asio::buffer(piece.data(), piece.size()));
      if (chunked_) buffers.push_back(asio::buffer(kLineEnd.data(), kLineEnd.size()));
    }
    if (last && chunked_) buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    error_code ec;
    deadline_.Arm(write_timeout_);
    co_await asio::async_write(*stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    deadline_.Disarm();
    pending_.clear();
    Check(ec);
  }

  Stream* stream_;
  Strand strand_;
  Deadline<Stream>& deadline_;
  std::chrono::milliseconds write_timeout_;
  unsigned version_;
  bool keep_alive_;
  // HTTP/1.1 chunks; an HTTP/1.0 body goes out as it is and the connection's close ends it.
  bool chunked_ = version_ == 11;
  std::optional<std::size_t> declared_;  // the head's Content-Length
  bool failed_ = false;
  std::string pending_;
};

}  // namespace

namespace {

// Runs fn on `strand` and resumes the caller on its own executor with fn's result.
template <class Fn>
asio::awaitable<bool> AskOn(Strand strand, Fn fn) {
  auto init = [strand](auto handler, Fn f) {
    asio::post(strand, [handler = std::move(handler), f = std::move(f)]() mutable {
      const bool r = f();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), r]() mutable { std::move(handler)(r); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init, asio::use_awaitable,
                                                                                     std::move(fn));
}

// Connections asked in turn to give way to one newcomer before it is refused: each one that
// declines has just begun a request.
constexpr std::size_t kGiveWayAsks = 8;

}  // namespace

std::shared_ptr<Server::Impl::ConnectionSlot> Server::Impl::FreeSlot(const std::string& peer, bool& peer_full) {
  auto it = tcp_peers.find(peer);
  const std::size_t from_peer = it == tcp_peers.end() ? 0 : it->second;
  peer_full = opts.max_connections_per_peer && from_peer >= opts.max_connections_per_peer;
  const bool all_full = opts.max_connections && tcp_connections >= opts.max_connections;
  if (peer_full || all_full) return nullptr;
  ++tcp_peers[peer];
  ++tcp_connections;
  // Not make_shared: a copied slot would give its place back twice.
  return std::shared_ptr<ConnectionSlot>(new ConnectionSlot{this, peer});
}

std::shared_ptr<SessionBase> Server::Impl::NextToGiveWay(const std::string& peer,
                                                         std::chrono::steady_clock::time_point now,
                                                         const std::vector<std::shared_ptr<SessionBase>>& asked) {
  const auto grace_start = (now - opts.cap_header_grace).time_since_epoch().count();
  std::shared_ptr<SessionBase> oldest;
  for (auto& [p, w] : sessions) {
    auto s = w.lock();
    if (!s || s->peer.empty() || s->evicted.load()) continue;
    if (!peer.empty() && s->peer != peer) continue;
    const auto phase = s->phase.load();
    if (phase == SessionBase::Phase::kBusy) continue;
    if (phase == SessionBase::Phase::kInHeaders && s->since_time.load() > grace_start) continue;
    if (std::find(asked.begin(), asked.end(), s) != asked.end()) continue;
    if (!oldest || s->since.load() < oldest->since.load()) oldest = std::move(s);
  }
  return oldest;
}

asio::awaitable<std::shared_ptr<Server::Impl::ConnectionSlot>> Server::Impl::TakeSlot(const std::string& peer) {
  std::vector<std::shared_ptr<SessionBase>> asked;
  for (;;) {
    std::shared_ptr<SessionBase> next;
    bool peer_full = false;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      if (auto slot = FreeSlot(peer, peer_full)) co_return slot;
      if (asked.size() < kGiveWayAsks) next = NextToGiveWay(peer_full ? peer : std::string(), now, asked);
      if (!next) {
        auto it = tcp_peers.find(peer);
        const std::size_t held = it == tcp_peers.end() ? 0 : it->second;
        if (refused_connections++ % 1000 == 0)
          pkg::kit::log::Warning("http: connection from {} refused: {} open, {} from that address ({} refused so far)",
                                 peer, tcp_connections, held, refused_connections);
        co_return nullptr;
      }
    }
    asked.push_back(next);
    // Asked where its state is current: by now it may have begun a request, and then it stays.
    // The question is named first: GCC 12 copies a closure made inside a co_await expression
    // bytewise, and the session it holds would be released once more than it was taken.
    Strand at = next->strand;
    auto ask = [next, now, grace = opts.cap_header_grace] { return next->GiveWay(now, grace); };
    const bool gave_way = co_await AskOn(std::move(at), std::move(ask));
    if (!gave_way) continue;
    std::lock_guard lk(mu);
    // The closed one still holds its place until its session has ended: for that moment the
    // count runs over the cap by the connections being closed.
    ++tcp_peers[peer];
    ++tcp_connections;
    if (evicted_connections++ % 1000 == 0)
      pkg::kit::log::Warning("http: idle or stalled connection closed for a new one from {}: {} open ({} closed so far)", peer,
                             tcp_connections, evicted_connections);
    co_return std::shared_ptr<ConnectionSlot>(new ConnectionSlot{this, peer});
  }
}

void Server::Impl::SpawnSession(Socket s, Strand strand, std::string remote,
                                std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<ConnectionSlot> slot) {
  auto self = shared_from_this();
  pkg::kit::LogFailure on_failure("http session from " + remote);
  // Its first request's headers are under way from here (a handshake included); stamped in the
  // order of the accepts.
  auto stamp = [accepted = ++phases, at = std::chrono::steady_clock::now()](SessionBase& sess) {
    sess.since.store(accepted);
    sess.since_time.store(at.time_since_epoch().count());
  };
  if (tls) {
    asio::co_spawn(
        strand,
        [self, s = std::move(s), strand, remote = std::move(remote), tls, slot, stamp]() mutable -> asio::awaitable<void> {
          TlsStream stream(std::move(s), *tls);
          auto sess = std::make_shared<Session<TlsStream>>(&stream, strand);
          if (slot) sess->peer = slot->peer;
          stamp(*sess);
          co_await self->RunSession(sess, stream, std::move(remote), true);
        },
        on_failure);
  } else {
    asio::co_spawn(
        strand,
        [self, s = std::move(s), strand, remote = std::move(remote), slot = std::move(slot), stamp]() mutable -> asio::awaitable<void> {
          Socket stream(std::move(s));
          auto sess = std::make_shared<Session<Socket>>(&stream, strand);
          if (slot) sess->peer = slot->peer;
          stamp(*sess);
          co_await self->RunSession(sess, stream, std::move(remote), false);
        },
        on_failure);
  }
}

template <class Stream>
asio::awaitable<void> Server::Impl::RunSession(std::shared_ptr<SessionBase> sess_base, Stream& stream_ref,
                                               std::string remote, bool /*tls*/) {
  auto* sess = static_cast<Session<Stream>*>(sess_base.get());
  {
    std::lock_guard lk(mu);
    if (shutting_down || stopped) co_return;
    sessions.emplace(sess, sess_base);
  }
  // On every way out: a close posted by a shutdown must not reach the stream once this frame
  // (which owns it) is gone.
  struct Unregister {
    Server::Impl* impl;
    Session<Stream>* s;
    ~Unregister() {
      s->stream = nullptr;
      std::lock_guard lk(impl->mu);
      impl->sessions.erase(s);
      // A crowd of sessions that came and went must not leave its bucket array behind.
      if (impl->sessions.bucket_count() > 64 && impl->sessions.size() * 8 < impl->sessions.bucket_count()) {
        impl->sessions.rehash(0);
      }
      impl->cv.notify_all();
    }
  } unregister{this, sess};

  Stream* stream = &stream_ref;
  Deadline<Stream> deadline(sess->strand, stream_ref);
  error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    deadline.Arm(opts.read_timeout.count() > 0 ? opts.read_timeout : std::chrono::milliseconds(10000));
    co_await stream_ref.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
    deadline.Disarm();
    if (ec) co_return;
  }

  beast::flat_buffer buf;
  bool first = true;
  // The reply went out before the request's body was read (see Linger).
  bool linger = false;
  // A client that connects and sends its headers slowly or never holds its connection only this long.
  const std::chrono::milliseconds header_time =
      opts.header_timeout.count() > 0 ? opts.header_timeout : opts.read_timeout;
  for (;;) {
    sess->idle.store(true);
    {
      std::lock_guard lk(mu);
      if (shutting_down) break;
    }
    // Waiting for the next request counts as idle; its first byte starts the read deadline.
    if (!first && buf.size() == 0) {
      auto idle = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
      deadline.Arm(idle);
      EnterPhase(*sess, SessionBase::Phase::kWaiting);
      if constexpr (std::is_same_v<Stream, Socket>) {
        co_await stream->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // The encrypted stream has no wait without a read: the request's first bytes are read
        // here (what arrived may already be buffered below the stream, where no wait sees it).
        const std::size_t n = co_await stream->async_read_some(buf.prepare(kFirstRead),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        buf.commit(n);
      }
      deadline.Disarm();
      if (ec || sess->evicted.load()) break;
      EnterPhase(*sess, SessionBase::Phase::kInHeaders);
    }
    deadline.Arm(header_time);
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    if (opts.max_body_bytes) {
      parser.body_limit(opts.max_body_bytes);
    } else {
      parser.body_limit(boost::none);
    }
    co_await http::async_read_header(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    sess->phase.store(SessionBase::Phase::kBusy);
    sess->idle.store(false);
    {
      std::lock_guard lk(mu);
      if (shutting_down && ec) break;
    }
    if (ec) {
      deadline.Disarm();
      if (ec == http::error::body_limit) {
        // The announced length alone is over the server's limit; a route at that same limit
        // answers with its own reply.
        const auto& head = parser.get();
        auto t = head.target();
        auto pre = router.Resolve(head.method(), TargetPath(std::string_view(t.data(), t.size())));
        const bool own = pre.outcome == Router::Outcome::kFound && pre.route->body_limit;
        auto res = co_await TooLarge(head, remote, own ? pre.route.get() : nullptr, std::move(pre.params));
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        linger = !ec;
      } else if (ec == http::error::header_limit) {
        auto res = ErrorResponse(http::status::request_header_fields_too_large, 11,
                                 "431 Request Header Fields Too Large");
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      } else if (!deadline.fired() && ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        auto res = ErrorResponse(http::status::bad_request, 11, "400 Bad Request");
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    // The route whose own body limit applies (before its body is read), and its parameters.
    std::shared_ptr<const Route::Impl> limited;
    PathParams limited_params;
    // The route whose check runs before its body is read, and its parameters.
    std::shared_ptr<const Route::Impl> checked;
    PathParams checked_params;
    if (!parser.is_done()) {
      const auto& head = parser.get();
      auto t = head.target();
      auto pre = router.Resolve(head.method(), TargetPath(std::string_view(t.data(), t.size())));
      if (pre.outcome == Router::Outcome::kFound && pre.route->before_body) {
        checked = pre.route;
        checked_params = pre.params;
      }
      // A route's limit equal to the server's still answers with the route's own reply.
      if (pre.outcome == Router::Outcome::kFound && pre.route->body_limit &&
          (!opts.max_body_bytes || *pre.route->body_limit <= opts.max_body_bytes)) {
        const std::size_t limit = *pre.route->body_limit;
        limited = pre.route;
        limited_params = std::move(pre.params);
        // The parser checks an announced length against its limit only while reading the
        // header, so that case is answered here; a chunked body meets the limit as it arrives.
        if (auto announced = parser.content_length(); announced && *announced > limit) {
          deadline.Disarm();
          auto res = co_await TooLarge(head, remote, limited.get(), limited_params);
          co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
          linger = !ec;
          break;
        }
        parser.body_limit(limit);
      }
    }
    if (checked) {
      // Who may not use the route is answered before sending its body (no "100 Continue").
      const auto& head = parser.get();
      Request bare(head.base());
      RequestContext ctx{bare, std::move(checked_params), remote};
      Response res{http::status::ok, head.version()};
      const bool pass = co_await OnHandler([&]() -> asio::awaitable<bool> {
        bool ok = true;
        try {
          ok = co_await checked->before_body(ctx, res);
        } catch (const std::exception& e) {
          pkg::kit::log::Error("check before the body of {} failed: {}", ctx.path(), e.what());
          res = ErrorResponse(http::status::internal_server_error, head.version(), "Internal Server Error\n");
          ok = false;
        }
        if (ok) co_return true;
        res.version(head.version());
        res.keep_alive(false);
        res.prepare_payload();
        RequestLogRecord rec = RequestLogRecordOf(head, remote);
        rec.status = res.result_int();
        rec.bytes = res.body().size();
        router.LogRequest(&ctx, checked.get(), rec);
        co_return false;
      });
      if (!pass) {
        deadline.Disarm();
        deadline.Arm(opts.write_timeout);
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        deadline.Disarm();
        linger = !ec;
        break;
      }
    }
    // The body has its own time, counted from the end of the headers.
    if (!parser.is_done() && opts.header_timeout.count() > 0) deadline.Arm(opts.read_timeout);
    if (http::request<http::string_body>& hreq = parser.get();
        !parser.is_done() && hreq[http::field::expect] == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(*stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!parser.is_done()) {
      co_await http::async_read(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        deadline.Disarm();
        if (ec == http::error::body_limit) {
          auto res = co_await TooLarge(parser.get(), remote, limited.get(), limited_params);
          co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
          linger = !ec;
        } else if (!deadline.fired() && ec != http::error::end_of_stream && ec != http::error::partial_message &&
                   ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
          // A body the parser cannot read (a chunk size that is no number...): the client hears why.
          auto res = ErrorResponse(http::status::bad_request, parser.get().version(), "400 Bad Request");
          co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
    }
    deadline.Disarm();
    Request req = parser.release();

    auto target = req.target();
    std::string_view tv(target.data(), target.size());
    std::string_view path = TargetPath(tv);
    auto resolved = router.Resolve(req.method(), path);

    bool keep_alive = req.keep_alive();
    if (resolved.outcome == Router::Outcome::kFound &&
        resolved.route->kind == Route::Impl::Kind::kWebSocket) {
      auto start = std::chrono::steady_clock::now();
      RequestContext ctx{req, std::move(resolved.params), remote};
      UpgradeImpl<Stream> up(*this, stream, buf, ctx, sess->strand, opts.write_timeout, deadline);
      // The filters, the handler and the log are the application's; the upgrade's replies go
      // out on the connection's strand (UpgradeImpl), and the upgraded connection serialises
      // its own work there, whichever executor the handler runs on.
      co_await OnHandler([&]() -> asio::awaitable<void> {
        bool pass = true;
        {
          Response fres{http::status::ok, req.version()};
          for (const auto& f : router.filters()) {
            if (!f(ctx, fres)) {
              pass = false;
              co_await up.Respond(std::move(fres));
              break;
            }
          }
        }
        std::exception_ptr failure;
        if (pass) {
          try {
            // From here on the handler may own the connection; the server stops waiting for it.
            sess->hijacked.store(true);
            co_await resolved.route->ws_handler(up);
          } catch (...) {
            failure = std::current_exception();
          }
        }
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            pkg::kit::log::Error("websocket handler for {} failed: {}", path, e.what());
          } catch (...) {
            pkg::kit::log::Error("websocket handler for {} failed", path);
          }
          if (!up.answered()) {
            co_await up.Respond(ErrorResponse(http::status::internal_server_error, req.version(),
                                              "Internal Server Error\n"));
          }
        }
        if (!up.answered()) {
          // A handler that neither upgraded nor answered leaves an empty 200 reply.
          Response res{http::status::ok, req.version()};
          co_await up.Respond(std::move(res));
        }
        RequestLogRecord rec = RequestLogRecordOf(req, remote);
        rec.status = up.status();
        rec.bytes = up.bytes();
        rec.upgraded = up.accepted();
        rec.duration = std::chrono::steady_clock::now() - start;
        router.LogRequest(&ctx, resolved.route.get(), rec);
      });
      if (up.accepted()) UpgradeEnded(up.connection());
      if (up.accepted() || !stream) {
        sess->stream = nullptr;
        co_return;
      }
      if (!up.keep_alive()) break;
      continue;
    }

    Response res;
    bool stream_keep_alive = keep_alive;
    {
      std::lock_guard lk(mu);
      if (shutting_down) stream_keep_alive = false;
    }
    // An HTTP/1.0 client takes a body that the connection's close ends, where the route allows it.
    const bool close_delimited = req.version() == 10 && resolved.outcome == Router::Outcome::kFound &&
                                 resolved.route->close_delimited_stream;
    ChunkedReply<Stream> chunked(stream, sess->strand, deadline, opts.write_timeout, req.version(),
                                 stream_keep_alive && !close_delimited);
    const bool offer_stream = (req.version() == 11 || close_delimited) && req.method() != http::verb::head;
    // The reply is written below, on this strand: only the handler's run is the application's.
    co_await OnHandler([&]() -> asio::awaitable<void> {
      co_await router.Serve(req, remote, res, offer_stream ? &chunked : nullptr);
    });
    if (chunked.begun()) {
      // The reply went out as the handler wrote it; one cut short or failed ends the connection.
      deadline.Disarm();
      if (!chunked.reusable()) break;
      continue;
    }
    {
      std::lock_guard lk(mu);
      if (shutting_down) keep_alive = false;
    }
    res.keep_alive(keep_alive && res.keep_alive());
    keep_alive = res.keep_alive();
    if (req.method() == http::verb::head) {
      // A handler that named the length of the body it would send keeps it: the reply to HEAD
      // carries no body to measure.
      if (!(res.body().empty() && res.has_content_length())) res.prepare_payload();
      http::response_serializer<http::string_body> sr(res);
      sr.split(true);
      deadline.Arm(opts.write_timeout);
      co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      res.prepare_payload();
      http::response_serializer<http::string_body> sr(res);
      sr.limit(kWriteTurnBytes);
      deadline.Arm(opts.write_timeout);
      co_await http::async_write(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline.Disarm();
    if (ec || !keep_alive) break;
  }
  if (linger && stream) {
    bool closing = false;
    {
      std::lock_guard lk(mu);
      closing = shutting_down;
    }
    // Nothing to wait for any more: a shutdown may close it at once.
    sess->idle.store(true);
    if (!closing) co_await Linger(*stream, deadline);
  }
  deadline.Detach();
  if (stream) {
    if constexpr (std::is_same_v<Stream, Socket>) {
      stream->shutdown(asio::socket_base::shutdown_send, ec);
    }
    stream->lowest_layer().close(ec);
  }
  sess->stream = nullptr;
}

// ----- Server -----

Server::Server(const Router& router, ServerOptions opts)
    : impl_(std::make_shared<Impl>(router, std::move(opts))) {}

Server::~Server() {
  Stop();
  if (impl_->own_io) {
    // Suspended coroutines hold the server's state; destroying the context destroys them and
    // breaks that cycle. Acceptors go first: they belong to the context.
    {
      std::lock_guard lk(impl_->mu);
      impl_->listeners.clear();
      impl_->sessions.clear();
      impl_->upgraded.clear();
    }
    impl_->own_io.reset();
  }
}

ListenResult Server::Listen(const ListenSpec& spec) { return impl_->Listen(spec); }

void Server::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (auto& l : impl_->listeners) impl_->StartListener(l);
  if (impl_->own_io) {
    impl_->guard.emplace(impl_->own_io->get_executor());
    int n = impl_->opts.threads > 0 ? impl_->opts.threads : 1;
    for (int i = 0; i < n; ++i) {
      impl_->threads.emplace_back([io = impl_->own_io.get()] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            pkg::kit::log::Error("http server task failed: {}", e.what());
          }
        }
      });
    }
  }
}

void Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->stopped; });
}

std::string Server::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return {};
    impl_->shutting_down = true;
  }
  impl_->CloseListeners();
  // Idle keep-alive connections go now; busy ones close after their response.
  impl_->ForEachSession([](const std::shared_ptr<SessionBase>& s) {
    if (s->idle.load() && !s->hijacked.load()) {
      asio::post(s->strand, [s] { s->CloseSocket(); });
    }
  });
  std::string result;
  {
    std::unique_lock lk(impl_->mu);
    bool done = impl_->cv.wait_until(lk, deadline, [&] { return impl_->BusySessions() == 0; });
    if (!done) result = "context deadline exceeded";
  }
  Stop();
  return result;
}

void Server::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->shutting_down = true;
  }
  impl_->CloseListeners();
  impl_->ForEachSession([](const std::shared_ptr<SessionBase>& s) {
    asio::post(s->strand, [s] { s->CloseSocket(); });
  });
  std::unordered_map<const ws::Connection*, std::weak_ptr<ws::Connection>> ups;
  {
    std::lock_guard lk(impl_->mu);
    ups.swap(impl_->upgraded);
  }
  for (auto& [key, w] : ups) {
    if (auto c = w.lock()) c->CloseNow();
  }
  if (impl_->own_io) {
    // Give the closes a moment to run, then stop the threads.
    {
      std::unique_lock lk(impl_->mu);
      impl_->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return impl_->sessions.empty(); });
    }
    impl_->guard.reset();
    impl_->own_io->stop();
    for (auto& t : impl_->threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
    }
    impl_->threads.clear();
  }
  {
    std::lock_guard lk(impl_->mu);
    for (auto& l : impl_->listeners) {
      if (l->unix_acceptor) socket_file::Remove(l->text);
    }
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
}

bool Server::running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->started && !impl_->stopped;
}

asio::any_io_executor Server::executor() const { return impl_->ex; }

std::string Server::addresses() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (auto& l : impl_->listeners) {
    if (!out.empty()) out += ", ";
    out += l->text;
  }
  return out;
}

std::size_t Server::waiting_connections() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (auto& [p, w] : impl_->sessions) {
    if (auto s = w.lock(); s && s->phase.load() == SessionBase::Phase::kWaiting) ++n;
  }
  return n;
}

}  // namespace pkg::net
