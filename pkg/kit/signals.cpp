/*
 * Turns asynchronous signals into bytes on a non-blocking pipe, so that ordinary code can wait for
 * them. The handler finds the pipe through a process-wide table indexed by signal number and
 * writes that number as one byte. Poll reads one byte back, and WaitFor sleeps in poll(2) between
 * such reads. Cancel shares the pipe with byte 0, which is no signal's number.
 */
#include "pkg/kit/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace pkg::kit {

namespace {

// Write end of the pipe of the StopSignals that catches each signal, plus one (0: none), so
// that the zero-initialised table means "nobody".
std::atomic<int> g_write_fd[NSIG];
std::mutex g_mu;  // guards installing and removing owners

void onSignal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  int fd = (sig > 0 && sig < NSIG) ? g_write_fd[sig].load() - 1 : -1;
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    // Non-blocking: a full pipe already holds a signal for the waiter.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void setDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    default: return "signal " + std::to_string(sig);
  }
}

StopSignals::StopSignals(std::initializer_list<int> sigs) : StopSignals(std::vector<int>(sigs)) {}

StopSignals::StopSignals(std::vector<int> sigs) : sigs_(std::move(sigs)) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  std::lock_guard lk(g_mu);
  for (int s : sigs_) {
    // Every signal is checked before one is installed, so a refusal leaves only the pipe to undo;
    // the destructor does not run when a constructor throws.
    if (s <= 0 || s >= NSIG || g_write_fd[s].load() != 0) {
      ::close(pipe_[0]);
      ::close(pipe_[1]);
      throw std::logic_error("signal " + std::to_string(s) + " cannot be caught here");
    }
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs_) {
    // The table entry precedes the handler; a signal arriving between the two would otherwise find
    // no pipe and be lost.
    g_write_fd[s].store(pipe_[1] + 1);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
    sigaddset(&set, s);
  }
  // A parent may have started us with them blocked.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  catching_ = true;
}

StopSignals::~StopSignals() {
  StopCatching();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::StopCatching() {
  std::lock_guard lk(g_mu);
  if (!catching_) return;
  for (int s : sigs_) {
    // The reverse order of installing: with the entry cleared first, a signal in between would
    // reach onSignal and vanish instead of taking its default action.
    setDefault(s);
    g_write_fd[s].store(0);
  }
  catching_ = false;
}

std::optional<int> StopSignals::Poll() {
  if (cancelled_.load()) return 0;
  unsigned char b = 0;
  ssize_t n = ::read(pipe_[0], &b, 1);
  if (n != 1) return std::nullopt;
  // Cancellation is sticky: later calls return 0 from the flag, even with signal bytes still
  // unread.
  if (b == 0) cancelled_.store(true);
  return static_cast<int>(b);
}

std::optional<int> StopSignals::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = Poll()) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (timeout.count() >= 0 && left.count() < 0) return std::nullopt;
    struct pollfd p {pipe_[0], POLLIN, 0};
    // The cast truncates, so 0.4 ms left becomes 0; adding 1 sleeps 1 ms instead of spinning. Long
    // waits are capped to fit an int, and the loop sleeps again until the deadline.
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r == 0 && timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline) {
      return Poll();
    }
  }
}

int StopSignals::Wait() { return *WaitFor(std::chrono::milliseconds(-1)); }

void StopSignals::Cancel() {
  // Set before the write, so a woken waiter sees it even when the pipe was too full for the byte.
  cancelled_.store(true);
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);
}

bool StopSignals::Cancelled() const { return cancelled_.load(); }

}  // namespace pkg::kit
