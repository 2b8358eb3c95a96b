/*
 * Checks address comparison and classification, the text forms of IP and MAC addresses, and the
 * parsing of MAC and OUI texts. Several cases loop over a table of inputs and print the input on
 * failure, so the failing row can be told.
 */
#include "pkg/snooper/address.h"

#include <gtest/gtest.h>

namespace pkg::snooper {
namespace {

// Dereferences the parse result unchecked, so it may only be given valid text.
IpAddr Ip(const char* text) { return *IpAddr::Parse(text); }

TEST(AddressTest, MappedIPv4EqualsFourByteForm) {
  const IpAddr v4 = Ip("10.0.0.7");
  const IpAddr mapped = Ip("::ffff:10.0.0.7");
  ASSERT_EQ(mapped.len, 16);
  EXPECT_TRUE(v4 == mapped);
  EXPECT_TRUE(mapped == v4);
  EXPECT_EQ(FamilyOf(mapped), Family::kV4);
  EXPECT_FALSE(Ip("10.0.0.8") == mapped);
  // Compatible (not mapped) forms and other IPv6 addresses are no IPv4 address.
  EXPECT_FALSE(Ip("::10.0.0.7") == v4);
  EXPECT_EQ(FamilyOf(Ip("::10.0.0.7")), Family::kV6);
  EXPECT_EQ(IpText(mapped), "10.0.0.7");
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(FamilyOf(Bytes(odd)), Family::kNone);
  // The first four bytes are the same, so the lengths must count in the comparison.
  EXPECT_FALSE(IpEqual(Bytes(odd), Bytes(odd, 4)));
}

TEST(AddressTest, OwnableAddresses) {
  struct Case {
    const char* ip;
    bool ownable;
    bool global;
  } cases[] = {
      {"10.0.0.5", true, true},      {"192.168.1.1", true, true},   {"169.254.3.4", true, false},
      {"0.0.0.0", false, false},     {"127.0.0.1", false, false},   {"127.9.9.9", false, false},
      {"224.0.0.1", false, false},   {"239.1.1.1", false, false},   {"255.255.255.255", false, false},
      {"::ffff:127.0.0.1", false, false}, {"fe80::1", true, false}, {"2001:db8::1", true, true},
      {"::", false, false},          {"::1", false, false},         {"ff02::1", false, false},
  };
  for (const auto& c : cases) {
    const IpAddr ip = Ip(c.ip);
    EXPECT_EQ(Ownable(ip.bytes()), c.ownable) << c.ip;
    EXPECT_EQ(GlobalUnicast(ip.bytes()), c.global) << c.ip;
  }
  const uint8_t six[6] = {10, 0, 0, 1, 0, 0};
  EXPECT_FALSE(Ownable(Bytes(six)));
}

TEST(AddressTest, TextForms) {
  EXPECT_EQ(IpText(Ip("fe80::5054:ff:fe12:3456")), "fe80::5054:ff:fe12:3456");
  EXPECT_EQ(IpText(Ip("2001:DB8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");  // first longest run
  EXPECT_EQ(IpText(Ip("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  EXPECT_EQ(IpText(Ip("::")), "::");
  EXPECT_EQ(IpText(Ip("::1")), "::1");
  EXPECT_EQ(IpText(Ip("1::")), "1::");
  EXPECT_EQ(IpText(Bytes()), "<nil>");
  const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  EXPECT_EQ(MacText(Bytes(mac)), "52:54:00:ab:cd:ef");
}

TEST(AddressTest, ParseMacNotations) {
  const std::vector<uint8_t> want = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  for (const char* text : {"52:54:00:ab:cd:ef", "52-54-00-AB-CD-EF", "5254.00ab.cdef"}) {
    auto mac = ParseMac(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, want) << text;
  }
  // Eight-byte hardware addresses are accepted besides the usual six.
  EXPECT_EQ(ParseMac("02:00:5e:10:00:00:00:01")->size(), 8u);
  // Among these are a five-byte address, mixed separators, no separators at all, a trailing
  // separator and a last group one digit short.
  for (const char* bad : {"zz:zz", "52:54:00:ab:cd", "52:54-00:ab:cd:ef", "52:54:00:ab:cd:eg", "525400abcdef",
                          "52:54:00:ab:cd:ef:", "", "5254.00ab.cde"}) {
    EXPECT_FALSE(ParseMac(bad)) << bad;
  }
}

TEST(AddressTest, OuiTextForms) {
  const Oui want = {0x52, 0x54, 0x00};
  // A fourth byte is ignored, and dashes, dots and blanks separate as well as colons.
  for (const char* text : {"52:54:00", "52-54-00", "5254.00", "52:54:00:aa", "52 54 00", "52:54:00"}) {
    std::string err;
    auto oui = DecodeOui(text, &err);
    ASSERT_TRUE(oui) << text << ": " << err;
    EXPECT_EQ(*oui, want);
  }
  EXPECT_EQ(*DecodeOui("AA:bb:CC", nullptr), (Oui{0xaa, 0xbb, 0xcc}));
  // Fewer than three bytes, a digit that is not hexadecimal and an empty text must each fail and
  // also fill err.
  for (const char* bad : {"52:54", "zz:00:00", "52:54:0g", ""}) {
    std::string err;
    EXPECT_FALSE(DecodeOui(bad, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace pkg::snooper
