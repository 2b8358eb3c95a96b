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
#include <vector>

#include <fmt/format.h>

namespace pkg::kit::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

namespace detail {
extern std::atomic<int> g_verbosity;
void write(Severity s, std::string_view msg);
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
