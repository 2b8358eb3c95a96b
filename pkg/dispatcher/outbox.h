#pragma once
// The ordered send queue of one socket. Routing never writes to a socket itself: it queues the
// shared message here and returns at once, so one socket that stops reading holds up nobody but
// itself. A socket whose queue stays above a soft bound for longer than a grace period, or that
// reaches the hard bound at all, is given up: the outbox closes and reports it once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/dispatcher/message.h"

namespace pkg::dispatcher {

struct OutboxLimits {
  std::size_t soft_bytes = 4u << 20;
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
  std::size_t hard_bytes = 64u << 20;
};

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  // `wake` is called (outside the outbox's lock) when a message arrives while the writer waits.
  // `overflow` is called once, with a reason, when the outbox gives the socket up.
  Outbox(OutboxLimits limits, std::function<void()> wake,
         std::function<void(const std::string&)> overflow);

  // Thread-safe; never waits. False when the outbox is closed and the message was dropped.
  bool Push(MessagePtr m);
  bool Push(MessagePtr m, Clock::time_point now);

  // Writer side. Moves queued messages into `out` (up to about `max_bytes`, at least one) and
  // returns how many. When none is queued, returns 0 and marks the writer as waiting, so the
  // next Push calls `wake`.
  std::size_t Take(std::vector<MessagePtr>& out, std::size_t max_bytes);
  // The writer finished sending messages of `bytes` payload bytes that it had taken.
  void Done(std::size_t bytes);

  // Drops everything and refuses further messages. Idempotent.
  void Close();
  bool closed() const;
  // Bytes queued or taken and not yet sent.
  std::size_t pending_bytes() const;

 private:
  bool CheckBoundsLocked(Clock::time_point now, std::string& reason);
  void ClearLocked();  // drops every queued message and the memory that held them

  const OutboxLimits limits_;
  const std::function<void()> wake_;
  const std::function<void(const std::string&)> overflow_;

  mutable std::mutex mu_;
  // Queued messages are [head_, end) of queue_. Unlike a deque, an outbox that never queued
  // anything (most idle sockets) holds no memory, and an emptied one gives its memory back.
  std::vector<MessagePtr> queue_;
  std::size_t head_ = 0;
  std::size_t pending_ = 0;  // queued + in flight
  bool waiting_ = false;
  bool closed_ = false;
  bool over_ = false;
  Clock::time_point over_since_{};
};

}  // namespace pkg::dispatcher
