// Frames per second through one UDP-to-UDP fabric link with no capture, with one or four
// captures drained by the multiplexer into a websocket sink on loopback, and with one capture
// whose sink stopped reading; all in the same run. Then the capture path's own rate (frames/s
// reaching the websocket sink) beside a bare seqpacket-to-websocket relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

#include "bench/fabric/udp_load.h"
#include "pkg/fabric/api.h"
#include "pkg/fabric/capture.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/pcapmux.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkg::fabric::Fabric;
namespace ws = pkg::net::ws;
namespace asio = boost::asio;

using namespace bench_udp_load;

// A websocket sink on loopback that counts messages; paused, it stops reading.
struct WsSink {
  // The server is built on this router, so the router is declared first and destroyed last.
  pkg::net::Router router;
  std::unique_ptr<pkg::net::Server> server;
  int port = 0;
  std::atomic<std::uint64_t> messages{0};
  std::atomic<bool> paused{false};
  WsSink() {
    router.SetRequestLogger({});
    // One coroutine runs per accepted connection and all of them add to the same counter, so with
    // four captures the count is the sum over the four streams.
    router.HandleWebSocket("/ws/pktsplit/add", [this](ws::WsUpgrade& up) -> asio::awaitable<void> {
      auto conn = co_await up.Accept();
      if (!conn) co_return;
      ws::Message m;
      asio::steady_timer t(conn->get_executor());
      for (;;) {
        // The flag is checked only between reads. A sink paused before anything connects reads
        // nothing at all, while one paused later still finishes the read it is waiting in. The
        // timer wait gives the server's single thread back; a plain sleep here would hold up every
        // other connection.
        while (paused.load()) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        // A read returns an error code, so a true value means the connection ended or failed, and
        // the coroutine finishes.
        if (co_await conn->Read(m)) break;
        // Relaxed order is enough because the counter publishes no other data; readers only
        // subtract two samples.
        messages.fetch_add(1, std::memory_order_relaxed);
      }
    });
    server = std::make_unique<pkg::net::Server>(router, pkg::net::ServerOptions{.threads = 1});
    // Port 0 lets the kernel pick a free port, and the port actually bound is read back from the
    // result.
    auto r = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    port = r.port;
    server->Start();
  }
  // Stopping comes before any member is destroyed: the handler reads paused and messages through
  // this, and both are declared after the server, so they would go before it.
  ~WsSink() { server->Stop(); }
};

// The index fills the first eight hex digits, so KeyFor(3) gives
// 00000003-0000-4000-8000-00000000be0c and each capture of a link has its own key.
std::string KeyFor(int i) { return fmt::format("{:08x}-0000-4000-8000-00000000be0c", i); }

// One fabric with one UDP link from the flood's port to the sink's port, and its captures.
struct CapturedLink {
  std::filesystem::path dir;
  // The captures hold on to the fabric they are built from, so the fabric is declared before them
  // and outlives them.
  std::unique_ptr<Fabric> fabric;
  std::unique_ptr<pkg::fabric::Captures> captures;
  std::unique_ptr<pkg::fabric::PCAPmux> mux;
  int inPort = 0;
  CapturedLink(int genPort, int sinkPort, int captureCount, int wsPort) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/fab3-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    fabric = Fabric::NewFabric(bi, nullptr, err);
    captures = std::make_unique<pkg::fabric::Captures>(*fabric, dir.string());
    // On each side rport is the fabric's own port and lport the peer's: the flood sends from
    // genPort to inPort, and the frames leave the right side towards sinkPort.
    inPort = FreeUdpPort();
    nlohmann::json doc = {
        {"name", "bench"},
        {"left", {{"driver", "udp"}, {"config", {{"lport", genPort}, {"host", "127.0.0.1"}, {"rport", inPort}}}}},
        {"right", {{"driver", "udp"}, {"config", {{"lport", sinkPort}, {"host", "127.0.0.1"}, {"rport", FreeUdpPort()}}}}}};
    std::string id = (*pkg::fabric::CreateLink(*fabric, doc.dump()).body)["id"];
    pkg::fabric::StartLink(*fabric, id);
    // Without captures mux stays null, which the destructor checks for, and the link runs with no
    // capture work beside it.
    if (captureCount == 0) return;
    pkg::fabric::PCAPmux::Options o;
    o.controller = "127.0.0.1:" + std::to_string(wsPort);
    // The multiplexer gets the same directory as the captures, which is where the two meet.
    o.socketDir = dir.string();
    mux = std::make_unique<pkg::fabric::PCAPmux>(o);
    mux->Start();
    for (int i = 0; i < captureCount; ++i) {
      nlohmann::json req = {{"maxtime", 3600}, {"maxpackets", 0}, {"link_capture_key", KeyFor(i)}};
      // The capture is started before its stream, and both calls must use the same key, since the
      // key is what ties the stream to the capture.
      captures->Start(id, req.dump());
      mux->StartStream(KeyFor(i));
    }
  }
  // The multiplexer stops first, while the captures it drains still exist. The directory goes
  // last, after everything that uses it has stopped, and the error_code form keeps a failed
  // removal from throwing out of the destructor.
  ~CapturedLink() {
    if (mux) mux->Stop();
    fabric->Exit();
    captures->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Figures {
  std::map<std::string, double> fps;  // per case
  double captureRate = 0, bareRate = 0;
};
// Keyed by frame size. Both benchmarks fill the same entry, so main can print the capture path and
// the bare relay on one row.
std::map<int, Figures> g_figures;

// A value of zero or more is also the number of captures to start. kStalled is outside that range
// and stands for one capture with a paused sink.
enum Case { kNone = 0, kOne = 1, kFour = 4, kStalled = -1 };

// These names are the keys of Figures::fps, and main looks them up by the same literal text, so a
// changed name has to be changed there too.
const char* CaseName(int c) {
  switch (c) {
    case kNone: return "no capture";
    case kOne: return "1 capture";
    case kFour: return "4 captures";
    default: return "1 stalled";
  }
}

void BM_CapturedLink(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  auto& fig = g_figures[static_cast<int>(size)];
  for (auto _ : state) {
    WsSink sink;
    // Pausing comes before the link exists, so the stalled stream never has a message read.
    if (kind == kStalled) sink.paused = true;
    int genPort = 0, sinkPort = 0;
    int gen = BoundUdp(genPort), out = BoundUdp(sinkPort);
    double fps = 0, wsRate = 0;
    {
      // The inner block tears the link down while the sink still runs and before the two UDP
      // sockets are closed.
      CapturedLink link(genPort, sinkPort, kind == kStalled ? 1 : kind, sink.port);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the streams connect
      std::uint64_t before = sink.messages.load();
      auto t0 = Clock::now();
      {
        Flood f(gen, link.inPort, size);
        fps = CountArrivals(out, kWindow);
      }
      // The rate is divided by the measured time, not by kWindow, because starting and stopping
      // the flood also falls between the two samples.
      wsRate = static_cast<double>(sink.messages.load() - before) /
               std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // The table keeps the best of the three iterations, while the counters below show the last
    // one.
    auto& best = fig.fps[CaseName(kind)];
    best = std::max(best, fps);
    // Only the single-capture case is kept, as the bare relay it is compared with also has one
    // stream.
    if (kind == kOne) fig.captureRate = std::max(fig.captureRate, wsRate);
    // The reported time is the fixed window, without setup and teardown; the results are in the
    // counters.
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["link_fps"] = fps;
    state.counters["sink_msgs_per_s"] = wsRate;
    ::close(gen);
    ::close(out);
  }
}

// The baseline of the capture path: frames written to a seqpacket socket, read by one thread
// and written to the same kind of websocket sink, one message at a time.
void BM_BareSeqpacketToWebsocket(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_figures[static_cast<int>(size)];
  for (auto _ : state) {
    WsSink sink;
    pkg::net::IoThread io(1);
    auto dialed = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(sink.port) + "/ws/pktsplit/add");
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    std::atomic<bool> stop{false};
    // The 10 ms poll limit lets the thread notice the stop flag even when the socket stays full.
    // The send result is dropped on purpose: a frame that does not fit is simply not sent.
    std::thread writer([&] {
      std::vector<char> f(size, 'w');
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{sv[0], POLLOUT, 0};
        if (::poll(&p, 1, 10) > 0) (void)!::send(sv[0], f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    });
    std::thread relay([&] {
      std::vector<char> buf(pkg::fabric::kStreamBuffer);
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{sv[1], POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        // Each frame lands 32 bytes into the buffer and goes out together with that zeroed prefix,
        // so a 64-byte frame becomes a 96-byte message. The buffer must therefore hold
        // kStreamFrameMax plus 32 bytes.
        ssize_t n = ::recv(sv[1], buf.data() + 32, pkg::fabric::kStreamFrameMax, MSG_DONTWAIT);
        if (n > 0 && dialed.conn) {
          dialed.conn->WriteSync(ws::MessageType::kBinary, std::string_view(buf.data(), static_cast<std::size_t>(n) + 32));
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::uint64_t before = sink.messages.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    double rate = static_cast<double>(sink.messages.load() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
    // Both threads are joined before the connection and the socket pair are closed, since they use
    // them until they see the flag.
    stop = true;
    writer.join();
    relay.join();
    if (dialed.conn) dialed.conn->CloseNow();
    ::close(sv[0]);
    ::close(sv[1]);
    fig.bareRate = std::max(fig.bareRate, rate);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["sink_msgs_per_s"] = rate;
  }
}

// The initializer runs before main, so the benchmarks are registered by the time the library
// selects what to run. Four sizes with four link cases and one bare relay each make 20 benchmarks.
const bool kRegistered = [] {
  for (int size : {64, 512, 1500, 9000}) {
    for (int kind : {kNone, kOne, kFour, kStalled}) {
      benchmark::RegisterBenchmark("captured_link", BM_CapturedLink)
          ->Args({size, kind})
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("bare_seqpacket_to_ws", BM_BareSeqpacketToWebsocket)
        ->Arg(size)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  pkg::kit::log::SetVerbosity(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%6s %12s %12s %12s %12s %8s %8s %8s %14s %14s %7s\n", "bytes", "none fps", "1 cap fps",
              "4 cap fps", "stalled fps", "1/none", "4/none", "st/none", "capture msg/s", "bare msg/s", "ratio");
  for (auto& [size, f] : g_figures) {
    // A case left out by a filter is absent from the map; operator[] then yields 0, and the guards
    // against dividing by zero print 0.0% for it.
    double none = f.fps["no capture"];
    auto pct = [none](double v) { return none > 0 ? 100.0 * v / none : 0.0; };
    std::printf("%6d %12.0f %12.0f %12.0f %12.0f %7.1f%% %7.1f%% %7.1f%% %14.0f %14.0f %6.1f%%\n", size, none,
                f.fps["1 capture"], f.fps["4 captures"], f.fps["1 stalled"], pct(f.fps["1 capture"]),
                pct(f.fps["4 captures"]), pct(f.fps["1 stalled"]), f.captureRate, f.bareRate,
                f.bareRate > 0 ? 100.0 * f.captureRate / f.bareRate : 0.0);
  }
  return 0;
}
