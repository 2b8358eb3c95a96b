#include "pkg/fabric/unixgram_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr int kUnixgramDeadlineMs = 2000;
constexpr std::size_t kUnixgramPathMax = 108;
constexpr int kUnixgramBuffer = 4 << 20;

void UnixgramAddress(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path));
}

socklen_t UnixgramAddressLen(const std::string& path) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::min(path.size() + 1, kUnixgramPathMax));
}

}  // namespace

UnixgramPort::UnixgramPort(PortDocument doc, const BindInfo* bi) : PortHandler(std::move(doc)) {
  remotePath_ = doc_.config.value("remote_path", std::string());
  localPath_ = doc_.config.value("local_path", std::string());
  gid_ = bi ? bi->UnixSockGid : 0;
}

UnixgramPort::~UnixgramPort() { close(); }

std::string UnixgramPort::configString() const { return fmt::format("CFG <{}:{}>", remotePath_, localPath_); }

bool UnixgramPort::registerKey(InUse& set) {
  const std::string key = remotePath_ + ":" + localPath_;
  if (set.count(key)) return true;
  set.insert(key);
  return false;
}

void UnixgramPort::unregisterKey(InUse& set) { set.erase(remotePath_ + ":" + localPath_); }

Error UnixgramPort::validate() const {
  if (remotePath_.empty() || localPath_.empty()) return "unixgram path can't be zero length";
  if (remotePath_.size() > kUnixgramPathMax || localPath_.size() > kUnixgramPathMax) {
    return "unixgram path maxLength is 108";
  }
  return std::nullopt;
}

Error UnixgramPort::setup(const std::string& /*nameSeed*/) {
  KLOG_V(4, "Setup: {}", configString());
  // A start after a failed one sets the port up again: release the earlier sockets first.
  close();
  auto fail = [this](const std::string& cause) {
    log::Error("{}: {}", configString(), cause);
    return Error{fmt::format("{}: {}", kPortSetupFailed, cause)};
  };
  // Only a socket left by an earlier run is removed; the daemon runs as root and must never
  // delete whatever other file a link document names.
  struct stat st {};
  if (::lstat(localPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", localPath_));
    if (::unlink(localPath_.c_str()) != 0) return fail(fmt::format("remove {}: {}", localPath_, std::strerror(errno)));
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  int size = kUnixgramBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_un local{};
  UnixgramAddress(localPath_, local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), UnixgramAddressLen(localPath_)) != 0) {
    std::string cause = fmt::format("bind {}: {}", localPath_, std::strerror(errno));
    ::close(fd);
    return fail(cause);
  }
  // The file just bound: its owner stays, the group and mode let the node processes in. Neither
  // call follows a symbolic link.
  if (::lchown(localPath_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid_)) != 0) {
    log::Error("{}: {}", configString(), std::strerror(errno));
  }
  if (::lstat(localPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (::fchmodat(AT_FDCWD, localPath_.c_str(), 0660, 0) != 0) log::Error("{}: {}", configString(), std::strerror(errno));
    boundDev_ = st.st_dev;
    boundIno_ = st.st_ino;
  }
  UnixgramAddress(remotePath_, rUnixAddr_);
  lConn_ = fd;
  return std::nullopt;
}

void UnixgramPort::closeRemote() {
  if (rConn_ >= 0) ::close(rConn_);
  rConn_ = -1;
}

void UnixgramPort::close() {
  const int fd = lConn_.exchange(-1);
  if (fd < 0 && rConn_ < 0) return;
  KLOG_V(3, "unixgram Close {}", configString());
  if (fd >= 0) ::close(fd);
  // The socket file goes with the socket; only the very file bound here (another one may have
  // taken its name since).
  struct stat st {};
  if (boundIno_ != 0 && ::lstat(localPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == boundDev_ &&
      st.st_ino == boundIno_) {
    ::unlink(localPath_.c_str());
  }
  boundDev_ = 0;
  boundIno_ = 0;
  closeRemote();
  errorLine_.Flush(fmt::format("{}: errors ", configString()));
}

ReadResult UnixgramPort::readPacket(std::span<std::uint8_t> buf) {
  const int fd = lConn_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, kUnixgramDeadlineMs);
  if (rc < 0 && errno != EINTR) return {0, std::string(std::strerror(errno))};
  if (rc <= 0) return {0, std::nullopt};
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, std::nullopt};
    return {0, std::string(std::strerror(errno))};
  }
  KLOG_V(3, "received {} bytes from UDS, {}", n, configString());
  if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump({buf.data(), static_cast<std::size_t>(n)}));
  return {static_cast<std::size_t>(n), std::nullopt};
}

// Each datagram goes straight into its slot, whole up to the slot's size.
Error UnixgramPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  const int fd = lConn_.load();
  if (fd < 0) return kPortNotSetUp;
  if (Error err = batch.receive(fd, false)) return err;
  for (std::size_t i = 0; i < batch.count; ++i) {
    KLOG_V(3, "received {} bytes from UDS, {}", batch.len[i], configString());
    if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump(batch.view(i)));
  }
  return std::nullopt;
}

bool UnixgramPort::connectRemote() {
  if (rConn_ >= 0) return true;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errorLine_("{}: {}", configString(), std::strerror(errno));
    return false;
  }
  int size = kUnixgramBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&rUnixAddr_), UnixgramAddressLen(remotePath_)) != 0) {
    const int err = errno;
    ::close(fd);
    // The node's socket is not bound (yet): the frame is lost as on an unplugged wire.
    if (err != ECONNREFUSED && err != ENOENT) errorLine_("{}: {}", configString(), std::strerror(err));
    return false;
  }
  rConn_ = fd;
  return true;
}

WriteResult UnixgramPort::sendOne(const std::uint8_t* data, std::size_t len, int stopFd) {
  KLOG_V(3, "write {} bytes to unixgram, {}", len, configString());
  if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump({data, len}));
  // One reconnect per frame: a node that refuses again right after it was reached drops it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connectRemote()) return {0, std::nullopt};
    while (true) {
      ssize_t n = ::send(rConn_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The node's queue is full: wait for room, or for the link to stop.
        pollfd p[2] = {{rConn_, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        int rc = ::poll(p, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : kUnixgramDeadlineMs);
        if (rc == 0 || (stopFd >= 0 && p[1].revents)) return {0, std::nullopt};
        continue;
      }
      break;
    }
    const int err = errno;
    if (err == ECONNREFUSED) {
      // The node went away and perhaps came back: connect again and resend.
      closeRemote();
      continue;
    }
    errorLine_("{}: {}", configString(), std::strerror(err));
    return {0, std::string(std::strerror(err))};
  }
  return {0, std::nullopt};
}

WriteResult UnixgramPort::writePacket(std::span<const std::uint8_t> frame) {
  if (lConn_.load() < 0) return {0, kPortNotSetUp};
  return sendOne(frame.data(), frame.size(), -1);
}

// The frames go out with sendmmsg on the connected socket. Sent one send() at a time, each
// datagram woke the node's reader, which took one or two per wake-up; its queue holds only
// net.unix.max_dgram_qlen datagrams (10 by default), so the two sides then ping-ponged for
// every few frames. One call fills that queue at once. The connect and reconnect rules still
// act per frame.
void UnixgramPort::writeBatch(FrameBatch& batch, int stopFd) {
  if (lConn_.load() < 0) return;
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    KLOG_V(3, "write {} bytes to unixgram, {}", batch.len[i], configString());
    if (log::V(4)) log::Info("bytes:\n{}", pkg::kit::HexDump(batch.view(i)));
    batch.txiov[n] = {batch.frame(i), batch.len[i]};
    msghdr& h = batch.tx[n].msg_hdr;
    h = msghdr{};
    h.msg_iov = &batch.txiov[n];
    h.msg_iovlen = 1;
    ++n;
  }
  std::size_t off = 0;
  bool reconnected = false;  // the frame at off was refused once and is being resent
  auto next = [&] {
    ++off;
    reconnected = false;
  };
  while (off < n) {
    // The node's socket is not bound (yet): this frame is lost as on an unplugged wire.
    if (!connectRemote()) {
      next();
      continue;
    }
    const int took = ::sendmmsg(rConn_, batch.tx.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (took > 0) {
      off += static_cast<std::size_t>(took);
      reconnected = false;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The node's queue is full: wait for room, or for the link to stop.
      pollfd p[2] = {{rConn_, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      continue;
    }
    if (err == ECONNREFUSED) {
      // The node went away and perhaps came back: connect again and resend this frame once.
      closeRemote();
      if (!reconnected) {
        reconnected = true;
        continue;
      }
    } else {
      errorLine_("{}: {}", configString(), std::strerror(err));
    }
    next();
  }
}

}  // namespace pkg::fabric
