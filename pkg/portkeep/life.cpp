/*
 * Signals the end of the daemon's life twice over: as a stop request and as a readable eventfd
 * that `WaitFor` can poll. `End` requests the stop before it writes, so a waiter woken by the
 * eventfd finds the stop already requested.
 */
#include "pkg/portkeep/life.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pkg::portkeep {

Life::Life() {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Life::~Life() { ::close(event_fd_); }

void Life::End() {
  stop_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(event_fd_, &one, sizeof one);
}

bool Life::WaitFor(std::chrono::milliseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!Ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as time over. Waits beyond 1 << 30
    // ms, about 12 days, take several polls.
    if (left.count() <= 0) return false;
    pollfd p{event_fd_, POLLIN, 0};
    // The eventfd is never read, so once written it stays readable for every later wait.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return Ended();
  }
  return true;
}

}  // namespace pkg::portkeep
