/*
 * Follows a client's DHCPv4 exchange as a state machine driven by the messages seen on the wire,
 * from discover or request through to a bound lease and its renewal. GotoNextState takes one
 * decoded message, reads its type and, for an ack, its lease time from the options, and updates
 * the machine in place. The transaction ID ties messages together: it is adopted on leaving the
 * initial state and compared in the other states. Messages that do not fit the current state are
 * logged and leave it unchanged.
 */
#include "pkg/snooper/dhcp.h"

#include "pkg/kit/log.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;

std::string_view DhcpStateName(DhcpState s) {
  switch (s) {
    case DhcpState::kInitial: return "initialState";
    case DhcpState::kSelecting: return "selectingState";
    case DhcpState::kRequesting: return "requestingState";
    case DhcpState::kBound: return "boundState";
    case DhcpState::kRenewing: return "renewingState";
    case DhcpState::kRebinding: return "rebindingState";
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // about an unhandled new state.
  return "unknownState";
}

std::string_view DhcpMessageTypeName(uint8_t type) {
  // Indexed by the value of option 53, so the order matters: 1 is Discover, 5 is Ack, and 9 or
  // more gives "Unknown".
  static constexpr std::string_view kNames[] = {"Unspecified", "Discover", "Offer", "Request", "Decline",
                                                "Ack",         "Nak",      "Release", "Inform"};
  return type < std::size(kNames) ? kNames[type] : "Unknown";
}

// Returns 0 both when option 53 is absent and when its length is not 1; only the second case is
// logged here.
uint8_t GetMessageType(const Dhcpv4Layer& msg) {
  auto opt = msg.Find(53);
  if (!opt) return 0;
  if (opt->data.size() != 1) {
    log::Error("DHCPv4 message type error!");
    return 0;
  }
  return opt->data[0];
}

// Returns the seconds from option 51, most significant byte first: 00 01 51 80 gives 86400. An
// absent option, a wrong length and a lease of zero all return 0, which GotoNextState treats as no
// lease.
uint32_t GetLeaseTime(const Dhcpv4Layer& msg) {
  KLOG_V(4, "Options: {}", msg.OptionsText());
  auto opt = msg.Find(51);
  if (!opt) return 0;
  if (opt->data.size() != 4) {
    log::Error("DHCPv4 lease time error!");
    return 0;
  }
  const Bytes d = opt->data;
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

void GotoNextState(DhcpMachine& m, Bytes ipv4_dst, const Dhcpv4Layer& msg, WallTime now) {
  const uint32_t xid = msg.xid;
  const uint8_t type = GetMessageType(msg);
  if (type == kDhcpUnspecified) log::Error("DHCPv4 [0x{:08x}] unspecified type!", xid);

  // The message that shows a different ID only resets the machine and is not examined further.
  // With 0x11 bound, a discover carrying 0x22 leads to kInitial, and the next discover with 0x22
  // to kSelecting. The initial state is exempt because it has no exchange to match.
  if (m.state != DhcpState::kInitial && xid != m.transaction_id) {
    KLOG_V(2, "DHCPv4 transaction ID mismatch [0x{:08x}/0x{:08x}], resetting state to initial!",
           m.transaction_id, xid);
    m.state = DhcpState::kInitial;
    return;
  }

  switch (m.state) {
    case DhcpState::kInitial:
      // Forgets the previous exchange first, so a message that starts nothing leaves the ID at 0.
      m.transaction_id = 0;
      if (type == kDhcpDiscover) {
        m.transaction_id = xid;
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s discover", m.transaction_id);
        m.state = DhcpState::kSelecting;
      } else if (type == kDhcpRequest) {
        m.transaction_id = xid;
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s request (init reboot)", m.transaction_id);
        m.state = DhcpState::kRequesting;
      } else {
        KLOG_V(2, "DHCPv4 [0x{:08x}] unknown transition from Initial state: {}", m.transaction_id,
               DhcpMessageTypeName(type));
      }
      return;

    case DhcpState::kSelecting:
      // An offer does not advance the machine, since several servers may answer; the client's
      // request shows that it has chosen.
      if (type == kDhcpOffer) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] s->c offer received", m.transaction_id);
      } else if (type == kDhcpDiscover) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s discover (dup)", m.transaction_id);
      } else if (type == kDhcpRequest) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s request", m.transaction_id);
        m.state = DhcpState::kRequesting;
      } else {
        log::Info("DHCPv4 [0x{:08x}] unknown transition from Selecting state: {}", m.transaction_id,
                  DhcpMessageTypeName(type));
      }
      return;

    case DhcpState::kRequesting:
    case DhcpState::kRenewing:
    // First request, renewal and rebinding share one path: an ack with a lease binds, a nak starts
    // over.
    case DhcpState::kRebinding:
      if (type == kDhcpAck) {
        const uint32_t lease = GetLeaseTime(msg);
        KLOG_V(4, "DHCPv4 [0x{:08x}] s->c ack, leasetime {}s", m.transaction_id, lease);
        if (lease > 0) {
          // The expiry is written only here. Leaving kBound does not clear it, so it has to be
          // read together with the state.
          m.lease_expires = now + std::chrono::seconds(lease);
          m.state = DhcpState::kBound;
        } else {
          m.state = DhcpState::kInitial;
        }
      } else if (type == kDhcpNak) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] s->c nak", m.transaction_id);
        m.state = DhcpState::kInitial;
      } else {
        log::Info("DHCPv4 [0x{:08x}] unknown transition from Requesting state: {}", m.transaction_id,
                  DhcpMessageTypeName(type));
      }
      return;

    case DhcpState::kBound:
      if (type == kDhcpDecline) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s decline", m.transaction_id);
        m.state = DhcpState::kInitial;
      } else if (type == kDhcpRelease) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s release", m.transaction_id);
        m.state = DhcpState::kInitial;
      } else if (type == kDhcpDiscover) {
        KLOG_V(4, "DHCPv4 [0x{:08x}] c->s discover (rebooted?)", m.transaction_id);
        m.state = DhcpState::kSelecting;
      } else if (type == kDhcpRequest) {
        static constexpr uint8_t kBroadcast[4] = {255, 255, 255, 255};
        // The destination tells the two kinds of request apart: a renewal goes straight to the
        // server that granted the lease, a rebinding is broadcast to any server. For another
        // destination the machine stays bound.
        if (IpEqual(ipv4_dst, Bytes(kBroadcast))) {
          KLOG_V(4, "DHCPv4 [0x{:08x}] c->s request (rebinding)", m.transaction_id);
          m.state = DhcpState::kRebinding;
        } else if (GlobalUnicast(ipv4_dst)) {
          KLOG_V(4, "DHCPv4 [0x{:08x}] c->s request (renewing)", m.transaction_id);
          m.state = DhcpState::kRenewing;
        } else {
          log::Warning("DHCPv4 [0x{:08x}] unexpected destination for renew/rebind: {}", m.transaction_id,
                       IpText(ipv4_dst));
        }
      } else {
        log::Info("DHCPv4 [0x{:08x}] unknown transition from Bound state: {}", m.transaction_id,
                  DhcpMessageTypeName(type));
      }
      return;
  }
}

}  // namespace pkg::snooper
