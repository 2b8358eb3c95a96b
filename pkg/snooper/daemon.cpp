#include "pkg/snooper/daemon.h"

#include <csignal>
#include <cstdio>
#include <ostream>

#include <fmt/format.h>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/snooper/api.h"
#include "pkg/snooper/snooper.h"

namespace pkg::snooper {

namespace log = pkg::kit::log;
using namespace std::chrono_literals;

int LeasehoundMain(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  // Caught from the start, so a signal during start-up still ends the daemon in order.
  pkg::kit::StopSignals signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  pkg::kit::PrintBanner(stderr, "Quelm2 leasehound",
                        {"detect IPv4 and IPv6 address acquisition via DHCP", "and neighbor discovery on configured bridges"},
                        argc > 0 ? argv[0] : "leasehound", "0.0.5");

  pkg::kit::FlagSet flags(argc > 0 ? argv[0] : "leasehound");
  std::string* config_path = flags.String("config", "leasehound.yml", "configuration file");
  pkg::kit::AddLogFlags(flags);
  flags.SetUsage([&flags](std::ostream& out) {
    out << "\n\nUsage:\n";
    flags.PrintDefaults(out);
  });
  flags.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();

  const SnooperConfig config = ReadConfig(*config_path);
  auto daemon = Context::Root();
  Snooper snooper(config, daemon, NewPcapOpener());

  pkg::net::Router router;
  AddRoutes(router, snooper);
  // The limits of the other daemons: a client that never finishes its request, or keeps an
  // idle connection, gives its descriptor back.
  pkg::net::Server server(router, {.threads = 4,
                                   .read_timeout = 5s,
                                   .write_timeout = 5s,
                                   .idle_timeout = 60s});

  log::Info("Webserver starts");
  const auto listened = server.Listen(
      pkg::net::ListenSpec::Tcp(ListenAddress(config.service)));
  if (!listened.ok()) {
    // Without its API the daemon is of no use; say so in the exit status.
    log::Error("Webserver runtime error {}", listened.error);
    return 1;
  }
  server.Start();

  const int sig = signals.Wait();
  KLOG_V(1, "received signal {}", pkg::kit::SignalName(sig));
  daemon->Cancel();
  const std::string err = server.Shutdown(4s);
  log::Info("Webserver shutdown");
  if (!err.empty()) log::Error("Webserver shutdown {}", err);
  snooper.Shutdown();
  log::Info("Snooper exits");
  return 0;
}

}  // namespace pkg::snooper
