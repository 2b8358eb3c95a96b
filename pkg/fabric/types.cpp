/*
 * Reads the system clock in whole seconds and renders such a time, or its absence, as UTC text.
 */
#include "pkg/fabric/types.h"

#include <fmt/format.h>


namespace pkg::fabric {

JSONTime Now() { return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()); }

std::string FormatJSONTime(std::optional<JSONTime> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Floor, unlike truncation, keeps the time of day non-negative before 1970: -1 s becomes
  // 1969-12-31 plus 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(*t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{*t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace pkg::fabric
