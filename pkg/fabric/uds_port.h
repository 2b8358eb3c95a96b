#pragma once
// The "uds" driver: one stream connection to a node process, each frame behind a 4-byte
// big-endian length in both directions.
#include <atomic>
#include <memory>
#include <string>

#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

// Cuts a byte stream into length-prefixed frames. Bytes are read into its buffer (at most
// kMaxFrame); next() hands out each whole frame in turn.
class UdsFrameParser {
 public:
  UdsFrameParser();
  void reset();
  // Where the next read puts bytes, and how many fit; commit() takes the count read.
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  enum class Next { kFrame, kNeedMore, kTooLong };
  // kFrame: frame is the next whole frame (valid until the next call). kTooLong: the announced
  // length (in tooLong) cannot be held.
  Next next(std::span<const std::uint8_t>& frame);
  std::uint32_t tooLong() const { return frameLen_; }
  bool midFrame() const { return remaining_ > 0 || frameLen_ > 0; }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t start_ = 0, remaining_ = 0;
  std::uint32_t frameLen_ = 0;
  bool haveLen_ = false;
};

// The longest frame behind its prefix in the assembly buffer.
inline constexpr std::uint32_t kUdsMaxFrame = kMaxFrame - 4;

class UdsPort : public PortHandler {
 public:
  explicit UdsPort(PortDocument doc);
  ~UdsPort() override;

  void close() override;
  ReadResult readPacket(std::span<std::uint8_t> buf) override;
  bool registerKey(InUse& set) override;
  Error setup(const std::string& nameSeed) override;
  // The node may not accept the connection at once.
  bool waitsForPeer() const override { return true; }
  void unregisterKey(InUse& set) override;
  Error validate() const override;
  WriteResult writePacket(std::span<const std::uint8_t> frame) override;
  std::string configString() const override;

  int pollFd() const override { return conn_.load(); }
  Error readBatch(FrameBatch& batch) override;
  void writeBatch(FrameBatch& batch, int stopFd) override;

 private:
  // Reads what the socket holds now; error text on failure or end of stream.
  Error fill(int fd, bool& gotAny);
  // Writes prefix and frame whole. Before the frame starts it waits for room until stopFd is
  // readable (2 s without one); once part of it is out it finishes it within 2 s whatever
  // stopFd says. torn: the error left part of a frame on the stream.
  Error writeWhole(int fd, const std::uint8_t* data, std::size_t len, int stopFd, bool& torn);
  // Ends a stream the peer can no longer cut into frames.
  void breakConnection(int fd, const std::string& why);

  std::string path_;
  std::atomic<int> conn_{-1};
  UdsFrameParser parser_;  // the reader's alone
  pkg::kit::log::RateLimitedLine shortLine_{pkg::kit::log::Severity::kWarning};
};

}  // namespace pkg::fabric
