/*
 * Checks the logger that SetupLogging builds, from what it writes to string streams: which levels
 * get through, the JSON form, the console form and its escaping. SetupLogging takes the level
 * name, then flags for JSON, for no colours and for no time, then the stream for its own
 * complaints and the options, where a test can swap in an output stream and a fixed clock. Tests
 * that compare a caller take __LINE__ + 1 just before the logging call, so those two lines must
 * stay adjacent.
 */
#include "pkg/portkeep/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace pkg::portkeep {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2026-03-05 07:08:09.045 UTC
constexpr auto kPinned = std::chrono::system_clock::time_point(1772694489045ms);

// Splits at line feeds, and the closing one adds no empty entry: "a\nb\n" gives two lines and ""
// gives none. A last line without its line feed counts too, so the result doesn't show whether the
// text ended with one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Local time is read through TZ; the console form is checked in UTC.
class LoggingInUtc : public ::testing::Test {
 protected:
  // The old value is copied because setenv may invalidate the pointer getenv returned. tzset makes
  // the C library take up the new zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the zone back for the tests that run later in the same process.
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string saved_;
  // Tells an unset TZ from an empty one, which saved_ alone could not: the first must be unset
  // again, the second set to "".
  bool had_ = false;
};

TEST(Logging, LevelsAndTheFallbackForAnUnknownName) {
  struct Case {
    std::string level;
    std::string diag;  // what setup writes to standard error
    std::vector<std::string> written;
  };
  // Level names are case-sensitive, so "INFO" falls back to "warn" just as "verbose" does. The
  // fallback is reported on the diag stream, not in the log itself.
  const std::vector<Case> cases = {
      {"info", "", {"i", "w", "e"}},
      {"debug", "", {"d", "i", "w", "e"}},
      {"warn", "", {"w", "e"}},
      {"error", "", {"e"}},
      {"disabled", "", {}},
      {"verbose", "loglevel verbose invalid, using \"warn\"\n", {"w", "e"}},
      {"INFO", "loglevel INFO invalid, using \"warn\"\n", {"w", "e"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out, diag;
    Logger log = SetupLogging(c.level, true, false, false, diag, {.out = &out});
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error(Err{"boom"}, "e");
    std::vector<std::string> got;
    // A line that is not valid JSON makes parse throw, which fails the test as well.
    for (const auto& l : lines(out.str())) got.push_back(nlohmann::json::parse(l)["message"]);
    EXPECT_EQ(got, c.written) << c.level;
    EXPECT_EQ(diag.str(), c.diag) << c.level;
  }
}

TEST(Logging, JsonLinesCarryTheirKeysInOrderWithANumericTime) {
  std::ostringstream out, diag;
  Logger log = SetupLogging("debug", true, false, false, diag, {.out = &out, .clock = [] { return kPinned; }});
  const int line = __LINE__ + 1;
  log.Error(Err{"connection refused"}, "get devices", {{"status", 500}, {"url", "http://x/"}});
  log.Debug("sleep", {{"duration", 60}});
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 2u);
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  const auto j = nlohmann::ordered_json::parse(got[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("level", "time", "caller", "message", "error", "status", "url"));
  EXPECT_EQ(j["level"], "error");
  EXPECT_TRUE(j["time"].is_number_integer());
  // Milliseconds since the epoch, the same number kPinned is built from.
  EXPECT_EQ(j["time"], 1772694489045);
  EXPECT_EQ(j["caller"], "log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(j["error"], "connection refused");
  EXPECT_EQ(j["status"], 500);
  EXPECT_EQ(nlohmann::json::parse(got[1])["duration"], 60);
  EXPECT_FALSE(nlohmann::json::parse(got[1]).contains("error"));
}

TEST(Logging, NoTimeLeavesTheTimeOutOfBothForms) {
  std::ostringstream json_out, console_out, diag;
  Logger json = SetupLogging("info", true, true, true, diag, {.out = &json_out, .clock = [] { return kPinned; }});
  Logger console =
      SetupLogging("info", false, true, true, diag, {.out = &console_out, .clock = [] { return kPinned; }});
  json.Info("cleaning up");
  const int line = __LINE__ + 1;
  console.Info("cleaning up", {{"pidfile", "/var/run/portkeep.pid"}});
  EXPECT_FALSE(nlohmann::json::parse(json_out.str()).contains("time"));
  // With the time left out the line begins at the level. The path has no blank and nothing to
  // escape, so it stands without quotes.
  EXPECT_EQ(console_out.str(), "INF log_test.cpp:" + std::to_string(line) +
                                   " > cleaning up pidfile=/var/run/portkeep.pid\n");
}

// JSON lines stay JSON (the bytes are replaced by U+FFFD); the console form shows each byte as
// an escape, so the log still tells which bytes a tag held.
TEST(Logging, BytesThatAreNotUtf8AreReplacedOrEscaped) {
  for (const bool json : {true, false}) {
    std::ostringstream out, diag;
    Logger log = SetupLogging("info", json, true, true, diag, {.out = &out});
    log.Warn("bad port", {{"tag", "pat:\xff 1:2"}, {"node", "lab\xc3/r1"}});
    ASSERT_EQ(lines(out.str()).size(), 1u) << json;
    if (json) {
      EXPECT_THAT(out.str(), HasSubstr("\xef\xbf\xbd"));  // U+FFFD
      EXPECT_EQ(nlohmann::json::parse(out.str())["message"], "bad port");
    } else {
      // In the raw string \xff is four visible characters, not one byte. The node value holds no
      // blank and is quoted all the same, because of its broken byte.
      EXPECT_THAT(out.str(), HasSubstr(R"(tag="pat:\xff 1:2" node="lab\xc3/r1")"));
    }
  }
}

// Lab titles, node labels and tags are the users' own texts: in the console form nothing of
// them may act on the terminal or the log file, whether or not the text holds a blank.
TEST(Logging, ConsoleFormEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string name;
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"escape sequence", "lab\x1b[2J/r1", R"("lab\u001b[2J/r1")"},
      {"carriage return", "r1\rFAKE", R"("r1\rFAKE")"},
      {"line feed", "r1\nINF fake line", R"("r1\nINF fake line")"},
      {"bell and delete", "r1\x07\x7f", R"("r1\u0007\u007f")"},
      {"C1 control in UTF-8", "r1\xc2\x9b" "31m", R"("r1\u009b31m")"},
      {"raw C1 byte", "r1\x9b" "31m", R"("r1\x9b31m")"},
      {"byte that is not UTF-8", "r1\xff", R"("r1\xff")"},
      {"cut UTF-8 sequence", "r1\xc3", R"("r1\xc3")"},
      {"overlong slash", "r1\xc0\xaf", R"("r1\xc0\xaf")"},
      {"plain UTF-8 stays bare", "Labor-\xc3\xa4-\xe2\x82\xac", "Labor-\xc3\xa4-\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool colour : {false, true}) {
      std::ostringstream out, diag;
      Logger log = SetupLogging("info", false, !colour, true, diag, {.out = &out});
      // The value goes in twice, as the error text and as a field, since both come from outside
      // and need the same escaping.
      log.Warn(Err{c.value}, "bad port", {{"node", c.value}});
      const std::string text = out.str();
      ASSERT_EQ(lines(text).size(), 1u) << text;
      if (!colour) {
        EXPECT_THAT(text, ::testing::EndsWith(" > bad port error=" + c.shown + " node=" + c.shown + "\n"));
      }
      // Whatever the colours add, the user's text brings no control character of its own.
      std::string rest = text;
      // Only these exact codes are taken out, so an escape byte that came from the value, as in
      // "\x1b[2J", is still there for the loop below to find.
      for (const std::string_view colourCode : {"\x1b[0m", "\x1b[90m", "\x1b[36m", "\x1b[31m", "\x1b[1m"}) {
        for (std::size_t p; (p = rest.find(colourCode)) != std::string::npos;) rest.erase(p, colourCode.size());
      }
      rest.pop_back();  // the line feed that ends the event
      for (const char ch : rest) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and fail the >= 0x20
        // test without this cast.
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "byte " << static_cast<int>(b) << " in " << text;
      }
      // Both bytes of an encoded U+009B are above 0x7f and pass the loop, so the pair is looked
      // for on its own.
      EXPECT_EQ(rest.find("\xc2\x9b"), std::string::npos) << text;
    }
  }
}

TEST_F(LoggingInUtc, ConsoleFormWithThePinnedClock) {
  std::ostringstream out, colour_out, diag;
  Logger log = SetupLogging("debug", false, true, false, diag, {.out = &out, .clock = [] { return kPinned; }});
  Logger colour = SetupLogging("debug", false, false, false, diag, {.out = &colour_out, .clock = [] { return kPinned; }});
  // Must stay directly above the Warn call, whose line number it works out.
  const int line = __LINE__ + 1;
  log.Warn(Err{"no such file"}, "stale pid file, removing", {{"pid", 42}, {"tag", "pat:2222:22, x"}, {"empty", ""}});
  log.Debug("do work");
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 2u);
  // The day is padded to two columns, hence two blanks before the 5. The number stays bare, the
  // tag is quoted for its blank, and the empty value is written as "" so that it can be seen.
  EXPECT_EQ(got[0], "Mar  5 07:08:09.045 WRN log_test.cpp:" + std::to_string(line) +
                        " > stale pid file, removing error=\"no such file\" pid=42 tag=\"pat:2222:22, x\" empty=\"\"");
  EXPECT_THAT(got[1], HasSubstr("Mar  5 07:08:09.045 DBG "));
  colour.Error("already in use");
  EXPECT_THAT(colour_out.str(), HasSubstr("\x1b["));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace pkg::portkeep
