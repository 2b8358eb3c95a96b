#pragma once
// The IPv4 networks configured on the NAT bridge. Node addresses come from what nodes claim in
// ARP and DHCP, so a forwarded port may only lead to a host address of one of these networks:
// never the bridge's own address, nor a network or broadcast address, nor anything elsewhere
// (the controller's other addresses, a management network).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::portkeep {

struct Ipv4Net {
  std::uint32_t own = 0;  // the interface's address, host order
  int prefix = 32;
};

class NatNetworks {
 public:
  NatNetworks() = default;
  explicit NatNetworks(std::vector<Ipv4Net> nets) : nets_(std::move(nets)) {}
  // The IPv4 addresses configured on the interface now (none when it has none or is missing).
  static NatNetworks OfInterface(const std::string& iface);

  // Why `address` may not be forwarded to, or none when it may.
  std::optional<std::string> Refuse(std::string_view address) const;
  const std::vector<Ipv4Net>& nets() const { return nets_; }

 private:
  std::vector<Ipv4Net> nets_;
};

// A strict dotted quad ("10.0.0.1"), host order; none for anything else.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

}  // namespace pkg::portkeep
