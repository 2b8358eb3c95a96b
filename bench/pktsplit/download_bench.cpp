// Peak memory of capture downloads: four clients at once fetch one large capture, as HEAD
// requests (only the length is answered), as HTTP/1.0 requests (the body runs to the end of the
// connection) and as HTTP/1.1 requests (in chunks). Each run is a fresh child process serving the
// capture, so its peak resident size (VmHWM) belongs to that run alone; every run's peak is
// printed beside the streamed HTTP/1.1 one.
//
//   pktsplit_download_bench [capture MiB, default 512]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "pkg/pktsplit/service.h"

namespace {

namespace fs = std::filesystem;
constexpr int kClients = 4;

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The child: a stand-in controller that allows every download, and the service on loopback.
// Writes its port to `out`, then serves until `in` closes.
[[noreturn]] void Serve(const std::string& pcapDir, int out, int in) {
  pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kError);
  pkg::net::Router ctl;
  ctl.SetRequestLogger({});
  ctl.Handle(pkg::net::http::verb::get, "/api/internal/authcheck/pcap",
             [](const pkg::net::RequestContext&, pkg::net::Response& res) { res.result(200); });
  pkg::net::Server ctlServer(ctl);
  const auto ctlPort = ctlServer.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
  ctlServer.Start();
  pkg::pktsplit::Settings s;
  s.controller = "http://127.0.0.1:" + std::to_string(ctlPort);
  s.dispatcher = "127.0.0.1:1";
  s.pcap_dir = pcapDir;
  {
    pkg::pktsplit::Service svc(s);
    svc.router().SetRequestLogger({});
    pkg::net::Server server(svc.router());
    const std::uint16_t port = server.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server.Start();
    (void)!::write(out, &port, sizeof port);
    char c;
    while (::read(in, &c, 1) > 0) {
    }
    server.Stop();
    svc.Stop();
  }
  ctlServer.Stop();
  std::_Exit(0);
}

// Fetches the capture to the end of the connection; answers the bytes received.
std::size_t Download(std::uint16_t port, const std::string& key, const char* method, const char* version) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = std::string(method) + " /api/v0/pcap/" + key + " " + version +
                          "\r\nHost: bench\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

struct Run {
  long idleKiB = -1, peakKiB = -1;
  std::size_t bytes = 0;
};

Run Measure(const std::string& pcapDir, const std::string& key, const char* method, const char* version) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    Serve(pcapDir, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::uint16_t port = 0;
  Run r;
  if (::read(up[0], &port, sizeof port) == sizeof port) {
    r.idleKiB = StatusKiB(pid, "VmHWM:");
    std::vector<std::thread> clients;
    std::vector<std::size_t> got(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = Download(port, key, method, version); });
    }
    for (auto& t : clients) t.join();
    for (auto n : got) r.bytes += n;
    r.peakKiB = StatusKiB(pid, "VmHWM:");
  }
  ::close(down[1]);
  ::close(up[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  char tmpl[] = "/var/tmp/pktsplit_download_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string key = pkg::kit::Uuid::NewV4().String();
  {
    // A real file of that size: a capture header, then zeroes the disk need not hold.
    std::ofstream f(dir / (key + ".pcap"), std::ios::binary);
    f << std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04", 8) << std::string(8, '\0')
      << std::string("\x00\x00\xff\xff\x00\x00\x00\x01", 8);
  }
  fs::resize_file(dir / (key + ".pcap"), static_cast<std::uintmax_t>(mib) << 20);
  const std::string pcapDir = dir.string() + "/";
  const Run head = Measure(pcapDir, key, "HEAD", "HTTP/1.1");
  const Run http10 = Measure(pcapDir, key, "GET", "HTTP/1.0");
  const Run http11 = Measure(pcapDir, key, "GET", "HTTP/1.1");
  fs::remove_all(dir);
  std::printf("%d parallel requests for a %ld MiB capture\n", kClients, mib);
  const struct {
    const char* what;
    const Run& run;
  } runs[] = {{"HEAD", head}, {"GET HTTP/1.0", http10}, {"GET HTTP/1.1", http11}};
  for (const auto& r : runs) {
    std::printf("  %-13s peak RSS %8ld KiB (idle %ld KiB), %zu bytes received\n", r.what, r.run.peakKiB,
                r.run.idleKiB, r.run.bytes);
  }
  if (head.peakKiB <= 0 || http10.peakKiB <= 0 || http11.peakKiB <= 0) return 1;
  std::printf("  peak RSS ratio HEAD/HTTP1.1: %.1f, HTTP1.0/HTTP1.1: %.1f\n",
              static_cast<double>(head.peakKiB) / static_cast<double>(http11.peakKiB),
              static_cast<double>(http10.peakKiB) / static_cast<double>(http11.peakKiB));
  const auto want = static_cast<std::size_t>(kClients) * (static_cast<std::size_t>(mib) << 20);
  return http10.bytes >= want && http11.bytes >= want ? 0 : 1;
}
