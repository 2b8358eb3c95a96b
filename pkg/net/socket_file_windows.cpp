/*
 * Refuses every unix-socket path in Prepare with an error text that names it, while the other
 * functions report success or do nothing.
 */
#include "pkg/net/socket_file.h"

namespace pkg::net::socket_file {

std::string Prepare(const std::string& path) {
  return "listen unix " + path + ": unix sockets are not served on Windows";
}

std::string CheckGroup(const std::string& /*group*/) { return {}; }

std::string SetAccess(const std::string& /*path*/, std::optional<mode_t> /*mode*/,
                      const std::string& /*group*/) {
  return {};
}

std::string MissingDirectoryNote(const std::string& /*path*/) { return {}; }

void Remove(const std::string& /*path*/) {}

}  // namespace pkg::net::socket_file
