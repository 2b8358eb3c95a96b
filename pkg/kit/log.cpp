#include "pkg/kit/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace pkg::kit::log {
namespace detail {
std::atomic<int> g_verbosity{0};
}

namespace {
std::atomic<int> g_stderr_threshold{0};
std::mutex g_mu;  // one line at a time, whole
std::FILE* g_file = nullptr;
std::vector<Line>* g_capture = nullptr;

constexpr char kLetters[] = {'I', 'W', 'E', 'F'};

std::string prefix(Severity s) {
  // glog-style: Lmmdd hh:mm:ss.uuuuuu threadid]
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:7}] ", kLetters[static_cast<int>(s)],
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us,
                     static_cast<long>(::syscall(SYS_gettid)));
}
}  // namespace

void SetVerbosity(int v) noexcept { detail::g_verbosity.store(v, std::memory_order_relaxed); }
int Verbosity() noexcept { return detail::g_verbosity.load(std::memory_order_relaxed); }
void SetStderrThreshold(Severity s) noexcept { g_stderr_threshold.store(static_cast<int>(s)); }

bool SetLogDir(const std::string& dir, const std::string& program) {
  std::string path = dir + "/" + program + ".log";
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::lock_guard lk(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = f;
  return true;
}

namespace detail {
void write(Severity s, std::string_view msg) {
  std::string line = prefix(s);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(g_mu);
  if (g_capture) g_capture->push_back(Line{s, std::string(msg)});
  if (g_file) {
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  }
  if (!g_file || static_cast<int>(s) >= g_stderr_threshold.load()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}
}  // namespace detail

void FatalLine(std::string_view msg) {
  detail::write(Severity::kFatal, msg);
  std::fflush(stderr);
  std::exit(1);
}

Capture::Capture() {
  std::lock_guard lk(g_mu);
  g_capture = new std::vector<Line>();
}
Capture::~Capture() {
  std::lock_guard lk(g_mu);
  delete g_capture;
  g_capture = nullptr;
}
std::vector<Line> Capture::lines() const {
  std::lock_guard lk(g_mu);
  return g_capture ? *g_capture : std::vector<Line>{};
}
bool Capture::contains(std::string_view text) const {
  std::lock_guard lk(g_mu);
  if (!g_capture) return false;
  for (const auto& l : *g_capture)
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}
void Capture::clear() {
  std::lock_guard lk(g_mu);
  if (g_capture) g_capture->clear();
}

}  // namespace pkg::kit::log
