/*
 * Moves console data between tasks and threads and records when a task has ended. Output goes
 * through a queue whose Push waits while it is full; input goes through a byte buffer under a
 * mutex, where a one-slot channel only wakes the reader and carries no bytes. A closed queue or
 * pipe shows as a false, empty or error result, not as an exception. The waits of EndSignal block
 * the calling thread, unlike the awaitable ones.
 */
#include "pkg/ttyplex/channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pkg::ttyplex {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<bool> UpstreamQueue::Push(MuxData d) {
  auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(d), kTuple);
  co_return !ec;
}

asio::awaitable<std::optional<MuxData>> UpstreamQueue::Pop() {
  auto [ec, d] = co_await ch_.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(d);
}

std::optional<MuxData> UpstreamQueue::TryPop() {
  std::optional<MuxData> out;
  ch_.try_receive([&](boost::system::error_code ec, MuxData d) {
    if (!ec) out = std::move(d);
  });
  return out;
}

Error InputPipe::TryWrite(std::string_view bytes) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error{"io: read/write on closed pipe"};
    if (bytes.empty()) return Error{};
    // buf_ never grows past room_, so the subtraction cannot wrap. With room 10 and 7 bytes
    // queued, 3 more fit and 4 are refused.
    if (bytes.size() > room_ - buf_.size()) return Error{"input queue full"};
    buf_.append(bytes);
  }
  // A failed send is ignored: the slot is then full, so a wake-up is already pending, or the
  // channel is closed.
  wake_.try_send(boost::system::error_code{});
  return Error{};
}

asio::awaitable<std::optional<std::string>> InputPipe::Read() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return std::nullopt;
      if (!buf_.empty()) {
        std::string out;
        out.swap(buf_);
        co_return out;
      }
    }
    // A wake-up may be left over from bytes an earlier Read took, so the loop checks the buffer
    // again.
    auto [ec] = co_await wake_.async_receive(kTuple);
    (void)ec;  // closed: the next turn sees closed_
  }
}

void InputPipe::CloseRead() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    buf_.clear();
  }
  wake_.close();
}

bool InputPipe::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t InputPipe::queued() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

asio::awaitable<void> Waker::Wait() {
  auto [ec] = co_await ch_.async_receive(kTuple);
  (void)ec;
}

void EndSignal::Report() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool EndSignal::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool EndSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done_; });
}

void EndSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

}  // namespace pkg::ttyplex
