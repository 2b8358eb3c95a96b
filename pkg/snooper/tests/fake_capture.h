#pragma once
// A capture stand-in fed by the test: frames pushed to a device's queue are read by the real
// capture worker; the test can make reads fail and see the filter and whether it was closed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/snooper/capture.h"

namespace pkg::snooper::testing {

struct FakeWire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> frames;
  std::vector<std::string> filters;  // every filter set, in order
  std::string filter_error;          // SetFilter fails with this when not empty
  std::string read_error;            // reads fail with this when not empty
  bool closed = false;               // read with Closed() once a worker runs
  int opens = 0;

  void Push(std::vector<uint8_t> f) {
    {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
    }
    cv.notify_all();
  }
  size_t Pending() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  // The capture worker changes these from its own thread: tests read them through these.
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  int Opens() {
    std::lock_guard lock(mu);
    return opens;
  }
  std::vector<std::string> Filters() {
    std::lock_guard lock(mu);
    return filters;
  }
};

class FakeHandle final : public CaptureHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  ReadStatus Read(const Context& ctx, CapturedFrame& frame, std::string& err) override {
    std::unique_lock lock(w_->mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (true) {
      if (w_->closed) {
        err = "read on a closed handle";
        return ReadStatus::kError;
      }
      if (!w_->read_error.empty()) {
        err = w_->read_error;
        return ReadStatus::kError;
      }
      if (!w_->frames.empty()) {
        current_ = std::move(w_->frames.front());
        w_->frames.pop_front();
        frame.data = Bytes(current_);
        frame.wire_len = static_cast<uint32_t>(current_.size());
        return ReadStatus::kFrame;
      }
      if (ctx.Cancelled()) return ReadStatus::kCancelled;
      if (std::chrono::steady_clock::now() >= deadline) return ReadStatus::kTimeout;
      w_->cv.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  std::string SetFilter(const std::string& expr) override {
    std::lock_guard lock(w_->mu);
    if (!w_->filter_error.empty()) return w_->filter_error;
    w_->filters.push_back(expr);
    return {};
  }
  void Close() override {
    std::lock_guard lock(w_->mu);
    w_->closed = true;
  }

 private:
  std::shared_ptr<FakeWire> w_;
  std::vector<uint8_t> current_;
};

class FakeOpener final : public CaptureOpener {
 public:
  // The wire of a device; made on first use, replaced by a fresh one at each open.
  std::shared_ptr<FakeWire> Wire(const std::string& device) {
    std::lock_guard lock(mu_);
    auto& w = wires_[device];
    if (!w) w = std::make_shared<FakeWire>();
    return w;
  }
  void FailOpen(const std::string& device, std::string text) {
    std::lock_guard lock(mu_);
    open_failures_[device] = std::move(text);
  }
  std::unique_ptr<CaptureHandle> Open(const std::string& device, std::string* failure) override {
    std::shared_ptr<FakeWire> w;
    {
      std::lock_guard lock(mu_);
      if (auto it = open_failures_.find(device); it != open_failures_.end()) {
        *failure = it->second;
        return nullptr;
      }
      auto& slot = wires_[device];
      if (!slot || slot->closed) {
        auto fresh = std::make_shared<FakeWire>();
        if (slot) fresh->opens = slot->opens;
        slot = fresh;
      }
      w = slot;
    }
    {
      std::lock_guard lock(w->mu);
      ++w->opens;
    }
    return std::make_unique<FakeHandle>(w);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWire>> wires_;
  std::map<std::string, std::string> open_failures_;
};

// Polls cond every 5 ms for at most `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace pkg::snooper::testing
