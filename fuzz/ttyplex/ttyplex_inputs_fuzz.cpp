// Inputs of ttyplex: guest console output through the log stamper (any bytes, cut into chunks
// of the sizes the first byte picks), and the configuration file text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ttyplex/config.h"
#include "pkg/ttyplex/log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  pkg::ttyplex::LineStamper stamper(false);
  std::string out;
  std::int64_t clock = 0;
  std::size_t stamps = 0;
  for (std::size_t off = 0; off < in.size(); off += step) {
    stamper.Stamp(in.substr(off, step), [&] { return ++clock; }, out);
  }
  // Every stamp is 12 bytes; the rest is the input, in order and complete.
  stamps = static_cast<std::size_t>(clock);
  if (out.size() != in.size() + 12 * stamps) __builtin_trap();
  // One stamp per newline that has a byte after it.
  std::size_t expected = 0;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) expected += in[i] == '\n';
  if (stamps != expected) __builtin_trap();

  (void)pkg::ttyplex::ParseConfig(std::string(in));
  return 0;
}
