// One packet's full dissection text decoded and encoded as the single-packet reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/pktsplit/dissection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  auto packet = pkg::pktsplit::DecodePacket(text, err);
  if (packet) {
    (void)pkg::pktsplit::EncodeJson(pkg::pktsplit::PacketJson(*packet));
  } else if (err.empty()) {
    __builtin_trap();
  }
  return 0;
}
