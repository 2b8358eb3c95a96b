#include "pkg/fabric/daemon.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/fabric/capture.h"
#include "pkg/fabric/capture_routes.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/pcapmux.h"
#include "pkg/fabric/mux_port.h"
#include "pkg/fabric/router.h"
#include "pkg/fabric/sysctl_helper.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;
using namespace std::chrono_literals;

int RunDaemon(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "fabric";
  pkg::kit::PrintBanner(stderr, "Quelm2 Network Fabric",
                        {"connecting VMs to other VMs and the outside world"}, argv0);

  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv0));
  fs.SetUsage([&fs](std::ostream& out) {
    out << "\n\nUsage:\n";
    fs.PrintDefaults(out);
  });
  // The API has no authentication and the daemon runs as root: loopback unless told otherwise.
  std::string* apiAddress = fs.String("apiaddress", "127.0.0.1:8080", "bind API to [<address>:]<port>");
  bool* nocolor = fs.Bool("nocolor", false, "do not use color in logging");
  std::string* local = fs.String("local", "lo", "bind local UDP listeners to this interface");
  std::string* remote = fs.String("remote", "lo", "bind remote UDP listeners to this interface");
  bool* localIPv6 = fs.Bool("localipv6", false, "bind local UDP listeners to IPv6 addresses");
  bool* remoteIPv6 = fs.Bool("remoteipv6", false, "bind remote UDP listeners to IPv6 addresses");
  std::string* unixSockGroup = fs.String("unixsockgroup", "kvm", "use named group on created unix sockets");
  bool* verify = fs.Bool("verify", true, "verify the TLS cert of the controller");
  std::string* controller = fs.String("controller", "localhost:443", "controller address and port");
  bool* noPcapMux = fs.Bool("nopcapmux", false, "don't start the PCAP mux component");
  bool* noRemoteMux = fs.Bool("noremotemux", false, "don't start the Remote mux component");
  bool* noSysctl = fs.Bool("nosysctlipv6", false, "don't disable IPv6 on TAP interfaces");
  pkg::kit::AddLogFlags(fs);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = fs.Parse(args);
  if (!parsed.ok()) return parsed.exit_code();
  pkg::kit::ApplyLogFlags();

  pkg::kit::IgnoreSigpipe();
  pkg::kit::StopSignals signals({SIGINT, SIGTERM});

  auto bi = NewBindInfo(*local, *remote, *apiAddress, *localIPv6, *remoteIPv6, *unixSockGroup);
  if (bi.error) {
    log::Error("address initialization failed: {}", *bi.error);
    return 1;
  }

  std::unique_ptr<UdpRemoteMux> remoteMux;
  if (*noRemoteMux) {
    log::Warning("running without remote mux");
  } else {
    remoteMux = std::make_unique<UdpRemoteMux>(bi.info);
  }

  Error err;
  auto fabric = Fabric::NewFabric(bi.info, remoteMux.get(), err);
  if (!fabric) {
    log::Error("fabric initialization failed: {}", err.value_or("unknown error"));
    return 1;
  }

  Captures captures(*fabric);
  pkg::net::Router pcapRouter;
  PcapRoutes(captures, pcapRouter);
  Conditions conditions(*fabric, NewQdiscStage());
  pkg::net::Router tcRouter;
  TcRoutes(conditions, tcRouter);

  std::unique_ptr<PCAPmux> pcapMux;
  if (*noPcapMux) {
    log::Warning("running without PCAP mux");
  } else {
    PCAPmux::Options mo;
    mo.controller = *controller;
    mo.verifyTLS = *verify;
    pcapMux = std::make_unique<PCAPmux>(mo);
  }
  // After the capture multiplexer; a failure leaves the mux without a socket for the run.
  if (remoteMux) (void)remoteMux->Start();

  // Starts, and the stops, updates and deletes that wait for one, run here (starts beyond these
  // many at once wait for a thread), those of links whose ports wait for a peer apart: joined
  // below once the server is down, so that none is still running when the fabric exits.
  boost::asio::thread_pool setupPool(8);
  boost::asio::thread_pool peerWaitPool(8);
  pkg::net::Router router;
  RouterOptions ro{*nocolor, pcapMux ? &pcapMux->routes() : nullptr, {{"/api/pcap", &pcapRouter}, {"/api/tc", &tcRouter}}, {}};
  ro.debugVars = [&captures](nlohmann::ordered_json& vars) { vars["pcap_drops"] = captures.dropCounts(); };
  ro.setupPool = &setupPool;
  ro.peerWaitPool = &peerWaitPool;
  NewRouter(*fabric, router, ro);

  pkg::net::ServerOptions so;
  so.threads = 2;
  so.read_timeout = 5s;
  so.write_timeout = 5s;
  so.idle_timeout = 60s;
  // Bodies are cut to 1 MiB by the routes; this bounds what the server buffers at all.
  so.max_body_bytes = 8u << 20;
  pkg::net::Server server(router, so);

  fabric->setSysctlHelper(std::make_unique<ProcessSysctlHelper>());
  // The multiplexer is up before any link can be captured.
  if (pcapMux) pcapMux->Start();
  fabric->Start(*noSysctl);

  int status = 0;
  auto listened = server.Listen(pkg::net::ListenSpec::Tcp(bi.info.APIaddress));
  if (!listened.ok()) {
    // The daemon cannot be driven without its API: shut down in order and say so in the status.
    log::Error("webserver runtime error {}", listened.error);
    status = 1;
  } else {
    server.Start();
    log::Info("webserver listening on {}", server.addresses());
    int sig = signals.Wait();
    KLOG_V(2, "signal {}", pkg::kit::SignalName(sig));
  }

  // A second SIGINT or SIGTERM from here on ends the process at once.
  signals.StopCatching();
  log::Warning("fabric waiting for tasks to stop");
  if (listened.ok()) {
    std::string shutdownErr = server.Shutdown(4s);
    if (!shutdownErr.empty()) {
      log::Error("webserver shutdown error {}", shutdownErr);
    } else {
      log::Info("webserver stopped");
    }
  }
  server.Stop();
  setupPool.join();
  peerWaitPool.join();
  log::Warning("fabric shutdown");
  if (pcapMux) pcapMux->Stop();
  fabric->Exit();
  if (remoteMux) remoteMux->Stop();
  captures.Stop();
  log::Warning("fabric shutdown done");
  return status;
}

}  // namespace pkg::fabric
