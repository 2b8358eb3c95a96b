#pragma once
// The "unixgram" driver: frames from a node process as datagrams on a socket the fabric binds,
// frames to it as datagrams sent to the node's own socket.
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <string>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

namespace pkg::fabric {

class UnixgramPort : public PortHandler {
 public:
  UnixgramPort(PortDocument doc, const BindInfo* bi);
  ~UnixgramPort() override;

  void close() override;
  ReadResult readPacket(std::span<std::uint8_t> buf) override;
  bool registerKey(InUse& set) override;
  Error setup(const std::string& nameSeed) override;
  void unregisterKey(InUse& set) override;
  Error validate() const override;
  WriteResult writePacket(std::span<const std::uint8_t> frame) override;
  std::string configString() const override;

  int pollFd() const override { return lConn_.load(); }
  Error readBatch(FrameBatch& batch) override;
  void writeBatch(FrameBatch& batch, int stopFd) override;

 private:
  // Sends one frame with the reconnect rules; stopFd -1 waits at most 2 s for room.
  WriteResult sendOne(const std::uint8_t* data, std::size_t len, int stopFd);
  // Connects the sending socket; false (frame dropped) when the node's socket is not there.
  bool connectRemote();
  void closeRemote();

  std::string remotePath_, localPath_;
  unsigned gid_ = 0;
  std::atomic<int> lConn_{-1};
  // The socket file setup bound (device and inode), removed again at close; zero when none.
  dev_t boundDev_ = 0;
  ino_t boundIno_ = 0;
  int rConn_ = -1;  // the writer's alone
  sockaddr_un rUnixAddr_{};

  pkg::kit::log::RateLimitedLine errorLine_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::fabric
