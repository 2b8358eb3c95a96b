/*
 * Carries frames as bare UDP datagrams over one non-blocking socket that is bound at rport and
 * sends to host at lport. The peer's address decides the rest: loopback selects the local bind
 * settings, anything else the remote ones. setup stores both socket addresses and then publishes
 * the bound socket in fd_; reads and writes load fd_ once per call, and close takes it back by
 * swapping in -1. validate and setup both dereference bi_, so it must be set by then. Datagrams
 * from a foreign IP are reported as dropped, not as a failed port.
 */
#include "pkg/fabric/udp_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

// Socket buffers deep enough to ride out a scheduling gap at line rate.
constexpr int kSocketBuffer = 4 << 20;
// Milliseconds; bounds the wait for a datagram in readPacket and each wait for send room in
// writePacket.
constexpr int kReadDeadlineMs = 2000;

// When v4 is set, a4 is the address to use; a6 is filled only from IPv6 text. With ok false
// neither holds an address.
struct ParsedIP {
  bool ok = false;
  bool v4 = false;  // IPv4 or IPv4-mapped
  in_addr a4{};
  in6_addr a6{};
};

ParsedIP ParseIP(const std::string& text) {
  ParsedIP p;
  if (inet_pton(AF_INET, text.c_str(), &p.a4) == 1) {
    p.ok = p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), &p.a6) == 1) {
    p.ok = true;
    if (IN6_IS_ADDR_V4MAPPED(&p.a6)) {
      p.v4 = true;
      std::memcpy(&p.a4, &p.a6.s6_addr[12], 4);
    }
  }
  return p;
}

bool IsLoopback(const ParsedIP& p) {
  if (p.v4) return (ntohl(p.a4.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&p.a6);
}

// Mapped and dotted spellings of one IPv4 address compare equal, because ParseIP has reduced both
// to a4.
bool SameIP(const ParsedIP& a, const ParsedIP& b) {
  if (a.v4 != b.v4) return false;
  if (a.v4) return a.a4.s_addr == b.a4.s_addr;
  return std::memcmp(&a.a6, &b.a6, sizeof a.a6) == 0;
}

// The IPv4 broadcast addresses of this host's interfaces.
bool IsInterfaceBroadcast(const in_addr& a) {
  ifaddrs* list = nullptr;
  // If the interfaces can't be listed, the address passes as not being a broadcast.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // The flag must be tested first: on point-to-point interfaces the same field holds the far
    // end's address instead.
    if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == a.s_addr;
  }
  ::freeifaddrs(list);
  return found;
}

// A udp port exchanges frames with exactly one peer: an unspecified address, a broadcast or a
// multicast group is not one.
bool IsUnicast(const ParsedIP& p) {
  if (p.v4) {
    std::uint32_t a = ntohl(p.a4.s_addr);
    if ((a >> 24) == 0) return false;       // 0.0.0.0/8: "this network"
    if ((a >> 28) == 0xe) return false;     // 224.0.0.0/4: multicast
    if ((a >> 28) == 0xf) return false;     // 240.0.0.0/4: reserved, and 255.255.255.255
    return !IsInterfaceBroadcast(p.a4);
  }
  return !IN6_IS_ADDR_UNSPECIFIED(&p.a6) && !IN6_IS_ADDR_MULTICAST(&p.a6);
}

// Fills addr with ip (text) and port; the zone gives IPv6 link-local addresses their scope.
bool MakeAddr(const std::string& ip, int port, const std::string& zone, sockaddr_storage& out,
              socklen_t& len) {
  // On unparsable text out and len stay untouched. The port is cut to 16 bits below, so callers
  // rely on the range check in validate.
  ParsedIP p = ParseIP(ip);
  if (!p.ok) return false;
  std::memset(&out, 0, sizeof out);
  if (p.v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    sa->sin_addr = p.a4;
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    sa->sin6_addr = p.a6;
    // A link-local address is ambiguous without its interface. An unknown zone name gives index 0,
    // which leaves the scope unset.
    if (IN6_IS_ADDR_LINKLOCAL(&p.a6) && !zone.empty()) sa->sin6_scope_id = if_nametoindex(zone.c_str());
    len = sizeof(sockaddr_in6);
  }
  return true;
}

}  // namespace

// The settings are read from doc_, since doc has been moved into the base by then. A missing key
// becomes 0 or an empty host, which validate refuses.
UdpPort::UdpPort(PortDocument doc, const BindInfo* bi) : PortHandler(std::move(doc)), bi_(bi) {
  lport_ = doc_.config.value("lport", std::int64_t{0});
  rport_ = doc_.config.value("rport", std::int64_t{0});
  host_ = doc_.config.value("host", std::string());
}

UdpPort::~UdpPort() { close(); }

std::string UdpPort::udpPortString() const {
  return fmt::format("{}:{}:{}:{}", lport_, host_, bi_ ? bi_->RemoteBindZone : std::string(), rport_);
}

std::string UdpPort::configString() const { return "CFG <" + udpPortString() + ">"; }

std::string UdpPort::listenAddress() const { return SockaddrText(toPort_); }

// True means the key was already taken and nothing was inserted; false means this port now holds
// it.
bool UdpPort::registerKey(InUse& set) {
  auto key = udpPortString();
  if (set.count(key)) return true;
  set.insert(key);
  return false;
}

// Erases by text, not by owner: after registerKey returned true, this call would release the other
// port's key.
void UdpPort::unregisterKey(InUse& set) { set.erase(udpPortString()); }

Error UdpPort::validate() const {
  if (host_.empty()) return "host address can't be zero length";
  ParsedIP p = ParseIP(host_);
  if (!p.ok) return "host address must be an IP address";
  if (!IsUnicast(p)) return "host address must be a unicast address";
  bool wantV6 = IsLoopback(p) ? bi_->LocalUseIPv6 : bi_->RemoteUseIPv6;
  if (wantV6 == p.v4) return "host address IP protocol mismatch";
  // The upper bound also keeps the 16-bit port conversion in MakeAddr lossless.
  if (lport_ < 1024 || lport_ > 65535 || rport_ < 1024 || rport_ > 65535) return "illegal UDP port number";
  return std::nullopt;
}

std::string UdpPort::bindAddress() const {
  if (!bi_) return {};
  return IsLoopback(ParseIP(host_)) ? bi_->LocalBindAddress : bi_->RemoteBindAddress;
}

bool UdpPort::listensOn(const std::string& ip, std::int64_t port) const {
  if (port != rport_) return false;
  ParsedIP to = ParseIP(ip), bound = ParseIP(bindAddress());
  return to.ok && bound.ok && SameIP(to, bound);
}

Error UdpPort::setup(const std::string& /*nameSeed*/) {
  KLOG_V(4, "Setup: {}", configString());
  // A start after a failed one sets the port up again: release what the earlier one took.
  close();
  ParsedIP p = ParseIP(host_);
  bool local = IsLoopback(p);
  const std::string& bindAddr = local ? bi_->LocalBindAddress : bi_->RemoteBindAddress;
  const std::string& zone = local ? bi_->LocalBindZone : bi_->RemoteBindZone;
  // The cause is logged and also answered after the driver's error text, so that whoever
  // started the link learns which address failed and why.
  auto fail = [](const std::string& cause) {
    log::Error("listen failed: {}", cause);
    return Error{fmt::format("{}: {}", kPortSetupFailed, cause)};
  };
  // The ports cross over: rport goes with the bind address, lport with the peer's. With lport 5000
  // and rport 5001, the socket listens on 5001 and sends to 5000.
  if (!MakeAddr(bindAddr, static_cast<int>(rport_), zone, toPort_, toLen_) ||
      !MakeAddr(host_, static_cast<int>(lport_), zone, fromPort_, fromLen_)) {
    return fail(fmt::format("bad address {}", bindAddr));
  }
  KLOG_V(3, "Listen UDP: {}", SockaddrText(toPort_));
  family_ = p.v4 ? AF_INET : AF_INET6;
  // One socket serves both directions, so an IPv4 peer with an IPv6 bind address is refused before
  // a descriptor exists.
  if (toPort_.ss_family != family_) {
    return fail(fmt::format("bind address {} is not of the peer's family", bindAddr));
  }
  int fd = ::socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("listen udp {}: socket: {}", SockaddrText(toPort_), std::strerror(errno)));
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = kSocketBuffer;
    int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The forced variant may exceed the system's buffer limit but needs privilege. Without it the
    // plain option asks again, and a smaller buffer is accepted silently.
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&toPort_), toLen_) != 0) {
    // The text is built before the descriptor is closed, as closing may overwrite errno.
    std::string cause = fmt::format("listen udp {}: bind: {}", SockaddrText(toPort_), std::strerror(errno));
    ::close(fd);
    return fail(cause);
  }
  // Published only once bound, so after a failed setup reads and writes still find -1.
  fd_ = fd;
  return std::nullopt;
}

void UdpPort::close() {
  // The atomic swap lets just one of several callers close the descriptor; repeated calls,
  // including the destructor's, return at once.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  KLOG_V(3, "UDP Close {}", configString());
  ::close(fd);
  foreignLine_.Flush(fmt::format("DROP, expected {} ", host_));
  writeLine_.Flush("UDP can't write ");
}

// Depends on setup having filled fromPort_; before that its family is unset and no sender matches.
bool UdpPort::fromPeer(const sockaddr_storage& from) const {
  // The peer's IP address decides; its source port is not compared.
  if (from.ss_family == AF_INET && fromPort_.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&fromPort_)->sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6 && fromPort_.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&fromPort_)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

std::string UdpPort::senderText(const sockaddr_storage& from) const { return SockaddrText(from); }

ReadResult UdpPort::readPacket(std::span<std::uint8_t> buf) {
  int fd = fd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, kReadDeadlineMs);
  // A quiet deadline is no error: the caller gets length 0 and may call again. An empty datagram
  // from the peer looks the same.
  if (rc == 0) return {0, std::nullopt};
  if (rc < 0) return {0, errno == EINTR ? Error{} : Error{std::strerror(errno)}};
  if (p.revents & POLLNVAL) return {0, kPortNotSetUp};
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // Readiness can vanish between poll and this call, hence the non-blocking read. A datagram
  // longer than buf is cut to its size.
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, std::nullopt};
    return {0, std::string(std::strerror(errno))};
  }
  KLOG_V(4, "UDP read {} bytes from {}, {}", n, senderText(from), configString());
  if (!fromPeer(from)) {
    // Verbosity governs the log line alone; the frame is reported as dropped at every level.
    if (log::V(3)) foreignLine_("DROP, expected {}, got {}", host_, senderText(from));
    return {static_cast<std::size_t>(n), kPacketDropped};
  }
  return {static_cast<std::size_t>(n), std::nullopt};
}

Error UdpPort::readBatch(FrameBatch& batch) {
  int fd = fd_.load();
  batch.reset(0);
  if (fd < 0) return kPortNotSetUp;
  if (Error err = batch.receive(fd, true)) return err;
  for (std::size_t i = 0; i < batch.count; ++i) {
    KLOG_V(4, "UDP read {} bytes from {}, {}", batch.len[i], senderText(batch.rxaddr[i]), configString());
    if (!fromPeer(batch.rxaddr[i])) {
      if (log::V(3)) foreignLine_("DROP, expected {}, got {}", host_, senderText(batch.rxaddr[i]));
      // The frame keeps its slot and is merely flagged, so indexes stay aligned with len and
      // rxaddr; writeBatch skips flagged slots.
      batch.dropped[i] = 1;
    }
  }
  return std::nullopt;
}

WriteResult UdpPort::writePacket(std::span<const std::uint8_t> frame) {
  int fd = fd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  while (true) {
    ssize_t n = ::sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&fromPort_), fromLen_);
    if (n >= 0) {
      KLOG_V(4, "UDP write {} bytes, {}", n, configString());
      return {static_cast<std::size_t>(n), std::nullopt};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      // Send room restarts the loop with the whole frame; a timeout or failed poll falls through
      // to the error return.
      if (::poll(&p, 1, kReadDeadlineMs) > 0) continue;
    } else if (errno == EINTR) {
      continue;
    }
    std::string err = std::strerror(errno);
    writeLine_("UDP can't write {}", err);
    return {0, err};
  }
}

void UdpPort::writeBatch(FrameBatch& batch, int stopFd) {
  int fd = fd_.load();
  if (fd < 0) return;
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    // Skipped frames leave no gap in tx: with four frames and frame 1 dropped, entries 0, 1 and 2
    // hold frames 0, 2 and 3.
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    batch.txiov[n] = {batch.frame(i), batch.len[i]};
    msghdr& h = batch.tx[n].msg_hdr;
    // Clears whatever an earlier use of the batch left in the header, including control data and
    // flags.
    h = msghdr{};
    h.msg_name = &fromPort_;
    h.msg_namelen = fromLen_;
    h.msg_iov = &batch.txiov[n];
    h.msg_iovlen = 1;
    ++n;
  }
  // The index given to the first callback counts tx entries, not frames of the batch. Send errors
  // end in the log, as this method returns nothing.
  batch.send(
      fd, n, stopFd, [&](std::size_t i) { KLOG_V(4, "UDP write {} bytes, {}", batch.tx[i].msg_len, configString()); },
      [&](int err, std::size_t) { writeLine_("UDP can't write {}", std::strerror(err)); });
}

}  // namespace pkg::fabric
