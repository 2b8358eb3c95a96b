// Feeds arbitrary bytes to the websocket frame decoder in both roles, in chunk sizes taken
// from the input, and checks that what it hands out stays inside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkg/net/ws_frame.h"

using pkg::net::ws::DecodedMessage;
using pkg::net::ws::FrameHeader;
using pkg::net::ws::HeaderParse;
using pkg::net::ws::MessageDecoder;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RunDecoder(const std::uint8_t* data, std::size_t size, bool server, std::size_t max_message,
                std::size_t chunk) {
  MessageDecoder d(server, max_message);
  std::size_t fed = 0;
  std::size_t delivered = 0;
  while (fed < size) {
    std::size_t n = chunk ? std::min(chunk, size - fed) : size - fed;
    std::size_t avail = 0;
    std::uint8_t* p = d.Prepare(n, avail);
    Check(avail >= n);
    std::memcpy(p, data + fed, n);
    d.Commit(n);
    fed += n;
    for (;;) {
      DecodedMessage m;
      auto st = d.Next(m);
      if (st == MessageDecoder::Status::kNeedMore) break;
      if (st == MessageDecoder::Status::kError) {
        Check(d.error_code() == 1002 || d.error_code() == 1009);
        return;
      }
      // A message never carries more bytes than arrived, nor more than the limit allows.
      delivered += m.payload.size();
      Check(delivered <= fed);
      if (max_message && (m.type == pkg::net::ws::MessageType::kText ||
                          m.type == pkg::net::ws::MessageType::kBinary)) {
        Check(m.payload.size() <= max_message);
      }
      // Touch every byte so that the sanitizer sees reads outside the buffer.
      volatile std::uint8_t sink = 0;
      for (char c : m.payload) sink = sink ^ static_cast<std::uint8_t>(c);
      for (char c : m.close_reason) sink = sink ^ static_cast<std::uint8_t>(c);
      (void)sink;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t ctl = data[0];
  ++data;
  --size;
  bool server = ctl & 1;
  std::size_t max_message = (ctl & 2) ? 64 : 0;
  static const std::size_t kChunks[] = {0, 1, 2, 3, 7, 64};
  std::size_t chunk = kChunks[(ctl >> 2) % 6];
  RunDecoder(data, size, server, max_message, chunk);

  // A header that parses encodes back to one that parses to the same fields.
  FrameHeader h;
  std::size_t hl = 0;
  if (pkg::net::ws::ParseFrameHeader(data, size, h, hl, nullptr) == HeaderParse::kOk) {
    std::uint8_t buf[pkg::net::ws::kMaxFrameHeader];
    std::size_t n = pkg::net::ws::EncodeFrameHeader(h, buf);
    Check(n <= hl);
    FrameHeader back;
    std::size_t bl = 0;
    Check(pkg::net::ws::ParseFrameHeader(buf, n, back, bl, nullptr) == HeaderParse::kOk);
    Check(back.payload_len == h.payload_len && back.opcode == h.opcode && back.fin == h.fin &&
          back.masked == h.masked && back.mask_key == h.mask_key);
  }
  return 0;
}
