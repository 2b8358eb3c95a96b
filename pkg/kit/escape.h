#pragma once
// Text from a less trusted party (paths, labels, program output) on its way into a log line or
// onto a terminal. Nothing in the result can end the line, move a terminal's cursor or start an
// escape sequence: C0 controls, DEL and the C1 controls (as UTF-8, c2 80..c2 9f) are written as
// escapes, and so is every byte that is not part of well-formed UTF-8 (a lone 0x9b is a C1
// control to a terminal that reads bytes). Well-formed UTF-8 above ASCII stays as it is.
//
//   EscapeText("a\nb")         -> a\nb          (backslash and n)
//   EscapeText("r1\xc2\x9b")   -> r1\u009b
//   EscapeText("r1\xff")       -> r1\xff
//   QuoteText("lab \"x\"")     -> "lab \"x\""
#include <string>
#include <string_view>

namespace pkg::kit {

// Backslash as \\; newline, carriage return, tab, backspace and form feed as \n, \r, \t, \b,
// \f; other C0 controls, DEL and C1 controls as \u00hh; a byte outside well-formed UTF-8 as
// \xhh. The escapes cannot be confused with typed text: a typed backslash is doubled.
std::string EscapeText(std::string_view text);

// The text between double quotes, escaped as above and with a double quote as \".
std::string QuoteText(std::string_view text);

}  // namespace pkg::kit
