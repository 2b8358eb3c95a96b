/*
 * Readies a unix socket's path before the bind and sets the file's mode and group after it,
 * through plain system calls. The functions share no state, and those that can fail return an
 * error text, with an empty string for success. Prepare has to run before bind, which fails when
 * the path already exists, and SetAccess after it, because it works on the file that bind creates.
 */
#include "pkg/net/socket_file.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pkg::net::socket_file {

namespace {

// A socket file is stale only when nothing answers on it: a connect that reaches a listener
// (or finds its backlog full) means another process serves it, and that file is left alone.
// Anything else at the path that is not a live socket is removed. Returns an error text, or
// empty when the path is free.
std::string RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fmt::format("listen unix {}: stat: {}", path, std::strerror(errno));
  }
  if (S_ISSOCK(st.st_mode)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fmt::format("listen unix {}: socket: {}", path, std::strerror(errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Prepare has already checked that the path is shorter than sun_path, so the copy fits and the
    // zeroed struct supplies the final NUL.
    std::memcpy(a.sun_path, path.data(), path.size());
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
      return fmt::format(
          "listen unix {}: bind: address already in use (another process answers on it; left in place)",
          path);
    }
    // Only a refused connect or a file that has meanwhile gone counts as stale. An error such as
    // EACCES proves nothing, so the file stays.
    if (err != ECONNREFUSED && err != ENOENT) {
      return fmt::format("listen unix {}: cannot tell whether the socket is in use: {}", path,
                         std::strerror(err));
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fmt::format("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string Prepare(const std::string& path) {
  // With Linux's 108-byte sun_path, the longest path accepted is 107 bytes, which leaves one for
  // the NUL.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fmt::format("listen unix {}: bind: socket path empty or longer than {} bytes", path,
                       sizeof(sockaddr_un::sun_path) - 1);
  }
  return RemoveStaleSocket(path);
}

std::string CheckGroup(const std::string& group) {
  if (group.empty() || ::getgrnam(group.c_str()) != nullptr) return {};
  return fmt::format("group: unknown group {}", group);
}

std::string SetAccess(const std::string& path, std::optional<mode_t> mode, const std::string& group) {
  if (mode && ::chmod(path.c_str(), *mode) != 0) {
    // The text is built before the unlink, which may overwrite errno.
    std::string err = fmt::format("chmod {}: {}", path, std::strerror(errno));
    ::unlink(path.c_str());
    return err;
  }
  if (group.empty()) return {};
  struct group* g = ::getgrnam(group.c_str());
  if (!g) {
    ::unlink(path.c_str());
    return fmt::format("group: unknown group {}", group);
  }
  // An owner of -1 leaves the file's user unchanged.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
    std::string err = fmt::format("chown {}: {}", path, std::strerror(errno));
    ::unlink(path.c_str());
    return err;
  }
  return {};
}

std::string MissingDirectoryNote(const std::string& path) {
  auto slash = path.rfind('/');
  // "a.sock" gives ".", "/a.sock" gives "/" and "/run/x/a.sock" gives "/run/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  return fmt::format(" (directory {} does not exist)", dir);
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace pkg::net::socket_file
