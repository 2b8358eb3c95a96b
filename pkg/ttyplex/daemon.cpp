/*
 * Runs the service from process start to exit status. Flags and the secret file are read first,
 * then the service is built and given its settings, and Run holds the main thread until the
 * service ends. A second thread waits for a stop signal and calls Stop, which is how a signal
 * reaches the service. Both threads use the signal object and the service, so the second is joined
 * before either is torn down.
 */
#include "pkg/ttyplex/daemon.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/ttyplex/ttyplex.h"

namespace pkg::ttyplex {

namespace {
constexpr const char* kTtyplexVersion = "0.3.0";

// The file's text (at most 64 KiB) without surrounding white space; none when it cannot be
// read or holds nothing else.
std::optional<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with the stream's fail bit set, yet gcount still
  // holds the number of bytes read, so the text is cut to that.
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  // Both positions are inclusive, hence the + 1: for " ab" and a line break, first is 1 and last
  // is 2, which gives length 2.
  return text.substr(first, last - first + 1);
}
}  // namespace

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
  auto* controllerSocket =
      fs.String("controller-socket", "", "controller's internal unix socket (when running beside the controller)");
  auto* secretFile = fs.String("compute-secret", "", "file holding the compute secret presented to the controller");
  kit::AddLogFlags(fs);
  fs.SetUsage([&fs](std::ostream& out) {
    out << "\n\nUsage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  kit::ApplyLogFlags();

  std::string secret;
  if (!secretFile->empty()) {
    auto read = readSecretFile(*secretFile);
    if (!read) {
      kit::log::Error("no compute secret in {}", *secretFile);
      return 1;
    }
    secret = std::move(*read);
  }
  TtyplexDeps deps;
  deps.libvirt = NewRealLibvirtApi();
  auto t = Ttyplex::NewTtyplex(*config, *overrideAddr, *bindto, std::move(deps));
  t->controllerSocket = *controllerSocket;
  t->computeSecret = std::move(secret);
  std::thread stopper([&signals, &t] {
    const int sig = signals.Wait();
    if (sig != 0) kit::log::Info("signal caught: {}", kit::SignalName(sig));
    // Stop is called whether or not a signal came, so it also runs after Run has returned on its
    // own.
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
