/*
 * Turns an event into one line of JSON or console text and writes it to the configured stream.
 * Logger's public methods pass their level and call site to write, which drops what the level
 * excludes, builds the whole line in a local string and takes the mutex just for the output.
 * SetupLogging makes the logger from the settings. The tables of names, marks and colours are
 * indexed by the numeric value of Level, so they and the enum have to change together.
 */
#include "pkg/portkeep/log.h"

#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "pkg/kit/escape.h"

namespace pkg::portkeep {

namespace {

// The position is the level: "warn" is found at index 3, which ParseLevel casts to Level::kWarn.
constexpr std::string_view kNames[] = {"trace", "debug", "info",  "warn",
                                       "error", "fatal", "panic", "disabled"};
// The last mark belongs to kDisabled, which Enabled refuses, so write never prints it.
constexpr std::string_view kMarks[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "PNC", "???"};
constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[33m", "\x1b[32m", "\x1b[31m",
                                         "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", ""};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// __builtin_FILE can carry directories: "pkg/portkeep/portkeep.cpp" is logged as "portkeep.cpp".
std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Node labels and tags come from users: invalid UTF-8 is replaced, never fatal.
std::string dump(const nlohmann::ordered_json& v) {
  // Indent -1 keeps even nested values on one line, which the one-line-per-event format depends
  // on.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Texts stand bare unless they would be misread: empty, or holding blanks, quotes or '='. Lab
// titles, node labels and tags come from users and reach a terminal or a log file here: anything
// a terminal would act on, and any byte that is not UTF-8, is quoted and escaped.
std::string consoleValue(const nlohmann::ordered_json& v) {
  // Numbers, booleans, arrays and objects print as compact JSON, so a pid of 42 shows as 42,
  // without quotes.
  if (!v.is_string()) return dump(v);
  const auto& s = v.get_ref<const std::string&>();
  // A text that escaping would change holds something unfit to print bare, so comparing the two
  // finds such texts without a second list of characters.
  if (s.empty() || s.find_first_of(" =\"\\") != std::string::npos || pkg::kit::EscapeText(s) != s) {
    return pkg::kit::QuoteText(s);
  }
  return s;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The match is exact, so "WARN" and the empty text give none.
    if (kNames[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// There is no range check: the value has to be one of the enum's own.
std::string_view LevelName(Level l) { return kNames[static_cast<std::size_t>(l)]; }

Logger::Logger(LogOptions opts) : opts_(std::move(opts)) {
  if (opts_.out == nullptr) opts_.out = &std::cerr;
  // write calls the clock even when time stamps are off, and calling an empty std::function
  // throws, so a default is needed here.
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
}

void Logger::write(Level l, std::string_view msg, const Err* err, const Fields& f,
                   const Loc& loc) {
  if (!Enabled(l)) return;
  const std::string caller = fmt::format("{}:{}", baseName(loc.file), loc.line);
  const auto now = opts_.clock();
  std::string line;
  if (opts_.json) {
    // The ordered type keeps insertion order: the fixed keys come first, then the fields as the
    // caller listed them.
    nlohmann::ordered_json j;
    j["level"] = LevelName(l);
    if (opts_.time) {
      j["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    }
    j["caller"] = caller;
    j["message"] = msg;
    if (err != nullptr) j["error"] = err->text;
    // Assignment is by key, so a field that repeats an earlier name, "error" for instance,
    // replaces that value; the console form prints both.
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
    // An empty colour adds no reset either, so the text comes out unchanged.
    return c && !colour.empty() ? fmt::format("{}{}{}", colour, text, kReset) : std::string(text);
  };
  std::string out;
  if (opts_.time) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    // The remainder keeps its sign: a clock set before 1970 can give -250, which is printed as 750
    // to stay within three digits.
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
  // "disabled" is a valid name and silences the logger, since Enabled then accepts no level.
  if (auto l = ParseLevel(level)) {
    base.level = *l;
  } else {
    diag << fmt::format("loglevel {} invalid, using \"warn\"\n", level) << std::flush;
    base.level = Level::kWarn;
  }
  return Logger(std::move(base));
}

}  // namespace pkg::portkeep
