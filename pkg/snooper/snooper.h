#pragma once
// The address learner: the map of watched devices and their lifecycle (start, stop, stop all,
// restart after an OUI change, shut-down).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/snooper/capture.h"
#include "pkg/snooper/clock.h"
#include "pkg/snooper/config.h"
#include "pkg/snooper/device.h"
#include "pkg/snooper/sync.h"

namespace pkg::snooper {

class Snooper {
 public:
  // daemon: the context every device context derives from (cancelled on a stop signal).
  Snooper(SnooperConfig config, std::shared_ptr<Context> daemon, std::unique_ptr<CaptureOpener> opener,
          const Clock& clock = SystemClock());
  ~Snooper();  // stops every device
  Snooper(const Snooper&) = delete;
  Snooper& operator=(const Snooper&) = delete;

  const SnooperConfig& config() const { return config_; }
  std::vector<Oui> ouis() const;
  const std::shared_ptr<Context>& daemon_context() const { return daemon_; }

  // Starts capturing on a device; returns the failure text, empty on success.
  std::string StartDevice(const std::string& name);
  // Stops a device, waits for its worker and closes its handle; false when it is not watched.
  bool StopDevice(const std::string& name);
  // Stops every device, waits for the workers and closes the handles.
  void StopAll();
  // Decodes the OUI texts; on the first failure returns its error and changes nothing. Else the
  // list replaces the OUIs in force and every device restarts with the new filter.
  std::optional<std::string> SetOuis(const std::vector<std::string>& texts);
  // Shut-down: every remaining device is stopped, waited for and its handle closed.
  void Shutdown();

  std::vector<std::string> DeviceNames() const;
  std::shared_ptr<Device> GetDevice(const std::string& name) const;

 private:
  // Removes a device (only this very one) from the map and cancels its context.
  void DeleteDeviceInfo(const std::string& name, Device* which);
  void StartWorker(const std::shared_ptr<Device>& dev, const std::vector<Oui>& ouis);
  std::string SetBPFFilter(Device& dev, const std::vector<Oui>& ouis);
  void StopAndRelease(const std::shared_ptr<Device>& dev);

  const SnooperConfig config_;
  const std::shared_ptr<Context> daemon_;
  const std::unique_ptr<CaptureOpener> opener_;
  const Clock& clock_;

  // Serialises start, stop, stop-all, OUI restart and shut-down, so a restart never meets a
  // start or stop of the same device halfway. Workers never take it.
  std::mutex lifecycle_mu_;
  mutable std::mutex mu_;  // the daemon mutex: guards devices_ and ouis_
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::vector<Oui> ouis_;
};

}  // namespace pkg::snooper
