/*
 * Runs the two threads of a watched device: one reads, decodes and learns from frames under a
 * per-second limit, the other sweeps old entries from the address table. Both follow the context
 * and completion event that were current when they started. The thread closures share ownership of
 * the device, so dropping the outside references does not end it while they run; the context has
 * to be cancelled. A restart goes through Stop, JoinThreads, Renew and then StartThreads, with the
 * capture handle in place before the worker starts.
 */
#include "pkg/snooper/device.h"

#include <chrono>

#include "pkg/kit/log.h"
#include "pkg/snooper/analysis.h"
#include "pkg/snooper/decoder.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;

namespace {

void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // the thread itself dropped the last reference; it ends right after this
  } else {
    t.join();
  }
}

}  // namespace

Device::~Device() {
  if (ctx_) ctx_->Cancel();
  JoinOrDetach(worker_);
  JoinOrDetach(expiry_);
  // Comes after the joins, so no worker can still be reading the handle.
  CloseHandle();
}

std::shared_ptr<Context> Device::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

std::shared_ptr<Event> Device::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Device::Renew(std::shared_ptr<Context> ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  // The old event may already be raised by the previous worker, so the next run needs a fresh one.
  done_ = std::make_shared<Event>();
}

void Device::Stop() {
  auto ctx = context();
  if (ctx && !ctx->Cancelled()) {
    log::Info("Stop snooper for device {}", name_);
    ctx->Cancel();
  }
}

void Device::SetHandle(std::unique_ptr<CaptureHandle> h) {
  std::lock_guard lock(mu_);
  handle_ = std::move(h);
}

void Device::CloseHandle() {
  std::unique_ptr<CaptureHandle> h;
  {
    std::lock_guard lock(mu_);
    // Moving the handle out under the lock makes a second call find null, and Close runs without
    // the lock held.
    h = std::move(handle_);
  }
  if (h) h->Close();
}

void Device::StartThreads(const std::shared_ptr<Device>& dev, std::vector<Oui> ouis, int64_t hold_seconds,
                          const Clock& clock, std::function<void(Device*)> on_capture_error) {
  std::lock_guard lock(dev->mu_);
  auto ctx = dev->ctx_;
  auto done = dev->done_;
  // Assigning to a std::thread that is still joinable terminates the program, so JoinThreads must
  // come before another start. The clock is captured by reference and must outlive both threads.
  dev->worker_ = std::thread([dev, ctx, done, ouis = std::move(ouis), &clock, cb = std::move(on_capture_error)] {
    CaptureWorker(*dev, *ctx, *done, ouis, clock, cb);
  });
  if (hold_seconds > 0) {
    dev->expiry_ = std::thread([dev, ctx, hold_seconds, &clock] { ExpireEntries(*dev, *ctx, hold_seconds, clock); });
  }
}

void Device::JoinThreads() {
  // The threads are joined outside the lock because a failing worker takes mu_ in CloseHandle;
  // waiting with it held would deadlock.
  std::thread w, e;
  {
    std::lock_guard lock(mu_);
    w = std::move(worker_);
    e = std::move(expiry_);
  }
  JoinOrDetach(w);
  JoinOrDetach(e);
}

void CaptureWorker(Device& dev, const Context& ctx, Event& done, std::vector<Oui> ouis, const Clock& clock,
                   const std::function<void(Device*)>& on_capture_error) {
  ParsedLayers layers(std::move(ouis));
  CaptureHandle* handle = dev.handle();
  const int64_t max_pps = dev.max_pps();
  SteadyTime window_end = clock.Steady() + std::chrono::seconds(1);
  int64_t count = 0;
  CapturedFrame frame;
  std::string err;
  while (true) {
    if (ctx.Cancelled()) break;
    if (clock.Steady() >= window_end) {
      if (count > max_pps && log::V(2)) log::Warning("We were above max. PPS in the last interval (1s)");
      // The new window counts from now, not from the old end, so a long blocking read leaves no
      // backlog of expired windows.
      window_end = clock.Steady() + std::chrono::seconds(1);
      count = 0;
      continue;
    }
    const ReadStatus st = handle ? handle->Read(ctx, frame, err) : ReadStatus::kError;
    if (st == ReadStatus::kCancelled) continue;
    // Timeouts and errors count too: with max_pps 1000, the 1001st read of a window is the first
    // one dropped.
    ++count;
    if (count > max_pps) continue;  // the surplus of the window is read and dropped unseen
    if (st == ReadStatus::kTimeout) continue;
    if (st == ReadStatus::kError) {
      log::Error("PCAP handle error on {} with {}", dev.name(), handle ? err : "no capture handle");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Set before the callback, so the owner already sees the device as failed when it is told.
      dev.failed = true;
      on_capture_error(&dev);
      // Nothing reads the handle any more: release its descriptor now.
      dev.CloseHandle();
      done.Set();
      return;
    }
    KLOG_V(5, "Read {} ({}) bytes on {}", frame.data.size(), frame.wire_len, dev.name());
    if (const char* e = layers.Decode(frame.data)) {
      log::Error("Can't decode layers{}", e);
      continue;
    }
    Analyze(layers);
    KLOG_V(5, "count: {}, found: {}, DHCP: {}", count, layers.found, layers.dhcp);
    dev.table().Learn(layers);
  }
  KLOG_V(2, "Snooper done on device {}", dev.name());
  done.Set();
}

void ExpireEntries(Device& dev, const Context& ctx, int64_t hold_seconds, const Clock& clock) {
  const int64_t period = ExpiryPeriodSeconds(hold_seconds);
  KLOG_V(1, "Starting expiry routine for {}, every {}s", dev.name(), period);
  while (!ctx.WaitFor(std::chrono::seconds(period))) {
    KLOG_V(5, "Expiry routine, timer fired for {}", dev.name());
    dev.table().Sweep(clock.Now(), hold_seconds);
  }
  KLOG_V(2, "Expiry routine, stopping, {}", dev.name());
}

}  // namespace pkg::snooper
