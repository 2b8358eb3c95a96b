#pragma once
// diskwright's log lines. Paths, command output and multipart part names come from a less trusted
// caller; a line is written with that text escaped (pkg/kit/escape.h), so that none of it can
// start a line of its own, or act on a terminal, in the log that root keeps.
#include <string>
#include <string_view>

#include "pkg/kit/escape.h"
#include "pkg/kit/log.h"

namespace pkg::diskwright::logline {

using pkg::kit::log::V;

template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Info("{}", pkg::kit::EscapeText(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void Warning(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Warning("{}", pkg::kit::EscapeText(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Error("{}", pkg::kit::EscapeText(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
[[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
  pkg::kit::log::Fatal("{}", pkg::kit::EscapeText(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace pkg::diskwright::logline
