// Run and stop: libvirt first, then the console sync, then the dispatcher link and the HTTP
// server; on the stop, the server within 4 seconds, the event loop, then every running console
// and screen session, each waited for.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/ttyplex/api.h"

namespace pkg::ttyplex {

namespace {

void waitForStop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, st, [] { return false; });
}

}  // namespace

void Ttyplex::Run() {
  auto loopEnd = startLibvirtEventloop();
  if (!initLibvirtConn(std::string(kQemuURI))) {
    kit::log::Error("no KVM libvirt connection, exiting");
    return;
  }
  if (!initLibvirtConn(std::string(kLxcURI))) {
    kit::log::Error("no LXC libvirt connection, exiting");
    closeLibvirtConn(std::string(kQemuURI));
    return;
  }
  syncConsoles();
  startDispatcherLink();

  router_ = std::make_unique<net::Router>();
  newRouter(*this, *router_);
  // Requests must arrive whole within a bound and idle connections go; replies are not cut, so
  // GET /sync and DELETE /libvirt may take as long as they take, and upgraded websockets last.
  server_ = std::make_unique<net::Server>(*router_, net::ServerOptions{.threads = 4,
                                                                        .read_timeout = std::chrono::seconds(60),
                                                                        .idle_timeout = std::chrono::seconds(120)});
  net::Server& server = *server_;
  kit::log::Info("Webserver starts");
  std::string address;
  bool loopbackDefault = false;
  if (config.MuxServer.Bind.empty()) {
    // The API has no authentication and opens screens without a password: nobody beyond this
    // host reaches it unless the configuration says so.
    loopbackDefault = true;
    kit::log::Warning(
        "muxserver.bind is empty: listening on loopback only; a dispatcher on another host needs "
        "muxserver.bind (or -bindto) set to an address it can reach");
    address = fmt::format("127.0.0.1:{}", config.MuxServer.Port);
  } else {
    address = fmt::format("{}:{}", config.MuxServer.Bind, config.MuxServer.Port);
  }
  auto listened = server.Listen(net::ListenSpec::Tcp(address));
  if (listened.ok() && loopbackDefault) {
    // The same port on the other loopback family, when the host has it.
    auto six = server.Listen(net::ListenSpec::Tcp(fmt::format("[::1]:{}", listened.port)));
    if (!six.ok()) kit::log::Warning("{}", six.error);
  }
  if (!listened.ok()) {
    kit::log::Error("Webserver runtime error {}", listened.error);
  } else {
    listeningPort_ = listened.port;
    server.Start();
    waitForStop(stopToken());
    const std::string shutdown = server.Shutdown(std::chrono::seconds(4));
    kit::log::Info("Webserver shutdown");
    if (!shutdown.empty()) kit::log::Error("Webserver shutdown {}", shutdown);
    loopEnd->Wait();
    // A console's pumps and a screen session end by themselves on the stop; the limit only bounds
    // a wait that should never be reached. Every screen wait waits for all the sessions, so they
    // share one limit: a session that did not end costs it once, not once per wait.
    const auto limit = deps_.deviceStopLimit;
    std::optional<std::chrono::steady_clock::time_point> screenDeadline;
    const auto screensEnded = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (!screenDeadline) screenDeadline = now + limit;
      const auto left = std::max(std::chrono::steady_clock::duration::zero(), *screenDeadline - now);
      return waitScreenSessions(std::chrono::ceil<std::chrono::milliseconds>(left));
    };
    std::shared_lock lk(mu);
    setDisconnecting();
    for (const auto& [key, rec] : devices_) {
      std::shared_ptr<EndSignal> reader, writer;
      bool pumps = false;
      {
        std::lock_guard rl(rec->mu);
        pumps = isSerial(rec->driver) && rec->connection > 0;
        reader = rec->readerCh;
        writer = rec->writerCh;
      }
      const bool screen = rec->vncRunning.load();
      if (!pumps && !screen) continue;
      kit::log::Info("Waiting for device {}/{}/{}", String(rec->driver), rec->NodeID.String(), key.String());
      if (pumps) {
        if (!reader->WaitFor(limit)) kit::log::Error("device {}: reader did not end", key.String());
        kit::log::Info("Waiting: reader closed");
        if (!writer->WaitFor(limit)) kit::log::Error("device {}: writer did not end", key.String());
      }
      if (screen && !screensEnded()) {
        kit::log::Error("device {}: screen sessions did not end", key.String());
      }
      kit::log::Info("Stopped device {}/{}", rec->NodeID.String(), key.String());
    }
    // Sessions of keys removed meanwhile are not in the registry; they end all the same.
    if (!screensEnded()) kit::log::Error("screen sessions did not end");
  }
  kit::log::Info("Ttyplex exits");
  closeLibvirtConn(std::string(kLxcURI));
  closeLibvirtConn(std::string(kQemuURI));
}

}  // namespace pkg::ttyplex
