#include "orvek_core/core_driver/program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::core_driver {

namespace {

using common::RuntimeError;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Kills and reaps the child unless it was reaped already; runs on every way out.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool try_reap() {
    if (reaped) return true;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
    return reaped;
  }
};

std::string read_capped(int fd, std::size_t cap) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  std::array<char, 4096> buf{};
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

common::Awaitable<ProgramResult> run_program(std::vector<std::string> argv, RunOptions options) {
  namespace asio = boost::asio;
  if (argv.empty()) throw RuntimeError("no program to run");
  auto ex = co_await asio::this_coro::executor;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw RuntimeError(std::string("pipe: ") + std::strerror(errno));
  Fd out_read(pipe_fds[0]);
  Fd out_write(pipe_fds[1]);
  Fd err_file(::memfd_create("orvek-stderr", MFD_CLOEXEC));
  if (err_file.fd < 0) throw RuntimeError(std::string("memfd_create: ") + std::strerror(errno));
  // Descriptors 3, 4, ... are where the program finds the passed descriptors; move ours out of
  // the way first so the dup2 below always creates a fresh, inheritable descriptor.
  std::vector<Fd> pass(options.pass_fds.size());
  for (std::size_t i = 0; i < pass.size(); ++i) {
    pass[i].fd = ::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, static_cast<int>(10 + pass.size()));
    if (pass[i].fd < 0) throw RuntimeError(std::string("dup: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_file.fd, 2);
  for (std::size_t i = 0; i < pass.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, pass[i].fd, static_cast<int>(3 + i));
  posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + pass.size()));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so a kill also reaches whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string path_env = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string lang_env = "LC_ALL=C";
  std::array<char*, 3> env{path_env.data(), lang_env.data(), nullptr};

  Child child;
  int rc = ::posix_spawn(&child.pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    throw RuntimeError("cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  ::close(out_write.release());
  pass.clear();

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  asio::posix::stream_descriptor reader(ex, out_read.release());
  asio::steady_timer timer(ex);
  // The timer kills the program when the time is up; the kill ends its output, which ends the
  // read loop below.
  auto timed_out = std::make_shared<bool>(false);
  timer.expires_at(deadline);
  // An aborted wait (the timer cancelled or destroyed) touches nothing of this frame.
  timer.async_wait([timed_out, pid = child.pid, r = &reader](const boost::system::error_code& ec) {
    if (!ec) {
      *timed_out = true;
      ::kill(-pid, SIGKILL);
      r->cancel();
    }
  });
  std::array<char, 8192> buf{};
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf),
                                                    asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (result.out.size() + n > options.max_stdout) {
        result.output_truncated = true;
        ::kill(-child.pid, SIGKILL);
        break;
      }
      result.out.append(buf.data(), n);
    }
    if (ec) break;  // end of output (or a read failure): the program is done writing
  }
  reader.close();
  // Output closed; the program exits right after. Poll briefly, bounded by the same deadline.
  asio::steady_timer poll(ex);
  while (!child.try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *timed_out = true;
      ::kill(-child.pid, SIGKILL);
    }
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::use_awaitable);
  }
  timer.cancel();
  result.timed_out = *timed_out;
  if (WIFEXITED(child.status)) result.exit_code = WEXITSTATUS(child.status);
  if (WIFSIGNALED(child.status)) result.term_signal = WTERMSIG(child.status);
  result.err = read_capped(err_file.fd, options.max_stderr);
  co_return result;
}

}  // namespace orvek_core::core_driver
