/*
 * Plays DHCPv4 conversations against an AddressTable and checks the client's state, its addresses
 * and the lease time left. Client and Server build the two sides' messages for one client MAC, and
 * Feed takes each through Decode, Analyze and Learn, so the order of calls in a test is the input
 * of the state machine. Time comes from a ManualClock, so leases run down only when a test
 * advances it.
 */
#include "pkg/snooper/dhcp.h"

#include <gtest/gtest.h>

#include "pkg/kit/log.h"
#include "pkg/snooper/analysis.h"
#include "pkg/snooper/table.h"
#include "pkg/snooper/tests/frames.h"
#include "pkg/snooper/tests/manual_clock.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;

const char* kClient = "52:54:00:aa:bb:01";
const char* kServerMac = "52:54:00:00:00:fe";

class DhcpTest : public ::testing::Test {
 protected:
  void Client(uint8_t type, uint32_t xid, const char* dst = "255.255.255.255", const char* src = "0.0.0.0") {
    Feed(t::Dhcp({.client_mac = kClient, .type = type, .xid = xid, .src_ip = src, .dst_ip = dst}));
  }
  // The frame comes from the server's MAC but names the client's hardware address, so what it
  // teaches has to land on the client's record. Without a lease the option is left out.
  void Server(uint8_t type, uint32_t xid, std::optional<uint32_t> lease = std::nullopt,
              const char* yiaddr = "10.0.0.7") {
    Feed(t::Dhcp({.client_mac = kClient, .type = type, .xid = xid, .src_ip = "10.0.0.1",
                  .dst_ip = "255.255.255.255", .eth_src = kServerMac, .yiaddr = yiaddr, .lease = lease,
                  .from_server = true}));
  }
  void Feed(const t::Frame& f) {
    // A failed ASSERT returns from Feed alone; the test that called it carries on.
    ASSERT_EQ(layers_.Decode(f), nullptr);
    Analyze(layers_);
    ASSERT_TRUE(layers_.dhcp);
    table_.Learn(layers_);
  }
  DhcpState State() {
    DhcpState s = DhcpState::kInitial;
    // A missing record fails here, so it cannot pass for one in kInitial.
    EXPECT_TRUE(table_.With(kClient, [&](HostInfo& h) { s = h.dhcp.state; }));
    return s;
  }
  // A missing record and one without addresses both give an empty list; use State to tell them
  // apart.
  std::vector<std::string> Ip4() {
    std::vector<std::string> out;
    table_.With(kClient, [&](HostInfo& h) {
      for (const auto& a : h.ip4) out.push_back(IpText(a));
    });
    return out;
  }
  // Discover, offer, request, ack for 10.0.0.7 with lease 3600.
  void Bind(uint32_t xid, const char* addr = "10.0.0.7") {
    Client(kDhcpDiscover, xid);
    Server(kDhcpOffer, xid, 3600, addr);
    Client(kDhcpRequest, xid);
    Server(kDhcpAck, xid, 3600, addr);
  }

  // Declared before table_, which is constructed from it.
  t::ManualClock clock_;
  AddressTable table_{"br0", clock_};
  ParsedLayers layers_{{Oui{0x52, 0x54, 0x00}}};
};

TEST_F(DhcpTest, DiscoverOfferRequestAckBindsTheAddress) {
  const uint32_t xid = 0x11223344;
  Client(kDhcpDiscover, xid);
  EXPECT_EQ(State(), DhcpState::kSelecting);
  Server(kDhcpOffer, xid, 3600);
  // An offer changes neither the state nor the addresses; the address appears with the ack.
  EXPECT_EQ(State(), DhcpState::kSelecting);
  EXPECT_TRUE(Ip4().empty());
  Client(kDhcpRequest, xid);
  EXPECT_EQ(State(), DhcpState::kRequesting);
  Server(kDhcpAck, xid, 3600);
  EXPECT_EQ(State(), DhcpState::kBound);
  EXPECT_EQ(Ip4(), std::vector<std::string>{"10.0.0.7"});
  nlohmann::ordered_json j;
  ASSERT_EQ(table_.RecordJson(kClient, &j), AddressTable::Lookup::kFound);
  EXPECT_EQ(j["lease_left"], 3600);
  clock_.Advance(1s);
  table_.RecordJson(kClient, &j);
  EXPECT_EQ(j["lease_left"], 3599);
}

TEST_F(DhcpTest, RenewWithANewTransactionIdResetsAndRemovesTheAddress) {
  Bind(1);
  pkg::kit::log::SetVerbosity(2);
  pkg::kit::log::Capture cap;
  // A bound client's request with another transaction ID resets the record and is then dropped:
  // the state ends as kInitial, not the kRequesting that a first request gives.
  Client(kDhcpRequest, 2, "10.0.0.1", "10.0.0.7");
  pkg::kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("DHCPv4 transaction ID mismatch [0x00000001/0x00000002], resetting state to initial!"));
  EXPECT_EQ(State(), DhcpState::kInitial);
  EXPECT_TRUE(Ip4().empty());
  // The ack that follows is an unknown transition from the initial state.
  Server(kDhcpAck, 2, 3600);
  EXPECT_EQ(State(), DhcpState::kInitial);
  EXPECT_TRUE(Ip4().empty());
}

TEST_F(DhcpTest, ReleaseRemovesAndALaterLeaseIsNotAddedAgain) {
  Bind(1);
  Client(kDhcpRelease, 1, "10.0.0.1", "10.0.0.7");
  EXPECT_EQ(State(), DhcpState::kInitial);
  EXPECT_TRUE(Ip4().empty());
  Bind(5, "10.0.0.8");
  EXPECT_EQ(State(), DhcpState::kBound);
  EXPECT_TRUE(Ip4().empty());
}

TEST_F(DhcpTest, AckWithoutLeaseTimeGoesBackToInitial) {
  Client(kDhcpDiscover, 3);
  Client(kDhcpRequest, 3);
  Server(kDhcpAck, 3, std::nullopt);
  EXPECT_EQ(State(), DhcpState::kInitial);
  EXPECT_TRUE(Ip4().empty());
  // Transaction ID 4 is taken without a mismatch because the record is back in its initial state.
  Client(kDhcpRequest, 4);  // init reboot
  Server(kDhcpNak, 4);
  EXPECT_EQ(State(), DhcpState::kInitial);
}

TEST_F(DhcpTest, RequestsFromABoundClientByDestination) {
  struct Case {
    const char* dst;
    DhcpState want;
  } cases[] = {{"255.255.255.255", DhcpState::kRebinding},
               {"10.0.0.1", DhcpState::kRenewing},
               {"224.0.0.1", DhcpState::kBound}};
  uint32_t xid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    // Starts each case without a record, so no state or address carries over from the last.
    table_.Reset();
    Bind(++xid);
    pkg::kit::log::Capture cap;
    // Reuses the ID of the handshake; a new one would reset the record before the destination
    // mattered.
    Client(kDhcpRequest, xid, c.dst, "10.0.0.7");
    EXPECT_EQ(State(), c.want);
    // Checked both ways: the warning must appear for the multicast address and must not appear for
    // the other two.
    EXPECT_EQ(cap.contains("unexpected destination for renew/rebind: 224.0.0.1"), c.want == DhcpState::kBound);
    // A renewing or rebinding client's ack keeps its address once.
    Server(kDhcpAck, xid, 3600);
    EXPECT_EQ(State(), DhcpState::kBound);
    EXPECT_EQ(Ip4(), std::vector<std::string>{"10.0.0.7"});
  }
}

TEST_F(DhcpTest, RequestFirstIsAnInitRebootAndTakesItsTransactionId) {
  Client(kDhcpRequest, 0xabc);
  EXPECT_EQ(State(), DhcpState::kRequesting);
  table_.With(kClient, [](HostInfo& h) { EXPECT_EQ(h.dhcp.transaction_id, 0xabcu); });
  Server(kDhcpAck, 0xabc, 0xffffffffu);
  EXPECT_EQ(State(), DhcpState::kBound);
  // A lease of all ones ends about 136 years ahead; the record does not expire meanwhile.
  clock_.Advance(std::chrono::hours(24 * 365 * 100));
  // After 100 idle years the 300 second hold time is long past, so the running lease is what keeps
  // the record.
  table_.Sweep(clock_.Now(), 300);
  nlohmann::ordered_json j;
  ASSERT_EQ(table_.RecordJson(kClient, &j), AddressTable::Lookup::kFound);
  // 4294967295 seconds are about 136 years of 365 days; with 100 gone, some 36 remain.
  EXPECT_GT(j["lease_left"].get<int64_t>(), int64_t{35} * 365 * 24 * 3600);
}

TEST(DhcpOptionsTest, MalformedTypeAndLeaseReadAsZero) {
  t::Frame f = t::Dhcp({.client_mac = kClient, .type = 5, .xid = 1, .lease = 60, .from_server = true});
  ParsedLayers p;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_EQ(GetMessageType(p.dhcp4), kDhcpAck);
  EXPECT_EQ(GetLeaseTime(p.dhcp4), 60u);
  // Give option 53 two bytes of data (the IP and UDP lengths then cut the frame's last byte).
  const size_t opts = 14 + 20 + 8 + 240;
  // Guards the byte edits below, which rely on the message type being the first option.
  ASSERT_EQ(f[opts], 53);
  f[opts + 1] = 2;
  // The option becomes 53, 2, 5, 0. The options behind it move up by one byte and still parse.
  f.insert(f.begin() + static_cast<long>(opts) + 3, uint8_t{0});
  ASSERT_EQ(p.Decode(f), nullptr);
  pkg::kit::log::Capture cap;
  // The first data byte is still 5, an ack, but a type that is not exactly one byte long reads as
  // 0.
  EXPECT_EQ(GetMessageType(p.dhcp4), 0);
  EXPECT_TRUE(cap.contains("DHCPv4 message type error!"));
  EXPECT_EQ(DhcpMessageTypeName(9), "Unknown");
  EXPECT_EQ(DhcpStateName(static_cast<DhcpState>(7)), "unknownState");
}

}  // namespace
}  // namespace pkg::snooper
