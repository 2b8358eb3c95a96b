#include "pkg/dispatcher/reactor_records.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

void ReserveStrandLocksAndTimers(boost::asio::any_io_executor ex, std::size_t n) {
  // A new strand picks its lock by its address and a counter; this many strands made one after
  // the other miss none of the pool's 193 locks (the chance that one is missed is below 1e-9).
  constexpr int kStrands = 4096;
  for (int i = 0; i < kStrands; ++i) (void)boost::asio::make_strand(ex);
  if (n == 0) return;
  std::vector<boost::asio::steady_timer> timers;
  timers.reserve(n);
  // The last cancelled wait gives back what the waits used for a moment, so that the daemon
  // starts from what it keeps.
  auto left = std::make_shared<std::atomic<std::size_t>>(n);
  for (std::size_t i = 0; i < n; ++i) {
    timers.emplace_back(ex, boost::asio::steady_timer::clock_type::time_point::max());
    timers.back().async_wait([left](const boost::system::error_code&) {
      if (left->fetch_sub(1) == 1) ::malloc_trim(0);
    });
  }
  // Dropping them cancels the waits: the queue's array keeps its size.
}

}  // namespace pkg::dispatcher
