#pragma once
// Zero-copy decoder of the frames the address learner looks at: Ethernet, ARP, IPv4, IPv6,
// UDP, DHCPv4, DHCPv6, ICMPv6 and ICMPv6 neighbour solicitation/advertisement. Every layer
// record holds spans into the captured bytes, so a decode result is valid only until the
// capture's next read. Every length is checked before it is used; a header that does not fit
// is a decoding error, while a next layer without a decoder (TCP, a VLAN tag, ...) simply ends
// the decoding.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/snooper/address.h"

namespace pkg::snooper {

enum class Layer : uint8_t {
  kEthernet,
  kArp,
  kIPv4,
  kIPv6,
  kUdp,
  kDhcpv4,
  kDhcpv6,
  kIcmpv6,
  kNeighborSolicitation,
  kNeighborAdvertisement,
};
const char* LayerName(Layer l);

struct EthernetLayer {
  Bytes dst, src;
  uint16_t ether_type = 0;
  Bytes payload;
};

struct ArpLayer {
  static constexpr uint16_t kRequest = 1;
  static constexpr uint16_t kReply = 2;
  static constexpr uint16_t kHwEthernet = 1;
  static constexpr uint16_t kProtoIPv4 = 0x0800;
  uint16_t hw_type = 0, proto_type = 0, operation = 0;
  Bytes sender_hw, sender_proto, target_hw, target_proto;
};

struct IPv4Layer {
  Bytes src, dst;
  uint8_t protocol = 0;
  bool fragment = false;  // a fragment other than a whole datagram: its payload is not decoded
  Bytes payload;
};

struct IPv6Layer {
  Bytes src, dst;
  uint8_t next_header = 0;
  Bytes payload;
};

struct UdpLayer {
  uint16_t src_port = 0, dst_port = 0;
  Bytes payload;
};

// One DHCP option as it stands in the frame.
struct DhcpOption {
  uint8_t code = 0;
  Bytes data;
};

struct Dhcpv4Layer {
  uint8_t op = 0, hw_type = 0, hw_len = 0;
  uint32_t xid = 0;
  Bytes client_ip, your_ip, server_ip, relay_ip;
  Bytes client_hw;  // hw_len bytes of the chaddr field
  Bytes options;    // validated option area, up to (not including) the end option

  // The first option with this code; pads are skipped.
  std::optional<DhcpOption> Find(uint8_t code) const;
  // "[Option(53:1) Option(51:4) ...]": code and data length of every option.
  std::string OptionsText() const;
};

struct Dhcpv6Layer {
  uint8_t msg_type = 0;
  uint32_t xid = 0;  // 24 bits
  Bytes options;
};

struct Icmpv6Layer {
  static constexpr uint8_t kNeighborSolicitation = 135;
  static constexpr uint8_t kNeighborAdvertisement = 136;
  uint8_t type = 0, code = 0;
  Bytes payload;
};

struct NeighborSolicitationLayer {
  Bytes target;
  Bytes options;
};

struct NeighborAdvertisementLayer {
  uint8_t flags = 0;
  Bytes target;
  Bytes options;
};

// The decoder set of one capture worker: its layer records are reused for every frame. The
// analysis result of the last frame lives here too (see analysis.h).
class ParsedLayers {
 public:
  explicit ParsedLayers(std::vector<Oui> ouis = {});

  // Decodes one frame. Returns nullptr on success (also when decoding stopped at a layer it has
  // no decoder for) or a static text naming what did not fit.
  const char* Decode(Bytes frame);

  std::span<const Layer> layers() const { return {decoded_.data(), count_}; }
  bool Has(Layer l) const;

  EthernetLayer eth;
  ArpLayer arp;
  IPv4Layer ip4;
  IPv6Layer ip6;
  UdpLayer udp;
  Dhcpv4Layer dhcp4;
  Dhcpv6Layer dhcp6;
  Icmpv6Layer icmp6;
  NeighborSolicitationLayer ns;
  NeighborAdvertisementLayer na;

  // Analysis result (filled by Analyze).
  bool found = false;  // the frame teaches a MAC
  bool dhcp = false;   // it is a DHCPv4 message
  Bytes ip, mac;
  bool check_oui = false;
  std::vector<Oui> ouis;

 private:
  void Push(Layer l) { decoded_[count_++] = l; }
  const char* DecodeEthernet(Bytes b);
  const char* DecodeArp(Bytes b);
  const char* DecodeIPv4(Bytes b);
  const char* DecodeIPv6(Bytes b);
  const char* DecodeUdp(Bytes b, bool over_ipv4);
  const char* DecodeDhcpv4(Bytes b);
  const char* DecodeDhcpv6(Bytes b);
  const char* DecodeIcmpv6(Bytes b);

  std::array<Layer, 8> decoded_{};
  size_t count_ = 0;
};

}  // namespace pkg::snooper
