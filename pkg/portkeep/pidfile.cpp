/*
 * Keeps a file with the daemon's pid and uses it to detect an instance that is already running.
 * Check reads and parses the file, looks the pid up under /proc, and then either refuses or
 * unlinks the file and calls Create. Failures come back as a Status whose text names the
 * operation, the path and the system's reason.
 */
#include "pkg/portkeep/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pkg::portkeep {

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// The whole file, read without following a symbolic link; errno on failure.
int readFile(const std::string& path, std::string& out) {
  // A symbolic link as the last path component makes open fail with ELOOP, which Check reports as
  // an error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  char buf[256];
  ssize_t n;
  // A pid file is a number and a line feed; more than a few hundred bytes is garbage already.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
  // Saved before close, which may overwrite errno. Stopping at the size limit leaves n positive,
  // so an oversized file counts as read.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The result points into the caller's text, which must outlive it; a text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  const auto blank = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

}  // namespace

Status PidFile::Check() {
  std::string content;
  if (const int err = readFile(path_, content); err == ENOENT) {
    return Create();
  } else if (err != 0) {
    return Status::Fail(sysError("open", path_, err));
  }
  const std::string_view text = trim(content);
  long long pid = 0;
  // Parsing stops at the first character that is no digit: "42x" leaves end before the x and is
  // refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max()) {
    // A number read to its end but unusable, such as 0 or -5, is reported as out of range, like
    // one that overflows; "42x" and an empty file are invalid syntax.
    const char* why = ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size())
                          ? "value out of range"
                          : "invalid syntax";
    return Status::Fail(fmt::format("couldn't read pid from file: parsing \"{}\": {}", text, why));
  }
  struct stat st {};
  // Pids are reused, so a live process is not proof enough: its command line must also contain the
  // program's name.
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0) {
    std::string cmdline;
    (void)readFile(fmt::format("/proc/{}/cmdline", pid), cmdline);  // unreadable counts as empty
    if (cmdline.find(appname_) != std::string::npos) {
      return Status::Fail(fmt::format("{} already running, pid {}", appname_, pid));
    }
    log_->Warn("stale pid file, removing", {{"pidfile", path_}, {"pid", pid}});
  } else {
    log_->Warn("does not exist, removing", {{"pidfile", path_}, {"pid", pid}});
  }
  // A file that has vanished meanwhile is already the wanted state.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Status::Fail(sysError("remove", path_, errno));
  return Create();
}

Status PidFile::Create() {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Status::Fail(sysError("open", path_, errno));
  const std::string text = fmt::format("{}\n", ::getpid());
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  // A short write sets no errno, so it is reported as an I/O error.
  if (n != static_cast<ssize_t>(text.size())) return Status::Fail(sysError("write", path_, err != 0 ? err : EIO));
  return Ok();
}

Status PidFile::Remove() {
  log_->Debug("removing", {{"pidfile", path_}});
  // Unlike in Check, a missing file is a failure here.
  if (::unlink(path_.c_str()) != 0) return Status::Fail(sysError("remove", path_, errno));
  return Ok();
}

}  // namespace pkg::portkeep
