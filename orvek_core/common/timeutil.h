#pragma once
// Time helpers of the controller modules.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek_core::common {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The text form of a stored timestamp (lab "created", "modified"): UTC, ISO 8601 with offset,
// whole seconds, e.g. "2024-03-05T14:07:09+00:00". Sub-second parts are dropped, never rounded,
// so the text never names a later second than the stored value.
std::string datetime_to_str(TimePoint t);
// Reads back what datetime_to_str writes; also accepts a fraction of a second, a "Z" suffix, any
// "+hh:mm"/"-hh:mm" offset and a space instead of "T". nullopt for any other text.
std::optional<TimePoint> str_to_datetime(std::string_view text);

// Now, to the microsecond (the precision the database keeps).
TimePoint now();
// The wall clock in seconds since the epoch: as a real number, and truncated to whole seconds.
double epoch_seconds();
std::int64_t epoch_seconds_whole();
// Local time formatted with strftime `format`; "%Y-%m-%d %H:%M" is the date text of day-0
// configurations.
std::string local_time_text(std::string_view format = "%Y-%m-%d %H:%M");
std::string local_time_text(TimePoint t, std::string_view format);

}  // namespace orvek_core::common
