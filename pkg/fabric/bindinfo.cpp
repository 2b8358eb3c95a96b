/*
 * Turns interface names, an API address and a group name into the values of a BindInfo.
 * NewBindInfo resolves the local interface, the remote interface and the group in turn and stops
 * at the first failure. The API address comes last and yields no error, since unusable text is
 * replaced by defaults. Interface addresses are read once, so later changes to them are not seen.
 */
#include "pkg/fabric/bindinfo.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <vector>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace {

// Loopback and link-local addresses pass. Multicast is recognised by its top four bits, 1110,
// which means a first byte of 224 to 239.
bool UsableV4(const in_addr& a) {
  std::uint32_t h = ntohl(a.s_addr);
  if (h == 0 || h == 0xffffffffu) return false;  // unspecified, broadcast
  if ((h >> 28) == 0xe) return false;            // multicast
  return true;
}

bool UsableV6(const in6_addr& a) {
  return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
}

// Counts the set bits, which is the prefix length for a contiguous mask: bytes 255, 255, 255, 0
// give 24. Only the log line uses the result.
int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Splits "host:port", "[host]:port" and ":port"; false when the text has no port part or too
// many colons for an unbracketed host.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    // For "[a:b]:80" close is 4, so host is the 3 characters from position 1, "a:b", and port
    // starts at position 6, "80".
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  // "a:b:80" is refused here, while ":80" passes with an empty host.
  if (host.find(':') != std::string::npos) return false;
  port = s.substr(colon + 1);
  return true;
}

}  // namespace

AddressResult getFirstAddrForInterface(const std::string& name, bool ipv6) {
  if (if_nametoindex(name.c_str()) == 0) {
    std::string err = "no such network interface " + name;
    pkg::kit::log::Error("Interface name not found: {}", err);
    return {{}, err};
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::string err = "cannot list interface addresses";
    pkg::kit::log::Error("Interface name not found: {}", err);
    return {{}, err};
  }
  // The error is set up front and replaced on a match, so a walk that finds nothing returns it.
  AddressResult out{{}, fmt::format("no global unicast found for interface {}", name)};
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || name != it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET && !ipv6) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (!UsableV4(sa->sin_addr)) continue;
      inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (!UsableV6(sa->sin6_addr)) continue;
      bool mapped = IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr);
      // Skips both mismatches: a mapped address when IPv6 is wanted and a real IPv6 address when
      // IPv4 is. A mapped one is then printed in IPv4 form from its last 4 bytes.
      if (mapped == ipv6) continue;  // a mapped address counts as IPv4
      if (mapped) {
        inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], text, sizeof text);
      } else {
        inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
      }
    } else {
      continue;
    }
    KLOG_V(2, "interface {}: {}/{}", name, text, PrefixLen(it->ifa_netmask));
    out = {text, std::nullopt};
    // Leaves the loop and not the function, so that the list is still freed.
    break;
  }
  freeifaddrs(list);
  return out;
}

std::pair<std::string, int> parseListenAddress(const std::string& address) {
  // Malformed text falls back to loopback: the API has no authentication of its own.
  const std::string fallback = fmt::format("127.0.0.1:{}", kDefaultAPIPort);
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    pkg::kit::log::Warning("address {}: missing port in address, using default: {}", address,
                           fallback);
    return {fallback, kDefaultAPIPort};
  }
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit without an error, so "80x" is caught only by comparing
  // p with the end. Port 0 is accepted.
  if (!port.empty() && ec == std::errc() && p == port.data() + port.size() && n >= 0 &&
      n <= 65535) {
    return {address, n};
  }
  // A plain host survives a bad port: "h:70000" and "h:" both become "h:8080", not the loopback
  // fallback.
  return {host + fmt::format(":{}", kDefaultAPIPort), kDefaultAPIPort};
}

BindInfoResult NewBindInfo(const std::string& local, const std::string& remote,
                           const std::string& apiAddress, bool localIPv6, bool remoteIPv6,
                           const std::string& unixSockGroup) {
  pkg::kit::log::Info("local: '{}' remote: '{}' api: '{}' use IPv6: local: '{}' remote: '{}' unix: '{}'",
                      local, remote, apiAddress, localIPv6, remoteIPv6, unixSockGroup);
  BindInfoResult r;
  auto l = getFirstAddrForInterface(local, localIPv6);
  if (l.error) return {{}, "local interface: " + *l.error};
  auto rm = getFirstAddrForInterface(remote, remoteIPv6);
  if (rm.error) return {{}, "remote interface: " + *rm.error};

  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  // An unknown group can come back as rc 0 with found null, so both are tested. The entry's
  // strings live in buf, and only the number is copied out.
  int rc = getgrnam_r(unixSockGroup.c_str(), &g, buf.data(), buf.size(), &found);
  if (rc != 0 || !found) {
    return {{}, fmt::format("unix socket group: group: unknown group {}", unixSockGroup)};
  }
  r.info.UnixSockGid = found->gr_gid;

  auto [api, port] = parseListenAddress(apiAddress);
  r.info.APIaddress = api;
  r.info.Port = port;
  r.info.LocalBindAddress = l.address;
  r.info.RemoteBindAddress = rm.address;
  r.info.LocalBindZone = local;
  r.info.RemoteBindZone = remote;
  r.info.LocalUseIPv6 = localIPv6;
  r.info.RemoteUseIPv6 = remoteIPv6;
  return r;
}

}  // namespace pkg::fabric
