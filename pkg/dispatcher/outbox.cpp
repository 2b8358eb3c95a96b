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
      queue_.clear();
      wake = true;  // let a waiting writer see the end
    }
  }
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
  while (!queue_.empty() && (n == 0 || bytes + queue_.front()->payload().size() <= max_bytes)) {
    bytes += queue_.front()->payload().size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++n;
  }
  if (n == 0 && !closed_) waiting_ = true;
  return n;
}

void Outbox::Done(std::size_t bytes) {
  std::lock_guard lk(mu_);
  pending_ = bytes > pending_ ? 0 : pending_ - bytes;
  if (pending_ <= limits_.soft_bytes) over_ = false;
}

void Outbox::Close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    wake = waiting_;
    waiting_ = false;
  }
  if (wake && wake_) wake_();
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
