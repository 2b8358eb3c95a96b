// A server whose handlers run on an executor of their own (ServerOptions::handler_executor)
// while its connections run on the server's threads, against raw sockets over loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"

namespace pkg::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Larger than what the loopback socket buffers of both ends hold together, so that the
// transfer only ends if the server keeps reading or writing.
constexpr std::size_t kLarge = 32u << 20;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A blocking loopback client whose every send and receive gives up after `timeout`.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::chrono::seconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `text`; false when a send failed or timed out.
  bool Send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Receives until `got` holds `total` bytes; false when a receive failed or timed out first.
  bool ReceiveUntil(std::string& got, std::size_t total) {
    std::vector<char> buf(1 << 16);
    while (got.size() < total) {
      const ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), total - got.size()), 0);
      if (n <= 0) return false;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
  }
  // Receives one reply with a Content-Length: headers and body.
  bool ReceiveReply(std::string& head, std::string& body) {
    std::string got;
    std::vector<char> buf(1 << 16);
    std::size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    head = got.substr(0, end + 4);
    body = got.substr(end + 4);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return false;
    return ReceiveUntil(body, std::stoul(head.substr(at + 16)));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HandlerExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_thread_ = asio::post(handlers_.executor(), asio::use_future([] { return std::this_thread::get_id(); })).get();
    router_.SetRequestLogger([this](const RequestLogRecord& r) { Saw("log " + std::string(r.target)); });
    router_.AddFilter([this](const RequestContext& c, Response&) {
      Saw("filter " + std::string(c.path()));
      return true;
    });
    router_.Handle(http::verb::get, "/large", [this](const RequestContext&, Response& res) {
      Saw("handler /large");
      res.body() = large_;
    });
    router_.Handle(http::verb::post, "/size", [this](const RequestContext& c, Response& res) {
      Saw("handler /size");
      res.body() = std::to_string(c.request.body().size());
    });
    router_.HandleAsync(http::verb::post, "/checked", [this](const RequestContext&, Response& res) -> asio::awaitable<void> {
      Saw("handler /checked");
      res.body() = "in";
      co_return;
    }).BeforeBody([this](const RequestContext& c, Response& res) -> asio::awaitable<bool> {
      Saw("check " + std::string(c.path()));
      if (c.Header("X-Refuse").empty()) co_return true;
      res.result(http::status::forbidden);
      res.body() = "refused";
      co_return false;
    });
    router_.Handle(http::verb::post, "/limited", [this](const RequestContext&, Response&) {
      Saw("handler /limited");
    }).BodyLimit(4, [this](const RequestContext& c, Response& res) {
      Saw("refusal " + std::string(c.path()));
      res.body() = "too large";
    });
    router_.HandleWebSocket("/ws", [this](ws::WsUpgrade& up) -> asio::awaitable<void> {
      Saw("handler /ws");
      auto conn = co_await up.Accept();
      if (!conn) co_return;
      // The upgraded connection serialises its work on the server's threads.
      auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
      const std::thread::id io = co_await asio::co_spawn(conn->get_executor(), where, asio::use_awaitable);
      {
        std::lock_guard lk(mu_);
        ws_io_thread_ = io;
      }
      ws::Message m;
      if (co_await conn->Read(m)) co_return;
      const std::string echo(m.payload);
      Saw("handler /ws read");
      co_await conn->Write(m.type, echo);
      co_await conn->Close(1000, "");
    });
    server_ = std::make_unique<Server>(router_, ServerOptions{.threads = 2, .handler_executor = handlers_.executor()});
    auto r = server_->Listen(ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    server_->Start();
  }
  void TearDown() override {
    Release();
    server_->Stop();
    handlers_.Stop();
  }

  // Records where the application's code ran.
  void Saw(std::string what) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(std::move(what), std::this_thread::get_id());
  }
  std::vector<std::pair<std::string, std::thread::id>> Seen() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }
  // Keeps the handler executor's only thread busy until Release.
  void Hold() {
    std::promise<void> held;
    asio::post(handlers_.executor(), [&held, go = release_.get_future()] {
      held.set_value();
      go.wait();
    });
    held.get_future().wait();
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  const std::string large_ = Pattern(kLarge);
  Router router_;
  std::unique_ptr<Server> server_;
  // Declared after the server, so gone before it.
  IoThread handlers_{1};
  std::thread::id handler_thread_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::thread::id>> seen_;
  std::thread::id ws_io_thread_;
  std::promise<void> release_;
  bool released_ = false;
};

// A held handler thread holds up no transfer: a reply already handed over is written whole, and
// a request's body is read whole, before the handler thread is free again.
TEST_F(HandlerExecutorTest, TransfersGoOnWhileTheHandlerExecutorIsHeld) {
  {
    RawClient client(port_, 20s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(client.ReceiveUntil(got, 1));  // the handler has run: the reply is under way
    Hold();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n";
    ASSERT_TRUE(client.ReceiveUntil(got, head.size() + kLarge)) << "received " << got.size();
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(got.compare(head.size(), kLarge, large_) == 0);
    Release();
  }
  release_ = {};
  released_ = false;
  {
    Hold();
    RawClient client(port_, 20s);
    ASSERT_TRUE(client.connected());
    const std::string body = Pattern(kLarge);
    EXPECT_TRUE(client.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n"));
    EXPECT_TRUE(client.Send(body));
    Release();
    std::string head, reply;
    ASSERT_TRUE(client.ReceiveReply(head, reply));
    EXPECT_EQ(reply, std::to_string(kLarge));
  }
}

// The filters, handlers, checks before the body, 413 writers, websocket handlers and the request
// log run on the handler executor, whatever path the request takes through the server; an
// upgraded connection's own work does not.
TEST_F(HandlerExecutorTest, ApplicationCodeRunsOnTheHandlerExecutor) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"GET /large HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", large_,
       {"filter /large", "handler /large", "log /large"}},
      {"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n",
       {"log /nowhere"}},
      {"POST /checked HTTP/1.1\r\nHost: t\r\nX-Refuse: 1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "refused", {"check /checked", "log /checked"}},
      {"POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       "too large", {"refusal /limited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    RawClient client(port_, 20s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    std::string head, body;
    ASSERT_TRUE(client.ReceiveReply(head, body));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line);
    EXPECT_TRUE(body == c.body) << body.substr(0, 100);
    // The log line may follow the reply.
    std::vector<std::pair<std::string, std::thread::id>> seen;
    for (int i = 0; i < 500 && seen.size() < c.seen.size(); ++i) {
      auto more = Seen();
      seen.insert(seen.end(), more.begin(), more.end());
      if (seen.size() < c.seen.size()) std::this_thread::sleep_for(2ms);
    }
    std::vector<std::string> what;
    for (const auto& [w, thread] : seen) {
      what.push_back(w);
      EXPECT_EQ(thread, handler_thread_) << w;
    }
    EXPECT_EQ(what, c.seen);
  }

  IoThread client_io;
  auto dialed = ws::DialSync(client_io.executor(), "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
  ASSERT_TRUE(dialed.conn) << dialed.error;
  ASSERT_FALSE(dialed.conn->WriteSync(ws::MessageType::kBinary, "over the strand"));
  ws::Message m;
  ASSERT_FALSE(dialed.conn->ReadSync(m));
  EXPECT_EQ(m.payload, "over the strand");
  dialed.conn->ReadSync(m);  // the server's close
  std::vector<std::string> what;
  for (int i = 0; i < 500 && what.size() < 4; ++i) {
    for (const auto& [w, thread] : Seen()) {
      what.push_back(w);
      EXPECT_EQ(thread, handler_thread_) << w;
    }
    if (what.size() < 4) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(what, (std::vector<std::string>{"filter /ws", "handler /ws", "handler /ws read", "log /ws"}));
  std::lock_guard lk(mu_);
  EXPECT_NE(ws_io_thread_, std::thread::id());
  EXPECT_NE(ws_io_thread_, handler_thread_);
}

}  // namespace
}  // namespace pkg::net
