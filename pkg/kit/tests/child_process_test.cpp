#include "pkg/kit/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace pkg::kit {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::unique_ptr<ChildProcess> Shell(const std::string& script, ChildOptions o = {}) {
  o.program = "/bin/sh";
  o.args = {"-c", script};
  std::string err;
  auto c = ChildProcess::Start(o, err);
  EXPECT_TRUE(c) << err;
  return c;
}

TEST(ChildProcess, PipesCarryInputAndOutputAndStderrIsDiscarded) {
  auto c = Shell("echo to-stderr >&2; tr a-z A-Z");
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->stdin_fd(), "hello\n", 6), 6);
  c->CloseStdin();
  EXPECT_EQ(c->stdin_fd(), -1);
  EXPECT_EQ(ReadAll(c->stdout_fd()), "HELLO\n");
  auto st = c->Wait();
  EXPECT_TRUE(st.ok()) << st.Text();
}

TEST(ChildProcess, StderrGoesToTheGivenDescriptor) {
  char path[] = "/tmp/child_err_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ChildOptions o;
  o.stderr_fd = fd;
  o.pipe_stdin = false;
  auto c = Shell("echo oops >&2", o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdin_fd(), -1);
  EXPECT_TRUE(c->Wait().ok());
  ::close(fd);
  int rd = ::open(path, O_RDONLY);
  EXPECT_EQ(ReadAll(rd), "oops\n");
  ::close(rd);
  ::unlink(path);
}

TEST(ChildProcess, MergedStderrArrivesInOrderOnTheOutputPipe) {
  // A given stderr_fd is overridden: the merged output is one stream.
  char path[] = "/tmp/child_err_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ChildOptions o;
  o.merge_stderr = true;
  o.stderr_fd = fd;
  o.pipe_stdin = false;
  auto c = Shell("echo one; echo two >&2; echo three; echo four >&2", o);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(c->stdout_fd()), "one\ntwo\nthree\nfour\n");
  EXPECT_TRUE(c->Wait().ok());
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
  ::unlink(path);
}

TEST(ChildProcess, ExitStatusAndSignalAreReported) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", true, 0, "exit status 0"},
      {"exit 3", true, 3, "exit status 3"},
      {"kill -TERM $$", false, 0, "signal: SIGTERM"},
  };
  for (const auto& tc : cases) {
    auto c = Shell(tc.script);
    ASSERT_TRUE(c);
    auto st = c->Wait();
    EXPECT_EQ(st.exited, tc.exited) << tc.script;
    if (tc.exited) {
      EXPECT_EQ(st.code, tc.code) << tc.script;
    }
    EXPECT_EQ(st.Text(), tc.text);
    // A second wait returns the same status without waiting.
    auto again = c->WaitFor(std::chrono::steady_clock::now());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Text(), tc.text);
  }
}

TEST(ChildProcess, WaitForTimesOutAndKillEndsTheChild) {
  auto c = Shell("exec sleep 30");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->WaitFor(std::chrono::steady_clock::now() + 50ms));
  c->Kill();
  auto st = c->WaitFor(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->Text(), "signal: SIGKILL");
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  for (bool drop : {false, true}) {
    ChildOptions o;
    o.program = "/nonexistent/prog";
    if (drop) o.uid = ::getuid();
    std::string err;
    auto c = ChildProcess::Start(o, err);
    EXPECT_FALSE(c);
    EXPECT_EQ(err, "fork/exec /nonexistent/prog: No such file or directory");
  }
}

TEST(ChildProcess, OurPipeEndsAreNotInheritedByLaterChildren) {
  // If the second child inherited the first one's stdin pipe, the first would never see EOF.
  auto first = Shell("cat");
  ASSERT_TRUE(first);
  auto second = Shell("exec sleep 30");
  ASSERT_TRUE(second);
  first->CloseStdin();
  auto st = first->WaitFor(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
  // The destructor kills and reaps the sleeping one.
}

// A child that takes over the terminal (a console client started from a menu) reads and writes
// the parent's own standard input and output, which here are a pseudo-terminal.
TEST(ChildProcess, InheritedStandardInputAndOutput) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved_in = ::dup(0), saved_out = ::dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::fflush(stdout);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ChildOptions o;
  o.inherit_stdio = true;
  o.pipe_stdin = true;  // not used with inherit_stdio
  auto c = Shell("test -t 0 && test -t 1 && echo oops >&2 && read line && echo \"got $line\"", o);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ::close(slave);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdin_fd(), -1);
  EXPECT_EQ(c->stdout_fd(), -1);
  ASSERT_EQ(::write(master, "hi\n", 3), 3);
  auto st = c->WaitFor(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->Text();
  // The terminal echoed the typed line, then the child's answer; standard error went nowhere.
  EXPECT_EQ(ReadAll(master), "hi\r\ngot hi\r\n");  // read until the terminal hangs up
  ::close(master);
}

// A terminal session's program: its own session on a new pseudo-terminal that is its
// controlling terminal (so /dev/tty opens), sized as asked and resized later; the environment is
// exactly the given entries; the pidfd says when it ended.
TEST(ChildProcess, StartsOnANewPseudoTerminal) {
  ChildOptions o;
  o.pty = ChildOptions::WindowSize{.rows = 33, .cols = 101};
  o.env = {"TERM=dumb", "ONLY=this"};
  auto c = Shell("stty size; echo ctty >/dev/tty; env | sort | tr '\\n' ' '; echo; "
                 "read line; stty size; echo oops >&2; exit 4", o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdin_fd(), -1);
  EXPECT_EQ(c->stdout_fd(), -1);
  ASSERT_GE(c->pty_fd(), 0);
  ASSERT_GE(c->pidfd(), 0);
  std::string out;
  char buf[256];
  while (out.find("dumb \r\n") == std::string::npos) {  // the first half is out: resize now
    ssize_t n = ::read(c->pty_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(c->SetWindowSize(40, 120));
  ASSERT_EQ(::write(c->pty_fd(), "go\n", 3), 3);
  pollfd p{.fd = c->pidfd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  auto st = c->WaitFor(std::chrono::steady_clock::now());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 4);
  out += ReadAll(c->pty_fd());  // until the terminal hangs up
  // sh adds PWD (and may add SHLVL/_): the point is that nothing of ours leaked in.
  EXPECT_NE(out.find("33 101\r\nctty\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ONLY=this"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
  EXPECT_NE(out.find("40 120\r\noops\r\n"), std::string::npos) << out;
}

TEST(ChildProcess, WindowSizeNeedsAPseudoTerminal) {
  auto c = Shell("exit 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pty_fd(), -1);
  EXPECT_FALSE(c->SetWindowSize(10, 10));
  EXPECT_GE(c->pidfd(), 0);
  EXPECT_TRUE(c->Wait().ok());
}

TEST(ChildProcess, RunsUnderAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ChildOptions o;
  o.uid = 65534;
  o.gid = 65534;
  auto c = Shell("id -u; id -g; id -G", o);
  ASSERT_TRUE(c);
  c->CloseStdin();
  EXPECT_EQ(ReadAll(c->stdout_fd()), "65534\n65534\n65534\n");
  EXPECT_TRUE(c->Wait().ok());
}

TEST(ChildProcess, OwnProcessGroupAndWorkingDirectory) {
  ChildOptions o;
  o.own_process_group = true;
  o.cwd = "/usr";
  auto c = Shell("echo $$; cut -d' ' -f5 /proc/$$/stat; pwd", o);
  ASSERT_TRUE(c);
  c->CloseStdin();
  std::istringstream in(ReadAll(c->stdout_fd()));
  std::string pid, pgid, cwd;
  in >> pid >> pgid >> cwd;
  EXPECT_EQ(pid, std::to_string(c->pid()));
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(cwd, "/usr");
  EXPECT_TRUE(c->Wait().ok());

  o.cwd = "/no/such/dir";
  std::string err;
  EXPECT_FALSE(ChildProcess::Start(o, err));
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST(ChildProcess, ParentDeathSignalOutlastsTheIdChange) {
  ChildOptions o;
  o.parent_death_signal = SIGKILL;
  o.pipe_stdin = false;
  if (::geteuid() == 0) {
    o.uid = 65534;  // the kernel clears the signal on a credential change: it is set after it
    o.gid = 65534;
  }
  std::unique_ptr<ChildProcess> c;
  // The signal follows the thread that started the child.
  std::thread([&] { c = Shell("exec sleep 30", o); }).join();
  ASSERT_TRUE(c);
  const auto st = c->WaitFor(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(st) << "the child outlived its starter";
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace pkg::kit

namespace pkg::kit {
namespace {

TEST(ChildProcess, MergedOutputStdinDescriptorWorkingDirectoryAndInheritedDescriptors) {
  char dir[] = "/tmp/child_cwd_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/marker";
  ::close(::open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
  const int dirfd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  char in_path[] = "/tmp/child_in_XXXXXX";
  const int in = ::mkstemp(in_path);
  ASSERT_EQ(::write(in, "from-file\n", 10), 10);
  ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
  // Held like the working directory: close-on-exec, kept only because it is named.
  const int held = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int not_named = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);

  ChildOptions o;
  o.merge_stderr = true;
  o.stdin_fd = in;
  o.cwd_fd = dirfd;
  o.inherit_fds = {held};
  const std::string script = "cat; echo err >&2; ls; ls /proc/self/fd/" + std::to_string(held) +
                             "/; [ -e /proc/self/fd/" + std::to_string(not_named) + " ] && echo leaked; echo out";
  auto c = Shell(script, o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdin_fd(), -1);
  EXPECT_EQ(ReadAll(c->stdout_fd()), "from-file\nerr\nmarker\nmarker\nout\n");
  EXPECT_TRUE(c->Wait().ok());
  // Our copies stay close-on-exec.
  EXPECT_EQ(::fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  o.cwd_fd = in;  // not a directory: the start fails and says why
  std::string err;
  EXPECT_FALSE(ChildProcess::Start(o, err));
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;

  for (int fd : {dirfd, in, held, not_named}) ::close(fd);
  ::unlink(in_path);
  ::unlink(marker.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace pkg::kit
