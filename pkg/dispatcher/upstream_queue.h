#pragma once
// Matched console lines waiting to be posted to the controller. A producer's read loop pushes
// here and never waits: when the queue is full, a line that only repeats progress the queue
// already holds for its key gives way to the newest one (only a key's latest progress matters
// to the controller), so a slow controller costs at most stale progress, never console output.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/dispatcher/progress.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::dispatcher {

class UpstreamQueue {
 public:
  explicit UpstreamQueue(std::size_t capacity);

  enum class Pushed {
    kQueued,    // there was room
    kReplaced,  // full: an older pending line of the same key went, the new one is at the back
    kEvicted,   // full: the oldest of another key's several pending lines went
    kDropped,   // full with one line per key: the new line went
  };
  // Thread-safe; never waits. What had to go is counted and logged through a rate-limited line.
  Pushed Push(Upstream u);
  // The oldest pending line, if any.
  std::optional<Upstream> Pop();

  std::size_t size() const;
  // Lines that went without being posted (replaced, evicted and dropped together).
  std::uint64_t superseded() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Upstream> queue_;
  std::uint64_t superseded_ = 0;
  pkg::kit::log::RateLimitedLine fullLine_{pkg::kit::log::Severity::kWarning};
};

}  // namespace pkg::dispatcher
