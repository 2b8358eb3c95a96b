/*
 * Rewrites text into a form that stays on one line, in a single pass from left to right. Both
 * public functions use AppendEscaped; quote_mark decides whether a double quote gets a backslash.
 */
#include "pkg/kit/escape.h"

#include <cstddef>

#include "pkg/kit/utf8.h"

namespace pkg::kit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view text, bool quote_mark) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(text, i);
      // Only the one bad byte is consumed, so a good sequence right after it is still kept whole.
      if (len == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        ++i;
      } else if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        const auto cp = static_cast<unsigned char>(text[i + 1]);
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xf];
        i += 2;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    // Inside this switch, continue goes on with the for loop, past the control test below.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '"':
        out += quote_mark ? "\\\"" : "\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, false);
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace pkg::kit
