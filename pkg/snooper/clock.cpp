/*
 * Implements Clock with the standard library's system and steady clocks.
 */
#include "pkg/snooper/clock.h"

namespace pkg::snooper {

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call, and only once even if threads race for it.
  static const RealClock clock;
  return clock;
}

}  // namespace pkg::snooper
