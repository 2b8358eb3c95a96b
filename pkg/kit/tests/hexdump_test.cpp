/*
 * Compares hex dumps with exact text: an offset, up to sixteen bytes in two groups of eight, then
 * the same bytes as characters between bars. Empty input gives no line at all.
 */
#include "pkg/kit/hexdump.h"

#include <gtest/gtest.h>

#include <vector>

namespace pkg::kit {
namespace {

TEST(HexDump, Vectors) {
  EXPECT_EQ(HexDump(std::string_view()), "");
  EXPECT_EQ(HexDump("hello world\n"),
            "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a              |hello world.|\n");
  EXPECT_EQ(HexDump("A"),
            "00000000  41                                                |A|\n");
  EXPECT_EQ(HexDump("0123456"),
            "00000000  30 31 32 33 34 35 36                              |0123456|\n");
  EXPECT_EQ(HexDump("01234567"),
            "00000000  30 31 32 33 34 35 36 37                           |01234567|\n");
  EXPECT_EQ(HexDump("0123456789abcdef"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n");
  std::vector<uint8_t> bytes;
  // The values run from 0 to 17*15 = 255; eighteen bytes fill one line and put two on the next, at
  // offset 0x10.
  for (int i = 0; i < 18; i++) bytes.push_back(static_cast<uint8_t>(i * 15));
  EXPECT_EQ(HexDump(bytes),
            "00000000  00 0f 1e 2d 3c 4b 5a 69  78 87 96 a5 b4 c3 d2 e1  |...-<KZix.......|\n"
            "00000010  f0 ff                                             |..|\n");
}

TEST(HexDump, EveryLineHasTheSameWidth) {
  std::string data(40, '~');
  data[3] = '\x7f';  // DEL is not printable
  std::string dump = HexDump(data);
  EXPECT_EQ(dump.substr(0, 79),
            "00000000  7e 7e 7e 7f 7e 7e 7e 7e  7e 7e 7e 7e 7e 7e 7e 7e  |~~~.~~~~~~~~~~~~|\n");
  // A full line takes 79 characters: 60 before the first bar, 18 for bars and text, and the line
  // break. Forty bytes make two such lines, so the third starts at 79*2.
  EXPECT_EQ(dump.substr(79 * 2, 10), "00000020  ");
  // The column of the text part starts at the same place on the short last line.
  EXPECT_EQ(dump.find('|', 79 * 2), 79 * 2 + 60);
}

}  // namespace
}  // namespace pkg::kit
