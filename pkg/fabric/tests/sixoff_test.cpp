// sixoff as a real program on dummy devices of a test namespace, and the fabric's keeper of
// the sixoff process against a stand-in sudo.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/fabric/fabric.h"
#include "pkg/fabric/sixoff.h"
#include "pkg/fabric/sysctl_helper.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/child_process.h"
#include "pkg/kit/log.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened reads as "", not as an error, so a missing file and an empty one
// look alike here; tests that must tell them apart use fs::exists.
std::string SixoffReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SixoffRun {
  // Stays -1 when the child did not start, did not end in time or did not exit by itself, so it
  // matches no exit code a test expects.
  int status = -1;
  std::string err;
  std::string out;
};

// Runs the built sixoff with the input on its standard input.
SixoffRun RunSixoff(const std::string& input, std::vector<std::string> args = {}) {
  // Both outputs go to files, not pipes: nobody reads them while the input is being written, and a
  // full pipe could block the child and this function on each other.
  char tmpl[] = "/tmp/sixoff-err-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  char outTmpl[] = "/tmp/sixoff-out-XXXXXX";
  int outFd = ::mkstemp(outTmpl);
  pkg::kit::ChildOptions o{.program = SIXOFF_BINARY, .args = std::move(args), .stderr_fd = errFd,
                           .pipe_stdout = false, .stdout_fd = outFd};
  std::string e;
  auto child = pkg::kit::ChildProcess::Start(o, e);
  SixoffRun r;
  if (!child) {
    r.err = e;
  } else {
    std::size_t off = 0;
    // A pipe may take only part of a long input per call, so the loop carries on from off. On an
    // error it gives up and leaves the verdict to the exit status.
    while (off < input.size()) {
      ssize_t n = ::write(child->stdin_fd(), input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // The end of input is what lets sixoff finish; without it the wait below would run its full 10
    // seconds.
    child->CloseStdin();
    auto st = child->WaitFor(std::chrono::steady_clock::now() + 10s);
    r.status = st && st->exited ? st->code : -1;
    r.err = SixoffReadFile(tmpl);
    r.out = SixoffReadFile(outTmpl);
  }
  ::close(errFd);
  ::unlink(tmpl);
  ::close(outFd);
  ::unlink(outTmpl);
  return r;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Resuming one character after each match would also count overlapping ones.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SixoffName, AcceptsOnlyTheGeneratedForm) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The rule these cases pin down: lowercase "lnk" and then 1 to 12 accepted characters.
  // "lnkabcdefghijkl" has 12 and is 15 long, the longest interface name Linux takes; one more
  // letter is refused.
  for (const Case& c : {Case{"lnkabc12345-de", true}, Case{"lnka", true}, Case{"lnk6ba7b814l9d", true},
                        Case{"lnk", false}, Case{"lnkabcdefghijklm", false}, Case{"LNKabc", false},
                        Case{"tap0", false}, Case{"", false}, Case{"lnkabc\r", false}, Case{"lnk../x", false},
                        Case{"lnkABC", false}, Case{"lnkabcdefghijkl", true}}) {
    EXPECT_EQ(SixoffNameAccepted(c.name), c.ok) << c.name;
  }
}

class SixoffProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("sixoff writes below /proc/sys/net in a namespace of the test's own");
    ns_ = std::make_unique<tests::support::TestNetns>("sixoff" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    // New devices take their flag from conf.default, so each dummy starts at 0 and a later 1 can
    // only come from a write.
    ASSERT_TRUE(ns_->Exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=0"));
    // The refused names exist as devices too, so a flag still at 0 shows the name check at work
    // and not a missing device.
    for (const char* d : {"lnkabc12345-de", "lnkabc", "tap0", "LNKabc"}) {
      dummies_.push_back(std::make_unique<tests::support::Dummy>(d));
      ASSERT_TRUE(dummies_.back()->ok()) << d;
    }
  }
  static std::string Flag(const std::string& dev) {
    return SixoffReadFile("/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6");
  }
  std::unique_ptr<tests::support::TestNetns> ns_;
  // Declared after ns_, so the dummies are destroyed before the namespace object.
  std::vector<std::unique_ptr<tests::support::Dummy>> dummies_;
};

TEST_F(SixoffProgramTest, WritesAcceptedNamesAndSkipsTheRest) {
  const std::string longLine(100 * 1024, 'a');
  // The good name comes after all the bad ones and the missing device, which proves that neither a
  // skip nor a failed write ends the run. The unfinished last line is a valid name, yet its flag
  // must stay 0.
  const std::string input = "lnk\nlnkabcdefghijklm\nLNKabc\ntap0\n\nlnkabc\r\nlnk../x\n" + longLine +
                            "\nlnkmissing\nlnkabc12345-de\nlnkabc";
  SixoffRun r = RunSixoff(input);
  // Skipped items and a failed write still leave the exit code at 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Flag("lnkabc12345-de"), "1\n");
  for (const char* d : {"lnkabc", "tap0", "LNKabc"}) EXPECT_EQ(Flag(d), "0\n") << d;
  // lnk, the 13-character suffix, LNKabc, tap0, the empty line, CR, the dot-slash, the long
  // line; the last line has no line feed and says nothing.
  EXPECT_EQ(Count(r.err, "Item mismatched validation pattern, was skipped"), 8u) << r.err;
  EXPECT_EQ(Count(r.err, "Failed to write item lnkmissing: "), 1u) << r.err;
  // With the count above, this shows that the missing device is the only failed write.
  EXPECT_EQ(Count(r.err, "Failed to write item"), 1u) << r.err;
}

TEST_F(SixoffProgramTest, BannerExitCodesAndEmptyInput) {
  SixoffRun empty = RunSixoff("");
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.err.find("\n>>> Quelm2 Sysctl writer\ncontrol same procfs flag for all items read from stdin\n\n"
                           "sixoff 1.0.0"),
            std::string::npos)
      << empty.err;
  EXPECT_NE(empty.err.find("\nWill push text to disable_ipv6 for items under /proc/sys/net/ipv6/conf: 1\n"),
            std::string::npos)
      << empty.err;
  // A help request prints the usage on standard output and does nothing else.
  SixoffRun help = RunSixoff("", {"-h"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 matches only at the very start, so nothing may come before the usage.
  EXPECT_EQ(help.out.rfind("\n\nUsage:\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err.find("Will push text"), std::string::npos) << help.err;
  EXPECT_EQ(RunSixoff("", {"-nosuchflag"}).status, 2);
  // Other arguments are ignored.
  EXPECT_EQ(RunSixoff("lnkabc\n", {"extra"}).status, 0);
  // The same name as in the test above, but ended by a line feed, so this time it is written.
  EXPECT_EQ(Flag("lnkabc"), "1\n");
}

// A stand-in for sudo, first in PATH: it records its arguments per run and then behaves as the
// test's mode list says for that run (default: collect the names it is sent).
class SysctlHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the daemon: a helper that is gone answers a write with EPIPE, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/sysctl-helper-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Run n takes line n of "modes"; no such line means the default. exec replaces the shell, so
    // the helper's child is the sleep or cat itself. "closed" shuts its input before it creates
    // closed.n, so that file proves the reading end is gone.
    const std::string script = R"(#!/bin/sh
dir=$(dirname "$0")
n=$(( $(cat "$dir/runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/runs"
printf '%s\n' "$@" > "$dir/args.$n"
mode=$(sed -n "${n}p" "$dir/modes" 2>/dev/null)
case "$mode" in
  closed) exec 0<&- ; : > "$dir/closed.$n" ; exec sleep 30 ;;
  stall) exec sleep 30 ;;
  *) exec cat >> "$dir/names" ;;
esac
)";
    // The temporary stream closes at the end of the statement; Linux refuses to execute a file
    // still open for writing.
    std::ofstream(dir_ + "/sudo") << script;
    ::chmod((dir_ + "/sudo").c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void modes(const std::string& lines) { std::ofstream(dir_ + "/modes") << lines; }
  std::string file(const std::string& name) const { return SixoffReadFile(dir_ + "/" + name); }

  std::string dir_, oldPath_;
};

TEST_F(SysctlHelperTest, RunsSudoWithExactArgumentsAndSendsOneLinePerName) {
  pkg::kit::log::Capture cap;
  ProcessSysctlHelper h;
  h.start();
  EXPECT_TRUE(h.enabled());
  h.disableIPv6("lnkaaa");
  // The helper passes on even a name sixoff would refuse; the check is sixoff's.
  h.disableIPv6("tap0");
  // Stopping comes before the file checks, as cat may not have copied the names until it ends.
  h.stop();
  EXPECT_EQ(file("args.1"), "-n\n/usr/local/bin/sixoff\n");
  EXPECT_EQ(file("names"), "lnkaaa\ntap0\n");
  EXPECT_EQ(file("runs"), "1\n");
  EXPECT_TRUE(cap.contains("enabled sysctl helper"));
  EXPECT_TRUE(cap.contains("sysctl channel opened"));
  EXPECT_TRUE(cap.contains("sending lnkaaa to sysctl helper"));
  EXPECT_TRUE(cap.contains("stopped sysctl helper"));
}

TEST_F(SysctlHelperTest, FailedStartDisablesTheHelperForGood) {
  pkg::kit::log::Capture cap;
  ProcessSysctlHelper h({.sudo = dir_ + "/no-such-sudo"});
  h.start();
  EXPECT_FALSE(h.enabled());
  EXPECT_TRUE(cap.contains("sysctl (/usr/local/bin/sixoff) failed: ")) << cap.lines().back().text;
  h.disableIPv6("lnkaaa");
  EXPECT_FALSE(cap.contains("sending lnkaaa"));
  EXPECT_FALSE(fs::exists(dir_ + "/runs"));
}

TEST_F(SysctlHelperTest, FailedWriteRestartsAndSendsTheSameNameAgain) {
  // Only run 1 has a mode, so the restarted process collects names.
  modes("closed\n");
  pkg::kit::log::Capture cap;
  ProcessSysctlHelper h({.stopWait = 1000ms});
  h.start();
  // The first process has closed its input: the write fails however soon it comes.
  ASSERT_TRUE(testing::Eventually([this] { return fs::exists(dir_ + "/closed.1"); }, 20000ms));
  h.disableIPv6("lnkbbb");
  // The new process has taken the name before it is stopped (a slow machine starts it late).
  EXPECT_TRUE(testing::Eventually([this] { return file("names") == "lnkbbb\n"; }, 20000ms));
  h.stop();
  // Two runs mean exactly one restart.
  EXPECT_EQ(file("runs"), "2\n");
  EXPECT_EQ(file("args.2"), "-n\n/usr/local/bin/sixoff\n");
  EXPECT_EQ(file("names"), "lnkbbb\n");
  EXPECT_TRUE(cap.contains("failed writing to sysctl helper: ")) << cap.lines().size();
  // Unlike a failed start, a failed write leaves the helper enabled.
  EXPECT_TRUE(h.enabled());
}

TEST_F(SysctlHelperTest, StalledReaderMissesTheDeadlineInsteadOfHanging) {
  // The stalled process keeps its input open without reading, so the write neither fails nor
  // completes and only the deadline can end it.
  modes("stall\n");
  pkg::kit::log::Capture cap;
  ProcessSysctlHelper h({.writeDeadline = 1000ms, .stopWait = 300ms});
  h.start();
  // Longer than a pipe holds: the stalled reader leaves the write waiting for room.
  const std::string name(100 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  h.disableIPv6(name);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  h.stop();
  EXPECT_TRUE(cap.contains("failed writing to sysctl helper: write did not complete within 1000 ms"));
  EXPECT_TRUE(cap.contains("failed waiting on sysctl helper: "));
  // The second run gets the name from its first byte; whatever the first pipe had taken is not
  // missing from it.
  EXPECT_EQ(file("names"), name + "\n");
}

TEST_F(SysctlHelperTest, NoSysctlFlagStartsNothing) {
  Error err;
  auto f = Fabric::NewFabric(testing::LoopbackBindInfo(), nullptr, err);
  ASSERT_TRUE(f);
  auto helper = std::make_unique<ProcessSysctlHelper>();
  // The fabric takes ownership below, so this pointer is good only while f lives.
  ProcessSysctlHelper* h = helper.get();
  f->setSysctlHelper(std::move(helper));
  f->Start(true);
  // A name sent to a helper that was not started must not launch it either.
  h->disableIPv6("lnkccc");
  f->Exit();
  EXPECT_FALSE(h->enabled());
  EXPECT_FALSE(fs::exists(dir_ + "/runs"));
}

}  // namespace
}  // namespace pkg::fabric
