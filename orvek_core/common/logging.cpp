/*
 * Filters, renders and delivers log records through one process-wide registry that holds the
 * loggers, the live captures and an optional writer. A logging call first asks enabled_for, which
 * reads two atomics without locking. log_args then renders the text, takes the registry mutex and
 * hands the record to the captures and, at or above the threshold, to the writer or standard
 * error. A LogCapture is registered from its constructor to its destructor.
 */
#include "orvek_core/common/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {

namespace {

// mu guards the other three fields. std::less<> lets loggers be searched by string_view without
// building a string, and captures holds plain pointers that it does not own.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::vector<LogCapture*> captures;
  std::function<void(const LogRecord&)> writer;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit, also for loggers used at exit
  return *r;
}

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
// Follows the size of captures, so enabled_for can test for a live capture without taking the
// mutex.
std::atomic<int> g_capture_count{0};

void default_write(const LogRecord& r) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  // Adding 1000 and dropping the first digit pads the milliseconds to three places: 7 becomes
  // 1007, then 007.
  std::string line = std::string(ts) + "," + std::to_string(1000 + ms.count()).substr(1) + " " +
                     std::string(level_name(r.level)) + " " + r.logger + ": " + r.message + "\n";
  if (!r.exc_text.empty()) line += r.exc_text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string describe_exception(const std::exception_ptr& e) {
  // A null pointer gives an empty text, which makes default_write leave out the second line.
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return py_exception_name(ex) + ": " + py_exception_str(ex);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kCritical:
      return "CRITICAL";
  }
  return "NOTSET";
}

// Takes no lock itself: the caller must hold the registry mutex, as log_args does.
void deliver_to_captures(const LogRecord& r) {
  auto& reg = registry();
  for (LogCapture* c : reg.captures) c->records_.push_back(r);
}

bool Logger::enabled_for(LogLevel level) const noexcept {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed) ||
         g_capture_count.load(std::memory_order_relaxed) > 0;
}

void Logger::log_args(LogLevel level, std::string_view tmpl, const std::vector<PyArg>& args,
                      std::exception_ptr exc) const {
  LogRecord r{name_, level, {}, describe_exception(exc)};
  try {
    // Without arguments the template is used as it stands, so a lone % is harmless and %% stays
    // doubled.
    r.message = args.empty() ? std::string(tmpl) : py_format_args(tmpl, args);
  } catch (const Error& e) {
    // A template that does not fit its arguments: keep everything that was given.
    r.message = "Logging error (" + std::string(e.name()) + ": " + e.str() + "): " +
                py_repr_str(tmpl) + " % (";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) r.message += ", ";
      r.message += args[i].repr();
    }
    r.message += ")";
  }
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  deliver_to_captures(r);
  // The level is tested again because a live capture also lets records below the threshold get
  // this far.
  if (static_cast<int>(level) >= g_level.load(std::memory_order_relaxed)) {
    // The writer runs with the mutex held. It must not log or call get_logger or set_output, since
    // std::mutex cannot be locked twice by one thread.
    if (reg.writer)
      reg.writer(r);
    else
      default_write(r);
  }
}

Logger& get_logger(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.loggers.find(name);
  // Loggers are created on first use and not erased, so the returned reference stays valid.
  if (it == reg.loggers.end())
    it = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

void set_level(LogLevel level) noexcept { g_level.store(static_cast<int>(level)); }
LogLevel get_level() noexcept { return static_cast<LogLevel>(g_level.load()); }

void set_output(std::function<void(const LogRecord&)> writer) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.writer = std::move(writer);
}

LogCapture::LogCapture() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.captures.push_back(this);
  g_capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  // Removed under the mutex, so no delivery can be writing to records_ when it is destroyed.
  reg.captures.erase(std::remove(reg.captures.begin(), reg.captures.end(), this),
                     reg.captures.end());
  g_capture_count.fetch_sub(1);
}

// Reads records_ without the mutex, so no other thread may be logging during the call.
std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

// Compares the whole rendered message, not a part of it or the template.
bool LogCapture::has(LogLevel level, std::string_view message) const {
  return std::any_of(records_.begin(), records_.end(),
                     [&](const LogRecord& r) { return r.level == level && r.message == message; });
}

bool LogCapture::has(std::string_view logger, LogLevel level, std::string_view message) const {
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.logger == logger && r.level == level && r.message == message;
  });
}

}  // namespace orvek_core::common
