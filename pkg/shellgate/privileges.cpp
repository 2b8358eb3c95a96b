/*
 * Switches the process to a given user and group, and makes a private folder for that user
 * beforehand. DropPrivileges reads the ids and groups back after setting them; PrepareLogFolder
 * does its checks and changes through one open descriptor, so they concern the same directory even
 * if the path is renamed meanwhile.
 */
#include "pkg/shellgate/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace shellgate {

bool DropPrivileges(uid_t uid, gid_t gid, std::string& error) {
  if (::setgroups(0, nullptr) != 0) {
    error = fmt::format("setgroups: {}", std::strerror(errno));
    return false;
  }
  if (::setresgid(gid, gid, gid) != 0) {
    error = fmt::format("setresgid {}: {}", gid, std::strerror(errno));
    return false;
  }
  // Last, because giving up root here also takes away the right to change groups.
  if (::setresuid(uid, uid, uid) != 0) {
    error = fmt::format("setresuid {}: {}", uid, std::strerror(errno));
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
      eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
    error = "user or group ids are not the ones asked for after the switch";
    return false;
  }
  if (::getgroups(0, nullptr) != 0) {
    error = "supplementary groups are left after the switch";
    return false;
  }
  // Tried for real: success means root is still within reach. Skipped for uid 0, where it would
  // succeed anyway.
  if (uid != 0 && ::setuid(0) == 0) {
    error = "root rights could be taken back after the switch";
    return false;
  }
  return true;
}

bool PrepareLogFolder(const std::string& path, uid_t uid, gid_t gid, std::string& error) {
  // An existing entry is no error yet; the open and the owner check decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = fmt::format("mkdir {}: {}", path, std::strerror(errno));
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("{}: {}", path, std::strerror(errno == ELOOP ? ENOTDIR : errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_uid != uid && st.st_uid != 0) {
    error = fmt::format("{} belongs to another account ({})", path, st.st_uid);
    ok = false;
  }
  if (ok) {
    // As root this hands it over; as its owner already, it only needs the mode.
    if (st.st_uid != uid || st.st_gid != gid) ::fchown(fd, uid, gid);
    ::fchmod(fd, 0700);
    // The results of fchown and fchmod are not looked at; this second fstat decides. A leftover
    // mode of 0750 gives 050 under the mask and is refused.
    ok = ::fstat(fd, &st) == 0 && st.st_uid == uid && (st.st_mode & 077) == 0;
    if (!ok) error = fmt::format("{} cannot be made {}'s alone", path, uid);
  }
  ::close(fd);
  return ok;
}

}  // namespace shellgate
