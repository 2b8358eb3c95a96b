// leasehound's address list, decoded as a pass decodes it: either an error or records whose MAC
// is in the one form the rules look it up by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/portkeep/addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto r = pkg::portkeep::DecodeAddresses(body);
  if (!r.ok()) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  for (const auto& a : r.value()) {
    // Lower-case hex pairs joined by ':'.
    if (a.MACaddress.size() % 3 != 2) std::abort();
    for (std::size_t i = 0; i < a.MACaddress.size(); ++i) {
      const char c = a.MACaddress[i];
      const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      if (!ok) std::abort();
    }
  }
  return 0;
}
