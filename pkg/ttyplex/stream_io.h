#pragma once
// StreamIO makes a non-blocking libvirt console stream readable, writable and closable for the
// console pumps.
//
// The stream's event callback runs on the libvirt event-loop thread. It receives at most
// kChunk bytes per readable event into the data buffer and wakes the waiting reader at once;
// it never waits for the reader. The data buffer is bounded: above kPauseAbove bytes the
// callback stops asking for readable events, and a Read that brings it below kResumeBelow asks
// again, so a held reader makes the guest's output wait instead of growing memory or dropping
// bytes.
//
// The end of the stream (end of file, a receive error, the service's stop or Close) is handed
// to the reader once, after the bytes received before it; every Read after that returns the
// same end at once. A local Close discards what is still buffered.
//
// Read and Write are for one reader and one writer task each; Close may come from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/ttyplex/libvirt_api.h"
#include "pkg/ttyplex/result.h"

namespace pkg::ttyplex {

namespace asio = boost::asio;

class StreamIO {
 public:
  static constexpr std::size_t kChunk = 16384;
  static constexpr std::size_t kPauseAbove = 1 << 20;
  static constexpr std::size_t kResumeBelow = 256 << 10;

  struct ReadResult {
    std::size_t n = 0;
    bool eof = false;    // the end of the stream
    std::string error;   // a receive failure (eof false)
    bool ended() const { return eof || !error.empty(); }
  };

  // Hands a task to the libvirt event-loop thread (or runs it at once when no loop runs).
  using LoopRunner = std::function<void(std::function<void()>)>;

  // Registers the readable callback; on failure the stream is released and the error returned.
  // Close releases the libvirt stream through `onLoop`: libvirt keeps (and never frees) a
  // callback that is removed while it is being dispatched, and on the loop thread none is.
  static Result<std::shared_ptr<StreamIO>> New(std::stop_token stop,
                                               const asio::any_io_executor& ex,
                                               std::unique_ptr<LibvirtStream> stream,
                                               LoopRunner onLoop = nullptr);
  ~StreamIO();
  StreamIO(const StreamIO&) = delete;
  StreamIO& operator=(const StreamIO&) = delete;

  // Waits for bytes or the end; at most buf.size() bytes per call.
  asio::awaitable<ReadResult> Read(std::span<char> buf);
  // Sends everything, waiting for the writable event whenever the stream would block.
  asio::awaitable<Result<std::size_t>> Write(std::span<const char> data);
  Error Close();

  // Whether the readable callback is currently switched off by the buffer bound.
  bool paused() const;
  std::size_t buffered() const;

  struct State;

 private:
  explicit StreamIO(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace pkg::ttyplex
