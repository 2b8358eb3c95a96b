#pragma once
// The "udp" driver: one link end carried as bare frames, one per datagram, to and from a peer at
// a fixed address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/port.h"
#include "pkg/kit/rate_limit.h"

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

  // The document's view of the two ends: the socket listens on the bind address (local or
  // remote, by the peer's kind) at rport and sends to host at lport.
  std::int64_t lport() const { return lport_; }
  std::int64_t rport() const { return rport_; }
  const std::string& host() const { return host_; }
  // The address text this port binds to (the local or the remote bind address).
  std::string bindAddress() const;
  // True when a datagram sent to ip:port reaches this port's socket. Needs no setup.
  bool listensOn(const std::string& ip, std::int64_t port) const;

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

  // Lines a sender can trigger once per datagram.
  pkg::kit::log::RateLimitedLine foreignLine_{pkg::kit::log::Severity::kInfo};  // at verbosity 3
  pkg::kit::log::RateLimitedLine writeLine_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::fabric
