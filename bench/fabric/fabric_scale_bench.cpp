// Fabric forwarding at scale: 1, 16, 256 and 4,096 UDP links, frames of 64 and 1500 bytes, a few
// links busy and the rest idle, then all busy; beside the same number of bare recvmmsg/sendmmsg
// relays (one thread each) measured in the same run under the same load. Reports delivered
// frames per second and their ratio, frame order per link, threads, resident memory, and
// wake-ups per second of the forwarding threads (busy and idle).
//
// A bounded load tool: every window has a fixed length, every set is torn down after its
// windows. Options: --max-links=N (default 4096), --window-ms=N (default 1000).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/fabric.h"
#include "pkg/fabric/udp_port.h"
#include "pkg/kit/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkg::fabric::Fabric;

constexpr int kBatch = 64;
constexpr char kBareName[] = "bare-relay";
constexpr char kWorkerName[] = "fabric-worker";

int BoundSocket(int& port, int buffer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  }
  return fd;
}

int FreePort() {
  int port = 0;
  int fd = BoundSocket(port, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// --- what the process shows of itself ---------------------------------------------------------

std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Of the threads with the given name: context switches (voluntary and not; each is a sleep and
// a wake-up of a forwarding thread) and time on a CPU.
struct ThreadUse {
  std::uint64_t switches = 0, cpuNs = 0;
};
ThreadUse UseOf(const char* name) {
  ThreadUse u;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return u;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(base + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) u.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    std::ifstream sched(base + "/schedstat");
    std::uint64_t ns = 0;
    if (sched >> ns) u.cpuNs += ns;
  }
  ::closedir(d);
  return u;
}

// --- the load: generators feeding the busy links, sinks counting what comes out ---------------

struct Header {
  std::uint32_t link;
  std::uint32_t run;  // frames left over from an earlier window are not counted
  std::uint64_t seq;
};
std::atomic<std::uint32_t> g_run{0};

class Load {
 public:
  // inPorts: where each link listens; sinkFds: the sockets links deliver to (link i to
  // sinkFds[i % size]).
  Load(const std::vector<int>& inPorts, std::size_t busy, std::size_t size, const std::vector<int>& sinkFds)
      : run_(++g_run), last_(inPorts.size(), 0), seen_(inPorts.size(), 0), counts_(sinkFds.size()) {
    const std::size_t gens = std::min<std::size_t>(busy, 3);
    for (std::size_t g = 0; g < gens; ++g) {
      std::vector<int> ports;
      std::vector<std::uint32_t> ids;
      for (std::size_t i = g; i < busy; i += gens) {
        ports.push_back(inPorts[i]);
        ids.push_back(static_cast<std::uint32_t>(i));
      }
      threads_.emplace_back([this, ports, ids, size] { generate(ports, ids, size); });
    }
    for (std::size_t s = 0; s < sinkFds.size(); ++s) {
      threads_.emplace_back([this, fd = sinkFds[s], s] { sink(fd, s); });
    }
  }
  ~Load() {
    stopGen_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the relays drain
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t delivered() const {
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.n.load(std::memory_order_relaxed);
    return n;
  }
  bool inOrder() const { return !misordered_.load(); }

 private:
  void generate(const std::vector<int>& ports, const std::vector<std::uint32_t>& ids, std::size_t size) {
    int port = 0;
    int fd = BoundSocket(port, 8 << 20);
    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(size, 'g'));
    std::vector<sockaddr_in> to;
    for (int p : ports) to.push_back(Loopback(p));
    std::vector<std::uint64_t> seq(ports.size(), 0);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::size_t cursor = 0;
    while (!stopGen_.load(std::memory_order_relaxed)) {
      for (std::size_t k = 0; k < kBatch; ++k) {
        std::size_t j = (cursor + k) % ports.size();
        Header h{ids[j], run_, ++seq[j]};
        std::memcpy(bufs[k].data(), &h, std::min(size, sizeof h));
        iov[k] = {bufs[k].data(), size};
        msgs[k].msg_hdr = msghdr{};
        msgs[k].msg_hdr.msg_name = &to[j];
        msgs[k].msg_hdr.msg_namelen = sizeof to[j];
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      cursor = (cursor + kBatch) % ports.size();
      (void)::sendmmsg(fd, msgs.data(), kBatch, 0);
    }
    ::close(fd);
  }

  void sink(int fd, std::size_t s) {
    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(2048));
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    while (!stop_.load(std::memory_order_relaxed)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      std::uint64_t ours = 0;
      for (int i = 0; i < got; ++i) {
        Header h{};
        std::memcpy(&h, bufs[static_cast<std::size_t>(i)].data(), sizeof h);
        if (h.run != run_ || h.link >= last_.size()) continue;
        ++ours;
        // Each link delivers to one sink only, so its entry has one writer.
        if (seen_[h.link] && h.seq <= last_[h.link]) misordered_ = true;
        last_[h.link] = h.seq;
        seen_[h.link] = 1;
      }
      counts_[s].n.fetch_add(ours, std::memory_order_relaxed);
    }
  }

  const std::uint32_t run_;
  struct alignas(64) Count {
    std::atomic<std::uint64_t> n{0};
  };
  std::vector<std::uint64_t> last_;
  std::vector<char> seen_;
  std::vector<Count> counts_;
  std::atomic<bool> misordered_{false};
  std::atomic<bool> stopGen_{false}, stop_{false};
  std::vector<std::thread> threads_;
};

// --- the two kinds of relay sets --------------------------------------------------------------

class RelaySet {
 public:
  virtual ~RelaySet() = default;
  virtual const std::vector<int>& inPorts() const = 0;
  virtual const char* threadName() const = 0;
  // Wake-ups the set counts itself (the fabric's workers); 0 when it does not.
  virtual std::uint64_t ownWakeups() const { return 0; }
  virtual std::size_t started() const = 0;
};

// One thread per relay, each blocked in poll until its socket is readable: the smallest relay
// there is, and how the fabric carried a direction before the workers.
class BareRelays : public RelaySet {
 public:
  BareRelays(std::size_t n, const std::vector<int>& sinkPorts) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    for (std::size_t i = 0; i < n; ++i) {
      int inPort = 0, outPort = 0;
      int in = BoundSocket(inPort, 4 << 20), out = BoundSocket(outPort, 4 << 20);
      if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        break;
      }
      fds_.push_back(in);
      fds_.push_back(out);
      ports_.push_back(inPort);
      try {
        threads_.emplace_back([this, in, out, to = Loopback(sinkPorts[i % sinkPorts.size()])] { relay(in, out, to); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~BareRelays() override {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(stopFd_);
  }
  const std::vector<int>& inPorts() const override { return ports_; }
  const char* threadName() const override { return kBareName; }
  std::size_t started() const override { return threads_.size(); }

 private:
  void relay(int in, int out, sockaddr_in to) {
    (void)::pthread_setname_np(::pthread_self(), kBareName);
    constexpr std::size_t kSlot = 2048;
    std::unique_ptr<std::uint8_t[]> arena(new std::uint8_t[kBatch * kSlot]);
    std::vector<mmsghdr> rx(kBatch), tx(kBatch);
    std::vector<iovec> iov(kBatch);
    pollfd p[2] = {{stopFd_, POLLIN, 0}, {in, POLLIN, 0}};
    while (true) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {arena.get() + i * kSlot, kSlot};
        rx[i].msg_hdr = msghdr{};
        rx[i].msg_hdr.msg_iov = &iov[i];
        rx[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        iov[i].iov_len = rx[i].msg_len;
        tx[i].msg_hdr = msghdr{};
        tx[i].msg_hdr.msg_name = &to;
        tx[i].msg_hdr.msg_namelen = sizeof to;
        tx[i].msg_hdr.msg_iov = &iov[i];
        tx[i].msg_hdr.msg_iovlen = 1;
      }
      int off = 0;
      while (off < got) {
        int s = ::sendmmsg(out, tx.data() + off, static_cast<unsigned>(got - off), MSG_DONTWAIT);
        off += s > 0 ? s : 1;
      }
    }
  }

  int stopFd_ = -1;
  std::vector<int> fds_, ports_;
  std::vector<std::thread> threads_;
};

// N running fabric links, udp to udp, from the generators to the sinks.
class FabricLinks : public RelaySet {
 public:
  FabricLinks(std::size_t n, const std::vector<int>& sinkPorts, int genPortHint) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric_ = Fabric::NewFabric(bi, nullptr, err);
    std::lock_guard lk(fabric_->mu());
    for (std::size_t i = 0; i < n; ++i) {
      const int in = FreePort(), back = FreePort();
      auto port = [this](int lport, int rport) {
        pkg::fabric::PortDocument doc{"udp", {{"lport", lport}, {"host", "127.0.0.1"}, {"rport", rport}}};
        return std::make_unique<pkg::fabric::UdpPort>(doc, &fabric_->bindInfo());
      };
      auto link = fabric_->create("");
      link->setContent("scale", port(genPortHint, in), port(sinkPorts[i % sinkPorts.size()], back), false);
      fabric_->registerLink(*link);
      if (auto e = link->start()) {
        std::fprintf(stderr, "link %zu did not start: %s\n", i, e->c_str());
        break;
      }
      ports_.push_back(in);
    }
  }
  ~FabricLinks() override { fabric_->Exit(); }
  const std::vector<int>& inPorts() const override { return ports_; }
  const char* threadName() const override { return kWorkerName; }
  std::uint64_t ownWakeups() const override { return fabric_->workers().wakeups(); }
  std::size_t started() const override { return ports_.size(); }

 private:
  std::unique_ptr<Fabric> fabric_;
  std::vector<int> ports_;
};

// --- runs -------------------------------------------------------------------------------------

struct Row {
  std::size_t links = 0, busy = 0, size = 0;
  double fps[2] = {0, 0};
  double wakeups[2] = {0, 0};       // context switches of the forwarding threads per second
  double perCpuSecond[2] = {0, 0};  // frames per second of forwarding threads' CPU time
  double ownWakeups = 0;             // the fabric workers' own count of returns from epoll
  bool inOrder[2] = {true, true};
};
struct SetFigures {
  std::size_t links = 0, started[2] = {0, 0};
  double threads[2] = {0, 0}, idleMiB[2] = {0, 0}, busyMiB[2] = {0, 0}, idleWakeups[2] = {0, 0};
  double idleOwnWakeups = 0;
};

int g_windowMs = 1000;

void Measure(RelaySet& set, std::size_t busy, std::size_t size, const std::vector<int>& sinkFds, int kind, Row& row,
             double& rss) {
  Load load(set.inPorts(), std::min(busy, set.inPorts().size()), size, sinkFds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up
  const auto t0 = Clock::now();
  const std::uint64_t f0 = load.delivered(), w0 = set.ownWakeups();
  const ThreadUse u0 = UseOf(set.threadName());
  std::this_thread::sleep_for(std::chrono::milliseconds(g_windowMs));
  const std::uint64_t f1 = load.delivered(), w1 = set.ownWakeups();
  const ThreadUse u1 = UseOf(set.threadName());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  rss = std::max(rss, RssMiB());
  row.fps[kind] = static_cast<double>(f1 - f0) / secs;
  row.wakeups[kind] = static_cast<double>(u1.switches - u0.switches) / secs;
  const double cpu = static_cast<double>(u1.cpuNs - u0.cpuNs) / 1e9;
  row.perCpuSecond[kind] = cpu > 0 ? static_cast<double>(f1 - f0) / cpu : 0;
  if (kind == 1) row.ownWakeups = static_cast<double>(w1 - w0) / secs;
  row.inOrder[kind] = load.inOrder();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t maxLinks = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--max-links=", 0) == 0) maxLinks = std::stoul(a.substr(12));
    if (a.rfind("--window-ms=", 0) == 0) g_windowMs = std::stoi(a.substr(12));
  }
  // Two sockets per relay and a stop descriptor per link.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  pkg::kit::log::SetVerbosity(0);

  std::vector<int> sinkPorts, sinkFds;
  for (int s = 0; s < 3; ++s) {
    int port = 0;
    sinkFds.push_back(BoundSocket(port, 16 << 20));
    sinkPorts.push_back(port);
  }
  int genPort = FreePort();  // the peer port the links answer to; the generators' own ports differ

  std::vector<Row> rows;
  std::vector<SetFigures> sets;
  for (std::size_t links : {1, 16, 256, 4096}) {
    if (links > maxLinks) break;
    SetFigures sf;
    sf.links = links;
    std::vector<std::size_t> busies = links == 1 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{4, links};
    const std::size_t firstRow = rows.size();
    for (std::size_t busy : busies) {
      for (std::size_t size : {64, 1500}) rows.push_back(Row{links, busy, size});
    }
    // Bare relays first, then the fabric, each set built once for all its windows.
    for (int kind = 0; kind < 2; ++kind) {
      const std::size_t threads0 = ThreadCount();
      const double rss0 = RssMiB();
      std::unique_ptr<RelaySet> set;
      if (kind == 0) {
        set = std::make_unique<BareRelays>(links, sinkPorts);
      } else {
        set = std::make_unique<FabricLinks>(links, sinkPorts, genPort);
      }
      sf.started[kind] = set->started();
      // Idle: nothing sent for a window.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::uint64_t c0 = UseOf(set->threadName()).switches, w0 = set->ownWakeups();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(g_windowMs));
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      sf.idleWakeups[kind] = static_cast<double>(UseOf(set->threadName()).switches - c0) / secs;
      if (kind == 1) sf.idleOwnWakeups = static_cast<double>(set->ownWakeups() - w0) / secs;
      sf.threads[kind] = static_cast<double>(ThreadCount() - threads0);
      sf.idleMiB[kind] = RssMiB() - rss0;
      double peak = 0;
      for (std::size_t r = firstRow; r < rows.size(); ++r) {
        Measure(*set, rows[r].busy, rows[r].size, sinkFds, kind, rows[r], peak);
      }
      sf.busyMiB[kind] = peak - rss0;
      set.reset();
      std::fprintf(stderr, "%zu links, %s: done\n", links, kind == 0 ? "bare relays" : "fabric");
    }
    sets.push_back(sf);
  }

  std::printf("\nthroughput (frames/s delivered at saturation; window %d ms)\n", g_windowMs);
  // Frames per CPU-second of the forwarding threads is the fair cost figure on a shared machine,
  // where N relay threads draw more CPU time from the scheduler than a fixed set of workers.
  std::printf("%6s %6s %6s %11s %11s %7s %11s %11s %7s %6s %12s %12s %12s\n", "links", "busy", "bytes", "bare fps",
              "fabric fps", "ratio", "bare f/cpu", "fab f/cpu", "ratio", "order", "bare wake/s", "fab wake/s",
              "epoll ret/s");
  auto pct = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
  for (const Row& r : rows) {
    std::printf("%6zu %6zu %6zu %11.0f %11.0f %6.1f%% %11.0f %11.0f %6.1f%% %6s %12.0f %12.0f %12.0f\n", r.links,
                r.busy, r.size, r.fps[0], r.fps[1], pct(r.fps[1], r.fps[0]), r.perCpuSecond[0], r.perCpuSecond[1],
                pct(r.perCpuSecond[1], r.perCpuSecond[0]), r.inOrder[0] && r.inOrder[1] ? "yes" : "NO", r.wakeups[0],
                r.wakeups[1], r.ownWakeups);
  }
  std::printf("\nper set (threads added, resident memory added, idle wake-ups)\n");
  std::printf("%6s %9s %9s %9s %9s %10s %10s %10s %10s %10s %10s\n", "links", "bare up", "fab up", "bare thr",
              "fab thr", "bare idle", "fab idle", "bare busy", "fab busy", "bare idle", "fab idle");
  std::printf("%6s %9s %9s %9s %9s %10s %10s %10s %10s %10s %10s\n", "", "", "", "", "", "MiB", "MiB", "MiB", "MiB",
              "wake/s", "wake/s");
  for (const SetFigures& s : sets) {
    std::printf("%6zu %9zu %9zu %9.0f %9.0f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", s.links, s.started[0],
                s.started[1], s.threads[0], s.threads[1], s.idleMiB[0], s.idleMiB[1], s.busyMiB[0], s.busyMiB[1],
                s.idleWakeups[0], s.idleWakeups[1]);
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  for (int fd : sinkFds) ::close(fd);
  return 0;
}
