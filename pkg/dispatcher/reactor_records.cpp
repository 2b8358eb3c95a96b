#include "pkg/dispatcher/reactor_records.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace pkg::dispatcher {

namespace {

// Descriptors this process may still open: the soft limit less those open now.
std::size_t SpareDescriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  std::error_code ec;
  std::size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  return rl.rlim_cur > open ? static_cast<std::size_t>(rl.rlim_cur) - open : 0;
}

}  // namespace

std::size_t ReserveReactorRecords(boost::asio::any_io_executor ex, std::size_t n) {
  n = std::min(n, SpareDescriptors() * 3 / 4);
  const int base = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (base < 0) return 0;
  // Every registration takes a record of its own while the others are held; copies of one
  // eventfd are enough, as nothing ever waits on them.
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    boost::system::error_code ec;
    held.emplace_back(ex);
    held.back().assign(fd, ec);
    if (ec) {
      ::close(fd);
      held.pop_back();
      break;
    }
  }
  const std::size_t made = held.size();
  // Released rather than closed through Asio: each copy leaves the epoll set before it closes,
  // so no event can name a record that went back to the reactor.
  for (auto& d : held) ::close(d.release());
  ::close(base);
  return made;
}

}  // namespace pkg::dispatcher
