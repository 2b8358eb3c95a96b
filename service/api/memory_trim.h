#pragma once
// Gives the allocator's free memory back to the system after requests that freed much of it (a
// large import, a removed lab): without it the heap keeps its high-water mark. The trim runs on a
// pool thread, a moment after it is asked for (the request's own body and reply go only once the
// reply is written), and asks that come meanwhile share it.
#include <atomic>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace service::api {

// Sets the process's allocator for a service that parses and writes documents of megabytes on
// several threads, so that an arena gives its free memory back as it frees; once, at start.
// Left alone when GLIBC_TUNABLES sets any malloc tunable.
void configure_allocator();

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
