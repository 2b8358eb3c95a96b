// ldd's output for an image prepared by jev-creator is written in part by the image itself (the
// loader runs it), so every line is matched as untrusted text. A path that comes back must be
// made only of the name characters and never be empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/jev/creator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto path = pkg::jev::LddLibraryPath(line);
    if (!path) continue;
    if (path->empty()) std::abort();
    for (const char c : *path) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '/' || c == '.' || c == '+' || c == '-';
      if (!ok) std::abort();
    }
  }
  return 0;
}
