#pragma once
// Pieces the drivers of host network devices share: the MAC address check, the device MTU and
// the report of frames the device refuses as too long.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

inline constexpr char kInvalidMac[] = "invalid MAC address";

// Six hexadecimal pairs joined by ":" or "-" (one separator throughout).
std::optional<std::array<std::uint8_t, 6>> ParseMac(const std::string& text);

// The MTU of the device, 0 when it cannot be read.
int DeviceMtu(const std::string& device);

// "%T %v" of the driver's write failures: the kind of the error, then its text.
inline constexpr char kSyscallErrorType[] = "system_error";

// A frame longer than the device takes is lost. That happens when the far side hands over
// segmentation super-frames (offloads on), so the first one says so at error level, once per
// port; later ones are counted through the rate limiter.
class OversizeReport {
 public:
  void operator()(std::size_t len, const std::string& device);
  void Flush() { more_.Flush("frames longer than the device MTU dropped "); }

 private:
  std::atomic<bool> told_{false};
  pkg::kit::log::RateLimitedLine more_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::fabric
