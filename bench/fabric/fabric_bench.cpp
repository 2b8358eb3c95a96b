// Frames per second through one UDP-to-UDP fabric link, offered at saturation, beside a bare
// recvmmsg/sendmmsg relay measured in the same run; and loss of each below saturation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fabric/udp_load.h"
#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/kit/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkg::fabric::Fabric;

using namespace bench_udp_load;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Sends frames of one size to `to` until told to stop; rate 0 means as fast as possible,
// otherwise about `rate` frames per second in bursts. Frames carry a sequence number.
struct Generator {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread thread;
  Generator(int fd, int toPort, std::size_t size, double rate, std::uint64_t limit) {
    thread = std::thread([=, this] {
      std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(size, 'g'));
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<iovec> iov(kBatch);
      sockaddr_in to = Loopback(toPort);
      auto start = Clock::now();
      std::uint64_t seq = 0;
      while (!stop.load(std::memory_order_relaxed) && seq < limit) {
        int n = static_cast<int>(std::min<std::uint64_t>(kBatch, limit - seq));
        if (rate > 0) {
          // Bursts of 8 at the pace asked for.
          n = std::min(n, 8);
          auto due = start + std::chrono::duration<double>(static_cast<double>(seq) / rate);
          while (Clock::now() < due) {
            if (stop.load(std::memory_order_relaxed)) return;
          }
        }
        for (int i = 0; i < n; ++i) {
          std::uint64_t s = seq + static_cast<std::uint64_t>(i);
          std::memcpy(bufs[static_cast<size_t>(i)].data(), &s, std::min(size, sizeof s));
          iov[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), size};
          msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
          msgs[static_cast<size_t>(i)].msg_hdr.msg_name = &to;
          msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof to;
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (got > 0) {
          seq += static_cast<std::uint64_t>(got);
          sent.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        }
      }
    });
  }
  ~Generator() {
    stop = true;
    thread.join();
  }
};

// Counts frames arriving at fd for the window (or until `until` frames arrived), and whether
// their sequence numbers kept their order.
struct SinkResult {
  std::uint64_t frames = 0;
  bool inOrder = true;
  double seconds = 0;
};
SinkResult Sink(int fd, std::chrono::milliseconds window, std::uint64_t until = ~0ull) {
  SinkResult r;
  std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(65536));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  auto start = Clock::now();
  auto end = start + window;
  std::uint64_t last = 0;
  bool first = true;
  while (Clock::now() < end && r.frames < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    for (int i = 0; i < kBatch; ++i) {
      iov[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), 65536};
      msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) {
      std::uint64_t s = 0;
      std::memcpy(&s, bufs[static_cast<size_t>(i)].data(), sizeof s);
      if (!first && s <= last) r.inOrder = false;
      last = s;
      first = false;
    }
    if (got > 0) r.frames += static_cast<std::uint64_t>(got);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// The baseline: what a relay costs with nothing but batched receive and send.
struct BareRelay {
  int in, out, stopFd;
  int inPort = 0, outPort = 0;
  std::thread thread;
  // checked: reads each frame's sender and drops frames from another IP address, as the
  // fabric's peer check does, so the check's own cost shows beside the plain relay.
  // epolled: waits in an epoll set that holds the socket all the time, as the fabric's workers
  // do, rather than in poll, which only hooks onto the socket while it sleeps.
  explicit BareRelay(int sinkPort, bool checked = false, bool epolled = false) {
    // The same socket buffers as the fabric's UDP ports, so only the relaying differs.
    in = BoundUdp(inPort, 4 << 20);
    out = BoundUdp(outPort, 4 << 20);
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    thread = std::thread([this, sinkPort, checked, epolled] {
      std::vector<std::uint8_t> arena(static_cast<size_t>(kBatch) * 65535);
      std::vector<mmsghdr> rx(kBatch), tx(kBatch);
      std::vector<iovec> iov(kBatch);
      std::vector<sockaddr_storage> from(kBatch);
      const in_addr_t peer = htonl(INADDR_LOOPBACK);
      sockaddr_in to = Loopback(sinkPort);
      pollfd p[2] = {{stopFd, POLLIN, 0}, {in, POLLIN, 0}};
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      for (int fd : {stopFd, in}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      }
      while (true) {
        if (epolled) {
          epoll_event ev[2];
          const int ready = ::epoll_wait(ep, ev, 2, -1);
          if (ready < 0) continue;
          if (std::any_of(ev, ev + ready, [this](const epoll_event& e) { return e.data.fd == stopFd; })) {
            ::close(ep);
            return;
          }
        } else {
          if (::poll(p, 2, -1) < 0) continue;
          if (p[0].revents) {
            ::close(ep);
            return;
          }
        }
        for (int i = 0; i < kBatch; ++i) {
          iov[static_cast<size_t>(i)] = {arena.data() + static_cast<size_t>(i) * 65535, 65535};
          rx[static_cast<size_t>(i)].msg_hdr = msghdr{};
          if (checked) {
            rx[static_cast<size_t>(i)].msg_hdr.msg_name = &from[static_cast<size_t>(i)];
            rx[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          }
          rx[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          rx[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        int n = 0;
        for (int i = 0; i < got; ++i) {
          if (checked && reinterpret_cast<const sockaddr_in*>(&from[static_cast<size_t>(i)])->sin_addr.s_addr != peer) continue;
          iov[static_cast<size_t>(n)] = {iov[static_cast<size_t>(i)].iov_base, rx[static_cast<size_t>(i)].msg_len};
          tx[static_cast<size_t>(n)].msg_hdr = msghdr{};
          tx[static_cast<size_t>(n)].msg_hdr.msg_name = &to;
          tx[static_cast<size_t>(n)].msg_hdr.msg_namelen = sizeof to;
          tx[static_cast<size_t>(n)].msg_hdr.msg_iov = &iov[static_cast<size_t>(n)];
          tx[static_cast<size_t>(n)].msg_hdr.msg_iovlen = 1;
          ++n;
        }
        int off = 0;
        while (off < n) {
          int s = ::sendmmsg(out, tx.data() + off, static_cast<unsigned>(n - off), 0);
          off += s > 0 ? s : 1;
        }
      }
    });
  }
  ~BareRelay() {
    std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    thread.join();
    ::close(in);
    ::close(out);
    ::close(stopFd);
  }
};

// One fabric link from the generator's port to the sink's port.
struct FabricRelay {
  std::unique_ptr<Fabric> fabric;
  int inPort;
  FabricRelay(int genPort, int sinkPort) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric = Fabric::NewFabric(bi, nullptr, err);
    inPort = FreeUdpPort();
    nlohmann::json doc = {
        {"name", "bench"},
        {"left", {{"driver", "udp"}, {"config", {{"lport", genPort}, {"host", "127.0.0.1"}, {"rport", inPort}}}}},
        {"right", {{"driver", "udp"}, {"config", {{"lport", sinkPort}, {"host", "127.0.0.1"}, {"rport", FreeUdpPort()}}}}}};
    auto created = pkg::fabric::CreateLink(*fabric, doc.dump());
    std::string id = (*created.body)["id"];
    auto started = pkg::fabric::StartLink(*fabric, id);
    if (started.status != 200) std::fprintf(stderr, "link did not start: %s\n", started.body->dump().c_str());
  }
  ~FabricRelay() { fabric->Exit(); }
};

struct Figures {
  double fabric = 0, bare = 0;
  bool fabricOrder = true, bareOrder = true;
  std::uint64_t fabricLost = 0, bareLost = 0, paced = 0;
};
std::map<int, Figures> g_figures;

// Saturation: the generator sends as fast as it can; frames/s arriving at the sink is the
// relay's capacity. Then a paced run at half of the bare relay's capacity must lose nothing.
template <bool kFabric>
void BM_Relay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_figures[static_cast<int>(size)];
  for (auto _ : state) {
    int genPort = 0, sinkPort = 0;
    int gen = BoundUdp(genPort), sink = BoundUdp(sinkPort);
    std::unique_ptr<FabricRelay> fr;
    std::unique_ptr<BareRelay> br;
    int inPort;
    if (kFabric) {
      fr = std::make_unique<FabricRelay>(genPort, sinkPort);
      inPort = fr->inPort;
    } else {
      br = std::make_unique<BareRelay>(sinkPort);
      inPort = br->inPort;
    }
    SinkResult r;
    {
      Generator g(gen, inPort, size, 0, ~0ull);
      r = Sink(sink, kWindow);
    }
    double fps = static_cast<double>(r.frames) / r.seconds;
    (kFabric ? fig.fabric : fig.bare) = std::max(kFabric ? fig.fabric : fig.bare, fps);
    if (!r.inOrder) (kFabric ? fig.fabricOrder : fig.bareOrder) = false;
    state.SetIterationTime(r.seconds);
    state.counters["frames_per_s"] = fps;
    state.counters["in_order"] = r.inOrder ? 1 : 0;
    // Let the relay empty its backlog, so the paced run starts on empty queues and counts only
    // its own frames.
    while (Sink(sink, std::chrono::milliseconds(100)).frames != 0) {
    }

    // Below saturation: a fixed count at a third of the bare relay's measured rate (or a
    // modest rate before it is known) must arrive whole.
    double rate = fig.bare > 0 ? fig.bare / 3 : 50000;
    const std::uint64_t count = static_cast<std::uint64_t>(rate * 0.3);
    {
      Generator g(gen, inPort, size, rate, count);
      SinkResult paced = Sink(sink, std::chrono::milliseconds(3000), count);
      std::uint64_t lost = count - std::min(count, paced.frames);
      (kFabric ? fig.fabricLost : fig.bareLost) += lost;
      fig.paced += kFabric ? count : 0;
      state.counters["paced_lost"] = static_cast<double>(lost);
    }
    fr.reset();
    br.reset();
    ::close(gen);
    ::close(sink);
  }
}

// The three relays of one size set up side by side, then loaded in turn for many short
// windows: on a machine others share, neighbouring windows meet the same load, so the ratio
// of each round is steadier than the ratio of two separate best-ofs.
struct RoundFigures {
  std::vector<double> fabric, checked, epolled;  // per round: frames/s against the plain bare relay's
};
std::map<int, RoundFigures> g_rounds;
constexpr int kRounds = 8;
constexpr auto kRoundWindow = std::chrono::milliseconds(300);

void BM_RelayRounds(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_rounds[static_cast<int>(size)];
  for (auto _ : state) {
    int genPort = 0, sinkPort = 0;
    int gen = BoundUdp(genPort), sink = BoundUdp(sinkPort);
    {
      BareRelay bare(sinkPort), checked(sinkPort, true), epolled(sinkPort, true, true);
      FabricRelay fabric(genPort, sinkPort);
      const int ports[4] = {bare.inPort, checked.inPort, fabric.inPort, epolled.inPort};
      for (int round = 0; round < kRounds; ++round) {
        double fps[4] = {0, 0, 0, 0};
        // The order turns each round, so that none of them always follows the same one.
        for (int k = 0; k < 4; ++k) {
          const int which = (round + k) % 4;
          {
            Flood flood(gen, ports[which], size);
            CountArrivals(sink, std::chrono::milliseconds(100));  // warm-up
            fps[which] = CountArrivals(sink, kRoundWindow);
          }
          while (Sink(sink, std::chrono::milliseconds(50)).frames != 0) {
          }
        }
        if (fps[0] > 0) {
          fig.fabric.push_back(fps[2] / fps[0]);
          fig.checked.push_back(fps[1] / fps[0]);
          fig.epolled.push_back(fps[3] / fps[0]);
        }
      }
    }
    ::close(gen);
    ::close(sink);
    state.SetIterationTime(4.0 * kRounds * std::chrono::duration<double>(kRoundWindow).count());
  }
}

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bare relay and fabric link alternate per size, so both meet the same machine load; the best
// of five windows stands for each one's capacity.
const bool kRegistered = [] {
  for (int size : {64, 512, 1500, 9000}) {
    benchmark::RegisterBenchmark("bare_relay", BM_Relay<false>)->Arg(size)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fabric_link", BM_Relay<true>)->Arg(size)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  }
  for (int size : {64, 512, 1500, 9000}) {
    benchmark::RegisterBenchmark("relay_rounds", BM_RelayRounds)->Arg(size)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%8s %14s %14s %8s %10s %24s %12s\n", "bytes", "bare fps", "fabric fps", "ratio",
              "in order", "fabric lost/paced", "bare lost");
  for (auto& [size, f] : g_figures) {
    std::printf("%8d %14.0f %14.0f %7.1f%% %10s %17llu/%-6llu %12llu\n", size, f.bare, f.fabric,
                f.bare > 0 ? 100.0 * f.fabric / f.bare : 0.0, f.fabricOrder && f.bareOrder ? "yes" : "NO",
                static_cast<unsigned long long>(f.fabricLost), static_cast<unsigned long long>(f.paced),
                static_cast<unsigned long long>(f.bareLost));
  }
  if (!g_rounds.empty()) {
    std::printf("\nalternating %d windows of %lld ms, ratio to the plain bare relay per round: median [range]\n", kRounds,
                static_cast<long long>(kRoundWindow.count()));
    std::printf("%8s %28s %28s %28s\n", "bytes", "bare relay checking senders", "same, waiting in epoll", "fabric link");
    for (auto& [size, f] : g_rounds) {
      auto range = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char buf[64];
        std::snprintf(buf, sizeof buf, "%5.1f%% [%5.1f-%5.1f]", 100 * MedianOf(v), 100 * *lo, 100 * *hi);
        return std::string(buf);
      };
      std::printf("%8d %28s %28s %28s\n", size, range(f.checked).c_str(), range(f.epolled).c_str(), range(f.fabric).c_str());
    }
  }
  return 0;
}
