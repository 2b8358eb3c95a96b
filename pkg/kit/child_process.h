#pragma once
// A child program with pipes on its standard input and output.
//
//   ChildOptions o{.program = "/usr/bin/prog", .args = {"-x"}};
//   std::string err;
//   auto child = ChildProcess::Start(o, err);  // null and `err` set on failure
//   ::write(child->stdin_fd(), ...); child->CloseStdin();
//   ... read child->stdout_fd() until 0 ...
//   auto st = child->WaitFor(std::chrono::steady_clock::now() + 5s);
//
// Both pipe ends held here are close-on-exec, so a later child does not inherit them (a
// stdin pipe inherited elsewhere would never see its end of file). Standard error goes to the
// given descriptor or to /dev/null. With a uid or gid the child drops to it (supplementary
// groups cleared) before the program starts; this needs the privilege to do so.
//
// With `pty` the child starts in a session of its own on a new pseudo-terminal, which becomes
// its controlling terminal and its standard input, output and error; pty_fd() is the
// controller side. Every child has a pidfd (pidfd()) that becomes readable when it ends, so an
// event loop can wait for it among other descriptors.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pkg::kit {

struct ChildOptions {
  std::string program;            // absolute path; not looked up in PATH
  std::vector<std::string> args;  // after argv[0] (which is the program path)
  int stderr_fd = -1;             // -1: /dev/null
  bool pipe_stdin = true;         // false: /dev/null
  bool pipe_stdout = true;        // false: stdout_fd, or /dev/null when that is -1
  int stdout_fd = -1;
  // Standard input and output are this process's own (a program that takes over the
  // terminal); pipe_stdin, pipe_stdout and stdout_fd are then not used.
  bool inherit_stdio = false;
  // Standard error goes wherever standard output goes (the pipe, stdout_fd or /dev/null), so
  // the two arrive interleaved as the program writes them; stderr_fd is then not used.
  bool merge_stderr = false;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Environment; empty: the parent's.
  std::vector<std::string> env;
  // Start on a new pseudo-terminal of this size (stdio options are then not used).
  struct WindowSize {
    unsigned short rows = 24;
    unsigned short cols = 80;
  };
  std::optional<WindowSize> pty;
  // Standard input read from this descriptor instead of a pipe (-1: as pipe_stdin says).
  int stdin_fd = -1;
  // The child's working directory, given as an open directory descriptor (fchdir before exec),
  // so a name checked through that descriptor cannot be swapped for another directory.
  int cwd_fd = -1;
  // Descriptors the child keeps under the same numbers (close-on-exec cleared in the child).
  std::vector<int> inherit_fds;
  // Start in a process group of its own (its id is the child's pid), so a terminal's signals and
  // a signal to the parent's group do not reach it.
  bool own_process_group = false;
  // Signal the child gets when the thread that started it ends (0: none). Set after the id
  // change, which would clear it.
  int parent_death_signal = 0;
  // Working directory of the child; empty: the parent's.
  std::string cwd;
};

// How a child ended.
struct ChildStatus {
  bool exited = false;    // ended by itself: `code` is valid
  int code = 0;           // exit status
  int signal = 0;         // the signal that ended it, when not `exited`
  bool ok() const { return exited && code == 0; }
  // "exit status 1", "signal: killed".
  std::string Text() const;
};

class ChildProcess {
 public:
  // Starts the program; null with `error` ("fork/exec /x: No such file or directory") on failure.
  static std::unique_ptr<ChildProcess> Start(const ChildOptions& opts, std::string& error);
  ~ChildProcess();  // closes the pipes; kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }    // -1 once closed or when not piped
  int stdout_fd() const { return stdout_fd_; }  // -1 once closed or when not piped
  void CloseStdin();
  void CloseStdout();
  // The pseudo-terminal's controller side (close-on-exec); -1 without `pty` or once closed.
  int pty_fd() const { return pty_fd_; }
  void ClosePty();
  // Sets the pseudo-terminal's size (the child gets SIGWINCH); false without one.
  bool SetWindowSize(unsigned short rows, unsigned short cols);
  // Readable once the child has ended (close-on-exec); -1 when the kernel has no pidfds.
  int pidfd() const { return pidfd_; }

  // Waits for the child to end until `deadline`; nullopt when it is still running then.
  // Once it has ended, every call returns the same status.
  std::optional<ChildStatus> WaitFor(std::chrono::steady_clock::time_point deadline);
  ChildStatus Wait();
  // Sends SIGKILL to a child that has not been reaped yet. Safe from any thread.
  void Kill();

 private:
  ChildProcess() = default;
  bool Reap(bool block);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int pty_fd_ = -1;
  int pidfd_ = -1;
  std::mutex mu_;  // guards status_ against Kill from another thread
  std::optional<ChildStatus> status_;
};

}  // namespace pkg::kit
