#include "pkg/snooper/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pkg/kit/log.h"

namespace pkg::snooper {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("OUI"); }
  void TearDown() override {
    unsetenv("OUI");
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::string Write(const std::string& text) {
    char tmpl[] = "/tmp/leasehound-config-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    path_ = tmpl;
    return path_;
  }
  std::string path_;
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

TEST_F(ConfigTest, AParsedFileReplacesTheRecordButKeepsBindAndRateDefaults) {
  const SnooperConfig c = ReadConfig(Write("hold_time: 60\nunknown_key: 3\n"));
  EXPECT_EQ(c.hold_time, 60);
  EXPECT_FALSE(c.filter_oui);  // no OUIs: the defaults of other keys do not apply
  EXPECT_EQ(c.service.port, 0);
  // An absent bind or rate would open the API to every address or drop every frame.
  EXPECT_EQ(c.service.bind, "[::1]");
  EXPECT_EQ(c.max_pps, 1000);
  EXPECT_EQ(ConfigJson(c).dump(),
            R"({"max_pps":1000,"hold_time":60,"filter_oui":null,"service":{"bind":"[::1]","port":0}})");

  const SnooperConfig d = ReadConfig(Write(
      "max_pps: 0\nhold_time: -1\nfilter_oui: []\nservice:\n  bind: \"\"\n  port: 9000\n"));
  EXPECT_EQ(d.max_pps, 0);  // given explicitly: honoured
  EXPECT_EQ(d.service.bind, "");
  EXPECT_EQ(d.service.port, 9000);
  EXPECT_EQ(ConfigJson(d)["filter_oui"], nlohmann::ordered_json::array());
}

TEST_F(ConfigTest, UnparsableFilesGiveTheDefaults) {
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
  setenv("OUI", "52-54-00", 1);
  const SnooperConfig c = ReadConfig("/nonexistent");
  ASSERT_EQ(c.filter_oui->size(), 3u);
  EXPECT_EQ(DecodeOuis(*c.filter_oui).size(), 3u);  // duplicates stay
  setenv("OUI", "02:00:00", 1);
  EXPECT_EQ(*ReadConfig(Write("hold_time: 5\n")).filter_oui, std::vector<std::string>{"02:00:00"});
}

TEST_F(ConfigTest, BadOuisAreLeftOutWithAWarning) {
  pkg::kit::log::Capture cap;
  const auto ouis = DecodeOuis({"52:54:00", "zz:00:00", "aa:bb:cc"});
  ASSERT_EQ(ouis.size(), 2u);
  EXPECT_EQ(ouis[1], (Oui{0xaa, 0xbb, 0xcc}));
  EXPECT_TRUE(cap.contains("Can't decode filter OUI zz:00:00: "));
}

TEST_F(ConfigTest, VerboseStartLogsTheConfigurationAsYaml) {
  pkg::kit::log::SetVerbosity(2);
  pkg::kit::log::Capture cap;
  ReadConfig("/nonexistent");
  pkg::kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("configuration:"));
  EXPECT_TRUE(cap.contains("max_pps: 1000"));
  EXPECT_TRUE(cap.contains("port: 8005"));
}

TEST(FilterTest, FilterText) {
  EXPECT_EQ(BuildFilter({}), "icmp6 or arp or udp port 67");
  EXPECT_EQ(BuildFilter({{0x52, 0x54, 0x00}, {0xaa, 0xbb, 0xcc}}),
            "((ether[6:2] == 0x5254 and ether[8:1] == 0x00) or (ether[6:2] == 0xaabb and ether[8:1] == 0xcc)) and "
            "(icmp6 or arp) or udp port 67");
}

}  // namespace
}  // namespace pkg::snooper
