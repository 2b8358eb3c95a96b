/*
 * Checks what the address table learns from frames and how it reports and expires it. Most tests
 * build a frame, send it through decoding, analysis and learning with Feed, and then read the
 * record back as JSON or reach into it using With. Time comes from a manual clock, so ages and
 * leases are exact numbers. A few checks work on a bare HostInfo without the table.
 */
#include "pkg/snooper/table.h"

#include <gtest/gtest.h>

#include "pkg/kit/log.h"
#include "pkg/snooper/analysis.h"
#include "pkg/snooper/tests/frames.h"
#include "pkg/snooper/tests/manual_clock.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;

// Starts with 52:54:00, the one prefix that the fixture's layers_ accepts.
const char* kTableMac = "52:54:00:12:34:56";

class TableTest : public ::testing::Test {
 protected:
  // Runs the three steps in the order they depend on each other, all on the same layers_. Decode
  // returns null on success; otherwise the frame is not learnt and the test is marked failed.
  void Feed(const t::Frame& f) {
    ASSERT_EQ(layers_.Decode(f), nullptr);
    Analyze(layers_);
    table_.Learn(layers_);
  }
  nlohmann::ordered_json Record(const std::string& mac) {
    nlohmann::ordered_json j;
    EXPECT_EQ(table_.RecordJson(mac, &j), AddressTable::Lookup::kFound);
    return j;
  }

  // Must stay above table_, which is handed the clock when it is constructed.
  t::ManualClock clock_;
  AddressTable table_{"br0", clock_};
  ParsedLayers layers_{{Oui{0x52, 0x54, 0x00}}};
};

TEST_F(TableTest, KeepsNewestFiveAddressesNewestFirst) {
  for (int i = 1; i <= 6; ++i) Feed(t::ArpRequest(kTableMac, "10.0.0." + std::to_string(i), "10.0.0.254"));
  EXPECT_EQ(Record(kTableMac)["ip4"], nlohmann::ordered_json({"10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2"}));
  // Seeing the oldest again confirms it and does not reorder.
  Feed(t::ArpRequest(kTableMac, "10.0.0.2", "10.0.0.254"));
  EXPECT_EQ(Record(kTableMac)["ip4"], nlohmann::ordered_json({"10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2"}));
  // Seven frames were fed, yet seen is 2: the newest address counted as the first sighting and the
  // repeat as the second.
  table_.With(kTableMac, [](HostInfo& h) { EXPECT_EQ(h.seen, 2); });
  // IPv6 has its own five.
  for (int i = 1; i <= 7; ++i) Feed(t::NeighborAdvertisement(kTableMac, "fe80::1", "2001:db8::" + std::to_string(i)));
  // Targets 1 to 7 were advertised, so 7 down to 3 remain. The sender fe80::1 is not what gets
  // learnt, and the IPv4 list keeps its five.
  auto j = Record(kTableMac);
  EXPECT_EQ(j["ip6"].size(), 5u);
  EXPECT_EQ(j["ip6"][0], "2001:db8::7");
  EXPECT_EQ(j["ip4"].size(), 5u);
}

TEST_F(TableTest, MappedAddressIsTheSameAddress) {
  HostInfo h;
  AddAddress(h, *IpAddr::Parse("10.0.0.7"));
  AddAddress(h, *IpAddr::Parse("::ffff:10.0.0.7"));
  EXPECT_EQ(h.ip4.size(), 1u);
  EXPECT_TRUE(IsKnown(h, *IpAddr::Parse("::ffff:10.0.0.7"), clock_.Now()));
  DelAddress(h, *IpAddr::Parse("::ffff:10.0.0.7"));
  EXPECT_TRUE(h.ip4.empty());
  // The mapped form counted as a repeat of the same address, and removing the address does not
  // lower the count.
  EXPECT_EQ(h.seen, 2);
  // No family: nothing changes.
  IpAddr odd;
  // A length of 5 fits neither a 4-byte IPv4 nor a 16-byte IPv6 address.
  odd.len = 5;
  AddAddress(h, odd);
  EXPECT_TRUE(h.ip4.empty() && h.ip6.empty());
}

TEST_F(TableTest, OuiCheckAndRefusedAddresses) {
  Feed(t::ArpRequest("aa:bb:cc:00:00:01", "10.0.0.5", "10.0.0.1"));
  EXPECT_TRUE(table_.empty());
  // An ARP probe makes a record without an address: not listed, and not bound.
  Feed(t::ArpRequest(kTableMac, "0.0.0.0", "10.0.0.1"));
  // size() counts the record even though the JSON list leaves it out.
  EXPECT_EQ(table_.size(), 1u);
  nlohmann::ordered_json j;
  EXPECT_EQ(table_.RecordJson(kTableMac, &j), AddressTable::Lookup::kNotBound);
  EXPECT_EQ(table_.RecordsJson(true), nlohmann::ordered_json::array());
  EXPECT_EQ(table_.RecordJson("52:54:00:00:00:99", &j), AddressTable::Lookup::kNotFound);
  // Loopback, multicast and broadcast addresses are refused, so the record stays without an
  // address.
  for (const char* ip : {"127.0.0.1", "224.0.0.5", "255.255.255.255"}) {
    Feed(t::ArpRequest(kTableMac, ip, "10.0.0.1"));
  }
  EXPECT_EQ(table_.RecordJson(kTableMac, &j), AddressTable::Lookup::kNotBound);

  // Without OUIs every MAC is learnt.
  layers_ = ParsedLayers(std::vector<Oui>{});
  // The same frame was dropped at the start of the test, when its prefix was not listed.
  Feed(t::ArpRequest("aa:bb:cc:00:00:01", "10.0.0.5", "10.0.0.1"));
  EXPECT_EQ(table_.RecordJson("aa:bb:cc:00:00:01", &j), AddressTable::Lookup::kFound);
}

// The records are fed as 02, 01, 03, so the sorted output differs from the order of arrival. After
// 2500 ms last_seen is 2, as only whole seconds count.
TEST_F(TableTest, RecordFormatAndOrder) {
  Feed(t::NeighborAdvertisement("52:54:00:00:00:02", "fe80::1", "fe80::5054:ff:fe00:2"));
  Feed(t::ArpRequest("52:54:00:00:00:01", "10.0.0.1", "10.0.0.2"));
  Feed(t::ArpRequest("52:54:00:00:00:03", "10.0.0.3", "10.0.0.2"));
  clock_.Advance(2500ms);
  const std::string sorted = table_.RecordsJson(true).dump();
  EXPECT_EQ(sorted,
            R"([{"mac":"52:54:00:00:00:01","lease_left":0,"last_seen":2,"ip4":["10.0.0.1"],"ip6":[]},)"
            R"({"mac":"52:54:00:00:00:02","lease_left":0,"last_seen":2,"ip4":[],"ip6":["fe80::5054:ff:fe00:2"]},)"
            R"({"mac":"52:54:00:00:00:03","lease_left":0,"last_seen":2,"ip4":["10.0.0.3"],"ip6":[]}])");
  EXPECT_EQ(table_.RecordsJson(false).size(), 3u);

  HostInfo h;
  h.mac = {0x52, 0x54, 0, 1, 2, 3};
  h.ip4 = {IpAddr::V4(10, 0, 0, 1)};
  EXPECT_EQ(HostInfoString(h), "\nmac: 52:54:00:01:02:03\nip4-0: 10.0.0.1\n");
  // Reading back a record takes mac and the lists only.
  HostInfo back;
  // A value set beforehand shows that reading the JSON leaves the other fields alone.
  back.seen = 9;
  std::string err;
  ASSERT_TRUE(HostInfoFromJson(nlohmann::json::parse(
                                   R"({"mac":"52-54-00-AB-CD-EF","lease_left":5,"ip4":["10.0.0.9"],"ip6":null})"),
                               back, &err))
      << err;
  // Dashes and capitals are accepted on input; the text form has colons and small letters.
  EXPECT_EQ(MacText(back.mac), "52:54:00:ab:cd:ef");
  EXPECT_EQ(back.ip4.size(), 1u);
  EXPECT_EQ(back.seen, 9);
  EXPECT_FALSE(HostInfoFromJson(nlohmann::json::parse(R"({"mac":"zz"})"), back, &err));
}

TEST_F(TableTest, ExpirySweepsRecordsOlderThanTheHoldTime) {
  Feed(t::ArpRequest("52:54:00:00:00:01", "10.0.0.1", "10.0.0.2"));
  clock_.Advance(1s);
  Feed(t::ArpRequest("52:54:00:00:00:02", "10.0.0.2", "10.0.0.1"));
  // Exactly the hold time since the second record was confirmed: it stays, the first goes.
  clock_.Advance(300s);
  // At 301 s the first record is 301 s old and goes, while the second is exactly 300 s old and
  // stays.
  table_.Sweep(clock_.Now(), 300);
  nlohmann::ordered_json j;
  EXPECT_EQ(table_.RecordJson("52:54:00:00:00:01", &j), AddressTable::Lookup::kNotFound);
  EXPECT_EQ(table_.RecordJson("52:54:00:00:00:02", &j), AddressTable::Lookup::kFound);
  // Confirming the address moves last_seen; a record with a running lease stays past the hold.
  clock_.Advance(200s);
  Feed(t::ArpRequest("52:54:00:00:00:02", "10.0.0.2", "10.0.0.1"));
  table_.With("52:54:00:00:00:02", [&](HostInfo& h) {
    h.dhcp.state = DhcpState::kBound;
    h.dhcp.lease_expires = clock_.Now() + 1000s;
  });
  clock_.Advance(301s);
  table_.Sweep(clock_.Now(), 300);
  EXPECT_EQ(table_.RecordJson("52:54:00:00:00:02", &j), AddressTable::Lookup::kFound);
  // 1000 s of lease less the 301 s passed. The address itself was last confirmed 301 s ago, so
  // only the lease keeps the record.
  EXPECT_EQ(j["lease_left"], 699);
  clock_.Advance(700s);
  // The lease ended 1 s ago and the last sighting is 1001 s old, so nothing holds the record any
  // more.
  table_.Sweep(clock_.Now(), 300);
  EXPECT_EQ(table_.RecordJson("52:54:00:00:00:02", &j), AddressTable::Lookup::kNotFound);
}

TEST(ExpiryTest, PeriodIsAFifthOfTheHoldTimeButAtLeastThirtySeconds) {
  EXPECT_EQ(ExpiryPeriodSeconds(300), 60);
  EXPECT_EQ(ExpiryPeriodSeconds(100), 30);
  // 154 / 5 is 30.8, cut to 30 and not rounded up to 31; 100 / 5 would be 20, so the minimum
  // applies there.
  EXPECT_EQ(ExpiryPeriodSeconds(154), 30);
  EXPECT_EQ(ExpiryPeriodSeconds(1000), 200);
}

TEST_F(TableTest, LeaseLeftGoesNegativeAfterTheLeaseEnd) {
  Feed(t::ArpRequest(kTableMac, "10.0.0.7", "10.0.0.1"));
  table_.With(kTableMac, [&](HostInfo& h) {
    h.dhcp.state = DhcpState::kBound;
    h.dhcp.lease_expires = clock_.Now() - 10s;
  });
  EXPECT_EQ(Record(kTableMac)["lease_left"], -10);
  // lease_expires is still set, but a lease is reported only in the bound state, so the value
  // falls back to 0.
  table_.With(kTableMac, [&](HostInfo& h) { h.dhcp.state = DhcpState::kSelecting; });
  EXPECT_EQ(Record(kTableMac)["lease_left"], 0);
}

}  // namespace
}  // namespace pkg::snooper
