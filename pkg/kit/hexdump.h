#pragma once
// Hex dump for debug logging, in the classic layout:
// "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a              |hello world.|\n"
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pkg::kit {

std::string HexDump(std::span<const uint8_t> data);
std::string HexDump(std::string_view data);

}  // namespace pkg::kit
