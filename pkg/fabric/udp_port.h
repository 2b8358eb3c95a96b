#pragma once
// The "udp" driver: one link end carried as bare frames, one per datagram, to and from a peer at
// a fixed address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/port.h"

namespace pkg::fabric {

class UdpPort : public PortHandler {
 public:
  UdpPort(PortDocument doc, const BindInfo* bi);
  ~UdpPort() override;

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

  // "%d:%s:%s:%d": lport, host, remote interface name, rport.
  std::string udpPortString() const;
  // The local address the socket listens on, once set up ("host:port").
  std::string listenAddress() const;

 private:
  bool fromPeer(const sockaddr_storage& from) const;
  std::string senderText(const sockaddr_storage& from) const;

  const BindInfo* bi_;
  std::int64_t lport_ = 0, rport_ = 0;
  std::string host_;

  std::atomic<int> fd_{-1};
  int family_ = AF_INET;
  sockaddr_storage fromPort_{};  // the peer: destination of every write, only source accepted
  socklen_t fromLen_ = 0;
  sockaddr_storage toPort_{};    // where the socket listens
  socklen_t toLen_ = 0;
};

}  // namespace pkg::fabric
