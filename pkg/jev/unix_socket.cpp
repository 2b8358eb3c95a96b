/*
 * Both public calls go through one function, which checks the path, makes a close-on-exec datagram
 * socket and then binds or connects it. The caller owns the returned descriptor; on failure
 * nothing stays open.
 */
#include "pkg/jev/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pkg::jev {

namespace {

bool Address(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero: with the 108-byte field of Linux, 107 characters is
  // the longest path. The zeroed structure supplies that byte.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

int Open(const std::string& path, bool bind, std::string& error) {
  const char* op = bind ? "listen" : "dial";
  const char* call = bind ? "bind" : "connect";
  sockaddr_un a;
  if (!Address(path, a)) {
    error = fmt::format("{} unixgram {}: invalid path length", op, path);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = fmt::format("{} unixgram {}: socket: {}", op, path, std::strerror(errno));
    return -1;
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  const int rc = bind ? ::bind(fd, sa, sizeof a) : ::connect(fd, sa, sizeof a);
  if (rc != 0) {
    // The text is built before the close, which could change errno.
    error = fmt::format("{} unixgram {}: {}: {}", op, path, call, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int BindUnixgram(const std::string& path, std::string& error) { return Open(path, true, error); }
int DialUnixgram(const std::string& path, std::string& error) { return Open(path, false, error); }

}  // namespace pkg::jev
