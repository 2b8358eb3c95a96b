/*
 * Converts between UTF-8 and code points by reusing KeyDecoder for decoding and writing the bytes
 * by hand for encoding. Malformed input becomes kReplacement, so decoding and encoding again does
 * not restore the original bytes.
 */
#include "pkg/kit/lineedit/utf8.h"

#include <vector>

#include "pkg/kit/lineedit/key_decoder.h"

namespace pkg::kit::lineedit {

std::u32string DecodeUtf8(std::string_view text) {
  // The key decoder's rules, so a line typed and a line read back from history agree.
  KeyDecoder d;
  std::vector<Key> keys;
  std::u32string out;
  for (char ch : text) {
    if (ch == '\x1b') {  // kept as a character, never the start of a sequence
      // Closes a cut character first, to keep the order: C3 1B gives U+FFFD, then U+001B.
      d.Flush(keys);
      keys.push_back({KeyKind::kRune, 0x1B});
      continue;
    }
    d.Feed(std::string_view(&ch, 1), keys);
  }
  d.Flush(keys);
  // With ESC kept away from Feed no escape state is entered, so each key is a kRune and its rune
  // is the character.
  for (const Key& k : keys) out.push_back(k.rune);
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    // Surrogates and values above U+10FFFF have no UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits 0x3 and the low six bits 0x29.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::size_t CodePoints(std::string_view text) { return DecodeUtf8(text).size(); }

}  // namespace pkg::kit::lineedit
