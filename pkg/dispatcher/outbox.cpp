/*
 * Queues shared messages for one writer, which takes a batch, sends it and reports it with Done.
 * Bytes stay pending from Push until Done, so messages taken but unsent still weigh on the limits.
 * An empty Take arms one wake-up, which the next Push or Close uses up. Bounds are checked only in
 * Push, and closing is final.
 */
#include "pkg/dispatcher/outbox.h"

#include <fmt/format.h>

namespace pkg::dispatcher {

Outbox::Outbox(OutboxLimits limits, std::function<void()> wake,
               std::function<void(const std::string&)> overflow)
    : limits_(limits), wake_(std::move(wake)), overflow_(std::move(overflow)) {}

bool Outbox::Push(MessagePtr m) { return Push(std::move(m), Clock::now()); }

bool Outbox::Push(MessagePtr m, Clock::time_point now) {
  bool wake = false;
  std::string reason;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    pending_ += m->payload().size();
    queue_.push_back(std::move(m));
    if (waiting_) {
      waiting_ = false;
      wake = true;
    }
    if (CheckBoundsLocked(now, reason)) {
      closed_ = true;
      ClearLocked();
      wake = true;  // let a waiting writer see the end
    }
  }
  // Both callbacks run after the lock is released, so they can call back into the outbox without
  // deadlocking on its non-recursive mutex.
  if (!reason.empty() && overflow_) overflow_(reason);
  if (wake && wake_) wake_();
  return reason.empty();
}

bool Outbox::CheckBoundsLocked(Clock::time_point now, std::string& reason) {
  if (pending_ >= limits_.hard_bytes) {
    reason = fmt::format("{} bytes queued, over the limit of {}", pending_, limits_.hard_bytes);
    return true;
  }
  if (pending_ <= limits_.soft_bytes) {
    over_ = false;
    return false;
  }
  if (!over_) {
    over_ = true;
    over_since_ = now;
    return false;
  }
  // With the default limits, a push exactly 5 s after the queue went over 4 MiB still passes; one
  // at 5.1 s closes the outbox.
  if (now - over_since_ > limits_.grace) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - over_since_).count();
    reason = fmt::format("{} bytes queued, over {} for {} ms", pending_, limits_.soft_bytes, ms);
    return true;
  }
  return false;
}

std::size_t Outbox::Take(std::vector<MessagePtr>& out, std::size_t max_bytes) {
  std::lock_guard lk(mu_);
  std::size_t n = 0, bytes = 0;
  // The first message goes whatever its size, or one above max_bytes would block the queue. With
  // max_bytes 100 and payloads 60, 30 and 20, two are taken.
  while (head_ < queue_.size() && (n == 0 || bytes + queue_[head_]->payload().size() <= max_bytes)) {
    bytes += queue_[head_]->payload().size();
    out.push_back(std::move(queue_[head_]));
    ++head_;
    ++n;
  }
  if (head_ == queue_.size()) {
    ClearLocked();
  } else if (head_ >= 64 && head_ * 2 >= queue_.size()) {
    // Taken messages leave the front in steps that at least halve the vector: linear in all.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  // A closed outbox also returns 0 but arms no wake-up; closed() tells the two apart.
  if (n == 0 && !closed_) waiting_ = true;
  return n;
}

void Outbox::Done(std::size_t bytes) {
  std::lock_guard lk(mu_);
  // Clamped at zero, as the unsigned count would otherwise wrap to a huge value.
  pending_ = bytes > pending_ ? 0 : pending_ - bytes;
  if (pending_ <= limits_.soft_bytes) over_ = false;
}

void Outbox::Close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ClearLocked();
    wake = waiting_;
    waiting_ = false;
  }
  if (wake && wake_) wake_();
}

void Outbox::ClearLocked() {
  // A few slots are kept for the next message of a socket in use; more go back.
  if (queue_.capacity() > 8) {
    std::vector<MessagePtr>().swap(queue_);
  } else {
    queue_.clear();
  }
  head_ = 0;
}

bool Outbox::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t Outbox::pending_bytes() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace pkg::dispatcher
