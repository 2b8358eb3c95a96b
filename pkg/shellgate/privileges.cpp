#include "pkg/shellgate/privileges.h"

#include <grp.h>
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
  if (uid != 0 && ::setuid(0) == 0) {
    error = "root rights could be taken back after the switch";
    return false;
  }
  return true;
}

}  // namespace shellgate
