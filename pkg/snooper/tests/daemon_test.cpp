// The leasehound program's command line and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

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
  const std::string text = help->stderr_text();
  EXPECT_NE(text.find(">>> "), std::string::npos);
  EXPECT_NE(text.find("detect IPv4 and IPv6 address acquisition via DHCP"), std::string::npos);
  EXPECT_NE(text.find("leasehound 0.0.5"), std::string::npos);
  EXPECT_NE(text.find("\n\nUsage:\n"), std::string::npos);
  EXPECT_NE(text.find("-config"), std::string::npos);

  auto bad = Launch({"-nosuchflag"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Wait(10s), 2);
}

TEST(LeasehoundProgramTest, CannotListenEndsWithStatusOne) {
  // An IPv6 bind without brackets is no valid listening address.
  ConfigFile cfg("service:\n  bind: \"::1\"\n  port: 8005\n");
  auto d = Launch({"-config", cfg.path});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Wait(10s), 1);
  EXPECT_NE(d->stderr_text().find("Webserver runtime error"), std::string::npos) << d->stderr_text();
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
    // bind and max_pps absent from the file keep their defaults; the rest is zero or empty.
    EXPECT_EQ(r.response.body, "{\"max_pps\":1000,\"hold_time\":0,\"filter_oui\":null,\"service\":{\"bind\":"
                               "\"127.0.0.1\",\"port\":" + std::to_string(port) + "}}\n");
    EXPECT_EQ(d->Stop(sig, 5s), 0) << sig << d->stderr_text();
    EXPECT_NE(d->stderr_text().find("Snooper exits"), std::string::npos);
  }
}

}  // namespace
}  // namespace pkg::snooper
