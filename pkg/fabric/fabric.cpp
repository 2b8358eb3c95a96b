/*
 * Keeps the running set of links together with the records of what their ports occupy on the host.
 * A port document becomes a port through a factory looked up by driver name; registerLink then
 * claims the keys of a link's two ports and files its udp ports in two indexes, which
 * selfDestination searches for frames that would come back to this fabric. unregister undoes those
 * records and shuts the link down. One mutex guards all this, except that a link's own start runs
 * with it released, and the set of starting links makes conflicting changes wait.
 */
#include "pkg/fabric/fabric.h"

#include <fmt/format.h>

#include "pkg/fabric/ethernet_port.h"
#include "pkg/fabric/mux_port.h"
#include "pkg/fabric/raw_port.h"
#include "pkg/fabric/tap_port.h"
#include "pkg/fabric/udp_port.h"
#include "pkg/fabric/uds_port.h"
#include "pkg/fabric/unixgram_port.h"
#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

// The schema is loaded before the fabric is allocated, so a failed load returns null with err set
// and no worker threads started. Each factory below picks from PortEnv just what its port takes;
// the pointers in there refer to members of this fabric or to rm.
std::unique_ptr<Fabric> Fabric::NewFabric(BindInfo bi, RemoteMux* rm, Error& err, unsigned workers) {
  auto schema = LinkValidator::Load(err);
  if (!schema) return nullptr;
  std::unique_ptr<Fabric> f(new Fabric());
  f->schema_ = std::move(schema);
  f->workers_ = std::make_unique<WorkerPool>(workers);
  f->startTime_ = Now();
  f->bi_ = std::move(bi);
  f->rm_ = rm;
  f->addDriver("udp", [](const PortDocument& doc, const PortEnv& env) {
    return PortResult{std::make_unique<UdpPort>(doc, env.bindInfo), std::nullopt};
  });
  f->addDriver("ethernet", [](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<EthernetPort>(doc), std::nullopt};
  });
  f->addDriver("rawsocket", [](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<RawSocketPort>(doc), std::nullopt};
  });
  f->addDriver("tap", [](const PortDocument& doc, const PortEnv& env) {
    return PortResult{std::make_unique<TapPort>(doc, env.sysctl), std::nullopt};
  });
  f->addDriver("uds", [](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<UdsPort>(doc), std::nullopt};
  });
  f->addDriver("unixgram", [](const PortDocument& doc, const PortEnv& env) {
    return PortResult{std::make_unique<UnixgramPort>(doc, env.bindInfo), std::nullopt};
  });
  f->addDriver("mux", [](const PortDocument& doc, const PortEnv& env) {
    // The cast gives null both for a missing mux and for one of another kind, and either way the
    // answer is an error text instead of a port.
    auto* rm = dynamic_cast<UdpRemoteMux*>(env.remoteMux);
    if (!rm) return PortResult{nullptr, fmt::format("port driver {} is not available in this fabric", doc.driver)};
    return PortResult{std::make_unique<MuxPort>(doc, env.bindInfo, rm, env.linkId), std::nullopt};
  });
  return f;
}

// Waits out an earlier start of the same link first, since that one may have left it running, in
// which case there is nothing to do. While the mutex is free, the entry in starting_ is what keeps
// deleteLink and stopAll from tearing the link down in the middle of its setup.
Error Fabric::startUnlocked(std::unique_lock<std::mutex>& lk, FabricLink& link) {
  awaitStart(lk, &link);
  if (link.running()) return std::nullopt;
  starting_.insert(&link);
  lk.unlock();
  Error err;
  try {
    err = link.start();
  } catch (...) {
    // The caller expects lk to be held however this ends, and an entry left in starting_ would
    // block later awaitStart calls on this link for ever.
    lk.lock();
    starting_.erase(&link);
    startEnded_.notify_all();
    throw;
  }
  lk.lock();
  starting_.erase(&link);
  startEnded_.notify_all();
  return err;
}

// The condition is tested under the lock before the first sleep, so with no matching start this
// returns at once. Waiters may wait for different links, or for all of them, on the one condition
// variable, which is why the end of a start wakes them all.
void Fabric::awaitStart(std::unique_lock<std::mutex>& lk, const FabricLink* link) {
  startEnded_.wait(lk, [&] { return link ? starting_.count(link) == 0 : starting_.empty(); });
}

Fabric::~Fabric() {
  // A link still running when its fabric goes is stopped while the workers are still there.
  std::unique_lock lk(mu_);
  // A start in progress still uses the link and the worker pool, so destruction waits for it
  // before looking at which links run.
  awaitStart(lk, nullptr);
  for (auto& [id, link] : linkMap_) {
    if (link->running()) link->stop();
  }
}

void Fabric::addDriver(const std::string& name, PortFactory factory) {
  drivers_[name] = std::move(factory);
}

void Fabric::Start(bool noSysctl) {
  if (noSysctl || !sh_) return;
  sh_->start();
  sysctlStarted_ = true;
}

void Fabric::Exit() {
  log::Info("cleaning up...");
  if (sh_ && sysctlStarted_) {
    sh_->stop();
    sysctlStarted_ = false;
  }
  stopAll();
  log::Info("done.");
}

// The returned pointer keeps the link alive after the lock is gone, but not filed: a caller that
// goes on to change it must take mu() and look again, as deleteLink does.
std::shared_ptr<FabricLink> Fabric::findLink(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = linkMap_.find(id);
  if (it == linkMap_.end()) {
    log::Warning("find: didn't find {}", id);
    return nullptr;
  }
  KLOG_V(3, "find: {}", id);
  return it->second;
}

std::vector<std::shared_ptr<FabricLink>> Fabric::snapshot() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<FabricLink>> out;
  out.reserve(linkMap_.size());
  for (auto& [id, l] : linkMap_) out.push_back(l);
  return out;
}

std::shared_ptr<FabricLink> Fabric::create(const std::string& id) {
  KLOG_V(3, "create");
  auto link = std::make_shared<FabricLink>(id, this, true);
  // Filed under the link's own id because an empty id makes the link generate one; the argument
  // would then be the wrong key.
  linkMap_[link->id()] = link;
  KLOG_V(3, "create: done {}", link->id());
  return link;
}

bool Fabric::registerPort(PortHandler* port) {
  return port->registerKey(usage_[port->driverName()]);
}

// Drivers appear in name order, for example "map[tap:map[a:true] udp:map[b:true c:true]]". A
// driver whose keys have all been released stays in the text with an empty "map[]", because its
// set is kept in usage_.
std::string Fabric::usageString() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [driver, keys] : usage_) {
    out += fmt::format("{}{}:map[", first ? "" : " ", driver);
    bool firstKey = true;
    for (const auto& k : keys) {
      out += fmt::format("{}{}:true", firstKey ? "" : " ", k);
      firstKey = false;
    }
    out += "]";
    first = false;
  }
  return out + "]";
}

// Tries both ports before judging, so that clash can name both. If just one is refused, the key
// the other has just claimed is given back, so a failed call leaves no claim behind. A refused
// port is not unregistered, since the key it met belongs to someone else. The udp indexes are
// filled only on full success.
bool Fabric::registerLink(FabricLink& link, std::string* clash) {
  PortHandler* l = link.left();
  PortHandler* r = link.right();
  bool lc = l ? registerPort(l) : false;
  bool rc = r ? registerPort(r) : false;
  KLOG_V(3, "register: usage map {}", usageString());
  if (lc && !rc && r) r->unregisterKey(usage_[r->driverName()]);
  if (rc && !lc && l) l->unregisterKey(usage_[l->driverName()]);
  if (!lc && !rc) indexUdp(link);
  if (clash && (lc || rc)) {
    if (lc && rc) {
      *clash = fmt::format("left port {} and right port {} are in use", l->String(), r->String());
    } else {
      *clash = fmt::format("{} port {} is in use", lc ? "left" : "right", (lc ? l : r)->String());
    }
  }
  return !lc && !rc;
}

namespace {

std::string filedOwner(const FabricLink& link, bool left) {
  return fmt::format("{} port of link {}", left ? "left" : "right", link.id());
}

}  // namespace

// rport is the number a udp port listens on and lport the one it sends to, hence the crossed look
// of the two keys. The entries hold plain pointers, so unindexUdp must run before the link or its
// ports are destroyed.
void Fabric::indexUdp(const FabricLink& link) {
  for (bool left : {true, false}) {
    auto* u = dynamic_cast<const UdpPort*>(left ? link.left() : link.right());
    if (!u) continue;
    udpByListen_.emplace(u->rport(), UdpEntry{u, &link, left});
    udpBySend_.emplace(u->lport(), UdpEntry{u, &link, left});
  }
}

// Finds the entries by the ports' present numbers, so the link must still have the ports it was
// indexed with. Other links can share a number, so only entries of this link are erased from the
// range.
void Fabric::unindexUdp(const FabricLink& link) {
  auto drop = [&link](std::multimap<std::int64_t, UdpEntry>& index, std::int64_t key) {
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last;) it = it->second.link == &link ? index.erase(it) : std::next(it);
  };
  for (PortHandler* p : {link.left(), link.right()}) {
    if (auto* u = dynamic_cast<const UdpPort*>(p)) {
      drop(udpByListen_, u->rport());
      drop(udpBySend_, u->lport());
    }
  }
}

// Looks both ways, because a new port can close a loop as sender or as receiver. The index narrows
// the search by number alone: a new port sending to 7000 meets the filed ports listening on 7000,
// and listensOn then decides whether the host matches too. Ports of other drivers cast to null and
// are passed over. The caller holds mu().
Error Fabric::selfDestination(const PortHandler* left, const PortHandler* right, const FabricLink* except) const {
  const UdpPort* fresh[2] = {dynamic_cast<const UdpPort*>(left), dynamic_cast<const UdpPort*>(right)};
  const char* freshOwner[2] = {"left port of this link", "right port of this link"};
  auto refuse = [](const std::string& fromOwner, const UdpPort& from, const std::string& toOwner) -> Error {
    return fmt::format("{} sends to {}:{}, where the {} listens: this fabric would carry its own frames",
                       fromOwner, from.host(), from.lport(), toOwner);
  };
  // Several filed ports may match; the one of the lowest link id (left before right) is named,
  // so that the answer does not depend on the order the links were filed in.
  auto earlier = [](const UdpEntry& a, const UdpEntry* b) {
    // Ids compare as text, so "10" comes before "9"; a null b means no match yet, and any entry
    // beats it.
    return !b || a.link->id() < b->link->id() || (a.link->id() == b->link->id() && a.left && !b->left);
  };
  // A new port sending into a socket of the new link or of a filed one...
  for (int i = 0; i < 2; ++i) {
    const UdpPort* from = fresh[i];
    if (!from) continue;
    for (int j = 0; j < 2; ++j) {
      if (fresh[j] && fresh[j]->listensOn(from->host(), from->lport())) {
        return refuse(freshOwner[i], *from, i == j ? "same port" : freshOwner[j]);
      }
    }
    const UdpEntry* hit = nullptr;
    auto [first, last] = udpByListen_.equal_range(from->lport());
    for (auto it = first; it != last; ++it) {
      const UdpEntry& e = it->second;
      if (e.link != except && e.port->listensOn(from->host(), from->lport()) && earlier(e, hit)) hit = &e;
    }
    if (hit) return refuse(freshOwner[i], *from, filedOwner(*hit->link, hit->left));
  }
  // ...loops as surely as a filed port sending into a new one's.
  const UdpEntry* hit = nullptr;
  int hitTo = 0;
  // hit is kept across both new ports, so the lowest filed sender is named whichever of the two it
  // reaches; hitTo remembers which one that was.
  for (int j = 0; j < 2; ++j) {
    const UdpPort* to = fresh[j];
    if (!to) continue;
    auto [first, last] = udpBySend_.equal_range(to->rport());
    for (auto it = first; it != last; ++it) {
      const UdpEntry& e = it->second;
      if (e.link == except || !to->listensOn(e.port->host(), e.port->lport())) continue;
      if (earlier(e, hit)) {
        hit = &e;
        hitTo = j;
      } else if (hit && &e == hit) {
        hitTo = std::min(hitTo, j);
      }
    }
  }
  if (hit) return refuse(filedOwner(*hit->link, hit->left), *hit->port, freshOwner[hitTo]);
  return std::nullopt;
}

void Fabric::unregisterPort(const std::string& /*linkId*/, PortHandler* port) {
  auto it = usage_.find(port->driverName());
  if (it == usage_.end()) {
    log::Warning("unregister: port not registered {}", port->String());
    return;
  }
  port->unregisterKey(it->second);
}

// Stopping comes first because the forwarders must have left the ports before these are closed.
// stop() already closes the ports and removes the condition, so the steps after it matter mainly
// for a link that was not running, and close() is repeated on one that was. The ports stay in the
// link, which the key and index removal below relies on.
void Fabric::unregister(FabricLink& link) {
  if (link.running()) {
    KLOG_V(2, "unregister: stopping first {}", link.id());
    link.stop();
  }
  link.close();
  if (link.condition()) {
    KLOG_V(2, "unregister: removing tc");
    link.removeCondition();
  }
  if (link.left()) unregisterPort(link.id(), link.left());
  if (link.right()) unregisterPort(link.id(), link.right());
  unindexUdp(link);
  KLOG_V(3, "unregister: usage map {}", usageString());
}

// findLink takes the mutex itself, so it must be called before lk is locked here. The wait for a
// start releases the mutex again, which is why the map is searched once more and the pointer
// compared: another link may by now be filed under the same id.
Error Fabric::deleteLink(const std::string& id) {
  KLOG_V(3, "delete: {}", id);
  auto link = findLink(id);
  if (!link) return kLinkNotFound;
  std::unique_lock lk(mu_);
  awaitStart(lk, link.get());
  // The link may have been deleted between the look-up and the lock.
  auto it = linkMap_.find(id);
  if (it == linkMap_.end() || it->second != link) return kLinkNotFound;
  unregister(*link);
  linkMap_.erase(it);
  // No request can reach a deleted link's capture states any more.
  removeState(id);
  return std::nullopt;
}

void Fabric::stopAll() {
  KLOG_V(3, "stopping all links");
  std::unique_lock lk(mu_);
  awaitStart(lk, nullptr);
  for (auto& [id, link] : linkMap_) unregister(*link);
}

// Tells a driver name that is unknown altogether from one that is known but has no factory in this
// fabric. The mux checks come before the look-up so that their more specific errors win.
PortResult Fabric::getPortHandler(const PortDocument& doc, const std::string& linkId) {
  if (!ConfigFieldsFor(doc.driver)) return {nullptr, "unknown driver"};
  if (doc.driver == "mux") {
    if (!rm_) return {nullptr, "remote mux disabled"};
    if (doc.config.value("destination", std::string()) == bi_.RemoteBindAddress) {
      return {nullptr, "can't send to self"};
    }
  }
  auto it = drivers_.find(doc.driver);
  if (it == drivers_.end()) {
    return {nullptr, fmt::format("port driver {} is not available in this fabric", doc.driver)};
  }
  PortEnv env{&bi_, rm_, sh_.get(), linkId};
  return it->second(doc, env);
}

}  // namespace pkg::fabric
