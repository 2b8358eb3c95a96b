#pragma once
// A log line that a peer can trigger once per frame (a dropped datagram, a failed write).
//
// Written as it comes, such a line lets any sender fill the disk. A RateLimitedLine writes the
// first occurrence in each window (one second by default) and counts the rest; the next line
// it writes carries "(N more)" for the ones it held back, and Flush() writes that count on its
// own when the owner goes away. One instance per key: the owner (a port, a link, a connection)
// holds its own, so one noisy peer never silences another's lines.
//
// Safe to call from several threads at once; a suppressed call costs two atomic operations and
// formats nothing.
//
// By default the lines go to the process log. A program with a log of its own (structured events)
// gives a sink instead: it receives each written line's text and the count held back before it,
// and decides how to show that count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::kit::log {

class RateLimitedLine {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();
  // Called for every written line, from the thread that wrote it; `held` is the number of lines
  // held back since the previous one (0 when none).
  using Sink = std::function<void(Severity, std::string_view text, std::uint64_t held)>;

  explicit RateLimitedLine(Severity severity,
                           Clock::duration window = std::chrono::seconds(1),
                           NowFn now = &Clock::now) noexcept
      : severity_(severity), window_(window), now_(now) {}
  RateLimitedLine(Severity severity, Sink sink, Clock::duration window = std::chrono::seconds(1),
                  NowFn now = &Clock::now)
      : severity_(severity), window_(window), now_(now), sink_(std::move(sink)) {}
  RateLimitedLine(const RateLimitedLine&) = delete;
  RateLimitedLine& operator=(const RateLimitedLine&) = delete;

  // Writes the line when this window has not had one yet; otherwise only counts it.
  // Returns true when the line was written.
  template <class... A>
  bool operator()(fmt::format_string<A...> f, A&&... a) {
    std::uint64_t held = 0;
    if (!Admit(held)) return false;
    Emit(fmt::format(f, std::forward<A>(a)...), held);
    return true;
  }

  // Writes "<prefix>(N more)" when lines are still held back; used when the owner closes. A sink
  // receives the prefix as the text and N as the count.
  void Flush(std::string_view prefix);

  // Lines counted but not written since the last written one.
  std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  bool Admit(std::uint64_t& held);
  void Emit(std::string text, std::uint64_t held);

  const Severity severity_;
  const Clock::duration window_;
  const NowFn now_;
  const Sink sink_;
  // Start of the window that has had its line, as clock ticks; min() before the first line.
  std::atomic<Clock::rep> window_start_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace pkg::kit::log
