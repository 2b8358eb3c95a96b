#pragma once
// Small shared vocabulary of the fabric: error values and time stamps.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::fabric {

// An operation's failure as the text that callers put into their replies and log lines;
// no value means success.
using Error = std::optional<std::string>;

// The fabric's time stamp: UTC to the whole second.
using Clock = std::chrono::system_clock;
using JSONTime = std::chrono::time_point<Clock, std::chrono::seconds>;
JSONTime Now();
// RFC 3339 with the suffix Z and no fraction; the zero value (default-constructed) is written
// as year 1, January 1, midnight.
std::string FormatJSONTime(std::optional<JSONTime> t);

}  // namespace pkg::fabric
