#pragma once
// Leveled loggers of the controller modules.
//
// One logger per module, named after the module's dotted name
// ("orvek_core.controller.core_controller"); `get_logger` always returns the same logger for a
// name. Messages are %-style templates applied with Python's rules (pyformat.h), so the texts of
// the log lines are written exactly as the system's documents give them:
//
//   log.error("Heartbeat failure suppressed: %r", err);
//   log.info("Skipping start of link %s: (%s) %s", link_id, err.name(), err);
//
// Levels: debug, info, warning, error, critical; `exception` logs at error level and attaches the
// failure being handled ("Name: text"). Output goes to standard error for records at or above
// the threshold (`set_level`); while a `LogCapture` lives, every record of every level is also
// recorded for tests. A template that does not fit its arguments never throws: the record keeps
// the raw template and the arguments, marked as a formatting failure.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/pyformat.h"

namespace orvek_core::common {

enum class LogLevel { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

std::string_view level_name(LogLevel level) noexcept;  // "DEBUG", "INFO", ...

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;   // the rendered text
  std::string exc_text;  // "Name: text" of the failure attached by exception(); else empty
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  // Whether a record of this level reaches any sink (output threshold or a live capture).
  bool enabled_for(LogLevel level) const noexcept;

  template <class... A>
  void debug(std::string_view tmpl, const A&... a) const {
    emit(LogLevel::kDebug, tmpl, a...);
  }
  template <class... A>
  void info(std::string_view tmpl, const A&... a) const {
    emit(LogLevel::kInfo, tmpl, a...);
  }
  template <class... A>
  void warning(std::string_view tmpl, const A&... a) const {
    emit(LogLevel::kWarning, tmpl, a...);
  }
  template <class... A>
  void error(std::string_view tmpl, const A&... a) const {
    emit(LogLevel::kError, tmpl, a...);
  }
  template <class... A>
  void critical(std::string_view tmpl, const A&... a) const {
    emit(LogLevel::kCritical, tmpl, a...);
  }
  // Error level, with the exception being handled (inside a catch block) attached.
  template <class... A>
  void exception(std::string_view tmpl, const A&... a) const {
    if (!enabled_for(LogLevel::kError)) return;
    log_args(LogLevel::kError, tmpl, {to_pyarg(a)...}, std::current_exception());
  }

  void log_args(LogLevel level, std::string_view tmpl, const std::vector<PyArg>& args,
                std::exception_ptr exc = nullptr) const;

 private:
  template <class... A>
  void emit(LogLevel level, std::string_view tmpl, const A&... a) const {
    if (!enabled_for(level)) return;  // arguments are not rendered for a disabled level
    log_args(level, tmpl, {to_pyarg(a)...});
  }

  std::string name_;
};

// The logger of a module; the same object for every call with the same name.
Logger& get_logger(std::string_view name);

// Output threshold for standard error (default INFO).
void set_level(LogLevel level) noexcept;
LogLevel get_level() noexcept;
// Replaces the output writer (default: one line on standard error). Null restores the default.
void set_output(std::function<void(const LogRecord&)> writer);

// Records every log record while alive (all levels), for tests. Captures nest; each records the
// records made during its own life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const noexcept { return records_; }
  // Rendered messages, optionally only those of one logger and/or level.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(LogLevel level) const;
  // True when a record of this level has exactly this message (of any logger, or of `logger`).
  bool has(LogLevel level, std::string_view message) const;
  bool has(std::string_view logger, LogLevel level, std::string_view message) const;
  void clear() noexcept { records_.clear(); }

 private:
  friend void deliver_to_captures(const LogRecord& r);
  std::vector<LogRecord> records_;
};

}  // namespace orvek_core::common
