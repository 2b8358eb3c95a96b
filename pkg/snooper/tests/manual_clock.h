/*
 * Gives tests a clock whose wall time starts at the real time and whose steady time starts at a
 * fixed count; both then move together by hand, and atomics let other threads read them meanwhile.
 */
#pragma once
#include <atomic>
#include <chrono>

#include "pkg/snooper/clock.h"

namespace pkg::snooper::testing {

// Both clocks move only when the test says so.
class ManualClock final : public Clock {
 public:
  ManualClock() : wall_(std::chrono::system_clock::now().time_since_epoch().count()) {}
  WallTime Now() const override { return WallTime(WallTime::duration(wall_.load())); }
  SteadyTime Steady() const override { return SteadyTime(SteadyTime::duration(steady_.load())); }
  // Each clock gets d cut to its own tick.
  void Advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d).count();
  }

 private:
  std::atomic<WallTime::rep> wall_;
  std::atomic<SteadyTime::rep> steady_{1'000'000'000};
};

}  // namespace pkg::snooper::testing
