/*
 * Checks how settings are put together from defaults, a YAML or JSON file and ORVEK_ environment
 * variables. Tests write small files into a temporary directory, load them by path or through
 * ORVEK_SETTINGS_FILE, and compare the fields; bad input must raise ValueError. The environment
 * belongs to the whole process, so the fixture clears these variables before and after each test.
 */
#include "orvek_core/common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace orvek_core::common {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/orvek_settings_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Values set on the machine running the tests would otherwise replace the expected defaults.
    for (const auto& n : setting_names()) unsetenv(("ORVEK_" + n).c_str());
    unsetenv("ORVEK_SETTINGS_FILE");
  }
  void TearDown() override {
    for (const auto& n : setting_names()) unsetenv(("ORVEK_" + n).c_str());
    unsetenv("ORVEK_SETTINGS_FILE");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
  Settings s = load_settings();
  EXPECT_EQ(s.base_dir, "/var/local/orvek");
  EXPECT_EQ(s.oui, "52:54:00");
  EXPECT_EQ(s.node_queued_max_time, 600);
  EXPECT_EQ(s.warning_threshold, 10);
  EXPECT_EQ(s.bytes_in_gb, 1073741824);
  EXPECT_EQ(s.supported_image_formats, (std::vector<std::string>{"qcow2", "raw"}));
  EXPECT_EQ(s.pktsplit_url, "http://[::1]:8004");
  EXPECT_TRUE(s.production);
  EXPECT_FALSE(s.outbound_proxy);
  EXPECT_FALSE(s.product_version.empty());
  EXPECT_FALSE(s.simulated_udp);
}

TEST_F(SettingsTest, YamlAndJsonFilesThenEnvironmentWins) {
  auto yaml = write("s.yaml",
                    "BASE_DIR: /srv/orvek\nOUI: 0a:1b:2c\nNODE_QUEUED_MAX_TIME: 24\n"
                    "WARNING_THRESHOLD: 2\nSUPPORTED_IMAGE_FORMATS: [qcow2, vmdk]\n"
                    "PRODUCTION: false\nOUTBOUND_PROXY: http://proxy:3128\nSIMULATED_UDP: true\n");
  Settings s = load_settings(yaml);
  EXPECT_TRUE(s.simulated_udp);
  EXPECT_EQ(s.base_dir, "/srv/orvek");
  EXPECT_EQ(s.oui, "0a:1b:2c");
  EXPECT_EQ(s.node_queued_max_time, 24);
  EXPECT_EQ(s.warning_threshold, 2);
  EXPECT_EQ(s.supported_image_formats, (std::vector<std::string>{"qcow2", "vmdk"}));
  EXPECT_FALSE(s.production);
  EXPECT_EQ(s.outbound_proxy, "http://proxy:3128");

  auto json = write("s.json", R"({"BYTES_IN_GB": 1000000000, "PRODUCTION": false,
                                  "OUTBOUND_PROXY": null, "FEEDBACK_TOKEN": "t0ken"})");
  // Used by the load below, which is given no path.
  setenv("ORVEK_SETTINGS_FILE", json.c_str(), 1);
  setenv("ORVEK_WARNING_THRESHOLD", "7", 1);
  setenv("ORVEK_SUPPORTED_IMAGE_FORMATS", "raw, qcow2", 1);
  // Builds the settings anew, with nothing carried over from the YAML load. The threshold 7 and
  // the image list come from the environment; the list is split at commas and the blank after the
  // comma is dropped.
  s = load_settings();
  EXPECT_EQ(s.bytes_in_gb, 1000000000);
  EXPECT_FALSE(s.production);
  EXPECT_FALSE(s.outbound_proxy);
  EXPECT_EQ(s.warning_threshold, 7);
  EXPECT_EQ(s.supported_image_formats, (std::vector<std::string>{"raw", "qcow2"}));
  // the token is never shown
  EXPECT_EQ(s.feedback_token, "t0ken");
  EXPECT_EQ(s.describe()["FEEDBACK_TOKEN"], "***");
  // Searches the whole dump, so the token may not show up under another key either.
  EXPECT_EQ(s.describe().dump().find("t0ken"), std::string::npos);
}

TEST_F(SettingsTest, InvalidValuesAndUnknownKeysAreRefused) {
  EXPECT_THROW(load_settings(write("a.yaml", "OUI: 0A:1B:2C\n")), ValueError);
  EXPECT_THROW(load_settings(write("b.yaml", "OUI: 0a:1b\n")), ValueError);
  EXPECT_THROW(load_settings(write("c.yaml", "NODE_QUEUED_MAX_TIME: 0\n")), ValueError);
  EXPECT_THROW(load_settings(write("d.yaml", "WARNING_THRESHOLD: ten\n")), ValueError);
  // The key is spelled with a small L in place of the I: unknown names are refused, so a typo
  // cannot silently leave a default in force.
  EXPECT_THROW(load_settings(write("e.yaml", "BASE_DlR: /x\n")), ValueError);
  EXPECT_THROW(load_settings(write("f.json", "{not json")), ValueError);
  EXPECT_THROW(load_settings(dir_ / "missing.yaml"), ValueError);
  // Stays set until TearDown, so loads added after this line would fail for this reason as well.
  setenv("ORVEK_PRODUCTION", "maybe", 1);
  EXPECT_THROW(load_settings(), ValueError);
}

TEST_F(SettingsTest, EmptyFileKeepsDefaultsAndInstalledSettingsAreServed) {
  Settings s = load_settings(write("empty.yaml", ""));
  EXPECT_EQ(s.oui, "52:54:00");
  s.base_dir = "/tmp/x";
  // Installs a copy or value that settings() then serves in place of loading again.
  set_settings(s);
  EXPECT_EQ(settings().base_dir, "/tmp/x");
}

TEST_F(SettingsTest, HostPortRangeOfNodeTags) {
  Settings s = load_settings();
  EXPECT_EQ(s.host_port_min, 2000);
  EXPECT_EQ(s.host_port_max, 7999);
  // Equal bounds are valid and leave a range of one port.
  s = load_settings(write("range.yaml", "HOST_PORT_MIN: 10000\nHOST_PORT_MAX: 10000\n"));
  EXPECT_EQ(s.host_port_min, 10000);
  EXPECT_EQ(s.host_port_max, 10000);
  // Each text breaks one rule: a port below 1, a port above 65535, a minimum above the maximum, or
  // a value that is no number. The bounds are compared after the defaults are filled in, so a
  // minimum of 8000 alone fails against the default maximum of 7999.
  struct Case {
    const char* text;
  } refused[] = {{"HOST_PORT_MIN: 0\n"},
                 {"HOST_PORT_MAX: 65536\n"},
                 {"HOST_PORT_MIN: 3000\nHOST_PORT_MAX: 2999\n"},
                 {"HOST_PORT_MIN: 8000\n"},  // above the default maximum
                 {"HOST_PORT_MAX: port\n"}};
  for (const auto& k : refused)
    EXPECT_THROW(load_settings(write("bad.yaml", k.text)), ValueError) << k.text;
}

}  // namespace
}  // namespace orvek_core::common
