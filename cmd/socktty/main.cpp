// socktty: joins the terminal it runs on (or a telnet client on standard input and output) to one
// node's serial console through the dispatcher's frontend console websocket.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cmd/socktty/session.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"

namespace {
constexpr const char* kVersion = "0.0.1";
}

int main(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  // Caught before any thread starts (every thread inherits the handling): a session ended by
  // one of these restores the terminal and says "disconnected." like any other end.
  pkg::kit::StopSignals signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  const std::string argv0 = argc > 0 ? argv[0] : "socktty";
  const std::string name = pkg::kit::BaseName(argv0);

  pkg::kit::FlagSet fs(name);
  std::string* host = fs.String("host", "localhost", "the host with the dispatcher");
  int64_t* port = fs.Int("port", 443, "the port of the dispatcher");
  bool* telnet = fs.Bool("telnet", false, "do telnet negotiation");
  pkg::kit::AddLogFlags(fs);
  fs.SetUsage([&](std::ostream& out) {
    out << pkg::kit::VersionText(argv0, kVersion);
    out << fmt::format("\n\nUsage:\n\t{} [flags] UUID", name) << "\n\n"
        << "Joins this terminal to a node's serial console through the dispatcher; Ctrl-] ends it.\n"
           "UUID is the console's key: GET /api/v0/keys/console lists the keys of your running nodes,\n"
           "GET /api/v0/labs/{lab_id}/nodes/{node_id}/keys/console?line=0 gives one node's.\n"
           "Only warnings and errors are logged unless -v, -stderrthreshold, -alsologtostderr or\n"
           "-log_dir ask for more.\n\nFlags:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();
  // An interactive client: its own info lines would land in the user's terminal.
  if (!fs.IsSet("v") && !fs.IsSet("stderrthreshold") && !fs.IsSet("alsologtostderr") && !fs.IsSet("log_dir"))
    pkg::kit::log::SetLeastSeverity(pkg::kit::log::Severity::kWarning);

  const std::string key = fs.Arg(0);
  if (!pkg::kit::Uuid::IsHyphenated(key)) {
    std::fputs("need UUID!\n", stderr);
    return 1;
  }

  pkg::net::IoThread io(1);
  pkg::net::ws::DialOptions dial = socktty::SessionDialOptions();
  // The dial may take up to its limit; a stop signal meanwhile ends the program at once.
  auto dialing = std::async(std::launch::async, [&] {
    return pkg::net::ws::DialSync(io.executor(), socktty::DialURL(*host, *port, key), dial);
  });
  while (dialing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (auto sig = signals.Poll()) {
      socktty::WriteAll(1, fmt::format("dial: {}", pkg::kit::SignalName(*sig)));
      socktty::WriteAll(1, "\ndisconnected.\n");
      std::_Exit(1);
    }
  }
  pkg::net::ws::DialResult d = dialing.get();
  if (!d) {
    socktty::WriteAll(1, fmt::format("dial: {}", d.error));
    socktty::WriteAll(1, "\ndisconnected.\n");
    // Unlike a session that ran, a failed dial is a failure the caller must be able to see.
    return 1;
  }
  socktty::RunSession(d.conn, {.telnet = *telnet, .in_fd = 0, .out_fd = 1, .signals = &signals});
  d.conn.reset();
  socktty::WriteAll(1, "\ndisconnected.\n");
  return 0;
}
