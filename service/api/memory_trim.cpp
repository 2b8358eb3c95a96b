#include "service/api/memory_trim.h"

#include <malloc.h>

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace service::api {

void configure_allocator(std::size_t large_block) {
  // Left to itself the allocator raises its mmap threshold to the size of every large block
  // freed (up to 32 MiB) and its trim threshold to twice that: after a few large documents,
  // blocks of megabytes come from the arenas and free tops of as much stay. Fixed thresholds
  // stop both rises (the trim threshold at the allocator's own starting value).
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block));
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // A pool thread's arena frees the many small nodes of a parsed document into fast bins,
  // which merge with nothing. malloc_trim merges them first, into the arena's top, and then
  // gives back the free pages inside each arena but never a thread arena's top: megabytes a
  // pool thread stayed resident after every large import. Without fast bins a free merges at
  // once, and a top that grows past the trim threshold is cut back there and then. Small
  // blocks still go through the per-thread cache; the loss of fast bins did not show in the
  // import timings.
  ::mallopt(M_MXFAST, 0);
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
