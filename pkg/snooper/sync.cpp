/*
 * Passes cancellation down a tree of contexts and provides a one-shot event. Cancelling sets a
 * flag, makes the eventfd readable and wakes blocked waiters, then does the same for each child
 * still alive. Parents hold their children weakly, so being listed there does not keep a context
 * alive.
 */
#include "pkg/snooper/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pkg::snooper {

Context::Context() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Context::~Context() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Context> Context::Root() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::Child() {
  auto child = std::shared_ptr<Context>(new Context());
  bool cancel_now = false;
  {
    std::lock_guard lock(mu_);
    // Drops the entries of destroyed children, so a long-lived parent's list does not grow with
    // every restart.
    std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
    if (cancelled_) {
      cancel_now = true;
    } else {
      children_.push_back(child);
    }
  }
  // A child of a cancelled parent is born cancelled, since the parent's own pass over its children
  // will not come again.
  if (cancel_now) child->Cancel();
  return child;
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
    const uint64_t one = 1;
    // Nothing here reads the counter back, so the descriptor stays readable for later polls.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return set_; });
}

}  // namespace pkg::snooper
