#include "pkg/fabric/uds_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr int kUdsDeadlineMs = 2000;
constexpr auto kUdsConnectRetry = std::chrono::milliseconds(10);
constexpr std::size_t kUdsPathMax = 100;
// The kernel queues a stream write of up to about 36 KB as one buffer, whole or not at all;
// longer ones may go in pieces.
constexpr std::size_t kUdsWholeWrite = 32 * 1024;
constexpr char kUdsStopping[] = "link stopping";

}  // namespace

UdsFrameParser::UdsFrameParser() : buffer_(new std::uint8_t[kMaxFrame]) {}

void UdsFrameParser::reset() {
  start_ = remaining_ = 0;
  frameLen_ = 0;
  haveLen_ = false;
}

std::span<std::uint8_t> UdsFrameParser::space() {
  // Whatever is left of an incomplete frame moves to the front first.
  if (start_ > 0 && remaining_ > 0) std::memmove(buffer_.get(), buffer_.get() + start_, remaining_);
  if (remaining_ == 0 || start_ > 0) start_ = 0;
  return {buffer_.get() + remaining_, kMaxFrame - remaining_};
}

void UdsFrameParser::commit(std::size_t n) { remaining_ += n; }

UdsFrameParser::Next UdsFrameParser::next(std::span<const std::uint8_t>& frame) {
  if (!haveLen_) {
    if (remaining_ < 4) return Next::kNeedMore;
    const std::uint8_t* p = buffer_.get() + start_;
    frameLen_ = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (frameLen_ > kUdsMaxFrame) return Next::kTooLong;
    start_ += 4;
    remaining_ -= 4;
    haveLen_ = true;
  }
  if (remaining_ < frameLen_) return Next::kNeedMore;
  frame = {buffer_.get() + start_, frameLen_};
  start_ += frameLen_;
  remaining_ -= frameLen_;
  haveLen_ = false;
  frameLen_ = 0;
  return Next::kFrame;
}

UdsPort::UdsPort(PortDocument doc) : PortHandler(std::move(doc)) { path_ = doc_.config.value("socket_path", std::string()); }

UdsPort::~UdsPort() { close(); }

std::string UdsPort::configString() const { return fmt::format("CFG <{}>", path_); }

bool UdsPort::registerKey(InUse& set) {
  if (set.count(path_)) return true;
  set.insert(path_);
  return false;
}

void UdsPort::unregisterKey(InUse& set) { set.erase(path_); }

Error UdsPort::validate() const {
  if (path_.empty()) return "socket path can't be zero length";
  if (path_.size() > kUdsPathMax) return "socket path maxLength is 100";
  return std::nullopt;
}

Error UdsPort::setup(const std::string& /*nameSeed*/) {
  KLOG_V(4, "Setup: {}", configString());
  close();
  parser_.reset();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto failed = [this, &fd](const std::string& cause) {
    if (fd >= 0) ::close(fd);
    log::Error("{}: {}", path_, cause);
    return fmt::format("{}: {}: {}", kPortSetupFailed, path_, cause);
  };
  if (fd < 0) return failed(std::strerror(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.data(), std::min(path_.size(), sizeof a.sun_path - 1));
  // Setup runs under the fabric mutex: a node that listens but does not accept (its backlog
  // full) must cost the API a bounded wait, not all of it. A unix socket that cannot queue
  // the connection answers EAGAIN at once, so the connect is simply tried again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUdsDeadlineMs);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      const int e = errno;
      if (e == EAGAIN) return failed(fmt::format("{} (no connection accepted within {} ms)", std::strerror(e), kUdsDeadlineMs));
      return failed(std::strerror(e));
    }
    std::this_thread::sleep_for(kUdsConnectRetry);
  }
  // The forwarder waits on the descriptor; reads and writes themselves never block.
  conn_ = fd;
  return std::nullopt;
}

void UdsPort::close() {
  const int fd = conn_.exchange(-1);
  if (fd < 0) return;
  KLOG_V(3, "UDS Close {}", configString());
  ::close(fd);
  shortLine_.Flush("short frame ");
}

Error UdsPort::fill(int fd, bool& gotAny) {
  gotAny = false;
  while (true) {
    std::span<std::uint8_t> space = parser_.space();
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      parser_.commit(static_cast<std::size_t>(n));
      gotAny = true;
      return std::nullopt;
    }
    if (n == 0) return std::string("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::string(std::strerror(errno));
  }
}

ReadResult UdsPort::readPacket(std::span<std::uint8_t> buf) {
  const int fd = conn_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  while (true) {
    std::span<const std::uint8_t> frame;
    switch (parser_.next(frame)) {
      case UdsFrameParser::Next::kTooLong:
        return {0, fmt::format("uds frame too long ({})", parser_.tooLong())};
      case UdsFrameParser::Next::kFrame: {
        const std::size_t n = std::min(frame.size(), buf.size());
        std::memcpy(buf.data(), frame.data(), n);
        KLOG_V(3, "received {} bytes from UDS, {}", n, configString());
        if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump(frame.first(n)));
        return {n, std::nullopt};
      }
      case UdsFrameParser::Next::kNeedMore:
        break;
    }
    if (parser_.midFrame()) shortLine_("short frame (more bytes awaited), {}", configString());
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kUdsDeadlineMs);
    if (rc < 0 && errno != EINTR) return {0, std::string(std::strerror(errno))};
    if (rc <= 0) return {0, std::nullopt};  // the partial frame stays for the next call
    bool gotAny = false;
    if (auto err = fill(fd, gotAny)) return {0, err};
  }
}

Error UdsPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  const int fd = conn_.load();
  if (fd < 0) return kPortNotSetUp;
  std::size_t got = 0;
  Error failed;
  bool readOnce = false;
  while (got < batch.slots()) {
    std::span<const std::uint8_t> frame;
    const auto step = parser_.next(frame);
    if (step == UdsFrameParser::Next::kFrame) {
      const std::size_t n = std::min(frame.size(), batch.capacity());
      std::memcpy(batch.slot(got), frame.data(), n);
      batch.len[got] = static_cast<std::uint32_t>(n);
      KLOG_V(3, "received {} bytes from UDS, {}", n, configString());
      ++got;
      continue;
    }
    if (step == UdsFrameParser::Next::kTooLong) {
      // The stream cannot be resynchronised: this direction ends here.
      failed = fmt::format("uds frame too long ({})", parser_.tooLong());
      break;
    }
    // One read per call: the forwarder calls again while the socket stays readable.
    if (readOnce) break;
    readOnce = true;
    bool gotAny = false;
    if ((failed = fill(fd, gotAny))) break;
    if (!gotAny) break;
  }
  batch.reset(got);
  // Frames read before an error are delivered; the error ends the next call.
  if (failed && got == 0) return failed;
  return std::nullopt;
}

Error UdsPort::writeWhole(int fd, const std::uint8_t* data, std::size_t len, int stopFd, bool& torn) {
  torn = false;
  std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  iovec iov[2] = {{prefix, 4}, {const_cast<std::uint8_t*>(data), len}};
  const std::size_t total = 4 + len;
  std::size_t done = 0;
  // A frame the kernel may queue in pieces starts only once the socket has room (a writable
  // stream socket holds at least three quarters of its buffer free), so that it is hardly ever
  // cut at all.
  bool mayStart = total <= kUdsWholeWrite;
  std::chrono::steady_clock::time_point finishBy{};
  while (done < total) {
    if (!mayStart) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      int rc = ::poll(p, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : kUdsDeadlineMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::string(std::strerror(errno));
      if (rc == 0) return std::string("no room within the deadline");
      if (p[0].revents == 0) return std::string(kUdsStopping);  // stopFd, and still no room
      mayStart = true;
    }
    // Skip what is written already of the two pieces.
    iovec rest[2];
    int cnt = 0;
    std::size_t skip = done;
    for (auto& v : iov) {
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      rest[cnt++] = {static_cast<std::uint8_t*>(v.iov_base) + skip, v.iov_len - skip};
      skip = 0;
    }
    msghdr m{};
    m.msg_iov = rest;
    m.msg_iovlen = static_cast<std::size_t>(cnt);
    ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      if (done == 0 && static_cast<std::size_t>(n) < total) {
        finishBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUdsDeadlineMs);
      }
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (done == 0) {
        mayStart = false;
        continue;
      }
      // Part of the frame is out: the peer would read the next prefix from inside it, so the
      // frame is finished whatever the caller's bound, within a deadline of its own. The stop
      // descriptor is not watched here: on a worker it is the turn's timer.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(finishBy - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        torn = true;
        return fmt::format("frame unfinished after {} ms ({} of {} bytes written)", kUdsDeadlineMs, done, total);
      }
      continue;
    }
    if (done > 0) torn = true;
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

void UdsPort::breakConnection(int fd, const std::string& why) {
  // Shut, not closed: the reader of the other direction may be inside the descriptor. It reads
  // the end of the stream and ends its flow; the link has to be started again.
  log::Error("write to UDS {}: {}; connection closed", configString(), why);
  (void)::shutdown(fd, SHUT_RDWR);
}

WriteResult UdsPort::writePacket(std::span<const std::uint8_t> frame) {
  const int fd = conn_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  KLOG_V(3, "write {} bytes to UDS, {}", frame.size(), configString());
  if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump(frame));
  bool torn = false;
  if (auto err = writeWhole(fd, frame.data(), frame.size(), -1, torn)) {
    if (torn) breakConnection(fd, *err);
    return {0, err};
  }
  return {frame.size(), std::nullopt};
}

void UdsPort::writeBatch(FrameBatch& batch, int stopFd) {
  const int fd = conn_.load();
  if (fd < 0) return;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    KLOG_V(3, "write {} bytes to UDS, {}", batch.len[i], configString());
    bool torn = false;
    if (auto err = writeWhole(fd, batch.frame(i), batch.len[i], stopFd, torn)) {
      // This frame and the rest of the batch are lost.
      for (std::size_t k = i; k < batch.count; ++k) {
        if (!batch.dropped[k] && batch.len[k] != 0) ++batch.unwritten;
      }
      if (torn) {
        breakConnection(fd, *err);
      } else if (*err != kUdsStopping) {
        log::Error("write to UDS {}: {}", configString(), *err);
      }
      return;
    }
  }
}

}  // namespace pkg::fabric
