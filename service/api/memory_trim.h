#pragma once
// Gives the allocator's free memory back to the system after requests that freed much of it (a
// large import, a removed lab): without it the heap keeps its high-water mark. The trim runs on a
// pool thread, a moment after it is asked for (the request's own body and reply go only once the
// reply is written), and asks that come meanwhile share it.
#include <atomic>
#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace service::api {

// Sets the process's allocator for a service that reads and writes documents of megabytes on
// several threads; once, at start. Blocks of `large_block` bytes and more get mappings of their
// own, returned whole when freed, and every arena's free top goes back once it passes the
// allocator's trim threshold (128 KiB unless set otherwise).
void configure_allocator(std::size_t large_block = std::size_t{1} << 20);

class MemoryTrimmer {
 public:
  // `pool` runs the trims (not the loop: a trim walks the whole heap); it must outlive every
  // trim asked for (join it before this goes).
  explicit MemoryTrimmer(boost::asio::any_io_executor pool,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(200))
      : pool_(std::move(pool)), delay_(delay) {}
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Any thread.
  void request();
  // Trims done so far (tests).
  unsigned trims() const noexcept { return trims_.load(); }

 private:
  boost::asio::any_io_executor pool_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> scheduled_{false};
  std::atomic<unsigned> trims_{0};
};

}  // namespace service::api
