#pragma once
// One watched device: its capture handle, address table, capture worker and expiry task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/snooper/capture.h"
#include "pkg/snooper/clock.h"
#include "pkg/snooper/sync.h"
#include "pkg/snooper/table.h"

namespace pkg::snooper {

class Device {
 public:
  Device(std::string name, int64_t max_pps, const Clock& clock, std::shared_ptr<Context> ctx)
      : name_(std::move(name)), max_pps_(max_pps), table_(name_, clock), ctx_(std::move(ctx)),
        done_(std::make_shared<Event>()) {}
  // Joins the device's threads (a thread that drops the last reference detaches itself) and
  // closes the capture handle.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  int64_t max_pps() const { return max_pps_; }
  AddressTable& table() { return table_; }

  std::shared_ptr<Context> context() const;
  std::shared_ptr<Event> done() const;
  // A new context and completion signal for the next start of the worker (OUI restart).
  void Renew(std::shared_ptr<Context> ctx);
  // Cancels the device's context; logs when it was still running.
  void Stop();

  void SetHandle(std::unique_ptr<CaptureHandle> h);
  CaptureHandle* handle() const { return handle_.get(); }
  // Closes the capture handle; safe to call more than once. Only once no worker reads it.
  void CloseHandle();

  // Starts the capture worker and, when hold_seconds > 0, the expiry task for the current
  // context. on_capture_error removes the device from its owner after a failed read.
  static void StartThreads(const std::shared_ptr<Device>& dev, std::vector<Oui> ouis, int64_t hold_seconds,
                           const Clock& clock, std::function<void(Device*)> on_capture_error);
  // Waits for the threads of the last start (the context must be cancelled first).
  void JoinThreads();

  // Set by the worker when the capture failed; such a device is never restarted.
  std::atomic<bool> failed{false};

 private:
  const std::string name_;
  const int64_t max_pps_;
  AddressTable table_;
  mutable std::mutex mu_;  // guards ctx_, done_, handle_ replacement and the thread objects
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Event> done_;
  std::unique_ptr<CaptureHandle> handle_;
  std::thread worker_, expiry_;
};

// The capture worker loop. It reads until ctx is cancelled or the capture fails, handles at most
// max_pps reads per one-second window, and raises done at its end.
void CaptureWorker(Device& dev, const Context& ctx, Event& done, std::vector<Oui> ouis, const Clock& clock,
                   const std::function<void(Device*)>& on_capture_error);

// The expiry loop: every ExpiryPeriodSeconds(hold) it sweeps the table, until ctx is cancelled.
void ExpireEntries(Device& dev, const Context& ctx, int64_t hold_seconds, const Clock& clock);

}  // namespace pkg::snooper
