#pragma once
// The clocks the learner reads: wall-clock time for record ages and lease ends, a monotonic
// clock for the per-second rate window. Tests inject a manual clock.
#include <chrono>

namespace pkg::snooper {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
};

// The process's real clocks.
const Clock& SystemClock();

}  // namespace pkg::snooper
