#include "pkg/kit/escape.h"

#include <gtest/gtest.h>

#include "pkg/kit/utf8.h"

namespace pkg::kit {
namespace {

// One table for every log that shows a caller's text: what a terminal acts on, and every byte
// that is not UTF-8, comes out as an escape; readable text stays as it is.
TEST(EscapeText, NothingATerminalActsOnSurvives) {
  const struct {
    std::string_view name, in, escaped, quoted;
  } cases[] = {
      {"plain path", "/var/local/tavro2/images/node1/disk.qcow2", "/var/local/tavro2/images/node1/disk.qcow2",
       R"("/var/local/tavro2/images/node1/disk.qcow2")"},
      {"forged line", "a\nE1218 forged", R"(a\nE1218 forged)", R"("a\nE1218 forged")"},
      {"named controls", "a\r\nb\tc\bd\fe", R"(a\r\nb\tc\bd\fe)", R"("a\r\nb\tc\bd\fe")"},
      {"escape sequence", "\x1b[2Jclear", R"(\u001b[2Jclear)", R"("\u001b[2Jclear")"},
      {"NUL and DEL", std::string_view("nul\0del\x7f", 8), R"(nul\u0000del\u007f)", R"("nul\u0000del\u007f")"},
      {"typed backslash", "back\\nslash", R"(back\\nslash)", R"("back\\nslash")"},
      {"quote marks", "say \"hi\"", "say \"hi\"", R"("say \"hi\"")"},
      {"C1 CSI as UTF-8", "r1\xc2\x9b" "31m", R"(r1\u009b31m)", R"("r1\u009b31m")"},
      {"first and last C1", "\xc2\x80|\xc2\x9f", R"(\u0080|\u009f)", R"("\u0080|\u009f")"},
      {"raw C1 byte", "r1\x9b" "31m", R"(r1\x9b31m)", R"("r1\x9b31m")"},
      {"byte that is no UTF-8", "r1\xff", R"(r1\xff)", R"("r1\xff")"},
      {"cut sequence", "r1\xc3", R"(r1\xc3)", R"("r1\xc3")"},
      {"overlong slash", "r1\xc0\xaf", R"(r1\xc0\xaf)", R"("r1\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"("\xf4\x90\x80\x80")"},
      {"NBSP and others kept", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x90\xa7",
       "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x90\xa7", "\"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x90\xa7\""},
      {"empty", "", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeText(c.in), c.escaped);
    EXPECT_EQ(QuoteText(c.in), c.quoted);
  }
}

// No escaped text holds a control byte, a C1 pair or a byte outside UTF-8, whatever the input.
TEST(EscapeText, EveryByteValueComesOutPrintable) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 17) {
      const char in[2] = {static_cast<char>(a), static_cast<char>(b)};
      const std::string out = EscapeText(std::string_view(in, 2));
      ASSERT_TRUE(IsUtf8(out)) << a << "," << b;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << "," << b;
        if (c == 0xc2 && i + 1 < out.size()) ASSERT_GT(static_cast<unsigned char>(out[i + 1]), 0x9f) << a << "," << b;
      }
    }
  }
}

}  // namespace
}  // namespace pkg::kit
