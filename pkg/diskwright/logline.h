#pragma once
// diskwright's log lines. Paths, command output and multipart part names come from a less trusted
// caller; a line is written with its control characters escaped, so that no such text can start a
// line of its own (or move a terminal's cursor) in the log that root keeps.
#include <string>
#include <string_view>

#include "pkg/kit/log.h"

namespace pkg::diskwright::logline {

// The text with backslash, newline, carriage return and tab as \\, \n, \r and \t, and every other
// control character (below 0x20, and 0x7f) as \xHH. Other bytes pass unchanged.
std::string Escape(std::string_view text);

using pkg::kit::log::V;

template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Info("{}", Escape(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void Warning(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Warning("{}", Escape(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Error("{}", Escape(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
[[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Fatal("{}", Escape(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace pkg::diskwright::logline
