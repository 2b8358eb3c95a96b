// Frames per second interface -> router -> interface through the runner's relay (header added
// toward the router and taken off on the way back), with an echoing router on its socket, beside
// a bare relay of unix datagrams over the same socket layout (two hops, no header). Each frame
// makes the whole round trip before the next is sent. The ratio is what the relay's header
// handling and poll loop cost.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/jev/unix_socket.h"
#include "pkg/jevrunner/runner.h"

namespace {

namespace fs = std::filesystem;
using pkg::jevrunner::Config;

std::map<std::string, double> g_rates;

void SendTo(int fd, const std::string& path, const void* data, std::size_t n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  (void)!::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Echoes each datagram on `fd` to `to` until `stop`; with `header` the destination port byte
// becomes the index the datagram came from, as a router answers on the same interface.
std::thread Echo(int fd, std::string to, bool header, std::atomic<bool>& stop) {
  return std::thread([fd, to, header, &stop] {
    std::vector<std::uint8_t> buf(20000);
    pollfd p{fd, POLLIN, 0};
    while (!stop.load()) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (header && n >= 8) buf[4] = buf[5];
      SendTo(fd, to, buf.data(), static_cast<std::size_t>(n));
    }
  });
}

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/jevrunner-bench-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void RoundTrips(benchmark::State& state, int s_side, const std::string& s_path, int c_side, const char* key) {
  const std::vector<char> frame(static_cast<std::size_t>(state.range(0)), 'f');
  std::vector<char> back(20000);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SendTo(s_side, s_path, frame.data(), frame.size());
    pollfd p{c_side, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) {
      state.SkipWithError("a frame did not come back");
      break;
    }
    benchmark::DoNotOptimize(::recv(c_side, back.data(), back.size(), 0));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetItemsProcessed(state.iterations());
  if (secs > 0) g_rates[std::string(key) + " " + std::to_string(state.range(0))] = static_cast<double>(state.iterations()) / secs;
}

void BM_Runner(benchmark::State& state) {
  Dir d;
  Config c;
  c.binary = "/router";
  c.num_eth = 4;
  c.local_app = 10;
  c.remote_app = 1023;
  c.user_id = ::getuid();
  c.group_id = ::getgid();
  const std::string netio = d.path + "/netio" + std::to_string(c.user_id);
  fs::create_directory(netio);
  std::string err;
  const int router = pkg::jev::BindUnixgram(netio + "/10", err);
  std::atomic<bool> stop{false};
  std::thread echo = Echo(router, netio + "/1023", true, stop);
  {
    pkg::jevrunner::Relay relay(c, 0, d.path);
    relay.BindRouterSide();
    if (!relay.BindInterfaces(err)) state.SkipWithError(err.c_str());
    relay.Start();
    const int c00 = pkg::jev::BindUnixgram(d.path + "/c00.sock", err);
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    RoundTrips(state, sender, d.path + "/s00.sock", c00, "runner");
    ::close(sender);
    ::close(c00);
  }
  stop.store(true);
  echo.join();
  ::close(router);
}

void BM_BareRelay(benchmark::State& state) {
  Dir d;
  std::string err;
  const int s00 = pkg::jev::BindUnixgram(d.path + "/s00.sock", err);     // relay: from the interface
  const int side = pkg::jev::BindUnixgram(d.path + "/side.sock", err);   // relay: from the echo
  const int echo_fd = pkg::jev::BindUnixgram(d.path + "/echo.sock", err);
  const int c00 = pkg::jev::BindUnixgram(d.path + "/c00.sock", err);
  std::atomic<bool> stop{false};
  std::thread echo = Echo(echo_fd, d.path + "/side.sock", false, stop);
  std::thread relay([&] {
    std::vector<char> buf(20000);
    const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    pollfd p[2] = {{s00, POLLIN, 0}, {side, POLLIN, 0}};
    while (!stop.load()) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        const ssize_t n = ::recv(p[k].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        SendTo(out, k == 0 ? d.path + "/echo.sock" : d.path + "/c00.sock", buf.data(), static_cast<std::size_t>(n));
      }
    }
    ::close(out);
  });
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  RoundTrips(state, sender, d.path + "/s00.sock", c00, "bare");
  stop.store(true);
  relay.join();
  echo.join();
  for (int fd : {sender, s00, side, echo_fd, c00}) ::close(fd);
}

BENCHMARK(BM_Runner)->Arg(64)->Arg(1500)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareRelay)->Arg(64)->Arg(1500)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%6s %16s %16s %8s\n", "bytes", "bare frames/s", "runner frames/s", "ratio");
  for (int size : {64, 1500}) {
    const double bare = g_rates["bare " + std::to_string(size)], runner = g_rates["runner " + std::to_string(size)];
    std::printf("%6d %16.0f %16.0f %8.2f\n", size, bare, runner, bare > 0 ? runner / bare : 0.0);
  }
  return 0;
}
