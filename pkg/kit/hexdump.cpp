/*
 * Formats bytes as rows of up to sixteen, each with offset, hex and printable text; the
 * string_view overload only recasts its bytes for the span one.
 */
#include "pkg/kit/hexdump.h"

namespace pkg::kit {

std::string HexDump(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A full row takes 79 characters: 8 offset, 2 blanks, 48 hex, 2 gaps, 16 text, 2 bars and a
  // newline, so 17 bytes reserve 158.
  out.reserve((data.size() + 15) / 16 * 79);
  for (size_t off = 0; off < data.size(); off += 16) {
    const size_t n = std::min<size_t>(16, data.size() - off);
    const auto pos = static_cast<uint32_t>(off);  // the offset column is 32 bits wide
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(pos >> shift) & 0xF];
    out += "  ";
    for (size_t i = 0; i < 16; i++) {
      if (i < n) {
        uint8_t b = data[off + i];
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    for (size_t i = 0; i < n; i++) {
      uint8_t b = data[off + i];
      out += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
    }
    out += "|\n";
  }
  return out;
}

std::string HexDump(std::string_view data) {
  return HexDump(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace pkg::kit
