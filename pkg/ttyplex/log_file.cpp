/*
 * Stamps console output, and creates, writes and deletes the per-key files for it. The stamper
 * touches no file: it appends to the caller's string and carries one flag from chunk to chunk, so
 * an instance must see its chunks in order. An empty log directory yields no path, which turns
 * wiping into a no-op.
 */
#include "pkg/ttyplex/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::ttyplex {

std::string getTimestamp(std::int64_t ms) { return fmt::format("|{:010d}|", ms); }

void LineStamper::Stamp(std::string_view chunk, const std::function<std::int64_t()>& elapsedMs,
                        std::string& out) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::size_t len = nl == std::string_view::npos ? chunk.size() : nl + 1;
    // From a line start, "a\nb" gives stamp, "a\n", stamp, "b" and leaves the flag false, so a
    // following "c\n" continues that line unstamped.
    if (atLineStart_) out += getTimestamp(elapsedMs());
    out.append(chunk.substr(0, len));
    atLineStart_ = nl != std::string_view::npos;
    chunk.remove_prefix(len);
  }
}

std::optional<std::string> getConsoleLogFilename(const std::string& logDir,
                                                 const kit::Uuid& key) {
  if (logDir.empty()) return std::nullopt;
  return logDir + "/" + key.String();
}

int openConsoleLog(const std::string& path, bool truncate, const kit::Uuid& key, bool& created) {
  struct stat st {};
  bool existed = true;
  // lstat examines a link itself, so even a dangling one counts as existing. Errors other than
  // ENOENT also leave existed true, and the open is still tried.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      existed = false;
    } else {
      kit::log::Error("EstablishDevice {}: stat logfile: {}", key.String(), std::strerror(errno));
    }
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    kit::log::Error("EstablishDevice {}: open logfile: {}", key.String(), std::strerror(errno));
    created = false;
    return -1;
  }
  created = !existed;
  return fd;
}

void writeAllIgnoringErrors(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write loops on with the remainder; a zero return ends the loop, which would
    // otherwise spin.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void wipeConsoleLog(const std::string& logDir, const kit::Uuid& key) {
  const auto path = getConsoleLogFilename(logDir, key);
  if (!path) return;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    kit::log::Warning("failed wipe console key {}: {}", key.String(), std::strerror(errno));
  }
}

}  // namespace pkg::ttyplex
