/*
 * Declares a port whose readiness is one atomic descriptor: setup fills it, close empties it, and
 * pollFd and the read and write calls only load it.
 */
#pragma once
// The "rawsocket" driver: a bare packet socket on a host device, every frame in and out.
#include <atomic>
#include <string>

#include "pkg/fabric/host_device.h"
#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

class RawSocketPort : public PortHandler {
 public:
  explicit RawSocketPort(PortDocument doc);
  ~RawSocketPort() override;

  void close() override;
  ReadResult readPacket(std::span<std::uint8_t> buf) override;
  bool registerKey(InUse& set) override;
  Error setup(const std::string& nameSeed) override;
  void unregisterKey(InUse& set) override;
  Error validate() const override;
  WriteResult writePacket(std::span<const std::uint8_t> frame) override;
  std::string configString() const override;

  int pollFd() const override { return fd_.load(); }
  Error readBatch(FrameBatch& batch) override;
  void writeBatch(FrameBatch& batch, int stopFd) override;

 private:
  void writeFailed(int err, std::size_t len);
  void fillAddress(sockaddr_storage& to, const std::uint8_t* frame, std::size_t len) const;

  // mac_ only appears in the configuration text; the address a frame is sent to comes from the
  // frame itself.
  std::string device_, mac_;
  std::atomic<int> fd_{-1};
  // Meaningful only while fd_ holds a descriptor; close leaves the old value behind.
  int ifindex_ = 0;

  pkg::kit::log::RateLimitedLine writeLine_{pkg::kit::log::Severity::kError};
  pkg::kit::log::RateLimitedLine shortLine_{pkg::kit::log::Severity::kWarning};
  OversizeReport oversize_;
};

}  // namespace pkg::fabric
