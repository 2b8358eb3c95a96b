#pragma once
// Cancellation contexts and one-shot signals shared by the device threads and the API.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pkg::snooper {

// A cancellable context. Children derive from a parent and are cancelled with it. Besides a
// blocking wait, it offers an eventfd that becomes readable once cancelled, so a capture thread
// can poll on its capture descriptor and on the context together.
class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> Root();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::shared_ptr<Context> Child();
  void Cancel();
  bool Cancelled() const;
  // Waits until cancelled or d has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  int fd() const { return fd_; }

 private:
  Context();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int fd_ = -1;
  std::vector<std::weak_ptr<Context>> children_;
};

// One-shot signal: raising never blocks, every wait returns once it is raised.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace pkg::snooper
