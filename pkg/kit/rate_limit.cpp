/*
 * Thins out repeated log lines: Admit lets one caller through per window and hands it the count
 * held back so far, Emit delivers that line to the sink or the process log, and Flush delivers a
 * leftover count alone.
 */
#include "pkg/kit/rate_limit.h"

#include <limits>

namespace pkg::kit::log {

bool RateLimitedLine::Admit(std::uint64_t& held) {
  const Clock::rep now = now_().time_since_epoch().count();
  Clock::rep start = window_start_.load(std::memory_order_relaxed);
  const bool first = start == std::numeric_limits<Clock::rep>::min();
  // The first test also keeps min() out of the subtraction, which could overflow. With a
  // one-second window, lines at 0, 0.3, 0.9 and 1.2 s are written, held, held, written with held =
  // 2.
  if (!first && now - start < window_.count()) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Several threads may see the window expired; exactly one wins it and writes.
  if (!window_start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  held = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

void RateLimitedLine::Emit(std::string text, std::uint64_t held) {
  if (sink_) {
    sink_(severity_, text, held);
    return;
  }
  if (held > 0) text += fmt::format(" ({} more)", held);
  detail::write(severity_, text);
}

void RateLimitedLine::Flush(std::string_view prefix) {
  const std::uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  if (held == 0) return;
  if (sink_) {
    sink_(severity_, prefix, held);
    return;
  }
  detail::write(severity_, fmt::format("{}({} more)", prefix, held));
}

}  // namespace pkg::kit::log
