#pragma once
// portkeep's structured events: a level, a message, the logging statement's place (`caller`),
// an optional error text and named fields, written one a line to a stream, either as JSON or in
// a console form for people. One logger per daemon: the main thread and the threads of the console
// and screen ports write through it; a line is written whole, never interleaved with another.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pkg::portkeep {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"; none otherwise.
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

struct Field {
  std::string name;
  nlohmann::ordered_json value;
};
using Fields = std::vector<Field>;

// The error an event reports, written as the field `error`.
struct Err {
  std::string text;
};

struct LogOptions {
  bool json = false;
  bool color = true;
  bool time = true;
  Level level = Level::kInfo;
  std::ostream* out = nullptr;  // standard error when null
  // Wall clock of the time stamps (tests pin it).
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Logger {
 public:
  // The place of the logging statement: the builtins in a default argument name the caller's
  // line (std::source_location needs a newer clang than the CI's).
  struct Loc {
    const char* file;
    int line;
  };
  explicit Logger(LogOptions opts = {});

  void Debug(std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) {
    write(Level::kDebug, msg, nullptr, f, {file, line});
  }
  void Info(std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    write(Level::kInfo, msg, nullptr, f, {file, line});
  }
  void Warn(std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    write(Level::kWarn, msg, nullptr, f, {file, line});
  }
  void Warn(const Err& e, std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    write(Level::kWarn, msg, &e, f, {file, line});
  }
  void Error(std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    write(Level::kError, msg, nullptr, f, {file, line});
  }
  void Error(const Err& e, std::string_view msg, Fields f = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    write(Level::kError, msg, &e, f, {file, line});
  }

  bool Enabled(Level l) const { return l >= opts_.level && l != Level::kDisabled; }
  const LogOptions& options() const { return opts_; }

 private:
  void write(Level l, std::string_view msg, const Err* err, const Fields& f, const Loc& loc);
  std::string consoleLine(Level l, std::string_view msg, const Err* err, const Fields& f,
                          std::string_view caller, std::chrono::system_clock::time_point now) const;
  LogOptions opts_;
  // Shared by the copies of a logger, which write to the same stream.
  std::shared_ptr<std::mutex> outMu_ = std::make_shared<std::mutex>();
};

// The logger of the settings: an unknown level name writes "loglevel %s invalid, using
// \"warn\"" to `diag` and logs from warn on.
Logger SetupLogging(std::string_view level, bool json, bool no_color, bool no_time,
                    std::ostream& diag, LogOptions base = {});

}  // namespace pkg::portkeep
