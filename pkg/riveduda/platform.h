#pragma once
// The few calls that differ between the desktops hatchway runs on. Everything else in the tool
// is standard C++, Asio and the libraries; keep it that way.
#include <string>
#include <string_view>

namespace pkg::riveduda::platform {

// Creates or truncates the file with mode 0644 (where modes exist) and writes text.
// Returns the error text, empty on success.
std::string WriteFile(const std::string& file, std::string_view text);

// Makes the console show the program's UTF-8 output as such (a Windows console has a code page
// of its own); nothing elsewhere.
void PrepareConsole();

}  // namespace pkg::riveduda::platform
