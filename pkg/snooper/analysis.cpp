/*
 * Walks the decoded layers of one frame, records the MAC and address it teaches, and checks a MAC
 * against a list of OUIs. Analyze reads from and writes to the same ParsedLayers, and a later
 * layer that teaches something overwrites the result of an earlier one. mac and ip are not cleared
 * at the start, so they belong to this frame only when found is true.
 */
#include "pkg/snooper/analysis.h"

#include <algorithm>

#include "pkg/kit/log.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;

namespace {

bool AllZero(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Only Ethernet-over-IPv4 ARP carries a MAC and an IPv4 address; any other hardware or protocol
// type, or address length, would teach a wrong address (16 bytes read as IPv6, for one).
bool EthernetIPv4Arp(const ArpLayer& a) {
  return a.hw_type == ArpLayer::kHwEthernet && a.sender_hw.size() == 6 && a.proto_type == ArpLayer::kProtoIPv4 &&
         a.sender_proto.size() == 4;
}

}  // namespace

void Analyze(ParsedLayers& p) {
  p.found = false;
  p.dhcp = false;
  for (Layer l : p.layers()) {
    switch (l) {
      case Layer::kNeighborSolicitation:
        // A solicitation with a real source asks for somebody else's address, so its target says
        // nothing about the sender.
        if (AllZero(p.ip6.src)) {  // duplicate-address detection
          KLOG_V(4, "ICMPv6 neighbor solicitation {}: {}", IpText(p.ns.target), MacText(p.eth.src));
          p.mac = p.eth.src;
          p.ip = p.ns.target;
          p.found = true;
        }
        break;
      case Layer::kNeighborAdvertisement:
        KLOG_V(4, "ICMPv6 neighbor advertisement {}: {}", IpText(p.na.target), MacText(p.eth.src));
        p.mac = p.eth.src;
        p.ip = p.na.target;
        p.found = true;
        break;
      case Layer::kDhcpv4:
        KLOG_V(4, "DHCPv4 {}: {} -> {}", MacText(p.eth.src), IpText(p.ip4.src), IpText(p.ip4.dst));
        if (!AllZero(p.dhcp4.relay_ip)) KLOG_V(2, "DHCPv4 relayed request (via {})", IpText(p.dhcp4.relay_ip));
        // A relay agent sends under its own Ethernet address, so the client's MAC comes from the
        // DHCP message itself. ip is emptied so that no address of an earlier frame stays behind.
        p.mac = p.dhcp4.client_hw;
        p.ip = {};
        p.found = true;
        p.dhcp = true;
        break;
      case Layer::kDhcpv6:
        KLOG_V(4, "DHCPv6 {} -- {}", MacText(p.eth.src), IpText(p.ip6.src));
        // Only logged: the result stays as the layers before it left it.
        log::Warning("DHCPv6 packet seen, not implemented yet!");
        break;
      case Layer::kArp:
        if (!EthernetIPv4Arp(p.arp)) {
          KLOG_V(4, "ARP of hardware type {} protocol 0x{:04x} ignored", p.arp.hw_type, p.arp.proto_type);
        } else if (p.arp.operation == ArpLayer::kRequest) {
          // AllZero is true for an empty span, so the length has to be tested as well.
          if (p.arp.target_hw.size() == 6 && AllZero(p.arp.target_hw)) {
            KLOG_V(4, "ARP gratuitious {}: {}", IpText(p.arp.sender_proto), MacText(p.arp.sender_hw));
            p.mac = p.arp.sender_hw;
            p.ip = p.arp.sender_proto;
            p.found = true;
          }
        } else if (p.arp.operation == ArpLayer::kReply) {
          KLOG_V(4, "ARP reply {}: {} -> {}", IpText(p.arp.sender_proto), MacText(p.arp.sender_hw),
                 MacText(p.arp.target_hw));
          p.mac = p.arp.sender_hw;
          p.ip = p.arp.sender_proto;
          p.found = true;
        }
        break;
      default:
        break;
    }
  }
}

bool OuiMatches(Bytes mac, const std::vector<Oui>& ouis) {
  // Both first(3) and the comparison below need three bytes.
  if (mac.size() < 3) return false;
  for (const Oui& oui : ouis) {
    KLOG_V(2, "oui {} {}", MacText(mac.first(3)), MacText(oui));
    if (std::equal(oui.begin(), oui.end(), mac.begin())) {
      KLOG_V(2, "match");
      return true;
    }
  }
  // An empty list ends here too: it matches no MAC.
  return false;
}

}  // namespace pkg::snooper
