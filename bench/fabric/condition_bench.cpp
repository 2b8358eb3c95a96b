// Frames per second through one UDP-to-UDP fabric link, unconditioned and conditioned at
// 10 Gbit/s with the HTB-only stage, in the same run (the condition path adds one more pass
// through the kernel per frame); then the achieved rate of the link conditioned at 1, 10 and
// 100 Mbit/s against the configured one. Runs in a private network namespace (root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fabric/udp_load.h"
#include "pkg/fabric/api.h"
#include "pkg/fabric/condition.h"
#include "pkg/fabric/fabric.h"
#include "pkg/kit/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkg::fabric::Fabric;

using namespace bench_udp_load;

// Sends frames of one size at about `bps` bytes per second until told to stop.
struct PacedFlood {
  // Declared before the thread, because the thread reads it from its first loop on.
  std::atomic<bool> stop{false};
  std::thread thread;
  PacedFlood(int fd, int toPort, std::size_t size, double bps) {
    // The arguments are captured by copy because the thread outlives the constructor call; only
    // the stop flag is reached through this.
    thread = std::thread([=, this] {
      std::vector<char> buf(size, 'p');
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(toPort));
      auto start = Clock::now();
      std::uint64_t sent = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The time by which the bytes sent so far should have taken to go out. With 1000-byte
        // frames at 250,000 bytes/s, frame 251 waits until 1.0 s after the start. A sender that
        // fell behind skips the sleep until it has caught up, so long sleeps do not lower the
        // average rate.
        double due = static_cast<double>(sent * size) / bps;
        if (std::chrono::duration<double>(Clock::now() - start).count() < due) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        // Only successful sends count, so a failed one stays due and is tried again at once.
        if (::sendto(fd, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
      }
    });
  }
  // The join ends the last use of the descriptor, which the caller closes afterwards.
  ~PacedFlood() {
    stop = true;
    thread.join();
  }
};

struct Link {
  std::unique_ptr<Fabric> fabric;
  // Built on the fabric, so it is declared after it and destroyed before it.
  std::unique_ptr<pkg::fabric::Conditions> conditions;
  std::string id;
  int inPort = 0;
  Link(int genPort, int sinkPort) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric = Fabric::NewFabric(bi, nullptr, err);
    conditions = std::make_unique<pkg::fabric::Conditions>(*fabric, std::make_unique<pkg::fabric::HtbOnlyStage>());
    inPort = FreeUdpPort();
    // On each side rport is the fabric's port and lport the peer's, so traffic enters at inPort
    // and comes out at sinkPort.
    nlohmann::json doc = {
        {"name", "bench"},
        {"left", {{"driver", "udp"}, {"config", {{"lport", genPort}, {"host", "127.0.0.1"}, {"rport", inPort}}}}},
        {"right", {{"driver", "udp"}, {"config", {{"lport", sinkPort}, {"host", "127.0.0.1"}, {"rport", FreeUdpPort()}}}}}};
    id = (*pkg::fabric::CreateLink(*fabric, doc.dump()).body)["id"];
    pkg::fabric::StartLink(*fabric, id);
  }
  // Applies a bandwidth in kbit/s to the running link. Any status but 200 counts as refused and
  // the answer is printed, so the caller can mark the benchmark as failed.
  bool condition(std::uint64_t kbit) {
    auto r = conditions->Configure(id, nlohmann::json{{"bandwidth", kbit}}.dump());
    if (r.status != 200) std::fprintf(stderr, "condition refused: %s\n", r.body->dump().c_str());
    return r.status == 200;
  }
  ~Link() { fabric->Exit(); }
};

struct Figures {
  double plain = 0, conditioned = 0;
};
// Best frame rates by frame size, kept outside the benchmarks so that main can print them after
// all have run.
std::map<int, Figures> g_rates;
std::map<std::uint64_t, double> g_shaped;  // kbit/s -> achieved/configured

void BM_Link(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool conditioned = state.range(1) != 0;
  auto& fig = g_rates[static_cast<int>(size)];
  for (auto _ : state) {
    int genPort = 0, sinkPort = 0;
    int gen = BoundUdp(genPort), out = BoundUdp(sinkPort);
    double fps = 0;
    {
      Link link(genPort, sinkPort);
      // 10,000,000 kbit/s is the 10 Gbit/s of the comparison. The condition is in place before the
      // flood starts, so no frame of the window passes unconditioned.
      if (conditioned && !link.condition(10000000)) state.SkipWithError("no condition");
      // Declared after the link, so the flood ends before the link is taken down.
      Flood f(gen, link.inPort, size);
      fps = CountArrivals(out, kWindow);
    }
    // Plain and conditioned runs share one entry per size, and each keeps the best of its three
    // iterations.
    double& best = conditioned ? fig.conditioned : fig.plain;
    best = std::max(best, fps);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["frames_per_s"] = fps;
    ::close(gen);
    ::close(out);
  }
}

void BM_Shaped(benchmark::State& state) {
  const auto kbit = static_cast<std::uint64_t>(state.range(0));
  const std::size_t size = 1000;
  for (auto _ : state) {
    int genPort = 0, sinkPort = 0;
    int gen = BoundUdp(genPort), out = BoundUdp(sinkPort);
    double ratio = 0;
    {
      Link link(genPort, sinkPort);
      if (!link.condition(kbit)) state.SkipWithError("no condition");
      // 1000 kbit/s, for example, is 125,000 bytes/s.
      double configured = static_cast<double>(kbit) * 1000 / 8;  // bytes/s on the pair
      // Offering twice the configured rate makes the condition the limit and not the sender;
      // otherwise the ratio would only show how fast the load was.
      PacedFlood f(gen, link.inPort, size, configured * 2);
      // This count is thrown away, so the start, when the queue is still filling, does not raise
      // or lower the measured rate.
      CountArrivals(out, std::chrono::milliseconds(500));  // the queue fills
      // At 125,000 bytes/s a frame costs 1014 bytes on the pair, so about 123 frames/s arrive when
      // the rate is met exactly and the ratio comes out near 1.0.
      double fps = CountArrivals(out, std::chrono::milliseconds(2000));
      // The pair carries each frame behind the 14-byte marker and the sink sees the UDP payload.
      ratio = fps * static_cast<double>(size + 14) / configured;
    }
    g_shaped[kbit] = std::max(g_shaped[kbit], ratio);
    // Matches the 2000 ms measuring window; the 500 ms of filling is left out.
    state.SetIterationTime(2.0);
    state.counters["achieved_over_configured"] = ratio;
    ::close(gen);
    ::close(out);
  }
}

// Runs before main and registers four plain or conditioned link runs and three shaped ones, at 1,
// 10 and 100 Mbit/s.
const bool kRegistered = [] {
  for (int size : {64, 1500}) {
    for (int c : {0, 1}) {
      benchmark::RegisterBenchmark("link", BM_Link)->Args({size, c})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
  }
  for (int kbit : {1000, 10000, 100000}) {
    benchmark::RegisterBenchmark("shaped", BM_Shaped)->Arg(kbit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // This has to come before any socket or thread is made: sockets stay in the namespace they were
  // created in, and new threads and child processes inherit the caller's.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root: a private network namespace holds the condition pairs\n");
    return 1;
  }
  // Loopback is down in a new network namespace, and all traffic here uses 127.0.0.1. The command
  // runs in a child process, which shares the new namespace.
  if (std::system("ip link set lo up") != 0) return 1;
  pkg::kit::log::SetVerbosity(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%6s %14s %16s %8s\n", "bytes", "plain fps", "10Gbit HTB fps", "ratio");
  for (auto& [size, f] : g_rates) {
    std::printf("%6d %14.0f %16.0f %7.1f%%\n", size, f.plain, f.conditioned, f.plain > 0 ? 100.0 * f.conditioned / f.plain : 0.0);
  }
  std::printf("\n%12s %22s\n", "kbit/s", "achieved/configured");
  // The map is ordered by rate, so the rows run from the slowest setting to the fastest, and 100%
  // means the configured rate was met exactly.
  for (auto& [kbit, r] : g_shaped) std::printf("%12llu %21.1f%%\n", static_cast<unsigned long long>(kbit), 100.0 * r);
  return 0;
}
