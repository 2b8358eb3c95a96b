// Frames per second through one ethernet<->ethernet, rawsocket<->rawsocket and tap<->tap
// fabric link, each beside a bare relay of the same kind measured in the same run: two packet
// sockets with recvmmsg/sendmmsg for the device drivers, two TAP descriptors with read/write
// for the tap driver. Frames come from a packet socket in a generator namespace and are counted
// in a sink namespace; both meet the relay over MTU-9000 veth pairs with offloads off (the tap
// kinds through one bridge on each side). Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ts = tests::support;

// Upper bound on frames per system call, and on frames read from a tap before the relay polls
// again.
constexpr int kBatch = 64;
constexpr auto kWindow = std::chrono::milliseconds(700);
// Carried by each generated frame and bound to by the sink socket, so stray traffic in the sink
// namespace is not counted.
constexpr std::uint16_t kBenchEtherType = 0x88b5;

enum class Kind { kEthernet, kRaw, kTap };
const char* KindName(Kind k) { return k == Kind::kEthernet ? "ethernet" : k == Kind::kRaw ? "rawsocket" : "tap"; }

// The namespaces and devices, made once for the run.
struct BenchLab {
  // The process id in the namespace names keeps two runs on one machine from colliding.
  std::string pid = std::to_string(::getpid());
  ts::TestNetns host{"fbbh" + pid};
  ts::TestNetns gen{"fbbg" + pid, false};
  ts::TestNetns sink{"fbbs" + pid, false};
  // Declared after the namespaces, so C++ destroys the bridges and veths first and the namespaces
  // they were made in last.
  std::unique_ptr<ts::Veth> g, s;
  std::unique_ptr<ts::Bridge> brA, brB;
  // Stays false if any namespace, device or offload step fails; BM_HostRelay then skips instead of
  // measuring a half-built setup.
  bool ok = false;
  BenchLab() {
    if (!host.ok() || !gen.ok() || !sink.ok()) return;
    ts::Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    // Without IPv6 the kernel does not send its own neighbour and router discovery frames over the
    // links being measured.
    for (auto* n : {&gen, &sink}) n->Exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    g = std::make_unique<ts::Veth>("ga", "", "g0", gen.name(), 9000);
    s = std::make_unique<ts::Veth>("sb", "", "s0", sink.name(), 9000);
    brA = std::make_unique<ts::Bridge>("brA");
    brB = std::make_unique<ts::Bridge>("brB");
    ok = g->ok() && s->ok() && brA->ok() && brB->ok() && ts::OffloadsOff("ga") && ts::OffloadsOff("sb") &&
         ts::OffloadsOff("g0", gen.name()) && ts::OffloadsOff("s0", sink.name());
  }
  // The tap kinds meet the veths through the bridges; the device kinds use the veths directly.
  void bridged(bool on) {
    ts::Sh(on ? "ip link set ga master brA && ip link set sb master brB" : "ip link set ga nomaster && ip link set sb nomaster");
  }
};
BenchLab* g_lab = nullptr;

// setns moves only the calling thread, so callers run this at the start of a thread of their own
// and let that thread end instead of switching back. Closing the descriptor afterwards does not
// undo the move.
bool EnterNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

int PacketSocket(const char* dev, std::uint16_t proto) {
  // Protocol 0 keeps the socket from receiving until bind names both interface and protocol;
  // otherwise frames from other interfaces could queue up in between. The generator passes 0 to
  // bind as well, which leaves its socket send-only.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(proto);
  ll.sll_ifindex = static_cast<int>(::if_nametoindex(dev));
  ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  return fd;
}

// Sends frames of one size from the generator namespace; rate 0: as fast as it can.
struct FrameGenerator {
  // Set by the destructor and read both in the send loop and in the pacing wait. Relaxed loads are
  // enough because no other data is published through it.
  std::atomic<bool> stop{false};
  std::thread thread;
  // Sending starts at once and ends after limit frames or when the object is destroyed, whichever
  // is first. The rate is in frames per second.
  FrameGenerator(std::size_t size, double rate, std::uint64_t limit) {
    // The parameters are captured by copy because the thread goes on using them after the
    // constructor has returned.
    thread = std::thread([=, this] {
      if (!EnterNetns(g_lab->gen.name())) return;
      int fd = PacketSocket("g0", 0);
      std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(size, 0));
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<iovec> iov(kBatch);
      const std::uint8_t head[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, kBenchEtherType >> 8, kBenchEtherType & 0xff};
      for (auto& b : bufs) std::memcpy(b.data(), head, sizeof head);
      auto start = Clock::now();
      std::uint64_t seq = 0;
      while (!stop.load(std::memory_order_relaxed) && seq < limit) {
        // The last batch is trimmed so that no more than limit frames go out: with 6000 frames
        // asked for and 5952 sent, n is 48.
        int n = static_cast<int>(std::min<std::uint64_t>(kBatch, limit - seq));
        if (rate > 0) {
          n = std::min(n, 8);
          // The due time is counted from the start, not from the previous batch, so a late batch
          // is caught up and delays do not add up. At 100000 frames per second, frame 8 is due 80
          // microseconds after the start. The wait spins because a sleep would be too coarse for
          // such gaps.
          auto due = start + std::chrono::duration<double>(static_cast<double>(seq) / rate);
          while (Clock::now() < due) {
            if (stop.load(std::memory_order_relaxed)) break;
          }
        }
        for (int i = 0; i < n; ++i) {
          std::uint64_t s = seq + static_cast<std::uint64_t>(i);
          // The sequence number sits right behind the 14-byte Ethernet header and ends at byte 22,
          // so it fits the smallest size of 64. The sink counts frames without reading it.
          std::memcpy(bufs[static_cast<size_t>(i)].data() + 14, &s, sizeof s);
          iov[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), size};
          msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        // Only frames the kernel accepted advance seq. After a partial send or an error, the next
        // round builds the remaining numbers again, so limit counts accepted frames, not attempts.
        if (got > 0) seq += static_cast<std::uint64_t>(got);
      }
      ::close(fd);
    });
  }
  // Joining here keeps the thread from outliving the stop flag it reads, and guarantees that no
  // more frames are sent once the object is gone.
  ~FrameGenerator() {
    stop = true;
    thread.join();
  }
};

struct SinkCount {
  std::uint64_t frames = 0;
  // Time the counting loop really took; it stays 0 if the sink namespace could not be entered, so
  // callers check it before dividing.
  double seconds = 0;
};
// Counts the generator's frames arriving in the sink namespace for the window (or until
// `until` arrived).
SinkCount CountAtSink(std::chrono::milliseconds window, std::uint64_t until = ~0ull) {
  SinkCount r;
  // A separate thread takes the namespace change, leaving the caller in its own. The join below
  // also makes it correct to write r without a lock.
  std::thread t([&] {
    if (!EnterNetns(g_lab->sink.name())) return;
    int fd = PacketSocket("s0", kBenchEtherType);
    // Each slot of 9100 bytes holds a 9000-byte MTU payload plus the Ethernet header.
    std::vector<std::uint8_t> arena(static_cast<size_t>(kBatch) * 9100);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    auto start = Clock::now();
    while (Clock::now() < start + window && r.frames < until) {
      // The 10 ms timeout lets the loop look at the window again when nothing arrives.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        iov[static_cast<size_t>(i)] = {arena.data() + static_cast<size_t>(i) * 9100, 9100};
        msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      // A whole batch is added at once, so the total can pass until by up to 63 frames.
      if (got > 0) r.frames += static_cast<std::uint64_t>(got);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
  });
  t.join();
  return r;
}

// Creates the tap if it does not exist yet; such a device disappears when its descriptor is
// closed. IFF_NO_PI leaves out the packet information prefix, so the bytes read from one tap can
// be written to the other unchanged. Returns -1 on failure.
int OpenTap(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq req{};
  req.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI);
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &req) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The baseline of each kind: nothing but the kernel calls the driver would make.
struct BareHostRelay {
  int in = -1, out = -1, stopFd = -1;
  bool tap;
  std::thread thread;
  // Relays one way only, from in to out. The thread starts last because it uses all three
  // descriptors from its first poll. For taps, the ip commands can run only after OpenTap has
  // created the devices.
  explicit BareHostRelay(Kind k) : tap(k == Kind::kTap) {
    if (tap) {
      in = OpenTap("bta");
      out = OpenTap("btb");
      ts::Sh("ip link set bta mtu 9000 master brA up && ip link set btb mtu 9000 master brB up");
    } else {
      in = PacketSocket("ga", ETH_P_ALL);
      out = PacketSocket("sb", ETH_P_ALL);
      ::fcntl(in, F_SETFL, O_NONBLOCK);
    }
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    thread = std::thread([this] {
      std::vector<std::uint8_t> arena(static_cast<size_t>(kBatch) * 65535);
      std::vector<mmsghdr> rx(kBatch);
      std::vector<iovec> iov(kBatch);
      pollfd p[2] = {{stopFd, POLLIN, 0}, {in, POLLIN, 0}};
      while (true) {
        // There is no timeout, so an idle relay wakes only for a frame or for the destructor's
        // write to stopFd.
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the input, so a steady flood of frames cannot delay the stop.
        if (p[0].revents) return;
        if (tap) {
          // Each read returns one frame. The loop ends when the non-blocking tap is empty, or
          // after 64 frames so that stopFd is polled again.
          for (int i = 0; i < kBatch; ++i) {
            ssize_t n = ::read(in, arena.data(), 65535);
            if (n <= 0) break;
            (void)!::write(out, arena.data(), static_cast<size_t>(n));
          }
          continue;
        }
        for (int i = 0; i < kBatch; ++i) {
          iov[static_cast<size_t>(i)] = {arena.data() + static_cast<size_t>(i) * 65535, 65535};
          rx[static_cast<size_t>(i)].msg_hdr = msghdr{};
          rx[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          rx[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        // The receive headers are reused for sending, so each length must shrink from the
        // 65535-byte buffer to the frame's real size; the next round sets it back.
        for (int i = 0; i < got; ++i) iov[static_cast<size_t>(i)].iov_len = rx[static_cast<size_t>(i)].msg_len;
        int off = 0;
        while (off < got) {
          int s = ::sendmmsg(out, rx.data() + off, static_cast<unsigned>(got - off), 0);
          // sendmmsg may take only part of the batch. If it takes 40 of 64, the next call starts
          // at 40; if that one fails, frame 40 is dropped and sending goes on at 41, so the loop
          // always ends.
          off += s > 0 ? s : 1;
        }
      }
    });
  }
  // The eventfd write must be 8 bytes wide. The descriptors are closed only after the join, when
  // the thread can no longer use them.
  ~BareHostRelay() {
    std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    thread.join();
    ::close(in);
    ::close(out);
    ::close(stopFd);
  }
};

struct FabricHostRelay {
  std::unique_ptr<pkg::fabric::Fabric> fabric;
  explicit FabricHostRelay(Kind k) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric = pkg::fabric::Fabric::NewFabric(bi, nullptr, err);
    // Builds the settings of one side of the link; the bridge name is used only for taps.
    auto port = [k](const char* dev, const char* bridge) -> nlohmann::json {
      if (k == Kind::kTap) return {{"driver", "tap"}, {"config", {{"name", dev}, {"bridge", bridge}}}};
      return {{"driver", KindName(k)}, {"config", {{"device", dev}, {"macaddress", ""}}}};
    };
    nlohmann::json doc = {{"name", "bench"},
                          {"left", port(k == Kind::kTap ? "fta" : "ga", "brA")},
                          {"right", port(k == Kind::kTap ? "ftb" : "sb", "brB")}};
    auto created = pkg::fabric::CreateLink(*fabric, doc.dump());
    // A refused link is only reported; the fabric object stays and the benchmark runs on without a
    // link.
    if (created.status != 201) {
      std::fprintf(stderr, "link refused: %s\n", created.body->dump().c_str());
      return;
    }
    auto started = pkg::fabric::StartLink(*fabric, (*created.body)["id"]);
    if (started.status != 200) std::fprintf(stderr, "link did not start: %s\n", started.body->dump().c_str());
  }
  ~FabricHostRelay() { fabric->Exit(); }
};

struct HostFigures {
  // The frame rates hold the best iteration, while the counters below add up over all iterations.
  double fabric = 0, bare = 0;
  std::uint64_t fabricLost = 0, bareLost = 0, fabricPaced = 0, barePaced = 0;
};
// Keyed by kind and frame size, so the bare and fabric runs of one case share an entry. The sorted
// keys also give the order of the final table.
std::map<std::pair<int, int>, HostFigures> g_host;

template <Kind kKind, bool kFabric>
void BM_HostRelay(benchmark::State& state) {
  if (!g_lab || !g_lab->ok) {
    state.SkipWithError("needs root for the namespaces");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_host[{static_cast<int>(kKind), static_cast<int>(size)}];
  // Must come before the relay is made, since an earlier kind may have left the veths attached to
  // or detached from the bridges.
  g_lab->bridged(kKind == Kind::kTap);
  for (auto _ : state) {
    std::unique_ptr<FabricHostRelay> fr;
    std::unique_ptr<BareHostRelay> br;
    // Only one relay exists per iteration and it is destroyed at the end, so bare and fabric never
    // compete for the same devices.
    if (kFabric) {
      fr = std::make_unique<FabricHostRelay>(kKind);
    } else {
      br = std::make_unique<BareHostRelay>(kKind);
    }
    // The bridges learn nothing from this one-way traffic; give new ports a moment to forward.
    std::this_thread::sleep_for(std::chrono::milliseconds(kKind == Kind::kTap ? 100 : 20));
    SinkCount r;
    {
      FrameGenerator g(size, 0, ~0ull);
      r = CountAtSink(kWindow);
    }
    const double fps = r.seconds > 0 ? static_cast<double>(r.frames) / r.seconds : 0;
    double& best = kFabric ? fig.fabric : fig.bare;
    best = std::max(best, fps);
    // This is the time the library reports under UseManualTime; the floor keeps it above zero when
    // nothing could be counted.
    state.SetIterationTime(std::max(r.seconds, 1e-6));
    state.counters["frames_per_s"] = fps;
    // The generator is gone by now, so this waits until a full 100 ms passes without a frame.
    // Leftovers of the flood would otherwise count as paced frames and hide losses.
    while (CountAtSink(std::chrono::milliseconds(100)).frames != 0) {
    }
    // Below saturation: a third of the bare relay's rate must arrive whole.
    const double rate = fig.bare > 0 ? fig.bare / 3 : 20000;
    const auto count = static_cast<std::uint64_t>(rate * 0.3);
    {
      FrameGenerator g(size, rate, count);
      SinkCount paced = CountAtSink(std::chrono::milliseconds(3000), count);
      // The minimum keeps the unsigned subtraction from wrapping if more than count frames were
      // seen.
      const std::uint64_t lost = count - std::min(count, paced.frames);
      (kFabric ? fig.fabricLost : fig.bareLost) += lost;
      (kFabric ? fig.fabricPaced : fig.barePaced) += count;
      state.counters["paced_lost"] = static_cast<double>(lost);
    }
  }
}

template <Kind kKind>
void RegisterKind(const char* name) {
  // Three fixed iterations are enough because each one already measures over a whole window.
  for (int size : {64, 512, 1500, 9000}) {
    benchmark::RegisterBenchmark((std::string("bare_") + name).c_str(), BM_HostRelay<kKind, false>)
        ->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("fabric_") + name).c_str(), BM_HostRelay<kKind, true>)
        ->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<BenchLab> lab;
  // Without root g_lab stays null, each benchmark skips before touching g_host, and the table
  // below has only its header.
  if (::geteuid() == 0) {
    lab = std::make_unique<BenchLab>();
    g_lab = lab.get();
  }
  RegisterKind<Kind::kEthernet>("ethernet");
  RegisterKind<Kind::kRaw>("rawsocket");
  RegisterKind<Kind::kTap>("tap");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%10s %6s %12s %12s %8s %18s %18s\n", "kind", "bytes", "bare fps", "fabric fps", "ratio",
              "fabric lost/paced", "bare lost/paced");
  for (auto& [key, f] : g_host) {
    // The ratio is fabric over bare, so 600000 against 800000 prints 75.0%; it prints 0 when no
    // bare rate was measured.
    std::printf("%10s %6d %12.0f %12.0f %7.1f%% %11llu/%-6llu %11llu/%-6llu\n", KindName(static_cast<Kind>(key.first)),
                key.second, f.bare, f.fabric, f.bare > 0 ? 100.0 * f.fabric / f.bare : 0.0,
                static_cast<unsigned long long>(f.fabricLost), static_cast<unsigned long long>(f.fabricPaced),
                static_cast<unsigned long long>(f.bareLost), static_cast<unsigned long long>(f.barePaced));
  }
  return 0;
}
