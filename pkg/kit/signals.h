#pragma once
// Process signals for the daemons: SIGPIPE ignored process-wide (writes use MSG_NOSIGNAL or get
// EPIPE), and the stop signals each daemon names, waited for by the main thread.
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace pkg::kit {

void IgnoreSigpipe();

// The name Go programs print for a signal: "interrupt", "terminated", "hangup", "quit", ...
std::string SignalName(int sig);

// Catches the given signals from construction on (install it early in main, before other threads
// start). Only one instance may catch a given signal at a time; constructing a second one for the
// same signal throws std::logic_error. The destructor restores the default dispositions.
class StopSignals {
 public:
  explicit StopSignals(std::initializer_list<int> sigs);
  explicit StopSignals(std::vector<int> sigs);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the signals arrives (returns it) or Cancel is called (returns 0).
  int Wait();
  // As Wait, with a bound; none when the time ran out.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // The next signal already received, without waiting.
  std::optional<int> Poll();
  // Readable when a signal came or Cancel was called (for event loops); then call Poll.
  int fd() const { return pipe_[0]; }
  // Safe from any thread: makes Wait return 0.
  void Cancel();
  bool Cancelled() const;
  // Restores the default dispositions, so a second signal ends the process at once.
  void StopCatching();

 private:
  std::vector<int> sigs_;
  int pipe_[2] = {-1, -1};
  bool catching_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace pkg::kit
