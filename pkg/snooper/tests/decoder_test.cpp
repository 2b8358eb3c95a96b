#include "pkg/snooper/decoder.h"

#include <gtest/gtest.h>

#include "pkg/snooper/analysis.h"
#include "pkg/snooper/tests/frames.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;

const char* kMac = "52:54:00:12:34:56";

struct AnalysisCase {
  const char* name;
  t::Frame frame;
  bool found;
  bool dhcp;
  std::string mac;
  std::string ip;  // empty: none
};

TEST(AnalysisTest, WhatEachFrameTeaches) {
  t::DhcpSpec discover{.client_mac = "52:54:00:aa:bb:cc", .type = 1, .xid = 0x1234, .eth_src = kMac};
  t::DhcpSpec relayed = discover;
  relayed.giaddr = "10.1.1.1";
  const AnalysisCase cases[] = {
      {"gratuitous ARP request", t::ArpRequest(kMac, "10.0.0.5", "10.0.0.1"), true, false, kMac, "10.0.0.5"},
      {"ARP request with a target MAC", t::ArpRequest(kMac, "10.0.0.5", "10.0.0.1", "52:54:00:00:00:01"), false,
       false, "", ""},
      {"ARP reply", t::ArpReply(kMac, "10.0.0.9", "52:54:00:00:00:01", "10.0.0.1"), true, false, kMac, "10.0.0.9"},
      {"ARP probe", t::ArpRequest(kMac, "0.0.0.0", "10.0.0.1"), true, false, kMac, "0.0.0.0"},
      {"NS for DAD", t::NeighborSolicitation(kMac, "::", "fe80::5054:ff:fe12:3456"), true, false, kMac,
       "fe80::5054:ff:fe12:3456"},
      {"NS from a unicast source", t::NeighborSolicitation(kMac, "fe80::1", "fe80::2"), false, false, "", ""},
      {"NA", t::NeighborAdvertisement(kMac, "fe80::5054:ff:fe12:3456", "2001:db8::7"), true, false, kMac,
       "2001:db8::7"},
      // DHCP teaches the client hardware address, not the Ethernet source.
      {"DHCPv4 discover", t::Dhcp(discover), true, true, "52:54:00:aa:bb:cc", ""},
      {"relayed DHCPv4", t::Dhcp(relayed), true, true, "52:54:00:aa:bb:cc", ""},
      {"DHCPv6 solicit", t::Dhcpv6Solicit(kMac, "fe80::1", 0xabcdef), false, false, "", ""},
      {"VLAN-tagged ARP", t::Tagged(t::ArpRequest(kMac, "10.0.0.5", "10.0.0.1")), false, false, "", ""},
      {"VLAN-tagged NA", t::Tagged(t::NeighborAdvertisement(kMac, "fe80::1", "fe80::1")), false, false, "", ""},
  };
  ParsedLayers p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p.Decode(c.frame), nullptr);
    Analyze(p);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.dhcp, c.dhcp);
    if (c.found) {
      EXPECT_EQ(MacText(p.mac), c.mac);
      if (!c.ip.empty()) {
        EXPECT_EQ(IpText(p.ip), c.ip);
      }
    }
  }
}

TEST(DecoderTest, LayersAndFields) {
  ParsedLayers p;
  t::DhcpSpec ack{.client_mac = kMac, .type = 5, .xid = 0xdeadbeef, .src_ip = "10.0.0.1", .dst_ip = "10.0.0.7",
                  .yiaddr = "10.0.0.7", .lease = 3600, .from_server = true};
  const t::Frame f = t::Dhcp(ack);
  ASSERT_EQ(p.Decode(f), nullptr);
  const std::vector<Layer> want = {Layer::kEthernet, Layer::kIPv4, Layer::kUdp, Layer::kDhcpv4};
  EXPECT_EQ(std::vector<Layer>(p.layers().begin(), p.layers().end()), want);
  EXPECT_EQ(p.dhcp4.xid, 0xdeadbeefu);
  EXPECT_EQ(IpText(p.dhcp4.your_ip), "10.0.0.7");
  EXPECT_EQ(IpText(p.ip4.dst), "10.0.0.7");
  EXPECT_EQ(p.udp.src_port, 67);
  auto type = p.dhcp4.Find(53);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->data.size(), 1u);
  EXPECT_EQ(type->data[0], 5);
  EXPECT_FALSE(p.dhcp4.Find(61));
  // Spans point into the frame: no copy was made.
  EXPECT_GE(p.dhcp4.client_hw.data(), f.data());
  EXPECT_LT(p.dhcp4.client_hw.data(), f.data() + f.size());

  ASSERT_EQ(p.Decode(t::NeighborSolicitation(kMac, "::", "fe80::1")), nullptr);
  const std::vector<Layer> nd = {Layer::kEthernet, Layer::kIPv6, Layer::kIcmpv6, Layer::kNeighborSolicitation};
  EXPECT_EQ(std::vector<Layer>(p.layers().begin(), p.layers().end()), nd);
}

// Every cut of a valid frame either decodes or fails cleanly (AddressSanitizer watches the reads).
TEST(DecoderTest, TruncatedFramesFailWithoutReadingPastTheEnd) {
  t::DhcpSpec offer{.client_mac = kMac, .type = 2, .xid = 7, .yiaddr = "10.0.0.7", .lease = 60,
                    .from_server = true};
  const t::Frame frames[] = {t::ArpRequest(kMac, "10.0.0.5", "10.0.0.1"), t::Dhcp(offer),
                             t::NeighborSolicitation(kMac, "fe80::1", "fe80::2"),
                             t::NeighborAdvertisement(kMac, "fe80::1", "fe80::2"),
                             t::Dhcpv6Solicit(kMac, "fe80::1", 1)};
  ParsedLayers p;
  for (const auto& f : frames) {
    for (size_t n = 0; n < f.size(); ++n) {
      std::vector<uint8_t> cut(f.begin(), f.begin() + n);  // exact-size heap block
      (void)p.Decode(cut);
      Analyze(p);
    }
  }
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 13)), "Ethernet header truncated");
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 20)), "ARP header truncated");
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 24)), "ARP addresses truncated");
  EXPECT_STREQ(p.Decode(Bytes(frames[1].data(), 14 + 20 + 8 + 100)), "DHCPv4 message truncated");
}

TEST(DecoderTest, MalformedDhcpOptionsAndCookie) {
  t::DhcpSpec d{.client_mac = kMac, .type = 1, .xid = 1};
  t::Frame f = t::Dhcp(d);
  const size_t dhcp_at = 14 + 20 + 8;
  ParsedLayers p;
  {
    t::Frame bad = f;
    bad[dhcp_at + 236] = 0;  // magic cookie
    EXPECT_STREQ(p.Decode(bad), "DHCPv4 magic cookie missing");
  }
  {
    t::Frame bad = f;
    bad[dhcp_at + 240 + 1] = 200;  // first option's length runs past the message
    EXPECT_STREQ(p.Decode(bad), "DHCPv4 option runs past the message");
  }
  {
    t::Frame bad = f;
    bad[dhcp_at + 2] = 17;  // hardware address length beyond chaddr
    EXPECT_STREQ(p.Decode(bad), "DHCPv4 hardware address longer than 16 bytes");
  }
}

TEST(DecoderTest, NextLayersWithoutDecoderEndQuietly) {
  ParsedLayers p;
  // IPv4 carrying TCP.
  t::Frame f = t::Dhcp({.client_mac = kMac, .type = 1, .xid = 1});
  f[14 + 9] = 6;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_EQ(p.layers().size(), 2u);
  // A later fragment is not looked into.
  f[14 + 9] = 17;
  f[14 + 6] = 0x00;
  f[14 + 7] = 0x10;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_FALSE(p.Has(Layer::kUdp));
  // Unknown ether type.
  f[12] = 0x88;
  f[13] = 0xcc;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_EQ(p.layers().size(), 1u);
}

}  // namespace
}  // namespace pkg::snooper
