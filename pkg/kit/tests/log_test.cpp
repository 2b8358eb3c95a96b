/*
 * Checks which log lines are written, in which form, and how a fatal line ends the process. Most
 * checks read lines back from a Capture; the line forms are checked on the real standard error,
 * redirected to a temporary file. Verbosity and line form outlast a test, so they are set back.
 */
#include "pkg/kit/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace pkg::kit::log {
namespace {

TEST(Log, VerbosityGatesDetailLinesAndSkipsArgumentEvaluation) {
  Capture cap;
  SetVerbosity(2);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KLOG_V(2, "at two {}", count());
  // Level 3 is above 2, so count() must not run; the counter stays at 1.
  KLOG_V(3, "at three {}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(cap.contains("at two 1"));
  EXPECT_FALSE(cap.contains("at three"));

  SetVerbosity(3);  // changed at run time, seen by the next line
  KLOG_V(3, "now three");
  EXPECT_TRUE(cap.contains("now three"));
  SetVerbosity(0);
}

TEST(Log, SeveritiesAreAlwaysWrittenWithTheirKind) {
  Capture cap;
  SetVerbosity(0);
  Info("i {}", 1);
  Warning("w");
  Error("e {}", "x");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, Severity::kInfo);
  EXPECT_EQ(lines[0].text, "i 1");
  EXPECT_EQ(lines[1].severity, Severity::kWarning);
  EXPECT_EQ(lines[2].severity, Severity::kError);
  EXPECT_EQ(lines[2].text, "e x");
}

// Runs fn with standard error sent to a file and returns what was written there.
template <class F>
std::string StderrOf(F fn) {
  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char path[] = "/tmp/log_test_XXXXXX";
  const int fd = ::mkstemp(path);
  // Text buffered earlier must go to the old target before descriptor 2 is switched.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  // Pushes out what fn wrote while descriptor 2 still leads to the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST(Log, DateFileLineFormCarriesTheStatementsOwnLine) {
  Capture cap;
  int here = 0;
  const std::string out = StderrOf([&] {
    SetLineForm(LineForm::kDateFileLine);
    // The logging call must stay on the very next line, or here no longer matches the number it
    // prints.
    here = __LINE__ + 1;
    Plain("r {} {}", "/lab/r1/tmp/c01.sock", 64);
    Info("no location");
    SetLineForm(LineForm::kLeveled);
    Info("leveled again");
  });
  std::istringstream lines(out);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  const std::regex dated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): r /lab/r1/tmp/c01\.sock 64$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, dated)) << first;
  EXPECT_EQ(std::stoi(m[1].str()), here);
  // A line without a location keeps the date and time; the old form comes back whole.
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} no location$)"))) << second;
  EXPECT_TRUE(std::regex_match(third, std::regex(R"(^I\d{4} \d{2}:\d{2}:\d{2}\.\d{6} +\d+\] leveled again$)"))) << third;
  EXPECT_TRUE(cap.contains("r /lab/r1/tmp/c01.sock 64"));
}

// The changed line form stays in the child process.
TEST(LogDeathTest, PlainFatalEndsWithStatusOneAfterItsLine) {
  EXPECT_EXIT(
      {
        SetLineForm(LineForm::kDateFileLine);
        PlainFatal("need to provide {}", "source and destination socket");
      },
      ::testing::ExitedWithCode(1), R"(log_test\.cpp:[0-9]+: need to provide source and destination socket)");
}

}  // namespace
}  // namespace pkg::kit::log
