/*
 * Checks both outcomes of `ParseConfig`, which returns a `Config` for a good command line and an
 * exit status as an `int` otherwise, writing its messages to the stream it is given. One test
 * reads the defaults and then a line that overrides them; the other runs a table of bad lines,
 * then the help flag and some accepted controller names.
 */
#include "pkg/portkeep/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace pkg::portkeep {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The two halves belong together: the values in the second differ from the defaults in the first,
// so a flag that is parsed but not stored shows up.
TEST(Flags, DefaultsAndEveryFlagSet) {
  std::ostringstream out;
  auto none = ParseConfig("portkeep", {}, &out);
  // Asserted before `std::get`, which throws on the wrong alternative; the parser's output
  // explains a failure.
  ASSERT_TRUE(std::holds_alternative<Config>(none)) << out.str();
  const Config& d = std::get<Config>(none);
  EXPECT_EQ(d.DBpath, "/var/local/tavro2/config/controller.db");
  EXPECT_EQ(d.BridgeIface, "bridge0");
  EXPECT_EQ(d.NATiface, "virbr0");
  EXPECT_EQ(d.ChainPrefix, "Quelm");
  EXPECT_EQ(d.Address, "localhost");
  EXPECT_EQ(d.ControllerPort, 8001);
  EXPECT_EQ(d.ControllerSocket, "");
  EXPECT_EQ(d.SnooperPort, 8005);
  EXPECT_EQ(d.DispatcherPort, 8006);
  EXPECT_EQ(d.PollInterval, 60s);
  EXPECT_EQ(d.LogLevel, "info");
  EXPECT_EQ(d.MinPort, 2000);
  EXPECT_EQ(d.MaxPort, 7999);
  EXPECT_FALSE(d.RunSerials || d.RunVNCs || d.ExtraLF || d.LogJSON || d.NoLogColor || d.NoLogTime);

  // Mixes "-flag value" with "-flag=value". Boolean flags stand alone and must not swallow the
  // argument after them.
  auto all = ParseConfig("portkeep",
                         {"-db", "/tmp/c.db", "-bridge=br9", "-nat", "natbr0", "-prefix", "Pk", "-controller",
                          "192.0.2.7", "-snooper", "9005", "-dispatch=9006", "-poll", "0", "-level", "debug",
                          "-json", "-serial", "-vnc", "-extralf", "-portmin", "3000", "-portmax", "3999",
                          "-nocolor", "-notime", "-controller-socket", "/run/ctl/controller.sock"},
                         &out);
  ASSERT_TRUE(std::holds_alternative<Config>(all)) << out.str();
  const Config& c = std::get<Config>(all);
  EXPECT_EQ(c.DBpath, "/tmp/c.db");
  EXPECT_EQ(c.BridgeIface, "br9");
  EXPECT_EQ(c.NATiface, "natbr0");
  EXPECT_EQ(c.ChainPrefix, "Pk");
  EXPECT_EQ(c.Address, "192.0.2.7");
  EXPECT_EQ(c.ControllerSocket, "/run/ctl/controller.sock");
  EXPECT_EQ(c.SnooperPort, 9005);
  EXPECT_EQ(c.DispatcherPort, 9006);
  // Zero is a valid interval, while the table of bad lines has -1 refused.
  EXPECT_EQ(c.PollInterval, 0s);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.MinPort, 3000);
  EXPECT_EQ(c.MaxPort, 3999);
  EXPECT_TRUE(c.RunSerials && c.RunVNCs && c.ExtraLF && c.LogJSON && c.NoLogColor && c.NoLogTime);
  // No argument above sets this port, so it keeps its default.
  EXPECT_EQ(c.ControllerPort, 8001);
}

TEST(Flags, BadCommandLinesEndWithTheUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The controller value must be a bare host name or IPv4 address: IPv6 in its plain, bracketed
  // and zoned forms, an empty text, an added port and a user part are all refused. Ports 0 and
  // 70000 lie outside 1 to 65535.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-poll", "soon"}, "invalid value \"soon\" for flag -poll"},
      {{"-poll", "-1"}, "invalid value \"-1\" for flag -poll"},
      {{"-snooper", "0"}, "invalid value \"0\" for flag -snooper"},
      {{"-dispatch", "70000"}, "invalid value \"70000\" for flag -dispatch"},
      {{"-controller", "::1"}, "invalid value \"::1\" for flag -controller"},
      {{"-controller", "[::1]"}, "invalid value \"[::1]\" for flag -controller"},
      {{"-controller", "fe80::1%eth0"}, "invalid value \"fe80::1%eth0\" for flag -controller"},
      {{"-controller", ""}, "invalid value \"\" for flag -controller"},
      {{"-controller", "10.0.0.1:9000"}, "invalid value \"10.0.0.1:9000\" for flag -controller"},
      {{"-controller", "ops@localhost"}, "invalid value \"ops@localhost\" for flag -controller"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json"},
      {{"-level"}, "flag needs an argument: -level"},
  };
  for (const auto& c : cases) {
    // A fresh stream for each case, so the error and usage found belong to this command line.
    std::ostringstream out;
    auto r = ParseConfig("portkeep", c.args, &out);
    ASSERT_TRUE(std::holds_alternative<int>(r)) << c.args[0];
    EXPECT_EQ(std::get<int>(r), 2) << c.args[0];
    EXPECT_THAT(out.str(), HasSubstr(c.error));
    // The usage names every flag with its help text and default.
    EXPECT_THAT(out.str(), HasSubstr("poll intervall (default 60)"));
    EXPECT_THAT(out.str(), HasSubstr("controller IP address (default \"localhost\")"));
  }
  std::ostringstream out;
  // Asking for help also ends without a `Config`, but with status 0 instead of 2.
  auto help = ParseConfig("portkeep", {"-h"}, &out);
  ASSERT_TRUE(std::holds_alternative<int>(help));
  EXPECT_EQ(std::get<int>(help), 0);
  // Host names and IPv4 addresses join a port without brackets.
  for (const std::string ok : {"localhost", "controller.lab.example", "127.0.0.1"}) {
    EXPECT_TRUE(std::holds_alternative<Config>(ParseConfig("portkeep", {"-controller", ok}, &out))) << ok;
  }
}

}  // namespace
}  // namespace pkg::portkeep
