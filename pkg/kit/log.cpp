/*
 * Sends log lines through an spdlog logger to standard error and, once SetLogDir succeeds, to a
 * file as well. All settings live in one shared State behind a mutex, and they are stored there as
 * well as applied, so they can be made before or after the file is opened. A line passes through
 * write_at, which copies it to an active Capture, takes a reference to the current logger and then
 * logs without holding the mutex.
 */
#include "pkg/kit/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>

namespace pkg::kit::log {
namespace detail {
// Relaxed access is enough, since the number stands alone and publishes no other data.
std::atomic<int> g_verbosity{0};
}

namespace {

// The severity letter of the classic leveled-log prefix (I, W, E, F); spdlog's own short names
// differ for fatal lines.
class SeverityLetter final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    char c = 'I';
    switch (msg.level) {
      case spdlog::level::warn: c = 'W'; break;
      case spdlog::level::err: c = 'E'; break;
      case spdlog::level::critical: c = 'F'; break;
      default: break;
    }
    dest.push_back(c);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    // Formatters are copied by cloning, and a pattern formatter clones its custom flags along with
    // itself.
    return std::make_unique<SeverityLetter>();
  }
};

// "main.cpp:42: " for a line written at a known statement, nothing for one without a location
// (a line of a shared helper such as RateLimitedLine).
class SourcePrefix final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (msg.source.empty()) return;
    std::string_view file = msg.source.filename;
    const std::size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(dest), "{}:{}: ", file, msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SourcePrefix>(); }
};

// The flags must be added before set_pattern, which compiles the pattern with the flags known at
// that point. The custom '@' takes the place of spdlog's own source location flag. SourcePrefix
// ends with its own space, so the pattern has none between %@ and %v.
std::unique_ptr<spdlog::formatter> make_formatter(LineForm form = LineForm::kLeveled) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  if (form == LineForm::kDateFileLine) {
    f->add_flag<SourcePrefix>('@').set_pattern("%Y/%m/%d %H:%M:%S %@%v");
  } else {
    f->add_flag<SeverityLetter>('*').set_pattern("%*%m%d %H:%M:%S.%f %7t] %v");
  }
  return f;
}

constexpr spdlog::level::level_enum to_spd(Severity s) {
  switch (s) {
    case Severity::kWarning: return spdlog::level::warn;
    case Severity::kError: return spdlog::level::err;
    case Severity::kFatal: return spdlog::level::critical;
    default: return spdlog::level::info;
  }
}

// The mutex is not recursive and write_at takes it, so code that holds it must not log or call
// another function here that locks it.
struct State {
  std::mutex mu;  // guards the sinks' configuration and the capture list
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err_sink;
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_sink;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<Line>* capture = nullptr;
  spdlog::level::level_enum threshold = spdlog::level::trace;
  spdlog::level::level_enum least = spdlog::level::trace;  // SetLeastSeverity
  LineForm form = LineForm::kLeveled;

  State() {
    err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err_sink->set_formatter(make_formatter());
    logger = std::make_shared<spdlog::logger>("kit", err_sink);
    logger->set_level(spdlog::level::trace);
    // Flushes after each line that is logged, so lines are not left in a buffer if the process
    // dies.
    logger->flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void SetVerbosity(int v) noexcept { detail::g_verbosity.store(v, std::memory_order_relaxed); }
int Verbosity() noexcept { return detail::g_verbosity.load(std::memory_order_relaxed); }

void SetStderrThreshold(Severity s) noexcept {
  // Only meaningful with a log file: without one every line still reaches standard error.
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.threshold = to_spd(s);
  if (st.file_sink) st.err_sink->set_level(st.threshold);
}

void SetLeastSeverity(Severity s) noexcept {
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.least = to_spd(s);
  // SetLogDir builds a new logger, so the level is also kept in least and applied again there.
  st.logger->set_level(st.least);
}

bool SetLogDir(const std::string& dir, const std::string& program) {
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
  try {
    // Opening the file comes before any change to the shared state: on failure the logger in use
    // stays as it was.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/" + program + ".log");
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  auto& st = state();
  std::lock_guard lk(st.mu);
  sink->set_formatter(make_formatter(st.form));
  // A new logger replaces the old one instead of gaining a sink, because other threads may be
  // logging through the old one; their shared_ptr keeps it alive until they finish.
  auto logger = std::make_shared<spdlog::logger>("kit", spdlog::sinks_init_list{st.err_sink, sink});
  logger->set_level(st.least);
  logger->flush_on(spdlog::level::trace);
  st.file_sink = std::move(sink);
  st.logger = std::move(logger);
  // From here standard error may be filtered, as the file has the rest. The default threshold is
  // trace, which still lets everything through to both.
  st.err_sink->set_level(st.threshold);
  return true;
}

void SetLineForm(LineForm form) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.form = form;
  st.err_sink->set_formatter(make_formatter(form));
  if (st.file_sink) st.file_sink->set_formatter(make_formatter(form));
}

namespace detail {
void write_at(Severity s, Where where, std::string_view msg) {
  auto& st = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lk(st.mu);
    // Recorded before the level check in the logger, so a capture also sees lines that
    // SetLeastSeverity keeps out of the sinks, and sees the text with its trailing newline.
    if (st.capture) st.capture->push_back(Line{s, std::string(msg)});
    logger = st.logger;
  }
  // The formatter ends each line itself. Only one newline is removed: "a\n\n" still logs a blank
  // line.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  logger->log(spdlog::source_loc{where.file, where.line, ""}, to_spd(s), msg);
}
void write(Severity s, std::string_view msg) { write_at(s, Where{}, msg); }
}  // namespace detail

void FatalLineAt(Where where, std::string_view msg) {
  detail::write_at(Severity::kFatal, where, msg);
  std::fflush(stderr);
  // Ends the process with status 1 through exit, so atexit handlers and static destructors run,
  // and they may still log because State is never destroyed.
  std::exit(1);
}
void FatalLine(std::string_view msg) { FatalLineAt(Where{}, msg); }

Capture::Capture() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  // Capturing adds to the normal output and does not replace it. There is a single list, so it
  // collects lines from all threads.
  st.capture = new std::vector<Line>();
}
Capture::~Capture() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  delete st.capture;
  st.capture = nullptr;
}
// Returns a copy made under the lock, which later log lines do not change.
std::vector<Line> Capture::lines() const {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.capture ? *st.capture : std::vector<Line>{};
}
bool Capture::contains(std::string_view text) const {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (!st.capture) return false;
  // Searches the list in place, since calling lines() here would lock the same mutex twice. The
  // match is a plain, case-sensitive substring.
  for (const auto& l : *st.capture)
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}
void Capture::clear() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.capture) st.capture->clear();
}

}  // namespace pkg::kit::log
