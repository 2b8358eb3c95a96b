/*
 * Keeps a map from device name to running capture and moves each device through start, restart and
 * stop. Starting puts the device in the map, opens its handle, installs the filter built from the
 * OUIs and then starts its threads; stopping cancels, waits, joins and closes in that order. The
 * lifecycle calls hold lifecycle_mu_ throughout but take mu_ only briefly, never across a wait,
 * because the callback given to the workers needs mu_ to remove a device.
 */
#include "pkg/snooper/snooper.h"

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;

Snooper::Snooper(SnooperConfig config, std::shared_ptr<Context> daemon, std::unique_ptr<CaptureOpener> opener,
                 const Clock& clock)
    : config_(std::move(config)), daemon_(std::move(daemon)), opener_(std::move(opener)), clock_(clock) {
  if (config_.filter_oui) ouis_ = DecodeOuis(*config_.filter_oui);
}

Snooper::~Snooper() { Shutdown(); }

std::vector<Oui> Snooper::ouis() const {
  std::lock_guard lock(mu_);
  return ouis_;
}

std::vector<std::string> Snooper::DeviceNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, dev] : devices_) out.push_back(name);
  return out;
}

std::shared_ptr<Device> Snooper::GetDevice(const std::string& name) const {
  KLOG_V(2, "Get device info struct for {}", name);
  std::lock_guard lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second;
}

// A worker may report the end of a device whose name has since been taken by a new one; comparing
// the pointer keeps the new entry in place. A null which removes whatever stands under the name.
void Snooper::DeleteDeviceInfo(const std::string& name, Device* which) {
  KLOG_V(2, "Delete device info for {}", name);
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end() || (which && it->second.get() != which)) return;
    // The moved pointer keeps the device alive past the erase, so Stop can run without mu_.
    dev = std::move(it->second);
    devices_.erase(it);
  }
  dev->Stop();
}

std::string Snooper::SetBPFFilter(Device& dev, const std::vector<Oui>& ouis) {
  const std::string filter = BuildFilter(ouis);
  KLOG_V(1, "PCAP filter: {}", filter);
  CaptureHandle* h = dev.handle();
  return h ? h->SetFilter(filter) : std::string("no capture handle");
}

void Snooper::StartWorker(const std::shared_ptr<Device>& dev, const std::vector<Oui>& ouis) {
  Device::StartThreads(dev, ouis, config_.hold_time, clock_,
                       [this](Device* d) { DeleteDeviceInfo(d->name(), d); });
}

std::string Snooper::StartDevice(const std::string& name) {
  KLOG_V(1, "start a snooper for device {}", name);
  std::lock_guard life(lifecycle_mu_);
  std::shared_ptr<Device> dev;
  std::vector<Oui> ouis;
  {
    std::lock_guard lock(mu_);
    if (devices_.count(name)) return fmt::format("already running on device {}", name);
    dev = std::make_shared<Device>(name, config_.max_pps, clock_, daemon_->Child());
    // Entered before the handle is opened, so the name is taken at once; GetDevice can return this
    // device while it has no handle yet.
    devices_.emplace(name, dev);
    ouis = ouis_;
  }
  KLOG_V(2, "Add new device info for {}", name);

  auto fail = [&](std::string text) {
    log::Error("{}", text);
    dev->CloseHandle();
    DeleteDeviceInfo(name, dev.get());
    dev->done()->Set();  // a stop that waits for this device returns
    return text;
  };
  std::string failure;
  auto handle = opener_->Open(name, &failure);
  if (!handle) return fail(failure);
  dev->SetHandle(std::move(handle));
  if (std::string err = SetBPFFilter(*dev, ouis); !err.empty()) {
    return fail(fmt::format("set PCAP ether src filter: {}", err));
  }
  log::Info("Done with PCAP setup");
  StartWorker(dev, ouis);
  return {};
}

// The handle is closed last: closing it while the capture thread may still be reading would free
// the libpcap state under it.
void Snooper::StopAndRelease(const std::shared_ptr<Device>& dev) {
  dev->Stop();
  dev->done()->Wait();
  dev->JoinThreads();
  dev->CloseHandle();
}

bool Snooper::StopDevice(const std::string& name) {
  KLOG_V(1, "Stop address snooper on device {}", name);
  std::lock_guard life(lifecycle_mu_);
  auto dev = GetDevice(name);
  if (!dev) return false;
  StopAndRelease(dev);
  DeleteDeviceInfo(name, dev.get());
  return true;
}

void Snooper::StopAll() {
  KLOG_V(1, "stop all address snoopers");
  std::lock_guard life(lifecycle_mu_);
  std::map<std::string, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mu_);
    // With the map empty, a worker that ends finds no entry in DeleteDeviceInfo and returns at
    // once.
    devices.swap(devices_);
  }
  // Stopping all devices first lets them wind down side by side, so the waits below overlap
  // instead of adding up.
  for (auto& [name, dev] : devices) dev->Stop();
  for (auto& [name, dev] : devices) StopAndRelease(dev);
}

std::optional<std::string> Snooper::SetOuis(const std::vector<std::string>& texts) {
  std::vector<Oui> next;
  for (const auto& t : texts) {
    std::string err;
    auto o = GetOuiBytes(t, &err);
    if (!o) return err;
    next.push_back(*o);
  }
  std::lock_guard life(lifecycle_mu_);
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mu_);
    ouis_ = next;
    for (const auto& [name, dev] : devices_) devices.push_back(dev);
  }
  for (const auto& dev : devices) {
    KLOG_V(2, "Stopping {}", dev->name());
    dev->context()->Cancel();
    dev->done()->Wait();
    dev->JoinThreads();
    if (dev->failed) continue;  // its capture broke and it left the map on its own
    KLOG_V(2, "Starting {}", dev->name());
    // A cancelled context stays cancelled, so the restart needs a fresh child. The capture handle
    // is not reopened here and only gets a new filter.
    dev->Renew(daemon_->Child());
    if (std::string err = SetBPFFilter(*dev, next); !err.empty()) {
      log::Error("Setting filter failed for {}: {}", dev->name(), err);
      dev->CloseHandle();
      DeleteDeviceInfo(dev->name(), dev.get());
      dev->done()->Set();
      continue;
    }
    StartWorker(dev, next);
  }
  return std::nullopt;
}

// Also run by the destructor; a second call finds the map empty unless a device was started in
// between.
void Snooper::Shutdown() {
  std::lock_guard life(lifecycle_mu_);
  std::map<std::string, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mu_);
    devices.swap(devices_);
  }
  for (auto& [name, dev] : devices) {
    log::Info("Shutting down device {}", name);
    dev->context()->Cancel();
    dev->done()->Wait();
    dev->JoinThreads();
    dev->CloseHandle();
  }
}

}  // namespace pkg::snooper
