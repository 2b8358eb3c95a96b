#include "pkg/kit/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::kit {
namespace {

TEST(Utf8, RefusesOverlongSurrogatesOutOfRangeAndCutShort) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x9c\x93", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF, the last
      {"\xc0\xaf", false},               // overlong '/'
      {"\xe0\x80\xaf", false},           // overlong, three bytes
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
      {"\xf5\x80\x80\x80", false},       // F5 lead byte
      {"\xc3", false},                   // cut short
      {"a\xe2\x9c", false},              // cut short at the end
      {"\x80", false},                   // continuation first
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace pkg::kit
