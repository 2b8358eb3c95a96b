#pragma once
// The few calls that differ between the desktops hatchway runs on. Everything else in the tool
// is standard C++, Asio and the libraries; keep it that way.
#include <string>
#include <string_view>

namespace pkg::riveduda::platform {

// Creates or truncates the file with mode 0644 (where modes exist) and writes text.
// Returns the error text, empty on success.
std::string WriteFile(const std::string& file, std::string_view text);

}  // namespace pkg::riveduda::platform
