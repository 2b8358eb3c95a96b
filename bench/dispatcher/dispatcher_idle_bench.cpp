// Idle frontends on the dispatcher program, over loopback:
//   memory per idle frontend console socket at 1,000 and 10,000 (resident set of the daemon and
//   its allocator's bytes in use, both against the figures before the round), memory once they
//   have all closed (against the start of the run), four rounds in a row, and the daemon's CPU
//   while 10,000 frontends sit idle through its heartbeat pings.
// The load tool is plain blocking sockets: each frontend sends its upgrade request, reads the
// 101 reply and then only answers nothing; its pings stay in the kernel's receive queue. Every
// wait is bounded and every socket is closed before the next round.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = 30s;  // no wait of the benchmark is longer
// The daemon pings every socket every 5 s: the CPU window spans four heartbeats.
constexpr auto kIdleWindow = 20s;

pid_t g_child = 0;
std::uint16_t g_port = 0;
std::map<std::string, double> g_results;

std::string g_socket;  // the daemon's unix socket, where /debug/state answers

std::string Get(const std::string& path) {
  static pkg::net::HttpClient http({.total_timeout = 10s, .unix_socket = g_socket});
  auto r = http.Get("http://dispatcher" + path);
  return r.ok() ? r.response.body : std::string();
}

// "clients [key/type/n,...]" of /debug/state: the number of frontend keys the hub holds.
long FrontendKeys() {
  std::string st = Get("/debug/state");
  auto a = st.find("clients [");
  if (a == std::string::npos) return -1;
  return static_cast<long>(std::count(st.begin() + static_cast<long>(a), st.end(), ','));
}

// The daemon's resident set in bytes.
double RssBytes() {
  std::ifstream in("/proc/" + std::to_string(g_child) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return 0;
}

// The allocator's bytes in use as the daemon reports them on /debug/memory ("in_use N").
double AllocatedBytes() {
  std::istringstream in(Get("/debug/memory"));
  std::string k;
  double v = 0;
  while (in >> k >> v) {
    if (k == "in_use") return v;
  }
  return 0;
}

// User plus system CPU seconds of the daemon.
double CpuSeconds() {
  std::ifstream in("/proc/" + std::to_string(g_child) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream f(s.substr(p + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) st = std::atof(field.c_str());
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitFor(const std::function<bool()>& ok) {
  const auto until = Clock::now() + kWaitLimit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One frontend: a TCP socket after a 101 reply, or -1.
int OpenFrontend() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(g_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET /ws/dispatch/frontend/console?uuid=" + pkg::kit::NewUuidString() +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char buf[512];
  while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Round {
  double rss_before = 0, alloc_before = 0;
  double rss_open = 0, alloc_open = 0;
  double rss_closed = 0, alloc_closed = 0;
  bool ok = false;
};

// Opens n frontends, measures, optionally measures idle CPU, closes them all and measures again
// once the hub holds none of them.
Round RunRound(int n, double* idle_cpu_share) {
  Round r;
  r.rss_before = RssBytes();
  r.alloc_before = AllocatedBytes();
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fd = OpenFrontend();
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (static_cast<int>(fds.size()) == n &&
      WaitFor([&] { return FrontendKeys() == static_cast<long>(n); })) {
    std::this_thread::sleep_for(500ms);  // let the handshakes' short-lived allocations go
    r.rss_open = RssBytes();
    r.alloc_open = AllocatedBytes();
    if (idle_cpu_share) {
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      *idle_cpu_share = (CpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    r.ok = true;
  } else {
    std::fprintf(stderr, "opened %zu of %d frontends, or the hub never listed them\n", fds.size(), n);
  }
  for (int fd : fds) ::close(fd);
  if (!WaitFor([] { return FrontendKeys() == 0; })) {
    std::fprintf(stderr, "the hub still lists frontends after they closed\n");
    r.ok = false;
  }
  // Past one heartbeat, so that anything the daemon does after a burst of closes has happened.
  std::this_thread::sleep_for(6s);
  r.rss_closed = RssBytes();
  r.alloc_closed = AllocatedBytes();
  return r;
}

double g_rss_start = 0, g_alloc_start = 0;

void Report(benchmark::State& state, const Round& r, int n, const std::string& name) {
  state.counters["rss_per_frontend_B"] = (r.rss_open - r.rss_before) / n;
  state.counters["alloc_per_frontend_B"] = (r.alloc_open - r.alloc_before) / n;
  state.counters["rss_closed_vs_start"] = r.rss_closed / g_rss_start;
  state.counters["alloc_closed_vs_start"] = r.alloc_closed / g_alloc_start;
  g_results[name + "_rss_per"] = (r.rss_open - r.rss_before) / n;
  g_results[name + "_alloc_per"] = (r.alloc_open - r.alloc_before) / n;
  g_results[name + "_rss_open"] = r.rss_open;
  g_results[name + "_rss_closed"] = r.rss_closed;
  g_results[name + "_alloc_closed"] = r.alloc_closed;
}

void BM_IdleFrontends(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int round = static_cast<int>(state.range(1));
  const std::string name = std::to_string(n) + "#" + std::to_string(round);
  double cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Round r = RunRound(n, round == 1 && n == 10000 ? &cpu : nullptr);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r.ok) {
      state.SkipWithError("round failed");
      return;
    }
    Report(state, r, n, name);
  }
  if (round == 1 && n == 10000) {
    state.counters["idle_cpu_share"] = cpu;
    g_results["idle_cpu"] = cpu;
  }
}
BENCHMARK(BM_IdleFrontends)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({10000, 3})
    ->Args({10000, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 30000);
  ::setrlimit(RLIMIT_NOFILE, &rl);  // 10,000 frontends on each side; the child inherits it

  const auto dir = std::filesystem::temp_directory_path() / ("dispatcher-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_port = FreePort();
  g_socket = (dir / "dispatch.sock").string();
  g_child = ::fork();
  if (g_child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string path = (dir / "dispatch.sock").string(), listen = "127.0.0.1:" + std::to_string(g_port);
    ::execl(DISPATCHER_BIN, DISPATCHER_BIN, "-path", path.c_str(), "-listen", listen.c_str(), "-controller",
            "127.0.0.1:1", nullptr);
    ::_exit(127);
  }
  // The start: the daemon answering, after one frontend came and went.
  bool up = WaitFor([] {
    int fd = OpenFrontend();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (up) {
    WaitFor([] { return FrontendKeys() == 0; });
    std::this_thread::sleep_for(1s);
    g_rss_start = RssBytes();
    g_alloc_start = AllocatedBytes();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto get = [](const std::string& k) { return g_results.count(k) ? g_results[k] : 0.0; };
    std::printf("\nIdle frontends (same run; start: resident %.1f MB, allocator in use %.1f MB):\n",
                g_rss_start / 1e6, g_alloc_start / 1e6);
    for (const char* r : {"1000#1", "10000#1", "10000#2", "10000#3", "10000#4"}) {
      std::printf("  %-8s per frontend: resident %7.0f B, allocated %7.0f B (aim < 16384); "
                  "open %6.1f MB; after close resident %.1f MB = %.2fx start (aim <= 1.10), allocated %.2fx\n",
                  r, get(std::string(r) + "_rss_per"), get(std::string(r) + "_alloc_per"),
                  get(std::string(r) + "_rss_open") / 1e6, get(std::string(r) + "_rss_closed") / 1e6,
                  get(std::string(r) + "_rss_closed") / g_rss_start, get(std::string(r) + "_alloc_closed") / g_alloc_start);
    }
    std::printf("  idle CPU with 10,000 frontends over %lld s: %.2f%% of a core\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleWindow).count()),
                get("idle_cpu") * 100);
  } else {
    std::fprintf(stderr, "the dispatcher never answered\n");
  }

  ::kill(g_child, SIGTERM);
  ::waitpid(g_child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return up ? 0 : 1;
}
