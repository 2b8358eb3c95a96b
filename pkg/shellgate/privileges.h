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

}  // namespace shellgate
