#include "pkg/dispatcher/daemon.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>
#include <utility>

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

// Once a process-wide allocator setting is missing, the daemon starts itself again with it, before
// any thread or signal mask exists. A failed exec leaves the daemon running as it is. A process
// started with raised privileges does not get the text from the loader back: it runs as it is.
void StartWithAllocatorTunables(char** argv) {
  if (::getauxval(AT_SECURE) != 0) return;
  auto tunables = AllocatorTunables(std::getenv("GLIBC_TUNABLES"));
  if (!tunables) return;
  // The program's own path rather than /proc/self/exe, which would rename the process "exe".
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= self.size() - 1) return;
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  ::execv(self.data(), argv);
  std::fprintf(stderr, "allocator settings not applied: %s\n", std::strerror(errno));
}

}  // namespace

std::optional<std::string> AllocatorTunables(const char* current) {
  // name, and the whole setting the daemon wants
  // A fixed trim threshold: by default the allocator raises it (up to 64 MiB) each time a
  // large block it had mapped on its own is freed (a /debug/state reply of 10,000 keys is
  // one), and the second arena then keeps that much free memory at the top of its heap for good.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kWanted{{
      {"glibc.malloc.tcache_count", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max", "glibc.malloc.arena_max=2"},
      {"glibc.malloc.trim_threshold", "glibc.malloc.trim_threshold=131072"},
  }};
  std::string text = current ? current : "";
  bool changed = false;
  for (const auto& [name, setting] : kWanted) {
    // Settings are name=value, separated by colons.
    bool given = false;
    std::string_view rest = text;
    while (!rest.empty() && !given) {
      const auto colon = rest.find(':');
      const std::string_view item = rest.substr(0, colon);
      given = item.substr(0, item.find('=')) == name;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (given) continue;
    if (!text.empty()) text += ':';
    text += setting;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return text;
}

int RunDaemon(int argc, char** argv) {
  StartWithAllocatorTunables(argv);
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
  auto* controller_socket =
      fs.String("controller-socket", "", "controller's internal unix socket (console directory, progress posts)");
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
  settings.controller_socket = *controller_socket;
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
  if (const char* t = std::getenv("GLIBC_TUNABLES")) log::Info("allocator settings {}", t);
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
