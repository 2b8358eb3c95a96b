#include "pkg/fabric/tap_port.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "pkg/fabric/host_device.h"
#include "pkg/fabric/sixoff.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr int kTapReadDeadlineMs = 2000;
constexpr int kTapMtu = 9000;
constexpr auto kIPv6OffWait = std::chrono::milliseconds(200);

// One netlink route socket for the length of one operation.
class TapNetlink {
 public:
  TapNetlink() : sk_(nl_socket_alloc()) {
    if (sk_ && nl_connect(sk_, NETLINK_ROUTE) != 0) {
      nl_socket_free(sk_);
      sk_ = nullptr;
    }
  }
  ~TapNetlink() {
    if (sk_) nl_socket_free(sk_);
  }
  TapNetlink(const TapNetlink&) = delete;
  TapNetlink& operator=(const TapNetlink&) = delete;

  // Applies what `edit` sets on the link with that index; "" or the error text.
  template <class F>
  std::string change(int ifindex, F&& edit) {
    if (!sk_) return "netlink socket unavailable";
    rtnl_link* orig = rtnl_link_alloc();
    rtnl_link* chg = rtnl_link_alloc();
    rtnl_link_set_ifindex(orig, ifindex);
    edit(chg);
    int rc = rtnl_link_change(sk_, orig, chg, 0);
    rtnl_link_put(chg);
    rtnl_link_put(orig);
    return rc < 0 ? std::string(nl_geterror(rc)) : std::string();
  }
  std::string remove(int ifindex) {
    if (!sk_) return "netlink socket unavailable";
    rtnl_link* l = rtnl_link_alloc();
    rtnl_link_set_ifindex(l, ifindex);
    int rc = rtnl_link_delete(sk_, l);
    rtnl_link_put(l);
    return rc < 0 ? std::string(nl_geterror(rc)) : std::string();
  }
  // The index of the bridge of that name; 0 with the cause when there is none.
  int bridgeIndex(const std::string& name, std::string& cause) {
    if (!sk_) {
      cause = "netlink socket unavailable";
      return 0;
    }
    rtnl_link* l = nullptr;
    int rc = rtnl_link_get_kernel(sk_, 0, name.c_str(), &l);
    if (rc < 0) {
      cause = nl_geterror(rc);
      return 0;
    }
    const char* type = rtnl_link_get_type(l);
    int idx = (type && std::strcmp(type, "bridge") == 0) ? rtnl_link_get_ifindex(l) : 0;
    if (idx == 0) cause = fmt::format("{} is not a bridge", name);
    rtnl_link_put(l);
    return idx;
  }

 private:
  nl_sock* sk_;
};

}  // namespace

TapPort::TapPort(PortDocument doc, SysctlHelper* sh) : PortHandler(std::move(doc)), sh_(sh) {
  bridge_ = doc_.config.value("bridge", std::string());
}

TapPort::~TapPort() { close(); }

std::string TapPort::configString() const {
  return fmt::format("CFG <{}/{}>", bridge_, configValue("name"));
}

std::string TapPort::makeActualName(const std::string& configured, const std::string& seed) {
  if (configured == "tap") return "";
  if (!configured.empty()) return configured;
  return "lnk" + seed.substr(0, 11);
}

// The configured name is the key; it never makes a clash.
bool TapPort::registerKey(InUse& set) {
  const std::string name = nameCopied_ ? originalName_ : doc_.config.value("name", std::string());
  if (!name.empty()) set.insert(name);
  return false;
}

void TapPort::unregisterKey(InUse& set) {
  // The key register added: setup rewrites the document's name to the device's.
  set.erase(nameCopied_ ? originalName_ : doc_.config.value("name", std::string()));
}

Error TapPort::validate() const {
  if (bridge_.empty()) return "device name can't be empty";
  TapNetlink nl;
  std::string cause;
  if (nl.bridgeIndex(bridge_, cause) == 0) return "bridge does not exist";
  return std::nullopt;
}

Error TapPort::fail(const std::string& cause, bool dropTap) {
  log::Error("{}", cause);
  // The TAP is not persistent: without its descriptor it is gone, so a later setup starts
  // again from its creation instead of resuming on a device that no longer exists.
  if (dropTap) releaseTap();
  return fmt::format("{}: {}", kPortSetupFailed, cause);
}

void TapPort::waitIPv6Off() const {
  const std::string path = "/proc/sys/net/ipv6/conf/" + actualName_ + "/disable_ipv6";
  const auto deadline = std::chrono::steady_clock::now() + kIPv6OffWait;
  while (true) {
    std::ifstream in(path);
    char c = 0;
    if (!in) return;  // no IPv6 on this host or device: nothing to wait for
    if (in.get(c) && c == '1') return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  log::Warning("IPv6 is not switched off on {} yet; bringing it up anyway", actualName_);
}

Error TapPort::setup(const std::string& nameSeed) {
  if (!nameCopied_) {
    originalName_ = doc_.config.value("name", std::string());
    nameCopied_ = true;
  }
  actualName_ = makeActualName(originalName_, nameSeed);
  KLOG_V(3, "TAP setup {}", configString());

  if (state_ < 2) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq req{};
    req.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL);
    std::memcpy(req.ifr_name, actualName_.data(), std::min<std::size_t>(actualName_.size(), IFNAMSIZ - 1));
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &req) != 0) {
      const std::string cause = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      setConfigValue("name", actualName_);
      return fail(fmt::format("tap creation: {}", cause), false);
    }
    const std::string name(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
    const unsigned idx = ::if_nametoindex(name.c_str());
    if (idx == 0) {
      const std::string cause = std::strerror(errno);
      ::close(fd);
      setConfigValue("name", actualName_);
      return fail(fmt::format("tap creation: {}", cause), false);
    }
    ifindex_ = static_cast<int>(idx);
    actualName_ = name;
    setConfigValue("name", name);
    tapFd_ = fd;
    TapNetlink nl;
    if (auto err = nl.change(ifindex_, [](rtnl_link* c) { rtnl_link_set_mtu(c, kTapMtu); }); !err.empty()) {
      log::Error("tap set MTU: {}", err);
    }
    if (sh_) sh_->disableIPv6(actualName_);
    state_ = 2;
  }
  TapNetlink nl;
  if (state_ < 3) {
    std::string cause;
    const int br = nl.bridgeIndex(bridge_, cause);
    if (br == 0) return fail(fmt::format("error getting the bridge {}, {}", bridge_, cause), true);
    if (auto err = nl.change(ifindex_, [br](rtnl_link* c) { rtnl_link_set_master(c, br); }); !err.empty()) {
      return fail(fmt::format("can't add interface to bridge {}", err), true);
    }
    state_ = 3;
  }
  if (state_ <= 3) {
    // The host sends router solicitations and listener reports as soon as the device is up;
    // those must not reach the lab, so sixoff gets a moment to take the name first.
    if (sh_ && sh_->enabled() && SixoffNameAccepted(actualName_)) waitIPv6Off();
    if (auto err = nl.change(ifindex_, [](rtnl_link* c) { rtnl_link_set_flags(c, IFF_UP); }); !err.empty()) {
      return fail(fmt::format("can't bring up interface {}", err), true);
    }
    state_ = 4;
  }
  return std::nullopt;
}

void TapPort::releaseTap() {
  const int fd = tapFd_.exchange(-1);
  if (state_ >= 2 && ifindex_ > 0) {
    if (fd >= 0) ::close(fd);
    // The device goes with its last descriptor; this only makes sure, by the index it was
    // created with, so a device of the same name made since is never touched.
    TapNetlink nl;
    (void)nl.change(ifindex_, [](rtnl_link* c) { rtnl_link_set_master(c, 0); });
    (void)nl.change(ifindex_, [](rtnl_link* c) { rtnl_link_unset_flags(c, IFF_UP); });
    (void)nl.remove(ifindex_);
  } else if (fd >= 0) {
    ::close(fd);
  }
  ifindex_ = 0;
  state_ = 1;
}

void TapPort::close() {
  KLOG_V(3, "{} TAP Close", configString());
  releaseTap();
  writeLine_.Flush(fmt::format("{} TAP write failures on {} ", kSyscallErrorType, actualName_));
}

ReadResult TapPort::readPacket(std::span<std::uint8_t> buf) {
  const int fd = tapFd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, kTapReadDeadlineMs);
  if (rc < 0 && errno != EINTR) return {0, std::string(std::strerror(errno))};
  if (rc <= 0) return {0, std::nullopt};
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, std::nullopt};
    return {0, std::string(std::strerror(errno))};
  }
  KLOG_V(4, "TAP read {} bytes, {}", n, configString());
  return {static_cast<std::size_t>(n), std::nullopt};
}

// A TAP queue has no batched read: read on until it is empty or the batch is full.
Error TapPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  const int fd = tapFd_.load();
  if (fd < 0) return kPortNotSetUp;
  std::size_t got = 0;
  while (got < batch.slots()) {
    ssize_t n = ::read(fd, batch.slot(got), batch.capacity());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (got > 0) break;  // deliver what was read; the error comes back on the next read
      return std::string(std::strerror(errno));
    }
    batch.len[got] = static_cast<std::uint32_t>(n);
    KLOG_V(4, "TAP read {} bytes, {}", n, configString());
    ++got;
  }
  batch.reset(got);
  return std::nullopt;
}

WriteResult TapPort::writeOne(int fd, const std::uint8_t* data, std::size_t len) {
  while (true) {
    ssize_t n = ::write(fd, data, len);
    if (n >= 0) {
      KLOG_V(4, "TAP write {} bytes, {}", n, configString());
      return {static_cast<std::size_t>(n), std::nullopt};
    }
    if (errno == EINTR) continue;
    const int err = errno;
    writeLine_("{} {}", kSyscallErrorType, std::strerror(err));
    return {0, std::string(std::strerror(err))};
  }
}

WriteResult TapPort::writePacket(std::span<const std::uint8_t> frame) {
  const int fd = tapFd_.load();
  if (fd < 0) return {0, kPortNotSetUp};
  return writeOne(fd, frame.data(), frame.size());
}

void TapPort::writeBatch(FrameBatch& batch, int /*stopFd*/) {
  const int fd = tapFd_.load();
  if (fd < 0) return;
  // A TAP write never waits: the kernel queues the frame to the device or drops it.
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    (void)writeOne(fd, batch.frame(i), batch.len[i]);
  }
}

}  // namespace pkg::fabric
