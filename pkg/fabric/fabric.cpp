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
    auto* rm = dynamic_cast<UdpRemoteMux*>(env.remoteMux);
    if (!rm) return PortResult{nullptr, fmt::format("port driver {} is not available in this fabric", doc.driver)};
    return PortResult{std::make_unique<MuxPort>(doc, env.bindInfo, rm, env.linkId), std::nullopt};
  });
  return f;
}

Fabric::~Fabric() {
  // A link still running when its fabric goes is stopped while the workers are still there.
  std::lock_guard lk(mu_);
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
  linkMap_[link->id()] = link;
  KLOG_V(3, "create: done {}", link->id());
  return link;
}

bool Fabric::registerPort(PortHandler* port) {
  return port->registerKey(usage_[port->driverName()]);
}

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

bool Fabric::registerLink(FabricLink& link, std::string* clash) {
  PortHandler* l = link.left();
  PortHandler* r = link.right();
  bool lc = l ? registerPort(l) : false;
  bool rc = r ? registerPort(r) : false;
  KLOG_V(3, "register: usage map {}", usageString());
  if (lc && !rc && r) r->unregisterKey(usage_[r->driverName()]);
  if (rc && !lc && l) l->unregisterKey(usage_[l->driverName()]);
  if (clash && (lc || rc)) {
    if (lc && rc) {
      *clash = fmt::format("left port {} and right port {} are in use", l->String(), r->String());
    } else {
      *clash = fmt::format("{} port {} is in use", lc ? "left" : "right", (lc ? l : r)->String());
    }
  }
  return !lc && !rc;
}

Error Fabric::selfDestination(const PortHandler* left, const PortHandler* right, const FabricLink* except) const {
  struct Listener {
    const UdpPort* port;
    std::string owner;  // for the error text
  };
  std::vector<Listener> ports;
  auto add = [&ports](const PortHandler* p, std::string owner) {
    if (auto* u = dynamic_cast<const UdpPort*>(p)) ports.push_back({u, std::move(owner)});
  };
  add(left, "left port of this link");
  add(right, "right port of this link");
  const std::size_t fresh = ports.size();
  for (const auto& [id, link] : linkMap_) {
    if (link.get() == except) continue;
    add(link->left(), fmt::format("left port of link {}", id));
    add(link->right(), fmt::format("right port of link {}", id));
  }
  // Every pair with at least one of the new ports, both ways round: a new port sending into a
  // filed one's socket loops as surely as a filed one sending into a new one's.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = 0; j < ports.size(); ++j) {
      if (i >= fresh && j >= fresh) continue;
      const UdpPort& from = *ports[i].port;
      const UdpPort& to = *ports[j].port;
      if (!to.listensOn(from.host(), from.lport())) continue;
      return fmt::format("{} sends to {}:{}, where the {} listens: this fabric would carry its own frames",
                         ports[i].owner, from.host(), from.lport(), i == j ? "same port" : ports[j].owner);
    }
  }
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
  KLOG_V(3, "unregister: usage map {}", usageString());
}

Error Fabric::deleteLink(const std::string& id) {
  KLOG_V(3, "delete: {}", id);
  auto link = findLink(id);
  if (!link) return kLinkNotFound;
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  for (auto& [id, link] : linkMap_) unregister(*link);
}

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
