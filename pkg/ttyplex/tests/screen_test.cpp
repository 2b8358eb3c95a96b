// The screen bridge on the libvirt fake's screen socket pairs, through the API's /vnc/connect.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/ttyplex/api.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using net::ws::MessageType;
using test::kQemu;
using test::Service;
using test::waitUntil;

const kit::Uuid kScreenNode = *kit::Uuid::Parse("5b6c7d8e-9fa0-4b1c-8d2e-3f4a5b6c7d8e");
const kit::Uuid kScreenKey = *kit::Uuid::Parse("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d");
const kit::Uuid kScreenConsoleKey = *kit::Uuid::Parse("2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f");

// The service's API on loopback, with a running domain that has a screen.
class ScreenWorld {
 public:
  explicit ScreenWorld(bool graphics = true) {
    s.connectBoth();
    s.fake->DefineDomain(kQemu, kScreenNode.String());
    s.fake->SetGraphics(kScreenNode.String(), graphics);
    s.fake->StartDomain(kScreenNode.String());
    s.t->registerConsole(MuxDriver::kVNC, 0, kScreenNode, kScreenKey);
    newRouter(*s.t, router);
    server = std::make_unique<net::Server>(router);
    port = server->Listen(net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server->Start();
  }
  ~ScreenWorld() { server->Stop(); }
  std::string url(const kit::Uuid& key) const {
    return fmt::format("ws://127.0.0.1:{}/vnc/connect?node_key={}", port, key.String());
  }
  // The server goes after the service, as in the program: a session's last hold on the server's
  // executor is let go on the service's threads.
  net::Router router;
  std::unique_ptr<net::Server> server;
  Service s;
  std::uint16_t port = 0;
};

// A screen client: every message it receives, pings included, collected by a reader thread.
class ScreenClient {
  net::IoThread io_{1};  // first: it outlives the connection

 public:
  explicit ScreenClient(const std::string& url) {
    net::ws::DialOptions o;
    o.connection.deliver_control = true;
    auto r = net::ws::DialSync(io_.executor(), url, o);
    conn = r.conn;
    if (!conn) return;
    reader_ = std::thread([this] {
      net::ws::Message m;
      while (!conn->ReadSync(m)) {
        std::lock_guard lk(mu_);
        got_.push_back({m.type, std::string(m.payload)});
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~ScreenClient() { Close(); }
  void Close() {
    if (conn) conn->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  bool WaitFor(MessageType type, const std::string& payload, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& [t, p] : got_) {
        if (t == type && p == payload) return true;
      }
      return false;
    });
  }
  bool WaitEnded(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  net::ws::ConnectionPtr conn;

 private:
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<MessageType, std::string>> got_;
  bool ended_ = false;
};

// Bytes the screen server side receives until `want` came or the time ran out.
std::string readScreen(int fd, std::size_t want, std::chrono::milliseconds limit = 5s) {
  return test::readGuest(fd, want, limit);
}

bool screenEnded(int fd, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
  }
  return false;
}

TEST(ScreenBridge, CarriesBinaryBothWaysSkipsTextAndSendsTheHeartbeat) {
  ScreenWorld w;
  // A serial console key opens the screen of its node as well.
  w.s.t->registerConsole(MuxDriver::kKVM, 0, kScreenNode, kScreenConsoleKey);
  for (const auto& key : {kScreenKey, kScreenConsoleKey}) {
    kit::log::Capture cap;
    ScreenClient c(w.url(key));
    ASSERT_NE(c.conn, nullptr);
    EXPECT_TRUE(c.WaitFor(MessageType::kPing, "deadbeef"));
    ASSERT_TRUE(waitUntil([&] { return w.s.t->screenSessions() == 1; }));
    EXPECT_EQ(w.s.fake->GraphicsFlags(kScreenNode.String()), 1u);  // no password asked
    const int screen = w.s.fake->ScreenFd(kScreenNode.String());
    ASSERT_EQ(::send(screen, "RFB 003.008\n", 12, MSG_NOSIGNAL), 12);
    EXPECT_TRUE(c.WaitFor(MessageType::kBinary, "RFB 003.008\n"));

    ASSERT_FALSE(c.conn->WriteSync(MessageType::kText, "typed"));
    ASSERT_FALSE(c.conn->WriteSync(MessageType::kBinary, std::string("\x01\x00\xff", 3)));
    EXPECT_EQ(readScreen(screen, 3), std::string("\x01\x00\xff", 3));  // the text never arrives
    EXPECT_TRUE(cap.contains("unknown message type 1"));
    EXPECT_TRUE(w.s.t->lookupDevice(key)->vncRunning);

    // The client goes away: the descriptor is closed and the session ends.
    c.Close();
    EXPECT_TRUE(screenEnded(screen));
    EXPECT_TRUE(w.s.t->waitScreenSessions(5s));
    EXPECT_FALSE(w.s.t->lookupDevice(key)->vncRunning);
  }
}

TEST(ScreenBridge, ScreenServerClosingEndsTheSession) {
  ScreenWorld w;
  kit::log::Capture cap;
  ScreenClient c(w.url(kScreenKey));
  ASSERT_NE(c.conn, nullptr);
  // A session counts from its upgrade, before its screen is open: wait for the screen itself.
  ASSERT_TRUE(waitUntil([&] { return w.s.fake->ScreenFd(kScreenNode.String()) >= 0; }));
  w.s.fake->CloseScreen(kScreenNode.String());
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_TRUE(w.s.t->waitScreenSessions(5s));
  EXPECT_TRUE(cap.contains("websocket done 127.0.0.1:"));
}

TEST(ScreenBridge, StopEndsEverySessionAndWaitsForIt) {
  ScreenWorld w;
  test::ScopedVerbosity v(3);
  kit::log::Capture cap;
  ScreenClient a(w.url(kScreenKey)), b(w.url(kScreenKey));
  ASSERT_TRUE(waitUntil([&] { return w.s.t->screenSessions() == 2; }));
  // Removing the key leaves running sessions alone.
  w.s.t->removeDevice(kScreenKey);
  EXPECT_EQ(w.s.t->screenSessions(), 2);
  w.s.t->Stop();
  EXPECT_TRUE(w.s.t->waitScreenSessions(5s));
  EXPECT_TRUE(a.WaitEnded());
  EXPECT_TRUE(b.WaitEnded());
  EXPECT_EQ(test::countLines(cap, "VNC done 2 done"), 2);
}

// The order of the session's lost end under load: the stop wins the session's wait, which gives
// up its receive of the directions' ends; a direction ends right then, before the session waits
// for the ends again. Its report must still arrive, or the session never ends.
TEST(ScreenBridge, AnEndReportedJustAfterTheStopWonTheWaitIsNotLost) {
  asio::io_context io;
  asio::experimental::concurrent_channel<void(boost::system::error_code, int, std::string)> ends(io, 2);
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stop(io);
  stop.close();
  std::size_t winner = 9;
  std::optional<std::pair<int, std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [order, endEc, which, error, stopEc] =
        co_await asio::experimental::make_parallel_group(ends.async_receive(asio::deferred),
                                                         stop.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    winner = order[0];
    SendEndReport(ends, 1, std::string("eof"));
    SendEndReport(ends, 0, std::string());
    for (int i = 0; i < 2; ++i) {
      auto [ec, w, e] = co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (i == 0) got.emplace(w, e);
    }
  }, asio::detached);
  io.run_for(5s);  // returns early once the coroutine ended
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::make_pair(1, std::string("eof")));
  EXPECT_TRUE(io.stopped());  // both reports were taken: nothing waits any more
}

TEST(ScreenBridge, DomainWithoutGraphicsOpensAndClosesAtOnce) {
  ScreenWorld w(false);
  kit::log::Capture cap;
  ScreenClient c(w.url(kScreenKey));
  ASSERT_NE(c.conn, nullptr);  // the upgrade happens first
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_TRUE(waitUntil([&] { return cap.contains("can't connect to VNC device"); }));
  EXPECT_TRUE(cap.contains("error getting VNC device: unsupported configuration: no graphics device"));
  EXPECT_TRUE(cap.contains("can't open VNC device"));
  EXPECT_EQ(w.s.t->screenSessions(), 0);
}

}  // namespace
}  // namespace pkg::ttyplex
