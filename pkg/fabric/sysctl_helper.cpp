/*
 * Keeps one child process, started through sudo, and feeds it interface names over its standard
 * input. disableIPv6 starts the child when there is none, writes a line under a deadline, and
 * after a failed write stops it and tries once more. The public methods take mu_, and those ending
 * in Locked rely on it being held. Success means only that the pipe took the line, not that the
 * child has acted on it.
 */
#include "pkg/fabric/sysctl_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

// The program's path as the shell would find it.
std::string SysctlLookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: in "/usr/bin::/bin" the second one is tried
    // as "./sudo".
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  // Nothing found is not reported here; the bare name goes on to ChildProcess::Start.
  return name;
}

}  // namespace

ProcessSysctlHelper::ProcessSysctlHelper() : ProcessSysctlHelper(Options{}) {}
ProcessSysctlHelper::ProcessSysctlHelper(Options o) : opts_(std::move(o)) {}

ProcessSysctlHelper::~ProcessSysctlHelper() {
  std::lock_guard lk(mu_);
  stopLocked();
}

bool ProcessSysctlHelper::enabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

void ProcessSysctlHelper::start() {
  std::lock_guard lk(mu_);
  enabled_ = true;
  log::Info("enabled sysctl helper");
  (void)startHelperLocked();
}

Error ProcessSysctlHelper::startHelperLocked() {
  pkg::kit::ChildOptions co;
  co.program = SysctlLookPath(opts_.sudo);
  // With -n sudo fails instead of asking for a password.
  co.args = {"-n", opts_.program};
  co.pipe_stdin = true;
  co.pipe_stdout = false;
  co.stdout_fd = 1;
  co.stderr_fd = 2;
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(co, err);
  // The pipe is written without blocking: a sixoff that stops reading must not hold the
  // caller (and the fabric mutex it holds) for longer than the write deadline.
  if (child && ::fcntl(child->stdin_fd(), F_SETFL, ::fcntl(child->stdin_fd(), F_GETFL) | O_NONBLOCK) != 0) {
    err = std::strerror(errno);
    child.reset();
  }
  if (!child) {
    // Later disableIPv6 calls then return at once, until start sets it again.
    enabled_ = false;
    std::string text = fmt::format("sysctl ({}) failed: {}", opts_.program, err);
    log::Error("{}", text);
    return text;
  }
  command_ = std::move(child);
  log::Info("sysctl channel opened");
  return std::nullopt;
}

// A failure may leave part of a line in the pipe, so the caller must drop this child: a further
// name would be joined to the remainder.
bool ProcessSysctlHelper::writeLocked(const std::string& line, std::string& err) {
  const int fd = command_->stdin_fd();
  // Set once for the whole line, so partial writes don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + opts_.writeDeadline;
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = std::strerror(errno);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds: 0.7 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) {
      err = fmt::format("write did not complete within {} ms", opts_.writeDeadline.count());
      return false;
    }
    // The result isn't needed, as the next write shows whether there is room, an error or a
    // timeout.
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void ProcessSysctlHelper::disableIPv6(const std::string& name) {
  std::lock_guard lk(mu_);
  // One restart per name: a helper that fails every write would otherwise hold the fabric
  // mutex in an endless loop of restarts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!enabled_) return;
    // An Error holding a value means failure, so true here is a failed start.
    if (!command_ && startHelperLocked()) return;
    log::Info("sending {} to sysctl helper", name);
    std::string err;
    if (writeLocked(name + "\n", err)) return;
    log::Error("failed writing to sysctl helper: {}", err);
    stopLocked();
  }
  log::Error("sysctl helper did not take {}: IPv6 stays on there", name);
}

void ProcessSysctlHelper::stop() {
  std::lock_guard lk(mu_);
  stopLocked();
}

void ProcessSysctlHelper::stopLocked() {
  if (!command_) return;
  // sixoff ends at the end of its input.
  command_->CloseStdin();
  // An empty result means the child was still running at the deadline; it is then killed and
  // reaped.
  auto st = command_->WaitFor(std::chrono::steady_clock::now() + opts_.stopWait);
  if (!st) {
    command_->Kill();
    log::Error("failed waiting on sysctl helper: {}",
               fmt::format("did not end within {} ms, killed", opts_.stopWait.count()));
    (void)command_->Wait();
  } else if (!st->ok()) {
    log::Error("failed waiting on sysctl helper: {}", st->Text());
  } else {
    log::Info("stopped sysctl helper");
  }
  // Cleared however the child ended, so the next disableIPv6 starts a new one; enabled_ is left as
  // it was.
  command_.reset();
}

}  // namespace pkg::fabric
