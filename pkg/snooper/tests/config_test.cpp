/*
 * Checks how ReadConfig merges built-in defaults, a YAML file and the OUI environment variable
 * into a SnooperConfig, and how that is turned into decoded OUIs, a listen address and a capture
 * filter. A file that is missing or does not parse is not an error to the caller: the defaults
 * come back and a log line tells why, so the tests capture the log around the call. Whole
 * configurations are compared as JSON text, which also exposes a key that changed by accident. The
 * OUI variable is process-wide state, so the fixture clears it before and after each test.
 */
#include "pkg/snooper/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/kit/log.h"

namespace pkg::snooper {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // A value inherited from the shell would be appended to filter_oui and upset the expected
  // defaults.
  void SetUp() override { unsetenv("OUI"); }
  void TearDown() override {
    unsetenv("OUI");
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  // A file of this text, removed at the end of the test however many a test writes.
  std::string Write(const std::string& text) {
    // mkstemp writes the final name over the X's, so this has to be a writable array and is read
    // only after the call.
    char tmpl[] = "/tmp/leasehound-config-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    // Recorded before the write is checked, so the file is removed even if that check fails.
    paths_.emplace_back(tmpl);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return paths_.back();
  }
  std::vector<std::string> paths_;
};

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  pkg::kit::log::Capture cap;
  const SnooperConfig c = ReadConfig("/nonexistent/leasehound.yml");
  EXPECT_TRUE(cap.contains("can't read configuration file '/nonexistent/leasehound.yml', using defaults"));
  EXPECT_EQ(c.max_pps, 1000);
  EXPECT_EQ(c.hold_time, 300);
  EXPECT_EQ(*c.filter_oui, (std::vector<std::string>{"52:54:00", "aa:bb:cc"}));
  EXPECT_EQ(c.service.bind, "[::1]");
  EXPECT_EQ(c.service.port, 8005);
}

// Every key a file leaves out keeps its default; the keys it states are honoured as given.
TEST_F(ConfigTest, KeysAFileLeavesOutKeepTheirDefaults) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"", R"({"max_pps":1000,"hold_time":300,"filter_oui":["52:54:00","aa:bb:cc"],"service":{"bind":"[::1]","port":8005}})"},
      {"service:\n  port: 9005\n",
       R"({"max_pps":1000,"hold_time":300,"filter_oui":["52:54:00","aa:bb:cc"],"service":{"bind":"[::1]","port":9005}})"},
      {"hold_time: 60\nunknown_key: 3\n",
       R"({"max_pps":1000,"hold_time":60,"filter_oui":["52:54:00","aa:bb:cc"],"service":{"bind":"[::1]","port":8005}})"},
      {"filter_oui: [\"02:00:00\"]\nservice:\n  bind: 127.0.0.1\n",
       R"({"max_pps":1000,"hold_time":300,"filter_oui":["02:00:00"],"service":{"bind":"127.0.0.1","port":8005}})"},
      // Keys stated with no value keep their defaults, except the OUI list, which null clears.
      {"hold_time:\nmax_pps: ~\nservice:\n",
       R"({"max_pps":1000,"hold_time":300,"filter_oui":["52:54:00","aa:bb:cc"],"service":{"bind":"[::1]","port":8005}})"},
      {"filter_oui: null\n",
       R"({"max_pps":1000,"hold_time":300,"filter_oui":null,"service":{"bind":"[::1]","port":8005}})"},
      // Given explicitly, even zero, empty and negative values are honoured.
      {"max_pps: 0\nhold_time: -1\nfilter_oui: []\nservice:\n  bind: \"\"\n  port: 0\n",
       R"({"max_pps":0,"hold_time":-1,"filter_oui":[],"service":{"bind":"","port":0}})"},
  };
  // A fresh Capture for each case keeps one file's messages from counting for the next. An empty
  // file counts as read, so it must not log the fallback either.
  for (const auto& c : cases) {
    pkg::kit::log::Capture cap;
    EXPECT_EQ(ConfigJson(ReadConfig(Write(c.text))).dump(), c.json) << c.text;
    EXPECT_FALSE(cap.contains("using defaults")) << c.text;
  }
}

TEST_F(ConfigTest, UnparsableFilesGiveTheDefaults) {
  // An unclosed list, a word for a number, a scalar where a map belongs, a list at the root and a
  // fraction for an integer: each makes the whole file fall back.
  for (const char* text : {"max_pps: [1, 2\n", "max_pps: lots\n", "service: 5\n", "- a\n- b\n", "hold_time: 1.5\n"}) {
    pkg::kit::log::Capture cap;
    const SnooperConfig c = ReadConfig(Write(text));
    EXPECT_TRUE(cap.contains("can't parse configuration file")) << text;
    EXPECT_EQ(c.max_pps, 1000) << text;
    EXPECT_EQ(c.service.port, 8005) << text;
  }
}

TEST_F(ConfigTest, OuiVariableIsAppendedUnlessPresentVerbatim) {
  setenv("OUI", "52:54:00", 1);
  EXPECT_EQ(ReadConfig("/nonexistent").filter_oui->size(), 2u);
  // The comparison is on text, so the same prefix spelled with dashes is added as a third entry,
  // and decoding does not merge it with the first.
  setenv("OUI", "52-54-00", 1);
  const SnooperConfig c = ReadConfig("/nonexistent");
  ASSERT_EQ(c.filter_oui->size(), 3u);
  EXPECT_EQ(DecodeOuis(*c.filter_oui).size(), 3u);  // duplicates stay
  setenv("OUI", "02:00:00", 1);
  EXPECT_EQ(*ReadConfig(Write("hold_time: 5\n")).filter_oui,
            (std::vector<std::string>{"52:54:00", "aa:bb:cc", "02:00:00"}));
  // A null list counts as empty when the variable is appended, so the defaults do not come back.
  EXPECT_EQ(*ReadConfig(Write("filter_oui: null\n")).filter_oui, std::vector<std::string>{"02:00:00"});
}

TEST_F(ConfigTest, BadOuisAreLeftOutWithAWarning) {
  pkg::kit::log::Capture cap;
  const auto ouis = DecodeOuis({"52:54:00", "zz:00:00", "aa:bb:cc"});
  ASSERT_EQ(ouis.size(), 2u);
  // The bad entry leaves no gap: aa:bb:cc moves from index 2 to index 1.
  EXPECT_EQ(ouis[1], (Oui{0xaa, 0xbb, 0xcc}));
  EXPECT_TRUE(cap.contains("Can't decode filter OUI zz:00:00: "));
}

TEST_F(ConfigTest, VerboseStartLogsTheConfigurationAsYaml) {
  pkg::kit::log::SetVerbosity(2);
  pkg::kit::log::Capture cap;
  ReadConfig("/nonexistent");
  // Lowered by hand because this fixture's TearDown does not restore the verbosity.
  pkg::kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("configuration:"));
  EXPECT_TRUE(cap.contains("max_pps: 1000"));
  EXPECT_TRUE(cap.contains("port: 8005"));
}

// Bare IPv6 addresses gain brackets, with any zone kept inside them; bracketed ones are not
// wrapped twice, and names and IPv4 pass unchanged.
TEST(ListenAddressTest, BindWithoutPortTakesTheConfiguredOne) {
  const struct {
    const char* bind;
    const char* address;
  } cases[] = {
      {"::1", "[::1]:8005"},       {"[::1]", "[::1]:8005"}, {"fe80::1%lo", "[fe80::1%lo]:8005"},
      {"127.0.0.1", "127.0.0.1:8005"}, {"localhost", "localhost:8005"}, {"", ":8005"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(ApiService{c.bind, 8005}), c.address) << c.bind;
}

TEST(FilterTest, FilterText) {
  EXPECT_EQ(BuildFilter({}), "icmp6 or arp or udp port 67");
  // Bytes 6 to 8 of an Ethernet frame start the source MAC. A filter can load 1, 2 or 4 bytes, so
  // the three-byte OUI is split: 52:54:00 becomes 0x5254 and 0x00. In pcap syntax "and" and "or"
  // bind equally from the left, so "or udp port 67" stays outside the OUI condition and DHCP
  // passes from any vendor.
  EXPECT_EQ(BuildFilter({{0x52, 0x54, 0x00}, {0xaa, 0xbb, 0xcc}}),
            "((ether[6:2] == 0x5254 and ether[8:1] == 0x00) or (ether[6:2] == 0xaabb and ether[8:1] == 0xcc)) and "
            "(icmp6 or arp) or udp port 67");
}

}  // namespace
}  // namespace pkg::snooper
