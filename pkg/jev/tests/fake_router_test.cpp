// The stand-in router image, driven by a test that plays jev-runner: the runner's datagram,
// console and keepalive sockets are bound here, under a directory the router takes as its root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "pkg/jev/tests/jev_test_support.h"

namespace pkg::jev {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

constexpr int kApp = 10;
constexpr int kRunner = 1023;

// Builds the 8-byte header before each payload: receiving app, sending app (both high byte first),
// receiving port, sending port, type and a zero byte. Header(10, 1023, 0x11, 5, 1) gives 00 0A 03
// FF 11 05 01 00. The tests use type 1 for frames and 3 for keepalives.
std::string Header(int dapp, int sapp, int dport, int sport, int mtype) {
  return std::string{static_cast<char>(dapp >> 8), static_cast<char>(dapp), static_cast<char>(sapp >> 8),
                     static_cast<char>(sapp),      static_cast<char>(dport), static_cast<char>(sport),
                     static_cast<char>(mtype),     '\0'};
}
// The router's side of a port byte: port in the high four bits, slot in the low four, four ports
// to a slot. Index 5 gives 1 * 16 + 1 = 0x11, index 3 gives 0x30. The runner's side uses the plain
// index.
int PortByte(int index) { return (index % 4) * 16 + index / 4; }

// SetUp lays out the root and binds the runner's sockets, and only then does a test call Start, so
// the router finds its map and peers in place. A positive pid_ means a child that has not been
// reaped yet.
class FakeJevRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Part of both socket directory names; Start passes no ids, so the router runs under this same
    // uid.
    uid_ = std::to_string(::getuid());
    fs::create_directories(root() + "/tmp/run");
    fs::create_directories(netio());
    fs::create_directories(netl1());
    // Pairs each router slot/port with the runner port of the same index, for example 10:1/1 with
    // 1023:5, which is what PortByte computes.
    std::ofstream(root() + "/tmp/run/NETMAP") << "10:0/0 1023:0\n10:0/1 1023:1\n10:0/2 1023:2\n10:0/3 1023:3\n"
                                                 "10:1/0 1023:4\n10:1/1 1023:5\n10:1/2 1023:6\n10:1/3 1023:7\n";
    // Lets a test see that the router adds to the file: this line must survive, with "boot 2"
    // after it.
    std::ofstream(root() + "/tmp/run/nvram_00010") << "saved by an earlier boot\n";
    net_ = testing::BoundDgram(netio() + "/" + std::to_string(kRunner));
    con_ = testing::BoundDgram(netio() + "/ttyC" + std::to_string(kApp));
    ka_ = testing::BoundDgram(netl1() + "/L1" + std::to_string(kRunner));
    ASSERT_GE(net_, 0);
    ASSERT_GE(con_, 0);
    ASSERT_GE(ka_, 0);
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process this user may signal. WaitExit
    // resets pid_ after reaping, so an id the system may have reused is not killed either.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {net_, con_, ka_}) ::close(fd);
  }
  // Starts the router as jev-runner does: working directory tmp/run, HOME=/ alone, the
  // built-in template's arguments with two Ethernet slots, then the extra words.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {FAKE_JEV_ROUTER_BIN, "-l", "-n", "256", "-cconfig", "-L", "-e", "2",
                                     "-s", "0", "-m", "256", std::to_string(kApp)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The router is not started in a chroot here, so it is told its root by this word.
    args.push_back("root=" + root());
    pid_ = testing::StartLikeRunner({args, root() + "/tmp/run", dir_ / "router.out", "", std::nullopt});
    const std::string bound = netio() + "/" + std::to_string(kApp);
    // The socket file appears when the router binds it; the wait is at most 300 * 10 ms, about 3
    // s.
    for (int i = 0; i < 300 && !fs::exists(bound); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(bound)) << Output();
    // The keepalive socket is bound last.
    for (int i = 0; i < 300 && !fs::exists(netl1() + "/L1" + std::to_string(kApp)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Polls for about 5 s. Gives the exit status, or 128 plus the signal number (130 for SIGINT), or
  // -1 on timeout; then pid_ stays set and TearDown kills the child.
  int WaitExit() {
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Output() const { return testing::Slurp(dir_ / "router.out"); }
  std::string root() const { return dir_ / "root"; }
  std::string netio() const { return root() + "/tmp/netio" + uid_; }
  std::string netl1() const { return root() + "/tmp/netl1" + uid_; }
  std::string to_router() const { return netio() + "/" + std::to_string(kApp); }

  ScratchDir dir_{"jev-fake-router"};
  std::string uid_;
  int net_ = -1, con_ = -1, ka_ = -1;
  pid_t pid_ = -1;
};

TEST_F(FakeJevRouter, EchoesFramesConsoleAndKeepalivesAsARouterDoes) {
  Start({"echo", "upper", "banner", "keepalive=20"});
  std::string got;
  // The banner has to be taken off the console socket first, or the console check below would read
  // it instead of its own reply.
  ASSERT_TRUE(testing::RecvDgram(con_, got)) << Output();
  EXPECT_NE(got.find("fake router 10 booted"), std::string::npos) << got;

  // A frame for interface 5 (slot 1, port 1) comes back on interface 5.
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(testing::SendDgram(sender, to_router(), Header(kApp, kRunner, PortByte(5), 5, 1) + "frame five"));
  ASSERT_TRUE(testing::RecvDgram(net_, got)) << Output();
  // The reply has apps and ports swapped: to runner port 5, from router port byte 0x11.
  EXPECT_EQ(got, Header(kRunner, kApp, 5, 0x11, 1) + "frame five");

  ASSERT_TRUE(testing::SendDgram(sender, netio() + "/ttyS10", "show version\r"));
  ASSERT_TRUE(testing::RecvDgram(con_, got)) << Output();
  EXPECT_EQ(got, "SHOW VERSION\r");
  ::close(sender);

  // A keepalive for each of the eight interfaces.
  std::set<int> seen;
  // Keepalives repeat, so the same interface may turn up several times; the set drops duplicates
  // and the loop ends once eight are seen or 200 datagrams are read.
  for (int i = 0; i < 200 && seen.size() < 8; ++i) {
    ASSERT_TRUE(testing::RecvDgram(ka_, got)) << Output();
    ASSERT_EQ(got.size(), 8u);
    // Byte 4 is the receiving port, here the runner's plain index; the rest of the datagram must
    // follow from it. The size check above makes the index valid.
    EXPECT_EQ(got, Header(kRunner, kApp, got[4], PortByte(got[4]), 3));
    seen.insert(got[4]);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  const std::string report = testing::Slurp(root() + "/tmp/run/router.report");
  for (const std::string& line : {std::string("arg -l\narg -n\narg 256\narg -cconfig\narg -L\narg -e\narg 2\narg -s\narg 0\narg -m\narg 256\narg 10\narg echo\n"),
                                  "env HOME=/\ncwd " + root() + "/tmp/run\n", "uid " + uid_ + "\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  std::size_t env_lines = 0;
  // The leading newline limits matches to line starts, and resuming at p + 1 still finds an env
  // line directly after this one.
  for (std::size_t p = report.find("\nenv "); p != std::string::npos; p = report.find("\nenv ", p + 1)) ++env_lines;
  EXPECT_EQ(env_lines, 1u) << "more than HOME in the environment\n" << report;
  EXPECT_EQ(testing::Slurp(root() + "/tmp/run/nvram_00010"), "saved by an earlier boot\nboot 2\n");
}

TEST_F(FakeJevRouter, ForwardsBetweenInterfacesAndEndsAsTold) {
  Start({"forward=0:3", "ignore-int", "exit=400:7"});
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(testing::SendDgram(sender, to_router(), Header(kApp, kRunner, PortByte(0), 0, 1) + "to three"));
  std::string got;
  ASSERT_TRUE(testing::RecvDgram(net_, got)) << Output();
  // Entered at interface 0, leaves from interface 3: runner port 3, router port byte 0x30.
  EXPECT_EQ(got, Header(kRunner, kApp, 3, PortByte(3), 1) + "to three");
  // Without echo a frame of another interface goes nowhere.
  ASSERT_TRUE(testing::SendDgram(sender, to_router(), Header(kApp, kRunner, PortByte(1), 1, 1) + "dropped"));
  // Silence can only be shown by waiting, so the time is cut to 100 ms from the default 3 s.
  EXPECT_FALSE(testing::RecvDgram(net_, got, 100));
  ::close(sender);
  ::kill(pid_, SIGINT);  // ignored
  // Status 7 comes from the exit word; a router ended by the SIGINT would give 130.
  EXPECT_EQ(WaitExit(), 7) << Output();
  // The 7 fits the length of "dropped" ("to three" has 8), so that frame did reach the router even
  // though nothing came back.
  EXPECT_NE(Output().find("frame 1 7\n"), std::string::npos) << Output();
}

}  // namespace
}  // namespace pkg::jev
