#pragma once
// The remote mux: one UDP socket per fabric carrying every "mux" link to other fabrics, each
// datagram the link's 16-byte UUID and one frame; and the "mux" driver, a link's end on it.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/hooks.h"
#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/kit/uuid.h"

namespace pkg::fabric {

inline constexpr std::size_t kMuxHeader = 16;
inline constexpr std::size_t kMuxMaxFrame = kMaxFrame - kMuxHeader;  // 65519

// Frames the packet loop hands to one link: a single-producer (the loop), single-consumer (the
// link's reader) byte ring, bounded in bytes and frames. The eventfd is readable while frames
// may wait; closed() once the link's entry is gone.
class MuxRing {
 public:
  MuxRing();
  ~MuxRing();
  MuxRing(const MuxRing&) = delete;
  MuxRing& operator=(const MuxRing&) = delete;
  // Producer: false when the ring is full (the frame is dropped).
  bool push(const std::uint8_t* data, std::size_t len);
  void wake();
  void close();
  // Consumer: the next frame into dst (cut to its size); -1 when none waits.
  long pop(std::uint8_t* dst, std::size_t cap);
  void drainWake();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  int fd() const { return efd_; }

  static constexpr std::size_t kBytes = 4u << 20;
  static constexpr std::size_t kFrames = 2048;

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::atomic<std::uint64_t> head_{0}, tail_{0};      // byte positions
  std::atomic<std::uint64_t> popped_{0}, pushed_{0};  // frame counts
  std::atomic<bool> closed_{false};
  int efd_ = -1;
};

class UdpRemoteMux : public RemoteMux {
 public:
  explicit UdpRemoteMux(BindInfo bi);
  ~UdpRemoteMux() override;
  // Opens the socket and starts the packet loop; the error when the socket cannot be opened
  // (the mux then carries nothing, and mux ports' writes fail).
  Error Start();
  void Stop();
  int fd() const { return fd_.load(); }

  std::shared_ptr<MuxRing> AddMux(const pkg::kit::Uuid& id, const sockaddr_storage& raddr);
  Error RemoveMux(const pkg::kit::Uuid& id);
  // One datagram, as the packet loop takes it; public for the fuzz target.
  void processFrame(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from);
  std::uint64_t ringDrops() const { return ringDrops_.load(); }

 private:
  struct Entry {
    std::shared_ptr<MuxRing> ring;
    sockaddr_storage raddr{};
  };
  void run();

  const BindInfo bi_;
  std::atomic<int> fd_{-1};
  int stopFd_ = -1;
  std::thread loop_;
  mutable std::shared_mutex mu_;
  std::map<pkg::kit::Uuid, Entry> muxer_;
  std::vector<std::shared_ptr<MuxRing>> woken_;  // the loop's alone: rings to wake after a batch
  std::atomic<std::uint64_t> ringDrops_{0};
  pkg::kit::log::RateLimitedLine shortLine_{pkg::kit::log::Severity::kError};
  pkg::kit::log::RateLimitedLine notFoundLine_{pkg::kit::log::Severity::kError};
  pkg::kit::log::RateLimitedLine blockedLine_{pkg::kit::log::Severity::kWarning};
  pkg::kit::log::RateLimitedLine fullLine_{pkg::kit::log::Severity::kWarning};
};

class MuxPort : public PortHandler {
 public:
  MuxPort(PortDocument doc, const BindInfo* bi, UdpRemoteMux* rm, const std::string& linkId);
  ~MuxPort() override;

  void close() override;
  ReadResult readPacket(std::span<std::uint8_t> buf) override;
  bool registerKey(InUse& set) override;
  Error setup(const std::string& nameSeed) override;
  void unregisterKey(InUse& set) override;
  Error validate() const override;
  WriteResult writePacket(std::span<const std::uint8_t> frame) override;
  std::string configString() const override;

  int pollFd() const override;
  Error readBatch(FrameBatch& batch) override;
  void writeBatch(FrameBatch& batch, int stopFd) override;

 private:
  const BindInfo* bi_;
  UdpRemoteMux* rm_;
  std::string destination_;
  pkg::kit::Uuid uuid_;
  sockaddr_storage raddr_{};
  socklen_t raddrLen_ = 0;
  std::shared_ptr<MuxRing> ring_;
  std::atomic<bool> up_{false};
  std::vector<iovec> txiov_;  // the writer's: UUID and frame per message
  pkg::kit::log::RateLimitedLine writeLine_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::fabric
