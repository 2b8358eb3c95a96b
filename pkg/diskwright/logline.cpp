/*
 * Turns text into one printable line: backslash, newline, return and tab become two-character
 * escapes, other control bytes become "\x" and two hex digits.
 */
#include "pkg/diskwright/logline.h"

#include <fmt/format.h>

namespace pkg::diskwright::logline {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so bytes from 0x80 up pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace pkg::diskwright::logline
