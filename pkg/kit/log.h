#pragma once
// Leveled logger shared by the daemons and programs.
//
// Severities info, warning, error and fatal are always written; detail lines are gated by the
// verbosity (-v), which is read with one relaxed atomic load before anything is formatted, so a
// disabled V-line costs a load and a compare. The verbosity can change at run time.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace pkg::kit::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Where a logging statement is: the caller's file and line, taken as default arguments.
struct Where {
  const char* file = "";
  int line = 0;
  static constexpr Where Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Where{file, line};
  }
};

namespace detail {
extern std::atomic<int> g_verbosity;
void write(Severity s, std::string_view msg);
void write_at(Severity s, Where where, std::string_view msg);
}  // namespace detail

inline bool V(int level) noexcept {
  return level <= detail::g_verbosity.load(std::memory_order_relaxed);
}
void SetVerbosity(int v) noexcept;
int Verbosity() noexcept;

// Minimum severity written to standard error (-stderrthreshold); lower ones go to the log file
// only when -log_dir is set, else to standard error as well.
void SetStderrThreshold(Severity s) noexcept;
// Lines below this severity are written nowhere (an interactive client's own info lines would
// land in its user's terminal). Everything is written unless this is called.
void SetLeastSeverity(Severity s) noexcept;
// Also write every line to a file in dir (-log_dir). Returns false when the file cannot be opened.
bool SetLogDir(const std::string& dir, const std::string& program);

template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  detail::write(Severity::kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Warning(fmt::format_string<A...> f, A&&... a) {
  detail::write(Severity::kWarning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  detail::write(Severity::kError, fmt::format(f, std::forward<A>(a)...));
}
// Writes the line and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view msg);
template <class... A>
[[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
  FatalLine(fmt::format(f, std::forward<A>(a)...));
}

// The second line form, of the router-image tools: "2024/10/12 02:51:52 main.cpp:42: text"
// (local date, time of day, the base name of the source file and the line of the statement).
// The form is chosen once per program, before its first line; lines written with Info and the
// like have no location and read "2024/10/12 02:51:52 text".
enum class LineForm { kLeveled, kDateFileLine };
void SetLineForm(LineForm form);

// A format string that also records where it was written, for Plain and PlainFatal.
template <class... A>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), where{file, line} {}
  fmt::format_string<A...> text;
  Where where;
};

// One line at the statement's location: Plain("r {} {}", path, n).
template <class... A>
void Plain(LocatedFormat<std::type_identity_t<A>...> f, A&&... a) {
  detail::write_at(Severity::kInfo, f.where, fmt::format(f.text, std::forward<A>(a)...));
}
// Writes the line at the statement's location and ends the process with status 1.
[[noreturn]] void FatalLineAt(Where where, std::string_view msg);
template <class... A>
[[noreturn]] void PlainFatal(LocatedFormat<std::type_identity_t<A>...> f, A&&... a) {
  FatalLineAt(f.where, fmt::format(f.text, std::forward<A>(a)...));
}

// Test support: while a Capture lives, every line is also recorded (severity and message text,
// without the prefix).
struct Line {
  Severity severity;
  std::string text;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;  // any line whose text contains this
  void clear();
};

}  // namespace pkg::kit::log

// V-gated info line: arguments are not evaluated when the level is off.
#define KLOG_V(level, ...)                                   \
  do {                                                       \
    if (::pkg::kit::log::V(level)) ::pkg::kit::log::Info(__VA_ARGS__); \
  } while (0)
