// Hatchway's bridges on the path a user's client takes: local TCP -> bridge -> the host in front
// of the dispatcher (TLS) -> the dispatcher program -> the compute side, each against the same
// path without hatchway (a websocket client straight to that host):
//   (a) keystroke round trip through an echoing console producer, median of 2000 (microseconds);
//   (b) a screen stream from the compute host's screen endpoint to the viewer, 64 MiB in 64 KiB
//       messages (MiB/s).
// One run each; every wait is bounded; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench/dispatcher/dispatcher_probe.h"
#include "pkg/common/consoles.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "pkg/riveduda/bridge.h"
#include "pkg/riveduda/listener.h"
#include "pkg/riveduda/model.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/ws_forwarder.h"

namespace {

using namespace std::chrono_literals;
namespace ws = pkg::net::ws;
namespace rv = pkg::riveduda;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = 20s;  // no wait of the benchmark is longer
constexpr int kKeystrokes = 2000;
// 64 << 20 is 67,108,864 bytes, exactly 1,024 chunks of 65,536. The division leaves no remainder,
// so the writer sends precisely the number of bytes the readers wait for.
constexpr std::size_t kScreenChunk = 64 * 1024;
constexpr std::size_t kScreenBytes = std::size_t{64} << 20;

// main points these at its own locals before the benchmarks run and does not return until they are
// done. The benchmark functions receive nothing but their State, so the fixtures reach them this
// way.
pkg::net::IoThread* g_io;
std::uint16_t g_dispatcher_port;
tests::support::WsForwarder* g_fwd;
rv::ListenerPool* g_pool;
std::string g_screen_key;  // text form
// Each benchmark leaves its result here for the summary main prints. Zero stands for a run that
// failed or was filtered out, and the ratios are guarded against dividing by it.
double g_key_hatchway_us = 0, g_key_direct_us = 0, g_screen_hatchway = 0, g_screen_direct = 0;

// The key must be the 16 raw bytes of a UUID, because the result of FromRaw is dereferenced
// unchecked. The callers pass what Raw() returned.
std::string KeyText(const std::string& raw) { return pkg::kit::Uuid::FromRaw(raw)->String(); }

// Never returns null: a failed dial prints its reason and aborts the process, so callers use the
// connection without a check.
ws::ConnectionPtr MustDial(const std::string& url) {
  ws::DialOptions o;
  o.verify_tls = false;  // the forwarder's certificate is made at start
  auto r = ws::DialSync(g_io->executor(), url, o);
  if (!r.conn) {
    std::fprintf(stderr, "dial %s: %s\n", url.c_str(), r.error.c_str());
    std::abort();
  }
  return r.conn;
}
ws::ConnectionPtr DialDispatcher(const std::string& target) {
  return MustDial("ws://127.0.0.1:" + std::to_string(g_dispatcher_port) + target);
}
ws::ConnectionPtr DialForwarder(const std::string& target) {
  return MustDial("wss://127.0.0.1:" + std::to_string(g_fwd->port()) + target);
}

// A set error code means failure, so callers read `if (ReadWithin(...))` as "gave up" and `while
// (!ReadWithin(...))` as "as long as messages arrive".
boost::system::error_code ReadWithin(const ws::ConnectionPtr& c, ws::Message& m) {
  return bench::dispatcher::ReadWithin(c, m, kWaitLimit);
}
std::string g_dispatcher_socket;  // where the dispatcher tells its state
std::string HubState() { return bench::dispatcher::HubState(g_dispatcher_socket); }
using bench::dispatcher::FrontendsOf;
// Polls the dispatcher's state every 2 ms until exactly one frontend is listed for the key. Both
// keystroke runs call it before Claim, so that the claim's output finds the frontend already
// registered.
bool AwaitFrontend(const std::string& key_text) {
  const auto until = Clock::now() + kWaitLimit;
  while (Clock::now() < until) {
    if (FrontendsOf(HubState(), key_text) == 1) return true;
    std::this_thread::sleep_for(2ms);
  }
  std::fprintf(stderr, "the hub never registered the frontend\n");
  return false;
}

// A blocking loopback TCP client whose reads give up after the wait limit.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this timeout a silent peer makes recv return -1 after 20 seconds, which ReadExact
    // reports as failure instead of hanging the run.
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWaitLimit).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Without TCP_NODELAY the kernel may hold back a one-byte write while earlier data is
    // unacknowledged, and that delay would be counted as round trip time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() needs no check of its own: connect on descriptor -1 fails too and leaves
    // ok_ false.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // A partial send counts as failure, since nothing here sends the rest.
  bool Write(std::string_view d) { return ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()); }
  // Counts n bytes in and discards them. Each recv is capped at what is still wanted, so bytes
  // after the n-th stay in the socket for the next call. End of stream, an error and the timeout
  // all return false.
  bool ReadExact(std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd_, buf_.data(), std::min(n, buf_.size()), 0);
      if (got <= 0) return false;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
};

// Asks for port 0, so the caller must take the real port from the returned control. The bridge is
// aimed at the forwarder, the same host the direct runs dial, which leaves the bridge as the
// difference between the two paths.
std::shared_ptr<rv::ProcControl> OpenBridge(int kind, const std::string& key_text) {
  rv::BridgeSettings bs;
  bs.controller = g_fwd->address();
  bs.verify_tls = false;
  bs.token = [] { return std::string("bench-token"); };
  const std::string path = "bench/node/" + rv::DeviceName(kind);
  auto pc = g_pool->Open("127.0.0.1", 0, path, rv::MakeBridgeStarter(kind, key_text, path, bs));
  if (!pc->error().empty()) {
    std::fprintf(stderr, "listener: %s\n", pc->error().c_str());
    std::abort();
  }
  return pc;
}

// ----- (a) keystroke round trip -----

// The compute side of one console that sends every input back as its output.
class EchoProducer {
 public:
  explicit EchoProducer(const std::string& key) : key_(key) {
    // The connection has to exist before the thread starts, as the thread reads from conn_ at
    // once. The loop ends on the first failed read, which includes 20 seconds without input.
    conn_ = DialDispatcher("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
    thread_ = std::thread([this] {
      ws::Message in;
      while (!ReadWithin(conn_, in)) {
        // A message starts with the console's 16 raw key bytes, so a shorter one cannot name a
        // console. Sending the payload back unchanged keeps the key in front, which turns the
        // input into output of the same console.
        if (in.payload.size() >= 16) conn_->WriteSync(ws::MessageType::kBinary, in.payload);
      }
    });
  }
  ~EchoProducer() {
    // Closing first makes the thread's pending read fail, so the join returns promptly. Joining
    // first would sit out the read's time limit.
    conn_->CloseNow();
    thread_.join();
  }
  // Output of the bare key makes the dispatcher route the key's input here alone.
  void Claim() { conn_->WriteSync(ws::MessageType::kBinary, key_); }

 private:
  std::string key_;
  ws::ConnectionPtr conn_;
  std::thread thread_;
};

// Takes its own copy because sorting reorders the samples. For an even count it picks the upper of
// the two middle values: with 2000 samples that is index 1000, the 1001st smallest.
double Median(std::vector<double> us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double KeystrokesThroughHatchway() {
  const std::string key = pkg::kit::Uuid::NewV4().Raw();
  EchoProducer echo(key);
  auto pc = OpenBridge(0, KeyText(key));
  TcpClient c(pc->port());
  // The 12 preamble bytes must be consumed here. Left in the socket, they would satisfy the first
  // 12 one-byte reads below at once, and those trips would measure nothing.
  if (!c.ok() || !c.ReadExact(12) || !AwaitFrontend(KeyText(key))) return 0;  // the telnet preamble
  echo.Claim();  // its output is empty: nothing reaches the telnet client
  std::vector<double> us;
  for (int i = 0; i < kKeystrokes; ++i) {
    const auto t0 = Clock::now();
    // One keystroke is in flight at a time, so the byte read is the echo of the byte just written.
    // On a failure the loop stops and the median covers the trips finished so far.
    if (!c.Write("x") || !c.ReadExact(1)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  pc->Close();
  return Median(us);
}

double KeystrokesDirect() {
  const std::string key = pkg::kit::Uuid::NewV4().Raw();
  EchoProducer echo(key);
  auto front = DialForwarder("/ws/dispatch/frontend/console?uuid=" + KeyText(key));
  if (!AwaitFrontend(KeyText(key))) return 0;
  echo.Claim();
  ws::Message m;
  // Left unread, that message would satisfy the first trip's read, and each later read would then
  // return the echo of the keystroke before.
  if (ReadWithin(front, m)) return 0;  // the empty output of the claim
  std::vector<double> us;
  for (int i = 0; i < kKeystrokes; ++i) {
    const auto t0 = Clock::now();
    if (front->WriteSync(ws::MessageType::kText, "x") || ReadWithin(front, m)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  front->CloseNow();
  return Median(us);
}

void BM_A_KeystrokeThroughHatchway(benchmark::State& state) {
  for (auto _ : state) {
    g_key_hatchway_us = KeystrokesThroughHatchway();
    // The library wants seconds, so a median of 150 us is passed as 0.00015. The reported time is
    // therefore one typical round trip and not the length of the whole loop.
    state.SetIterationTime(g_key_hatchway_us / 1e6);
  }
  state.counters["median_us"] = g_key_hatchway_us;
}

void BM_A_KeystrokeDirect(benchmark::State& state) {
  for (auto _ : state) {
    g_key_direct_us = KeystrokesDirect();
    state.SetIterationTime(g_key_direct_us / 1e6);
  }
  state.counters["median_us"] = g_key_direct_us;
}

// ----- (b) screen stream -----

// The compute host's screen endpoint: keeps every connection the dispatcher opens and drains
// what the viewer sends.
class ScreenSource {
 public:
  ScreenSource() {
    router_.SetRequestLogger({});
    router_.HandleWebSocket("/vnc/connect", [this](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
      auto c = co_await up.Accept();
      if (!c) co_return;
      {
        // The inner scope releases the mutex before the waiters are woken and before the coroutine
        // suspends in Read, so the lock is never held across a co_await.
        std::lock_guard lk(mu_);
        conns_.push_back(c);
      }
      cv_.notify_all();
      ws::Message m;
      while (!co_await c->Read(m)) {
      }
    });
    server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 2});
    port_ = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server_->Start();
  }
  std::uint16_t port() const { return port_; }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Returns the n-th connection ever accepted, counting from 1, or null after the time limit.
  // Closed connections stay in the vector, so a caller that saw count() == 1 asks for Wait(2) and
  // gets conns_[1], the new one.
  ws::ConnectionPtr Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitLimit, [&] { return conns_.size() >= n; })) return nullptr;
    return conns_[n - 1];
  }

 private:
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ws::ConnectionPtr> conns_;
};
ScreenSource* g_source;

// Sends the stream from the screen endpoint on its own thread while `read` takes it in; MiB/s.
double Stream(const ws::ConnectionPtr& screen, const std::function<bool()>& read) {
  const std::string chunk(kScreenChunk, '\x5a');
  const auto t0 = Clock::now();
  // Writing runs beside reading because the stream is far larger than socket buffers usually hold:
  // a single thread that wrote everything first could block with nobody draining the other end.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kScreenBytes; sent += chunk.size()) {
      if (screen->WriteSync(ws::MessageType::kBinary, chunk, kWaitLimit)) break;
    }
  });
  const bool ok = read();
  // The clock stops when the last byte has been read, before the join, so thread teardown is not
  // measured.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // After a failed read the writer may still be blocked in a send. Closing the connection makes
  // that send fail, so the join does not wait out its limit.
  if (!ok) screen->CloseNow();
  writer.join();
  screen->CloseNow();
  return ok ? static_cast<double>(kScreenBytes) / (1 << 20) / seconds : 0;
}

double ScreenThroughHatchway() {
  // The count is taken before the bridge opens, because the connection may reach the screen source
  // before Wait is called. Taken later, it could already include that connection, and Wait would
  // look for one more.
  const std::size_t before = g_source->count();
  auto pc = OpenBridge(rv::kVncDevice, g_screen_key);
  TcpClient viewer(pc->port());
  auto screen = g_source->Wait(before + 1);
  if (!viewer.ok() || !screen) return 0;
  // The whole path is joined once a first message arrives.
  screen->WriteSync(ws::MessageType::kBinary, "RFB 003.008\n");
  // The greeting is exactly 12 bytes. Consuming it here makes the timed read start at the first
  // chunk.
  if (!viewer.ReadExact(12)) return 0;
  const double r = Stream(screen, [&] { return viewer.ReadExact(kScreenBytes); });
  pc->Close();
  return r;
}

double ScreenDirect() {
  const std::size_t before = g_source->count();
  auto client = DialForwarder("/ws/dispatch/frontend/vnc?node_key=" + g_screen_key);
  auto screen = g_source->Wait(before + 1);
  if (!screen) return 0;
  screen->WriteSync(ws::MessageType::kBinary, "RFB 003.008\n");
  ws::Message m;
  if (ReadWithin(client, m)) return 0;
  const double r = Stream(screen, [&] {
    std::size_t got = 0;
    // Progress is counted in payload bytes, so the result does not depend on how the relay splits
    // or joins messages.
    while (got < kScreenBytes) {
      if (ReadWithin(client, m)) return false;
      got += m.payload.size();
    }
    return true;
  });
  client->CloseNow();
  return r;
}

void BM_B_ScreenThroughHatchway(benchmark::State& state) {
  for (auto _ : state) {
    g_screen_hatchway = ScreenThroughHatchway();
    // Turns the rate back into seconds: 64 MiB at 128 MiB/s gives 0.5. A failed run has rate 0 and
    // reports time 0 instead of dividing by it.
    state.SetIterationTime(g_screen_hatchway > 0 ? static_cast<double>(kScreenBytes) / (1 << 20) / g_screen_hatchway : 0);
  }
  state.counters["MiB_per_s"] = g_screen_hatchway;
}

void BM_B_ScreenDirect(benchmark::State& state) {
  for (auto _ : state) {
    g_screen_direct = ScreenDirect();
    state.SetIterationTime(g_screen_direct > 0 ? static_cast<double>(kScreenBytes) / (1 << 20) / g_screen_direct : 0);
  }
  state.counters["MiB_per_s"] = g_screen_direct;
}

// Manual time makes the library report what SetIterationTime was given, and the single iteration
// keeps it from repeating a body that already does its own 2000 trips or 64 MiB.
BENCHMARK(BM_A_KeystrokeDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A_KeystrokeThroughHatchway)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_B_ScreenDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_ScreenThroughHatchway)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  pkg::net::IoThread io(2);
  g_io = &io;
  ScreenSource source;
  g_source = &source;

  // The console directory the dispatcher's screen proxy reads: one screen on this host.
  g_screen_key = pkg::kit::Uuid::NewV4().String();
  pkg::common::Consoles dir;
  pkg::common::Console screen;
  screen.NodeID = pkg::kit::Uuid::NewV4();
  screen.Address = "127.0.0.1";
  // The directory is keyed by the same UUID the viewers send as node_key, so a lookup of that key
  // leads to this screen's address.
  dir.VNCConsoles[*pkg::kit::Uuid::Parse(g_screen_key)] = screen;
  tests::support::FakeHttpServer ctl;
  ctl.On("GET", "/api/internal/consoles", {.body = nlohmann::ordered_json(dir).dump()});
  ctl.Start();

  const auto tmp = std::filesystem::temp_directory_path() / ("riveduda-bridge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  {
    // Listening on port 0 yields a free port number. The probe server is destroyed at the end of
    // this block, before the fork, so that the dispatcher can bind the number itself.
    pkg::net::Router probe;
    pkg::net::Server s(probe);
    g_dispatcher_port = s.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
  }
  g_dispatcher_socket = (tmp / "dispatch.sock").string();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string path = g_dispatcher_socket;
    const std::string listen = "127.0.0.1:" + std::to_string(g_dispatcher_port);
    // The dispatcher gets the screen source's port, so the screen connections it opens arrive at
    // ScreenSource.
    const std::string plex = std::to_string(source.port());
    ::execl(DISPATCHER_BIN, DISPATCHER_BIN, "-path", path.c_str(), "-listen", listen.c_str(), "-controller",
            ctl.host_port().c_str(), "-plexport", plex.c_str(), nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Up to 200 tries 50 ms apart, about 10 seconds. A state that is not empty shows the dispatcher
  // is answering; if the exec failed, the loop simply runs out.
  for (int i = 0; i < 200 && !up; ++i) {
    up = !HubState().empty();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::fprintf(stderr, "the dispatcher did not start\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  tests::support::WsForwarder fwd("127.0.0.1:" + std::to_string(g_dispatcher_port));
  fwd.Start();
  g_fwd = &fwd;
  rv::ListenerPool pool(2);
  g_pool = &pool;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // This is time over time, so a ratio above 1 means hatchway is slower. In the next line it is
  // throughput over throughput, where above 1 means hatchway is faster.
  std::printf("\nkeystroke round trip (median): through hatchway %.1f us, websocket client straight to the forwarder %.1f us, "
              "ratio %.2f\n",
              g_key_hatchway_us, g_key_direct_us, g_key_direct_us > 0 ? g_key_hatchway_us / g_key_direct_us : 0.0);
  std::printf("screen stream: through the screen bridge %.0f MiB/s, websocket relay of the same bytes %.0f MiB/s, "
              "ratio %.2f\n",
              g_screen_hatchway, g_screen_direct, g_screen_direct > 0 ? g_screen_hatchway / g_screen_direct : 0.0);

  fwd.Stop();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Removed only after waitpid has returned, since the dispatcher's socket lives in this
  // directory.
  std::filesystem::remove_all(tmp);
  return 0;
}
