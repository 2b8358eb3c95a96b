#pragma once
// Test frames built with libtins, so the decoder is checked against bytes it did not write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkg::snooper::testing {

using Frame = std::vector<uint8_t>;

Frame ArpRequest(const std::string& sender_mac, const std::string& sender_ip, const std::string& target_ip,
                 const std::string& target_mac = "00:00:00:00:00:00");
Frame ArpReply(const std::string& sender_mac, const std::string& sender_ip, const std::string& target_mac,
               const std::string& target_ip);
// Neighbour solicitation for target from src_ip ("::" for duplicate-address detection).
Frame NeighborSolicitation(const std::string& src_mac, const std::string& src_ip, const std::string& target);
Frame NeighborAdvertisement(const std::string& src_mac, const std::string& src_ip, const std::string& target);

struct DhcpSpec {
  std::string client_mac;
  uint8_t type = 1;  // option 53
  uint32_t xid = 0;
  std::string src_ip = "0.0.0.0";
  std::string dst_ip = "255.255.255.255";
  std::string eth_src;  // defaults to client_mac
  std::string yiaddr = "0.0.0.0";
  std::string giaddr = "0.0.0.0";
  std::optional<uint32_t> lease;
  bool from_server = false;  // server to client: UDP 67 -> 68
};
Frame Dhcp(const DhcpSpec& s);
Frame Dhcpv6Solicit(const std::string& src_mac, const std::string& src_ip, uint32_t xid);
// The frame with an 802.1Q tag of VLAN 10 inserted after the Ethernet addresses.
Frame Tagged(const Frame& f);

}  // namespace pkg::snooper::testing
