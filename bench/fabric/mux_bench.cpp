// Links between two fabrics over their remote muxes, in two network namespaces joined by a veth
// pair (MTU 9216). A node on loopback in namespace a floods a udp port; the link's mux port
// sends each frame behind its 16-byte UUID to the other fabric, whose packet loop hands it to
// the link's half there, which delivers it to a sink on loopback in namespace b.
//
// 1. Frames per second of one such link at 64, 512, 1500 and 9000 bytes, beside a bare relay
//    pair of the same shape in the same run: recvmmsg in a, sendmmsg of UUID and frame over the
//    veth, recvmmsg in b, a check of the UUID, sendmmsg of the frame to the sink.
// 2. Sixteen links at once, the last of which stops taking frames: its ring is never read
//    (the reader stalled), or its node's socket is never read (a unixgram node that hangs).
//    The other fifteen links' rate while the stalled link is flooded too, beside their rate
//    while it gets nothing, in alternating windows of the same set.
//
// Needs root. A bounded load tool: every window has a fixed length and every set is torn down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/fabric/udp_load.h"
#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/mux_port.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "tests/support/netns.h"

namespace {

using namespace bench_udp_load;
namespace ts = tests::support;
using pkg::fabric::Fabric;

constexpr int kMuxBenchPort = 18090;  // both fabrics' remote muxes
constexpr int kBareMuxPort = 18091;   // the bare relay's receiving end in b
constexpr char kAddrA[] = "10.81.0.1";
constexpr char kAddrB[] = "10.81.0.2";
constexpr std::size_t kStallLinks = 16;

// The namespaces and the veth, made once for the run; the main thread lives in a.
struct MuxBenchLab {
  std::string pid = std::to_string(::getpid());
  ts::TestNetns a{"fbxa" + pid};
  ts::TestNetns b{"fbxb" + pid, false};
  std::unique_ptr<ts::Veth> veth;
  int aFd = -1, bFd = -1;
  bool ok = false;
  MuxBenchLab() {
    if (!a.ok() || !b.ok()) return;
    veth = std::make_unique<ts::Veth>("mxa", "", "mxb", b.name(), 9216);
    ok = veth->ok() && ts::Sh(std::string("ip addr add ") + kAddrA + "/24 dev mxa") &&
         b.Exec(std::string("ip addr add ") + kAddrB + "/24 dev mxb");
    aFd = ::open(("/run/netns/" + a.name()).c_str(), O_RDONLY | O_CLOEXEC);
    bFd = ::open(("/run/netns/" + b.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && aFd >= 0 && bFd >= 0;
  }
  ~MuxBenchLab() {
    for (int fd : {aFd, bFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Runs fn with the calling thread in b: sockets made there belong to b.
  void inB(const std::function<void()>& fn) const {
    (void)::setns(bFd, CLONE_NEWNET);
    fn();
    (void)::setns(aFd, CLONE_NEWNET);
  }
};
MuxBenchLab* g_mlab = nullptr;

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int BoundAt(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr(ip, port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  return fd;
}

pkg::fabric::BindInfo MuxBenchBindInfo(const char* remote) {
  pkg::fabric::BindInfo bi;
  bi.LocalBindAddress = "127.0.0.1";
  bi.LocalBindZone = "lo";
  bi.RemoteBindAddress = remote;
  bi.Port = kMuxBenchPort;
  return bi;
}

std::string LinkUuid(std::size_t i) { return fmt::format("6d3a1f20-5b4c-4e7d-8f9a-{:012x}", i + 1); }

// The baseline: the same two hops with nothing but the calls they need.
struct BareMuxRelay {
  int inA = -1, outA = -1, inB = -1, outB = -1, inPort = 0;
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  std::string uuid = pkg::kit::Uuid::Parse(LinkUuid(0))->Raw();
  std::thread a, b;

  explicit BareMuxRelay(int sinkPort) {
    inA = BoundUdp(inPort, 4 << 20);
    outA = BoundAt(kAddrA, 0);
    g_mlab->inB([&] {
      inB = BoundAt(kAddrB, kBareMuxPort);
      int any = 0;
      outB = BoundUdp(any, 4 << 20);
    });
    const sockaddr_in over = Addr(kAddrB, kBareMuxPort), sink = Addr("127.0.0.1", sinkPort);
    a = std::thread([this, over] { loop(inA, outA, over, 0, true); });
    b = std::thread([this, sink] { loop(inB, outB, sink, pkg::fabric::kMuxHeader, false); });
  }
  ~BareMuxRelay() {
    std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    a.join();
    b.join();
    for (int fd : {inA, outA, inB, outB, stopFd}) ::close(fd);
  }
  // Reads batches from in and sends them on to `to`: with the UUID in front (addHeader), or
  // behind the checked UUID (skip bytes).
  void loop(int in, int out, sockaddr_in to, std::size_t skip, bool addHeader) {
    constexpr std::size_t kSlot = 65536;
    std::unique_ptr<std::uint8_t[]> arena(new std::uint8_t[kBatch * kSlot]);
    std::vector<mmsghdr> rx(kBatch), tx(kBatch);
    std::vector<iovec> riov(kBatch), tiov(2 * kBatch);
    pollfd p[2] = {{stopFd, POLLIN, 0}, {in, POLLIN, 0}};
    while (true) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      for (std::size_t i = 0; i < kBatch; ++i) {
        riov[i] = {arena.get() + i * kSlot, kSlot};
        rx[i].msg_hdr = msghdr{};
        rx[i].msg_hdr.msg_iov = &riov[i];
        rx[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      std::size_t n = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        std::uint8_t* f = arena.get() + i * kSlot;
        std::size_t len = rx[i].msg_len;
        if (skip && (len < skip || std::memcmp(f, uuid.data(), skip) != 0)) continue;
        tx[n].msg_hdr = msghdr{};
        tx[n].msg_hdr.msg_name = &to;
        tx[n].msg_hdr.msg_namelen = sizeof to;
        if (addHeader) {
          tiov[2 * n] = {uuid.data(), uuid.size()};
          tiov[2 * n + 1] = {f, len};
          tx[n].msg_hdr.msg_iov = &tiov[2 * n];
          tx[n].msg_hdr.msg_iovlen = 2;
        } else {
          tiov[2 * n] = {f + skip, len - skip};
          tx[n].msg_hdr.msg_iov = &tiov[2 * n];
          tx[n].msg_hdr.msg_iovlen = 1;
        }
        ++n;
      }
      std::size_t off = 0;
      while (off < n) {
        int s = ::sendmmsg(out, tx.data() + off, static_cast<unsigned>(n - off), 0);
        off += s > 0 ? static_cast<std::size_t>(s) : 1;
      }
    }
  }
};

// Two fabrics with their remote muxes, one in each namespace.
struct MuxFabrics {
  std::unique_ptr<pkg::fabric::UdpRemoteMux> muxA, muxB;
  std::unique_ptr<Fabric> fabA, fabB;
  std::vector<std::unique_ptr<pkg::fabric::MuxPort>> bareEnds;  // mux ports no link reads
  bool ok = false;

  MuxFabrics() {
    pkg::fabric::Error err;
    muxA = std::make_unique<pkg::fabric::UdpRemoteMux>(MuxBenchBindInfo(kAddrA));
    ok = !muxA->Start();
    fabA = Fabric::NewFabric(MuxBenchBindInfo(kAddrA), muxA.get(), err);
    g_mlab->inB([&] {
      muxB = std::make_unique<pkg::fabric::UdpRemoteMux>(MuxBenchBindInfo(kAddrB));
      ok = !muxB->Start() && ok;
      fabB = Fabric::NewFabric(MuxBenchBindInfo(kAddrB), muxB.get(), err);
    });
    ok = ok && fabA && fabB;
  }
  ~MuxFabrics() {
    for (auto& p : bareEnds) p->close();
    if (fabA) fabA->Exit();
    if (fabB) fabB->Exit();
    muxA->Stop();
    muxB->Stop();
  }
  static bool start(Fabric& f, const std::string& id, const nlohmann::json& left, const char* dest) {
    nlohmann::json doc = {{"id", id},
                          {"name", "mux bench"},
                          {"left", left},
                          {"right", {{"driver", "mux"}, {"config", {{"destination", dest}}}}}};
    auto created = pkg::fabric::CreateLink(f, doc.dump());
    if (created.status != 201) {
      std::fprintf(stderr, "link not created: %s\n", created.body->dump().c_str());
      return false;
    }
    auto started = pkg::fabric::StartLink(f, id);
    if (started.status != 200) std::fprintf(stderr, "link not started: %s\n", started.body->dump().c_str());
    return started.status == 200;
  }
  static nlohmann::json Udp(int lport, int rport) {
    return {{"driver", "udp"}, {"config", {{"lport", lport}, {"host", "127.0.0.1"}, {"rport", rport}}}};
  }
  // Link i from a udp port in a (listening on the returned port, answering genPort) to a udp
  // port in b that delivers to sinkPort.
  int link(std::size_t i, int genPort, int sinkPort) {
    const int inPort = FreeUdpPort();
    ok = start(*fabA, LinkUuid(i), Udp(genPort, inPort), kAddrB) && ok;
    g_mlab->inB([&] { ok = start(*fabB, LinkUuid(i), Udp(sinkPort, FreeUdpPort()), kAddrA) && ok; });
    return inPort;
  }
  // Link i, whose half in b delivers to a unixgram node at nodePath.
  int linkToUnixgram(std::size_t i, int genPort, const std::string& nodePath, const std::string& localPath) {
    const int inPort = FreeUdpPort();
    ok = start(*fabA, LinkUuid(i), Udp(genPort, inPort), kAddrB) && ok;
    nlohmann::json ug = {{"driver", "unixgram"}, {"config", {{"remote_path", nodePath}, {"local_path", localPath}}}};
    g_mlab->inB([&] { ok = start(*fabB, LinkUuid(i), ug, kAddrA) && ok; });
    return inPort;
  }
  // Link i, whose half in b is a mux port that is set up (its ring fills) but never read.
  int linkToUnreadRing(std::size_t i, int genPort) {
    const int inPort = FreeUdpPort();
    ok = start(*fabA, LinkUuid(i), Udp(genPort, inPort), kAddrB) && ok;
    pkg::fabric::PortDocument doc{"mux", {{"destination", kAddrA}}};
    static const pkg::fabric::BindInfo bi = MuxBenchBindInfo(kAddrB);
    auto port = std::make_unique<pkg::fabric::MuxPort>(doc, &bi, muxB.get(), LinkUuid(i));
    std::string seed = LinkUuid(i);
    seed[8] = 'r';
    ok = !port->setup(seed) && ok;
    bareEnds.push_back(std::move(port));
    return inPort;
  }
};

// --- 1. one link ------------------------------------------------------------------------------

struct MuxFigures {
  double fabric = 0, bare = 0;
};
std::map<int, MuxFigures> g_mux;

template <bool kFabric>
void BM_MuxLink(benchmark::State& state) {
  if (!g_mlab || !g_mlab->ok) {
    state.SkipWithError("no namespaces (needs root)");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_mux[static_cast<int>(size)];
  for (auto _ : state) {
    int genPort = 0, sinkPort = 0, sink = -1;
    const int gen = BoundUdp(genPort);
    g_mlab->inB([&] { sink = BoundUdp(sinkPort, 16 << 20); });
    std::unique_ptr<MuxFabrics> fab;
    std::unique_ptr<BareMuxRelay> bare;
    int inPort = 0;
    if (kFabric) {
      fab = std::make_unique<MuxFabrics>();
      inPort = fab->link(0, genPort, sinkPort);
      if (!fab->ok) state.SkipWithError("fabrics did not start");
    } else {
      bare = std::make_unique<BareMuxRelay>(sinkPort);
      inPort = bare->inPort;
    }
    double fps = 0;
    {
      Flood flood(gen, inPort, size);
      CountArrivals(sink, std::chrono::milliseconds(150));  // warm-up
      fps = CountArrivals(sink, kWindow);
    }
    (kFabric ? fig.fabric : fig.bare) = std::max(kFabric ? fig.fabric : fig.bare, fps);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["frames_per_s"] = fps;
    fab.reset();
    bare.reset();
    ::close(gen);
    ::close(sink);
  }
}

// --- 2. sixteen links, one of them stalled ----------------------------------------------------

enum class Stall { kRing = 1, kNode = 2 };
const char* StallName(Stall s) { return s == Stall::kRing ? "ring never read" : "node never reads"; }

struct StallFigures {
  std::vector<double> idle, flooded;  // the fifteen links' frames/s per window
};
std::map<std::pair<int, int>, StallFigures> g_stall;  // (stall kind, size)
constexpr int kStallRounds = 4;

// One set of sixteen links whose last one stalls. Windows alternate between load on the
// fifteen others only (the stalled link idle) and load on all sixteen, so both meet the same
// machine; the others' rate in the second beside the first is what the stalled link costs them.
void BM_MuxStall(benchmark::State& state) {
  if (!g_mlab || !g_mlab->ok) {
    state.SkipWithError("no namespaces (needs root)");
    return;
  }
  const auto stall = static_cast<Stall>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  auto& fig = g_stall[{static_cast<int>(stall), static_cast<int>(size)}];
  for (auto _ : state) {
    int genPort = 0;
    const int gen = BoundUdp(genPort);
    std::vector<int> sinks(kStallLinks - 1, -1), sinkPorts(kStallLinks - 1, 0), inPorts;
    g_mlab->inB([&] {
      for (std::size_t i = 0; i + 1 < kStallLinks; ++i) sinks[i] = BoundUdp(sinkPorts[i], 8 << 20);
    });
    char tmpl[] = "/tmp/fbmuxbench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    int node = -1;
    {
      MuxFabrics fab;
      for (std::size_t i = 0; i + 1 < kStallLinks; ++i) inPorts.push_back(fab.link(i, genPort, sinkPorts[i]));
      const std::size_t last = kStallLinks - 1;
      if (stall == Stall::kRing) {
        inPorts.push_back(fab.linkToUnreadRing(last, genPort));
      } else {
        // The node binds its socket and never reads it.
        const std::string nodePath = dir + "/s15.sock";
        node = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, nodePath.c_str(), sizeof a.sun_path - 1);
        ::bind(node, reinterpret_cast<sockaddr*>(&a), sizeof a);
        inPorts.push_back(fab.linkToUnixgram(last, genPort, nodePath, dir + "/c15.sock"));
      }
      if (!fab.ok) state.SkipWithError("links did not start");
      const std::vector<int> others(inPorts.begin(), inPorts.end() - 1);
      for (int round = 0; round < kStallRounds; ++round) {
        for (bool flooded : {false, true}) {
          Flood flood(gen, flooded ? inPorts : others, size);
          CountArrivalsEach(sinks, std::chrono::milliseconds(150));  // warm-up
          auto rates = CountArrivalsEach(sinks, std::chrono::milliseconds(500));
          (flooded ? fig.flooded : fig.idle).push_back(std::accumulate(rates.begin(), rates.end(), 0.0));
        }
      }
      state.counters["others_fps_stalled_idle"] = fig.idle.back();
      state.counters["others_fps_stalled_flooded"] = fig.flooded.back();
    }
    if (node >= 0) ::close(node);
    std::filesystem::remove_all(dir);
    for (int fd : sinks) ::close(fd);
    ::close(gen);
    state.SetIterationTime(kStallRounds * 2 * 0.5);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const bool kMuxRegistered = [] {
  for (int size : {64, 512, 1500, 9000}) {
    benchmark::RegisterBenchmark("bare_mux", BM_MuxLink<false>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fabric_mux", BM_MuxLink<true>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  for (Stall s : {Stall::kRing, Stall::kNode}) {
    for (int size : {64, 1500}) {
      benchmark::RegisterBenchmark("fabric_mux_16_links_one_stalled", BM_MuxStall)
          ->Args({static_cast<int>(s), size})
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

std::string Range(const std::vector<double>& v) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.0f}-{:.0f}", *lo, *hi);
}

}  // namespace

int main(int argc, char** argv) {
  pkg::kit::log::SetVerbosity(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<MuxBenchLab> lab;
  if (::geteuid() == 0) {
    lab = std::make_unique<MuxBenchLab>();
    g_mlab = lab.get();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\none mux<->mux link (best of 3 windows each)\n%8s %12s %12s %8s\n", "bytes", "bare fps", "fabric fps", "ratio");
  for (auto& [size, f] : g_mux) {
    std::printf("%8d %12.0f %12.0f %7.1f%%\n", size, f.bare, f.fabric, f.bare > 0 ? 100.0 * f.fabric / f.bare : 0.0);
  }
  std::printf("\n16 mux links, the last one stalled: the other 15 links' frames/s per window (range, median)\n");
  std::printf("%18s %6s %26s %26s %8s\n", "stall", "bytes", "stalled link idle", "stalled link flooded", "ratio");
  for (auto& [key, f] : g_stall) {
    const double idle = Median(f.idle), flooded = Median(f.flooded);
    std::printf("%18s %6d %16s %9.0f %16s %9.0f %7.1f%%\n", StallName(static_cast<Stall>(key.first)), key.second,
                Range(f.idle).c_str(), idle, Range(f.flooded).c_str(), flooded, idle > 0 ? 100.0 * flooded / idle : 0.0);
  }
  return 0;
}
