#pragma once
// Dropping the starting user's rights for good, after the host key and the listening socket
// have been opened with them.
#include <sys/types.h>

#include <string>

namespace shellgate {

// Clears the supplementary groups, then sets real, effective and saved group ids, then user
// ids; then checks that the ids are the targets, no supplementary group is left and (for a
// target other than root) root cannot be taken back. false with `error` otherwise: the caller
// must not serve.
bool DropPrivileges(uid_t uid, gid_t gid, std::string& error);

// Makes `path` a directory that only `uid` may write (owner uid:gid, mode 0700), before the
// rights are dropped: the menu keeps its users' logs and line histories there, where no other
// account can take a name first. An existing directory is taken over only when it is no link
// and belongs to `uid` or root. false with `error` otherwise.
bool PrepareLogFolder(const std::string& path, uid_t uid, gid_t gid, std::string& error);

}  // namespace shellgate
