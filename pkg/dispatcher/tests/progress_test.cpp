/*
 * Feeds console output to a progress watcher in arbitrary frame cuts and checks which lines come
 * back and how they were cleaned. The table of cases covers matching; the tests after it cover
 * splitting the posted body, the bounds on the buffered line, the log text and the character
 * filter. An unfinished line stays in the watcher between calls, so the order of frames matters
 * within a test.
 */
#include "pkg/dispatcher/progress.h"

#include <gtest/gtest.h>

#include "pkg/kit/log.h"

namespace pkg::dispatcher {
namespace {

const Key kKey = *ParseKey("0f9e3d4c-1b2a-4c5d-8e6f-7a8b9c0d1e2f");

std::vector<std::string> Feed(Progress& p, const std::vector<std::string>& frames) {
  std::vector<Upstream> matched;
  for (const auto& f : frames) p.ProcessMessage(f, kKey, matched);
  std::vector<std::string> lines;
  for (auto& u : matched) {
    EXPECT_EQ(u.id, kKey);
    lines.push_back(u.line);
  }
  return lines;
}

// The name becomes the test's suffix, and PrintTo keeps the control bytes in the other fields out
// of failure messages.
struct Case {
  const char* name;
  std::string body;                 // as posted to /api/progress
  std::vector<std::string> frames;  // console output, frame by frame
  std::vector<std::string> posted;  // cleaned lines for the controller
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ProgressCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProgressCases, MatchesAndPostsCleanedLines) {
  const auto& c = GetParam();
  Progress p(Progress::ParseBody(c.body));
  EXPECT_EQ(Feed(p, c.frames), c.posted);
}

// A line is examined only at a carriage return. "Log\r" is 4 bytes, shorter than the 6 of
// "Login:", so it waits and joins "in:\r". A body with "\r\n" keeps the "\r" in its expected text,
// which then matches no line.
INSTANTIATE_TEST_SUITE_P(
    Watcher, ProgressCases,
    ::testing::Values(
        Case{"LoginSplitOverFrames", "Login:\n", {"Lo", "gin", ":\r\n"}, {"Login:"}},
        Case{"NoCarriageReturnNoMatchYet", "Login:\n", {"Login:", "\n"}, {}},
        Case{"ShortLineJoinedToTheNext", "Login:\n", {"Log\r", "in:\r"}, {"Login:"}},
        Case{"FirstExpectedLineWinsWholeLinePosted", "abc\nabcdef\n", {"xxabcdefxx\r"},
             {"xxabcdefxx"}},
        Case{"CrLfBodyNeverMatches", "Login:\r\n", {"Login:\r\n", "Login:\r\n"}, {}},
        Case{"ControlBytesAndNonAsciiCleaned", "Login:\n",
             {"\x1b[1;32mhost Login:\x1b[0m\t\xc3\xa9\xff\r"}, {"[1;32mhost Login:[0m"}},
        Case{"MatchesAgainOncePerLine", "ok\n", {"ok 1\r\nno\r\nok 2\r\n"}, {"ok 1", "ok 2"}},
        Case{"UnmatchedLineIsDropped", "Login:\n", {"nothing here\r", "Login:\r"}, {"Login:"}}),
    [](const auto& info) { return info.param.name; });

TEST(Progress, ParseBodyKeepsNonEmptyPiecesAsTheyAre) {
  auto lines = Progress::ParseBody("a\r\n\nbcd\n\nef");
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"a\r", "bcd", "ef"}));
  EXPECT_EQ(lines.String(), "[a\r, bcd, ef, ]");
  // The carriage return counts: "a\r" is 2 bytes long, as is "ef".
  EXPECT_EQ(Progress(lines).min_length(), 2u);
  EXPECT_EQ(Progress(Progress::ParseBody("")).min_length(), Progress::kMaxMinLength);
}

TEST(Progress, EmptyWatcherNeverMatchesAndEmptiesItsBufferOnlyWhenLong) {
  Progress p(Progress::ParseBody(""));
  EXPECT_TRUE(Feed(p, {"short line\r"}).empty());
  EXPECT_EQ(p.buffered(), 10u);  // kept: shorter than 10000
  // Joins the 10 bytes kept above, which makes the line long enough to be dropped.
  EXPECT_TRUE(Feed(p, {std::string(10000, 'x'), "\r"}).empty());
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(Progress, OutputWithoutCarriageReturnsIsCappedAndStillMatchesAtItsEnd) {
  Progress p(Progress::ParseBody("Login:\n"));
  // 20 frames of 16384 bytes give 327680 bytes without a line end.
  for (int i = 0; i < 20; ++i) Feed(p, {std::string(16 * 1024, 'z')});
  EXPECT_EQ(p.buffered(), Progress::kLineCap);
  auto posted = Feed(p, {"Login:\r"});
  ASSERT_EQ(posted.size(), 1u);
  // Still the cap after six more bytes: the oldest ones made room for "Login:".
  EXPECT_EQ(posted[0].size(), Progress::kLineCap);
  EXPECT_EQ(posted[0].substr(posted[0].size() - 6), "Login:");
}

TEST(Progress, LogsTheMatchedExpectedLine) {
  pkg::kit::log::Capture cap;
  pkg::kit::log::SetVerbosity(2);
  Progress p(Progress::ParseBody("abc\nabcdef\n"));
  Feed(p, {"xxabcdefxx\r"});
  pkg::kit::log::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("checkLines matches \"abc\" for 0f9e3d4c-1b2a-4c5d-8e6f-7a8b9c0d1e2f"));
}

TEST(Progress, CleanKeepsPrintableAsciiOnly) {
  // The explicit length of 8 is needed because the literal holds a NUL, which would otherwise end
  // the string after "a".
  EXPECT_EQ(Clean(std::string("a\0b\x7f~ \x1f\x80", 8)), "ab~ ");
}

}  // namespace
}  // namespace pkg::dispatcher
