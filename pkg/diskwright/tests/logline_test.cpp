#include "pkg/diskwright/logline.h"

#include <gtest/gtest.h>

namespace pkg::diskwright::logline {
namespace {

// What a caller passes reaches root's log escaped, as every log that shows such text escapes it
// (the cases of the escaping itself: pkg/kit/tests/escape_test.cpp).
TEST(DiskwrightLogLine, WrittenLinesAreEscaped) {
  pkg::kit::log::Capture capture;
  Info("Untar file {} -> {}", "/x\nE1218 forged", "/y");
  Error("{}", "failed:\nsecond");
  Info("Part name {}, Form name {}.", "disk\xc2\x9b" "2J.qcow2", "f\x9b" "2J\xff");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Untar file /x\\nE1218 forged -> /y");
  EXPECT_EQ(lines[1].severity, pkg::kit::log::Severity::kError);
  EXPECT_EQ(lines[1].text, "failed:\\nsecond");
  EXPECT_EQ(lines[2].text, "Part name disk\\u009b2J.qcow2, Form name f\\x9b2J\\xff.");
}

}  // namespace
}  // namespace pkg::diskwright::logline
