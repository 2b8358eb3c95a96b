#include "service/api/memory_trim.h"

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace service::api {

void configure_allocator() {
  // An operator who tunes the allocator through the environment keeps the tuning.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos)
    return;
  // A pool thread's arena frees the many small nodes of a parsed document into fast bins,
  // which merge with nothing. malloc_trim merges them first, into the arena's top, and then
  // gives back the free pages inside each arena but never a thread arena's top: some 7 MiB a
  // parse thread stayed resident after large imports. Without fast bins a free merges at once,
  // and a top past the trim threshold is cut back there and then. Small blocks still go
  // through the per-thread cache.
  ::mallopt(M_MXFAST, 0);
  // Left to itself the allocator raises its trim threshold to twice the largest block it has
  // unmapped (up to 64 MiB), so that every arena may keep a top of as much. 2 MiB keeps what a
  // reply thread reuses from one large reply to the next: at 128 KiB each reply's pages were
  // given back and faulted in again, and 8 clients listing a 1,000-node lab got 30% fewer
  // replies through.
  ::mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
  // Fixing one threshold fixes both; this one where it would have risen to at most. Lower, a
  // large reply would be mapped and unmapped each time, with the same cost.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void MemoryTrimmer::request() {
  if (scheduled_.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_, delay_);
  timer->async_wait([this, timer](const boost::system::error_code&) {
    // Cleared first: what is freed while this trim runs asks for the next one.
    scheduled_ = false;
    ::malloc_trim(0);
    ++trims_;
  });
}

}  // namespace service::api
