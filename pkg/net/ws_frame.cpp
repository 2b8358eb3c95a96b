/*
 * Encodes and parses websocket frame headers, masks payloads and turns a received byte stream into
 * whole messages. The decoder expects a loop: Prepare hands out free buffer space, the caller
 * fills it and reports the count through Commit, and Next is called until it asks for more bytes.
 * Next parses each header, checks it against the role and the message state, unmasks the payload
 * in place and joins fragments inside the same buffer. Results are views into that buffer, so they
 * must be used or copied before the decoder is called again. A failure sticks: later calls to Next
 * keep returning the error.
 */
#include "pkg/net/ws_frame.h"

#include <algorithm>
#include <cstring>

namespace pkg::net::ws {

std::string_view MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kText:
      return "TextMessage";
    case MessageType::kBinary:
      return "BinaryMessage";
    case MessageType::kClose:
      return "CloseMessage";
    case MessageType::kPing:
      return "PingMessage";
    case MessageType::kPong:
      return "PongMessage";
  }
  // Reached when the value was cast from a number outside the enumeration.
  return "unknown ws message type";
}

// Writes the header in network byte order and returns its size. `out` needs room for up to 14
// bytes: 2 fixed, 8 of extended length and 4 of key. A masked frame of 300 bytes (0x012C) gets the
// length bytes 0xFE 0x01 0x2C, then the key, 8 bytes in total.
std::size_t EncodeFrameHeader(const FrameHeader& h, std::uint8_t* out) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((h.fin ? 0x80 : 0) | (h.rsv1 ? 0x40 : 0) | (h.rsv2 ? 0x20 : 0) |
                                       (h.rsv3 ? 0x10 : 0) | (static_cast<std::uint8_t>(h.opcode) & 0x0F));
  std::uint8_t mask_bit = h.masked ? 0x80 : 0;
  if (h.payload_len < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | h.payload_len);
  } else if (h.payload_len <= 0xFFFF) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<std::uint8_t>(h.payload_len >> 8);
    out[n++] = static_cast<std::uint8_t>(h.payload_len);
  } else {
    out[n++] = mask_bit | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(h.payload_len >> (8 * i));
  }
  if (h.masked) {
    for (int i = 3; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(h.mask_key >> (8 * i));
  }
  return n;
}

// Reads one header without consuming anything. `header_len` is set on kOk alone, and after
// kNeedMore or kError `h` may be partly filled, so callers must not use it then.
HeaderParse ParseFrameHeader(const std::uint8_t* data, std::size_t len, FrameHeader& h,
                             std::size_t& header_len, const char** why) {
  if (len < 2) return HeaderParse::kNeedMore;
  std::uint8_t b0 = data[0], b1 = data[1];
  h.fin = b0 & 0x80;
  h.rsv1 = b0 & 0x40;
  h.rsv2 = b0 & 0x20;
  h.rsv3 = b0 & 0x10;
  h.opcode = static_cast<Opcode>(b0 & 0x0F);
  h.masked = b1 & 0x80;
  std::uint64_t len7 = b1 & 0x7F;
  // The first two bytes fix the header size: length code 126 with a mask gives 2 + 2 + 4 = 8.
  std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);

  auto fail = [&](const char* w) {
    if (why) *why = w;
    return HeaderParse::kError;
  };
  // These checks need just the first two bytes, so they run before the wait for the full header
  // and a bad frame is refused early.
  if (h.rsv1 || h.rsv2 || h.rsv3) return fail("reserved bits set");
  switch (h.opcode) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      break;
    default:
      return fail("unknown opcode");
  }
  // Bit 3 of the opcode marks control frames: close is 8, ping 9 and pong 10.
  bool control = static_cast<std::uint8_t>(h.opcode) & 0x08;
  if (control && !h.fin) return fail("fragmented control frame");
  if (control && len7 > 125) return fail("control frame too long");
  if (len < need) return HeaderParse::kNeedMore;

  std::size_t p = 2;
  if (len7 == 126) {
    h.payload_len = (std::uint64_t{data[2]} << 8) | data[3];
    p = 4;
  } else if (len7 == 127) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data[2 + i];
    if (v >> 63) return fail("payload length has its top bit set");
    h.payload_len = v;
    p = 10;
  } else {
    h.payload_len = len7;
  }
  h.mask_key = 0;
  if (h.masked) {
    h.mask_key = (std::uint32_t{data[p]} << 24) | (std::uint32_t{data[p + 1]} << 16) |
                 (std::uint32_t{data[p + 2]} << 8) | std::uint32_t{data[p + 3]};
    p += 4;
  }
  header_len = p;
  return HeaderParse::kOk;
}

// XORs in place, so applying it twice with the same key and offset restores the data. `offset` is
// the position of data[0] within the payload, which lets a payload be masked in pieces.
void ApplyMask(std::uint8_t* data, std::size_t len, std::uint32_t key, std::size_t offset) {
  std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  std::size_t i = 0;
  // Bytes until the key phase is zero again are done one by one, the rest eight at a time.
  std::uint8_t pattern[8];
  // The pattern starts at the key byte due for data[0]: offset 1 gives k1 k2 k3 k0, repeated.
  // Steps of 8 and 32 are multiples of 4, so the same pattern fits each block.
  for (int j = 0; j < 8; ++j) pattern[j] = k[(offset + j) % 4];
  std::uint64_t m64;
  std::memcpy(&m64, pattern, 8);
  for (; i + 32 <= len; i += 32) {
    std::uint64_t v[4];
    std::memcpy(v, data + i, 32);
    v[0] ^= m64;
    v[1] ^= m64;
    v[2] ^= m64;
    v[3] ^= m64;
    std::memcpy(data + i, v, 32);
  }
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= m64;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < len; ++i) data[i] ^= k[(offset + i) % 4];
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes and the code takes two, leaving 123 for the reason.
  out.append(reason.substr(0, 123));
  return out;
}

namespace {
// Codes such as 1005 and 1006 are refused because they describe local outcomes and may not appear
// in a close frame.
bool ValidCloseCode(std::uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  switch (c) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}
constexpr std::size_t kGrowStep = 1 << 20;  // buffer growth beyond this follows the bytes received
}  // namespace

MessageDecoder::MessageDecoder(bool role_server, std::size_t max_message)
    : server_(role_server), max_message_(max_message) {}

MessageDecoder::Status MessageDecoder::Fail(std::uint16_t code, const char* why) {
  error_code_ = code;
  error_text_ = why;
  return Status::kError;
}

// Moves the bytes still needed to the front. Inside a fragmented message that includes the joined
// part from msg_start_, not just the unread bytes from begin_. This invalidates views returned
// earlier.
void MessageDecoder::Compact() {
  std::size_t keep = in_message_ ? msg_start_ : begin_;
  if (keep == 0) return;
  std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
  end_ -= keep;
  begin_ -= keep;
  if (in_message_) msg_start_ -= keep;
}

std::uint8_t* MessageDecoder::Prepare(std::size_t min, std::size_t& avail) {
  if (begin_ == end_ && !in_message_) begin_ = end_ = 0;
  // An announced length raises the request by at most kGrowStep, so a header claiming a huge
  // payload cannot force a matching allocation before its bytes arrive.
  std::size_t want = std::max(min, std::min(wanted_, kGrowStep));
  if (buf_.size() - end_ < want) {
    Compact();
    if (buf_.size() - end_ < want) {
      std::size_t need = end_ + want;
      std::size_t cap = std::max(buf_.size() * 2, need);
      // Doubling stops for large buffers: with 4 MiB full and 1 MiB wanted, need is 5 MiB and the
      // size becomes 6 MiB, not 8.
      if (cap > need + kGrowStep && need > kGrowStep) cap = need + kGrowStep;
      buf_.resize(cap);
    }
  }
  avail = buf_.size() - end_;
  return buf_.data() + end_;
}

// `n` must not exceed the `avail` given by the preceding Prepare; it is not checked here.
void MessageDecoder::Commit(std::size_t n) { end_ += n; }

void MessageDecoder::Release() {
  if (!idle()) return;
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(buf_);
  begin_ = end_ = 0;
}

MessageDecoder::Status MessageDecoder::Next(DecodedMessage& out) {
  if (error_code_) return Status::kError;
  for (;;) {
    std::size_t avail = end_ - begin_;
    FrameHeader h;
    std::size_t hlen = 0;
    const char* why = nullptr;
    switch (ParseFrameHeader(buf_.data() + begin_, avail, h, hlen, &why)) {
      case HeaderParse::kNeedMore:
        wanted_ = 0;
        return Status::kNeedMore;
      case HeaderParse::kError:
        return Fail(close_code::kProtocolError, why);
      case HeaderParse::kOk:
        break;
    }
    // Masking depends on direction: a server requires masked frames, a client requires unmasked
    // ones.
    if (h.masked != server_) {
      return Fail(close_code::kProtocolError, server_ ? "client frame not masked" : "server frame masked");
    }
    bool control = static_cast<std::uint8_t>(h.opcode) & 0x08;
    if (!control) {
      if (h.opcode == Opcode::kContinuation && !in_message_) {
        return Fail(close_code::kProtocolError, "continuation without a message");
      }
      if (h.opcode != Opcode::kContinuation && in_message_) {
        return Fail(close_code::kProtocolError, "new message inside a fragmented one");
      }
      // The total is tested on the announced length, before the payload is buffered. With a limit
      // of 1000 and 800 bytes joined, a 300-byte fragment fails at once.
      std::uint64_t total = (in_message_ ? msg_len_ : 0) + h.payload_len;
      if (max_message_ && total > max_message_) return Fail(close_code::kTooBig, "message too big");
      if (h.payload_len > (std::uint64_t{1} << 62)) return Fail(close_code::kTooBig, "message too big");
    }
    std::uint64_t frame = hlen + h.payload_len;
    if (avail < frame) {
      // begin_ stays put and nothing is unmasked yet, so the next call parses this header again.
      // The missing count guides the next Prepare.
      wanted_ = static_cast<std::size_t>(frame - avail);
      return Status::kNeedMore;
    }
    wanted_ = 0;
    std::size_t plen = static_cast<std::size_t>(h.payload_len);
    std::uint8_t* payload = buf_.data() + begin_ + hlen;
    if (h.masked) ApplyMask(payload, plen, h.mask_key);
    std::size_t payload_off = begin_ + hlen;
    begin_ += static_cast<std::size_t>(frame);

    // Control frames may arrive between fragments, so this branch leaves the message state alone.
    // A later continuation can be joined over the control payload's bytes, which ends the life of
    // its view.
    if (control) {
      out.close_code = 0;
      out.close_reason = {};
      out.payload = {reinterpret_cast<const char*>(payload), plen};
      switch (h.opcode) {
        case Opcode::kPing:
          out.type = MessageType::kPing;
          return Status::kMessage;
        case Opcode::kPong:
          out.type = MessageType::kPong;
          return Status::kMessage;
        default:
          break;
      }
      out.type = MessageType::kClose;
      if (plen == 0) {
        out.close_code = close_code::kNoStatus;
      } else if (plen == 1) {
        return Fail(close_code::kProtocolError, "close frame of one byte");
      } else {
        // The code is big-endian: bytes 0x03 0xE8 give 1000.
        std::uint16_t code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!ValidCloseCode(code)) return Fail(close_code::kProtocolError, "invalid close code");
        out.close_code = code;
        out.close_reason = {reinterpret_cast<const char*>(payload) + 2, plen - 2};
      }
      return Status::kMessage;
    }

    if (!in_message_) {
      MessageType type = h.opcode == Opcode::kText ? MessageType::kText : MessageType::kBinary;
      if (h.fin) {
        out.type = type;
        out.payload = {reinterpret_cast<const char*>(payload), plen};
        out.close_code = 0;
        out.close_reason = {};
        return Status::kMessage;
      }
      in_message_ = true;
      msg_type_ = type;
      // Kept as an offset, since growing the buffer can move it.
      msg_start_ = payload_off;
      msg_len_ = plen;
      continue;
    }
    // Continuation: join its payload behind what came before, inside the buffer.
    if (plen) std::memmove(buf_.data() + msg_start_ + msg_len_, payload, plen);
    // Example with unmasked frames: a 5-byte fragment has its payload at 2, the next header sits
    // at 7 and its 3 payload bytes at 9. They move down to 7, over that header, and msg_len_
    // becomes 8.
    msg_len_ += plen;
    if (h.fin) {
      in_message_ = false;
      out.type = msg_type_;
      out.payload = {reinterpret_cast<const char*>(buf_.data() + msg_start_), msg_len_};
      out.close_code = 0;
      out.close_reason = {};
      return Status::kMessage;
    }
  }
}

}  // namespace pkg::net::ws
