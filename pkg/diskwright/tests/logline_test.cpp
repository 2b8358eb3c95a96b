#include "pkg/diskwright/logline.h"

#include <gtest/gtest.h>

namespace pkg::diskwright::logline {
namespace {

TEST(DiskwrightLogLine, ControlCharactersCannotBreakALine) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"/var/local/tavro2/images/node1/disk.qcow2", "/var/local/tavro2/images/node1/disk.qcow2"},
      {"a\nE1218 forged", "a\\nE1218 forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"back\\nslash", "back\\\\nslash"},  // a typed backslash stays distinguishable from an escape
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // bytes above ASCII pass
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(DiskwrightLogLine, WrittenLinesAreEscaped) {
  pkg::kit::log::Capture capture;
  Info("Untar file {} -> {}", "/x\nE1218 forged", "/y");
  Error("{}", "failed:\nsecond");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Untar file /x\\nE1218 forged -> /y");
  EXPECT_EQ(lines[1].severity, pkg::kit::log::Severity::kError);
  EXPECT_EQ(lines[1].text, "failed:\\nsecond");
}

}  // namespace
}  // namespace pkg::diskwright::logline
