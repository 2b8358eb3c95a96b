#pragma once
// The "tap" driver: a TAP device the fabric creates, puts into a host bridge and brings up.
#include <atomic>
#include <string>

#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

class TapPort : public PortHandler {
 public:
  TapPort(PortDocument doc, SysctlHelper* sh);
  ~TapPort() override;

  void close() override;
  ReadResult readPacket(std::span<std::uint8_t> buf) override;
  bool registerKey(InUse& set) override;
  Error setup(const std::string& nameSeed) override;
  void unregisterKey(InUse& set) override;
  Error validate() const override;
  WriteResult writePacket(std::span<const std::uint8_t> frame) override;
  std::string configString() const override;

  int pollFd() const override { return tapFd_.load(); }
  Error readBatch(FrameBatch& batch) override;
  void writeBatch(FrameBatch& batch, int stopFd) override;

  // The name a TAP gets from the configured name and the name seed ("" : the kernel's choice).
  static std::string makeActualName(const std::string& configured, const std::string& seed);
  // The last completed setup stage: 1 nothing created, 2 created, 3 in its bridge, 4 up.
  int state() const { return state_; }
  const std::string& actualName() const { return actualName_; }
  int ifindex() const { return ifindex_; }

 private:
  Error fail(const std::string& cause, bool dropTap);
  void releaseTap();
  void waitIPv6Off() const;
  WriteResult writeOne(int fd, const std::uint8_t* data, std::size_t len);

  SysctlHelper* sh_;
  std::string bridge_;
  std::string originalName_, actualName_;
  bool nameCopied_ = false;
  int state_ = 1;
  int ifindex_ = 0;  // of the TAP this port created, from stage 2 on
  std::atomic<int> tapFd_{-1};

  pkg::kit::log::RateLimitedLine writeLine_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::fabric
