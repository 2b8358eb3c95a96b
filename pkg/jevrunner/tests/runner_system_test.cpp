// jev-runner as root in a root directory that jev-creator prepared, with the stand-in router as
// image and nobody as run user: started by chroot in a mount namespace of its own, with /proc
// mounted in the root. The test reaches the sockets from outside through the root's path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/fabric/tests/daemon_support.h"
#include "pkg/jev/tests/jev_test_support.h"
#include "pkg/jevrunner/runner.h"
#include "pkg/kit/child_process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/skip.h"

extern char** environ;

namespace pkg::jevrunner {
namespace {

namespace fs = std::filesystem;
using pkg::jev::testing::BoundDgram;
using pkg::jev::testing::RecvDgram;
using pkg::jev::testing::ScratchDir;
using pkg::jev::testing::SendDgram;
using pkg::jev::testing::Slurp;
using namespace std::chrono_literals;

// Waits (bounded) until the predicate holds.
template <class F>
bool Eventually(F f, std::chrono::milliseconds within = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class JevRunnerSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("jev-runner changes root, owners and ids: needs root");
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_uid_ = pw->pw_uid;
    nobody_gid_ = pw->pw_gid;
  }
  // A root for one node: 6 Ethernet interfaces (two slots), the runner and the stand-in router.
  std::string MakeRoot(const std::string& name) {
    const std::string root = dir_ / name;
    std::string out;
    const int rc = pkg::jev::testing::RunToEnd(
        JEV_CREATOR_BIN, {"-user", "nobody", "-runner", JEV_RUNNER_BIN, "-eths", "6", root, FAKE_JEV_ROUTER_BIN},
        dir_ / (name + ".creator"), out);
    EXPECT_EQ(rc, 0) << out;
    fs::create_directory(root + "/proc");
    return root;
  }
  // jev-runner in `root`, with these arguments; its standard error goes to <root>.err, or with a
  // terminal `tty` its standard input and output are that terminal.
  std::unique_ptr<pkg::kit::ChildProcess> Start(const std::string& root, const std::vector<std::string>& args,
                                                int tty = -1) {
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"--mount", "--propagation", "private", "sh", "-c",
              "mount -t proc proc \"$0/proc\" && exec chroot \"$0\" /jev-runner \"$@\"", root};
    o.args.insert(o.args.end(), args.begin(), args.end());
    err_fd_ = ::open((root + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    o.pipe_stdin = false;
    o.pipe_stdout = false;
    o.stdout_fd = tty >= 0 ? tty : err_fd_;
    o.stdin_fd = tty;
    o.merge_stderr = true;
    // The runner gives up root before it ends: the leak check cannot inspect it then.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) o.env.emplace_back(*e);
    }
    o.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::string err;
    auto child = pkg::kit::ChildProcess::Start(o, err);
    EXPECT_NE(child, nullptr) << err;
    ::close(err_fd_);
    return child;
  }
  static pkg::kit::ChildStatus WaitEnd(pkg::kit::ChildProcess& c) {
    auto st = c.WaitFor(std::chrono::steady_clock::now() + 15s);
    if (!st) {
      c.Kill();
      return c.Wait();
    }
    return *st;
  }
  // The router's pid from the process log, once it has started.
  static pid_t RouterPid(const std::string& root) {
    pid_t pid = 0;
    Eventually([&] {
      std::smatch m;
      const std::string log = Slurp(root + "/process.log");
      if (!std::regex_search(log, m, std::regex("process started, pid (\\d+)"))) return false;
      pid = std::stoi(m[1]);
      return true;
    });
    return pid;
  }
  // A peer's c socket that the runner (nobody) may send to.
  static int PeerSocket(const std::string& path) {
    const int fd = BoundDgram(path);
    ::chmod(path.c_str(), 0666);
    return fd;
  }

  // Runners in roots a and b with their interface sockets bound; router A sends what arrives on
  // its interface 0 out on interface 1. Null runners when either did not get that far.
  using Runner = std::unique_ptr<pkg::kit::ChildProcess>;
  std::pair<Runner, Runner> StartPair(const std::string& a, const std::string& b) {
    Runner ra = Start(a, {"forward=0:1"}), rb = Start(b, {});
    for (const auto& r : {a, b}) {
      const bool up = Eventually([&] { return Slurp(r + "/process.log").find("netiomux started 7") != std::string::npos; });
      EXPECT_TRUE(up) << Slurp(r + "/process.log") << Slurp(r + ".err");
      if (!up) return {};
    }
    return {std::move(ra), std::move(rb)};
  }
  // A frame on A's s00 reaches router B on its interface 1 (bounded retries while the join starts).
  static bool FrameCrosses(const std::string& a, const std::string& b) {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Five processes stand between the two ends (two routers, two runners, the joint), each
    // coming up on its own: on a crowded machine that can take longer than one step's wait.
    const bool arrived = Eventually(
        [&] {
          SendDgram(sender, a + "/tmp/s00.sock", std::string(64, 'x'));
          return Slurp(b + "/process.log").find("frame 1 64\n") != std::string::npos;
        },
        15000ms);
    ::close(sender);
    return arrived;
  }
  static void EndPair(std::pair<Runner, Runner>& p) {
    for (auto* r : {&p.first, &p.second}) ::kill((*r)->pid(), SIGTERM);
    EXPECT_TRUE(WaitEnd(*p.first).ok());
    EXPECT_TRUE(WaitEnd(*p.second).ok());
  }

  ScratchDir dir_{"jev-runner-sys"};
  int err_fd_ = -1;
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
};

TEST_F(JevRunnerSystem, StartsRelaysAndEndsOnSigterm) {
  const std::string root = MakeRoot("node");
  auto runner = Start(root, {"--", "-x", "1", "echo"});
  ASSERT_NE(runner, nullptr);
  const pid_t router = RouterPid(root);
  ASSERT_GT(router, 0) << Slurp(root + ".err");
  ASSERT_TRUE(Eventually([&] { return fs::exists(root + "/tmp/s07.sock") && fs::exists(root + "/tmp/run/router.report"); }));

  const std::string log = Slurp(root + "/process.log");
  EXPECT_EQ(log.rfind("# started ", 0), 0u) << log;
  EXPECT_NE(log.find("\n# /fake_jev_router -x 1 echo\n#\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("additional args:  -x, 1, echo\n"), std::string::npos) << log;
  EXPECT_NE(log.find("final args:  -n, 256, -cconfig, -L, -e, 2, -s, 0, -m, 256, 10, -x, 1, echo\n"), std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d runner\.cpp:\d+: pid \d+, ppid is \d+)")))
      << log;

  // The router: HOME=/ alone, working directory /tmp/run, nobody's ids.
  const std::string report = Slurp(root + "/tmp/run/router.report");
  EXPECT_NE(report.find("env HOME=/\ncwd /tmp/run\n"), std::string::npos) << report;
  EXPECT_EQ(std::regex_search(report, std::regex("env (?!HOME=/\n)")), false) << report;
  EXPECT_NE(report.find(fmt::format("uid {}\ngid {}\n", nobody_uid_, nobody_gid_)), std::string::npos) << report;
  EXPECT_EQ(::getpgid(router), router);  // a process group of its own
  // The runner itself runs as nobody now.
  const std::string status = Slurp(fmt::format("/proc/{}/status", runner->pid()));
  EXPECT_NE(status.find(fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}\n", nobody_uid_)), std::string::npos) << status;
  EXPECT_NE(status.find(fmt::format("Gid:\t{0}\t{0}\t{0}\t{0}\n", nobody_gid_)), std::string::npos) << status;

  // A frame on s05 reaches the router as index 5 and its echo comes back bare on c05.
  const int c05 = PeerSocket(root + "/tmp/c05.sock");
  ASSERT_GE(c05, 0);
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string frame(60, 'f');
  std::string echo;
  ASSERT_TRUE(SendDgram(sender, root + "/tmp/s05.sock", frame));
  ASSERT_TRUE(RecvDgram(c05, echo, 5000)) << Slurp(root + "/process.log");
  EXPECT_EQ(echo, frame);
  EXPECT_NE(Slurp(root + "/process.log").find("frame 5 60\n"), std::string::npos);

  ::kill(runner->pid(), SIGTERM);
  const auto st = WaitEnd(*runner);
  EXPECT_TRUE(st.ok()) << st.Text() << "\n" << Slurp(root + "/process.log") << Slurp(root + ".err");
  const std::string end_log = Slurp(root + "/process.log");
  for (const char* line : {"Ctrl-C detected", "waiting for process to die", "cleanup done", "done done"}) {
    EXPECT_NE(end_log.find(line), std::string::npos) << line << "\n" << end_log;
  }
  const std::string netio = fmt::format("{}/tmp/netio{}", root, nobody_uid_);
  EXPECT_FALSE(fs::exists(netio + "/10"));
  EXPECT_FALSE(fs::exists(netio + "/1023"));
  EXPECT_NE(::kill(router, 0), 0);
  ::close(c05);
  ::close(sender);
}

TEST_F(JevRunnerSystem, RouterEndingByItselfEndsTheRunnerAndEachStartAddsAHeader) {
  const std::string root = MakeRoot("node");
  for (int run = 0; run < 2; ++run) {
    auto runner = Start(root, {"exit=300:3"});
    ASSERT_NE(runner, nullptr);
    const auto st = WaitEnd(*runner);
    EXPECT_TRUE(st.ok()) << st.Text() << "\n" << Slurp(root + "/process.log") << Slurp(root + ".err");
  }
  const std::string log = Slurp(root + "/process.log");
  std::size_t headers = 0;
  for (std::size_t p = log.find("# started "); p != std::string::npos; p = log.find("# started ", p + 1)) ++headers;
  EXPECT_EQ(headers, 2u) << log;
  EXPECT_EQ(Slurp(root + "/tmp/run/nvram_00010").empty(), false);  // the router wrote to it
}

TEST_F(JevRunnerSystem, SecondSigtermEndsRunnerAndRouterAtOnce) {
  const std::string root = MakeRoot("node");
  auto runner = Start(root, {"ignore-int"});
  ASSERT_NE(runner, nullptr);
  const pid_t router = RouterPid(root);
  ASSERT_GT(router, 0) << Slurp(root + ".err");
  ASSERT_TRUE(Eventually([&] { return Slurp(root + "/process.log").find("netiomux started 7") != std::string::npos; }));
  ::kill(runner->pid(), SIGTERM);
  ASSERT_TRUE(Eventually([&] { return Slurp(root + "/process.log").find("Ctrl-C detected") != std::string::npos; }));
  ::kill(runner->pid(), SIGTERM);
  const auto st = WaitEnd(*runner);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return ::kill(router, 0) != 0; })) << "the router outlived its runner";
}

TEST_F(JevRunnerSystem, FatalErrorAfterTheStartEndsTheRouterToo) {
  const std::string root = MakeRoot("node");
  // A directory where the s socket of interface 3 goes: its bind fails after the router started.
  fs::create_directory(root + "/tmp/s03.sock");
  auto runner = Start(root, {});
  ASSERT_NE(runner, nullptr);
  const auto st = WaitEnd(*runner);
  EXPECT_EQ(st.code, 1) << st.Text();
  const std::string log = Slurp(root + "/process.log");
  EXPECT_NE(log.find("listen error: listen unixgram " + std::string("/tmp/s03.sock")), std::string::npos) << log;
  const pid_t router = RouterPid(root);
  ASSERT_GT(router, 0) << log;
  EXPECT_TRUE(Eventually([&] { return ::kill(router, 0) != 0; })) << "the router outlived its runner";
}

TEST_F(JevRunnerSystem, PlantedLinkAndBadConfigAreRefused) {
  const std::string root = MakeRoot("node");
  {
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", root + "/tmp/run/NETMAP");
    auto runner = Start(root, {});
    const auto st = WaitEnd(*runner);
    EXPECT_EQ(st.code, 1) << st.Text();
    EXPECT_EQ(Slurp(dir_ / "victim"), "keep");
    EXPECT_NE(Slurp(root + "/process.log").find("open tmp/run/NETMAP: Too many levels of symbolic links"),
              std::string::npos);
    fs::remove(root + "/tmp/run/NETMAP");
    fs::remove(root + "/process.log");
  }
  // No interface; a router that would run as root, by its id or by leaving the id out.
  const std::string ids = fmt::format(R"("user-id":{},"group-id":{})", nobody_uid_, nobody_gid_);
  for (const std::string& config :
       {R"({"memory":256,"num-eth":0,"local-app":10,"remote-app":1023,"binary":"/fake_jev_router",)" + ids + "}",
        std::string(R"({"memory":256,"num-eth":4,"local-app":10,"remote-app":1023,"binary":"/fake_jev_router",)"
                    R"("user-id":0,"group-id":0})"),
        std::string(R"({"memory":256,"num-eth":4,"local-app":10,"remote-app":1023,"binary":"/fake_jev_router"})")}) {
    SCOPED_TRACE(config);
    std::ofstream(root + "/config.json", std::ios::trunc) << config;
    auto runner = Start(root, {});
    const auto st = WaitEnd(*runner);
    EXPECT_EQ(st.code, 1) << st.Text();
    EXPECT_NE(Slurp(root + ".err").find("configuration missing or wrong"), std::string::npos) << Slurp(root + ".err");
    EXPECT_FALSE(fs::exists(root + "/process.log"));
    EXPECT_FALSE(fs::exists(root + "/tmp/run/router.report"));
  }
}

// A FIFO where the runner expects a file of its own would hold it in open() for ever: it is
// refused at once, and the runner ends before it starts any router.
TEST_F(JevRunnerSystem, APlantedFifoIsRefusedWithoutWaiting) {
  struct Case {
    std::string path;  // inside the root
    std::string where;  // the file that gets the error line
  };
  const std::vector<Case> cases = {
      {"config.json", ".err"},
      {"process.log", ".err"},
      {"tmp/run/NETMAP", "/process.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string root = MakeRoot("fifo-" + fs::path(c.path).filename().string());
    const std::string fifo = root + "/" + c.path;
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
    auto runner = Start(root, {});
    ASSERT_NE(runner, nullptr);
    const auto st = WaitEnd(*runner);
    EXPECT_TRUE(st.exited && st.code == 1) << st.Text();
    const std::string out = Slurp(root + c.where);
    EXPECT_NE(out.find(fs::path(c.path).filename().string() + ": not a regular file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(root + "/tmp/run/router.report"));
  }
}

// A router that is slower to start than the runner's pause before the relay: its socket
// directory does not exist yet when the runner binds its side. Its frames reach the interfaces
// all the same.
TEST_F(JevRunnerSystem, ARouterSlowerThanThePauseStillGetsItsFramesRelayed) {
  const std::string root = MakeRoot("node");
  auto runner = Start(root, {"--", "start-delay=500", "echo"});
  ASSERT_NE(runner, nullptr);
  const int c05 = PeerSocket(root + "/tmp/c05.sock");
  ASSERT_GE(c05, 0);
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string frame(60, 'f');
  std::string echo;
  // Sent again until the router is up: what arrives before is lost, as with any router.
  const bool echoed = Eventually(
      [&] {
        SendDgram(sender, root + "/tmp/s05.sock", frame);
        return RecvDgram(c05, echo, 200);
      },
      10000ms);
  EXPECT_TRUE(echoed) << Slurp(root + "/process.log");
  EXPECT_EQ(echo, frame);
  EXPECT_NE(Slurp(root + "/process.log").find("NetIO starting..."), std::string::npos) << Slurp(root + "/process.log");
  ::kill(runner->pid(), SIGTERM);
  EXPECT_TRUE(WaitEnd(*runner).ok());
  ::close(c05);
  ::close(sender);
}

// A client of the control or console socket.
class StreamClient {
 public:
  explicit StreamClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // What the runner sends back within 5 s ("" on a closed connection or none).
  std::string Reply() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Reads until `want` has come (5 s at most); everything read.
  std::string ReadUntil(const std::string& want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool Write(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  std::string Send(const std::string& command) {
    if (::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) return "";
    return Reply();
  }

 private:
  int fd_ = -1;
};

// How often `line` occurs in the process log after byte `from`.
std::size_t CountAfter(const std::string& root, const std::string& line, std::size_t from = 0) {
  const std::string log = Slurp(root + "/process.log");
  std::size_t n = 0;
  for (std::size_t p = log.find(line, from); p != std::string::npos; p = log.find(line, p + 1)) ++n;
  return n;
}

// SIGTERM ends the runner with status 0, and its log has these lines.
void EndCleanly(pkg::kit::ChildProcess& runner, const std::string& root, std::initializer_list<const char*> lines) {
  ::kill(runner.pid(), SIGTERM);
  auto st = runner.WaitFor(std::chrono::steady_clock::now() + 15s);
  if (!st) {
    runner.Kill();
    st = runner.Wait();
  }
  EXPECT_TRUE(st->ok()) << st->Text() << "\n" << Slurp(root + "/process.log") << Slurp(root + ".err");
  for (const char* line : lines) EXPECT_GT(CountAfter(root, line), 0u) << line << "\n" << Slurp(root + "/process.log");
}

std::string KeepaliveAnswer(int index) { return fmt::format("ka-answer {} {}\n", PortByte(index), index); }

TEST_F(JevRunnerSystem, KeepalivesAreAnsweredAndTheControlSocketSwitchesInterfaces) {
  const std::string root = MakeRoot("node");
  // The router sends keepalives every 50 ms and sends what arrives on interface 2 out on 3.
  auto runner = Start(root, {"-keep", "-debug", "1", "--", "keepalive=50", "forward=2:3"});
  ASSERT_NE(runner, nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(Eventually([&] { return CountAfter(root, KeepaliveAnswer(i)) > 0; }))
        << i << "\n" << Slurp(root + "/process.log") << Slurp(root + ".err");
  }
  // Keepalives that name no interface are dropped with a line, and the runner goes on answering.
  {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string l1 = fmt::format("{}/tmp/netl1{}/L11023", root, nobody_uid_);
    ASSERT_TRUE(SendDgram(sender, l1, std::string("\x04\x00\x00\x0a", 4)));
    ASSERT_TRUE(Eventually([&] { return CountAfter(root, "dropped a keepalive: 4 bytes") == 1; }))
        << Slurp(root + "/process.log");
    // Dport 99; sent again until the one-line-a-second limit lets its line through.
    ASSERT_TRUE(Eventually([&] {
      SendDgram(sender, l1, std::string("\x03\xff\x00\x0a\x63\x00\x03\x00", 8));
      return CountAfter(root, "dropped a keepalive: 8 bytes") > 0;
    }))
        << Slurp(root + "/process.log");
    ::close(sender);
  }
  ASSERT_TRUE(Eventually([&] { return fs::exists(root + "/tmp/control.sock"); }));
  StreamClient control(root + "/tmp/control.sock");
  ASSERT_TRUE(control.ok());

  // Malformed commands get their error line and the connection stays open.
  EXPECT_EQ(control.Send("UP 3"), "ERROR: unknown command UP\n");
  EXPECT_EQ(control.Send("up 99"), "ERROR: invalid index 99, max 7\n");
  EXPECT_EQ(control.Send("up 5\n"), "OK: enabling port 5\n");  // no down before it: on at once
  EXPECT_TRUE(Eventually([&] { return CountAfter(root, "gratuitious KA sent") == 1; })) << Slurp(root + "/process.log");

  EXPECT_EQ(control.Send("down 3\n"), "OK: disabling port 3\n");
  std::this_thread::sleep_for(200ms);  // a keepalive answer already on its way may still land
  const std::size_t mark = Slurp(root + "/process.log").size();
  const int c03 = PeerSocket(root + "/tmp/c03.sock");
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The fabric's frame for 3 is dropped; the router's frame on 3 (forwarded from 2) still arrives.
  ASSERT_TRUE(SendDgram(sender, root + "/tmp/s03.sock", std::string(40, 'd')));
  ASSERT_TRUE(SendDgram(sender, root + "/tmp/s02.sock", std::string(50, 'f')));
  std::string got;
  ASSERT_TRUE(RecvDgram(c03, got, 5000)) << Slurp(root + "/process.log");
  EXPECT_EQ(got, std::string(50, 'f'));
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, KeepaliveAnswer(4), mark) >= 3; }));
  EXPECT_EQ(CountAfter(root, KeepaliveAnswer(3), mark), 0u) << Slurp(root + "/process.log");
  EXPECT_EQ(CountAfter(root, "frame 3 40\n"), 0u);
  EXPECT_GT(CountAfter(root, "KA off", mark), 0u);

  // Up within the hold-down: on again 12 s after the down, announced once.
  EXPECT_EQ(control.Send("up 3"), "OK: enabling port 3\n");
  EXPECT_EQ(control.Send("up 3"), "OK: enabling port 3\n");
  EXPECT_TRUE(Eventually([&] { return CountAfter(root, "timer already set") == 1; }));
  {
    // The delayed "up" waits for what is left of the 12 s since the "down": 11.x s here.
    const std::string log = Slurp(root + "/process.log");
    const std::regex prime(R"(prime timer (\d+(\.\d+)?)s\n)");
    std::vector<double> waits;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), prime); it != std::sregex_iterator(); ++it) {
      waits.push_back(std::stod((*it)[1]));
    }
    ASSERT_EQ(waits.size(), 1u) << log;
    EXPECT_GT(waits[0], 11.0) << log;
    EXPECT_LT(waits[0], 12.0) << log;
  }
  EXPECT_EQ(CountAfter(root, KeepaliveAnswer(3), mark), 0u);
  EXPECT_TRUE(Eventually([&] { return CountAfter(root, KeepaliveAnswer(3), mark) > 0; }, 20000ms));
  // The announcement of the port's return and the first answer on it come from different threads,
  // in either order.
  EXPECT_TRUE(Eventually([&] { return CountAfter(root, "gratuitious KA sent") >= 2; }));
  EXPECT_EQ(CountAfter(root, "gratuitious KA sent"), 2u) << Slurp(root + "/process.log");

  EndCleanly(*runner, root, {"keepaliveRunner done", "controlSocket done", "done for", "done done"});
  EXPECT_FALSE(fs::exists(root + "/tmp/control.sock"));
  ::close(c03);
  ::close(sender);
}

TEST_F(JevRunnerSystem, WithoutKeepNoControlSocketAndNoAnswers) {
  const std::string root = MakeRoot("node");
  auto runner = Start(root, {"--", "keepalive=50"});
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(Eventually([&] { return Slurp(root + "/process.log").find("netiomux started 7") != std::string::npos; }));
  std::this_thread::sleep_for(500ms);  // ten rounds of keepalives
  EXPECT_FALSE(fs::exists(root + "/tmp/control.sock"));
  EXPECT_EQ(CountAfter(root, "ka-answer"), 0u) << Slurp(root + "/process.log");
  ::kill(runner->pid(), SIGTERM);
  EXPECT_TRUE(WaitEnd(*runner).ok());
}

TEST_F(JevRunnerSystem, ConsoleIsSharedByEveryClientAndCopiedToTheLog) {
  const std::string root = MakeRoot("node");
  // The router binds its console 1.5 s late, then prints its banner and echoes input upper-cased.
  auto runner = Start(root, {"--", "bind-delay=1500", "banner", "upper"});
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(Eventually([&] { return fs::exists(root + "/tmp/console.sock"); })) << Slurp(root + "/process.log");
  StreamClient a(root + "/tmp/console.sock"), b(root + "/tmp/console.sock");
  ASSERT_TRUE(a.ok() && b.ok());
  // Typing before the router listens loses the keystrokes, not the runner.
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, "socket reader started") == 2; }));
  ASSERT_TRUE(a.Write("early\r"));
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, "console input dropped") == 1; })) << Slurp(root + "/process.log");
  EXPECT_EQ(::kill(runner->pid(), 0), 0);

  const std::string banner = "\r\nfake router 10 booted\r\nlogin: ";
  EXPECT_NE(a.ReadUntil(banner).find(banner), std::string::npos);
  EXPECT_NE(b.ReadUntil(banner).find(banner), std::string::npos);
  ASSERT_TRUE(a.Write("abc"));
  EXPECT_EQ(a.ReadUntil("ABC"), "ABC");
  EXPECT_EQ(b.ReadUntil("ABC"), "ABC");
  ASSERT_TRUE(b.Write("xyz"));
  EXPECT_EQ(a.ReadUntil("XYZ"), "XYZ");
  EXPECT_EQ(b.ReadUntil("XYZ"), "XYZ");
  EXPECT_EQ(CountAfter(root, "console 5\n"), 0u);  // "early" never reached the router

  // A console datagram above 4096 bytes is cut, for the clients and in console.log alike.
  const std::string tty_c = fmt::format("{}/tmp/netio{}/ttyC10", root, nobody_uid_);
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(SendDgram(sender, tty_c, std::string(5000, 'L')));
  const std::string cut(4096, 'L');
  EXPECT_EQ(a.ReadUntil(cut), cut);
  EXPECT_EQ(b.ReadUntil(cut), cut);
  ::close(sender);
  EXPECT_EQ(Slurp(root + "/tmp/console.log"), banner + "ABCXYZ" + cut);

  // A client that goes away is dropped; the other one still gets the output.
  b.Close();
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, "socket closed") == 1; })) << Slurp(root + "/process.log");
  ASSERT_TRUE(a.Write("q"));
  EXPECT_EQ(a.ReadUntil("Q"), "Q");

  EndCleanly(*runner, root, {"remoteConsole starting", "tcon reader done", "muxConsole done", "done done"});
  EXPECT_FALSE(fs::exists(root + "/tmp/console.sock"));
}

TEST_F(JevRunnerSystem, ConsoleOutputBeforeAnyClientIsOnlyInTheLog) {
  const std::string root = MakeRoot("node");
  // The banner comes once the runner listens on ttyC, with no client connected yet.
  auto runner = Start(root, {"--", "bind-delay=800", "banner", "upper"});
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(Eventually([&] { return Slurp(root + "/tmp/console.log").find("booted") != std::string::npos; }))
      << Slurp(root + "/process.log");
  StreamClient a(root + "/tmp/console.sock");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, "socket reader started") == 1; }));
  ASSERT_TRUE(a.Write("later"));
  EXPECT_EQ(a.ReadUntil("LATER"), "LATER");
  ::kill(runner->pid(), SIGTERM);
  EXPECT_TRUE(WaitEnd(*runner).ok());
  EXPECT_EQ(Slurp(root + "/tmp/console.log"), "\r\nfake router 10 booted\r\nlogin: LATER");
}

TEST_F(JevRunnerSystem, StdioConsoleIsRawAndRestoredAtTheEnd) {
  const std::string root = MakeRoot("node");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  auto runner = Start(root, {"-stdio", "--", "bind-delay=800", "banner", "upper"}, slave);
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(Eventually([&] { return CountAfter(root, "muxConsoleStdio (writer) start") == 1; }))
      << Slurp(root + "/process.log") << Slurp(root + ".err");
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_FALSE(fs::exists(root + "/tmp/console.sock"));

  auto read_until = [&](const std::string& want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_NE(read_until("login: ").find("booted\r\nlogin: "), std::string::npos);
  // Ctrl-C is a byte for the router, not a signal for the runner.
  ASSERT_EQ(::write(master, "a\x03z", 3), 3);
  EXPECT_EQ(read_until("A\x03Z"), "A\x03Z");
  EXPECT_EQ(::kill(runner->pid(), 0), 0);

  ::kill(runner->pid(), SIGTERM);
  const auto st = WaitEnd(*runner);
  EXPECT_TRUE(st.ok()) << st.Text() << "\n" << Slurp(root + "/process.log");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(master);
  ::close(slave);
}

TEST_F(JevRunnerSystem, TwoRunnersJoinedBySplice) {
  const std::string a = MakeRoot("a"), b = MakeRoot("b");
  auto runners = StartPair(a, b);
  ASSERT_TRUE(runners.first && runners.second);
  tests::support::ChildProgram splice(JEV_SPLICE_BIN, {a + "/tmp/c01.sock", b + "/tmp/c01.sock"}, dir_ / "splice.out");
  // The splice sets its sockets' mode just after binding them: waiting for that mode keeps it from
  // landing after the opening below.
  auto spliceMode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0770;
  };
  ASSERT_TRUE(Eventually([&] { return spliceMode(a + "/tmp/c01.sock") && spliceMode(b + "/tmp/c01.sock"); }));
  // The splice's sockets are its group's (0770); the runners (nobody) need to reach them.
  ::chmod((a + "/tmp/c01.sock").c_str(), 0777);
  ::chmod((b + "/tmp/c01.sock").c_str(), 0777);
  EXPECT_TRUE(FrameCrosses(a, b)) << Slurp(a + "/process.log") << Slurp(b + "/process.log") << splice.Output();
  EndPair(runners);
}

TEST_F(JevRunnerSystem, TwoRunnersJoinedByTheFabricUnixgramPorts) {
  const std::string a = MakeRoot("a"), b = MakeRoot("b");
  auto runners = StartPair(a, b);
  ASSERT_TRUE(runners.first && runners.second);
  // The fabric's c sockets belong to the run user's group, so the runners (nobody) reach them.
  const group* gr = ::getgrgid(nobody_gid_);
  ASSERT_NE(gr, nullptr);
  auto started = tests::support::DaemonProcess::Start({
      .binary = FABRIC_BINARY,
      .args = {"-apiaddress", "127.0.0.1:{port0}", "-unixsockgroup", gr->gr_name, "-nocolor", "-nopcapmux",
               "-noremotemux"},
      .ports = 1,
  });
  ASSERT_TRUE(started) << started.error;
  auto& fabric = started.process;
  pkg::fabric::testing::Api api{fabric->port(0)};
  auto port = [](const std::string& root) {
    return nlohmann::json{{"driver", "unixgram"},
                          {"config", {{"remote_path", root + "/tmp/s01.sock"}, {"local_path", root + "/tmp/c01.sock"}}}};
  };
  const nlohmann::json doc = {{"name", "jev-ab"}, {"left", port(a)}, {"right", port(b)}};
  const auto created = api.json("POST", "/api/links", doc.dump());
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump() << fabric->stderr_text();
  const auto r = api.call("PUT", "/api/links/" + id + "/start");
  ASSERT_EQ(r.status, 200) << r.body << fabric->stderr_text();

  EXPECT_TRUE(FrameCrosses(a, b)) << Slurp(a + "/process.log") << Slurp(b + "/process.log") << fabric->stderr_text();
  EndPair(runners);
}

}  // namespace
}  // namespace pkg::jevrunner
