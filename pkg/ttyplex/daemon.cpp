#include "pkg/ttyplex/daemon.h"

#include <csignal>
#include <iostream>
#include <thread>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {

namespace {
constexpr const char* kTtyplexVersion = "0.3.0";
}

int RunDaemon(int argc, char** argv) {
  kit::IgnoreSigpipe();
  // Caught from here on, before any thread starts, so every thread inherits the mask.
  kit::StopSignals signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});

  const std::string argv0 = argv[0];
  std::cerr << kit::BannerText("Quelm2 ttyplex Service", {"peripherals like consoles and VNC devices"}, argv0,
                               kTtyplexVersion);
  kit::FlagSet fs(kit::BaseName(argv0));
  auto* config = fs.String("config", "config.yml", "configuration file");
  auto* overrideAddr = fs.String("override", "", "use this controller address");
  auto* bindto = fs.String("bindto", "", "use this to bind to (overrides config)");
  kit::AddLogFlags(fs);
  fs.SetUsage([&fs](std::ostream& out) {
    out << "\n\nUsage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  kit::ApplyLogFlags();

  TtyplexDeps deps;
  deps.libvirt = NewRealLibvirtApi();
  auto t = Ttyplex::NewTtyplex(*config, *overrideAddr, *bindto, std::move(deps));
  std::thread stopper([&signals, &t] {
    const int sig = signals.Wait();
    if (sig != 0) kit::log::Info("signal caught: {}", kit::SignalName(sig));
    t->Stop();
  });
  t->Run();
  // Run also returns on its own (no libvirt at start, no listener): release the waiter.
  signals.Cancel();
  stopper.join();
  signals.StopCatching();
  t.reset();
  return 0;
}

}  // namespace pkg::ttyplex
