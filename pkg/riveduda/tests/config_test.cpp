// Configuration record, environment overrides, flags and the `config` command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/kit/log.h"
#include "pkg/riveduda/config.h"
#include "pkg/riveduda/platform.h"
#include "pkg/riveduda/program.h"
#include "pkg/riveduda/riveduda.h"

namespace pkg::riveduda {
namespace {

namespace fs = std::filesystem;

// Stands in for the process environment. The closure owns the map, and a variable that is absent
// (nullopt) stays distinct from one set to an empty string, which the override cases below rely
// on.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A scratch directory for one test, removed with the object. The process id and test name keep
// parallel runs apart. Create it inside a running test, as current_test_info() is null elsewhere,
// and only once per test: a second one would get the same path and wipe the first.
class TempDir {
 public:
  TempDir() {
    dir_ = fs::temp_directory_path() / ("riveduda-cfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, so that missing files
    // really are missing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. An existing file is replaced.
    std::ofstream(path(name)) << text;
    return path(name);
  }

 private:
  fs::path dir_;
};

// A file that cannot be opened gives an empty string, so a check that some text is absent proves
// little unless another check shows the file has content.
std::string Slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RivedudaConfig, FileWithTwoKeysLeavesTheRestEmpty) {
  LoadedConfig l = DecodeConfig("controller: https://ctl.example.test\nusername: alice\n");
  ASSERT_EQ(l.error, "");
  // The expected record starts from EmptyConfig(), not Config{}: once a file parses, a key it
  // leaves out becomes empty, zero or false instead of taking its default. Here the port ends up
  // 0.
  Config want = EmptyConfig();
  want.controller = "https://ctl.example.test";
  want.username = "alice";
  EXPECT_EQ(l.config, want);
  EXPECT_FALSE(l.config.verify_tls);
  EXPECT_EQ(l.config.console_start_port, 0);
  EXPECT_EQ(l.config.listen_address, "");
}

TEST(RivedudaConfig, UnusableFilesGiveTheWholeDefaultRecord) {
  TempDir d;
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"missing", d.path("nope.yaml")},
      {"not yaml", d.Write("bad.yaml", "controller: [unclosed\n")},
      {"a list", d.Write("list.yaml", "- a\n- b\n")},
      {"wrong type", d.Write("type.yaml", "ui_server_port: lots\n")},
  };
  for (const auto& c : cases) {
    LoadedConfig l = LoadConfigFile(c.file);
    EXPECT_NE(l.error, "") << c.name;
    // The whole record is compared, so a file that fails halfway must not leave some fields
    // changed.
    EXPECT_EQ(l.config, Config{}) << c.name;
  }
}

TEST(RivedudaConfig, EnvironmentOverridesPerType) {
  // Numbers must be decimal to the last character, with an optional sign: "+5" gives 5, while
  // "80x", "0x10" and an empty value leave the default 8080. Strings differ, as an empty value
  // does replace the controller. Among the booleans, "1" turns extra_lf on but "on" leaves it off.
  const struct {
    const char* var;
    const char* value;
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"RIVEDUDA_USERNAME", "bob", [](const Config& c) { return c.username == "bob"; }},
      {"RIVEDUDA_CONTROLLER", "", [](const Config& c) { return c.controller.empty(); }},
      {"RIVEDUDA_CONSOLE_START_PORT", "9100", [](const Config& c) { return c.console_start_port == 9100; }},
      {"RIVEDUDA_VNC_START_PORT", "+5", [](const Config& c) { return c.vnc_start_port == 5; }},
      {"RIVEDUDA_UI_SERVER_PORT", "-7", [](const Config& c) { return c.ui_server_port == -7; }},
      {"RIVEDUDA_UI_SERVER_PORT", "80x", [](const Config& c) { return c.ui_server_port == 8080; }},
      {"RIVEDUDA_UI_SERVER_PORT", "0x10", [](const Config& c) { return c.ui_server_port == 8080; }},
      {"RIVEDUDA_UI_SERVER_PORT", "", [](const Config& c) { return c.ui_server_port == 8080; }},
      {"RIVEDUDA_VERIFY_TLS", "f", [](const Config& c) { return !c.verify_tls; }},
      {"RIVEDUDA_VERIFY_TLS", "FALSE", [](const Config& c) { return !c.verify_tls; }},
      {"RIVEDUDA_VERIFY_TLS", "yes", [](const Config& c) { return c.verify_tls; }},
      {"RIVEDUDA_POPULATE_ALL", "True", [](const Config& c) { return c.populate_all; }},
      {"RIVEDUDA_EXTRA_LF", "1", [](const Config& c) { return c.extra_lf; }},
      {"RIVEDUDA_EXTRA_LF", "on", [](const Config& c) { return !c.extra_lf; }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so the checks for rejected values compare against defaults and
    // not against an earlier override.
    Config cfg;
    ApplyEnvironment(cfg, Env({{c.var, c.value}}));
    EXPECT_TRUE(c.check(cfg)) << c.var << "=" << c.value;
  }
}

TEST(RivedudaConfig, ConfigFileHasHeaderVariablesAndSortedKeysButNoPassword) {
  Config c;
  c.password = "s3cret-pw";
  c.listen_address = "";
  const std::string text = ConfigFileText(c);
  // A search from the end limited to position 0 matches only at the start, so this tests for a
  // prefix.
  EXPECT_EQ(text.rfind("#\n# hatchway configuration file\n", 0), 0u);
  EXPECT_NE(text.find("controller.invalid"), std::string::npos);
  EXPECT_NE(text.find("# RIVEDUDA_USERNAME\n# RIVEDUDA_PASSWORD\n# RIVEDUDA_CONTROLLER\n"), std::string::npos);
  EXPECT_NE(text.find("# RIVEDUDA_EXTRA_LF\n#\n\n"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  // Not just the value but the key itself is left out.
  EXPECT_EQ(text.find("password:"), std::string::npos);
  const std::string yaml = ConfigYaml(c);
  const char* order[] = {"console_start_port:", "controller:", "extra_lf:", "lab_config_name:",
                         "listen_address:", "populate_all:", "ui_server_port:", "username:",
                         "verify_tls:", "vnc_start_port:"};
  size_t at = 0;
  // Each key must be found no earlier than the one before it, which pins the alphabetical order of
  // the list.
  for (const char* k : order) {
    size_t p = yaml.find(k);
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GE(p, at) << k;
    at = p;
  }
  // What is written reads back as the same record (password aside).
  LoadedConfig back = DecodeConfig(text);
  ASSERT_EQ(back.error, "");
  // The file carries no password, so the field is emptied before the two records are compared.
  c.password.clear();
  EXPECT_EQ(back.config, c);
}

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the whole program within the test process. The arguments leave out the program name, which
// is passed separately, and the environment is exactly the given map.
CliRun RunMain(std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::ostringstream out, err;
  int status = Main("/usr/bin/hatchway", args, Env(std::move(env)), out, err);
  return {status, out.str(), err.str()};
}

TEST(RivedudaCommandLine, PasswordMessageBeforeMissingParameter) {
  TempDir d;
  // Both the password and the command are missing here. Only the password is reported, so that
  // check comes first.
  CliRun r = RunMain({"-config", d.path("none.yaml")}, {});
  EXPECT_EQ(r.status, 1);
  const size_t msg = r.err.find(
      "\n\nNo password was provided, either set it in the configuration file or provide it via an "
      "environment variable (RIVEDUDA_PASSWORD)\n");
  ASSERT_NE(msg, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("missing parameter"), std::string::npos);
  EXPECT_EQ(r.err.rfind("hatchway 0.3.1-build-", 0), 0u);
  EXPECT_NE(r.err.find("\n\nUsage:\n\thatchway [flags] COMMAND\n"), std::string::npos);

  // With a password set the command is looked at, and an unknown one is answered like an absent
  // one.
  CliRun unknown = RunMain({"-config", d.path("none.yaml"), "dance"}, {{"RIVEDUDA_PASSWORD", "pw"}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("missing parameter\n", 0), 0u) << unknown.err;
}

TEST(RivedudaCommandLine, ConfigWritesFileWithoutPasswordAndNeedsNone) {
  TempDir d;
  const std::string file = d.path("config.yaml");
  CliRun r = RunMain({"-config", file, "config"}, {});
  EXPECT_EQ(r.status, 0);
  // The notice goes to the error stream, and no password is asked for although none is set.
  EXPECT_EQ(r.err, "default config written to " + file + "\n");
  // The file did not exist beforehand, so what is written is exactly the text of the default
  // record.
  EXPECT_EQ(Slurp(file), ConfigFileText(Config{}));
#if !defined(_WIN32)  // Windows files have no such mode bits
  // The mask drops the other mode bits; what remains is 0644.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif

  // Overwrites the same path, so the next run loads these values before it rewrites the file.
  d.Write("config.yaml", "username: carol\npassword: in-the-file\ncontroller: https://c.test\n");
  // Now a password comes from both the file and the environment. Neither may reach the rewritten
  // file, while the username must survive.
  CliRun again = RunMain({"-config", file, "config"}, {{"RIVEDUDA_PASSWORD", "from-env"}});
  EXPECT_EQ(again.status, 0);
  const std::string text = Slurp(file);
  EXPECT_EQ(text.find("in-the-file"), std::string::npos);
  EXPECT_EQ(text.find("from-env"), std::string::npos);
  EXPECT_NE(text.find("username: carol"), std::string::npos);

  CliRun unwritable = RunMain({"-config", d.path("no/such/dir/c.yaml"), "config"}, {});
  // A failed write does not change the exit status; the missing notice is what tells the two
  // outcomes apart.
  EXPECT_EQ(unwritable.status, 0);
  EXPECT_EQ(unwritable.err.find("default config written"), std::string::npos);
}

TEST(RivedudaCommandLine, FlagsOverrideEnvironmentOverridesFile) {
  TempDir d;
  const std::string file = d.Write("c.yaml",
                                   "verify_tls: true\nlisten_address: file-addr\nui_server_port: 1\n"
                                   "lab_config_name: file-labs.yaml\nextra_lf: false\n");
  // Every layer has its own value so the winner is recognisable: the port is 1 in the file, 2 here
  // and 3 from the flag.
  const std::map<std::string, std::string> env = {{"RIVEDUDA_LISTEN_ADDRESS", "env-addr"},
                                                  {"RIVEDUDA_UI_SERVER_PORT", "2"}};
  {
    std::ostringstream out, err;
    Riveduda r(file, "flag-labs.yaml", "", Env(env), out, err);
    EXPECT_EQ(r.config().listen_address, "env-addr");
    EXPECT_EQ(r.config().ui_server_port, 2);
    // The name given to the constructor beats the one in the file. It is not the last word,
    // though: the second block shows the environment variable beating it in turn.
    EXPECT_EQ(r.config().lab_config_name, "flag-labs.yaml");
    r.ListenAddress("flag-addr");
    r.UIServerPort(3);
    // The argument says whether to disable the check, so false keeps verify_tls true. The override
    // is still announced.
    r.DisableTLSVerify(false);
    EXPECT_TRUE(r.config().verify_tls);
    r.ExtraLF(true);
    EXPECT_TRUE(r.config().extra_lf);
    EXPECT_EQ(r.config().listen_address, "flag-addr");
    EXPECT_EQ(r.config().ui_server_port, 3);
    // One line per setter, in call order and with the raw argument, which is why TLS verify reads
    // false while the setting is true.
    EXPECT_EQ(err.str(),
              "overriding listen address: flag-addr\noverriding local UI port: 3\n"
              "overriding TLS verify: false\noverriding ExtraLF setting: true\n");
    // Comes after the comparison of the messages, as it would add another line to them.
    r.DisableTLSVerify(true);
    EXPECT_FALSE(r.config().verify_tls);
  }
  {
    std::ostringstream out, err;
    Riveduda r(file, "flag-labs.yaml", "", Env({{"RIVEDUDA_LAB_CONFIG_NAME", "env-labs.yaml"}}), out, err);
    EXPECT_EQ(r.config().lab_config_name, "env-labs.yaml");
  }
  // Through the command line: a flag that is not given prints nothing and changes nothing.
  const std::string out_file = d.path("written.yaml");
  // Giving the flag counts as an override even with the value false, so it is announced, and the
  // config command then saves the resulting setting.
  CliRun r = RunMain({"-config", file, "-noverify=false", "config"}, {});
  EXPECT_EQ(r.err.rfind("overriding TLS verify: false\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("overriding listen"), std::string::npos);
  EXPECT_NE(Slurp(file).find("verify_tls: true"), std::string::npos);
}

TEST(RivedudaConfig, VerboseDumpsNeverHoldThePassword) {
  TempDir d;
  const std::string file = d.Write("c.yaml", "password: file-secret\nusername: u\n");
  kit::log::Capture capture;
  // Verbosity is shared by the whole process, so it is saved here and put back below to keep later
  // tests quiet.
  const int before = kit::log::Verbosity();
  kit::log::SetVerbosity(3);
  std::ostringstream out, err;
  {
    // The configuration is dumped while this object is alive; the streams sit outside the block so
    // they can still be read afterwards.
    Riveduda r(file, "labs.yaml", "", Env({{"RIVEDUDA_PASSWORD", "env-secret"}}), out, err);
    EXPECT_EQ(r.config().password, "env-secret");
  }
  kit::log::SetVerbosity(before);
  EXPECT_NE(err.str().find("Configuration:\n--------------\n"), std::string::npos);
  EXPECT_NE(err.str().find("username: u"), std::string::npos);
  // Shows that the variable was logged by name, so the search for its value below is not passing
  // on an empty log.
  EXPECT_TRUE(capture.contains("RIVEDUDA_PASSWORD"));
  for (const auto& line : capture.lines()) {
    // Both passwords contain "secret", so one search covers the file's and the environment's.
    EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
  }
  EXPECT_EQ(err.str().find("secret"), std::string::npos);
}

TEST(RivedudaModel, DeviceNames) {
  EXPECT_EQ(DeviceName(0), "serial0");
  EXPECT_EQ(DeviceName(7), "serial7");
  EXPECT_EQ(DeviceName(8), "vnc");
  // Numbers 0 to 7 are serial lines and 8 is vnc. A number past that still gets a printable name
  // instead of an error.
  EXPECT_EQ(DeviceName(9), "<unknown>");
  EXPECT_EQ(ParseDeviceName("serial3"), 3);
  EXPECT_EQ(ParseDeviceName("vnc"), kVncDevice);
  // Parsing is exact: one digit from 0 to 7, lower case, nothing left out. Anything else gives
  // nullopt.
  for (const char* bad : {"serial8", "serial", "serial10", "VNC", ""}) EXPECT_EQ(ParseDeviceName(bad), std::nullopt) << bad;
}

TEST(RivedudaModel, LabsFileRoundTripsAndRefusesBadDevices) {
  LabMap labs;
  LabDetail& l = labs["lab-1"];
  l.id = "lab-1";
  l.lab_title = "alpha";
  l.state = "STARTED";
  l.enabled = true;
  l.node_count = 2;
  NodeInfo& n = l.nodes["n1"];
  n.label = "r1";
  n.devices.push_back({.kind = 0, .listen_port = 9000, .enabled = true});
  // enabled is not named here, so this device keeps the default while the first one is switched
  // on, and both forms go through the round trip.
  n.devices.push_back({.kind = kVncDevice, .listen_port = 5900});
  const std::string yaml = LabsYaml(labs);
  EXPECT_LT(yaml.find("created:"), yaml.find("enabled:"));
  // Keys are sorted by byte value, where the underscore comes before the letter s, so node_count
  // precedes nodes.
  EXPECT_LT(yaml.find("node_count:"), yaml.find("nodes:"));
  LabMap back = DecodeLabsYaml(yaml);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["lab-1"].lab_title, "alpha");
  EXPECT_TRUE(back["lab-1"].enabled);
  EXPECT_EQ(back["lab-1"].nodes["n1"].devices, n.devices);
  // An empty map is written as an explicit empty YAML mapping, which the next line reads back as
  // no labs.
  EXPECT_EQ(LabsYaml({}), "{}\n");
  EXPECT_TRUE(DecodeLabsYaml("{}\n").empty());
  // 0x9F is a continuation byte with no lead byte before it. Such invalid UTF-8 makes the whole
  // decode throw, whereas the proper two-byte characters on the next line come back unchanged.
  EXPECT_THROW(DecodeLabsYaml("l\x9f:\n  id: x\n"), std::runtime_error);
  EXPECT_EQ(DecodeLabsYaml("l:\n  lab_title: \xC3\xA9t\xC3\xA9\n").at("l").lab_title, "\xC3\xA9t\xC3\xA9");
  // The serial lines stop at 7, so one bad device name rejects the entire file instead of being
  // skipped.
  EXPECT_THROW(DecodeLabsYaml("l:\n  nodes:\n    n:\n      devices:\n        - name: serial9\n"),
               std::runtime_error);
}

// Console text goes out as it is written, but for a UTF-8 sequence cut between two writes: that
// one waits for its other bytes, or the console would show two wrong characters.
TEST(RivedudaConsole, OnlyASequenceCutShortWaits) {
  // whole is the number of leading bytes that can go out now. In "x\xF0\x9F\x96" the byte F0
  // announces four bytes and only three are there, so those three wait and the result is 1. F8
  // starts no valid sequence, so "x\xF8\x80" goes out in full as 3.
  const struct {
    std::string text;
    std::size_t whole;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"gr\xC3\xBC\xC3\x9F", 6},  // whole two-byte sequences
      {"gr\xC3", 2},
      {"\xE2\x82\xAC", 3},
      {"x\xE2\x82", 1},
      {"x\xE2", 1},
      {"\xF0\x9F\x96\xA7", 4},
      {"x\xF0\x9F\x96", 1},
      // Bytes that are no UTF-8 hold nothing up: they are shown as replacement characters.
      {"x\x80", 2},
      {"\x80\x80\x80\x80\x80", 5},
      {"x\xFF", 2},
      {"x\xF8\x80", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::WholeUtf8(c.text), c.whole) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace pkg::riveduda
