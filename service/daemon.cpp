#include "service/daemon.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "service/controller_service.h"

namespace service {

namespace log = pkg::kit::log;

namespace {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int admin_command(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "create") {
    std::cerr << "admin create: user accounts are not available in this build\n";
    return 1;
  }
  std::cerr << "usage: controllerd admin create -state DIR -username NAME\n";
  return 2;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  pkg::kit::StopSignals signals({SIGINT, SIGTERM});

  const char* state_env = std::getenv("ORVEK_STATE");
  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv[0]));
  auto* state = fs.String("state", state_env && *state_env ? state_env : "/var/local/orvek",
                          "state directory (database, definitions, images, secrets)");
  auto* listen = fs.String("listen", "127.0.0.1:8001", "TCP addresses of the REST API, comma separated");
  auto* internal_socket = fs.String("internal-socket", "", "unix socket of the internal paths (mode 0660)");
  auto* socket_group = fs.String("internal-socket-group", "", "group of the internal socket file");
  auto* tls_cert = fs.String("tls-cert", "", "TLS certificate chain file (PEM)");
  auto* tls_key = fs.String("tls-key", "", "TLS private key file (PEM)");
  auto* heartbeat = fs.Duration("heartbeat", std::chrono::seconds(1), "heartbeat period");
  auto* dispatcher = fs.String("dispatcher", "http://[::1]:8006", "dispatcher API for boot progress; empty: none");
  pkg::kit::AddLogFlags(fs);
  const std::string argv0 = argv[0];
  fs.SetUsage([&fs, argv0](std::ostream& out) {
    out << pkg::kit::VersionText(argv0) << "\nusage: " << pkg::kit::BaseName(argv0)
        << " [flags]\n       " << pkg::kit::BaseName(argv0) << " admin create ...\n";
    fs.PrintDefaults(out);
  });
  std::cerr << pkg::kit::BannerText("Orvek Controller Service", {"labs, nodes, links and their REST API"}, argv0);
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();
  if (fs.NArg() > 0) {
    if (fs.Arg(0) == "admin") return admin_command(fs.Args());
    std::cerr << "unknown command " << fs.Arg(0) << "\n";
    fs.Usage();
    return 2;
  }
  if (heartbeat->count() <= 0) {
    std::cerr << "invalid value for flag -heartbeat: must be positive\n";
    return 2;
  }

  ServiceOptions opts;
  opts.state_dir = *state;
  opts.listen = split_list(*listen);
  opts.internal_socket = *internal_socket;
  opts.internal_socket_group = *socket_group;
  opts.tls_cert = *tls_cert;
  opts.tls_key = *tls_key;
  opts.heartbeat_period = std::chrono::duration_cast<std::chrono::milliseconds>(*heartbeat);
  if (!dispatcher->empty()) opts.dispatcher_url = *dispatcher;

  std::unique_ptr<ControllerService> svc;
  try {
    svc = std::make_unique<ControllerService>(opts);
  } catch (const std::exception& e) {
    log::Error("cannot start: {}", e.what());
    return 1;
  }
  if (std::string err = svc->listen(); !err.empty()) {
    log::Error("{}", err);
    return 1;
  }
  std::thread stopper([&signals, &svc] {
    int sig = signals.Wait();
    if (sig != 0) log::Info("signal caught: {}", pkg::kit::SignalName(sig));
    // A second signal ends the process at once.
    signals.StopCatching();
    svc->stop();
  });
  svc->run();
  signals.Cancel();
  stopper.join();
  svc.reset();
  log::Info("controller service stopped");
  return 0;
}

}  // namespace service
