// Fabric forwarding at scale: 1, 16, 256 and 4,096 UDP links, frames of 64 and 1500 bytes, a few
// links busy and the rest idle, then all busy; beside a bare epoll relay (the same number of
// threads as the fabric's workers, each waiting on its share of the relays' sockets and moving
// batches of 64 with recvmmsg/sendmmsg through the same socket buffers) measured in the same run
// under the same load. Reports delivered frames per second and their ratio, frame order per
// link, threads, resident memory, and wake-ups per second of the forwarding threads (busy and
// idle). First, the cost of one link creation (and start) request over the API beside 16, 256
// and 4,096 filed running links (median of 256 requests), as a ratio to its cost beside 16.
//
// A bounded load tool: every window has a fixed length, every set is torn down after its
// windows. Options: --max-links=N (default 4096), --window-ms=N (default 1000), --rounds=N
// (default 3), --creation-only (only the API creation figures), --forwarding-only (only the
// forwarding ones).
// Both sets of a size exist at once, their forwarding threads pinned alike (thread i of each to
// the i-th usable CPU); each round measures the two sets back to back, the set that goes first
// alternating from round to round, so that the machine's load of the moment falls on both.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/api.h"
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

// Ports for the fabric's own sockets, which its udp ports bind themselves when a link starts:
// handed out below the kernel's ephemeral range (where the load's and other programs' sockets
// land), and a port found taken at start is skipped, never probed and released beforehand.
class PortCursor {
 public:
  PortCursor() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    if (in >> lo >> hi && lo > 12000) last_ = lo;
    next_ = 10000;
  }
  int next() {
    if (next_ >= last_) next_ = 10000;
    return next_++;
  }

 private:
  int next_ = 10000, last_ = 32768;
};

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

// Pins the threads with the given name one to a CPU, in the order of their thread ids, over
// the CPUs this process may use: the bare relay's threads and the fabric's workers get the same
// placement, so neither set is favoured by where the scheduler happens to put it.
void PinThreads(const char* name) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &usable)) cpus.push_back(c);
  }
  std::vector<pid_t> tids;
  DIR* d = ::opendir("/proc/self/task");
  if (!d || cpus.empty()) {
    if (d) ::closedir(d);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) tids.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  for (std::size_t i = 0; i < tids.size(); ++i) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[i % cpus.size()], &one);
    (void)::sched_setaffinity(tids[i], sizeof one, &one);
  }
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

// The bare relay: a fixed set of threads, as many as the fabric has workers, each waiting in
// epoll on its share of the relays' sockets and moving one batch of up to 64 frames per ready
// socket per turn with recvmmsg/sendmmsg. Its sockets are bound here, where they are used.
class EpollRelays : public RelaySet {
 public:
  EpollRelays(std::size_t n, const std::vector<int>& sinkPorts, unsigned threads) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    threads = std::max(1u, threads);
    for (unsigned t = 0; t < threads; ++t) {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = ~std::uint64_t{0};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd_, &ev);
      eps_.push_back(ep);
    }
    for (std::size_t i = 0; i < n; ++i) {
      int inPort = 0, outPort = 0;
      int in = BoundSocket(inPort, kSocketBuffer), out = BoundSocket(outPort, kSocketBuffer);
      if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        std::fprintf(stderr, "relay %zu: no socket: %s\n", i, std::strerror(errno));
        break;
      }
      ::fcntl(in, F_SETFL, O_NONBLOCK);
      ::fcntl(out, F_SETFL, O_NONBLOCK);
      relays_.push_back(Relay{in, out, Loopback(sinkPorts[i % sinkPorts.size()])});
      ports_.push_back(inPort);
    }
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(eps_[i % eps_.size()], EPOLL_CTL_ADD, relays_[i].in, &ev);
    }
    for (int ep : eps_) threads_.emplace_back([this, ep] { run(ep); });
  }
  ~EpollRelays() override {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    for (const Relay& r : relays_) {
      ::close(r.in);
      ::close(r.out);
    }
    for (int ep : eps_) ::close(ep);
    ::close(stopFd_);
  }
  const std::vector<int>& inPorts() const override { return ports_; }
  const char* threadName() const override { return kBareName; }
  std::size_t started() const override { return relays_.size(); }

 private:
  static constexpr int kSocketBuffer = 4 << 20;  // what the fabric's udp ports ask for
  struct Relay {
    int in, out;
    sockaddr_in to;
  };

  void run(int ep) {
    (void)::pthread_setname_np(::pthread_self(), kBareName);
    constexpr std::size_t kSlot = 2048;
    constexpr int kEvents = 256;
    std::unique_ptr<std::uint8_t[]> arena(new std::uint8_t[kBatch * kSlot]);
    std::vector<mmsghdr> rx(kBatch), tx(kBatch);
    std::vector<iovec> iov(kBatch);
    epoll_event events[kEvents];
    while (true) {
      int ready = ::epoll_wait(ep, events, kEvents, -1);
      if (ready < 0) continue;
      for (int e = 0; e < ready; ++e) {
        if (events[e].data.u64 == ~std::uint64_t{0}) return;
        Relay& r = relays_[events[e].data.u64];
        for (std::size_t i = 0; i < kBatch; ++i) {
          iov[i] = {arena.get() + i * kSlot, kSlot};
          rx[i].msg_hdr = msghdr{};
          rx[i].msg_hdr.msg_iov = &iov[i];
          rx[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(r.in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
          iov[i].iov_len = rx[i].msg_len;
          tx[i].msg_hdr = msghdr{};
          tx[i].msg_hdr.msg_name = &r.to;
          tx[i].msg_hdr.msg_namelen = sizeof r.to;
          tx[i].msg_hdr.msg_iov = &iov[i];
          tx[i].msg_hdr.msg_iovlen = 1;
        }
        int off = 0;
        while (off < got) {
          int sent = ::sendmmsg(r.out, tx.data() + off, static_cast<unsigned>(got - off), MSG_DONTWAIT);
          off += sent > 0 ? sent : 1;
        }
      }
    }
  }

  int stopFd_ = -1;
  std::vector<int> eps_, ports_;
  std::vector<Relay> relays_;
  std::vector<std::thread> threads_;
};

// N running fabric links, udp to udp, from the generators to the sinks.
class FabricLinks : public RelaySet {
 public:
  FabricLinks(std::size_t n, const std::vector<int>& sinkPorts, int genPort, PortCursor& ports) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric_ = Fabric::NewFabric(bi, nullptr, err);
    std::lock_guard lk(fabric_->mu());
    auto port = [this](int lport, int rport) {
      pkg::fabric::PortDocument doc{"udp", {{"lport", lport}, {"host", "127.0.0.1"}, {"rport", rport}}};
      return std::make_unique<pkg::fabric::UdpPort>(doc, &fabric_->bindInfo());
    };
    constexpr int kTries = 64;  // ports found taken by someone else before a link starts
    for (std::size_t i = 0; i < n; ++i) {
      pkg::fabric::Error last;
      for (int attempt = 0; attempt < kTries; ++attempt) {
        const int in = ports.next(), back = ports.next();
        auto link = fabric_->create("");
        link->setContent("scale", port(genPort, in), port(sinkPorts[i % sinkPorts.size()], back), false);
        fabric_->registerLink(*link);
        last = link->start();
        if (!last) {
          ports_.push_back(in);
          break;
        }
        fabric_->unregister(*link);
        fabric_->erase(link->id());
      }
      if (last) {
        std::fprintf(stderr, "link %zu did not start: %s\n", i, last->c_str());
        break;
      }
    }
  }
  ~FabricLinks() override { fabric_->Exit(); }
  const std::vector<int>& inPorts() const override { return ports_; }
  const char* threadName() const override { return kWorkerName; }
  std::uint64_t ownWakeups() const override { return fabric_->workers().wakeups(); }
  std::size_t started() const override { return ports_.size(); }
  unsigned workers() const { return fabric_->workers().size(); }

 private:
  std::unique_ptr<Fabric> fabric_;
  std::vector<int> ports_;
};

// --- link creation over the API -------------------------------------------------------------

// One creation request (and one start) beside `filed` running links. Every fabric is first
// filled to its size through the API; then the requests are timed one by one, in rounds that
// take one request from each size in turn (so that the machine's load of the moment falls on
// every size alike), and each probe link is deleted again so that the size stays. The median
// is the cost.
struct CreationCost {
  std::size_t filed = 0;
  double createUs = 0, startUs = 0;
};

std::vector<CreationCost> MeasureCreation(const std::vector<std::size_t>& sizes, int peerPort, PortCursor& ports) {
  constexpr std::size_t kProbe = 256;
  constexpr int kTries = 64;
  pkg::fabric::BindInfo bi;
  bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
  bi.LocalBindZone = bi.RemoteBindZone = "lo";
  auto udp = [peerPort](int rport) {
    return nlohmann::json{{"driver", "udp"}, {"config", {{"lport", peerPort}, {"host", "127.0.0.1"}, {"rport", rport}}}};
  };
  struct Timed {
    double createUs = 0, startUs = 0;
    std::string id;
  };
  // Creates and starts one link; an empty id when no ports could be found.
  auto one = [&](Fabric& fabric) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      nlohmann::json doc = {{"name", "api"}, {"left", udp(ports.next())}, {"right", udp(ports.next())}};
      const std::string body = doc.dump();
      const auto t0 = Clock::now();
      pkg::fabric::Reply created = pkg::fabric::CreateLink(fabric, body);
      const auto t1 = Clock::now();
      if (created.status != 201) {
        std::fprintf(stderr, "creation refused: %d %s\n", created.status, created.body ? created.body->dump().c_str() : "");
        return Timed{};
      }
      const std::string id = (*created.body)["id"];
      pkg::fabric::Reply started = pkg::fabric::StartLink(fabric, id);
      const auto t2 = Clock::now();
      if (started.status != 200) {  // a port someone else holds: the next ones
        pkg::fabric::DeleteLink(fabric, id);
        continue;
      }
      return Timed{std::chrono::duration<double, std::micro>(t1 - t0).count(),
                   std::chrono::duration<double, std::micro>(t2 - t1).count(), id};
    }
    return Timed{};
  };
  std::vector<std::unique_ptr<Fabric>> fabrics;
  for (std::size_t filed : sizes) {
    pkg::fabric::Error err;
    fabrics.push_back(Fabric::NewFabric(bi, nullptr, err));
    for (std::size_t i = 0; i < filed; ++i) {
      if (one(*fabrics.back()).id.empty()) return {};
    }
  }
  std::vector<std::vector<double>> creates(sizes.size()), starts(sizes.size());
  for (std::size_t k = 0; k < kProbe; ++k) {
    for (std::size_t f = 0; f < fabrics.size(); ++f) {
      Timed t = one(*fabrics[f]);
      if (t.id.empty()) continue;
      creates[f].push_back(t.createUs);
      starts[f].push_back(t.startUs);
      pkg::fabric::DeleteLink(*fabrics[f], t.id);
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<CreationCost> out;
  for (std::size_t f = 0; f < fabrics.size(); ++f) {
    fabrics[f]->Exit();
    out.push_back({sizes[f], median(creates[f]), median(starts[f])});
  }
  return out;
}

// --- runs -------------------------------------------------------------------------------------

// One window's figures of one set.
struct Window {
  double fps = 0;
  double wakeups = 0;       // context switches of the forwarding threads per second
  double perCpuSecond = 0;  // frames per second of forwarding threads' CPU time
  double ownWakeups = 0;    // the fabric workers' own count of returns from epoll
  bool inOrder = true;
};
// A row's figures are the medians over its rounds, each set's taken alone; the ratio's spread
// is that of the rounds' own ratios (each round measures both sets back to back).
struct Row {
  std::size_t links = 0, busy = 0, size = 0;
  std::vector<Window> rounds[2];
};
struct SetFigures {
  std::size_t links = 0, started[2] = {0, 0};
  double threads[2] = {0, 0}, idleMiB[2] = {0, 0}, busyMiB[2] = {0, 0}, idleWakeups[2] = {0, 0};
  double idleOwnWakeups = 0;
};

int g_windowMs = 1000;

int g_rounds = 3;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Window Measure(RelaySet& set, std::size_t busy, std::size_t size, const std::vector<int>& sinkFds, double& rss) {
  Window win;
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
  win.fps = static_cast<double>(f1 - f0) / secs;
  win.wakeups = static_cast<double>(u1.switches - u0.switches) / secs;
  const double cpu = static_cast<double>(u1.cpuNs - u0.cpuNs) / 1e9;
  win.perCpuSecond = cpu > 0 ? static_cast<double>(f1 - f0) / cpu : 0;
  win.ownWakeups = static_cast<double>(w1 - w0) / secs;
  win.inOrder = load.inOrder();
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t maxLinks = 4096;
  bool creationOnly = false, forwardingOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--max-links=", 0) == 0) maxLinks = std::stoul(a.substr(12));
    if (a.rfind("--window-ms=", 0) == 0) g_windowMs = std::stoi(a.substr(12));
    if (a.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::stoi(a.substr(9)));
    if (a == "--creation-only") creationOnly = true;
    if (a == "--forwarding-only") forwardingOnly = true;
    if (a == "-h" || a == "--help") {
      std::printf("usage: fabric_scale_bench [--max-links=N] [--window-ms=N] [--rounds=N] [--creation-only | --forwarding-only]\n");
      return 0;
    }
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
  // The peer port the links answer to, held here so that nothing else takes it; the generators'
  // own ports differ, and nothing is sent to it.
  int genPort = 0;
  const int genFd = BoundSocket(genPort, 0);
  PortCursor ports;

  // Creation first, on a quiet machine.
  std::vector<std::size_t> creationSizes;
  for (std::size_t filed : {16, 256, 4096}) {
    if (filed <= maxLinks && !forwardingOnly) creationSizes.push_back(filed);
  }
  const std::vector<CreationCost> creation =
      creationSizes.empty() ? std::vector<CreationCost>{} : MeasureCreation(creationSizes, genPort, ports);
  std::fprintf(stderr, "creation: done\n");
  std::printf("\nlink creation over the API (median of 256 requests beside N filed running links, sizes taken in turn)\n");
  std::printf("%6s %12s %8s %12s %8s\n", "links", "create us", "ratio", "start us", "ratio");
  for (const CreationCost& c : creation) {
    const CreationCost& base = creation.front();  // beside 16
    std::printf("%6zu %12.1f %8.2f %12.1f %8.2f\n", c.filed, c.createUs, base.createUs > 0 ? c.createUs / base.createUs : 0,
                c.startUs, base.startUs > 0 ? c.startUs / base.startUs : 0);
  }
  if (creationOnly) {
    for (int fd : sinkFds) ::close(fd);
    ::close(genFd);
    return 0;
  }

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
    // Each set is watched idle when it is first built. Both stay for the windows when the
    // descriptor limit allows (two sockets per bare relay; two sockets and a stop descriptor
    // per fabric link): a round then measures each row's two windows back to back. Otherwise
    // each turn builds its set again after the other one went, and measures all its rows.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const bool together = 5 * links + 512 <= nofile.rlim_cur;
    std::unique_ptr<RelaySet> set[2];
    bool watched[2] = {false, false};
    double rssWindows = 0;
    auto ensure = [&](int kind) {
      if (set[kind]) return;
      if (!together) set[1 - kind].reset();
      const std::size_t threads0 = ThreadCount();
      const double rss0 = RssMiB();
      if (kind == 0) {
        set[kind] = std::make_unique<EpollRelays>(links, sinkPorts, pkg::fabric::UsableCpus());
      } else {
        set[kind] = std::make_unique<FabricLinks>(links, sinkPorts, genPort, ports);
      }
      // The fabric's workers start with its first link: the set's threads exist by now.
      PinThreads(set[kind]->threadName());
      if (!watched[kind]) {
        watched[kind] = true;
        sf.started[kind] = set[kind]->started();
        // Idle: nothing sent for a window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::uint64_t c0 = UseOf(set[kind]->threadName()).switches, w0 = set[kind]->ownWakeups();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_windowMs));
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        sf.idleWakeups[kind] = static_cast<double>(UseOf(set[kind]->threadName()).switches - c0) / secs;
        if (kind == 1) sf.idleOwnWakeups = static_cast<double>(set[kind]->ownWakeups() - w0) / secs;
        sf.threads[kind] = static_cast<double>(ThreadCount() - threads0);
        sf.idleMiB[kind] = RssMiB() - rss0;
      }
      rssWindows = RssMiB();
    };
    double peak[2] = {0, 0};
    auto window = [&](int kind, Row& row) {
      double p = 0;
      row.rounds[kind].push_back(Measure(*set[kind], row.busy, row.size, sinkFds, p));
      peak[kind] = std::max(peak[kind], p - rssWindows);
    };
    for (int round = 0; round < g_rounds; ++round) {
      if (together) {
        ensure(0);
        ensure(1);
        for (std::size_t r = firstRow; r < rows.size(); ++r) {
          for (int turn = 0; turn < 2; ++turn) window((round + turn) % 2, rows[r]);
        }
        continue;
      }
      for (int turn = 0; turn < 2; ++turn) {
        const int kind = (round + turn) % 2;
        ensure(kind);
        for (std::size_t r = firstRow; r < rows.size(); ++r) window(kind, rows[r]);
      }
    }
    for (int kind = 0; kind < 2; ++kind) sf.busyMiB[kind] = sf.idleMiB[kind] + std::max(0.0, peak[kind]);
    set[1].reset();
    set[0].reset();
    std::fprintf(stderr, "%zu links: done\n", links);
    sets.push_back(sf);
  }

  std::printf("\nthroughput (frames/s delivered at saturation; median of %d rounds of %d ms windows, sets taken in turn;\n"
              "ratio spread: lowest and highest of the rounds' own ratios)\n", g_rounds, g_windowMs);
  // Frames per CPU-second of the forwarding threads is the fair cost figure on a shared machine,
  // where N relay threads draw more CPU time from the scheduler than a fixed set of workers.
  std::printf("%6s %6s %6s %11s %11s %7s %13s %11s %11s %7s %13s %6s %12s %12s %12s\n", "links", "busy", "bytes",
              "bare fps", "fabric fps", "ratio", "spread", "bare f/cpu", "fab f/cpu", "ratio", "spread", "order",
              "bare wake/s", "fab wake/s", "epoll ret/s");
  auto pct = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
  for (const Row& r : rows) {
    auto median = [&r](int kind, double Window::*field) {
      std::vector<double> v;
      for (const Window& w : r.rounds[kind]) v.push_back(w.*field);
      return Median(v);
    };
    auto spread = [&r, &pct](double Window::*field) {
      double lo = 1e300, hi = 0;
      for (std::size_t i = 0; i < r.rounds[0].size() && i < r.rounds[1].size(); ++i) {
        const double q = pct(r.rounds[1][i].*field, r.rounds[0][i].*field);
        lo = std::min(lo, q);
        hi = std::max(hi, q);
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.0f-%.0f%%", hi > 0 ? lo : 0.0, hi);
      return std::string(text);
    };
    bool inOrder = true;
    for (const auto& rs : r.rounds) {
      for (const Window& w : rs) inOrder = inOrder && w.inOrder;
    }
    const double fps0 = median(0, &Window::fps), fps1 = median(1, &Window::fps);
    const double cpu0 = median(0, &Window::perCpuSecond), cpu1 = median(1, &Window::perCpuSecond);
    std::printf("%6zu %6zu %6zu %11.0f %11.0f %6.1f%% %13s %11.0f %11.0f %6.1f%% %13s %6s %12.0f %12.0f %12.0f\n", r.links,
                r.busy, r.size, fps0, fps1, pct(fps1, fps0), spread(&Window::fps).c_str(), cpu0, cpu1, pct(cpu1, cpu0),
                spread(&Window::perCpuSecond).c_str(), inOrder ? "yes" : "NO", median(0, &Window::wakeups),
                median(1, &Window::wakeups), median(1, &Window::ownWakeups));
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
  std::printf("cores: %u online, %u usable (relay threads and fabric workers)\n", std::thread::hardware_concurrency(),
              pkg::fabric::UsableCpus());
  for (int fd : sinkFds) ::close(fd);
  ::close(genFd);
  return 0;
}
