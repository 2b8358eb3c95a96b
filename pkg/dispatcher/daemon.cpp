#include "pkg/dispatcher/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// Frontend and compute sockets the daemon is sized for at once (see reactor_records.h).
constexpr std::size_t kReactorRecords = 16384;

// Set once this process has bound the socket file: only then is the file ours to remove. A
// daemon that could not listen (another one serves the path) leaves the file alone.
std::atomic<bool> g_own_socket{false};

void RemoveOwnSocket(const std::string& path) {
  if (g_own_socket.exchange(false)) ::unlink(path.c_str());
}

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
    RemoveOwnSocket(socket_path);
    ExitNow(0);
  }).detach();

  Settings settings;
  settings.controller = *controller;
  settings.ttyplex_port = static_cast<int>(*plexport);
  settings.reactor_records = kReactorRecords;
  static Dispatcher dispatcher(settings);  // lives as long as the process

  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  // Requests must arrive whole within a bound; upgraded websockets are not limited by it.
  static pkg::net::Server server(dispatcher.router(),
                                 pkg::net::ServerOptions{.threads = threads,
                                                         .read_timeout = std::chrono::seconds(60),
                                                         .idle_timeout = std::chrono::seconds(120)});
  dispatcher.Start(server.executor());

  // The listener removes a stale socket file itself; one on which another dispatcher answers
  // is left in place and the start fails.
  if (auto r = server.Listen(pkg::net::ListenSpec::Unix(socket_path)); !r.ok()) {
    log::Error("{}", r.error);
    ExitNow(1);
  }
  g_own_socket = true;
  log::Info("launching unix domain socket server");
  if (auto r = server.Listen(pkg::net::ListenSpec::Tcp(*listen)); !r.ok()) {
    log::Error("{}", r.error);
    RemoveOwnSocket(socket_path);
    ExitNow(1);
  }
  log::Info("launching tcp server");
  server.Start();
  server.Wait();
  log::Fatal("http: Server closed");
}

}  // namespace pkg::dispatcher
