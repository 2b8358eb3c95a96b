// The dispatcher program itself: flags, banner, socket file, listeners, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/net/http_client.h"
#include "tests/support/child_program.h"
#include "tests/support/daemon_process.h"

namespace pkg::dispatcher::testing {
namespace {

namespace fs = std::filesystem;

std::uint16_t FreePort() { return tests::support::FreeLoopbackPort(); }

// The first answer to `req` from a daemon still starting. The bound is generous: under the
// sanitizers on a loaded machine the daemon (which starts itself twice) can take seconds.
pkg::net::ClientResult FirstAnswer(pkg::net::HttpClient& client, const pkg::net::ClientRequest& req) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pkg::net::ClientResult r;
  do {
    r = client.Do(req);
    if (r.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < give_up);
  return r;
}

// The program as a child with its standard error in a file.
class Daemon : public tests::support::ChildProgram {
 public:
  Daemon(std::vector<std::string> args, const fs::path& err_file)
      : ChildProgram(DISPATCHER_BIN, std::move(args), err_file) {}
};

class DispatcherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dispatcher-prog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    sock_ = (dir_ / "dispatch.sock").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string sock_;
};

TEST_F(DispatcherProgram, StartsOverAStaleSocketFileAndRemovesItOnSigterm) {
  {
    // A socket file left behind by a killed process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  const auto port = FreePort();
  Daemon d({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(port), "-controller", "127.0.0.1:1"},
           dir_ / "err");
  // Both listeners answer the same router.
  pkg::net::HttpClient unix_http({.total_timeout = 2s, .unix_socket = sock_});
  pkg::net::HttpClient tcp_http({.total_timeout = 2s});
  pkg::net::ClientResult r = FirstAnswer(unix_http, {.method = "PATCH", .url = "http://localhost/logging/6"});
  ASSERT_TRUE(r.ok()) << r.error << "\n" << d.Output();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "{\"text\":\"Logging set to 6\",\"code\":200}\n");
  auto t = tcp_http.Do({.method = "PATCH", .url = "http://127.0.0.1:" + std::to_string(port) + "/logging/6"});
  ASSERT_TRUE(t.ok()) << t.error;
  EXPECT_EQ(t.response.status, 403);
  EXPECT_EQ(t.response.body, "{\"text\":\"logging level can only be changed on the unix socket\",\"code\":403}\n");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(sock_));
  const auto out = d.Output();
  EXPECT_EQ(out.rfind("\n>>> Quelm2 Dispatcher Service\nwebsocket dispatcher for consoles, VNC and pcaps\n\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("launching unix domain socket server"), std::string::npos);
  EXPECT_NE(out.find("launching tcp server"), std::string::npos);
  EXPECT_NE(out.find("signal caught: terminated"), std::string::npos) << out;
}

TEST_F(DispatcherProgram, APortInUseEndsWithAFailureStatus) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::listen(busy, 1);
  socklen_t len = sizeof(a);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Daemon d({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, dir_ / "err");
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_NE(d.Output().find("already in use"), std::string::npos) << d.Output();
  ::close(busy);

  Daemon nodir({"-path", (dir_ / "missing" / "x.sock").string(), "-listen", "127.0.0.1:0"}, dir_ / "err2");
  EXPECT_EQ(nodir.Wait(), 1);
  EXPECT_NE(nodir.Output().find("(directory " + (dir_ / "missing").string() + " does not exist)"),
            std::string::npos)
      << nodir.Output();
}

// A second dispatcher on the socket path of a running one fails with a clear error and leaves
// the running one's socket file, and its service, as they were.
TEST_F(DispatcherProgram, ASecondDispatcherLeavesTheRunningOnesSocketAlone) {
  Daemon first({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(FreePort()), "-controller",
                "127.0.0.1:1"},
               dir_ / "err1");
  pkg::net::HttpClient unix_http({.total_timeout = 2s, .unix_socket = sock_});
  pkg::net::ClientRequest ping{.method = "GET", .url = "http://localhost/debug/state"};
  pkg::net::ClientResult r = FirstAnswer(unix_http, ping);
  ASSERT_TRUE(r.ok()) << r.error << "\n" << first.Output();

  // Its TCP port is free, so only the socket stands in its way.
  Daemon second({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(FreePort())}, dir_ / "err2");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Output().find("listen unix " + sock_ + ": bind: address already in use"), std::string::npos)
      << second.Output();
  ASSERT_TRUE(fs::exists(sock_));
  r = unix_http.Do(ping);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 200);

  // A signal to a second one that never listened removes nothing either.
  Daemon third({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(FreePort())}, dir_ / "err3");
  third.Signal(SIGTERM);
  third.Wait();
  EXPECT_TRUE(fs::exists(sock_));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(fs::exists(sock_));
}

// The daemon restarts itself once with its allocator settings added to the operator's, keeping
// its process, its flags and the operator's own values.
TEST_F(DispatcherProgram, RunsWithItsAllocatorSettingsBesideTheOperators) {
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::string saved = before ? before : "";
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=4", 1);
  const auto port = FreePort();
  Daemon d({"-path", sock_, "-listen", "127.0.0.1:" + std::to_string(port), "-controller", "127.0.0.1:1"},
           dir_ / "err");
  if (before) {
    ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
  pkg::net::HttpClient tcp_http({.total_timeout = 2s});
  const pkg::net::ClientResult r =
      FirstAnswer(tcp_http, {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/debug/memory"});
  ASSERT_TRUE(r.ok()) << r.error << "\n" << d.Output();
  EXPECT_EQ(r.response.status, 200);

  // Still named after its program for ps and signals by name.
  std::ifstream comm("/proc/" + std::to_string(d.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "dispatcher");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  // One banner: the restart happens before the daemon says anything.
  const auto out = d.Output();
  EXPECT_NE(out.find("allocator settings glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0:"
                     "glibc.malloc.trim_threshold=131072\n"),
            std::string::npos)
      << out;
  const auto banner = out.find(">>> Quelm2 Dispatcher Service");
  EXPECT_NE(banner, std::string::npos) << out;
  EXPECT_EQ(banner, out.rfind(">>> Quelm2 Dispatcher Service")) << out;
}

TEST_F(DispatcherProgram, UsageAndFlagErrors) {
  Daemon help({"-h"}, dir_ / "help");
  EXPECT_EQ(help.Wait(), 0);
  auto out = help.Output();
  EXPECT_NE(out.find("dispatcher 0.2.0"), std::string::npos) << out;
  EXPECT_NE(out.find("Build info:"), std::string::npos);
  EXPECT_NE(out.find("\nusage:\n"), std::string::npos);
  EXPECT_NE(out.find("  -path string\n    \tUnix domain socket to listen on (default \"/run/tavro2/dispatch.sock\")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  -plexport int\n    \tport of ttyplex (default 8002)"), std::string::npos) << out;

  Daemon bad({"-nosuchflag"}, dir_ / "bad");
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Output().find("flag provided but not defined: -nosuchflag"), std::string::npos);
}

}  // namespace
}  // namespace pkg::dispatcher::testing
