/*
 * Runs a program on a new pseudo-terminal so that a test can type at it and read its screen. The
 * constructor opens the terminal and forks; the parent keeps the master side, set non-blocking.
 * Output enters out_ only through ReadSome, which WaitFor, Mark and Wait call, so Since shows just
 * what these have read. Wait reaps the child and stores status_, which tells the destructor
 * whether there is still a process to kill.
 */
#include "cmd/linehall/tests/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace linehall::testing {

PtySession::PtySession(Options opts) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 100;
  int slave = -1;
  std::array<char, 128> name{};
  if (::openpty(&master_, &slave, name.data(), nullptr, &ws) != 0) throw std::runtime_error("openpty");
  slave_name_ = name.data();

  std::vector<std::string> argv_s{opts.binary};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s;
  for (auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env_s.push_back(std::string(pass) + "=" + v);
  }
  // These pointers refer into argv_s and env_s, so neither may change from here until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(slave);
    ::close(master_);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
}

PtySession::~PtySession() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtySession::ReadSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    // Ends the loop once the terminal is drained (EAGAIN) as well as on end or error.
    if (n <= 0) return;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

bool PtySession::WaitFor(std::string_view needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searching again from the mark finds text split across two reads.
    if (out_.find(needle, mark_) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ReadSome(20);
  }
}

std::string PtySession::Since() const { return out_.substr(mark_); }

void PtySession::Mark() {
  // Output already waiting must land before the mark, or the next WaitFor could match old text.
  ReadSome(0);
  mark_ = out_.size();
}

std::optional<int> PtySession::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137. A failed execve shows as 127.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ReadSome(20);  // keep the terminal drained so the program never blocks writing
  }
  // Collects what the program wrote just before it ended.
  ReadSome(0);
  return status_;
}

std::string PtySession::Stty() const {
  std::string out;
  // The slave is opened by name because the parent closed its own descriptor; an stty error lands
  // in the returned text.
  FILE* p = ::popen(("stty -a -F " + slave_name_ + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace linehall::testing
