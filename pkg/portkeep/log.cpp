#include "pkg/portkeep/log.h"

#include <ctime>
#include <iostream>

#include <fmt/format.h>

namespace pkg::portkeep {

namespace {

constexpr std::string_view kNames[] = {"trace", "debug", "info",  "warn",
                                       "error", "fatal", "panic", "disabled"};
constexpr std::string_view kMarks[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "PNC", "???"};
constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[33m", "\x1b[32m", "\x1b[31m",
                                         "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", ""};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Node labels and tags come from users: invalid UTF-8 is replaced, never fatal.
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Whether the text holds what a terminal would act on rather than show: control characters
// (C0, DEL, and C1 as UTF-8) or bytes that are not UTF-8.
bool needsEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
    else return true;
    if (i + len > s.size()) return true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return true;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return true;
    }
    if (cp >= 0x80 && cp <= 0x9f) return true;
    i += len;
  }
  return false;
}

// The JSON form of a text with every control character escaped: JSON itself leaves DEL and the
// C1 characters as they are.
std::string escaped(const std::string& s) {
  const std::string j = dump(nlohmann::ordered_json(s));
  std::string out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    const auto c = static_cast<unsigned char>(j[i]);
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && i + 1 < j.size() && static_cast<unsigned char>(j[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(j[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(j[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Texts stand bare unless they would be misread: empty, or holding blanks, quotes or '='. Lab
// titles, node labels and tags come from users and reach a terminal or a log file here: anything
// a terminal would act on is quoted and escaped, and bytes that are not UTF-8 are replaced.
std::string consoleValue(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return dump(v);
  const auto& s = v.get_ref<const std::string&>();
  if (needsEscape(s)) return escaped(s);
  if (s.empty() || s.find_first_of(" \t\n\"=\\") != std::string::npos) return dump(v);
  return s;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view LevelName(Level l) { return kNames[static_cast<std::size_t>(l)]; }

Logger::Logger(LogOptions opts) : opts_(std::move(opts)) {
  if (opts_.out == nullptr) opts_.out = &std::cerr;
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
}

void Logger::write(Level l, std::string_view msg, const Err* err, const Fields& f,
                   const Loc& loc) {
  if (!Enabled(l)) return;
  const std::string caller = fmt::format("{}:{}", baseName(loc.file), loc.line);
  const auto now = opts_.clock();
  std::string line;
  if (opts_.json) {
    nlohmann::ordered_json j;
    j["level"] = LevelName(l);
    if (opts_.time) {
      j["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    }
    j["caller"] = caller;
    j["message"] = msg;
    if (err != nullptr) j["error"] = err->text;
    for (const auto& field : f) j[field.name] = field.value;
    line = dump(j);
  } else {
    line = consoleLine(l, msg, err, f, caller, now);
  }
  line += '\n';
  std::lock_guard lock(*outMu_);
  *opts_.out << line << std::flush;
}

std::string Logger::consoleLine(Level l, std::string_view msg, const Err* err, const Fields& f,
                                std::string_view caller,
                                std::chrono::system_clock::time_point now) const {
  const bool c = opts_.color;
  auto paint = [c](std::string_view colour, std::string_view text) {
    return c && !colour.empty() ? fmt::format("{}{}{}", colour, text, kReset) : std::string(text);
  };
  std::string out;
  if (opts_.time) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    out += paint(kGrey, fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03}", kMonths[tm.tm_mon], tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? ms + 1000 : ms));
    out += ' ';
  }
  const auto idx = static_cast<std::size_t>(l);
  out += paint(kColours[idx], kMarks[idx]);
  out += ' ';
  out += paint(kGrey, fmt::format("{} >", caller));
  out += ' ';
  out += msg;
  if (err != nullptr) {
    out += ' ';
    out += paint(kRed, "error=");
    out += paint(kRed, consoleValue(err->text));
  }
  for (const auto& field : f) {
    out += ' ';
    out += paint(kCyan, field.name + "=");
    out += consoleValue(field.value);
  }
  return out;
}

Logger SetupLogging(std::string_view level, bool json, bool no_color, bool no_time,
                    std::ostream& diag, LogOptions base) {
  base.json = json;
  base.color = !no_color;
  base.time = !no_time;
  if (auto l = ParseLevel(level)) {
    base.level = *l;
  } else {
    diag << fmt::format("loglevel {} invalid, using \"warn\"\n", level) << std::flush;
    base.level = Level::kWarn;
  }
  return Logger(std::move(base));
}

}  // namespace pkg::portkeep
