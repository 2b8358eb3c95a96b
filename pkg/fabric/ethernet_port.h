#pragma once
// The "ethernet" driver: inbound frames of a host device taken through libpcap, frames injected
// into the device on the capture's own packet socket.
#include <atomic>
#include <string>

#include "pkg/fabric/host_device.h"
#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

struct pcap;

namespace pkg::fabric {

class EthernetPort : public PortHandler {
 public:
  explicit EthernetPort(PortDocument doc);
  ~EthernetPort() override;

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

  // The filter text installed by the last setup ("" : none).
  const std::string& filter() const { return filter_; }

 private:
  // A write error: logged through the rate limiter, or as an oversized frame.
  void writeFailed(int err, std::size_t len);

  std::string device_, mac_;
  std::string filter_;
  std::atomic<struct pcap*> handle_{nullptr};
  std::atomic<int> fd_{-1};  // the handle's packet socket

  pkg::kit::log::RateLimitedLine writeLine_{pkg::kit::log::Severity::kError};
  OversizeReport oversize_;
};

}  // namespace pkg::fabric
