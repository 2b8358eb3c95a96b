/*
 * Checks how configuration text becomes a configuration: ParseConfig is given strings, readConfig
 * real files in a temporary folder, and ControllerHost a table of URLs. ParseConfig reports
 * trouble through its err argument and readConfig through the log, which a Capture object collects
 * for the assertions.
 */
#include "pkg/linehall/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/kit/log.h"

namespace linehall {
namespace {

TEST(Config, FilesOverTheDefaults) {
  struct Case {
    const char* text;
    std::string host;
    int64_t port;
    std::string socktty;
    std::string clear;
  };
  // Empty text and a controller key without a value both leave the defaults, an unknown key is
  // ignored, and a relative socktty path is kept as written.
  const Case cases[] = {
      {"", "localhost", 8001, "/usr/local/bin/socktty", "/usr/bin/clear"},
      {"controller:\n  host: ctl.example\n", "ctl.example", 8001, "/usr/local/bin/socktty", "/usr/bin/clear"},
      {"controller: {host: h, port: 9001}\ncommands: {socktty: /opt/s, clear: /opt/c}\nextra: 1\n", "h", 9001,
       "/opt/s", "/opt/c"},
      {"commands:\n  socktty: ./socktty\ncontroller:\n", "localhost", 8001, "./socktty", "/usr/bin/clear"},
  };
  for (const auto& tc : cases) {
    std::string err;
    auto c = ParseConfig(tc.text, err);
    ASSERT_TRUE(c) << tc.text << ": " << err;
    EXPECT_EQ(c->controller.host, tc.host) << tc.text;
    EXPECT_EQ(c->controller.port, tc.port) << tc.text;
    EXPECT_EQ(c->commands.socktty, tc.socktty) << tc.text;
    EXPECT_EQ(c->commands.clear, tc.clear) << tc.text;
  }
}

TEST(Config, TextsThatDoNotDecode) {
  // The first four are valid YAML of the wrong shape; the last is broken by its indentation.
  for (const char* text : {"controller: [1, 2]\n", "controller:\n  port: eighty\n", "just a word\n",
                           "controller: {host: [a]}\n", "controller:\n  host: a\n bad indent: b\n"}) {
    std::string err;
    EXPECT_FALSE(ParseConfig(text, err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(Config, ReadingAFile) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("linehall-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  pkg::kit::log::Capture cap;

  auto c = readConfig((dir / "missing.yml").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->controller.port, 8001);
  EXPECT_TRUE(cap.contains("can't read configuration file, using defaults"));

  cap.clear();
  const auto bad = (dir / "bad.yml").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before readConfig opens it.
  std::ofstream(bad) << "controller:\n  port: eighty\n";
  EXPECT_FALSE(readConfig(bad));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].severity, pkg::kit::log::Severity::kError);
  // rfind from position 0 is a prefix test; the reason that follows the prefix is not pinned.
  EXPECT_EQ(cap.lines()[0].text.rfind("can't parse configuration file " + bad + ": ", 0), 0u) << cap.lines()[0].text;

  // At verbosity 2 the result is logged as JSON, one warning per line.
  cap.clear();
  const auto good = (dir / "good.yml").string();
  std::ofstream(good) << "controller:\n  host: h\n";
  pkg::kit::log::SetVerbosity(2);
  c = readConfig(good);
  // Put back before the assertions, so that a failing one cannot leave the raised verbosity to
  // later tests.
  pkg::kit::log::SetVerbosity(0);
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  for (const auto& l : cap.lines()) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"configuration:", "{", "  \"Controller\": {", "    \"Host\": \"h\",",
                                             "    \"Port\": 8001", "  },", "  \"Commands\": {",
                                             "    \"Socktty\": \"/usr/local/bin/socktty\",",
                                             "    \"Clear\": \"/usr/bin/clear\"", "  }", "}"}));
  std::filesystem::remove_all(dir);
}

TEST(ControllerHost, TheHostOfAControllerUrl) {
  // User info, port, path and query are dropped, while IPv6 brackets are kept. An unclosed bracket
  // or a missing host gives an empty string, on which Main keeps the configured host.
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:8001", "127.0.0.1"},
      {"https://ctl.example.test:8443/base?x=1", "ctl.example.test"},
      {"http://ctl.example.test", "ctl.example.test"},
      {"ctl.example.test:8001", "ctl.example.test"},
      {"http://user:pw@ctl.example.test:8001/", "ctl.example.test"},
      {"http://[::1]:8001", "[::1]"},
      {"http://[::1", ""},
      {"http://:8001", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControllerHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace linehall
