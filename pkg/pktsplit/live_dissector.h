#pragma once
// The live dissector of a capture: a child program fed through a bounded buffer by a writer
// thread of its own, and a reader thread that cuts its PSML output into summary messages.
//
// Order per capture: every summary row, then the end-of-capture marker (the bare key), then
// the stop request. When the buffer overflows (the dissector or the dispatcher link cannot keep
// up), the dissector is cut off: its input is closed, it finishes what it had, and the marker
// and stop request follow as usual; the file still gets every payload.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/pktsplit/intake.h"

namespace pkg::pktsplit {

// Packet summary messages on their way to the dispatcher link. Producers wait while it is
// full (the link is down or slow); Close() releases them and refuses everything after.
class SummaryQueue {
 public:
  explicit SummaryQueue(std::size_t capacity) : capacity_(capacity) {}
  // False once closed.
  bool Push(std::string msg);
  // The next message, or nullopt at the deadline or once closed and empty.
  std::optional<std::string> Pop(std::chrono::steady_clock::time_point deadline);
  void Close();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

struct DissectorOptions {
  std::string program = "/usr/bin/tshark";
  std::vector<std::string> args = {"-Qnl", "-i", "-", "-T", "psml"};
  std::optional<uid_t> uid;  // run the dissector as this user
  std::optional<gid_t> gid;
  std::vector<std::string> env;  // empty: ours
  std::size_t buffer_bytes = 16 << 20;  // per capture, before the cut-off
  std::size_t max_live = 256;           // dissectors running at once
};

// Starts the live dissectors and counts them.
class LiveDissectors : public std::enable_shared_from_this<LiveDissectors> {
 public:
  using StopFn = std::function<void(const pkg::kit::Uuid&)>;
  LiveDissectors(DissectorOptions opts, std::shared_ptr<SummaryQueue> queue, StopFn stop);

  std::unique_ptr<Dissector> Start(const pkg::kit::Uuid& key, std::string& error);
  std::size_t live() const { return live_.load(); }
  // Waits until no dissector runs; false at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  struct Run;

 private:
  friend struct Run;
  const DissectorOptions opts_;
  const std::shared_ptr<SummaryQueue> queue_;
  const StopFn stop_;
  std::atomic<std::size_t> live_{0};
  mutable std::mutex idle_mu_;
  mutable std::condition_variable idle_cv_;
};

}  // namespace pkg::pktsplit
