#pragma once
// The few calls that differ between the desktops hatchway runs on. Everything else in the tool
// is standard C++, Asio and the libraries; keep it that way.
#include <cstddef>
#include <string>
#include <string_view>

namespace pkg::riveduda::platform {

// Creates or truncates the file with mode 0644 (where modes exist) and writes text.
// Returns the error text, empty on success.
std::string WriteFile(const std::string& file, std::string_view text);

// Makes the console show the program's UTF-8 output as such; nothing elsewhere. On Windows,
// std::cout, std::cerr and std::clog write to a console as UTF-16 text (the C runtime would hand
// it bytes in the console's code page, whatever the output code page says); redirected output
// stays UTF-8 bytes.
void PrepareConsole();

// How much of `text` is whole UTF-8 sequences: all of it, but a sequence cut short at its end,
// which waits for the rest of its bytes. Bytes that are no UTF-8 count as whole (they are
// written as U+FFFD).
std::size_t WholeUtf8(std::string_view text);

}  // namespace pkg::riveduda::platform
