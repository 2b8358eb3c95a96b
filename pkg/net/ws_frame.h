#pragma once
// Websocket framing (RFC 6455) without I/O: frame headers, masking, and a message decoder
// that works in place on one receive buffer.
//
// Text messages are never checked for UTF-8: peers put raw console bytes in them. The decoder
// hands out views into its own buffer, unmasked in place; a fragmented message is joined by
// moving each continuation's payload down behind the previous one inside the same buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::net::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Message kinds as delivered to callers; the numbers are the opcodes.
enum class MessageType : std::uint8_t {
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};
std::string_view MessageTypeName(MessageType t);  // "TextMessage", "BinaryMessage", ...

namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupportedData = 1003;
inline constexpr std::uint16_t kNoStatus = 1005;      // close frame without a code
inline constexpr std::uint16_t kAbnormal = 1006;      // connection lost without a close frame
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
inline constexpr std::uint16_t kTryAgainLater = 1013;
}  // namespace close_code

struct FrameHeader {
  bool fin = true;
  bool rsv1 = false, rsv2 = false, rsv3 = false;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  std::uint32_t mask_key = 0;  // bytes in wire order: byte i of the key is (key >> 8*(3-i))
  std::uint64_t payload_len = 0;
};

inline constexpr std::size_t kMaxFrameHeader = 14;

// Writes the header into out (at least kMaxFrameHeader bytes); returns its length.
std::size_t EncodeFrameHeader(const FrameHeader& h, std::uint8_t* out);

enum class HeaderParse { kOk, kNeedMore, kError };
// Parses a header at the start of data. On kOk, header_len holds its size. On kError, `why`
// says what is wrong (reserved bits, unknown opcode, oversized or fragmented control frame,
// non-minimal length encoding is accepted).
HeaderParse ParseFrameHeader(const std::uint8_t* data, std::size_t len, FrameHeader& h,
                             std::size_t& header_len, const char** why);

// XORs data with the key, starting `offset` bytes into the payload.
void ApplyMask(std::uint8_t* data, std::size_t len, std::uint32_t key, std::size_t offset = 0);

// Builds a close frame payload: 2-byte code then the reason (cut to 123 bytes).
std::string ClosePayload(std::uint16_t code, std::string_view reason);

// One decoded message or control frame; views point into the decoder's buffer and stay valid
// until the next call of Next/Prepare/Consume.
struct DecodedMessage {
  MessageType type = MessageType::kBinary;
  std::string_view payload;
  // kClose: the code (kNoStatus when the frame had none) and the reason text.
  std::uint16_t close_code = 0;
  std::string_view close_reason;
};

class MessageDecoder {
 public:
  // role_server: frames from the peer must be masked (client frames); otherwise they must not.
  // max_message: largest message (joined fragments) accepted; 0 means no limit.
  explicit MessageDecoder(bool role_server, std::size_t max_message = 0);

  // Space to read into; at least `min` bytes.
  std::uint8_t* Prepare(std::size_t min, std::size_t& avail);
  void Commit(std::size_t n);

  enum class Status { kMessage, kNeedMore, kError };
  // Decodes the next complete message or control frame from the buffered bytes. Control
  // frames may arrive between the fragments of a message and are returned on their own.
  // On kError, error_code() is the close code to send (1002, 1007, 1009) and error_text() the
  // reason; the decoder is then dead.
  Status Next(DecodedMessage& out);

  std::uint16_t error_code() const { return error_code_; }
  const std::string& error_text() const { return error_text_; }
  // Bytes buffered but not yet returned (for tests).
  std::size_t buffered() const { return end_ - begin_; }
  // Bytes still wanted to complete the frame in progress (a hint for the next read size).
  std::size_t wanted() const { return wanted_; }
  // Nothing buffered and no message being joined: the buffer holds nothing that is needed.
  bool idle() const { return begin_ == end_ && !in_message_; }
  // Bytes of buffer held.
  std::size_t capacity() const { return buf_.capacity(); }
  // Gives the buffer back to the allocator; only while idle() (a later Prepare allocates anew).
  void Release();

 private:
  Status Fail(std::uint16_t code, const char* why);
  void Compact();

  bool server_;
  std::size_t max_message_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first byte not yet consumed
  std::size_t end_ = 0;    // end of received bytes
  // Fragmented message being joined: payload so far lives at [msg_start_, msg_start_+msg_len_).
  bool in_message_ = false;
  MessageType msg_type_ = MessageType::kBinary;
  std::size_t msg_start_ = 0;
  std::size_t msg_len_ = 0;
  std::size_t wanted_ = 0;
  std::uint16_t error_code_ = 0;
  std::string error_text_;
};

}  // namespace pkg::net::ws
