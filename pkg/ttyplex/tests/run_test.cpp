// Run and stop of the service on the libvirt fake: where the API listens, and the orderly end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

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
  explicit Running(const std::string& configText) {
    test::writeFile(dir.file("config.yml"), configText);
    TtyplexDeps deps;
    deps.libvirt = std::make_shared<testing::FakeLibvirt>();
    deps.connectRetry = 20ms;
    deps.syncRetry = 10ms;
    t = Ttyplex::NewTtyplex(dir.file("config.yml"), "", "", std::move(deps));
    runner = std::thread([this] { t->Run(); });
  }
  ~Running() {
    t->Stop();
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

}  // namespace
}  // namespace pkg::ttyplex
