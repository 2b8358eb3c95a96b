#pragma once
// The file-system side of a unix-socket listener: the path check, stale files, mode and group.
// Linux has all of it; on Windows the server offers TCP listeners only and these report that.
#include <optional>
#include <string>

#include <sys/types.h>

namespace pkg::net::socket_file {

// Empty when `path` may be bound: it fits a socket address and nothing answers on a socket
// file there (a stale one is removed). Otherwise the listen error text.
std::string Prepare(const std::string& path);
// Looks up the group name (empty: keep the file's group) before anything is bound.
std::string CheckGroup(const std::string& group);
// After bind: chmod and chown (to `group`, when set). On failure the file is removed again.
std::string SetAccess(const std::string& path, std::optional<mode_t> mode, const std::string& group);
// " (directory /run/x does not exist)" when the socket's directory is missing, else empty.
std::string MissingDirectoryNote(const std::string& path);
// Removes the socket file; a missing file is fine.
void Remove(const std::string& path);

}  // namespace pkg::net::socket_file
