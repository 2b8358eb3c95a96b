/*
 * Lets a test play every peer of a running dispatcher: producers and frontends dial in over
 * websockets, while the fakes answer the calls the dispatcher makes itself. A test prepares the
 * fakes, calls Start, then dials with Producer or Frontend, which return only after the hub counts
 * the new socket. The fakes' handlers run on their own server threads, so tests read the recorded
 * results through a mutex or atomics and wait for them with Eventually. TearDown takes the pieces
 * down in a fixed order.
 */
#pragma once
// An in-process dispatcher on loopback (TCP and a unix socket), with a fake controller and a
// fake ttyplex screen endpoint built on the same network kit.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <filesystem>
#include <functional>
#include <mutex>

#include "pkg/dispatcher/dispatcher.h"
#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"

namespace pkg::dispatcher::testing {

// The text must be a valid key, since the parse result is dereferenced unchecked.
inline Key K(const char* text) { return *ParseKey(text); }
// The key's bytes as stored, not its text form; tests put them in front of console data to name
// the console.
inline std::string Raw(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Polls every 10 ms and checks once more after the deadline, so a condition met during the last
// sleep still counts. A timeout only returns false; the caller has to assert on it.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The controller's internal paths the dispatcher calls.
struct FakeController {
  struct Post {
    std::string uuid, body, content_type;
  };
  pkg::net::Router router;
  std::unique_ptr<pkg::net::Server> server;
  std::uint16_t port = 0;
  // Guards posts and consoles, which the server's threads and the test thread both use.
  std::mutex mu;
  std::vector<Post> posts;
  std::string consoles = R"({"serial_consoles": {}, "vnc_consoles": {}})";
  // Not atomic and read without the lock, so set it before a post can arrive.
  std::chrono::milliseconds post_delay{0};
  // While set, progress posts are held unanswered (at most 10 s).
  std::atomic<bool> hold_posts{false};
  std::atomic<int> in_flight{0}, max_in_flight{0};

  FakeController() {
    router.SetRequestLogger({});
    router.Handle(pkg::net::http::verb::get, "/api/internal/consoles",
                  [this](const pkg::net::RequestContext&, pkg::net::Response& res) {
                    std::lock_guard lk(mu);
                    res.result(200);
                    res.body() = consoles;
                  });
    router.HandleAsync(
        pkg::net::http::verb::post, "/api/internal/console_progress",
        [this](const pkg::net::RequestContext& ctx, pkg::net::Response& res) -> boost::asio::awaitable<void> {
          int now = ++in_flight;
          // Raises the maximum without a lock. A failed exchange reloads m: with now = 3 and m =
          // 1, if another handler stored 2 the loop tries again, and if it stored 4 the loop ends.
          for (int m = max_in_flight; now > m && !max_in_flight.compare_exchange_weak(m, now);) {
          }
          if (post_delay.count() > 0) {
            // Waiting on a timer suspends only this coroutine, so the server thread can go on
            // serving other requests.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, post_delay);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          }
          // 1000 rounds of 10 ms make the 10 s limit, and a cleared flag is noticed within about
          // one round.
          for (int i = 0; i < 1000 && hold_posts; ++i) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          }
          {
            // Recorded only after the waits, so a held post shows in in_flight but not yet in
            // Posts().
            std::lock_guard lk(mu);
            posts.push_back({ctx.Query("uuid").value_or(""), ctx.request.body(),
                             std::string(ctx.Header("Content-Type"))});
          }
          --in_flight;
          res.result(200);
        });
    server = std::make_unique<pkg::net::Server>(router, pkg::net::ServerOptions{.threads = 2});
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide.
    port = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server->Start();
  }
  ~FakeController() {
    // Releases held posts first, so that their handlers leave the wait loop at the next check. The
    // stop has to be explicit: mu and posts are declared after server and would be destroyed
    // before it, while handlers could still use them.
    hold_posts = false;
    server->Stop();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Returns a copy, so the caller can walk it while handlers add more.
  std::vector<Post> Posts() {
    std::lock_guard lk(mu);
    return posts;
  }
  void SetConsoles(std::string body) {
    std::lock_guard lk(mu);
    consoles = std::move(body);
  }
};

// ttyplex's /vnc/connect: greets with one binary and one text message, echoes binary messages
// with "echo:" in front, and closes its side on "bye".
struct FakeTtyplex {
  pkg::net::Router router;
  std::unique_ptr<pkg::net::Server> server;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> node_keys;
  // Counts accepted connections whose read loop has ended, whichever side closed; a failed accept
  // is not counted.
  std::atomic<int> ended{0};

  FakeTtyplex() {
    router.SetRequestLogger({});
    router.HandleWebSocket("/vnc/connect", [this](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
      {
        // The inner block frees the mutex before the first co_await, so it is never held across a
        // suspension.
        std::lock_guard lk(mu);
        node_keys.push_back(up.context().Query("node_key").value_or(""));
      }
      auto conn = co_await up.Accept();
      if (!conn) co_return;
      co_await conn->Write(ws::MessageType::kBinary, "hello-from-vnc");
      co_await conn->Write(ws::MessageType::kText, "text-from-vnc");
      ws::Message m;
      // Read yields an error once the connection ends, which stops the loop.
      while (!co_await conn->Read(m)) {
        if (m.payload == "bye") {
          conn->CloseNow();
          break;
        }
        if (m.type == ws::MessageType::kBinary) {
          std::string echo = "echo:" + std::string(m.payload);
          co_await conn->Write(ws::MessageType::kBinary, echo);
        }
      }
      ++ended;
    });
    server = std::make_unique<pkg::net::Server>(router, pkg::net::ServerOptions{.threads = 1});
    port = server->Listen(pkg::net::ListenSpec::Tcp(":0")).port;  // IPv6 and IPv4
    server->Start();
  }
  // Stops the handlers before mu, node_keys and ended are destroyed, as these go before server
  // does.
  ~FakeTtyplex() { server->Stop(); }
};

// Start is left to each test, so that settings and the fake controller's answers can be chosen
// first.
class DispatcherFixture : public ::testing::Test {
 protected:
  void Start(Settings s = {}) {
    // The process id separates parallel runs, and the counter separates repeated Starts within one
    // process.
    dir_ = std::filesystem::temp_directory_path() /
           ("dispatcher-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "dispatch.sock").string();
    // Only the default address is replaced, so a test can still name an unreachable controller of
    // its own.
    if (s.controller == Settings{}.controller) s.controller = controller_.address();
    dispatcher_ = std::make_unique<Dispatcher>(s);
    dispatcher_->router().SetRequestLogger({});
    server_ = std::make_unique<pkg::net::Server>(dispatcher_->router(), pkg::net::ServerOptions{.threads = 2});
    auto r = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    // A failed ASSERT here leaves Start, not the test that called it.
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    auto u = server_->Listen(pkg::net::ListenSpec::Unix(sock_));
    ASSERT_TRUE(u.ok()) << u.error;
    dispatcher_->Start(server_->executor());
    server_->Start();
  }
  void TearDown() override {
    // The order matters. The dispatcher must finish its work while the server, whose executor it
    // was given in Start, still exists, and the router the server was built on belongs to the
    // dispatcher, so that goes last. The null checks allow for tests that never started, reset a
    // member themselves or call TearDown early to start again.
    if (server_) server_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    server_.reset();
    dispatcher_.reset();
    std::error_code ec;
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    // The level outlives the test, so a raised one would carry over into the next.
    pkg::kit::log::SetVerbosity(0);
  }

  std::string Url(const std::string& target) { return "ws://127.0.0.1:" + std::to_string(port_) + target; }
  std::string Http(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  std::unique_ptr<Client> Producer(const std::string& query = "", const char* kind = "console",
                                   ws::DialOptions o = {}) {
    // Taken before dialling, so the wait is for this producer: with one already connected it needs
    // a count of 2.
    auto before = dispatcher_->hub().compute_count();
    auto c = Client::Dial(io_, Url(std::string("/ws/dispatch/compute/") + kind + query), o);
    EXPECT_TRUE(c->conn) << c->result.error;
    // Registered once the upgrade is done and the hub lists it.
    EXPECT_TRUE(Eventually([&] { return dispatcher_->hub().compute_count() > before; }));
    return c;
  }
  // A frontend socket, returned once the hub has it registered under its key.
  std::unique_ptr<Client> Frontend(const Key& k, const char* kind = "console", ws::DialOptions o = {}) {
    const std::string type = std::string(kind) == "pcap" ? "PCAP" : "Console";
    // Counted per key, so sockets of other consoles do not end the wait early.
    int before = SocketsOf(k);
    auto c = Client::Dial(io_, Url(std::string("/ws/dispatch/frontend/") + kind + "?uuid=" + KeyText(k)), o);
    EXPECT_TRUE(c->conn) << c->result.error;
    EXPECT_TRUE(Eventually([&] { return SocketsOf(k) > before; }));
    return c;
  }
  int SocketsOf(const Key& k) { return static_cast<int>(dispatcher_->hub().frontend_sockets_of(k)); }

  FakeController controller_;
  pkg::net::IoThread io_{2};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::string sock_;
  static inline int counter_ = 0;
};

}  // namespace pkg::dispatcher::testing
