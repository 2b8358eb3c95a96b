#include "pkg/kit/log.h"

#include <gtest/gtest.h>

namespace pkg::kit::log {
namespace {

TEST(Log, VerbosityGatesDetailLinesAndSkipsArgumentEvaluation) {
  Capture cap;
  SetVerbosity(2);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KLOG_V(2, "at two {}", count());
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

}  // namespace
}  // namespace pkg::kit::log
