// Control commands come from whoever reaches the control socket: any bytes, up to 4096 per read.
// A command is up or down with an index of the interfaces, or an error line; every reply is one
// line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/jevrunner/switches.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pkg::jevrunner;
  if (size > 4096) return 0;
  const int count = size > 0 ? 4 * (data[0] % 17) : 8;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ControlCommand c = ParseControlCommand(text, count);
  if (c.reply.empty() || c.reply.back() != '\n') std::abort();
  if (c.kind == ControlCommand::Kind::kError) {
    if (c.index != -1 || !c.reply.starts_with("ERROR: ")) std::abort();
  } else if (c.index < 0 || c.index >= count || !c.reply.starts_with("OK: ")) {
    std::abort();
  }
  return 0;
}
