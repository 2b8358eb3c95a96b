// The leasehound program's command line and exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/net/http_client.h"
#include "tests/support/daemon_process.h"

namespace pkg::snooper {
namespace {

using namespace std::chrono_literals;
using tests::support::DaemonProcess;

std::unique_ptr<DaemonProcess> Launch(std::vector<std::string> args) {
  auto started = DaemonProcess::Start({.binary = ORVEK_BIN_DIR "/leasehound", .args = std::move(args), .wait_port = -1});
  EXPECT_TRUE(started) << started.error;
  return std::move(started.process);
}

// A configuration file removed with the object.
struct ConfigFile {
  explicit ConfigFile(const std::string& text) {
    char tmpl[] = "/tmp/leasehound-cfg-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    path = tmpl;
  }
  ~ConfigFile() { ::unlink(path.c_str()); }
  std::string path;
};

TEST(LeasehoundProgramTest, HelpAndBadFlags) {
  auto help = Launch({"-h"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->Wait(10s), 0);
  // The banner on standard error; the usage asked for on standard output.
  const std::string text = help->stderr_text();
  EXPECT_NE(text.find(">>> "), std::string::npos);
  EXPECT_NE(text.find("detect IPv4 and IPv6 address acquisition via DHCP"), std::string::npos);
  EXPECT_NE(text.find("leasehound 0.0.5"), std::string::npos);
  const std::string usage = help->stdout_text();
  EXPECT_NE(usage.find("\n\nUsage:\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("-config"), std::string::npos) << usage;

  // A wrong flag: the error and the usage on standard error.
  auto bad = Launch({"-nosuchflag"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Wait(10s), 2);
  EXPECT_NE(bad->stderr_text().find("flag provided but not defined: -nosuchflag\n"), std::string::npos);
  EXPECT_EQ(bad->stdout_text(), "");
}

TEST(LeasehoundProgramTest, CannotListenEndsWithStatusOne) {
  // An address of no interface here (a documentation range) cannot be bound.
  ConfigFile cfg("service:\n  bind: 192.0.2.1\n  port: 8005\n");
  auto d = Launch({"-config", cfg.path});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Wait(10s), 1);
  EXPECT_NE(d->stderr_text().find("Webserver runtime error"), std::string::npos) << d->stderr_text();
}

TEST(LeasehoundProgramTest, BareIpv6BindTakesTheConfiguredPort) {
  const auto port = tests::support::FreeLoopbackPort();
  ConfigFile cfg("service:\n  bind: \"::1\"\n  port: " + std::to_string(port) + "\n");
  auto d = Launch({"-config", cfg.path});
  ASSERT_TRUE(d);
  pkg::net::HttpClient client({.total_timeout = 2s});
  const std::string url = "http://[::1]:" + std::to_string(port) + "/api/snooper/configuration";
  auto r = client.Get(url);
  for (int i = 0; i < 100 && !r.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    r = client.Get(url);
  }
  ASSERT_TRUE(r.ok()) << r.error << d->stderr_text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(d->Stop(SIGTERM, 5s), 0) << d->stderr_text();
}

TEST(LeasehoundProgramTest, ServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGHUP}) {
    const auto port = tests::support::FreeLoopbackPort();
    ConfigFile cfg("service:\n  bind: 127.0.0.1\n  port: " + std::to_string(port) + "\n");
    auto d = Launch({"-config", cfg.path});
    ASSERT_TRUE(d);
    ASSERT_TRUE(tests::support::WaitForPort(port, 10s)) << d->stderr_text();
    pkg::net::HttpClient client({.total_timeout = 5s});
    auto r = client.Get("http://127.0.0.1:" + std::to_string(port) + "/api/snooper/configuration");
    ASSERT_TRUE(r.ok()) << r.error;
    // Keys absent from the file keep their defaults.
    EXPECT_EQ(r.response.body, "{\"max_pps\":1000,\"hold_time\":300,\"filter_oui\":[\"52:54:00\",\"aa:bb:cc\"],"
                               "\"service\":{\"bind\":"
                               "\"127.0.0.1\",\"port\":" + std::to_string(port) + "}}\n");
    EXPECT_EQ(d->Stop(sig, 5s), 0) << sig << d->stderr_text();
    EXPECT_NE(d->stderr_text().find("Snooper exits"), std::string::npos);
  }
}

// A TCP connection to 127.0.0.1:port that has sent `text`; -1 when it cannot connect.
int ConnectAndSend(uint16_t port, std::string_view text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed the connection (end of stream or reset) within the limit.
bool ClosedByPeer(int fd, std::chrono::steady_clock::time_point until) {
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // 0: orderly close; <0: reset
  }
  return false;
}

// Clients that stall, before or in the middle of a request, do not keep their descriptors.
TEST(LeasehoundProgramTest, StalledClientsAreDisconnected) {
  const auto port = tests::support::FreeLoopbackPort();
  ConfigFile cfg("service:\n  bind: 127.0.0.1\n  port: " + std::to_string(port) + "\n");
  auto d = Launch({"-config", cfg.path});
  ASSERT_TRUE(d);
  ASSERT_TRUE(tests::support::WaitForPort(port, 10s)) << d->stderr_text();

  const std::string_view stalls[] = {
      "",                                                       // connected, says nothing
      "GET /api/snooper/configuration HTTP/1.1\r\nHost: x",      // headers never end
      "POST /api/snooper/configuration HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",  // body never ends
  };
  std::vector<int> fds;
  for (int round = 0; round < 10; ++round) {
    for (auto text : stalls) {
      const int fd = ConnectAndSend(port, text);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
  }
  // The read limit is 5 s; a server without one keeps all of them open for good.
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(ClosedByPeer(fds[i], until)) << "stall " << stalls[i % std::size(stalls)];
    ::close(fds[i]);
  }
  // The server still answers.
  pkg::net::HttpClient client({.total_timeout = 5s});
  auto r = client.Get("http://127.0.0.1:" + std::to_string(port) + "/api/snooper/configuration");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(d->Stop(SIGTERM, 5s), 0) << d->stderr_text();
}

}  // namespace
}  // namespace pkg::snooper
