/*
 * Starts the capture service process and keeps it running until a stop signal. RunDaemon turns the
 * command line into a Settings value, starts the Service with it, and puts the Service's router
 * behind one HTTP server that listens on a Unix socket and on TCP. The socket path is probed
 * before listening, so a file left by a dead process is removed while a live server or a foreign
 * file stops the start. A detached thread waits for signals and ends the process directly, without
 * unwinding the main thread.
 */
#include "pkg/pktsplit/daemon.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/banner.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "pkg/kit/signals.h"
#include "pkg/net/http_server.h"
#include "pkg/pktsplit/service.h"

namespace pkg::pktsplit {

namespace log = pkg::kit::log;

namespace {

constexpr const char* kVersion = "0.2.0";

// _Exit runs no atexit handlers and no static destructors, so the static Service and Server are
// not torn down while other threads still use them. It need not flush stdio either, hence the two
// explicit flushes.
[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// "2026/01/02 15:04:05 " as the plain logger writes it.
std::string PlainStamp() {
  // Local time, through the reentrant localtime_r because this runs on the signal thread. The text
  // is 20 characters with its trailing space, so it fits in 32 bytes with the terminator.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Start-up goes on for kAbsent, and for kStale after an unlink; kLive and kOther are reported as
// fatal.
enum class SocketFile { kAbsent, kStale, kLive, kOther };

// What sits at the socket path: only a socket on which nobody answers may be removed.
SocketFile ProbeSocketFile(const std::string& path, std::string& detail) {
  struct stat st{};
  // lstat judges the path itself: a symlink counts as "not a socket" even when it points to one.
  // ENOENT also covers a missing parent directory, which then shows up as a listen error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SocketFile::kAbsent;
    detail = std::strerror(errno);
    return SocketFile::kOther;
  }
  if (!S_ISSOCK(st.st_mode)) {
    detail = "not a socket";
    return SocketFile::kOther;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminator that the memcpy below copies along. With the 108-byte
  // sun_path of Linux, the longest accepted path is 107 characters.
  if (path.size() >= sizeof a.sun_path) {
    detail = "path too long";
    return SocketFile::kOther;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    detail = std::strerror(errno);
    return SocketFile::kOther;
  }
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (answered) return SocketFile::kLive;
  // Refusal means the socket file exists but no process listens on it. Another failure, such as
  // EACCES, proves nothing about the owner, so the file is kept and the reason goes into detail.
  if (e == ECONNREFUSED) return SocketFile::kStale;
  detail = std::strerror(e);
  return SocketFile::kOther;
}

}  // namespace

std::string FixURL(const std::string& address) {
  return address.find(':') == std::string::npos ? ":" + address : address;
}

std::vector<std::string> ApiBindAddresses(const std::string& v, int default_port) {
  // The brackets separate the colons of the IPv6 address from the one before the port.
  if (v.empty()) return {fmt::format("127.0.0.1:{}", default_port), fmt::format("[::1]:{}", default_port)};
  return {FixURL(v)};
}

// Order matters here: signals are set up before the threads start, the service runs before a
// listener is opened, and the socket file is settled before the Unix listen.
int RunDaemon(int argc, char** argv) {
  pkg::kit::IgnoreSigpipe();
  pkg::kit::StopSignals signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});

  std::cerr << pkg::kit::ProductText("Quelm2 pktsplit Service", {"demultiplexer for packet captures"});
  const std::string argv0 = argv[0];
  std::cerr << pkg::kit::VersionText(argv0, kVersion, true) << "\n";

  pkg::kit::FlagSet fs(pkg::kit::BaseName(argv0));
  auto* bindapi = fs.String("bindapi", "",
                            "bind API to [<address>:]<port> (default 127.0.0.1:8004 and [::1]:8004)");
  auto* controller = fs.String("controller", "ip6-localhost:8001", "controller address <address>:<port>");
  auto* controller_socket =
      fs.String("controller-socket", "", "controller's internal unix socket (on the controller host)");
  auto* dispatcher = fs.String("dispatcher", "ip6-localhost:8006", "dispatcher address <address>:<port>");
  auto* usetls = fs.Bool("usetls", true, "use wss/https schemes to access services");
  auto* verify = fs.Bool("verify", true, "verify controller certificate");
  auto* path = fs.String("path", "/run/tavro2/pktsplit.sock", "Unix domain socket to listen on");
  auto* pcap_dir = fs.String("pcapDir", "/var/local/tavro2/pcaps/", "Path to pcaps, needs trailing slash");
  pkg::kit::AddLogFlags(fs);
  // The banner above already gave the version: the usage is the flags alone.
  fs.SetUsage([&fs](std::ostream& out) {
    out << "Usage:\n";
    fs.PrintDefaults(out);
  });
  fs.ParseOrExit(argc, argv);
  pkg::kit::ApplyLogFlags();

  // The detached thread holds signals, a local of RunDaemon, by reference, so that frame must stay
  // alive while the thread waits. A result of 0 ends the thread without ending the process.
  std::thread([&signals] {
    int sig = signals.Wait();
    if (sig == 0) return;
    // The socket file stays; the next start removes it once nothing answers on it.
    std::cerr << PlainStamp() << "signal caught: " << pkg::kit::SignalName(sig) << "\n";
    ExitNow(0);
  }).detach();

  if (pcap_dir->empty() || pcap_dir->back() != '/')
    log::Warning("-pcapDir {} does not end in \"/\": capture files are named {}<key>.pcap", *pcap_dir, *pcap_dir);

  Settings s;
  // The controller gets its scheme here as part of a URL, while the dispatcher stays a plain
  // address with use_tls passed beside it.
  s.controller = fmt::format("{}://{}", *usetls ? "https" : "http", *controller);
  s.controller_socket = *controller_socket;
  s.dispatcher = *dispatcher;
  s.use_tls = *usetls;
  s.verify = *verify;
  s.pcap_dir = *pcap_dir;
  // Without root the dissector's user, group and environment keep the defaults of Settings. The
  // passwd entry is library-owned storage, so its values are copied into s at once.
  if (::geteuid() == 0) {
    // The dissector parses hostile lab traffic: never as root.
    if (const passwd* pw = ::getpwnam("nobody")) {
      s.dissector_uid = pw->pw_uid;
      s.dissector_gid = pw->pw_gid;
      s.dissector_env = {std::string("HOME=") + pw->pw_dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    } else {
      log::Fatal("user nobody not found: the dissector will not run as root");
    }
  }
  static Service service(s);  // lives as long as the process
  service.Start();

  // hardware_concurrency may return 0 when the count is unknown, which becomes 2 threads; 4 cores
  // give 4 and 16 give 8.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  // Requests must arrive whole within a bound; upgraded websockets are not limited by it.
  static pkg::net::Server server(service.router(),
                                 pkg::net::ServerOptions{.threads = threads,
                                                         .read_timeout = std::chrono::seconds(60),
                                                         .write_timeout = std::chrono::seconds(60),
                                                         .idle_timeout = std::chrono::seconds(120)});

  std::string detail;
  switch (ProbeSocketFile(*path, detail)) {
    case SocketFile::kAbsent:
      break;
    case SocketFile::kStale:
      // ENOENT is accepted because the file may vanish between the probe and the unlink, which
      // leaves the path just as free.
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) log::Fatal("remove {}: {}", *path, std::strerror(errno));
      break;
    case SocketFile::kLive:
      log::Fatal("{}: another server answers on this socket", *path);
    case SocketFile::kOther:
      log::Fatal("{}: {}: refusing to remove it", *path, detail);
  }
  if (auto r = server.Listen(pkg::net::ListenSpec::Unix(*path)); !r.ok()) {
    log::Error("{}", r.error);
    ExitNow(1);
  }
  log::Info("launching unix domain socket server");
  const auto addresses = ApiBindAddresses(*bindapi);
  // Counts TCP listeners only. On a host without IPv6 the default pair gives one warning and bound
  // ends at 1, which is enough; an address given by flag must bind.
  int bound = 0;
  for (const auto& a : addresses) {
    log::Info("launching http server {}", a);
    if (auto r = server.Listen(pkg::net::ListenSpec::Tcp(a)); !r.ok()) {
      // Of the default pair, one loopback family may be missing on the host.
      if (bindapi->empty()) {
        log::Warning("{}", r.error);
        continue;
      }
      log::Fatal("{}", r.error);
    }
    ++bound;
  }
  if (bound == 0) log::Fatal("no API address could be bound");
  // Comes after the Listen calls, so the whole set of addresses is settled before the server
  // starts.
  server.Start();
  server.Wait();
  log::Fatal("http: Server closed");
}

}  // namespace pkg::pktsplit
