#pragma once
// The small synchronisation pieces of the console pumps: the bounded upstream queue, the input
// pipe, the wake-up a libvirt callback gives a waiting pump, and the recorded end of a pump.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/kit/uuid.h"
#include "pkg/ttyplex/result.h"

namespace pkg::ttyplex {

namespace asio = boost::asio;

// One chunk of console output on its way to the dispatcher.
struct MuxData {
  std::string message;
  kit::Uuid id;  // console key
};

// A task's one report of its end to whoever waits for it on a buffered channel. Never lost:
// a receive that a wait beside it cancelled leaves the channel refusing try_send until the
// next receive starts (Boost 1.81 puts it back to "no room" instead of "buffer"), so the report
// waits in the channel for that receive rather than being tried once.
template <typename Channel, typename... Args>
void SendEndReport(Channel& ch, Args&&... args) {
  ch.async_send(boost::system::error_code{}, std::forward<Args>(args)..., asio::detached);
}

// The only channel from the reader pumps to the dispatcher link. Bounded: a stalled link holds
// the pumps rather than the queue growing. Every call is safe from any thread.
class UpstreamQueue {
 public:
  static constexpr std::size_t kRoom = 100;
  explicit UpstreamQueue(const asio::any_io_executor& ex) : ch_(ex, kRoom) {}

  // Waits for room; false once the queue is closed (the service stops).
  asio::awaitable<bool> Push(MuxData d);
  // Waits for a chunk; none once the queue is closed.
  asio::awaitable<std::optional<MuxData>> Pop();
  // A chunk that is ready now, without waiting.
  std::optional<MuxData> TryPop();
  // Ends every wait, present and future.
  void Close() { ch_.close(); }
  // For a wait beside others (the dispatcher link waits for a chunk or its connection's end).
  auto& channel() { return ch_; }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, MuxData)> ch_;
};

// The console input pipe: a bounded queue of console input between the dispatcher link and the
// console's writer pump. The link appends without waiting, so a console whose guest does not
// take input holds up nobody but itself; what does not fit is refused whole.
class InputPipe {
 public:
  static constexpr std::size_t kRoom = 256 * 1024;
  explicit InputPipe(const asio::any_io_executor& ex, std::size_t room = kRoom)
      : room_(room), wake_(ex, 1) {}

  // The link side; any thread, never waits. Fails with "io: read/write on closed pipe" once the
  // reading end is closed, and with "input queue full" when the bytes do not fit.
  Error TryWrite(std::string_view bytes);
  // TryWrite for callers on a coroutine.
  asio::awaitable<Error> Write(std::string bytes) { co_return TryWrite(bytes); }
  // The writer pump's side: everything queued, waiting while nothing is; none once closed.
  asio::awaitable<std::optional<std::string>> Read();
  // Closes the reading end: queued bytes are dropped, later writes fail, a pending read ends.
  void CloseRead();
  bool closed() const;
  std::size_t queued() const;

 private:
  const std::size_t room_;
  mutable std::mutex mu_;
  std::string buf_;     // under mu_
  bool closed_ = false;  // under mu_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A wake-up that is never lost: Notify from any thread (never blocks); a Wait that starts after
// a Notify returns at once. Several Notify calls before one Wait count as one.
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> Wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// A recorded end: the party that ends never waits for anybody to take it; any number of
// waiters see it, before or after.
class EndSignal {
 public:
  void Report();
  bool Done() const;
  // True when the end was reported within the time.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace pkg::ttyplex
