#pragma once
// Unix datagram sockets by path, with the error texts the router-image tools log
// ("listen unixgram /tmp/s01.sock: bind: Address already in use").
#include <string>

namespace pkg::jev {

// A socket bound at path (nothing is removed first); -1 with `error` set on failure.
int BindUnixgram(const std::string& path, std::string& error);
// A socket connected to path; -1 with `error` set on failure.
int DialUnixgram(const std::string& path, std::string& error);

}  // namespace pkg::jev
