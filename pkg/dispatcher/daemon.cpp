#include "pkg/dispatcher/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "pkg/dispatcher/dispatcher.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/net/http_server.h"

namespace pkg::dispatcher {

namespace log = pkg::kit::log;

namespace {

constexpr const char* kVersion = "0.2.0";

// Removes the socket file; false (with errno) when it exists and cannot be removed.
bool RemoveSocketFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  // Caught from here on, before any thread starts, so every thread inherits the mask.
  pkg::kit::StopSignals signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});

  std::cerr << pkg::kit::ProductText("Quelm2 Dispatcher Service",
                                     {"websocket dispatcher for consoles, VNC and pcaps"});

  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv[0]));
  auto* path = fs.String("path", "/run/tavro2/dispatch.sock", "Unix domain socket to listen on");
  auto* listen = fs.String("listen", ":8006", "TCP socket to listen on");
  auto* plexport = fs.Int("plexport", 8002, "port of ttyplex");
  auto* controller = fs.String("controller", "ip6-localhost:8001", "controller API");
  pkg::kit::AddLogFlags(fs);
  const std::string argv0 = argv[0];
  fs.SetUsage([&fs, argv0](std::ostream& out) {
    out << pkg::kit::VersionText(argv0, kVersion, true) << "\nusage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();
  if (*plexport < 1 || *plexport > 65535) {
    std::cerr << "invalid value \"" << *plexport << "\" for flag -plexport: out of range\n";
    fs.Usage();
    return 2;
  }

  const std::string socket_path = *path;
  std::thread([&signals, socket_path] {
    int sig = signals.Wait();
    if (sig == 0) return;
    log::Error("signal caught: {}", pkg::kit::SignalName(sig));
    ::unlink(socket_path.c_str());
    ExitNow(0);
  }).detach();

  Settings settings;
  settings.controller = *controller;
  settings.ttyplex_port = static_cast<int>(*plexport);
  static Dispatcher dispatcher(settings);  // lives as long as the process

  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  // Requests must arrive whole within a bound; upgraded websockets are not limited by it.
  static pkg::net::Server server(dispatcher.router(),
                                 pkg::net::ServerOptions{.threads = threads,
                                                         .read_timeout = std::chrono::seconds(60),
                                                         .idle_timeout = std::chrono::seconds(120)});
  dispatcher.Start(server.executor());

  if (!RemoveSocketFile(socket_path)) log::Fatal("{}", std::strerror(errno));
  if (auto r = server.Listen(pkg::net::ListenSpec::Unix(socket_path)); !r.ok()) {
    log::Error("{}", r.error);
    ::unlink(socket_path.c_str());
    ExitNow(1);
  }
  log::Info("launching unix domain socket server");
  if (auto r = server.Listen(pkg::net::ListenSpec::Tcp(*listen)); !r.ok()) {
    log::Error("{}", r.error);
    ::unlink(socket_path.c_str());
    ExitNow(1);
  }
  log::Info("launching tcp server");
  server.Start();
  server.Wait();
  log::Fatal("http: Server closed");
}

}  // namespace pkg::dispatcher
