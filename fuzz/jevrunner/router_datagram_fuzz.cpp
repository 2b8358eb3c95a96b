// Datagrams from the router are written by the image program: any length, any header. The index
// taken from one must be an interface of the runner or -1, and the header must read back as it
// was encoded.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkg/jevrunner/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pkg::jevrunner;
  const int count = size > 0 ? 4 * (1 + data[0] % 16) : 4;
  const int index = RouterDatagramIndex(data, size, count);
  if (index < -1 || index >= count) std::abort();
  if (size < kHeaderSize && index != -1) std::abort();
  Header h;
  if (DecodeHeader(data, size, h)) {
    if (index != (h.dport < count ? h.dport : -1)) std::abort();
    std::uint8_t again[kHeaderSize];
    EncodeHeader(h, again);
    if (std::memcmp(again, data, kHeaderSize) != 0) std::abort();
    if (PortString(h.dport).empty()) std::abort();
  }
  return 0;
}
