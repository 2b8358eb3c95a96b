// Run and stop of the service on the libvirt fake: where the API listens, and the orderly end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// An IPv4 address of this host that is not loopback, if it has one.
std::optional<std::string> outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = list; a && !out; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    out = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  ::freeifaddrs(list);
  return out;
}

bool answers(const std::string& host, int port) {
  net::HttpClient client(net::ClientOptions{.total_timeout = 2s});
  auto r = client.Get(fmt::format("http://{}:{}/ready", host, port));
  return r.ok() && r.response.status == 204;
}

// The service run on its own thread, as the program runs it.
class Running {
 public:
  explicit Running(const std::string& configText, const std::function<void(TtyplexDeps&)>& tweak = nullptr) {
    test::writeFile(dir.file("config.yml"), configText);
    TtyplexDeps deps;
    deps.libvirt = std::make_shared<testing::FakeLibvirt>();
    deps.connectRetry = 20ms;
    deps.syncRetry = 10ms;
    if (tweak) tweak(deps);
    t = Ttyplex::NewTtyplex(dir.file("config.yml"), "", "", std::move(deps));
    runner = std::thread([this] { t->Run(); });
  }
  ~Running() {
    if (t) t->Stop();
    if (runner.joinable()) runner.join();
  }
  void stop() {
    t->Stop();
    runner.join();
  }
  test::TempDir dir;
  std::unique_ptr<Ttyplex> t;
  std::thread runner;
};

TEST(TtyplexRun, EmptyBindListensOnLoopbackOnlyWithAWarning) {
  kit::log::Capture cap;
  Running r("muxserver:\n  port: 0\n");
  ASSERT_TRUE(waitUntil([&] { return r.t->listeningPort() > 0; }, 10s));
  const int port = r.t->listeningPort();
  EXPECT_TRUE(answers("127.0.0.1", port));
  EXPECT_TRUE(answers("[::1]", port));
  if (auto outside = outsideAddress()) {
    EXPECT_FALSE(answers(*outside, port)) << *outside;
  }
  EXPECT_TRUE(cap.contains("muxserver.bind is empty: listening on loopback only"));
  r.stop();
  EXPECT_TRUE(cap.contains("Webserver shutdown"));
  EXPECT_TRUE(cap.contains("Ttyplex exits"));
}

TEST(TtyplexRun, ExplicitBindIsUsedAsGiven) {
  kit::log::Capture cap;
  Running r("muxserver:\n  bind: 127.0.0.1\n  port: 0\n");
  ASSERT_TRUE(waitUntil([&] { return r.t->listeningPort() > 0; }, 10s));
  EXPECT_TRUE(answers("127.0.0.1", r.t->listeningPort()));
  EXPECT_FALSE(answers("[::1]", r.t->listeningPort()));
  EXPECT_FALSE(cap.contains("muxserver.bind is empty"));
}

TEST(TtyplexRun, AnAddressInUseEndsTheRunWithTheRuntimeError) {
  // Something holds the port: the run ends by itself, without a stop.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  kit::log::Capture cap;
  {
    Running r(fmt::format("muxserver:\n  bind: 127.0.0.1\n  port: {}\n", ntohs(a.sin_port)));
    r.runner.join();
    EXPECT_TRUE(cap.contains("Webserver runtime error"));
    EXPECT_TRUE(cap.contains("Ttyplex exits"));
  }
  ::close(holder);
}

using Never = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A screen session that missed the stop: counted, and waiting on the control plane for
// something that never comes.
asio::awaitable<void> deafSession(std::shared_ptr<Never> never, ScreenSessionHold hold) {
  co_await never->async_receive(asio::as_tuple(asio::use_awaitable));
  hold.End();
}

TEST(TtyplexRun, AScreenSessionThatMissesTheStopDoesNotHoldTheExit) {
  kit::log::Capture cap;
  Running r("muxserver:\n  port: 0\n", [](TtyplexDeps& d) {
    d.deviceStopLimit = 300ms;
    d.drainLimit = 300ms;
  });
  ASSERT_TRUE(waitUntil([&] { return r.t->listeningPort() > 0; }, 10s));
  const kit::Uuid node = kit::Uuid::NewV4(), key = kit::Uuid::NewV4(), other = kit::Uuid::NewV4();
  auto rec = r.t->registerConsole(MuxDriver::kVNC, 0, node, key);
  auto otherRec = r.t->registerConsole(MuxDriver::kVNC, 0, node, other);
  // Only the sessions hold the channel: it goes with them, while its service is still there.
  auto never = std::make_shared<Never>(r.t->io(), 1);
  asio::co_spawn(r.t->io(), deafSession(never, r.t->screenSessionStarted(rec)), asio::detached);
  asio::co_spawn(r.t->io(), deafSession(std::move(never), r.t->screenSessionStarted(otherRec)), asio::detached);
  ASSERT_EQ(r.t->screenSessions(), 2);

  // Both keys are waited for and reported; the run goes on to its end.
  r.stop();
  EXPECT_EQ(test::countLines(cap, "screen sessions did not end"), 3);
  EXPECT_TRUE(cap.contains(fmt::format("device {}: screen sessions did not end", key.String())));
  EXPECT_TRUE(cap.contains(fmt::format("Stopped device {}/{}", node.String(), other.String())));
  EXPECT_TRUE(cap.contains("Ttyplex exits"));

  // The sessions hold the control plane's run: the service ends all the same and drops them.
  auto gone = std::async(std::launch::async, [&] { r.t.reset(); });
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(rec->vncRunning);
  EXPECT_FALSE(otherRec->vncRunning);
}

}  // namespace
}  // namespace pkg::ttyplex
