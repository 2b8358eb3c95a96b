#pragma once
// Where the fabric's UDP listeners bind, the API address and the group of its unix sockets;
// built once at start-up and shared read-only afterwards.
#include <string>
#include <utility>

#include "pkg/fabric/types.h"

namespace pkg::fabric {

struct BindInfo {
  int Port = 0;                   // API port; also the remote mux's UDP port
  std::string APIaddress;         // [host]:port the API listens on
  std::string LocalBindAddress;   // for UDP ports whose peer is a loopback address
  std::string LocalBindZone;      // the local interface's name (IPv6 zone)
  std::string RemoteBindAddress;  // for every other UDP port and the remote mux
  std::string RemoteBindZone;
  bool LocalUseIPv6 = false;
  bool RemoteUseIPv6 = false;
  unsigned UnixSockGid = 0;
};

struct BindInfoResult {
  BindInfo info;
  Error error;
};
BindInfoResult NewBindInfo(const std::string& local, const std::string& remote,
                           const std::string& apiAddress, bool localIPv6, bool remoteIPv6,
                           const std::string& unixSockGroup);

// The first usable address (global or link-local unicast, or loopback) of the wanted family on
// the interface, as text without prefix.
struct AddressResult {
  std::string address;
  Error error;
};
AddressResult getFirstAddrForInterface(const std::string& name, bool ipv6);

// Splits the API address; on malformed text it falls back to the loopback default.
std::pair<std::string, int> parseListenAddress(const std::string& address);

inline constexpr int kDefaultAPIPort = 8080;

}  // namespace pkg::fabric
