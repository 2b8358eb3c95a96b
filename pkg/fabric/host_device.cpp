/*
 * Checks MAC address texts, reads a device's MTU from the kernel and reports frames too long for a
 * device, in full once and through a rate limiter after that.
 */
#include "pkg/fabric/host_device.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length 17 is six pairs plus five separators, which keeps the indexing below in bounds. Pair
// i starts at i * 3, so pair 1 is at 3 with its separator at 2; "a1" gives 10 * 16 + 1 = 161.
std::optional<std::array<std::uint8_t, 6>> ParseMac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  const char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != sep) return std::nullopt;
    const int hi = HexDigitValue(text[at]), lo = HexDigitValue(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

int DeviceMtu(const std::string& device) {
  if (device.empty() || device.size() >= IFNAMSIZ) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // The zeroed request supplies the terminating null, as the length check left room for it.
  std::memcpy(req.ifr_name, device.data(), device.size());
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

void OversizeReport::operator()(std::size_t len, const std::string& device) {
  // exchange lets exactly one caller see false, even when several report at once.
  if (!told_.exchange(true)) {
    pkg::kit::log::Error(
        "frame of {} bytes is longer than the MTU {} of {} and is dropped: the sending side's offloads "
        "(gso/tso/gro) are on; switch them off",
        len, DeviceMtu(device), device);
    return;
  }
  more_("frame of {} bytes longer than the MTU of {} dropped", len, device);
}

}  // namespace pkg::fabric
