// The HTTP server and the HTTP clients against each other over loopback.
#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/async_http_client.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/tls_cert.h"

namespace pkg::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;
using tests::support::RawExchange;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/orvek-net-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.SetRequestLogger({});
    router.Handle(http::verb::post, "/echo", [](const RequestContext& c, Response& res) {
      res.body() = c.request.body();
      res.set("X-Remote", c.remote);
      res.set("X-Auth", c.Header("Authorization"));
    });
    router.Handle(http::verb::get, "/hello/{name}", [](const RequestContext& c, Response& res) {
      res.body() = "hello " + std::string(c.params.Get("name"));
    });
    router.HandleAsync(http::verb::get, "/slow", [this](const RequestContext&, Response& res) -> asio::awaitable<void> {
      slow_started.store(true);
      asio::steady_timer t(co_await asio::this_coro::executor, slow_for);
      co_await t.async_wait(asio::use_awaitable);
      res.body() = "slow done";
    });
  }
  std::uint16_t Listen(ServerOptions opts = {}, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    server = std::make_unique<Server>(router, opts);
    ListenSpec spec = ListenSpec::Tcp("127.0.0.1:0");
    spec.tls = std::move(tls);
    auto r = server->Listen(spec);
    EXPECT_TRUE(r.ok()) << r.error;
    server->Start();
    return r.port;
  }
  // Waits (bounded) until `n` connections were answered and wait for their next request.
  bool WaitingConnections(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (server->waiting_connections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Router router;
  std::unique_ptr<Server> server;
  std::atomic<bool> slow_started{false};
  std::chrono::milliseconds slow_for{300};
};

TEST_F(ServerTest, ServesRoutesAndReusesTheConnection) {
  auto port = Listen();
  HttpClient client({.bearer_token = "tok"});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r1 = client.Do({.method = "POST", .url = base + "/echo", .body = std::string(5000, 'b')});
  ASSERT_TRUE(r1.ok()) << r1.error;
  EXPECT_EQ(r1.response.status, 200);
  EXPECT_EQ(r1.response.reason, "OK");
  EXPECT_EQ(r1.response.body, std::string(5000, 'b'));
  EXPECT_EQ(r1.response.Header("x-auth"), "Bearer tok");
  auto r2 = client.Get(base + "/hello/w%C3%B6rld");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.response.body, "hello w\xC3\xB6rld");
  auto r3 = client.Do({.method = "POST", .url = base + "/echo", .body = "x"});
  // Same client port: the connection was kept and reused.
  EXPECT_EQ(r1.response.Header("X-Remote"), r3.response.Header("X-Remote"));
  auto r4 = client.Get(base + "/nope");
  EXPECT_EQ(r4.response.status, 404);
}

TEST_F(ServerTest, BodyOverTheServerLimitIs413) {
  auto port = Listen({.max_body_bytes = 1000});
  HttpClient client;
  auto r = client.Do({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/echo",
                      .body = std::string(1001, 'x')});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 413);
}

TEST_F(ServerTest, ListenErrorsReachTheCaller) {
  auto port = Listen();
  Server second(router);
  auto r = second.Listen(ListenSpec::Tcp("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("bind"), std::string::npos) << r.error;
  EXPECT_FALSE(second.Listen(ListenSpec::Tcp("nonsense")).ok());
  EXPECT_FALSE(second.Listen(ListenSpec::Tcp("[::1:80")).ok());
}

TEST_F(ServerTest, UnixSocketReplacesAStaleFileSetsModeAndIsRemovedAtStop) {
  TempDir dir;
  std::string path = dir / "api.sock";
  std::ofstream(path) << "stale";
  Server s(router);
  auto r = s.Listen(ListenSpec::Unix(path, 0660, ::getgrgid(::getgid())->gr_name));
  ASSERT_TRUE(r.ok()) << r.error;
  s.Start();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  HttpClient client({.unix_socket = path});
  auto res = client.Get("http://localhost/hello/unix");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.body, "hello unix");
  s.Stop();
  EXPECT_FALSE(std::filesystem::exists(path));

  Server bad(router);
  EXPECT_FALSE(bad.Listen(ListenSpec::Unix(dir / "x.sock", std::nullopt, "no-such-group-here")).ok());
}

// A socket file is stale only when nothing answers on it. A second server on the path of a
// live one fails and leaves the first one's file and service alone; a dead socket is replaced.
TEST_F(ServerTest, UnixSocketOfALiveServerIsLeftAloneAndADeadOneReplaced) {
  TempDir dir;
  const std::string path = dir / "api.sock";
  Server first(router);
  ASSERT_TRUE(first.Listen(ListenSpec::Unix(path)).ok());
  first.Start();

  {
    Server second(router);
    auto r = second.Listen(ListenSpec::Unix(path));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("listen unix " + path + ": bind: address already in use"), std::string::npos)
        << r.error;
  }  // the second server's stop must not remove the first one's file either
  ASSERT_TRUE(std::filesystem::exists(path));
  HttpClient client({.total_timeout = 2s, .unix_socket = path});
  auto res = client.Get("http://localhost/hello/still");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.response.body, "hello still");
  first.Stop();

  // A socket file whose process is gone (bound, never listening) is stale.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  Server third(router);
  auto r = third.Listen(ListenSpec::Unix(path));
  EXPECT_TRUE(r.ok()) << r.error;
}

TEST_F(ServerTest, UnixSocketErrorsNameTheCause) {
  TempDir dir;
  Server s(router);
  const std::string missing = dir / "no/such";
  auto r = s.Listen(ListenSpec::Unix(missing + "/x.sock"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error, "listen unix " + missing + "/x.sock: bind: No such file or directory (directory " +
                         missing + " does not exist)");

  auto long_path = s.Listen(ListenSpec::Unix("/tmp/" + std::string(120, 'p')));
  ASSERT_FALSE(long_path.ok());
  EXPECT_NE(long_path.error.find("longer than 107 bytes"), std::string::npos) << long_path.error;
}

// An exception that leaves a connection's task (here a filter that throws, which no handler
// catch covers) ends that connection and is logged with the task's name; the server goes on.
TEST_F(ServerTest, AnExceptionLeavingASessionIsLogged) {
  pkg::kit::log::Capture cap;
  router.AddFilter([](const RequestContext& c, Response&) -> bool {
    if (c.Header("X-Explode") == "yes") throw std::runtime_error("filter exploded");
    return true;
  });
  auto port = Listen();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpClient client({.total_timeout = 2s});
  auto r = client.Do({.method = "GET", .url = base + "/hello/x", .headers = {{"X-Explode", "yes"}}});
  EXPECT_FALSE(r.ok());
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = cap.contains("http session from 127.0.0.1:") && cap.contains("ended on an error: filter exploded");
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  auto ok = client.Get(base + "/hello/y");
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.response.body, "hello y");
}

TEST_F(ServerTest, GracefulShutdownLetsARequestFinishWithinTheGrace) {
  auto port = Listen();
  slow_for = 300ms;
  auto fut = std::async(std::launch::async, [port] {
    HttpClient c;
    return c.Get("http://127.0.0.1:" + std::to_string(port) + "/slow");
  });
  while (!slow_started.load()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->Shutdown(3s), "");
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.body, "slow done");
  // The listener is gone.
  HttpClient c;
  EXPECT_EQ(c.Get("http://127.0.0.1:" + std::to_string(port) + "/hello/x").kind, TransportError::kConnectionRefused);
}

TEST_F(ServerTest, GracefulShutdownIsBounded) {
  auto port = Listen();
  slow_for = 10s;
  auto fut = std::async(std::launch::async, [port] {
    HttpClient c({.total_timeout = 20s});
    return c.Get("http://127.0.0.1:" + std::to_string(port) + "/slow");
  });
  while (!slow_started.load()) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Shutdown(200ms), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(fut.get().ok());  // the connection was cut
}

TEST_F(ServerTest, IdleAndReadTimeoutsCloseSilentConnections) {
  auto port = Listen({.read_timeout = 200ms, .idle_timeout = 200ms});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Half a request, then silence: the server gives up and closes.
  std::string part = "GET /hello/x HTTP/1.1\r\nHost: a\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
}

TEST_F(ServerTest, MalformedBodiesAreAnswered400) {
  auto port = Listen();
  const char* const bodies[] = {
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
  };
  for (const char* text : bodies)
    EXPECT_EQ(RawExchange(port, text).substr(0, 12), "HTTP/1.1 400") << text;
  // A well-formed chunked body still reaches the route.
  const std::string ok =
      RawExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(ok.find("\r\n\r\nabc"), std::string::npos) << ok;
}

TEST_F(ServerTest, RouteBodyLimitRefusesBeforeReadingAndWithoutContinue) {
  router.Handle(http::verb::post, "/small", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .BodyLimit(16);
  auto port = Listen({.max_body_bytes = 1 << 20});
  // Announced over the route's cap: 413 at once, no "100 Continue", and the body is never sent.
  const std::string refused =
      RawExchange(port, "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413") << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  // Within the cap the client is invited to send.
  const std::string invited = RawExchange(
      port, "POST /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nabcd");
  EXPECT_EQ(invited.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << invited;
  EXPECT_NE(invited.find("HTTP/1.1 200"), std::string::npos) << invited;
  // A chunked body meets the cap as it arrives.
  const std::string chunked = RawExchange(
      port, "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') +
                "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 413") << chunked;
}

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.0.0.x), or -1.
int ConnectFrom(const char* from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (end of stream within `wait`), without sending anything.
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Whether a request on `fd` is answered 200.
bool Served(int fd) {
  const std::string req = "GET /hello/x HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
}

TEST_F(ServerTest, ConnectionCapsRefuseTheNewestAndServeTheRest) {
  constexpr std::size_t kPerPeer = 4, kTotal = 6;
  auto port = Listen({.max_connections = kTotal, .max_connections_per_peer = kPerPeer});
  // One address opens fifty idle connections: the server keeps its cap of them, however many
  // are opened, and closes the rest as they arrive.
  std::vector<int> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(ConnectFrom("127.0.0.2", port));
  std::size_t kept = 0;
  for (int fd : flood) kept += (fd >= 0 && !ClosedByServer(fd, 200ms)) ? 1 : 0;
  EXPECT_EQ(kept, kPerPeer);
  // The first ones are those kept, and they are served. A session stamps itself waiting on its
  // own thread after its reply is out: each is seen waiting before the next is served, so that
  // flood[0] is the one waiting the longest.
  for (std::size_t i = 0; i < kPerPeer; ++i) {
    EXPECT_TRUE(Served(flood[i])) << i;
    ASSERT_TRUE(WaitingConnections(i + 1)) << i;
  }
  // Another address still gets in, up to the total.
  int a = ConnectFrom("127.0.0.3", port), b = ConnectFrom("127.0.0.3", port);
  EXPECT_TRUE(Served(a));
  EXPECT_TRUE(Served(b));
  ASSERT_TRUE(WaitingConnections(kTotal));
  // Beyond it, a newcomer takes the place of the connection idle the longest.
  int c = ConnectFrom("127.0.0.4", port);
  EXPECT_TRUE(Served(c));
  EXPECT_TRUE(ClosedByServer(flood[0], 2s));
  // A connection that goes gives its place back.
  ::close(a);
  int d = -1;
  for (int i = 0; i < 50 && d < 0; ++i) {
    std::this_thread::sleep_for(20ms);
    d = ConnectFrom("127.0.0.4", port);
    if (d >= 0 && ClosedByServer(d, 100ms)) {
      ::close(d);
      d = -1;
    }
  }
  EXPECT_TRUE(d >= 0 && Served(d));
  for (int fd : flood) ::close(fd);
  for (int fd : {b, c, d}) ::close(fd);
}

// Whether all of `text` was sent on `fd`.
bool Sent(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST_F(ServerTest, IdleKeepAliveConnectionsGiveWayToNewClientsAtACap) {
  // Requests here stay in their handler until the test lets them go.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  router.HandleAsync(http::verb::get, "/hold", [&](const RequestContext&, Response& res) -> asio::awaitable<void> {
    ++holding;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !release.load(); ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    res.body() = "held";
  });
  struct Case {
    const char* name;
    ServerOptions opts;
    const char* newcomer;  // address of the client arriving at the full cap
    const char* late;      // and of one arriving when no connection is idle
  };
  const Case cases[] = {
      // The late one is the first refused, from an address holding nothing: its count goes
      // as it is refused.
      {"total cap, another address", {.max_connections = 3}, "127.0.0.3", "127.0.0.9"},
      {"address cap, the same address", {.max_connections_per_peer = 3}, "127.0.0.2", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holding = 0;
    release = false;
    auto port = Listen(c.opts);
    // Three clients from one address, each answered once and now waiting, the first the
    // longest (each is seen waiting before the next is served).
    int held[3];
    for (std::size_t i = 0; i < 3; ++i) {
      held[i] = ConnectFrom("127.0.0.2", port);
      ASSERT_GE(held[i], 0);
      ASSERT_TRUE(Served(held[i]));
      ASSERT_TRUE(WaitingConnections(i + 1));
    }
    // The newcomer is served; the longest waiting connection was closed for it, the others stay.
    const int newcomer = ConnectFrom(c.newcomer, port);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(Served(newcomer));
    EXPECT_TRUE(ClosedByServer(held[0], 5s));
    // Connections whose request is being served do not give way: with none idle, the next
    // newcomer is closed unanswered.
    for (int fd : {held[1], held[2], newcomer}) ASSERT_TRUE(Sent(fd, "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
    for (int i = 0; i < 500 && holding.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(holding.load(), 3);
    int late = ConnectFrom(c.late, port);
    EXPECT_TRUE(late < 0 || ClosedByServer(late, 5s));
    release = true;
    for (int fd : {held[1], held[2], newcomer}) {
      char buf[64];
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      EXPECT_TRUE(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200");
    }
    for (int fd : held) ::close(fd);
    for (int fd : {newcomer, late})
      if (fd >= 0) ::close(fd);
    server->Stop();
  }
}

// A client of a TLS listener, over OpenSSL directly (no certificate check).
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port) : fd_(ConnectFrom("127.0.0.1", port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = fd_ >= 0 && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view text) {
    return ok_ && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Whether the reply that comes next is a 200 (read until its end or 5 s of silence).
  bool Served() {
    std::string reply;
    char buf[1024];
    while (ok_ && reply.find("\r\n\r\nhello x") == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// At a cap, connections whose headers stall give way as waiting ones do, the oldest first; one
// whose next request has begun does not, whether its bytes come in clear or encrypted.
TEST_F(ServerTest, AtACapStalledHeadersGiveWayButABegunRequestStays) {
  {
    SCOPED_TRACE("stalled headers");
    auto port = Listen({.max_connections = 2, .cap_header_grace = 200ms});
    const std::string partial = "GET /hello/x HTTP/1.1\r\nHost: a\r\n";
    const int first = ConnectFrom("127.0.0.2", port), second = ConnectFrom("127.0.0.2", port);
    ASSERT_TRUE(Sent(first, partial));
    ASSERT_TRUE(Sent(second, partial));
    // Refused until the grace has passed; then the one stalled the longest makes room.
    int newcomer = -1;
    for (int i = 0; i < 250 && newcomer < 0; ++i) {
      newcomer = ConnectFrom("127.0.0.3", port);
      if (newcomer >= 0 && !Served(newcomer)) {
        ::close(newcomer);
        newcomer = -1;
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_GE(newcomer, 0) << "no connection gave way to the newcomer";
    EXPECT_TRUE(ClosedByServer(first, 5s));
    // The other one finishes its request and is answered.
    ASSERT_TRUE(Sent(second, "\r\n"));
    char buf[512];
    pollfd p{second, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    const ssize_t n = ::recv(second, buf, sizeof buf, 0);
    EXPECT_TRUE(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200");
    for (int fd : {first, second, newcomer})
      if (fd >= 0) ::close(fd);
    server->Stop();
  }
  auto cert = tests::support::MakeSelfSignedCert();
  struct Case {
    const char* name;
    std::shared_ptr<asio::ssl::context> tls;
  };
  const Case cases[] = {{"in clear", nullptr}, {"encrypted", tests::support::ServerTlsContext(*cert)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = Listen({.max_connections = 1, .cap_header_grace = 60s}, c.tls);
    const std::string request = "GET /hello/x HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string begun = "GET /hello/x HTTP/1.1\r\n";
    std::unique_ptr<TlsClient> tls;
    int plain = -1;
    if (c.tls) {
      tls = std::make_unique<TlsClient>(port);
      ASSERT_TRUE(tls->ok());
      ASSERT_TRUE(tls->Send(request));
      ASSERT_TRUE(tls->Served());
    } else {
      plain = ConnectFrom("127.0.0.2", port);
      ASSERT_TRUE(Served(plain));
    }
    ASSERT_TRUE(WaitingConnections(1));
    // The next request begins; once the server has seen it, the connection no longer waits.
    ASSERT_TRUE(c.tls ? tls->Send(begun) : Sent(plain, begun));
    WaitingConnections(0);
    const int newcomer = ConnectFrom("127.0.0.3", port);
    EXPECT_TRUE(newcomer < 0 || ClosedByServer(newcomer, 5s)) << "the newcomer was let in";
    // The begun request ends and is answered.
    const std::string rest = request.substr(begun.size());
    if (c.tls) {
      ASSERT_TRUE(tls->Send(rest));
      EXPECT_TRUE(tls->Served()) << "the connection with a request under way was cut";
    } else {
      ASSERT_TRUE(Sent(plain, rest));
      char buf[512];
      pollfd p{plain, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
      EXPECT_TRUE(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200") << "the connection with a request under way was cut";
      ::close(plain);
    }
    if (newcomer >= 0) ::close(newcomer);
    tls.reset();
    server->Stop();
  }
}

TEST_F(ServerTest, CheckBeforeTheBodyAnswersBeforeAnyContinue) {
  std::atomic<int> checks{0};
  router.Handle(http::verb::post, "/guarded", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .BeforeBody([&checks](const RequestContext& c, Response& res) -> asio::awaitable<bool> {
        ++checks;
        if (c.params.Get("nothing").empty() && c.Header("Authorization") == "Bearer good") co_return true;
        if (c.Header("Authorization") == "Bearer throws") throw std::runtime_error("lookup failed");
        res.result(http::status::unauthorized);
        res.body() = "who are you";
        co_return false;
      });
  auto port = Listen({.max_body_bytes = 64 << 20});
  // No token and 15 MB announced: refused at once, never invited to send, the body never read
  // (the exchange ends without it being sent).
  const std::string refused = RawExchange(
      port, "POST /guarded HTTP/1.1\r\nHost: a\r\nContent-Length: 15000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401") << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\n\r\nwho are you"), std::string::npos) << refused;
  // Without an invitation asked for, the part of the body already sent is not waited out either.
  const std::string partial =
      RawExchange(port, "POST /guarded HTTP/1.1\r\nHost: a\r\nContent-Length: 15000000\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(partial.substr(0, 12), "HTTP/1.1 401") << partial;
  // A check that fails answers 500, again before the body.
  const std::string failed = RawExchange(port,
      "POST /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer throws\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(failed.substr(0, 12), "HTTP/1.1 500") << failed;
  // Allowed: invited, then served.
  const std::string allowed = RawExchange(port,
      "POST /guarded HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\nConnection: close\r\n"
      "Content-Length: 4\r\nExpect: 100-continue\r\n\r\nabcd");
  EXPECT_EQ(allowed.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << allowed;
  EXPECT_NE(allowed.find("HTTP/1.1 200"), std::string::npos) << allowed;
  EXPECT_NE(allowed.find("\r\n\r\nabcd"), std::string::npos) << allowed;
  EXPECT_EQ(checks.load(), 4);
}

// A client whose body is still on its way when the server answers: it sends `head`, waits for
// the reply to arrive, then sends `body_bytes` of body, and reads only once all is sent, as most
// clients do. Returns the reply, or why the client got none: a send that failed ends the
// request there, as it does for them.
std::string SendAllThenRead(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
  const int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return "connect failed";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto failed = [fd](const char* what) {
    const std::string why = std::string(what) + " failed: " + std::strerror(errno);
    ::close(fd);
    return why;
  };
  if (!Sent(fd, head)) return failed("send");
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return failed("wait for the reply");
  const std::string piece(64 * 1024, 'x');
  for (std::size_t left = body_bytes; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    if (!Sent(fd, std::string_view(piece).substr(0, n))) return failed("send");
    left -= n;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) return failed("read");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// A refusal sent before the body reaches a client that sends its whole body before reading,
// without asking to be invited ("Expect"): the server does not reset the connection under it.
TEST_F(ServerTest, EarlyRefusalsReachAClientStillSendingItsBody) {
  router.Handle(http::verb::post, "/guarded", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .BeforeBody([](const RequestContext&, Response& res) -> asio::awaitable<bool> {
        res.result(http::status::unauthorized);
        res.body() = "who are you";
        co_return false;
      });
  router.Handle(http::verb::post, "/small", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .BodyLimit(16);
  auto port = Listen({.max_body_bytes = 4 << 20});
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  constexpr std::size_t kBody = 1 << 20;
  const std::string length = "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const Case cases[] = {
      {"refused by the check before the body", "POST /guarded HTTP/1.1\r\nHost: a\r\n" + length, "HTTP/1.1 401"},
      {"over the route's limit", "POST /small HTTP/1.1\r\nHost: a\r\n" + length, "HTTP/1.1 413"},
      // Announced over it; the client sends its first megabyte all the same.
      {"over the server's limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked over the route's limit",
       "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", kBody),
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    int answered = 0;
    std::string failure;
    for (int i = 0; i < 20; ++i) {
      const std::string reply = SendAllThenRead(port, c.head, kBody);
      if (reply.starts_with(c.status)) {
        ++answered;
      } else if (failure.empty()) {
        failure = reply.substr(0, 200);
      }
    }
    EXPECT_EQ(answered, 20) << c.name << ": " << failure;
  }
}

TEST_F(ServerTest, BodyOverTheServerLimitGetsTheServersOwnReply) {
  router.Handle(http::verb::post, "/capped", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .BodyLimit(1000, [](const RequestContext&, Response& res) {
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"route":"capped"})";
      });
  auto port = Listen({.max_body_bytes = 1000, .body_limit_refusal = [](const RequestContext& c, Response& res) {
                        res.set(http::field::content_type, "application/json");
                        res.body() = R"({"server":")" + std::string(c.path()) + R"("})";
                      }});
  struct Case {
    const char* name;
    std::string request;
    const char* reply;
  };
  const std::string over(1001, 'x');
  const Case cases[] = {
      {"announced length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + over,
       R"({"server":"/echo"})"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + over + "\r\n0\r\n\r\n",
       R"({"server":"/echo"})"},
      // A route whose limit is the server's answers with its own reply.
      {"route at the server's limit", "POST /capped HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + over,
       R"({"route":"capped"})"},
  };
  for (const auto& c : cases) {
    const std::string reply = RawExchange(port, c.request);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << c.name << ": " << reply;
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find(std::string("\r\n\r\n") + c.reply), std::string::npos) << c.name << ": " << reply;
  }
}

TEST_F(ServerTest, HeadersHaveAShorterDeadlineThanTheBody) {
  auto port = Listen({.read_timeout = 5s, .idle_timeout = 5s, .header_timeout = 300ms});
  // Silent after connecting: closed at the header deadline, well before the read deadline.
  int silent = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(ClosedByServer(silent, 3s));
  ::close(silent);
  // Headers in time, then a body slower than the header deadline: the body has its own time.
  int slow = ConnectFrom("127.0.0.1", port);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(::send(slow, "abcd", 4, MSG_NOSIGNAL), 4);
  char buf[512];
  pollfd p{slow, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  const ssize_t n = ::recv(slow, buf, sizeof buf, 0);
  EXPECT_TRUE(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200") << std::string(buf, n > 0 ? n : 0);
  ::close(slow);
}

TEST(HttpClient, TransportFailuresAreClassified) {
  FakeHttpServer srv;
  srv.On("GET", "/slow-headers", {.status = 200, .body = "late", .delay = 1500ms});
  srv.Start();
  {
    HttpClient c({.header_timeout = 200ms});
    auto r = c.Get(srv.url() + "/slow-headers");
    EXPECT_EQ(r.kind, TransportError::kTimeout) << r.error;
  }
  {
    HttpClient c({.total_timeout = 200ms});
    auto r = c.Get(srv.url() + "/slow-headers");
    EXPECT_EQ(r.kind, TransportError::kTimeout) << r.error;
  }
  {
    HttpClient c;
    auto r = c.Get("http://127.0.0.1:" + std::to_string(tests::support::FreeLoopbackPort()) + "/");
    EXPECT_EQ(r.kind, TransportError::kConnectionRefused) << r.error;
  }
  {
    std::stop_source stop;
    HttpClient c;
    auto fut = std::async(std::launch::async, [&] {
      return c.Do({.url = srv.url() + "/slow-headers", .stop = stop.get_token()});
    });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    EXPECT_EQ(fut.get().kind, TransportError::kCancelled);
  }
}

TEST(HttpClient, TlsVerifySwitchAndExtraTrustAnchor) {
  FakeHttpServer srv({.tls = true});
  srv.On("GET", "/x", {.status = 200, .body = "secret"});
  srv.Start();
  {
    HttpClient c;
    auto r = c.Get(srv.url() + "/x");
    EXPECT_EQ(r.kind, TransportError::kTls) << r.error;
  }
  {
    HttpClient c({.verify_tls = false});
    auto r = c.Get(srv.url() + "/x");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.body, "secret");
  }
  {
    HttpClient c({.ca_file = srv.cert()->cert_file.string()});
    auto r = c.Get(srv.url() + "/x");
    ASSERT_TRUE(r.ok()) << r.error;
  }
}

TEST(HttpClient, ProxyModes) {
  // The "proxy" is a scripted server: a proxied request carries the absolute URL as target.
  FakeHttpServer proxy;
  proxy.On("GET", "/direct", {.status = 200, .body = "via proxy"});
  proxy.Start();
  FakeHttpServer origin;
  origin.On("GET", "/direct", {.status = 200, .body = "direct"});
  origin.Start();

  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  {
    HttpClient c({.proxy_mode = ProxyMode::kNone});
    auto r = c.Get(origin.url() + "/direct");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.body, "direct");
  }
  {
    HttpClient c({.proxy_mode = ProxyMode::kEnvironment});
    auto r = c.Get(origin.url() + "/direct");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, origin.url() + "/direct");
  }
  ::unsetenv("http_proxy");
  {
    HttpClient c({.proxy_mode = ProxyMode::kGiven, .proxy = proxy.url()});
    auto r = c.Get(origin.url() + "/direct");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
}

TEST(AsyncHttpClient, NeverBlocksTheLoopAndHonoursCancellation) {
  FakeHttpServer srv;
  srv.On("GET", "/slow", {.status = 200, .body = "done", .delay = 400ms});
  srv.Start();
  asio::io_context io;  // one thread: the loop under test
  AsyncHttpClient http;
  int ticks = 0;
  ClientResult result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ClientRequest req{.url = srv.url() + "/slow"};
    result = co_await http.Do(std::move(req));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (int i = 0; i < 5; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response.body, "done");
  EXPECT_EQ(ticks, 5);  // the timer kept firing while the request waited

  // A cancelled await cancels the request.
  asio::io_context io2;
  asio::cancellation_signal sig;
  ClientResult cancelled;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    ClientRequest req{.url = srv.url() + "/slow"};
    cancelled = co_await http.Do(std::move(req));
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  asio::steady_timer t(io2, 50ms);
  t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
  io2.run();
  EXPECT_EQ(cancelled.kind, TransportError::kCancelled) << cancelled.error;
}

// The owner's loop stops and its context is destroyed while a request is still held by the
// server (a gate). Stop must cancel it and join the worker first: a worker that released its
// hold on the context afterwards would touch freed memory (ASan reports it).
TEST(AsyncHttpClient, StopJoinsTheWorkersBeforeTheContextGoes) {
  // Declared before the server: its handler still reads the gate until the server is gone.
  std::atomic<bool> arrived{false}, gate{false};
  FakeHttpServer srv;
  srv.router().HandleAsync(http::verb::get, "/gate",
                           [&](const RequestContext&, Response& res) -> asio::awaitable<void> {
                             arrived = true;
                             asio::steady_timer t(co_await asio::this_coro::executor);
                             for (int i = 0; i < 1000 && !gate; ++i) {  // at most 10 s
                               t.expires_after(10ms);
                               co_await t.async_wait(asio::use_awaitable);
                             }
                             res.result(200);
                             res.body() = "late";
                           });
  srv.Start();

  AsyncHttpClient http;
  auto io = std::make_unique<asio::io_context>();
  auto guard = asio::make_work_guard(*io);
  std::atomic<bool> resumed{false};
  asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
    ClientRequest req{.url = srv.url() + "/gate"};
    (void)co_await http.Do(std::move(req));
    resumed = true;
  }, pkg::kit::LogFailure("gated request"));
  std::thread loop([&] { io->run(); });
  for (int i = 0; i < 500 && !arrived; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(arrived);

  // The owner goes away in its usual order: loop stopped, client stopped, context destroyed.
  guard.reset();
  io->stop();
  loop.join();
  auto stopped = std::async(std::launch::async, [&] { http.Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waited for the gate";
  io.reset();
  gate = true;
  EXPECT_FALSE(resumed);

  // A stopped client refuses at once, without a worker.
  asio::io_context io2;
  ClientResult after;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    ClientRequest req{.url = srv.url() + "/gate"};
    after = co_await http.Do(std::move(req));
  }, pkg::kit::LogFailure("request after stop"));
  io2.run();
  EXPECT_EQ(after.kind, TransportError::kCancelled);
}

TEST(FakeHttpServer, ScriptsRepliesInOrderAndRecordsRequests) {
  FakeHttpServer srv;
  srv.Script("POST", "/api/v0/auth_extended", {{.status = 403, .body = R"({"description":"no"})"}, {.status = 200}});
  srv.Start();
  HttpClient c;
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do({.method = "POST", .url = srv.url() + "/api/v0/auth_extended", .body = "{}"});
    statuses.push_back(r.response.status);
  }
  EXPECT_EQ(statuses, (std::vector<long>{403, 200, 200}));
  EXPECT_EQ(srv.Count("POST", "/api/v0/auth_extended"), 3u);
  EXPECT_EQ(srv.requests()[0].body, "{}");
}

TEST(DaemonProcess, RunsABinaryOnAFreePortAndStopsIt) {
  // A shell stands in for a daemon: it listens with nothing but waits for its signal.
  auto d = tests::support::DaemonProcess::Start({
      .binary = "/bin/sh",
      .args = {"-c", "trap 'echo stopping; exit 3' TERM; echo port {port0}; while :; do sleep 0.05; done"},
      .ports = 1,
      .wait_port = -1,
  });
  ASSERT_TRUE(d) << d.error;
  EXPECT_NE(d->port(0), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(d->running());
  EXPECT_EQ(d->Stop(), 3);
  EXPECT_NE(d->stdout_text().find("port " + std::to_string(d->port(0))), std::string::npos);
  EXPECT_NE(d->stdout_text().find("stopping"), std::string::npos);

  auto gone = tests::support::DaemonProcess::Start({.binary = "/bin/false", .ports = 1, .wait_port = 0});
  EXPECT_FALSE(gone);
  EXPECT_NE(gone.error.find("exited"), std::string::npos);
}

}  // namespace
}  // namespace pkg::net
