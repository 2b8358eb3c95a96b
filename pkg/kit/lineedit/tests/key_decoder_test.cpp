/*
 * Feeds byte strings to KeyDecoder and compares the keys that come out. A table covers the known
 * sequences and malformed input, a second test cuts one input at every pair of places, and the
 * last watches Pending while a sequence is incomplete. The first two end with Flush, so bytes left
 * hanging at the end of the input also become keys.
 */
#include "pkg/kit/lineedit/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::kit::lineedit {
namespace {

std::vector<Key> DecodeAll(std::string_view bytes) {
  KeyDecoder d;
  std::vector<Key> out;
  d.Feed(bytes, out);
  d.Flush(out);
  return out;
}

Key R(char32_t c) { return {KeyKind::kRune, c}; }
// Keys that are not characters carry rune 0, and the table checks that too.
Key K(KeyKind k) { return {k, 0}; }

TEST(KeyDecoder, Table) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  };
  // Literals such as "\x1b" "b" are split because a hex escape takes in every hex digit after it:
  // written as one, the b would become part of the number.
  const Case cases[] = {
      {"ab\r", {R('a'), R('b'), R('\r')}},
      {"\x03\x1a\x7f", {R(0x03), R(0x1a), R(0x7f)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K(KeyKind::kUp), K(KeyKind::kDown), K(KeyKind::kRight), K(KeyKind::kLeft)}},
      {"\x1bOA\x1bOH\x1bOF", {K(KeyKind::kUp), K(KeyKind::kHome), K(KeyKind::kEnd)}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(KeyKind::kHome), K(KeyKind::kEnd), K(KeyKind::kHome), K(KeyKind::kEnd), K(KeyKind::kHome),
        K(KeyKind::kEnd)}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {K(KeyKind::kInsert), K(KeyKind::kDelete), K(KeyKind::kPageUp), K(KeyKind::kPageDown)}},
      {"\x1b[1;5D\x1b[1;3C\x1b[1;2C", {K(KeyKind::kWordLeft), K(KeyKind::kWordRight), K(KeyKind::kRight)}},
      {"\x1b[99~\x1b[1;9Cz", {K(KeyKind::kUnknown), K(KeyKind::kUnknown), R('z')}},
      // Alt+key, a lone ESC at the end, and ESC ESC.
      {"\x1b" "b\x1b", {{KeyKind::kAlt, 'b'}, K(KeyKind::kEscape)}},
      {"\x1b\x1b[A", {K(KeyKind::kEscape), K(KeyKind::kUp)}},
      // A control character cuts a sequence short and counts on its own.
      {"\x1b[1\x03x", {K(KeyKind::kUnknown), R(0x03), R('x')}},
      // An endless parameter list is dropped as one unknown key.
      {"\x1b[" + std::string(100, '1') + "Aq", {K(KeyKind::kUnknown), R('q')}},
      // UTF-8, and bytes that are not.
      {"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", {R('h'), R(0xE9), R(0x20AC), R(0x1F642)}},
      {"\xff\xc3(", {R(kReplacement), R(kReplacement), R('(')}},
      {"\xe0\x80\x80", {R(kReplacement), R(kReplacement), R(kReplacement)}},  // overlong
      {"\xed\xa0\x80", {R(kReplacement), R(kReplacement), R(kReplacement)}},  // surrogate
      {"\xe2\x82", {R(kReplacement)}},                                        // cut at the end
  };
  for (const auto& tc : cases) {
    const auto got = DecodeAll(tc.bytes);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(got.size(), tc.keys.size()) << testing::PrintToString(tc.bytes);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, tc.keys[i].kind) << testing::PrintToString(tc.bytes) << " key " << i;
      EXPECT_EQ(got[i].rune, tc.keys[i].rune) << testing::PrintToString(tc.bytes) << " key " << i;
    }
  }
}

// A terminal's bytes arrive in reads of any size: every split gives the same keys.
TEST(KeyDecoder, SplitsAcrossReadsChangeNothing) {
  // Holds a control sequence with parameters, an ESC O sequence, an Alt key and characters of
  // three and four bytes, so the cuts land inside each kind.
  const std::string input = "a\x1b[1;5Cb\xe2\x82\xac\x1bOB\x1b[3~\x1b" "f\xf0\x9f\x99\x82z";
  const auto whole = DecodeAll(input);
  // Three pieces, with cut1 <= cut2. The input has 25 bytes, so there are 26 cut positions and 351
  // pairs; equal cuts and cuts at the ends also feed empty pieces, which must change nothing.
  for (std::size_t cut1 = 0; cut1 <= input.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= input.size(); ++cut2) {
      // A fresh decoder for each split, so no state carries over from the one before.
      KeyDecoder d;
      std::vector<Key> out;
      d.Feed(std::string_view(input).substr(0, cut1), out);
      d.Feed(std::string_view(input).substr(cut1, cut2 - cut1), out);
      d.Feed(std::string_view(input).substr(cut2), out);
      d.Flush(out);
      EXPECT_EQ(out, whole) << cut1 << "," << cut2;
    }
  }
}

TEST(KeyDecoder, PendingUntilTheSequenceEnds) {
  KeyDecoder d;
  std::vector<Key> out;
  d.Feed("\x1b", out);
  EXPECT_TRUE(d.Pending());
  // Nothing may be reported yet: a kEscape here would turn the Left key into three separate keys.
  EXPECT_TRUE(out.empty());
  d.Feed("[", out);
  EXPECT_TRUE(d.Pending());
  d.Feed("D", out);
  EXPECT_FALSE(d.Pending());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, KeyKind::kLeft);
}

}  // namespace
}  // namespace pkg::kit::lineedit
