#pragma once
// UTF-8 to code points and back, for the editor's line buffer and for text laid out in
// columns. A byte sequence that is not UTF-8 counts as one character (U+FFFD when decoded).
#include <cstddef>
#include <string>
#include <string_view>

namespace pkg::kit::lineedit {

std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);
// Characters in the text (what a column width counts).
std::size_t CodePoints(std::string_view text);

}  // namespace pkg::kit::lineedit
