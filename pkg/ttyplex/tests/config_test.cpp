/*
 * Checks how the service gets its settings: YAML text parsed into MuxConfig, the file read from
 * disk, the overrides given to NewTtyplex and the compute ID from the environment. A last test
 * covers driver names and the connection and console device that belong to each driver. An
 * unreadable file only warns and leaves zero values, while one that does not parse ends the
 * process, so those cases run in a child process as death tests. Verbosity and COMPUTE_ID belong
 * to the whole process, so the tests that set them reset them at the end.
 */
#include "pkg/ttyplex/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/mux_driver.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using test::TempDir;

// The last flag is written as yes, which must be read as true.
TEST(Config, ParsesEveryKeyIntoItsField) {
  auto c = ParseConfig(R"(
muxserver: {bind: 127.0.0.1, logdir: /var/log/consoles, port: 8006}
controller: {host: ctl.example, port: 443, tls: true, insecure: true}
dispatcher: {host: disp.example, port: 8002, tls: false, insecure: yes}
)");
  ASSERT_TRUE(c.ok()) << c.error();
  MuxConfig want;
  // The values go by position: bind, log directory and port here, then host, port, TLS and
  // insecure for the other two.
  want.MuxServer = {"127.0.0.1", "/var/log/consoles", 8006};
  want.Controller = {"ctl.example", 443, true, true};
  want.Dispatcher = {"disp.example", 8002, false, true};
  EXPECT_EQ(*c, want);
}

// A section name with nothing after it is a YAML null and counts as missing, not as a wrong type.
TEST(Config, MissingKeysStayZeroAndUnknownKeysAreIgnored) {
  struct Case {
    const char* text;
    MuxConfig want;
  };
  MuxConfig portOnly;
  portOnly.MuxServer.Port = 9;
  MuxConfig hostOnly;
  hostOnly.Dispatcher.Host = "d";
  const Case cases[] = {
      {"", MuxConfig{}},
      {"# nothing but a comment\n", MuxConfig{}},
      {"muxserver:\n", MuxConfig{}},
      {"muxserver: {port: 9, colour: blue}\nextra: {a: 1}\n", portOnly},
      {"dispatcher: {host: d, unknown: [1, 2]}\n", hostOnly},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Covers scalars that do not convert, lists in place of the whole mapping, a section or a scalar,
// broken syntax and a bare string. The error comes back in the result and does not end the process
// here.
TEST(Config, WrongTypesAndShapesAreErrors) {
  for (const char* text : {"muxserver: {port: abc}\n", "controller: {tls: maybe}\n",
                           "- a\n- b\n", "muxserver: [1, 2]\n", "muxserver: {port: [1]}\n",
                           "a: [\n", "just text\n"}) {
    EXPECT_FALSE(ParseConfig(text).ok()) << text;
  }
}

TEST(Config, UnreadableFileGivesAWarningAndZeroValues) {
  kit::log::Capture cap;
  TempDir dir;
  EXPECT_EQ(readConfig(dir.file("absent.yml")), MuxConfig{});
  EXPECT_EQ(readConfig(dir.path()), MuxConfig{});  // a directory cannot be read as a file
  // Two failed reads, two lines: each failure must log exactly once.
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, kit::log::Severity::kWarning);
  EXPECT_EQ(lines[0].text, "can't read configuration file, using defaults");
}

TEST(ConfigDeathTest, UnparsableFileEndsTheProcessWithStatusOne) {
  TempDir dir;
  test::writeFile(dir.file("bad.yml"), "muxserver: {port: abc}\n");
  // The exit happens in a child process, so the test run goes on; the pattern is matched against
  // what the child wrote to stderr.
  EXPECT_EXIT(readConfig(dir.file("bad.yml")), ::testing::ExitedWithCode(1),
              "can't parse configuration file: .*bad.yml, ");
}

// Linux keeps one directory entry here for each thread of the process, so the count includes the
// main thread.
std::size_t TaskCount() {
  std::size_t tasks = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  return tasks;
}
// Threads of the death test's child before the service starts: a sanitizer's runtime may keep
// one of its own.
std::size_t tasks_before_start = 0;

// The process ends before the service starts a thread: exit() with workers running would run
// the static destructors under them.
TEST(ConfigDeathTest, UnparsableFileEndsTheServiceBeforeAnyThreadStarts) {
  TempDir dir;
  test::writeFile(dir.file("bad.yml"), "muxserver: {port: abc}\n");
  auto start = [&dir] {
    tasks_before_start = TaskCount();
    // Runs during exit(), when any worker would still be there to count. atexit takes a plain
    // function pointer, so the lambda cannot capture and the starting count has to be a global.
    // With 2 threads before and 2 now it prints 0.
    std::atexit([] { std::fprintf(stderr, "threads started: %zu\n", TaskCount() - tasks_before_start); });
    TtyplexDeps deps;
    deps.libvirt = std::make_shared<testing::FakeLibvirt>();
    (void)Ttyplex::NewTtyplex(dir.file("bad.yml"), "", "", std::move(deps));
  };
  // Both parts must appear in this order: the parse error first, then the count printed on the way
  // out.
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(1), "can't parse configuration file: .*threads started: 0\n");
}

TEST(Config, VerboseStartLogsTheConfigurationAsIndentedJson) {
  TempDir dir;
  test::writeFile(dir.file("c.yml"), "muxserver: {port: 7}\ncontroller: {host: h, tls: true}\n");
  kit::log::Capture cap;
  kit::log::SetVerbosity(2);
  readConfig(dir.file("c.yml"));
  // Set back before the comparison, so a mismatch does not leave later tests verbose.
  kit::log::SetVerbosity(0);
  std::vector<std::string> texts;
  for (const auto& l : cap.lines()) texts.push_back(l.text);
  // One log line for each line of JSON, with unset keys shown as zero values. The sections keep
  // their own order; a plain nlohmann::json object would sort its keys and put Controller first.
  const std::vector<std::string> want = {
      "configuration:", "{", "  \"MuxServer\": {", "    \"Bind\": \"\",",
      "    \"LogDir\": \"\",", "    \"Port\": 7", "  },", "  \"Controller\": {",
      "    \"Host\": \"h\",", "    \"Port\": 0,", "    \"TLS\": true,", "    \"Insecure\": false",
      "  },", "  \"Dispatcher\": {", "    \"Host\": \"\",", "    \"Port\": 0,",
      "    \"TLS\": false,", "    \"Insecure\": false", "  }", "}"};
  EXPECT_EQ(texts, want);
}

// The second argument replaces the host of both controller and dispatcher, the third only the bind
// address; an empty one keeps what the file says.
TEST(Config, OverridesReplaceOnlyTheirFieldsAndEmptyChangesNothing) {
  TempDir dir;
  test::writeFile(dir.file("c.yml"),
                  "muxserver: {bind: 10.0.0.1}\ncontroller: {host: c}\ndispatcher: {host: d}\n");
  struct Case {
    const char* override_;
    const char* bind;
    const char* wantCtl;
    const char* wantDisp;
    const char* wantBind;
  };
  const Case cases[] = {
      {"", "", "c", "d", "10.0.0.1"},
      {"192.0.2.5", "", "192.0.2.5", "192.0.2.5", "10.0.0.1"},
      {"", "127.0.0.1", "c", "d", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TtyplexDeps deps;
    deps.libvirt = std::make_shared<testing::FakeLibvirt>();
    auto t = Ttyplex::NewTtyplex(dir.file("c.yml"), c.override_, c.bind, std::move(deps));
    EXPECT_EQ(t->config.Controller.Host, c.wantCtl);
    EXPECT_EQ(t->config.Dispatcher.Host, c.wantDisp);
    EXPECT_EQ(t->config.MuxServer.Bind, c.wantBind);
  }
}

TEST(Config, ComputeIdComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool found;
  };
  // The first two rows differ only in letter case and must give the same ID, printed in lower
  // case. An empty value is treated like an unset one.
  const Case cases[] = {{"4f3c1a2e-9b7d-4c1e-8a5f-0d2b6e9c7a31", true},
                        {"4F3C1A2E-9B7D-4C1E-8A5F-0D2B6E9C7A31", true},
                        {nullptr, false},
                        {"", false},
                        {"compute-1", false}};
  for (const auto& c : cases) {
    // setenv needs a string, so the unset case takes its own call.
    if (c.value) {
      ::setenv("COMPUTE_ID", c.value, 1);
    } else {
      ::unsetenv("COMPUTE_ID");
    }
    // A new capture for each row, so that a warning from an earlier row is not found again.
    kit::log::Capture cap;
    auto id = findComputeID();
    EXPECT_EQ(id.has_value(), c.found) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(cap.contains("could not find or parse compute ID"), !c.found);
    if (id) {
      EXPECT_EQ(id->String(), "4f3c1a2e-9b7d-4c1e-8a5f-0d2b6e9c7a31");
    }
  }
  ::unsetenv("COMPUTE_ID");
}

TEST(MuxDriver, NamesKindsConnectionsAndConsoleDevices) {
  struct Case {
    const char* name;
    MuxDriver kind;
  };
  // Names match in any letter case but only as a whole, so KVMX is not KVM. The printed name
  // undefined2 does not parse back to a kind of its own.
  const Case cases[] = {{"JEV", MuxDriver::kJEV}, {"kvm", MuxDriver::kKVM},
                        {"Lxc", MuxDriver::kLXC}, {"VNC", MuxDriver::kVNC},
                        {"ABC", MuxDriver::kUndefined1}, {"KVMX", MuxDriver::kUndefined1},
                        {"", MuxDriver::kUndefined1}, {"undefined2", MuxDriver::kUndefined1}};
  for (const auto& c : cases) EXPECT_EQ(driverFromString(c.name), c.kind) << c.name;

  EXPECT_EQ(String(MuxDriver::kJEV), "JEV");
  EXPECT_EQ(String(MuxDriver::kUndefined1), "undefined1");
  // Values outside the enumeration still get a name, one that differs from that of kUndefined1.
  EXPECT_EQ(String(static_cast<MuxDriver>(5)), "undefined2");
  EXPECT_EQ(String(static_cast<MuxDriver>(-1)), "undefined2");

  // JEV shares the LXC connection. The other kinds go to QEMU, even a value that names no driver,
  // such as 7.
  EXPECT_EQ(driverURI(MuxDriver::kJEV), kLxcURI);
  EXPECT_EQ(driverURI(MuxDriver::kLXC), kLxcURI);
  EXPECT_EQ(driverURI(MuxDriver::kKVM), kQemuURI);
  EXPECT_EQ(driverURI(MuxDriver::kVNC), kQemuURI);
  EXPECT_EQ(driverURI(static_cast<MuxDriver>(7)), kQemuURI);

  // For KVM the port becomes part of the device name. LXC ignores it, so port 5 still gives
  // console0, and VNC has no serial device, hence the empty name.
  auto kvm = getSerialDeviceInfo(MuxDriver::kKVM, 2);
  EXPECT_EQ(kvm.device, "serial2");
  EXPECT_EQ(kvm.flags, 3u);
  auto lxc = getSerialDeviceInfo(MuxDriver::kLXC, 5);
  EXPECT_EQ(lxc.device, "console0");
  EXPECT_EQ(lxc.flags, 0u);
  EXPECT_EQ(getSerialDeviceInfo(MuxDriver::kVNC, 0).device, "");
}

}  // namespace
}  // namespace pkg::ttyplex
