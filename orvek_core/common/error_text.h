#pragma once
// The text of a failure caught as a std::exception_ptr, for log lines and messages that carry
// the cause along.

#include <exception>
#include <string>

namespace orvek_core::common {

// What the failure says; "unknown error" when it is no std::exception.
std::string text_of(const std::exception_ptr& e);

}  // namespace orvek_core::common
