/*
 * Decides whether a forwarded port may lead to a given address. OfInterface takes a snapshot of an
 * interface's IPv4 addresses and prefix lengths, and Refuse parses the text and tests it against
 * them. All values are in host order, so masks made by shifting apply directly.
 */
#include "pkg/portkeep/nat_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace pkg::portkeep {

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string s(text);
  in_addr a{};
  // inet_pton takes exactly four decimal parts, no leading zeros' octal reading, no blanks.
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

NatNetworks NatNetworks::OfInterface(const std::string& iface) {
  std::vector<Ipv4Net> nets;
  ifaddrs* list = nullptr;
  // On failure the set is empty, and Refuse then turns every address down.
  if (::getifaddrs(&list) != 0) return NatNetworks();
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    const std::uint32_t m = mask != nullptr ? ntohl(mask->sin_addr.s_addr) : 0xffffffffu;
    nets.push_back({ntohl(addr->sin_addr.s_addr), __builtin_popcount(m)});
  }
  ::freeifaddrs(list);
  return NatNetworks(std::move(nets));
}

std::optional<std::string> NatNetworks::Refuse(std::string_view address) const {
  const auto a = ParseIpv4(address);
  if (!a) return "not an IPv4 address";
  for (const auto& n : nets_) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; 24 gives
    // 0xffffff00.
    const std::uint32_t mask = n.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - n.prefix);
    if ((*a & mask) != (n.own & mask)) continue;
    if (*a == n.own) return "the bridge's own address";
    // A /31 has no network or broadcast address; a /32 holds only the bridge's own.
    if (n.prefix <= 30 && (*a == (n.own & mask) || *a == ((n.own & mask) | ~mask))) {
      return "a network or broadcast address";
    }
    return std::nullopt;
  }
  return "not on a network of the NAT bridge";
}

}  // namespace pkg::portkeep
