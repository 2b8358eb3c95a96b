#pragma once
// DHCPv4 client tracking: one small machine per address record follows the exchanges of the
// record's client hardware address as seen on the bridge.
#include <cstdint>
#include <string_view>

#include "pkg/snooper/address.h"
#include "pkg/snooper/clock.h"
#include "pkg/snooper/decoder.h"

namespace pkg::snooper {

enum class DhcpState : int {
  kInitial = 0,
  kSelecting = 1,
  kRequesting = 2,
  kBound = 3,
  kRenewing = 4,
  kRebinding = 5,
};
std::string_view DhcpStateName(DhcpState s);

enum DhcpMessageType : uint8_t {
  kDhcpUnspecified = 0,
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
  kDhcpInform = 8,
};
std::string_view DhcpMessageTypeName(uint8_t type);

struct DhcpMachine {
  DhcpState state = DhcpState::kInitial;
  IpAddr bound_address;
  WallTime lease_expires{};
  uint32_t transaction_id = 0;
  bool address_added = false;  // never cleared: a record adds a DHCP address at most once

  // Bound, renewing or rebinding: the lease runs until lease_expires.
  bool HoldsLease() const {
    return state == DhcpState::kBound || state == DhcpState::kRenewing || state == DhcpState::kRebinding;
  }
};

// Option 53 when its data is one byte; 0 when absent or malformed (logged).
uint8_t GetMessageType(const Dhcpv4Layer& msg);
// Option 51 as unsigned big-endian seconds when its data is four bytes; 0 otherwise.
uint32_t GetLeaseTime(const Dhcpv4Layer& msg);

// Moves the machine for one message; ipv4_dst is the destination of the frame's IPv4 header
// and now the time the message is handled.
void GotoNextState(DhcpMachine& m, Bytes ipv4_dst, const Dhcpv4Layer& msg, WallTime now);

}  // namespace pkg::snooper
