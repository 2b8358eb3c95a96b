#pragma once
// The daemon's life context: ended once (by a termination signal, or by a test), seen by the
// main thread's waits through an eventfd and by open HTTP requests through a stop token.
#include <chrono>
#include <stop_token>

namespace pkg::portkeep {

class Life {
 public:
  Life();
  ~Life();
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;

  // Safe from any thread, any number of times.
  void End();
  bool Ended() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }
  // Waits up to `d` (zero: does not wait); true when the life ended.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  std::stop_source stop_;
  int event_fd_ = -1;
};

}  // namespace pkg::portkeep
