/*
 * Starts a program, hands its pipe or terminal ends to a ChildProcess, and later collects how it
 * ended. Start chooses the child's three standard descriptors, then takes posix_spawn when no
 * option needs work inside the child, and fork with ExecChild otherwise. Once a ChildProcess
 * exists, Reap is the one place that calls waitpid and fills status_; WaitFor polls it and the
 * destructor uses it to leave no zombie. Reap and Kill share mu_, so a kill can't hit a pid that
 * has been collected.
 */
#include "pkg/kit/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pkg::kit {

namespace {

// Resetting to -1 makes a second close harmless, which the cleanup lambdas and the destructor rely
// on.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child side of a fork: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(const ChildOptions& o, int in, int out, int err, char* const* argv,
                            char* const* envp, int report_fd, pid_t parent) {
  // The chain stops at the first step that fails, with its errno in e. The order matters: setsid
  // comes before taking the terminal, since only a session leader can, and groups and gid change
  // before uid, since the right to change them may go with it.
  int e = 0;
  if (o.own_process_group && ::setpgid(0, 0) != 0) {
    e = errno;
  } else if (o.pty && (::setsid() < 0 || ::ioctl(in, TIOCSCTTY, 0) != 0)) {
    e = errno;
  } else if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    e = errno;
  } else if (o.cwd_fd >= 0 && ::fchdir(o.cwd_fd) != 0) {
    e = errno;
  } else if (o.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*o.gid) != 0)) {
    e = errno;
  } else if (o.uid && ::setuid(*o.uid) != 0) {
    e = errno;
  } else if (o.parent_death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) {
    e = errno;
  } else if (o.parent_death_signal != 0 && ::getppid() != parent) {
    // The parent ended before the signal was armed: the child would outlive it unwatched.
    e = ESRCH;
  } else if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    e = errno;
  } else {
    for (int fd : o.inherit_fds) {
      if (::fcntl(fd, F_SETFD, 0) != 0) {
        e = errno;
        break;
      }
    }
    if (e != 0) {
      [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(o.program.c_str(), argv, envp);
    e = errno;
  }
  // A successful exec closes report_fd instead, so the parent reads either this errno or end of
  // file.
  [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

// Signal 9 gives "signal: SIGKILL"; a signal without a known abbreviation is given by number.
std::string ChildStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("signal: SIG{}", name) : fmt::format("signal: {}", signal);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildOptions& o, std::string& error) {
  // The error number is passed in because closing descriptors first could change errno.
  auto fail = [&](const char* what, int e) {
    error = fmt::format("{} {}: {}", what, o.program, std::strerror(e));
    return nullptr;
  };
  // Ends held by the child; ours stay close-on-exec.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail("open /dev/null for", errno);
  // Closes what Start still holds: everything after a failure, only the child's ends and /dev/null
  // after success, since ends handed over are set to -1.
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &devnull}) CloseFd(*fd);
  };
  int pty_master = -1, pty_slave = -1;
  auto close_pty = [&] {
    CloseFd(pty_master);
    CloseFd(pty_slave);
  };
  if (o.pty) {
    char name[128];
    pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0 ||
        ::ptsname_r(pty_master, name, sizeof name) != 0 ||
        (pty_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      int e = errno;
      close_pty();
      CloseFd(devnull);
      return fail("pseudo-terminal for", e);
    }
    struct winsize ws {};
    ws.ws_row = o.pty->rows;
    ws.ws_col = o.pty->cols;
    ::ioctl(pty_master, TIOCSWINSZ, &ws);
  }
  const bool pipe_in = o.pipe_stdin && o.stdin_fd < 0 && !o.inherit_stdio && !o.pty;
  const bool pipe_out = o.pipe_stdout && !o.inherit_stdio && !o.pty;
  if ((pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    cleanup();
    close_pty();
    return fail("pipe for", e);
  }
  int child_in = pipe_in ? in_pipe[0] : o.stdin_fd >= 0 ? o.stdin_fd : devnull;
  int child_out = pipe_out ? out_pipe[1] : o.stdout_fd >= 0 ? o.stdout_fd : devnull;
  if (o.inherit_stdio) {
    child_in = 0;
    child_out = 1;
  }
  // child_out is final here except for a pty, so merging follows a pipe, stdout_fd or inherited
  // output alike. inherit_stdio by itself does not cover standard error.
  int child_err = o.merge_stderr ? child_out : o.stderr_fd >= 0 ? o.stderr_fd : devnull;
  if (o.pty) child_in = child_out = child_err = pty_slave;

  // argv and envp point into these strings, so the vectors are filled first and left alone until
  // the child has started; growth would move the strings.
  std::vector<std::string> args_store;
  args_store.push_back(o.program);
  args_store.insert(args_store.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = o.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* envv = o.env.empty() ? environ : envp.data();

  pid_t pid = -1;
  if (!o.uid && !o.gid && !o.pty && o.cwd_fd < 0 && o.inherit_fds.empty() && !o.own_process_group &&
      o.parent_death_signal == 0 && o.cwd.empty()) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto 0-2 clears close-on-exec on the copies only.
    posix_spawn_file_actions_adddup2(&fa, child_in, 0);
    posix_spawn_file_actions_adddup2(&fa, child_out, 1);
    posix_spawn_file_actions_adddup2(&fa, child_err, 2);
    // posix_spawn returns the error number rather than setting errno.
    int rc = ::posix_spawn(&pid, o.program.c_str(), &fa, nullptr, argv.data(), envv);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      cleanup();
      return fail("fork/exec", rc);
    }
  } else {
    // posix_spawn cannot change credentials: fork, drop them, exec; a pipe reports a failure.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      int e = errno;
      cleanup();
      close_pty();
      return fail("pipe for", e);
    }
    // Taken before the fork, for the child to compare with getppid().
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) ExecChild(o, child_in, child_out, child_err, argv.data(), envv, report[1], parent);
    int fork_errno = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      cleanup();
      close_pty();
      return fail("fork/exec", fork_errno);
    }
    int child_errno = 0;
    ssize_t n;
    // Blocks until the child execs or reports. Our write end must be closed by now, or end of file
    // would not come.
    do {
      n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int st;
      // The child is exiting after its report; collecting it here leaves no zombie.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      cleanup();
      close_pty();
      return fail("fork/exec", child_errno);
    }
  }

  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  if (pipe_in) {
    child->stdin_fd_ = in_pipe[1];
    in_pipe[1] = -1;
  }
  if (pipe_out) {
    child->stdout_fd_ = out_pipe[0];
    out_pipe[0] = -1;
  }
  child->pty_fd_ = pty_master;
  pty_master = -1;
  // With our copy of the child's side open, reads on the controller side would not notice that the
  // child has gone.
  CloseFd(pty_slave);
  // Only we reap this pid, so it still names our child here.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  cleanup();
  return child;
}

// Closing the descriptors first gives the child its end of input. The kill has to precede the
// blocking Reap, which could otherwise wait without end.
ChildProcess::~ChildProcess() {
  CloseStdin();
  CloseStdout();
  ClosePty();
  if (!Reap(false)) {
    Kill();
    Reap(true);
  }
  CloseFd(pidfd_);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }
void ChildProcess::CloseStdout() { CloseFd(stdout_fd_); }
void ChildProcess::ClosePty() { CloseFd(pty_fd_); }

bool ChildProcess::SetWindowSize(unsigned short rows, unsigned short cols) {
  if (pty_fd_ < 0) return false;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  return ::ioctl(pty_fd_, TIOCSWINSZ, &ws) == 0;
}

// True once status_ is known. The lock spans waitpid and the store, so Kill sees either an
// uncollected pid or a status. A blocking call holds it for the whole wait.
bool ChildProcess::Reap(bool block) {
  std::lock_guard lock(mu_);
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ChildStatus s;
  if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored): nothing more can be known.
    s.exited = true;
    s.code = -1;
  } else if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else {
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  status_ = s;
  return true;
}

std::optional<ChildStatus> ChildProcess::WaitFor(std::chrono::steady_clock::time_point deadline) {
  // Polling keeps Kill() usable from another thread while someone waits.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (Reap(false)) {
      std::lock_guard lock(mu_);
      return status_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The pause doubles from 1 ms to at most 20 ms and is cut short at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

// The latest time point is not reached, so the optional holds a value.
ChildStatus ChildProcess::Wait() { return *WaitFor(std::chrono::steady_clock::time_point::max()); }

void ChildProcess::Kill() {
  // A reaped pid may belong to someone else by now.
  std::lock_guard lock(mu_);
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace pkg::kit
