#pragma once
// Shared pieces of the fabric tests: a fabric bound to loopback, a memory port driver for the
// drivers this build does not carry, and loopback UDP helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/fabric/fabric.h"
#include "pkg/fabric/uds_port.h"
#include "tests/support/daemon_process.h"

namespace pkg::fabric::testing {

// A stream socket port whose setup waits until the test lets it go, then fails as one whose peer
// never accepts does. Each setup entered releases `entered` once.
class HeldUdsPort : public UdsPort {
 public:
  HeldUdsPort(PortDocument doc, std::counting_semaphore<8>& entered, std::latch& release)
      : UdsPort(std::move(doc)), entered_(entered), release_(release) {}
  Error setup(const std::string&) override {
    entered_.release();
    release_.wait();
    return "no connection accepted";
  }

 private:
  std::counting_semaphore<8>& entered_;
  std::latch& release_;
};

inline BindInfo LoopbackBindInfo() {
  BindInfo bi;
  bi.Port = 8080;
  bi.APIaddress = "127.0.0.1:8080";
  bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
  bi.LocalBindZone = bi.RemoteBindZone = "lo";
  return bi;
}

// A stand-in for a driver that holds a host device ("ethernet"): keyed by its device name,
// frames travel over a datagram socket pair whose far end the test holds.
class MemoryPort : public PortHandler {
 public:
  explicit MemoryPort(PortDocument doc) : PortHandler(std::move(doc)) {}
  ~MemoryPort() override { close(); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    if (peer_ >= 0) ::close(peer_);
    fd_ = peer_ = -1;
  }
  ReadResult readPacket(std::span<std::uint8_t> buf) override {
    if (fd_ < 0) return {0, kPortNotSetUp};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return {0, std::nullopt};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 && failOnEof) return {0, std::string("end of file")};
    if (n < 0) return {0, std::string(std::strerror(errno))};
    return {static_cast<std::size_t>(n), std::nullopt};
  }
  bool registerKey(InUse& set) override {
    auto key = document().config.value("device", std::string());
    if (set.count(key)) return true;
    set.insert(key);
    return false;
  }
  void unregisterKey(InUse& set) override { set.erase(document().config.value("device", std::string())); }
  Error setup(const std::string& seed) override {
    seedSeen = seed;
    ++setups;
    if (document().config.value("device", std::string()) == "missing") return kPortSetupFailed;
    close();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return kPortSetupFailed;
    fd_ = sv[0];
    peer_ = sv[1];
    return std::nullopt;
  }
  Error validate() const override {
    if (document().config.value("device", std::string()).empty()) return "device name can't be empty";
    return std::nullopt;
  }
  WriteResult writePacket(std::span<const std::uint8_t> frame) override {
    if (fd_ < 0) return {0, kPortNotSetUp};
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | (dropWhenFull ? MSG_DONTWAIT : 0));
    return n < 0 ? WriteResult{0, std::string(std::strerror(errno))} : WriteResult{static_cast<std::size_t>(n), {}};
  }
  std::string configString() const override { return "CFG <" + document().config.dump() + ">"; }
  int pollFd() const override { return usePoll ? fd_ : -1; }
  Error readBatch(FrameBatch& batch) override {
    if (!usePoll) return PortHandler::readBatch(batch);
    batch.reset(0);
    ssize_t n = ::recv(fd_, batch.slot(0), batch.capacity(), MSG_DONTWAIT);
    if (n == 0) return std::string("end of file");
    if (n < 0) return errno == EAGAIN ? Error{} : Error{std::strerror(errno)};
    batch.reset(1);
    batch.len[0] = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }

  // The test's end of the port.
  int peer() const { return peer_; }
  bool isSetUp() const { return fd_ >= 0; }
  std::string seedSeen;
  int setups = 0;
  bool usePoll = true;
  bool failOnEof = true;
  // Writes drop the frame when the test's end is full, as a wire would (a port the test floods).
  bool dropWhenFull = false;

 private:
  int fd_ = -1, peer_ = -1;
};

inline std::unique_ptr<Fabric> MakeFabric(bool withMemoryDriver = true, unsigned workers = 0) {
  Error err;
  auto f = Fabric::NewFabric(LoopbackBindInfo(), nullptr, err, workers);
  EXPECT_FALSE(err) << *err;
  if (f && withMemoryDriver) {
    f->addDriver("ethernet", [](const PortDocument& doc, const PortEnv&) {
      return PortResult{std::make_unique<MemoryPort>(doc), std::nullopt};
    });
  }
  return f;
}

inline nlohmann::json EthernetPort(const std::string& device) {
  return {{"driver", "ethernet"}, {"config", {{"device", device}, {"macaddress", ""}}}};
}
inline nlohmann::json UdpPortDoc(int lport, const std::string& host, int rport) {
  return {{"driver", "udp"}, {"config", {{"lport", lport}, {"host", host}, {"rport", rport}}}};
}

// A UDP socket on a free port of a loopback address (127.0.0.1 unless another one plays a
// stranger); port stays 0 when it could not be bound.
struct UdpSocket {
  int fd = -1;
  int port = 0;
  explicit UdpSocket(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  // True when the whole datagram was sent.
  bool sendTo(int toPort, const std::string& data, const char* ip = "127.0.0.1") const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(toPort));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram, or empty after the wait.
  std::string recv(int timeoutMs = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    char buf[70000];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// A UDP port number that was free a moment ago, from below the ephemeral range so the test's own
// port-0 sockets cannot take it first.
inline int FreeUdpPort() { return tests::support::FreeUdpPort(); }

// Polls cond until it holds or the time runs out.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace pkg::fabric::testing
