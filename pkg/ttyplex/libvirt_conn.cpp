// The libvirt side of the service: the event loop, the two connections and their events.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {
namespace {

// The reason a domain name is not a node id, for the log.
std::string uuidParseError(const std::string& name) {
  switch (name.size()) {
    case 32: case 36: case 38: case 45:
      return "invalid UUID format";
    default:
      return fmt::format("invalid UUID length: {}", name.size());
  }
}

}  // namespace

std::shared_ptr<LibvirtConn> Ttyplex::lvConn(std::string_view uri) const {
  std::lock_guard lk(connMu_);
  auto it = lvConns_.find(uri);
  return it == lvConns_.end() ? nullptr : it->second;
}

void Ttyplex::setConn(const std::string& uri, std::shared_ptr<LibvirtConn> c) {
  std::lock_guard lk(connMu_);
  lvConns_[uri] = std::move(c);
}

std::shared_ptr<EndSignal> Ttyplex::startLibvirtEventloop() {
  if (Error e = deps_.libvirt->EventRegisterDefaultImpl()) kit::log::Fatal("EventRegister: {}", *e);
  loopEnd_ = std::make_shared<EndSignal>();
  loopThread_ = std::thread([this, st = stopToken()] {
    kit::log::Info("Running the libvirt event loop");
    while (!st.stop_requested()) {
      if (Error e = deps_.libvirt->RunEventIteration()) {
        kit::log::Fatal("Lost event loop for libvirt {}", *e);
      }
      KLOG_V(5, "Got libvirt event...");
    }
    KLOG_V(1, "Done signaled for libvirt event loop...");
    loopEnd_->Report();
  });
  return loopEnd_;
}

void Ttyplex::drainLibvirtEvents() {
  if (!loopEnd_ || !loopEnd_->Done()) return;
  // libvirt releases removed callbacks and timers at the start of a loop turn; two turns, each
  // woken at once, let it release what the last clean-ups and closes removed.
  for (int i = 0; i < 2; ++i) {
    deps_.libvirt->WakeEventLoop();
    (void)deps_.libvirt->RunEventIteration();
  }
}

bool Ttyplex::sleepRetry() {
  std::unique_lock lk(retryMu_);
  const auto st = stopToken();
  retryCv_.wait_for(lk, st, deps_.connectRetry, [] { return false; });
  return !st.stop_requested();
}

bool Ttyplex::initLibvirtConn(const std::string& uri) {
  KLOG_V(1, "Connecting to libvirt ({})...", uri);
  while (!stopToken().stop_requested()) {
    switch (tryLibvirtConn(uri)) {
      case Attempt::kConnected:
        return true;
      case Attempt::kGaveUp:
        return false;
      case Attempt::kRetry:
        if (!sleepRetry()) break;
        continue;
    }
    break;
  }
  KLOG_V(1, "cancelled");
  setConn(uri, nullptr);
  return false;
}

Ttyplex::Attempt Ttyplex::tryLibvirtConn(const std::string& uri) {
  auto opened = deps_.libvirt->Open(uri);
  if (!opened) {
    setConn(uri, nullptr);
    kit::log::Info("Connecting to libvirt: {}", opened.error());
    return Attempt::kRetry;
  }
  std::shared_ptr<LibvirtConn> conn = *opened;
  setConn(uri, conn);
  (void)conn->SetKeepAlive(1, 3);
  std::weak_ptr<LibvirtConn> weak = conn;
  if (Error e = conn->RegisterCloseCallback([this, uri, weak](int reason) {
        if (auto c = weak.lock()) libvirtCloseCallback(uri, c, reason);
      })) {
    kit::log::Error("Registering libvirt ({}) close callback: {}", uri, *e);
    (void)conn->Close();
    setConn(uri, nullptr);
    return Attempt::kGaveUp;
  }
  if (Error e = conn->RegisterDomainLifecycle(
          [this](const std::string& name, int event) { libvirtDomainCallback(name, event); })) {
    kit::log::Error("Registering libvirt ({}) domain event callback: {}", uri, *e);
    (void)conn->UnregisterCloseCallback();
    (void)conn->Close();
    setConn(uri, nullptr);
    return Attempt::kGaveUp;
  }
  KLOG_V(1, "Connection to libvirt ({}) established!", uri);
  reconnectDeviceConsoles(uri);
  return Attempt::kConnected;
}

void Ttyplex::libvirtDomainCallback(const std::string& domainName, int event) {
  const auto node = kit::Uuid::Parse(domainName);
  if (!node) {
    kit::log::Error("UUID parse error {}", uuidParseError(domainName));
    return;
  }
  if (event == kDomainEventStarted) {
    KLOG_V(3, "Libvirt domain started {}", node->String());
    connectDeviceConsoleByDomainName(*node);
  } else if (event == kDomainEventStopped) {
    KLOG_V(3, "Libvirt domain stopped {}", node->String());
    disconnectDeviceConsoleByDomainName(*node);
  }
}

void Ttyplex::libvirtCloseCallback(const std::string& uri,
                                   const std::shared_ptr<LibvirtConn>& conn, int reason) {
  KLOG_V(1, "Connection to libvirt closed: reason {}", reason);
  // Only this connection's consoles lost their streams; the other connection's go on.
  disconnectDeviceConsoles(uri);
  std::string target = uri;
  if (auto u = conn->GetURI()) {
    target = *u;
  } else {
    kit::log::Error("couldn't get uri, {}", u.error());
  }
  {
    std::lock_guard lk(connMu_);
    auto it = lvConns_.find(target);
    if (it != lvConns_.end() && it->second == conn) it->second = nullptr;
  }
  // Reopening waits for libvirt to come back; on this thread it would hold up every other
  // event and keepalive, so the reconnect thread does it.
  {
    std::lock_guard lk(retryMu_);
    reconnects_.emplace_back(target, conn);
  }
  retryCv_.notify_all();
}

void Ttyplex::reconnectLoop(std::stop_token st) {
  // URIs waiting to be reopened; each gets one attempt per turn, so a URI that stays down
  // never holds up another one.
  std::vector<std::string> pending;
  for (;;) {
    std::vector<std::pair<std::string, std::shared_ptr<LibvirtConn>>> jobs;
    {
      std::unique_lock lk(retryMu_);
      if (pending.empty()) retryCv_.wait(lk, st, [&] { return !reconnects_.empty(); });
      if (st.stop_requested()) return;
      jobs.assign(std::make_move_iterator(reconnects_.begin()),
                  std::make_move_iterator(reconnects_.end()));
      reconnects_.clear();
    }
    for (auto& [uri, lost] : jobs) {
      // Our reference to the lost connection; its close handler goes first.
      (void)lost->UnregisterCloseCallback();
      (void)lost->Close();
      lost.reset();
      if (std::find(pending.begin(), pending.end(), uri) == pending.end()) {
        KLOG_V(1, "Connecting to libvirt ({})...", uri);
        pending.push_back(uri);
      }
    }
    std::erase_if(pending, [&](const std::string& uri) {
      return st.stop_requested() || tryLibvirtConn(uri) != Attempt::kRetry;
    });
    if (!pending.empty() && !sleepRetry()) return;
  }
}

std::pair<int, Error> Ttyplex::libvirtForceClose(const std::string& uri) {
  KLOG_V(1, "Forcing libvirt connection to close");
  auto conn = lvConn(uri);
  if (!conn) return {0, Error{"connection not active"}};
  std::string target = uri;
  if (auto u = conn->GetURI()) {
    target = *u;
  } else {
    kit::log::Error("couldn't get uri, {}", u.error());
  }
  (void)conn->UnregisterCloseCallback();
  auto closed = conn->Close();
  conn.reset();
  initLibvirtConn(target);
  if (!closed) return {0, Error{closed.error()}};
  return {*closed, Error{}};
}

void Ttyplex::closeLibvirtConn(const std::string& uri) {
  std::shared_ptr<LibvirtConn> conn;
  {
    std::lock_guard lk(connMu_);
    auto it = lvConns_.find(uri);
    if (it == lvConns_.end() || !it->second) return;
    conn = std::move(it->second);
  }
  (void)conn->UnregisterCloseCallback();
  (void)conn->Close();
}

}  // namespace pkg::ttyplex
