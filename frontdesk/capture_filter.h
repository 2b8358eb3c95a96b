#pragma once
// Checks a capture filter the way the compute host's capture tap will compile it (Ethernet
// frames), so a filter that cannot work is refused before a capture starts.
#include <optional>
#include <string>

namespace frontdesk {

// Nothing when `filter` compiles; else the packet filter compiler's own message.
std::optional<std::string> compile_capture_filter(const std::string& filter);

}  // namespace frontdesk
