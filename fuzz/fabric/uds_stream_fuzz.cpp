// The uds stream parser fed arbitrary bytes in arbitrary chunks: the first input byte seeds the
// chunk sizes. Every frame it hands out must be the one a straight reading of the whole stream
// finds, in order, and an over-long prefix must end it where that reading ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/fabric/uds_port.h"

namespace {

// The straight reading: frames until the bytes run out or a prefix is too long.
std::vector<std::string> UdsReferenceFrames(const std::uint8_t* p, std::size_t n, bool& tooLong) {
  std::vector<std::string> out;
  std::size_t at = 0;
  tooLong = false;
  while (n - at >= 4) {
    const std::uint32_t len = (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
                              (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
    if (len > pkg::fabric::kUdsMaxFrame) {
      tooLong = true;
      break;
    }
    if (n - at - 4 < len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + at + 4), len);
    at += 4 + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t n = size - 1;
  bool refTooLong = false;
  const auto want = UdsReferenceFrames(stream, n, refTooLong);

  static pkg::fabric::UdsFrameParser parser;
  parser.reset();
  std::vector<std::string> got;
  bool tooLong = false;
  std::size_t at = 0;
  while (at < n && !tooLong) {
    seed = seed * 1103515245u + 12345u;
    std::size_t chunk = 1 + (seed >> 8) % 97;
    auto space = parser.space();
    chunk = std::min({chunk, n - at, space.size()});
    if (chunk == 0) std::abort();  // a frame that fits is always drained before the buffer fills
    std::memcpy(space.data(), stream + at, chunk);
    parser.commit(chunk);
    at += chunk;
    while (true) {
      std::span<const std::uint8_t> frame;
      auto step = parser.next(frame);
      if (step == pkg::fabric::UdsFrameParser::Next::kFrame) {
        got.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
        continue;
      }
      tooLong = step == pkg::fabric::UdsFrameParser::Next::kTooLong;
      break;
    }
  }
  if (got != want || tooLong != refTooLong) std::abort();
  return 0;
}
