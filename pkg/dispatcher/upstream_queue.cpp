/*
 * A bounded FIFO under one mutex, where a full queue makes Push discard a line rather than wait.
 * Pop takes from the front and new lines join at the back, so a replaced key loses its old place.
 * The mutex covers the queue and the counter, and logging happens after it is released.
 */
#include "pkg/dispatcher/upstream_queue.h"

#include <algorithm>

namespace pkg::dispatcher {

UpstreamQueue::UpstreamQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

UpstreamQueue::Pushed UpstreamQueue::Push(Upstream u) {
  std::unique_lock lk(mu_);
  if (queue_.size() < capacity_) {
    queue_.push_back(std::move(u));
    return Pushed::kQueued;
  }
  auto sameKey = [](const Key& k) { return [&k](const Upstream& p) { return p.id == k; }; };
  Pushed what = Pushed::kDropped;
  auto gone = std::find_if(queue_.begin(), queue_.end(), sameKey(u.id));
  if (gone != queue_.end()) {
    what = Pushed::kReplaced;
  } else {
    // A key with a later line of its own still pending loses nothing that matters.
    for (gone = queue_.begin(); gone != queue_.end(); ++gone) {
      // With A, B, A pending and C pushed, the first A goes.
      if (std::find_if(std::next(gone), queue_.end(), sameKey(gone->id)) != queue_.end()) break;
    }
    if (gone != queue_.end()) what = Pushed::kEvicted;
  }
  ++superseded_;
  // Copied before the erase invalidates gone and the move takes u's content.
  const Key lost = what == Pushed::kDropped ? u.id : gone->id;
  if (what != Pushed::kDropped) {
    queue_.erase(gone);
    queue_.push_back(std::move(u));
  }
  lk.unlock();
  fullLine_("progress line for {} not posted: {} lines wait for the controller already", KeyText(lost), capacity_);
  return what;
}

std::optional<Upstream> UpstreamQueue::Pop() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  Upstream u = std::move(queue_.front());
  queue_.pop_front();
  return u;
}

std::size_t UpstreamQueue::size() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::uint64_t UpstreamQueue::superseded() const {
  std::lock_guard lk(mu_);
  return superseded_;
}

}  // namespace pkg::dispatcher
