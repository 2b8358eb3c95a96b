#pragma once
// Fabric: the daemon's one registry of links and of the host resources their ports hold.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/hooks.h"
#include "pkg/fabric/link.h"
#include "pkg/fabric/port.h"
#include "pkg/fabric/schema.h"
#include "pkg/fabric/worker_pool.h"

namespace pkg::fabric {

inline constexpr char kLinkNotFound[] = "link not found";

struct PcapState;  // capture.h
class UdpPort;

class Fabric {
 public:
  // NewFabric: builds the document validator; an error leaves nothing built. rm is null when
  // the remote mux is switched off. workers: forwarding threads, 0 for one per CPU the process may use.
  static std::unique_ptr<Fabric> NewFabric(BindInfo bi, RemoteMux* rm, Error& err, unsigned workers = 0);
  ~Fabric();

  // Starts the sysctl helper unless noSysctl is set (and one is installed).
  void Start(bool noSysctl);
  // Stops the sysctl helper and every link; the links stay filed.
  void Exit();

  // The fabric mutex: every change of every link runs under it. Not re-entrant.
  std::mutex& mu() { return mu_; }

  // Starts the link with its ports set up while the mutex is released (a port may wait for its
  // peer, and every API call needs the mutex meanwhile): the caller holds mu() in `lk`, which is
  // released for the setup and held again on return. Other changes of the same link wait for
  // the start to end (awaitStart).
  Error startUnlocked(std::unique_lock<std::mutex>& lk, FabricLink& link);
  // Waits until no start of `link` (of any link, when null) is in progress; the caller holds
  // mu() in `lk`, released while waiting. What the caller looked up before may have changed.
  void awaitStart(std::unique_lock<std::mutex>& lk, const FabricLink* link);

  // Take the lock themselves.
  std::shared_ptr<FabricLink> findLink(const std::string& id);
  Error deleteLink(const std::string& id);  // kLinkNotFound when it is not (or no longer) filed
  void stopAll();
  std::vector<std::shared_ptr<FabricLink>> snapshot();

  // The caller holds mu().
  bool contains(const std::string& id) const { return linkMap_.count(id) != 0; }
  std::shared_ptr<FabricLink> filed(const std::string& id) const {
    auto it = linkMap_.find(id);
    return it == linkMap_.end() ? nullptr : it->second;
  }
  std::shared_ptr<FabricLink> create(const std::string& id);
  void erase(const std::string& id) { linkMap_.erase(id); }
  // register: true when both ports were registered; otherwise clash (when given) says which
  // port's key is held already.
  bool registerLink(FabricLink& link, std::string* clash = nullptr);
  // A udp port of left or right that sends to a socket of this fabric's own udp ports (theirs,
  // or those of filed links other than except) would feed the fabric its own frames, and two
  // such ports pass one frame between them for ever. The error names both ports.
  Error selfDestination(const PortHandler* left, const PortHandler* right, const FabricLink* except) const;
  bool registerPort(PortHandler* port);  // true on conflict
  void unregisterPort(const std::string& linkId, PortHandler* port);
  void unregister(FabricLink& link);
  std::string usageString() const;

  // getPortHandler, with the drivers known to this build.
  PortResult getPortHandler(const PortDocument& doc, const std::string& linkId);
  // Makes a driver available; later port kinds register themselves here.
  void addDriver(const std::string& name, PortFactory factory);

  // The threads that forward every running link.
  WorkerPool& workers() { return *workers_; }

  const LinkValidator& validator() const { return *schema_; }
  const BindInfo& bindInfo() const { return bi_; }
  RemoteMux* remoteMux() const { return rm_; }
  JSONTime startTime() const { return startTime_; }
  void setSysctlHelper(std::unique_ptr<SysctlHelper> sh) { sh_ = std::move(sh); }
  SysctlHelper* sysctlHelper() const { return sh_.get(); }

  // The capture registry, capture key -> state; the caller holds mu().
  std::map<std::string, std::shared_ptr<PcapState>>& pcapData() { return pcapData_; }
  // Drops every capture state of the link (defined in capture.cpp); the caller holds mu().
  void removeState(const std::string& linkId);

 private:
  Fabric() = default;

  // Declared first so that it outlives every link it forwards.
  std::unique_ptr<WorkerPool> workers_;
  std::mutex mu_;
  // Links being started outside the mutex, and the wait for their ends (under mu_).
  std::set<const FabricLink*> starting_;
  std::condition_variable startEnded_;
  std::map<std::string, std::shared_ptr<FabricLink>> linkMap_;
  std::map<std::string, InUse> usage_;
  // The udp ports of the registered links, by the port they listen on and by the port they send
  // to, so that selfDestination looks at the few ports a new one could meet instead of all.
  struct UdpEntry {
    const UdpPort* port;
    const FabricLink* link;
    bool left;
  };
  std::multimap<std::int64_t, UdpEntry> udpByListen_, udpBySend_;
  void indexUdp(const FabricLink& link);
  void unindexUdp(const FabricLink& link);
  BindInfo bi_;
  RemoteMux* rm_ = nullptr;
  std::unique_ptr<LinkValidator> schema_;
  JSONTime startTime_{};
  std::unique_ptr<SysctlHelper> sh_;
  bool sysctlStarted_ = false;
  std::map<std::string, PortFactory> drivers_;
  std::map<std::string, std::shared_ptr<PcapState>> pcapData_;
};

}  // namespace pkg::fabric
