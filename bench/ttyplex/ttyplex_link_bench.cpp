// Keystroke round trip frontend -> dispatcher -> ttyplex -> guest echo -> back, through the real
// dispatcher program and an in-process ttyplex whose guests are threads on the libvirt fake's
// socket consoles: idle, and while another guest streams output at full rate through the same
// dispatcher link. Beside it, in the same run, the same round trip through the dispatcher with
// an echoing producer (a websocket that sends every console frame straight back), idle and
// beside a full-rate producer stream. Every run is bounded in samples and time; ratios are
// printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "pkg/ttyplex/testing/fake_libvirt.h"
#include "pkg/ttyplex/ttyplex.h"

namespace {

using namespace std::chrono_literals;
namespace ws = pkg::net::ws;
using Clock = std::chrono::steady_clock;
using pkg::kit::Uuid;

// Times single keystrokes that leave a frontend websocket, cross a dispatcher child process and
// come back from something that echoes them. main picks a loopback port, forks the dispatcher,
// waits until it accepts, then keeps one Guests object alive while the benchmarks run. Each
// benchmark dials through g_port and g_io, lets MedianRoundTrip measure, and stores its median in
// g_results, which main turns into ratios at the end. The globals therefore have to be set before
// RunSpecifiedBenchmarks, and g_guests is valid only inside main's inner block.
constexpr int kRoundTrips = 2000;
constexpr auto kWaitLimit = 10s;      // no single wait of the benchmark is longer
constexpr auto kStreamLimit = 120s;   // a streaming guest stops by itself after this

// Filled by the benchmarks under fixed names that main looks up again, so a renamed key must
// change in both places.
std::map<std::string, double> g_results;
// Chosen before the fork, so the child's listen address and the parent's dial address agree.
std::uint16_t g_port;
pkg::net::IoThread* g_io;

// Aborts on failure, so callers use the returned connection without checking it.
ws::ConnectionPtr Dial(const std::string& target) {
  auto r = ws::DialSync(g_io->executor(), "ws://127.0.0.1:" + std::to_string(g_port) + target);
  if (!r.conn) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(), r.error.c_str());
    std::abort();
  }
  return r.conn;
}

// Blocks the calling thread until the coroutine on the connection's executor has read one message.
// A true error code means nothing usable arrived, which lets callers write it as a loop or if
// condition.
boost::system::error_code ReadWithin(const ws::ConnectionPtr& c, ws::Message& m,
                                     std::chrono::milliseconds limit = kWaitLimit) {
  auto f = boost::asio::co_spawn(c->get_executor(), [c, &m]() { return c->Read(m); }, boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    // The coroutine still holds a reference to the caller's m, so returning before it ends would
    // leave it writing into a dead object. Closing makes the read finish and f.wait() confirms it;
    // the connection is spent after a timeout.
    c->CloseNow();
    f.wait();
    return boost::asio::error::timed_out;
  }
  return f.get();
}

// The 16 key bytes that start every binary frame a producer sends here. With 4096 bytes of stream
// data behind them a frame is 4112 bytes long.
std::string Raw(const Uuid& u) { return std::string(reinterpret_cast<const char*>(u.bytes().data()), 16); }

// Median microseconds of n keystrokes on a frontend whose producer echoes; 0 when one is lost.
double MedianRoundTrip(const ws::ConnectionPtr& front, int n) {
  std::vector<double> us;
  ws::Message m;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    // A failed write only leaves the loop; the sample count checked below then turns the whole run
    // into 0.
    if (front->WriteSync(ws::MessageType::kText, "x")) break;
    bool echoed = false;
    while (!echoed) {
      if (ReadWithin(front, m)) return 0;
      // Messages without an 'x' are skipped. Only one keystroke is under way at a time, so the
      // next 'x' belongs to the one just sent.
      echoed = m.payload.find('x') != std::string_view::npos;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.size() != static_cast<std::size_t>(n)) return 0;
  std::sort(us.begin(), us.end());
  // For 2000 samples this is index 1000 of the sorted times, the upper of the two middle values.
  return us[us.size() / 2];
}

// Keeps a frontend's queue empty so the dispatcher never holds the stream for it.
class Drainer {
 public:
  // The time limit applies to each read, not to the whole drain, so a steady stream keeps the
  // thread going for as long as messages arrive.
  explicit Drainer(ws::ConnectionPtr c) : c_(std::move(c)), t_([this] {
    ws::Message m;
    while (!ReadWithin(c_, m, kStreamLimit)) bytes_ += m.payload.size();
  }) {}
  // Closing comes first because it ends the pending read; a join alone could sit through the full
  // 120 s limit.
  ~Drainer() {
    c_->CloseNow();
    t_.join();
  }
  std::size_t bytes() const { return bytes_; }

 private:
  ws::ConnectionPtr c_;
  std::atomic<std::size_t> bytes_{0};
  // Declared last so that c_ and bytes_ exist before the thread that uses them starts.
  std::thread t_;
};

// ----- ttyplex with the fake's guests -----

struct Guests {
  Guests() : fake(std::make_shared<pkg::ttyplex::testing::FakeLibvirt>(true)) {
    const auto cfg = std::filesystem::temp_directory_path() / fmt::format("ttyplex-link-bench-{}.yml", ::getpid());
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before NewTtyplex is given its path. It is deleted as soon as that call returns.
    std::ofstream(cfg) << fmt::format("dispatcher:\n  host: 127.0.0.1\n  port: {}\n", g_port);
    pkg::ttyplex::TtyplexDeps deps;
    deps.libvirt = fake;
    t = pkg::ttyplex::Ttyplex::NewTtyplex(cfg.string(), "", "", std::move(deps));
    std::filesystem::remove(cfg);
    t->startLibvirtEventloop();
    t->initLibvirtConn(std::string(pkg::ttyplex::kQemuURI));
    t->initLibvirtConn(std::string(pkg::ttyplex::kLxcURI));
    // Iterating over addresses lets the comparison with &echoNode pick the matching key. Both
    // consoles are registered and started before the dispatcher link is.
    for (const auto* node : {&echoNode, &streamNode}) {
      t->registerConsole(pkg::ttyplex::MuxDriver::kKVM, 0, *node, node == &echoNode ? echoKey : streamKey);
      fake->DefineDomain(std::string(pkg::ttyplex::kQemuURI), node->String());
      fake->StartDomain(node->String());
    }
    t->startDispatcherLink();
    // The echoing guest: every byte of input goes straight back as output.
    const int efd = fake->GuestFd(echoNode.String());
    echo = std::thread([this, efd] {
      char buf[4096];
      // The 50 ms poll bounds how long an idle guest takes to notice stop.
      while (!stop) {
        pollfd p{efd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(efd, buf, sizeof buf);
        // The negation is there because GCC still warns about an ignored write result when it is
        // only cast to void.
        if (n > 0) (void)!::write(efd, buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Both guest threads are joined before the ttyplex goes away, and a std::thread still joinable
  // at its destruction would terminate the program.
  ~Guests() {
    stop = true;
    StopStream();
    echo.join();
    t.reset();
  }
  // The streaming guest writes as fast as its console takes it, until StopStream.
  void StartStream() {
    const int sfd = fake->GuestFd(streamNode.String());
    ::fcntl(sfd, F_SETFL, ::fcntl(sfd, F_GETFL) | O_NONBLOCK);
    // Set before the thread starts, or its loop could end at once. The descriptor is non-blocking,
    // so a full console makes write return and the loop gets back to checking this flag.
    streaming = true;
    stream = std::thread([this, sfd] {
      const std::string line(4096, 's');
      const auto until = Clock::now() + kStreamLimit;
      while (streaming && Clock::now() < until) {
        pollfd p{sfd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        (void)!::write(sfd, line.data(), line.size());
      }
    });
  }
  void StopStream() {
    streaming = false;
    // The joinable test lets the destructor call this again after a benchmark has already stopped
    // the stream, or when none was started.
    if (stream.joinable()) stream.join();
  }

  std::shared_ptr<pkg::ttyplex::testing::FakeLibvirt> fake;
  std::unique_ptr<pkg::ttyplex::Ttyplex> t;
  // The node names the libvirt domain, while the key is what frontends put in their uuid
  // parameter.
  Uuid echoNode = Uuid::NewV4(), echoKey = Uuid::NewV4();
  Uuid streamNode = Uuid::NewV4(), streamKey = Uuid::NewV4();
  std::atomic<bool> stop{false}, streaming{false};
  std::thread echo, stream;
};
Guests* g_guests;

void BM_Ttyplex_KeystrokeIdle(benchmark::State& state) {
  auto front = Dial("/ws/dispatch/frontend/console?uuid=" + g_guests->echoKey.String());
  std::this_thread::sleep_for(200ms);  // the hub registers the frontend
  double med = 0;
  for (auto _ : state) {
    med = MedianRoundTrip(front, kRoundTrips);
    // Manual time is given in seconds, so a median of 250 us is reported as 0.00025. The benchmark
    // runs one iteration, which already holds 2000 round trips.
    state.SetIterationTime(med / 1e6);
  }
  if (med == 0) state.SkipWithError("a keystroke was lost");
  state.counters["median_us"] = med;
  g_results["ttyplex_idle"] = med;
  front->CloseNow();
}

void BM_Ttyplex_KeystrokeBesideStream(benchmark::State& state) {
  auto front = Dial("/ws/dispatch/frontend/console?uuid=" + g_guests->echoKey.String());
  Drainer reader(Dial("/ws/dispatch/frontend/console?uuid=" + g_guests->streamKey.String()));
  std::this_thread::sleep_for(200ms);
  g_guests->StartStream();
  std::this_thread::sleep_for(200ms);  // the stream reaches full rate
  const auto t0 = Clock::now();
  // Taken after the warm-up pause, so bytes from the ramp-up do not count towards the rate.
  const std::size_t before = reader.bytes();
  double med = 0;
  for (auto _ : state) {
    med = MedianRoundTrip(front, kRoundTrips);
    state.SetIterationTime(med / 1e6);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  g_guests->StopStream();
  if (med == 0) state.SkipWithError("a keystroke was lost");
  state.counters["median_us"] = med;
  // For example, 104857600 bytes in 2 s give 50 MiB/s.
  state.counters["stream_MiB/s"] = (reader.bytes() - before) / secs / (1 << 20);
  g_results["ttyplex_loaded"] = med;
  g_results["ttyplex_stream"] = (reader.bytes() - before) / secs / (1 << 20);
  front->CloseNow();
}

// ----- the echoing producer (the dispatcher's own baseline) -----

double ProducerRoundTrips(bool loaded) {
  const Uuid key = Uuid::NewV4();
  auto echo = Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
  auto front = Dial("/ws/dispatch/frontend/console?uuid=" + key.String());
  std::this_thread::sleep_for(200ms);
  echo->WriteSync(ws::MessageType::kBinary, Raw(key));  // the producer owns the key
  ws::Message m;
  // Waits until something reaches the frontend before any keystroke is sent. This early return
  // must stay ahead of the thread below, which would otherwise be destroyed unjoined.
  if (ReadWithin(front, m)) return 0;
  std::thread echoer([&] {
    ws::Message in;
    while (!ReadWithin(echo, in, kStreamLimit)) {
      // The frame goes back unchanged, so the key at its front still names the console. Anything
      // under 16 bytes cannot hold a key and is dropped.
      if (in.payload.size() >= 16) echo->WriteSync(ws::MessageType::kBinary, in.payload);
    }
  });
  std::atomic<bool> streaming{loaded};
  ws::ConnectionPtr producer;
  std::unique_ptr<Drainer> reader;
  std::thread streamer;
  if (loaded) {
    const Uuid skey = Uuid::NewV4();
    producer = Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
    reader = std::make_unique<Drainer>(Dial("/ws/dispatch/frontend/console?uuid=" + skey.String()));
    std::this_thread::sleep_for(200ms);
    // skey is copied because it goes out of scope with this block while the thread runs on; the
    // other captures live until the function returns.
    streamer = std::thread([&, skey] {
      const std::string frame = Raw(skey) + std::string(4096, 's');
      const auto until = Clock::now() + kStreamLimit;
      while (streaming && Clock::now() < until) {
        if (producer->WriteSync(ws::MessageType::kBinary, frame, 5s)) break;
      }
    });
    std::this_thread::sleep_for(200ms);
  }
  const double med = MedianRoundTrip(front, kRoundTrips);
  // The streamer is joined while the reader still drains, so its last write is not held up by a
  // full frontend. The echo connection is closed before echoer is joined, since that thread may be
  // waiting in a read.
  streaming = false;
  if (streamer.joinable()) streamer.join();
  if (producer) producer->CloseNow();
  reader.reset();
  echo->CloseNow();
  front->CloseNow();
  echoer.join();
  return med;
}

void BM_Producer_KeystrokeIdle(benchmark::State& state) {
  double med = 0;
  for (auto _ : state) {
    med = ProducerRoundTrips(false);
    state.SetIterationTime(med / 1e6);
  }
  state.counters["median_us"] = med;
  g_results["producer_idle"] = med;
}

void BM_Producer_KeystrokeBesideStream(benchmark::State& state) {
  double med = 0;
  for (auto _ : state) {
    med = ProducerRoundTrips(true);
    state.SetIterationTime(med / 1e6);
  }
  state.counters["median_us"] = med;
  g_results["producer_loaded"] = med;
}

// UseManualTime makes the library report what SetIterationTime was given instead of the time of
// the loop, which includes dialling and pauses.
BENCHMARK(BM_Producer_KeystrokeIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Producer_KeystrokeBesideStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ttyplex_KeystrokeIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ttyplex_KeystrokeBesideStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, which getsockname reads back. The socket is
  // closed before returning so the dispatcher can bind that port.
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
  const auto dir = std::filesystem::temp_directory_path() / ("ttyplex-link-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_port = FreePort();
  // Forked before IoThread starts its threads, because a child of a threaded process inherits
  // locks whose owners do not exist in it.
  pid_t child = ::fork();
  if (child == 0) {
    // Keeps the dispatcher's stderr out of the benchmark's own output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string path = (dir / "dispatch.sock").string(), listen = "127.0.0.1:" + std::to_string(g_port);
    ::execl(DISPATCHER_BIN, DISPATCHER_BIN, "-path", path.c_str(), "-listen", listen.c_str(), "-controller",
            "127.0.0.1:1", nullptr);
    ::_exit(127);
  }
  pkg::net::IoThread io(4);
  g_io = &io;
  // Up to 100 attempts with 50 ms between them, about 5 s plus dialling time. The probe uses a
  // fresh uuid on the pcap path, so it leaves the console keys alone.
  for (int i = 0; i < 100; ++i) {  // wait for the daemon's listener
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(g_port) +
                                             "/ws/dispatch/frontend/pcap?uuid=" + pkg::kit::NewUuidString());
    if (r.conn) {
      r.conn->CloseNow();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    // The inner block destroys the guests and their link while the dispatcher and the I/O threads
    // are still running.
    Guests guests;
    g_guests = &guests;
    std::this_thread::sleep_for(500ms);  // the link connects
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_guests = nullptr;
  }
  // A benchmark left out by a filter has no entry and reads as 0, so a ratio over it prints as inf
  // or nan.
  auto get = [](const char* k) { return g_results.count(k) ? g_results[k] : 0.0; };
  std::printf("\nRatios (same run):\n");
  std::printf("  echoing producer: idle %8.1f us, beside a full-rate stream %8.1f us = %.2fx\n", get("producer_idle"),
              get("producer_loaded"), get("producer_loaded") / get("producer_idle"));
  std::printf("  ttyplex guest:    idle %8.1f us, beside a full-rate stream %8.1f us = %.2fx (aim <= 2x)\n",
              get("ttyplex_idle"), get("ttyplex_loaded"), get("ttyplex_loaded") / get("ttyplex_idle"));
  std::printf("  ttyplex idle against the echoing producer idle: %.2fx; the stream ran at %.0f MiB/s\n",
              get("ttyplex_idle") / get("producer_idle"), get("ttyplex_stream"));
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Removed only after waitpid, when the dispatcher no longer uses its socket in there.
  std::filesystem::remove_all(dir);
  io.Stop();
  return 0;
}
