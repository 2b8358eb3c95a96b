#pragma once
// Telnet negotiation filter between a telnet client's byte stream and a console websocket.
//
// Data bytes go on as console input, one text message per byte; commands, option negotiations and
// subnegotiations are swallowed (never answered); IAC IAC becomes one 255 data byte. Console output
// travels the other way without the filter.
//
// Two ways to drive it: Run reads a blocking client stream until it ends (socktty); Feed takes
// one chunk at a time from a caller that reads the client itself, asynchronously (portkeep,
// hatchway). Run is a loop over Feed, so both filter alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/kit/rate_limit.h"

namespace pkg::telnetfsm {

// Telnet bytes (RFC 854/855).
inline constexpr uint8_t kIAC = 255;
inline constexpr uint8_t kDONT = 254;
inline constexpr uint8_t kDO = 253;
inline constexpr uint8_t kWONT = 252;
inline constexpr uint8_t kWILL = 251;
inline constexpr uint8_t kSB = 250;
inline constexpr uint8_t kSE = 240;
inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSuppressGoAhead = 3;

// Written to the telnet client, unasked, before the filter runs: IAC WILL ECHO, IAC WILL
// SUPPRESS-GO-AHEAD, IAC WILL BINARY, IAC DO BINARY.
inline constexpr std::array<uint8_t, 12> kPreamble = {
    kIAC, kWILL, kOptEcho, kIAC, kWILL, kOptSuppressGoAhead,
    kIAC, kWILL, kOptBinary, kIAC, kDO, kOptBinary};

// A subnegotiation is buffered only up to this many bytes; a longer one is dropped whole (the
// filter keeps swallowing it up to IAC SE) so a client cannot grow the buffer without bound.
inline constexpr size_t kMaxSubnegotiation = 4096;

// Read failures that end the filter quietly: the client ended its stream, or the caller closed it.
enum class ReadErr { kEof = 1, kClosed = 2 };
const std::error_category& read_category() noexcept;
inline std::error_code make_error_code(ReadErr e) noexcept {
  return {static_cast<int>(e), read_category()};
}

// The telnet client's stream; the filter only reads it.
class Conn {
 public:
  struct ReadResult {
    size_t n = 0;          // bytes delivered, handled even when ec is set
    std::error_code ec;    // set when the stream failed or ended
  };
  virtual ~Conn() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
};

// The console websocket; the filter only writes data (text) messages to it.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual std::error_code WriteText(std::span<const uint8_t> payload) = 0;
};

enum class State : int {
  kData = 0,
  kOption = 1,
  kCommand = 2,
  kSubneg = 3,
  kSubnegIAC = 4,
  kError = 5,
};

struct Options {
  // The filter's own lines in the process log: read dumps, negotiations, read errors, the error
  // state and dropped oversized subnegotiations. Off, the filter writes nothing at all (portkeep,
  // whose log is its own). The lines a client can trigger at will are rate-limited either way.
  bool diagnostics = true;
};

class TelnetFSM {
 public:
  // Push form, for Feed: state 0, empty buffer.
  explicit TelnetFSM(Options opts = {});
  // New, for Run: the stream and the websocket stay the caller's.
  TelnetFSM(Conn& conn, MessageWriter& ws, Options opts = {});
  ~TelnetFSM();
  TelnetFSM(const TelnetFSM&) = delete;
  TelnetFSM& operator=(const TelnetFSM&) = delete;

  // Filters one chunk of the client's stream. Every data byte goes to `sink` as one text message
  // of its own, in order. When the sink reports a failed write, the rest of the chunk is dropped,
  // the state stays what it was before that byte, and the write's error is returned. A
  // negotiation may span chunks.
  std::error_code Feed(std::span<const uint8_t> chunk, MessageWriter& sink);

  // Reads conn until a read fails, feeding every chunk to the websocket. Reports nothing to the
  // caller. Only for a filter built with a stream.
  void Run();

  State state() const noexcept { return state_; }
  const std::vector<uint8_t>& buffer() const noexcept { return buf_; }

 private:
  struct Step {
    State next;
    std::error_code err;
  };
  Step nextState(uint8_t b, MessageWriter& sink);
  void reset();
  void append(uint8_t b);

  State state_ = State::kData;
  Conn* conn_ = nullptr;
  MessageWriter* ws_ = nullptr;
  std::vector<uint8_t> buf_;
  bool overflow_ = false;  // the subnegotiation in progress passed the cap and is being dropped
  const bool diagnostics_;
  pkg::kit::log::RateLimitedLine errorLine_{pkg::kit::log::Severity::kError};
  pkg::kit::log::RateLimitedLine oversizeLine_{pkg::kit::log::Severity::kWarning};
};

}  // namespace pkg::telnetfsm

template <>
struct std::is_error_code_enum<pkg::telnetfsm::ReadErr> : std::true_type {};
