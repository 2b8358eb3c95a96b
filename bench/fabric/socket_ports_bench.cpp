// Frames per second through one uds<->uds and one unixgram<->unixgram fabric link, each beside
// a bare relay of the same kind in the same run: a stream relay that cuts length-prefixed
// frames and writes them on with their prefix, and a datagram relay with recvmmsg/sendmmsg.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/uds_port.h"

namespace {

using Clock = std::chrono::steady_clock;
// This is the datagram count per recvmmsg or sendmmsg call, and also the number of frames the
// stream generator packs into one block.
constexpr int kSockBatch = 64;
constexpr auto kSockWindow = std::chrono::milliseconds(700);

// The struct is zeroed and the copy stops one byte short of sun_path, so the path stays
// NUL-terminated; a longer path is cut.
sockaddr_un SockAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// The path is unlinked first because bind fails on a name that already exists, and each iteration
// binds the same names in g_dir again.
int SockBound(int type, const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a = SockAddr(path);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The FORCE options go past the system's buffer limits but need CAP_NET_ADMIN. Without it the
  // calls fail, the results are ignored and the default sizes stay.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  return fd;
}

// Retries while the peer's name is not yet accepting: 200 tries 5 ms apart, about one second in
// all. The socket is blocking, so later writes without MSG_DONTWAIT wait for room.
int SockConnect(int type, const std::string& path) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a = SockAddr(path);
  for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

// Set in main before any benchmark runs. Generator, sink and relay find each other only through
// the socket names in this directory, so both relay kinds must use the same ones.
std::string g_dir;

// The node side of a run: a generator writing frames of one size and a sink counting them.
struct SockRun {
  bool stream;
  std::size_t size;
  // Polled by both threads. Relaxed loads are enough, since the flag publishes no other data.
  std::atomic<bool> stop{false};
  // Only the sink adds to this, and it is not reset during a run; the benchmark reads it twice and
  // takes the difference.
  std::atomic<std::uint64_t> received{0};
  // The listeners are used for streams only. Whatever stays at -1 is skipped by the destructor.
  int genListen = -1, sinkListen = -1, genFd = -1, sinkFd = -1;
  std::thread gen, sink;

  // Everything the relay connects to is bound here, so a SockRun must exist before its relay is
  // built. In stream mode the listen backlog lets the relay connect before go() accepts.
  SockRun(bool s, std::size_t n) : stream(s), size(n) {
    if (stream) {
      genListen = SockBound(SOCK_STREAM, g_dir + "/gen.sock");
      sinkListen = SockBound(SOCK_STREAM, g_dir + "/sink.sock");
      ::listen(genListen, 1);
      ::listen(sinkListen, 1);
    } else {
      genFd = SockBound(SOCK_DGRAM, g_dir + "/gen.sock");
      sinkFd = SockBound(SOCK_DGRAM, g_dir + "/sink.sock");
    }
  }
  // Starts traffic once the relay is joined (stream: the relay has connected to both).
  void go() {
    // accept4 blocks until the relay has connected, so in stream mode go() has to overlap with the
    // relay's construction or follow it.
    if (stream) {
      genFd = ::accept4(genListen, nullptr, nullptr, SOCK_CLOEXEC);
      sinkFd = ::accept4(sinkListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    gen = std::thread([this] {
      // One buffer serves both kinds: a 4-byte big-endian length, then the payload. For 1500 bytes
      // (0x05DC) the prefix is 00 00 05 DC. Streams send all of it, datagrams start at byte 4.
      std::vector<std::uint8_t> frame(size + 4, 'g');
      const auto n = static_cast<std::uint32_t>(size);
      frame[0] = static_cast<std::uint8_t>(n >> 24);
      frame[1] = static_cast<std::uint8_t>(n >> 16);
      frame[2] = static_cast<std::uint8_t>(n >> 8);
      frame[3] = static_cast<std::uint8_t>(n);
      if (stream) {
        std::vector<std::uint8_t> block;
        for (int i = 0; i < kSockBatch; ++i) block.insert(block.end(), frame.begin(), frame.end());
        std::size_t off = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          ssize_t w = ::send(genFd, block.data() + off, block.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
          // A send may stop in the middle of a frame, so the offset carries over to keep the
          // prefixes aligned. With 64-byte frames the block is 64 * 68 = 4352 bytes; if 4000 are
          // taken, the next send offers the remaining 352 and the offset wraps to 0.
          if (w > 0) off = (off + static_cast<std::size_t>(w)) % block.size();
          else std::this_thread::yield();
        }
        return;
      }
      sockaddr_un to = SockAddr(g_dir + "/relay-in.sock");
      std::vector<mmsghdr> msgs(kSockBatch);
      std::vector<iovec> iov(kSockBatch);
      for (int i = 0; i < kSockBatch; ++i) {
        // All messages share one payload, since a datagram keeps its own boundary and the contents
        // don't matter. The headers are built once and reused for each sendmmsg.
        iov[static_cast<size_t>(i)] = {frame.data() + 4, size};
        msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
        msgs[static_cast<size_t>(i)].msg_hdr.msg_name = &to;
        msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof to;
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        // A partly sent batch needs no bookkeeping, because the frames are identical and the next
        // call simply starts again from the first.
        if (::sendmmsg(genFd, msgs.data(), kSockBatch, MSG_DONTWAIT) <= 0) std::this_thread::yield();
      }
    });
    sink = std::thread([this] {
      pkg::fabric::UdsFrameParser parser;
      // Slots of 9100 bytes hold the largest registered frame, 9000 bytes, without truncation.
      std::vector<std::uint8_t> arena(static_cast<size_t>(kSockBatch) * 9100);
      std::vector<mmsghdr> msgs(kSockBatch);
      std::vector<iovec> iov(kSockBatch);
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{sinkFd, POLLIN, 0};
        // The 10 ms timeout brings the thread back to the stop check when nothing arrives.
        if (::poll(&p, 1, 10) <= 0) continue;
        if (stream) {
          auto space = parser.space();
          ssize_t r = ::recv(sinkFd, space.data(), space.size(), MSG_DONTWAIT);
          if (r <= 0) continue;
          parser.commit(static_cast<std::size_t>(r));
          std::span<const std::uint8_t> f;
          // One recv can complete several frames, so the parser is asked until it has no further
          // one; the shared counter is then touched once per read.
          std::uint64_t got = 0;
          while (parser.next(f) == pkg::fabric::UdsFrameParser::Next::kFrame) ++got;
          received.fetch_add(got, std::memory_order_relaxed);
          continue;
        }
        for (int i = 0; i < kSockBatch; ++i) {
          iov[static_cast<size_t>(i)] = {arena.data() + static_cast<size_t>(i) * 9100, 9100};
          msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(sinkFd, msgs.data(), kSockBatch, MSG_DONTWAIT, nullptr);
        if (got > 0) received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      }
    });
  }
  ~SockRun() {
    // Both threads are joined before any descriptor closes, so neither can use a closed or reused
    // number. The joinable checks cover a run whose go() was not called.
    stop = true;
    if (gen.joinable()) gen.join();
    if (sink.joinable()) sink.join();
    for (int fd : {genListen, sinkListen, genFd, sinkFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The baseline of each kind: nothing but the calls a relay of that kind must make.
struct SockBareRelay {
  // The relay thread polls without a timeout, so a write to this eventfd is what wakes it to stop.
  int in = -1, out = -1, stopFd = ::eventfd(0, EFD_CLOEXEC);
  std::thread thread;
  explicit SockBareRelay(bool stream) {
    if (stream) {
      in = SockConnect(SOCK_STREAM, g_dir + "/gen.sock");
      out = SockConnect(SOCK_STREAM, g_dir + "/sink.sock");
    } else {
      in = SockBound(SOCK_DGRAM, g_dir + "/relay-in.sock");
      // Connecting the output fixes the destination, which lets the received headers be sent on
      // without an address.
      out = SockConnect(SOCK_DGRAM, g_dir + "/sink.sock");
    }
    thread = std::thread([this, stream] {
      pkg::fabric::UdsFrameParser parser;
      std::vector<std::uint8_t> arena(static_cast<size_t>(kSockBatch) * 65535);
      std::vector<mmsghdr> rx(kSockBatch);
      std::vector<iovec> iov(kSockBatch);
      pollfd p[2] = {{stopFd, POLLIN, 0}, {in, POLLIN, 0}};
      while (true) {
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the input, so a flood of frames can't delay the stop.
        if (p[0].revents) return;
        if (stream) {
          auto space = parser.space();
          ssize_t r = ::recv(in, space.data(), space.size(), MSG_DONTWAIT);
          if (r <= 0) continue;
          parser.commit(static_cast<std::size_t>(r));
          std::span<const std::uint8_t> f;
          while (parser.next(f) == pkg::fabric::UdsFrameParser::Next::kFrame) {
            // The parser hands out the payload alone, so the prefix is built again: 64 bytes gives
            // 00 00 00 40. A single writev sends prefix and payload together without copying the
            // payload.
            const auto n = static_cast<std::uint32_t>(f.size());
            std::uint8_t pre[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            iovec v[2] = {{pre, 4}, {const_cast<std::uint8_t*>(f.data()), f.size()}};
            (void)!::writev(out, v, 2);
          }
          continue;
        }
        for (int i = 0; i < kSockBatch; ++i) {
          // The length must be restored each round, because the forwarding step below shrinks it
          // to the size of the last datagram.
          iov[static_cast<size_t>(i)] = {arena.data() + static_cast<size_t>(i) * 65535, 65535};
          rx[static_cast<size_t>(i)].msg_hdr = msghdr{};
          rx[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
          rx[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(in, rx.data(), kSockBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        // The receive headers double as send headers. Without this cut, a 1500-byte datagram would
        // go out as its whole 65535-byte slot.
        for (int i = 0; i < got; ++i) iov[static_cast<size_t>(i)].iov_len = rx[static_cast<size_t>(i)].msg_len;
        int off = 0;
        while (off < got) {
          int s = ::sendmmsg(out, rx.data() + off, static_cast<unsigned>(got - off), 0);
          // Continues after a partial send: with 64 received and 40 sent, the next call offers 24.
          // On an error one datagram is skipped, so the loop always ends.
          off += s > 0 ? s : 1;
        }
      }
    });
  }
  ~SockBareRelay() {
    std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    // The thread may be inside a blocking write, so this join relies on the sink still reading.
    thread.join();
    ::close(in);
    ::close(out);
    ::close(stopFd);
  }
};

// Takes the place of the bare relay by using the same socket names, so SockRun works the same with
// either.
struct SockFabricRelay {
  std::unique_ptr<pkg::fabric::Fabric> fabric;
  explicit SockFabricRelay(bool stream) {
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric = pkg::fabric::Fabric::NewFabric(bi, nullptr, err);
    nlohmann::json left, right;
    if (stream) {
      left = {{"driver", "uds"}, {"config", {{"socket_path", g_dir + "/gen.sock"}}}};
      right = {{"driver", "uds"}, {"config", {{"socket_path", g_dir + "/sink.sock"}}}};
    } else {
      // The left local_path is the name the datagram generator sends to, so it must match the one
      // in SockRun::go.
      left = {{"driver", "unixgram"}, {"config", {{"remote_path", g_dir + "/gen.sock"}, {"local_path", g_dir + "/relay-in.sock"}}}};
      right = {{"driver", "unixgram"}, {"config", {{"remote_path", g_dir + "/sink.sock"}, {"local_path", g_dir + "/relay-out.sock"}}}};
    }
    nlohmann::json doc = {{"name", "bench"}, {"left", left}, {"right", right}};
    auto created = pkg::fabric::CreateLink(*fabric, doc.dump());
    // The document carries no id, so the link is started by the one in the creation reply.
    auto started = pkg::fabric::StartLink(*fabric, (*created.body)["id"]);
    if (started.status != 200) std::fprintf(stderr, "link did not start: %s\n", started.body->dump().c_str());
  }
  ~SockFabricRelay() { fabric->Exit(); }
};

struct SockFigures {
  double fabric = 0, bare = 0;
};
// Keyed by kind (0 uds, 1 unixgram) and frame size, which is also the order of the printed table.
std::map<std::pair<int, int>, SockFigures> g_sock;

template <bool kStream, bool kFabric>
void BM_SockRelay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_sock[{kStream ? 0 : 1, static_cast<int>(size)}];
  for (auto _ : state) {
    SockRun run(kStream, size);
    std::unique_ptr<SockFabricRelay> fr;
    std::unique_ptr<SockBareRelay> br;
    if (kFabric) {
      // The stream relay connects as the link starts, which accept (in go) completes.
      std::thread starter([&] { fr = std::make_unique<SockFabricRelay>(kStream); });
      // For datagrams the order is reversed: the relay is complete, with relay-in.sock bound,
      // before the generator starts sending.
      if (kStream) {
        run.go();
        starter.join();
      } else {
        starter.join();
        run.go();
      }
    } else {
      std::thread starter([&] { br = std::make_unique<SockBareRelay>(kStream); });
      if (kStream) {
        run.go();
        starter.join();
      } else {
        starter.join();
        run.go();
      }
    }
    // Lets the flow settle; frames counted up to here are left out by the subtraction below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t before = run.received.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kSockWindow);
    // The sleep can overrun, so the rate uses the measured time: 140000 frames in 0.7 s is 200000
    // per second.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fps = static_cast<double>(run.received.load() - before) / secs;
    (kFabric ? fig.fabric : fig.bare) = std::max(kFabric ? fig.fabric : fig.bare, fps);
    state.SetIterationTime(secs);
    state.counters["frames_per_s"] = fps;
    // The relay stops first, while the sink still drains what it writes.
    fr.reset();
    br.reset();
  }
}

// The initializer runs before main, so the benchmarks are registered by the time main runs them.
// Four sizes times four variants gives 16, each with three iterations, of which the table keeps
// the best.
const bool kSockRegistered = [] {
  for (int size : {64, 512, 1500, 9000}) {
    benchmark::RegisterBenchmark("bare_uds", BM_SockRelay<true, false>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fabric_uds", BM_SockRelay<true, true>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bare_unixgram", BM_SockRelay<false, false>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fabric_unixgram", BM_SockRelay<false, true>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/fbsockbench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%10s %6s %12s %12s %8s\n", "kind", "bytes", "bare fps", "fabric fps", "ratio");
  for (auto& [key, f] : g_sock) {
    // A filter can leave out the bare run; its figure is then 0 and the ratio prints as 0 instead
    // of dividing by it. Otherwise 150000 against 200000 prints 75.0%.
    std::printf("%10s %6d %12.0f %12.0f %7.1f%%\n", key.first == 0 ? "uds" : "unixgram", key.second, f.bare, f.fabric,
                f.bare > 0 ? 100.0 * f.fabric / f.bare : 0.0);
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
