/*
 * Builds complete Ethernet frames for the snooper tests by stacking libtins layers with "/" and
 * serializing the result, which also fills in lengths and checksums. The ARP, neighbour discovery,
 * DHCP and DHCPv6 builders each return finished bytes, and Tagged edits such bytes directly to
 * give them a VLAN tag. Nothing is shared between calls.
 */
#include "pkg/snooper/tests/frames.h"

#include <tins/tins.h>

namespace pkg::snooper::testing {

using namespace Tins;

Frame ArpRequest(const std::string& sender_mac, const std::string& sender_ip, const std::string& target_ip,
                 const std::string& target_mac) {
  EthernetII eth = EthernetII("ff:ff:ff:ff:ff:ff", sender_mac) /
                   ARP(target_ip, sender_ip, target_mac, sender_mac);
  // Stacking copies the ARP layer, so the opcode has to be set on the copy inside eth.
  eth.rfind_pdu<ARP>().opcode(ARP::REQUEST);
  return eth.serialize();
}

Frame ArpReply(const std::string& sender_mac, const std::string& sender_ip, const std::string& target_mac,
               const std::string& target_ip) {
  EthernetII eth = EthernetII(target_mac, sender_mac) / ARP(target_ip, sender_ip, target_mac, sender_mac);
  eth.rfind_pdu<ARP>().opcode(ARP::REPLY);
  return eth.serialize();
}

namespace {

Frame Nd(ICMPv6::Types type, const std::string& src_mac, const std::string& src_ip, const std::string& target) {
  ICMPv6 icmp(type);
  icmp.target_addr(IPv6Address(target));
  if (type == ICMPv6::NEIGHBOUR_ADVERT) {
    icmp.solicited(1);
    icmp.override(1);
    icmp.target_link_layer_addr(HWAddress<6>(src_mac));
  } else if (src_ip != "::") {
    // A solicitation sent from "::" must not carry the sender's link-layer address, so
    // duplicate-address probes go without it.
    icmp.source_link_layer_addr(HWAddress<6>(src_mac));
  }
  // The destination is fixed, whatever the target: 33:33 followed by the last four bytes of
  // ff02::1:ff00:1.
  EthernetII eth = EthernetII("33:33:ff:00:00:01", src_mac) / IPv6("ff02::1:ff00:1", src_ip) / icmp;
  // Receivers must discard neighbour discovery that arrives with any other hop limit.
  eth.rfind_pdu<IPv6>().hop_limit(255);
  return eth.serialize();
}

}  // namespace

Frame NeighborSolicitation(const std::string& src_mac, const std::string& src_ip, const std::string& target) {
  return Nd(ICMPv6::NEIGHBOUR_SOLICIT, src_mac, src_ip, target);
}

Frame NeighborAdvertisement(const std::string& src_mac, const std::string& src_ip, const std::string& target) {
  return Nd(ICMPv6::NEIGHBOUR_ADVERT, src_mac, src_ip, target);
}

Frame Dhcp(const DhcpSpec& s) {
  DHCP dhcp;
  dhcp.opcode(s.from_server ? BootP::BOOTREPLY : BootP::BOOTREQUEST);
  dhcp.htype(1);
  dhcp.hlen(6);
  dhcp.xid(s.xid);
  dhcp.chaddr(HWAddress<6>(s.client_mac));
  dhcp.yiaddr(IPv4Address(s.yiaddr));
  dhcp.giaddr(IPv4Address(s.giaddr));
  dhcp.type(static_cast<DHCP::Flags>(s.type));
  if (s.lease) dhcp.lease_time(*s.lease);
  // The end marker closes the option list, so it comes after the type and the optional lease time.
  dhcp.end();
  const std::string eth_src = s.eth_src.empty() ? s.client_mac : s.eth_src;
  const uint16_t sport = s.from_server ? 67 : 68, dport = s.from_server ? 68 : 67;
  EthernetII eth = EthernetII("ff:ff:ff:ff:ff:ff", eth_src) / IP(s.dst_ip, s.src_ip) / UDP(dport, sport) / dhcp;
  return eth.serialize();
}

Frame Dhcpv6Solicit(const std::string& src_mac, const std::string& src_ip, uint32_t xid) {
  DHCPv6 d;
  d.msg_type(DHCPv6::SOLICIT);
  // DHCPv6 transaction ids have 24 bits: 0x12345678 is sent as 0x345678.
  d.transaction_id(xid & 0xffffff);
  EthernetII eth = EthernetII("33:33:00:01:00:02", src_mac) / IPv6("ff02::1:2", src_ip) / UDP(547, 546) / d;
  return eth.serialize();
}

Frame Tagged(const Frame& f) {
  // Byte by byte: GCC 12 misreads the range inserts of the same copy as over-reads at -O2.
  Frame out;
  out.reserve(f.size() + 4);
  for (size_t i = 0; i < f.size(); ++i) {
    // Offset 12 follows the two 6-byte addresses. 81 00 announces the tag and 00 0a is VLAN 10, so
    // the old EtherType moves to offset 16. A frame of 12 bytes or fewer comes back untagged.
    if (i == 12) {
      for (uint8_t b : {0x81, 0x00, 0x00, 0x0a}) out.push_back(b);
    }
    out.push_back(f[i]);
  }
  return out;
}

}  // namespace pkg::snooper::testing
