/*
 * Runs hand-built Ethernet frames through ParsedLayers::Decode, checking layers, fields and error
 * texts, and through Analyze, checking which MAC and address a frame teaches. Decode returns
 * nullptr on success and otherwise a text naming the fault; reaching a protocol it has no decoder
 * for is a success that ends the layer list early. Analyze works on what the last Decode left in
 * the object, so the order is fixed, and the frame has to stay alive because decoded fields point
 * into it. One ParsedLayers serves many frames in a row, so results left over from an earlier
 * frame would fail a later case.
 */
#include "pkg/snooper/decoder.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "pkg/snooper/analysis.h"
#include "pkg/snooper/tests/frames.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;

// RawArpReply spells out this same address in bytes, so the two have to change together.
const char* kMac = "52:54:00:12:34:56";

// mac and ip are compared only for cases with found set, and an empty ip skips the address check.
struct AnalysisCase {
  const char* name;
  t::Frame frame;
  bool found;
  bool dhcp;
  std::string mac;
  std::string ip;  // empty: none
};

TEST(AnalysisTest, WhatEachFrameTeaches) {
  // The client MAC differs from the Ethernet source on purpose, so the expected MAC shows which of
  // the two was taken.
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
    // Frames that teach nothing must still decode without error; what is worth learning is decided
    // in Analyze.
    ASSERT_EQ(p.Decode(c.frame), nullptr);
    Analyze(p);
    // Being found does not promise a usable address: the ARP probe is found with 0.0.0.0.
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

// An ARP reply written byte by byte, so its types and lengths can be ones no library writes.
t::Frame RawArpReply(uint16_t hw_type, uint16_t proto_type, uint8_t hw_len, uint8_t proto_len) {
  // Destination MAC, source MAC and ether type 0x0806, which is ARP.
  t::Frame f = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06};
  // Network order, high byte first: 0x86dd is written as 0x86, 0xdd.
  auto be16 = [&f](uint16_t v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  };
  // Writes exactly len bytes: head first, cut short or padded with fill. A length of 8 gives the
  // six MAC bytes and two of 0x77; a length of 0 writes nothing. The frame therefore always
  // matches its stated lengths and is never truncated.
  auto bytes = [&f](std::initializer_list<uint8_t> head, size_t len, uint8_t fill) {
    for (size_t i = 0; i < len; ++i) f.push_back(i < head.size() ? head.begin()[i] : fill);
  };
  be16(hw_type);
  be16(proto_type);
  f.push_back(hw_len);
  f.push_back(proto_len);
  be16(ArpLayer::kReply);
  bytes({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, hw_len, 0x77);  // sender
  bytes({10, 0, 0, 9}, proto_len, 0x20);
  bytes({0x52, 0x54, 0x00, 0x00, 0x00, 0x01}, hw_len, 0x77);  // target
  bytes({10, 0, 0, 1}, proto_len, 0x20);
  return f;
}

// Only Ethernet/IPv4 ARP teaches an address; other types and lengths decode but teach nothing.
TEST(AnalysisTest, ArpTeachesOnlyEthernetAndIPv4) {
  struct Case {
    const char* name;
    uint16_t hw_type, proto_type;
    uint8_t hw_len, proto_len;
    bool found;
  };
  // The first row is the control; the others depart from it in a type, a length or both, so a
  // missing result can be put down to that.
  const Case cases[] = {
      {"Ethernet and IPv4", 1, 0x0800, 6, 4, true},
      {"protocol length 16 (an IPv6-sized address)", 1, 0x0800, 6, 16, false},
      {"IPv6 protocol type", 1, 0x86dd, 6, 16, false},
      {"IPv6 protocol type, length 4", 1, 0x86dd, 6, 4, false},
      {"IEEE 802 hardware type", 6, 0x0800, 6, 4, false},
      {"hardware length 8", 1, 0x0800, 8, 4, false},
      {"hardware length 0", 1, 0x0800, 0, 4, false},
      {"protocol length 0", 1, 0x0800, 6, 0, false},
  };
  ParsedLayers p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const t::Frame frame = RawArpReply(c.hw_type, c.proto_type, c.hw_len, c.proto_len);  // spans point into it
    ASSERT_EQ(p.Decode(frame), nullptr);
    // Shows that ARP was decoded, so a case that is not found was turned down by Analyze and not
    // lost earlier.
    ASSERT_TRUE(p.Has(Layer::kArp));
    Analyze(p);
    EXPECT_EQ(p.found, c.found);
    if (c.found) {
      EXPECT_EQ(MacText(p.mac), kMac);
      EXPECT_EQ(IpText(p.ip), "10.0.0.9");
    }
  }
}

TEST(DecoderTest, LayersAndFields) {
  ParsedLayers p;
  t::DhcpSpec ack{.client_mac = kMac, .type = 5, .xid = 0xdeadbeef, .src_ip = "10.0.0.1", .dst_ip = "10.0.0.7",
                  .yiaddr = "10.0.0.7", .lease = 3600, .from_server = true};
  // Kept in a variable because the option data and the pointer checks below need its bytes alive.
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

  // This frame is a temporary that is gone after the statement, so only the layer list may be read
  // afterwards. The list must also have been replaced, not appended to.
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
      // In a block of exactly n bytes, a read one past the end leaves the allocation and is
      // caught; a shortened view of f would hide it.
      std::vector<uint8_t> cut(f.begin(), f.begin() + n);  // exact-size heap block
      (void)p.Decode(cut);
      // Runs even after a failed Decode, so it has to cope with layers that are only partly
      // filled.
      Analyze(p);
    }
  }
  // The cuts fall inside one part at a time. 13 is one short of the Ethernet header; 20 leaves 6
  // of the 8 fixed ARP bytes; 24 leaves those 8 and 2 of the 20 address bytes.
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 13)), "Ethernet header truncated");
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 20)), "ARP header truncated");
  EXPECT_STREQ(p.Decode(Bytes(frames[0].data(), 24)), "ARP addresses truncated");
  // The headers take 42 bytes, so 100 bytes of DHCP remain, fewer than its 236 fixed ones. The
  // fault is reported for DHCP although the IP and UDP lengths also exceed the cut.
  EXPECT_STREQ(p.Decode(Bytes(frames[1].data(), 14 + 20 + 8 + 100)), "DHCPv4 message truncated");
}

TEST(DecoderTest, MalformedDhcpOptionsAndCookie) {
  t::DhcpSpec d{.client_mac = kMac, .type = 1, .xid = 1};
  t::Frame f = t::Dhcp(d);
  // Ethernet, IPv4 and UDP headers take 42 bytes. From there the fixed fields fill 236 bytes, the
  // cookie 4, and the options start at 240.
  const size_t dhcp_at = 14 + 20 + 8;
  ParsedLayers p;
  {
    // Each block damages its own copy, so every message comes from a single fault.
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
    // The client address field holds 16 bytes, so 17 is the smallest length that does not fit.
    bad[dhcp_at + 2] = 17;  // hardware address length beyond chaddr
    EXPECT_STREQ(p.Decode(bad), "DHCPv4 hardware address longer than 16 bytes");
  }
}

TEST(DecoderTest, NextLayersWithoutDecoderEndQuietly) {
  ParsedLayers p;
  // IPv4 carrying TCP.
  t::Frame f = t::Dhcp({.client_mac = kMac, .type = 1, .xid = 1});
  // Byte 9 of the IPv4 header is the protocol, and 6 is TCP. The header checksum is not recomputed
  // after this edit or the next, and decoding is still expected to succeed.
  f[14 + 9] = 6;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_EQ(p.layers().size(), 2u);
  // A later fragment is not looked into.
  f[14 + 9] = 17;
  // The protocol is UDP again, so only the fragment offset can stop the decoder. 0x0010 counts
  // units of 8 bytes: this piece would start 128 bytes in, where no UDP header is.
  f[14 + 6] = 0x00;
  f[14 + 7] = 0x10;
  ASSERT_EQ(p.Decode(f), nullptr);
  EXPECT_FALSE(p.Has(Layer::kUdp));
  // Unknown ether type.
  f[12] = 0x88;
  f[13] = 0xcc;
  ASSERT_EQ(p.Decode(f), nullptr);
  // Only Ethernet is left, although the IPv4 bytes still follow the changed type.
  EXPECT_EQ(p.layers().size(), 1u);
}

}  // namespace
}  // namespace pkg::snooper
