/*
 * Moves whole frames between a link and a host device through a packet socket. setup opens and
 * binds the socket and publishes its descriptor in fd_ as its last step; close swaps it for -1,
 * the value every read and write treats as not set up. Single and batched writes share fillAddress
 * and writeFailed, so both address and report frames alike. readBatch relies on the caller having
 * waited on the descriptor, while readPacket does its own bounded wait.
 */
#include "pkg/fabric/raw_port.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

// Bounds, in milliseconds, both the wait for a frame in readPacket and each wait for room in
// writePacket; the batched calls do not use it.
constexpr int kRawReadDeadlineMs = 2000;
constexpr int kRawSocketBuffer = 4 << 20;

// Gives an empty string unless the address is a six-byte packet-socket one, so a zeroed address
// that no call filled in also prints as empty.
std::string RawHardwareText(const sockaddr_storage& from) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(&from);
  if (ll->sll_family != AF_PACKET || ll->sll_halen != 6) return "";
  const unsigned char* a = ll->sll_addr;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace

RawSocketPort::RawSocketPort(PortDocument doc) : PortHandler(std::move(doc)) {
  device_ = doc_.config.value("device", std::string());
  mac_ = doc_.config.value("macaddress", std::string());
}

RawSocketPort::~RawSocketPort() { close(); }

std::string RawSocketPort::configString() const {
  return fmt::format("CFG <{}:{}>", device_, mac_.empty() ? "none set" : mac_);
}

// No resource key: several ports may share one device.
bool RawSocketPort::registerKey(InUse& /*set*/) { return false; }
void RawSocketPort::unregisterKey(InUse& /*set*/) {}

Error RawSocketPort::validate() const {
  if (device_.empty()) return "device name can't be empty";
  return std::nullopt;
}

Error RawSocketPort::setup(const std::string& /*nameSeed*/) {
  // A start after a failed one sets the port up again: release the earlier socket first.
  close();
  const unsigned ifindex = ::if_nametoindex(device_.c_str());
  if (ifindex == 0) {
    std::string cause = fmt::format("failed to open interface {}, {}", device_, std::strerror(errno));
    log::Error("{}", cause);
    return fmt::format("{}: {}", kPortSetupFailed, cause);
  }
  auto fail = [](int fd, const std::string& what) {
    // The text of errno is taken before the descriptor is closed, because ::close may overwrite
    // errno.
    std::string cause = fmt::format("failed to listen: {}: {}", what, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    log::Error("{}", cause);
    return Error{fmt::format("{}: {}", kPortSetupFailed, cause)};
  };
  // Protocol 0 until bound: the socket must not queue frames of other devices meanwhile.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd, "socket");
  // The FORCE options may exceed the system's buffer limits but need CAP_NET_ADMIN; their result
  // is ignored, so without it the port works on with the buffers the socket already has.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    int size = kRawSocketBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  // Binding with ETH_P_ALL, in network byte order, is what starts delivery: from then on the
  // socket gets frames of every protocol, but only those of this device.
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(ifindex);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) return fail(fd, "bind");
  // ifindex_ is stored before fd_, since a writer that sees a valid descriptor uses the index at
  // once.
  ifindex_ = static_cast<int>(ifindex);
  fd_ = fd;
  return std::nullopt;
}

void RawSocketPort::close() {
  // The exchange lets at most one call take the descriptor, so a repeated close neither closes it
  // twice nor flushes the limiters again.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  KLOG_V(3, "rawSocket close, {}", configString());
  ::close(fd);
  writeLine_.Flush(fmt::format("{} write failures on {} ", kSyscallErrorType, device_));
  shortLine_.Flush(fmt::format("did not write all data, config: {} ", configString()));
  oversize_.Flush();
}

ReadResult RawSocketPort::readPacket(std::span<std::uint8_t> buf) {
  const int fd = fd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, kRawReadDeadlineMs);
  if (rc < 0 && errno != EINTR) return {0, std::string(std::strerror(errno))};
  // A timeout and a wait interrupted by a signal both count as nothing arrived, which is not an
  // error.
  if (rc <= 0) return {0, std::nullopt};
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, std::nullopt};
    return {0, std::string(std::strerror(errno))};
  }
  KLOG_V(4, "read {} bytes from {}, {}", n, RawHardwareText(from), configString());
  return {static_cast<std::size_t>(n), std::nullopt};
}

Error RawSocketPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  const int fd = fd_.load();
  if (fd < 0) return kPortNotSetUp;
  if (Error err = batch.receive(fd, true)) return err;
  for (std::size_t i = 0; i < batch.count; ++i) {
    KLOG_V(4, "read {} bytes from {}, {}", batch.len[i], RawHardwareText(batch.rxaddr[i]), configString());
  }
  return std::nullopt;
}

// Frames go to the device addressed to their own destination MAC address.
void RawSocketPort::fillAddress(sockaddr_storage& to, const std::uint8_t* frame, std::size_t len) const {
  auto* ll = reinterpret_cast<sockaddr_ll*>(&to);
  *ll = sockaddr_ll{};
  ll->sll_family = AF_PACKET;
  ll->sll_ifindex = ifindex_;
  ll->sll_halen = 6;
  // A frame shorter than six bytes leaves the rest of the address zero: a four-byte frame gives
  // its four bytes and two zeros.
  std::memcpy(ll->sll_addr, frame, std::min<std::size_t>(len, 6));
}

void RawSocketPort::writeFailed(int err, std::size_t len) {
  if (err == EMSGSIZE) {
    oversize_(len, device_);
    return;
  }
  writeLine_("{} {}", kSyscallErrorType, std::strerror(err));
}

WriteResult RawSocketPort::writePacket(std::span<const std::uint8_t> frame) {
  const int fd = fd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  sockaddr_storage to{};
  fillAddress(to, frame.data(), frame.size());
  while (true) {
    ssize_t n = ::sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(sockaddr_ll));
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < frame.size()) {
        shortLine_("did not write all data, have: {} want: {}. config: {}", n, frame.size(), configString());
      }
      KLOG_V(4, "Raw socket write {} bytes, {}", n, configString());
      return {static_cast<std::size_t>(n), std::nullopt};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      // Retries only once the socket reports an event; after a timeout errno still holds EAGAIN
      // and the frame is given up with that error.
      if (::poll(&p, 1, kRawReadDeadlineMs) > 0) continue;
    }
    // Saved because the logging in writeFailed may change errno before the result is built.
    const int err = errno;
    writeFailed(err, frame.size());
    return {0, std::string(std::strerror(err))};
  }
}

void RawSocketPort::writeBatch(FrameBatch& batch, int stopFd) {
  const int fd = fd_.load();
  if (fd < 0) return;
  // Numbers messages, not slots: with frames 0 and 2 kept and frame 1 dropped, frame 2 becomes
  // message 1. The callbacks of send get this message number, which is why they look into tx and
  // txiov and not into len.
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    // The batch's sender addresses are spent once its frames are delivered: they hold the
    // destinations now.
    fillAddress(batch.rxaddr[n], batch.frame(i), batch.len[i]);
    batch.txiov[n] = {batch.frame(i), batch.len[i]};
    msghdr& m = batch.tx[n].msg_hdr;
    m = msghdr{};
    m.msg_name = &batch.rxaddr[n];
    m.msg_namelen = sizeof(sockaddr_ll);
    m.msg_iov = &batch.txiov[n];
    m.msg_iovlen = 1;
    ++n;
  }
  batch.send(
      fd, n, stopFd,
      [&](std::size_t i) {
        if (batch.tx[i].msg_len < batch.txiov[i].iov_len) {
          shortLine_("did not write all data, have: {} want: {}. config: {}", batch.tx[i].msg_len,
                     batch.txiov[i].iov_len, configString());
        }
        KLOG_V(4, "Raw socket write {} bytes, {}", batch.tx[i].msg_len, configString());
      },
      [&](int err, std::size_t i) { writeFailed(err, batch.txiov[i].iov_len); });
}

}  // namespace pkg::fabric
