/*
 * Carries the frames of many links over one UDP socket, each datagram being the link's UUID
 * followed by the frame. Inbound, the thread started by UdpRemoteMux::Start receives batches,
 * looks the UUID up, checks the sender's IP and pushes the frame into that link's MuxRing, whose
 * eventfd wakes the reader of the MuxPort. Outbound, a MuxPort sends straight through the shared
 * socket without that thread. The map of rings is guarded by mu_, while a ring itself has no lock
 * and so needs one pusher and one popper at a time. Ports can write only while the mux is started
 * and after their own setup.
 */
#include "pkg/fabric/mux_port.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {
namespace {

// The texts of a link's UUID and a sender's address, made only when a rate-limited line is
// written: the packet loop meets the lines once per datagram, and most calls are held back.
struct MuxUuidText {
  const pkg::kit::Uuid& id;
};
struct MuxAddrText {
  const sockaddr_storage& addr;
};

}  // namespace
}  // namespace pkg::fabric

template <>
struct fmt::formatter<pkg::fabric::MuxUuidText> : fmt::formatter<std::string_view> {
  auto format(const pkg::fabric::MuxUuidText& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.id.String(), ctx);
  }
};
template <>
struct fmt::formatter<pkg::fabric::MuxAddrText> : fmt::formatter<std::string_view> {
  auto format(const pkg::fabric::MuxAddrText& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pkg::fabric::SockaddrText(t.addr), ctx);
  }
};

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr std::size_t kMuxLoopBatch = 32;
constexpr int kMuxSocketBuffer = 8 << 20;
// Sits where a record's length would be, so no frame may have this length; received ones are at
// most kMaxFrame bytes.
constexpr std::uint32_t kMuxWrapMark = 0xffffffffu;

// ip (text) and port as a socket address; zone gives IPv6 link-local addresses their scope.
bool MuxMakeAddr(const std::string& ip, int port, const std::string& zone, sockaddr_storage& out, socklen_t& len) {
  out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) return false;
  // An IPv4-mapped address becomes a plain IPv4 one, and the resulting family decides which socket
  // Start opens and what validate compares. The four bytes go through a local because v4 and v6
  // view the same storage, which is cleared in between.
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    in_addr a;
    std::memcpy(&a, &v6->sin6_addr.s6_addr[12], 4);
    out = sockaddr_storage{};
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    v4->sin_addr = a;
    len = sizeof(sockaddr_in);
    return true;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && !zone.empty()) v6->sin6_scope_id = if_nametoindex(zone.c_str());
  len = sizeof(sockaddr_in6);
  return true;
}

// The IPv4 address of an IPv4 or IPv4-mapped address; false for any other.
bool MuxV4Of(const sockaddr_storage& a, in_addr& out) {
  if (a.ss_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(&a)->sin_addr;
    return true;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  if (a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    std::memcpy(&out, &v6->sin6_addr.s6_addr[12], 4);
    return true;
  }
  return false;
}

// Compares addresses only, not ports or scopes, so a peer may send from any source port. An IPv4
// address equals its mapped IPv6 form, but never a true IPv6 address.
bool MuxSameIP(const sockaddr_storage& a, const sockaddr_storage& b) {
  in_addr x, y;
  const bool ax = MuxV4Of(a, x), by = MuxV4Of(b, y);
  if (ax || by) return ax && by && x.s_addr == y.s_addr;
  return a.ss_family == AF_INET6 && b.ss_family == AF_INET6 &&
         std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

MuxRing::MuxRing() : buf_(new std::uint8_t[kBytes]), efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MuxRing::~MuxRing() {
  if (efd_ >= 0) ::close(efd_);
}

// Called from one thread at a time. head_ and tail_ are running byte counts; only their remainder
// by kBytes is a position, so tail - head is the space in use. A full ring returns false and
// changes nothing.
bool MuxRing::push(const std::uint8_t* data, std::size_t len) {
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (pushed_.load(std::memory_order_relaxed) - popped_.load(std::memory_order_acquire) >= kFrames) return false;
  // Length word plus payload, rounded up to a multiple of four: a 61-byte frame needs 65 bytes and
  // takes 68. pop repeats this sum, so the two must change together.
  const std::size_t need = (4 + len + 3) & ~std::size_t{3};
  std::size_t at = static_cast<std::size_t>(tail % kBytes);
  // A record never wraps: the rest of the ring is skipped (marked) when it does not fit.
  std::size_t skip = at + need > kBytes ? kBytes - at : 0;
  // The skipped rest counts as used space. With 100 bytes left before the end and a need of 120,
  // 220 must be free although the record takes 120.
  if (kBytes - (tail - head) < need + skip) return false;
  if (skip) {
    const std::uint32_t mark = kMuxWrapMark;
    std::memcpy(buf_.get() + at, &mark, 4);
    tail += skip;
    at = 0;
  }
  const auto n = static_cast<std::uint32_t>(len);
  std::memcpy(buf_.get() + at, &n, 4);
  if (len) std::memcpy(buf_.get() + at + 4, data, len);
  // Publishes mark and record in one step: the release store pairs with pop's acquire load, so a
  // reader that sees the new tail also sees the bytes.
  tail_.store(tail + need, std::memory_order_release);
  pushed_.fetch_add(1, std::memory_order_release);
  return true;
}

void MuxRing::wake() {
  std::uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
}

void MuxRing::close() {
  closed_.store(true, std::memory_order_release);
  wake();
}

// Reading an eventfd resets its count to zero, so many wakes fold into one; being non-blocking, it
// returns at once when none is pending.
void MuxRing::drainWake() {
  std::uint64_t v;
  (void)!::read(efd_, &v, sizeof v);
}

// Returns the bytes copied, or -1 for an empty ring; 0 is a real frame, from a datagram holding
// only the UUID. A frame longer than cap is cut to cap, and the rest of it is gone.
long MuxRing::pop(std::uint8_t* dst, std::size_t cap) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return -1;
    const std::size_t at = static_cast<std::size_t>(head % kBytes);
    std::uint32_t n;
    std::memcpy(&n, buf_.get() + at, 4);
    if (n == kMuxWrapMark) {
      head += kBytes - at;
      head_.store(head, std::memory_order_release);
      continue;
    }
    const std::size_t copy = std::min<std::size_t>(n, cap);
    if (copy) std::memcpy(dst, buf_.get() + at + 4, copy);
    // Moved only after the copy, since push may overwrite the space as soon as it sees the new
    // head.
    head_.store(head + ((4 + n + 3) & ~std::uint64_t{3}), std::memory_order_release);
    popped_.fetch_add(1, std::memory_order_release);
    return static_cast<long>(copy);
  }
}

UdpRemoteMux::UdpRemoteMux(BindInfo bi) : bi_(std::move(bi)) {}

UdpRemoteMux::~UdpRemoteMux() { Stop(); }

Error UdpRemoteMux::Start() {
  KLOG_V(1, "remote mux setup");
  sockaddr_storage at{};
  socklen_t len = 0;
  auto fail = [](const std::string& cause) {
    Error err = fmt::format("listen failed: {}", cause);
    log::Error("{}", *err);
    return err;
  };
  if (!MuxMakeAddr(bi_.RemoteBindAddress, bi_.Port, bi_.RemoteBindZone, at, len)) {
    return fail(fmt::format("bad address {}", bi_.RemoteBindAddress));
  }
  KLOG_V(3, "remote mux listen on UDP: {}", SockaddrText(at));
  int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // The FORCE options pass the system-wide limit but need CAP_NET_ADMIN. The result is ignored, so
  // without that privilege the socket keeps its default sizes.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    int size = kMuxSocketBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), len) != 0) {
    std::string cause = fmt::format("{}: {}", SockaddrText(at), std::strerror(errno));
    ::close(fd);
    return fail(cause);
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd_ = fd;
  loop_ = std::thread(&UdpRemoteMux::run, this);
  return std::nullopt;
}

void UdpRemoteMux::Stop() {
  if (!loop_.joinable()) return;
  KLOG_V(2, "ctx signaled, stop remotemux");
  std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The loop polls both descriptors, so they are closed only once it has ended. fd_ then reads -1,
  // which makes ports refuse to write.
  loop_.join();
  ::close(fd_.exchange(-1));
  ::close(stopFd_);
  stopFd_ = -1;
  for (auto* line : {&shortLine_, &notFoundLine_, &blockedLine_, &fullLine_}) line->Flush("remote mux dropped ");
  KLOG_V(2, "exit");
}

std::shared_ptr<MuxRing> UdpRemoteMux::AddMux(const pkg::kit::Uuid& id, const sockaddr_storage& raddr) {
  log::Info("adding mux {}", id.String());
  auto ring = std::make_shared<MuxRing>();
  std::unique_lock lk(mu_);
  auto& e = muxer_[id];
  if (e.ring) e.ring->close();  // a reader left on a replaced entry sees its end
  e.ring = ring;
  e.raddr = raddr;
  return ring;
}

Error UdpRemoteMux::RemoveMux(const pkg::kit::Uuid& id) {
  log::Info("removing mux {}", id.String());
  std::unique_lock lk(mu_);
  auto it = muxer_.find(id);
  if (it == muxer_.end()) return fmt::format("mux {} not found", id.String());
  it->second.ring->close();
  muxer_.erase(it);
  return std::nullopt;
}

// Runs on the packet loop only, which makes it the single pusher the rings need. A frame gets
// through only with a registered UUID and from the IP given to AddMux; otherwise it is dropped and
// logged.
void UdpRemoteMux::processFrame(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from) {
  if (len < kMuxHeader) {
    shortLine_("short frame {}/{}", len, MuxAddrText{from});
    return;
  }
  auto id = pkg::kit::Uuid::FromRaw(std::span<const std::uint8_t>(data, kMuxHeader));
  std::shared_ptr<MuxRing> ring;
  bool expected = false;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the ring alive if RemoveMux
    // erases the entry before the push.
    std::shared_lock lk(mu_);
    auto it = muxer_.find(*id);
    if (it != muxer_.end()) {
      ring = it->second.ring;
      expected = MuxSameIP(from, it->second.raddr);
    }
  }
  if (!ring) {
    notFoundLine_("mux {} not found, from {}", MuxUuidText{*id}, MuxAddrText{from});
    return;
  }
  if (!expected) {
    blockedLine_("mux {} blocked from unexpected {}", MuxUuidText{*id}, MuxAddrText{from});
    return;
  }
  KLOG_V(3, "uuid: {}", id->String());
  if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump({data + kMuxHeader, len - kMuxHeader}));
  // A full ring loses this frame for this link only; the others carry on.
  if (!ring->push(data + kMuxHeader, len - kMuxHeader)) {
    ringDrops_.fetch_add(1, std::memory_order_relaxed);
    fullLine_("mux {} reader is behind, frame dropped", MuxUuidText{*id});
    return;
  }
  if (std::find(woken_.begin(), woken_.end(), ring) == woken_.end()) woken_.push_back(std::move(ring));
}

void UdpRemoteMux::run() {
  log::Info("packet loop starts");
  const int fd = fd_.load();
  std::vector<std::uint8_t> arena(kMuxLoopBatch * kMaxFrame);
  std::vector<mmsghdr> msgs(kMuxLoopBatch);
  std::vector<iovec> iov(kMuxLoopBatch);
  std::vector<sockaddr_storage> from(kMuxLoopBatch);
  pollfd p[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
  std::string failed;
  while (true) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failed = std::strerror(errno);
      break;
    }
    if (p[0].revents) break;
    // Rebuilt for every call, because the kernel overwrites msg_namelen with the length of the
    // sender's address. Slot i starts at i * kMaxFrame, and push copies out of it, so the next
    // batch can reuse the arena.
    for (std::size_t i = 0; i < kMuxLoopBatch; ++i) {
      iov[i] = {arena.data() + i * kMaxFrame, kMaxFrame};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, msgs.data(), kMuxLoopBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      failed = std::strerror(errno);
      break;
    }
    for (int i = 0; i < got; ++i) {
      KLOG_V(4, "{}/{}", msgs[i].msg_len, SockaddrText(from[i]));
      processFrame(arena.data() + static_cast<std::size_t>(i) * kMaxFrame, msgs[i].msg_len, from[i]);
    }
    // One wake-up per link and batch; a ring removed meanwhile is kept alive until here.
    for (auto& r : woken_) r->wake();
    woken_.clear();
  }
  // A failed poll or receive also ends the thread; it stays joinable, so Stop still closes the
  // descriptors.
  if (!failed.empty()) log::Error("{}", failed);
  log::Info("packet loop done");
}

MuxPort::MuxPort(PortDocument doc, const BindInfo* bi, UdpRemoteMux* rm, const std::string& linkId)
    : PortHandler(std::move(doc)), bi_(bi), rm_(rm) {
  destination_ = doc_.config.value("destination", std::string());
  if (auto id = pkg::kit::Uuid::Parse(linkId)) uuid_ = *id;
}

MuxPort::~MuxPort() { close(); }

std::string MuxPort::configString() const { return fmt::format("CFG <{}:{}>", destination_, bi_ ? bi_->Port : 0); }

bool MuxPort::registerKey(InUse& /*set*/) { return false; }
void MuxPort::unregisterKey(InUse& /*set*/) {}

Error MuxPort::validate() const {
  if (destination_.empty()) return "remote address needs to be specified";
  sockaddr_storage a{};
  socklen_t len = 0;
  // Port 0 and no zone will do, as only the family is needed. An IPv4-mapped destination comes out
  // as IPv4 and so does not match a mux using IPv6.
  if (!MuxMakeAddr(destination_, 0, "", a, len)) return "remote address must be an IP address";
  const bool v6 = a.ss_family == AF_INET6;
  if (bi_ && v6 != bi_->RemoteUseIPv6) return "remote address IP protocol mismatch";
  return std::nullopt;
}

Error MuxPort::setup(const std::string& nameSeed) {
  KLOG_V(2, "Setup: {}", configString());
  // A start after a failed one: this port's earlier entry goes first, so no reader is left.
  close();
  // The seed is the link id with its first hyphen replaced; the link's id is what both fabrics
  // share (a port may be made before the document's own id is read).
  std::string id = nameSeed;
  if (id.size() > 8) id[8] = '-';
  if (auto parsed = pkg::kit::Uuid::Parse(id)) uuid_ = *parsed;
  // Uses the mux's own port number, so the peer has to listen on the same one. bi_ and rm_ must
  // not be null here, and destination_ must have passed validate.
  MuxMakeAddr(destination_, bi_->Port, bi_->RemoteBindZone, raddr_, raddrLen_);
  ring_ = rm_->AddMux(uuid_, raddr_);
  // Set last, so a caller that sees it true finds ring_ and raddr_ filled in.
  up_ = true;
  return std::nullopt;
}

// The exchange lets just one call do the work, so a repeated close returns at once. uuid_ must
// still be the one registered, which is why setup closes before it parses a new id.
void MuxPort::close() {
  if (!up_.exchange(false)) return;
  KLOG_V(3, "Mux Close {}", configString());
  if (auto err = rm_->RemoveMux(uuid_)) log::Error("{}", *err);
  ring_.reset();
  writeLine_.Flush(fmt::format("mux {} write failures ", uuid_.String()));
}

int MuxPort::pollFd() const { return up_.load() && ring_ ? ring_->fd() : -1; }

ReadResult MuxPort::readPacket(std::span<std::uint8_t> buf) {
  if (!up_.load() || !ring_) return {0, kPortNotSetUp};
  while (true) {
    // Cleared before the pop: a push after the pop then leaves the eventfd readable, and the poll
    // below returns at once. Clearing afterwards could swallow that wake and leave the reader
    // asleep.
    ring_->drainWake();
    long n = ring_->pop(buf.data(), buf.size());
    if (n >= 0) {
      KLOG_V(3, "received {} bytes from mux, {}", n, configString());
      return {static_cast<std::size_t>(n), std::nullopt};
    }
    if (ring_->closed()) return {0, std::string("EOF")};
    pollfd p{ring_->fd(), POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

// Never waits: an empty open ring gives zero frames and no error, and pollFd has the descriptor to
// wait on. EOF comes only from a call that took no frame.
Error MuxPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  if (!up_.load() || !ring_) return kPortNotSetUp;
  // Cleared before the frames are taken: a frame pushed meanwhile wakes the reader again.
  ring_->drainWake();
  std::size_t got = 0;
  while (got < batch.slots()) {
    long n = ring_->pop(batch.slot(got), batch.capacity());
    if (n < 0) break;
    batch.len[got] = static_cast<std::uint32_t>(n);
    KLOG_V(3, "received {} bytes from mux, {}", n, configString());
    ++got;
  }
  batch.reset(got);
  // A full batch may leave frames behind the wake it cleared: wake again, or they would wait
  // for the next datagram of this link (and come out ahead of it).
  if (got == batch.slots()) ring_->wake();
  if (got == 0 && ring_->closed()) return std::string("EOF");
  return std::nullopt;
}

WriteResult MuxPort::writePacket(std::span<const std::uint8_t> frame) {
  const int fd = rm_ ? rm_->fd() : -1;
  if (!up_.load() || fd < 0) {
    writeLine_("UDP conn is nil for {}: {}", uuid_.String(), SockaddrText(raddr_));
    return {0, kPortNotSetUp};
  }
  if (frame.size() > kMuxMaxFrame) {
    writeLine_("mux frame of {} bytes is longer than {}: not sent", frame.size(), kMuxMaxFrame);
    return {0, fmt::format("frame too long ({})", frame.size())};
  }
  const auto& id = uuid_.bytes();
  // UUID and frame go out as one datagram without being joined in memory. The const_casts are
  // there because iovec has no const form; sendmsg only reads.
  iovec iov[2] = {{const_cast<std::uint8_t*>(id.data()), kMuxHeader}, {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  msghdr m{};
  m.msg_name = &raddr_;
  m.msg_namelen = raddrLen_;
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  if (n < 0) {
    std::string err = std::strerror(errno);
    writeLine_("UDP can't write {}", err);
    return {0, err};
  }
  KLOG_V(3, "UDP write {} bytes, {}", n, configString());
  // Counts the frame alone: a 60-byte frame is sent as kMuxHeader + 60 bytes and reported as 60.
  return {static_cast<std::size_t>(n) - kMuxHeader, std::nullopt};
}

void MuxPort::writeBatch(FrameBatch& batch, int stopFd) {
  const int fd = rm_ ? rm_->fd() : -1;
  if (!up_.load() || fd < 0) {
    if (batch.count) writeLine_("UDP conn is nil for {}: {}", uuid_.String(), SockaddrText(raddr_));
    return;
  }
  // Sized before the loop, since each msghdr points into it and a later resize could move the
  // storage.
  txiov_.resize(2 * batch.slots());
  const auto& id = uuid_.bytes();
  std::size_t n = 0;
  // i walks the batch while n counts the messages built, keeping them packed. With frame 1 of 0, 1
  // and 2 dropped, frame 2 becomes message 1 and uses txiov_ entries 2 and 3.
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i]) continue;
    if (batch.len[i] > kMuxMaxFrame) {
      writeLine_("mux frame of {} bytes is longer than {}: not sent", batch.len[i], kMuxMaxFrame);
      continue;
    }
    // The UUID and the frame as two pieces: the frame is sent from where the reader put it.
    txiov_[2 * n] = {const_cast<std::uint8_t*>(id.data()), kMuxHeader};
    txiov_[2 * n + 1] = {batch.frame(i), batch.len[i]};
    msghdr& m = batch.tx[n].msg_hdr;
    m = msghdr{};
    m.msg_name = &raddr_;
    m.msg_namelen = raddrLen_;
    m.msg_iov = &txiov_[2 * n];
    m.msg_iovlen = 2;
    ++n;
  }
  batch.send(
      fd, n, stopFd, [](std::size_t) {},
      [&](int err, std::size_t) { writeLine_("UDP can't write {}", std::strerror(err)); });
}

}  // namespace pkg::fabric
