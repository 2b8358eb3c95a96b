// Device control: start and stop listeners by device, node, lab or all enabled labs, and the
// `run` command's table.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/texttable.h"
#include "pkg/riveduda/riveduda.h"

namespace pkg::riveduda {

namespace klog = kit::log;

namespace {

std::string NotFound(const std::string& what) { return "element not found (" + what + ")"; }

// st may be null when the caller wants no report; the error is then dropped here, so callers log
// it themselves where it matters.
void Add(RequestStatus* st, std::string code, std::string message, std::string details) {
  if (st) st->errors.push_back({std::move(code), std::move(message), std::move(details)});
}

// The key of running_ and starting_. Whoever looks a listener up must build the path here, from
// ids and not from labels or titles.
std::string DevicePath(const std::string& lab, const std::string& node, int kind) {
  return fmt::format("{}/{}/{}", lab, node, DeviceName(kind));
}

// Node ids of a lab ordered by label.
std::vector<std::string> NodesByLabel(const LabDetail& lab) {
  // Sorting pairs breaks ties by id: two nodes labelled "r1" with ids "n2" and "n0" come out as
  // n0, n2.
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& [id, n] : lab.nodes) v.emplace_back(n.label, id);
  std::sort(v.begin(), v.end());
  std::vector<std::string> ids;
  for (auto& [label, id] : v) ids.push_back(id);
  return ids;
}

}  // namespace

// Creates the pool on first use. It takes device_mu_ itself, so startStopDevice calls it with that
// lock released.
ListenerPool& Riveduda::pool() {
  std::lock_guard lk(device_mu_);
  if (!pool_) pool_ = std::make_unique<ListenerPool>(2);
  return *pool_;
}

void Riveduda::SetBridgeStarter(std::function<BridgeStarter(int, std::string, std::string)> f) {
  bridge_factory_ = std::move(f);
}

// Returns a copy taken under the lock; devices may start or stop as soon as it is returned.
std::vector<std::string> Riveduda::RunningDevices() {
  std::lock_guard lk(device_mu_);
  std::vector<std::string> v;
  for (const auto& [path, pc] : running_) v.push_back(path);
  return v;
}

// Stopping happens in one locked step. Starting has three: reserve the path under device_mu_,
// fetch the key and open the listener without the lock, then publish the result under it. Failures
// go to st and the log, while a disabled device is only logged.
void Riveduda::startStopDevice(const std::string& lab_id, const std::string& node_id, int kind,
                               int64_t port, bool start, RequestStatus* st) {
  if (klog::V(3))
    klog::Info("startStopDevice {}/{}/{}/{} (start={})", lab_id, node_id, DeviceName(kind), port, start);
  const std::string path = DevicePath(lab_id, node_id, kind);
  // Points into labs_ and is used until the end of the call, so the map must not be replaced
  // meanwhile.
  DeviceInfo* dev = nullptr;
  if (auto l = labs_.find(lab_id); l != labs_.end()) {
    if (auto n = l->second.nodes.find(node_id); n != l->second.nodes.end()) {
      for (auto& d : n->second.devices) {
        if (d.kind == kind) {
          dev = &d;
          break;
        }
      }
    }
  }
  if (!dev) {
    const std::string details = fmt::format("{}: {}", path, NotFound(path));
    klog::Error("Can't find device in node of lab: {}", details);
    Add(st, "203", "Can't find device in node of lab", details);
    return;
  }

  if (!start) {
    if (klog::V(3)) klog::Info("stopping device");
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the listener is freed with the mutex already released.
    std::shared_ptr<ProcControl> pc;
    std::lock_guard lk(device_mu_);
    // Stopping a device that has no listener changes nothing and reports no error.
    if (auto it = running_.find(path); it != running_.end()) {
      pc = it->second;
      running_.erase(it);
      pc->Close();
      dev->running = false;
      dev->status.clear();
      dev->last_error.clear();
    }
    return;
  }

  // Checking and reserving the path is one step, so one device never gets two listeners.
  {
    std::lock_guard lk(device_mu_);
    if (!dev->enabled) {
      klog::Warning("Device is not enabled: {}/{}/{}", lab_id, node_id, DeviceName(kind));
      return;
    }
    // starting_ covers the gap in which another call has reserved the path but has not yet put its
    // listener into running_.
    if (dev->running || running_.count(path) || starting_.count(path)) {
      klog::Warning("{}: {}", path, "Device is already running");
      Add(st, "205", "Device is already running", path);
      return;
    }
    starting_[path] = true;
    // Zero or a negative port keeps the stored one. A new port is stored before the start is
    // tried, so it remains even if the start fails.
    if (port > 0 && port != dev->listen_port) {
      if (klog::V(3)) klog::Info("port updated {} -> {}", dev->listen_port, port);
      dev->listen_port = port;
    }
  }
  // Gives the reservation back on an early exit; without it each later start would be refused with
  // "205". The code after Open erases the entry itself because it already holds the lock.
  auto release = [&] {
    std::lock_guard lk(device_mu_);
    starting_.erase(path);
  };

  std::string key;
  if (Status s = getAccessKey(kind, lab_id, node_id, &key); !s.ok()) {
    const std::string details = fmt::format("{}: {}", path, s.error);
    klog::Error("Can't get access key: {}", details);
    Add(st, "206", "Can't get access key", details);
    release();
    return;
  }
  int64_t listen_port = 0;
  {
    std::lock_guard lk(device_mu_);
    // Copied once under the lock, so the port that is opened and the one named in the status are
    // the same.
    listen_port = dev->listen_port;
    if (klog::V(3))
      klog::Info("key {} {}, enabled: {}, listen: {}, status: {}", key, DeviceName(kind),
                 dev->enabled, listen_port, dev->last_error.empty() ? "OK" : dev->last_error);
  }
  // With no factory set, the pool receives an empty starter.
  BridgeStarter starter = bridge_factory_ ? bridge_factory_(kind, key, path) : BridgeStarter{};
  auto pc = pool().Open(config().listen_address, listen_port, path, std::move(starter));
  // Open reports failure through error(), not through a null pointer; an empty text means the
  // listener is open.
  const std::string err = pc->error();
  std::lock_guard lk(device_mu_);
  // Dropped in the same locked section that fills running_, so no other start can find the path in
  // neither map.
  starting_.erase(path);
  dev->last_error = err;
  if (!err.empty()) {
    Add(st, "207", "Can't start device",
        fmt::format("{}/{}/{}/{}: {}", lab_id, node_id, DeviceName(kind), port, err));
    // status holds the error text after a failure and, for example, "TCP/9000" after a success.
    dev->status = err;
    return;
  }
  running_[path] = pc;
  dev->running = true;
  dev->status = fmt::format("TCP/{}", listen_port);
}

void Riveduda::startStopNode(const std::string& lab_id, const std::string& node_id, bool start,
                             RequestStatus* st) {
  if (klog::V(3)) klog::Info("startStopNode {}/{} (start={})", lab_id, node_id, start);
  auto l = labs_.find(lab_id);
  const NodeInfo* node = nullptr;
  if (l != labs_.end()) {
    if (auto n = l->second.nodes.find(node_id); n != l->second.nodes.end()) node = &n->second;
  }
  if (!node) {
    const std::string details =
        fmt::format("{}/{}: {}", lab_id, node_id, NotFound(lab_id + "/" + node_id));
    klog::Error("Can't find node in lab: {}", details);
    Add(st, "202", "Can't find node in lab", details);
    return;
  }
  // The list is copied because startStopDevice locks device_mu_ itself. The enabled filter holds
  // for stopping too, so a listener of a device disabled since its start is not stopped this way.
  std::vector<std::pair<int, int64_t>> todo;
  {
    // Another request may be moving one of these devices to a new port.
    std::lock_guard lk(device_mu_);
    for (const auto& d : node->devices) {
      if (d.enabled) todo.emplace_back(d.kind, d.listen_port);
    }
  }
  // Passes each device's own port, and goes on after a failure so that st collects the errors of
  // all devices.
  for (const auto& [kind, port] : todo) startStopDevice(lab_id, node_id, kind, port, start, st);
}

void Riveduda::startStopLab(const std::string& lab_id, bool start, RequestStatus* st) {
  if (klog::V(3)) klog::Info("startStopLab {} (start={})", lab_id, start);
  auto l = labs_.find(lab_id);
  if (l == labs_.end()) {
    const std::string details = fmt::format("{}: {}", lab_id, NotFound(lab_id));
    klog::Error("Can't find lab: {}", details);
    Add(st, "201", "Can't find lab", details);
    return;
  }
  for (const auto& id : NodesByLabel(l->second)) startStopNode(lab_id, id, start, st);
}

void Riveduda::startStopAll(bool start, RequestStatus* st) {
  if (klog::V(3)) klog::Info("startStopAll (start={})", start);
  std::vector<std::string> ids;
  for (const auto& [id, lab] : labs_) {
    // Labs that are not enabled are skipped for stopping as well as for starting.
    if (lab.enabled) ids.push_back(id);
  }
  for (const auto& id : ids) startStopLab(id, start, st);
}

// Rebuilds the running flags from running_, the record of what is really open. A lab with a
// running device is also enabled, unless keep_lab_flags is set; no lab is ever disabled here.
void Riveduda::syncAllDevices(bool keep_lab_flags) {
  std::lock_guard lk(device_mu_);
  for (auto& [lab_id, lab] : labs_) {
    for (auto& [node_id, node] : lab.nodes) {
      for (auto& d : node.devices) {
        const std::string path = DevicePath(lab_id, node_id, d.kind);
        d.running = running_.count(path) > 0;
        if (d.running && !keep_lab_flags) lab.enabled = true;
        if (klog::V(3)) klog::Info("{}: {}", path, d.running);
      }
    }
  }
}

std::vector<std::string> Riveduda::stopUnlistedDevices() {
  std::vector<std::string> stopped;
  // Listeners are moved here and closed after the lock is released, so a slow Close does not hold
  // up other device calls.
  std::vector<std::shared_ptr<ProcControl>> closing;
  {
    std::lock_guard lk(device_mu_);
    std::set<std::string> listed;
    for (const auto& [lab_id, lab] : labs_)
      for (const auto& [node_id, node] : lab.nodes)
        for (const auto& d : node.devices) listed.insert(DevicePath(lab_id, node_id, d.kind));
    for (auto it = running_.begin(); it != running_.end();) {
      if (listed.count(it->first)) {
        ++it;
        continue;
      }
      klog::Info("stopping {}: no longer in the lab map", it->first);
      stopped.push_back(it->first);
      closing.push_back(std::move(it->second));
      // erase returns the next entry, so the loop must not advance again; path and listener were
      // saved before this.
      it = running_.erase(it);
    }
  }
  for (auto& pc : closing) pc->Close();
  return stopped;
}

LabMap Riveduda::LabsSnapshot() {
  LabMap copy;
  {
    std::lock_guard lk(device_mu_);
    copy = labs_;
  }
  // Ids are filled in from the map keys on the copy only, outside the lock.
  for (auto& [id, lab] : copy) lab.id = id;
  return copy;
}

// Returns 1 when the labs file does not decode, or when starts failed and no device runs;
// otherwise 0. With serve set it stays until stop_requested returns true, which it polls every 100
// ms.
int Riveduda::Run(bool serve, const std::function<bool()>& stop_requested) {
  // A missing or unreadable file leaves an empty lab map; only one that does not decode ends it.
  if (Status s = loadLabsFromDisk(); !s.ok() && std::ifstream(config().lab_config_name).good()) {
    err_ << s.error << "\n";
    return 1;
  }
  int enabled = 0;
  for (const auto& [id, lab] : labs_) enabled += lab.enabled ? 1 : 0;
  // The title column appears only when two or more labs are enabled; the rows below use the same
  // flag so that they match the header.
  const bool with_lab = enabled > 1;
  std::vector<std::string> header = {"Node Label", "Device", "Address"};
  if (with_lab) header.insert(header.begin(), "Lab Title");
  kit::TextTable table(header);
  table.SetMergeCells(true);
  table.SetRowSeparators(true);

  SysInfo info = sysInfo();
  // A failed system query is only reported; the devices are started all the same.
  if (!info.status.ok()) {
    err_ << info.status.error << "\n";
  } else {
    out_ << "System version: " << info.version << "\n";
  }
  // Must come before the start: startStopDevice refuses a device whose running flag is set, so
  // flags that do not match running_ have to be corrected first.
  syncAllDevices();
  RequestStatus failures;
  startStopAll(true, &failures);

  size_t rows = 0;
  {
    std::lock_guard lk(device_mu_);
    for (const auto& [lab_id, lab] : labs_) {
      if (!lab.enabled) continue;
      for (const auto& node_id : NodesByLabel(lab)) {
        const NodeInfo& node = lab.nodes.at(node_id);
        for (const auto& d : node.devices) {
          // Only devices with an open listener get a row, so rows also counts what is being
          // served.
          const auto pc = running_.find(DevicePath(lab_id, node_id, d.kind));
          if (pc == running_.end()) continue;
          // Where a client connects: the port alone does not tell that [::1] refuses 127.0.0.1.
          std::vector<std::string> row = {node.label, DeviceName(d.kind), pc->second->address()};
          if (with_lab) row.insert(row.begin(), lab.lab_title);
          table.Append(std::move(row));
          ++rows;
        }
      }
    }
  }
  out_ << table.Render();
  out_.flush();
  // Every failed start is told; with none of the enabled devices started there is nothing to
  // serve, and the command fails rather than claiming to run.
  for (const auto& e : failures.errors) err_ << e.message << ": " << e.details << "\n";
  if (rows == 0 && !failures.errors.empty()) {
    err_ << "no device started\n";
    err_.flush();
    return 1;
  }
  out_ << "\nRunning... Press Ctrl-C to stop.\n";
  out_.flush();
  // Zero rows at this point means no start reported an error, for example because no lab is
  // enabled; there is nothing to wait for.
  if (rows == 0 || !serve) return 0;
  while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace pkg::riveduda
