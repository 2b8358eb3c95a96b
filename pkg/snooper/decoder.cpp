/*
 * Turns one captured frame into layer records by walking inwards from the Ethernet header, with
 * each decoder picking the next one from a type, protocol or port field. Between frames only the
 * layer count is reset, so a record left by an earlier frame stays readable and means something
 * only when Has reports its layer. A layer is pushed after its own checks pass, so an error text
 * can come back with the outer layers already listed. The DHCPv4 option lookups do no bounds
 * checks and rely on the option area having been validated during decoding.
 */
#include "pkg/snooper/decoder.h"

#include <fmt/format.h>

namespace pkg::snooper {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIPv6 = 0x86dd;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr uint32_t kDhcpMagic = 0x63825363;
// The 236 bytes of fixed fields plus the 4-byte magic cookie; the options start here.
constexpr size_t kDhcpv4FixedLen = 240;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift, because a promoted int would reach its sign bit for a
// first byte of 0x80 or more. Callers check that four bytes exist.
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool IsDhcpv4Port(uint16_t p) { return p == 67 || p == 68; }
bool IsDhcpv6Port(uint16_t p) { return p == 546 || p == 547; }

// ICMPv6 neighbour discovery options: type, length in units of 8 octets (0 is invalid).
const char* CheckNdOptions(Bytes b) {
  while (!b.empty()) {
    if (b.size() < 2) return "ICMPv6 option truncated";
    const size_t len = size_t{b[1]} * 8;
    // A zero length would leave the span unchanged and the loop would never end.
    if (len == 0) return "ICMPv6 option of length 0";
    if (len > b.size()) return "ICMPv6 option runs past the frame";
    b = b.subspan(len);
  }
  return nullptr;
}

}  // namespace

const char* LayerName(Layer l) {
  switch (l) {
    case Layer::kEthernet: return "Ethernet";
    case Layer::kArp: return "ARP";
    case Layer::kIPv4: return "IPv4";
    case Layer::kIPv6: return "IPv6";
    case Layer::kUdp: return "UDP";
    case Layer::kDhcpv4: return "DHCPv4";
    case Layer::kDhcpv6: return "DHCPv6";
    case Layer::kIcmpv6: return "ICMPv6";
    case Layer::kNeighborSolicitation: return "ICMPv6NeighborSolicitation";
    case Layer::kNeighborAdvertisement: return "ICMPv6NeighborAdvertisement";
  }
  return "Unknown";
}

// For the bytes 00 35 01 05, Find(53) steps over the pad, reads length 1 and returns the single
// byte 05. The returned data points into the frame.
std::optional<DhcpOption> Dhcpv4Layer::Find(uint8_t code) const {
  Bytes b = options;
  while (!b.empty()) {
    // A pad is a lone byte with no length after it, so it must be handled before b[1] is read.
    if (b[0] == 0) {
      b = b.subspan(1);
      continue;
    }
    // The area was validated at decode time: every option fits.
    const size_t len = b[1];
    if (b[0] == code) return DhcpOption{b[0], b.subspan(2, len)};
    b = b.subspan(2 + len);
  }
  return std::nullopt;
}

std::string Dhcpv4Layer::OptionsText() const {
  std::string s = "[";
  Bytes b = options;
  while (!b.empty()) {
    if (b[0] == 0) {
      b = b.subspan(1);
      continue;
    }
    const size_t len = b[1];
    if (s.size() > 1) s += ' ';
    s += fmt::format("Option({}:{})", b[0], len);
    b = b.subspan(2 + len);
  }
  return s + "]";
}

// Members are initialised in declaration order, and check_oui is declared before ouis, so the
// emptiness test sees the vector before it is moved from.
ParsedLayers::ParsedLayers(std::vector<Oui> o) : check_oui(!o.empty()), ouis(std::move(o)) {}

bool ParsedLayers::Has(Layer l) const {
  for (size_t i = 0; i < count_; ++i) {
    if (decoded_[i] == l) return true;
  }
  return false;
}

const char* ParsedLayers::Decode(Bytes frame) {
  count_ = 0;
  return DecodeEthernet(frame);
}

const char* ParsedLayers::DecodeEthernet(Bytes b) {
  if (b.size() < 14) return "Ethernet header truncated";
  eth.dst = b.subspan(0, 6);
  eth.src = b.subspan(6, 6);
  eth.ether_type = Be16(&b[12]);
  eth.payload = b.subspan(14);
  Push(Layer::kEthernet);
  switch (eth.ether_type) {
    case kEtherTypeArp: return DecodeArp(eth.payload);
    case kEtherTypeIPv4: return DecodeIPv4(eth.payload);
    case kEtherTypeIPv6: return DecodeIPv6(eth.payload);
    default: return nullptr;  // 802.1Q tags, LLC lengths and everything else end here
  }
}

const char* ParsedLayers::DecodeArp(Bytes b) {
  if (b.size() < 8) return "ARP header truncated";
  arp.hw_type = Be16(&b[0]);
  arp.proto_type = Be16(&b[2]);
  const size_t hl = b[4], pl = b[5];
  arp.operation = Be16(&b[6]);
  // Ethernet with IPv4 (hl 6, pl 4) needs 8 + 12 + 8 = 28 bytes. Bytes beyond the addresses, such
  // as Ethernet padding, are ignored.
  if (b.size() < 8 + 2 * hl + 2 * pl) return "ARP addresses truncated";
  size_t o = 8;
  arp.sender_hw = b.subspan(o, hl);
  o += hl;
  arp.sender_proto = b.subspan(o, pl);
  o += pl;
  arp.target_hw = b.subspan(o, hl);
  o += hl;
  arp.target_proto = b.subspan(o, pl);
  Push(Layer::kArp);
  return nullptr;
}

const char* ParsedLayers::DecodeIPv4(Bytes b) {
  if (b.size() < 20) return "IPv4 header truncated";
  if ((b[0] >> 4) != 4) return "IPv4 header with another version";
  // The low nibble counts 32-bit words: 5 means 20 bytes without options, 6 means 24.
  const size_t ihl = size_t{b[0] & 15u} * 4;
  if (ihl < 20) return "IPv4 header length below 20";
  if (ihl > b.size()) return "IPv4 options truncated";
  size_t total = Be16(&b[2]);
  if (total == 0) total = b.size();  // segmentation offload leaves the length zero
  if (total < ihl) return "IPv4 total length below header length";
  if (total > b.size()) total = b.size();  // a short capture: decode what is there
  const uint16_t frag = Be16(&b[6]);
  // The don't-fragment bit is masked out: 0x4000 gives false, 0x2000 (more fragments) gives true.
  ip4.fragment = (frag & 0x3fff) != 0;  // more-fragments flag or an offset
  ip4.protocol = b[9];
  ip4.src = b.subspan(12, 4);
  ip4.dst = b.subspan(16, 4);
  // The checks above keep total between ihl and b.size(), so the subtraction cannot wrap. Cutting
  // at total also drops Ethernet padding.
  ip4.payload = b.subspan(ihl, total - ihl);
  Push(Layer::kIPv4);
  // Later fragments carry no UDP header, so reading ports from them would yield payload bytes.
  // Stopping here counts as success.
  if (ip4.fragment) return nullptr;
  if (ip4.protocol == kProtoUdp) return DecodeUdp(ip4.payload, true);
  return nullptr;
}

const char* ParsedLayers::DecodeIPv6(Bytes b) {
  if (b.size() < 40) return "IPv6 header truncated";
  if ((b[0] >> 4) != 6) return "IPv6 header with another version";
  size_t plen = Be16(&b[4]);
  // The size check above keeps b.size() - 40 from wrapping. A payload length larger than the
  // capture is cut to what was captured.
  if (plen > b.size() - 40) plen = b.size() - 40;
  ip6.next_header = b[6];
  ip6.src = b.subspan(8, 16);
  ip6.dst = b.subspan(24, 16);
  ip6.payload = b.subspan(40, plen);
  Push(Layer::kIPv6);
  // Extension headers (hop-by-hop of MLD reports, fragments, ...) are not followed.
  if (ip6.next_header == kProtoIcmpv6) return DecodeIcmpv6(ip6.payload);
  if (ip6.next_header == kProtoUdp) return DecodeUdp(ip6.payload, false);
  return nullptr;
}

const char* ParsedLayers::DecodeUdp(Bytes b, bool over_ipv4) {
  if (b.size() < 8) return "UDP header truncated";
  udp.src_port = Be16(&b[0]);
  udp.dst_port = Be16(&b[2]);
  const size_t len = Be16(&b[4]);
  // The UDP length includes its 8-byte header. A value below 8 or beyond the data is not an error;
  // the payload then takes everything after the header.
  udp.payload = (len >= 8 && len <= b.size()) ? b.subspan(8, len - 8) : b.subspan(8);
  Push(Layer::kUdp);
  // The destination port decides first, then the source port. DHCPv4 is read only inside
  // IPv4 and DHCPv6 only inside IPv6: the learner needs the IP header of its own family.
  auto pick = [&](uint16_t port) -> int {
    if (IsDhcpv4Port(port)) return over_ipv4 ? 4 : -1;
    if (IsDhcpv6Port(port)) return over_ipv4 ? -1 : 6;
    return 0;
  };
  // A result of -1 means a DHCP port in the wrong IP family and ends the choice: destination 547
  // over IPv4 gives -1, so the source port is not consulted. Only 0, no DHCP port, falls through
  // to it.
  int kind = pick(udp.dst_port);
  if (kind == 0) kind = pick(udp.src_port);
  if (kind == 4) return DecodeDhcpv4(udp.payload);
  if (kind == 6) return DecodeDhcpv6(udp.payload);
  return nullptr;
}

const char* ParsedLayers::DecodeDhcpv4(Bytes b) {
  if (b.size() < kDhcpv4FixedLen) return "DHCPv4 message truncated";
  if (Be32(&b[236]) != kDhcpMagic) return "DHCPv4 magic cookie missing";
  dhcp4.op = b[0];
  dhcp4.hw_type = b[1];
  dhcp4.hw_len = b[2];
  // The client address is taken from the 16-byte field at offset 28, so a longer hw_len would
  // reach into the field behind it.
  if (dhcp4.hw_len > 16) return "DHCPv4 hardware address longer than 16 bytes";
  dhcp4.xid = Be32(&b[4]);
  dhcp4.client_ip = b.subspan(12, 4);
  dhcp4.your_ip = b.subspan(16, 4);
  dhcp4.server_ip = b.subspan(20, 4);
  dhcp4.relay_ip = b.subspan(24, 4);
  dhcp4.client_hw = b.subspan(28, dhcp4.hw_len);
  Bytes opts = b.subspan(kDhcpv4FixedLen);
  size_t o = 0;
  // Walks the options only to validate them. It stops at the end option or at the end of the data,
  // so a message without an end option is accepted, and o then marks the length of the checked
  // area.
  while (o < opts.size()) {
    const uint8_t code = opts[o];
    if (code == 255) break;
    if (code == 0) {
      ++o;
      continue;
    }
    // Makes sure the length byte exists before the next check reads it.
    if (o + 2 > opts.size()) return "DHCPv4 option truncated";
    if (o + 2 + opts[o + 1] > opts.size()) return "DHCPv4 option runs past the message";
    o += 2 + opts[o + 1];
  }
  dhcp4.options = opts.subspan(0, o);
  Push(Layer::kDhcpv4);
  return nullptr;
}

const char* ParsedLayers::DecodeDhcpv6(Bytes b) {
  if (b.size() < 4) return "DHCPv6 message truncated";
  dhcp6.msg_type = b[0];
  dhcp6.xid = uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  Bytes opts = b.subspan(4);
  // Relay messages carry another layout; only client/server messages have these options.
  if (dhcp6.msg_type != 12 && dhcp6.msg_type != 13) {
    size_t o = 0;
    while (o < opts.size()) {
      if (o + 4 > opts.size()) return "DHCPv6 option truncated";
      // Code and length take two bytes each, so every round advances by at least 4 and an option
      // of length 0 cannot stall the loop.
      const size_t len = Be16(&opts[o + 2]);
      if (o + 4 + len > opts.size()) return "DHCPv6 option runs past the message";
      o += 4 + len;
    }
  }
  // For relay types 12 and 13 this is everything after the first four bytes, with no option layout
  // checked.
  dhcp6.options = opts;
  Push(Layer::kDhcpv6);
  return nullptr;
}

const char* ParsedLayers::DecodeIcmpv6(Bytes b) {
  if (b.size() < 4) return "ICMPv6 header truncated";
  icmp6.type = b[0];
  icmp6.code = b[1];
  icmp6.payload = b.subspan(4);
  // Pushed before the neighbour discovery checks, so a malformed solicitation leaves kIcmpv6
  // listed but not kNeighborSolicitation.
  Push(Layer::kIcmpv6);
  if (icmp6.type == Icmpv6Layer::kNeighborSolicitation) {
    Bytes p = icmp6.payload;
    // Four bytes of flags or reserved space and the 16-byte target address; options follow from
    // offset 20.
    if (p.size() < 20) return "ICMPv6 neighbor solicitation truncated";
    ns.target = p.subspan(4, 16);
    ns.options = p.subspan(20);
    if (const char* e = CheckNdOptions(ns.options)) return e;
    Push(Layer::kNeighborSolicitation);
  } else if (icmp6.type == Icmpv6Layer::kNeighborAdvertisement) {
    Bytes p = icmp6.payload;
    if (p.size() < 20) return "ICMPv6 neighbor advertisement truncated";
    na.flags = p[0];
    na.target = p.subspan(4, 16);
    na.options = p.subspan(20);
    if (const char* e = CheckNdOptions(na.options)) return e;
    Push(Layer::kNeighborAdvertisement);
  }
  return nullptr;
}

}  // namespace pkg::snooper
