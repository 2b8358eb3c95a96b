// The dispatcher program on loopback, against one direct hop of the same websocket codec:
// (a) one console stream of 16 KiB messages producer -> dispatcher -> frontend,
// (b) the same stream fanned out to 4 frontends of one key,
// (c) keystroke round trip through an echoing producer, idle and beside a full-rate stream, and
//     the same round trip through an echoing server without the dispatcher, idle and beside
//     full-rate streams into and out of that server,
// (d) the stream of (a) beside 10,000 silent frontend keys,
// (e) the fan-out of (b) with one frontend that never reads.
// Every run is bounded in messages and time; ratios against the baseline are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <cstdlib>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/dispatcher/dispatcher_probe.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"

namespace {

using namespace std::chrono_literals;
namespace ws = pkg::net::ws;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 16 * 1024;
constexpr int kStreamMessages = 2000;  // 32 MiB per measured stream
constexpr auto kWaitLimit = 20s;       // no wait of the benchmark is longer

std::map<std::string, double> g_results;  // name -> MiB/s or microseconds
std::mutex g_results_mu;
void Record(const std::string& name, double v) {
  std::lock_guard lk(g_results_mu);
  g_results[name] = v;
}

pkg::net::IoThread* g_io;
std::uint16_t g_port;
std::uint16_t g_sink_port;
std::atomic<int> g_sink_received{0};

std::string NewKey() { return pkg::kit::Uuid::NewV4().Raw(); }
std::string KeyText(const std::string& raw) { return pkg::kit::Uuid::FromRaw(raw)->String(); }

ws::ConnectionPtr Dial(const std::string& target, std::uint16_t port = 0) {
  auto r = ws::DialSync(g_io->executor(), "ws://127.0.0.1:" + std::to_string(port ? port : g_port) + target);
  if (!r.conn) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(), r.error.c_str());
    std::abort();
  }
  return r.conn;
}

boost::system::error_code ReadWithin(const ws::ConnectionPtr& c, ws::Message& m,
                                     std::chrono::milliseconds limit = kWaitLimit) {
  return bench::dispatcher::ReadWithin(c, m, limit);
}
std::string g_socket;  // the daemon's unix socket, where its state answers
std::string HubState() { return bench::dispatcher::HubState(g_socket); }
std::size_t Producers(const std::string& state) {
  auto a = state.find("computes ["), b = state.find("] clients");
  if (a == std::string::npos || b == std::string::npos) return 0;
  return static_cast<std::size_t>(std::count(state.begin() + static_cast<long>(a), state.begin() + static_cast<long>(b), ','));
}
using bench::dispatcher::FrontendsOf;
// Waits (within the limit) until the hub has registered what `ready` looks for; dialing
// returns before the hub lists a socket, so nothing may be sent to it before this.
bool AwaitRegistered(const std::function<bool(const std::string&)>& ready) {
  const auto until = Clock::now() + kWaitLimit;
  while (Clock::now() < until) {
    if (ready(HubState())) return true;
    std::this_thread::sleep_for(2ms);
  }
  std::fprintf(stderr, "the hub never registered the sockets\n");
  return false;
}

// Reads n data messages on the connection's own strand, as the baseline's server does.
boost::asio::awaitable<bool> ReadNOnStrand(ws::ConnectionPtr c, int n) {
  ws::Message m;
  for (int i = 0; i < n; ++i) {
    if (co_await c->Read(m)) co_return false;
  }
  co_return true;
}
// False when the connection ended or the wait limit ran out (the connection is then dropped).
bool ReadN(const ws::ConnectionPtr& c, int n) {
  auto op = ReadNOnStrand(c, n);
  auto f = boost::asio::co_spawn(c->get_executor(), std::move(op), boost::asio::use_future);
  if (f.wait_for(kWaitLimit) != std::future_status::ready) {
    c->CloseNow();
    f.wait();
    return false;
  }
  return f.get();
}

// Sends n output messages of `key` from a producer.
void Stream(const ws::ConnectionPtr& producer, const std::string& key, int n) {
  std::string frame = key + std::string(kChunk, 'o');
  for (int i = 0; i < n; ++i) {
    if (producer->WriteSync(ws::MessageType::kBinary, frame)) return;
  }
}

// One stream to `readers`, timed from the first send to the last message at the slowest reader.
double TimedStream(const ws::ConnectionPtr& producer, const std::string& key,
                   const std::vector<ws::ConnectionPtr>& readers, int n) {
  auto t0 = Clock::now();
  std::thread sender([&] { Stream(producer, key, n); });
  std::vector<std::thread> rs;
  std::atomic<bool> ok{true};
  for (auto& r : readers) rs.emplace_back([&, r] { ok = ReadN(r, n) && ok; });
  for (auto& t : rs) t.join();
  auto t1 = Clock::now();
  sender.join();
  if (!ok) std::fprintf(stderr, "a reader lost its stream\n");
  return std::chrono::duration<double>(t1 - t0).count();
}

double MiBps(double seconds, int n) { return n * double(kChunk) / (1 << 20) / seconds; }

// ----- baseline: producer -> one server that reads (the same codec, one hop) -----

void BM_DirectHop(benchmark::State& state) {
  auto c = Dial("/sink", g_sink_port);
  const std::string frame = NewKey() + std::string(kChunk, 'o');
  double best = 0;
  for (auto _ : state) {
    g_sink_received = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kStreamMessages; ++i) c->WriteSync(ws::MessageType::kBinary, frame);
    auto until = Clock::now() + kWaitLimit;
    while (g_sink_received < kStreamMessages && Clock::now() < until) std::this_thread::yield();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::max(best, MiBps(s, kStreamMessages));
  }
  state.SetBytesProcessed(state.iterations() * kStreamMessages * int64_t(kChunk));
  state.counters["MiB/s_best"] = best;
  Record("direct", best);
  c->CloseNow();
}

double RunStream(benchmark::State& state, int frontends, bool stopped_reader, const std::string& record) {
  const std::string key = NewKey();
  auto producer = Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
  std::vector<ws::ConnectionPtr> readers;
  for (int i = 0; i < frontends; ++i) readers.push_back(Dial("/ws/dispatch/frontend/console?uuid=" + KeyText(key)));
  ws::ConnectionPtr stuck;
  if (stopped_reader) stuck = Dial("/ws/dispatch/frontend/console?uuid=" + KeyText(key));  // never read
  const int sockets = frontends + (stopped_reader ? 1 : 0);
  if (!AwaitRegistered([&](const std::string& st) { return FrontendsOf(st, KeyText(key)) == sockets; })) {
    state.SkipWithError("frontends not registered");
    producer->CloseNow();
    for (auto& r : readers) r->CloseNow();
    if (stuck) stuck->CloseNow();
    return 0;
  }
  double best = 0;
  for (auto _ : state) {
    double s = TimedStream(producer, key, readers, kStreamMessages);
    state.SetIterationTime(s);
    best = std::max(best, MiBps(s, kStreamMessages));
  }
  state.SetBytesProcessed(state.iterations() * kStreamMessages * int64_t(kChunk));
  state.counters["per_frontend_MiB/s_best"] = best;
  Record(record, best);
  producer->CloseNow();
  for (auto& r : readers) r->CloseNow();
  if (stuck) stuck->CloseNow();
  return best;
}

void BM_A_OneStream(benchmark::State& state) { RunStream(state, 1, false, "a"); }
void BM_B_FanOut4(benchmark::State& state) { RunStream(state, 4, false, "b"); }
void BM_E_FanOut3PlusStoppedReader(benchmark::State& state) { RunStream(state, 3, true, "e"); }

void BM_D_OneStreamBeside10000SilentKeys(benchmark::State& state) {
  std::vector<ws::ConnectionPtr> silent;
  silent.reserve(10000);
  for (int i = 0; i < 10000; ++i) silent.push_back(Dial("/ws/dispatch/frontend/console?uuid=" + pkg::kit::NewUuidString()));
  RunStream(state, 1, false, "d");
  for (auto& s : silent) s->CloseNow();
}

// ----- (c) keystroke round trip -----

// The median of n round trips of a one-byte keystroke on `front`, each answered on it.
double MedianRoundTrip(const ws::ConnectionPtr& front, int n) {
  ws::Message m;
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    front->WriteSync(ws::MessageType::kText, "x");
    if (ReadWithin(front, m)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us.empty() ? 0 : us[us.size() / 2];
}

double RoundTrips(int n) {
  const std::string key = NewKey();
  const std::size_t producers_before = Producers(HubState());
  auto echo = Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
  auto front = Dial("/ws/dispatch/frontend/console?uuid=" + KeyText(key));
  // The key's first output must find the frontend registered, or it is lost and the read
  // below would wait for nothing.
  if (!AwaitRegistered([&](const std::string& st) {
        return FrontendsOf(st, KeyText(key)) == 1 && Producers(st) > producers_before;
      })) {
    echo->CloseNow();
    front->CloseNow();
    return 0;
  }
  echo->WriteSync(ws::MessageType::kBinary, key);  // the echo producer owns the key
  ws::Message m;
  if (ReadWithin(front, m)) {
    echo->CloseNow();
    return 0;
  }
  std::thread echoer([&] {
    ws::Message in;
    while (!ReadWithin(echo, in)) {
      if (in.payload.size() >= 16) echo->WriteSync(ws::MessageType::kBinary, in.payload);
    }
  });
  const double median = MedianRoundTrip(front, n);
  echo->CloseNow();
  front->CloseNow();
  echoer.join();
  return median;
}

// The same round trip without the dispatcher: the frontend's keystroke goes to a websocket
// server in this process that writes it straight back. Beside a full-rate stream into that
// server it shows what a loaded machine and this client alone add to a round trip.
double DirectRoundTrips(int n) {
  auto c = Dial("/echo", g_sink_port);
  const double median = MedianRoundTrip(c, n);
  c->CloseNow();
  return median;
}

// The benchmark's iterations of one kind of round trip, recorded under `record`.
void TimeKeystrokes(benchmark::State& state, double (*trips)(int), const char* record) {
  double med = 0;
  for (auto _ : state) {
    med = trips(2000);
    state.SetIterationTime(med / 1e6);
  }
  state.counters["median_us"] = med;
  Record(record, med);
}

void BM_C0_DirectKeystrokeIdle(benchmark::State& state) { TimeKeystrokes(state, DirectRoundTrips, "c0_idle"); }

// The round trips of `trips` while `writer` sends `frame` at full rate and everything `reader`
// receives is read; `ready` (when given) says whether the reader's stream is set up.
void TimeKeystrokesBesideStream(benchmark::State& state, const ws::ConnectionPtr& writer, const std::string& frame,
                                const ws::ConnectionPtr& reader, double (*trips)(int), const char* record,
                                const std::function<bool()>& ready = {}) {
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    auto until = Clock::now() + 60s;
    while (!stop && Clock::now() < until) writer->WriteSync(ws::MessageType::kBinary, frame);
  });
  std::thread drainer([&] {
    ws::Message m;
    while (!ReadWithin(reader, m)) {
    }
  });
  if (ready && !ready()) state.SkipWithError("frontend not registered");
  TimeKeystrokes(state, trips, record);
  stop = true;
  streamer.join();
  writer->CloseNow();
  reader->CloseNow();
  drainer.join();
}

// Beside the same client work as in (c): one connection writing at full rate into the server
// and one reading what the server writes at full rate.
void BM_C0_DirectKeystrokeBesideStream(benchmark::State& state) {
  TimeKeystrokesBesideStream(state, Dial("/sink", g_sink_port), NewKey() + std::string(kChunk, 'o'),
                             Dial("/source", g_sink_port), DirectRoundTrips, "c0_loaded");
}

void BM_C_KeystrokeIdle(benchmark::State& state) { TimeKeystrokes(state, RoundTrips, "c_idle"); }

void BM_C_KeystrokeBesideStream(benchmark::State& state) {
  const std::string key = NewKey();
  auto producer = Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString());
  auto reader = Dial("/ws/dispatch/frontend/console?uuid=" + KeyText(key));
  TimeKeystrokesBesideStream(state, producer, key + std::string(kChunk, 'o'), reader, RoundTrips, "c_loaded", [&] {
    return AwaitRegistered([&](const std::string& st) { return FrontendsOf(st, KeyText(key)) == 1; });
  });
}

BENCHMARK(BM_DirectHop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_A_OneStream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_FanOut4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C0_DirectKeystrokeIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_C0_DirectKeystrokeBesideStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_C_KeystrokeIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_C_KeystrokeBesideStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_D_OneStreamBeside10000SilentKeys)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E_FanOut3PlusStoppedReader)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 30000);
  ::setrlimit(RLIMIT_NOFILE, &rl);  // 10,000 silent frontends; the child inherits it

  const auto dir = std::filesystem::temp_directory_path() / ("dispatcher-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_port = FreePort();
  g_socket = (dir / "dispatch.sock").string();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string path = (dir / "dispatch.sock").string(), listen = "127.0.0.1:" + std::to_string(g_port);
    ::execl(DISPATCHER_BIN, DISPATCHER_BIN, "-path", path.c_str(), "-listen", listen.c_str(), "-controller",
            "127.0.0.1:1", nullptr);
    ::_exit(127);
  }

  // The baseline's reading side: one websocket server route that counts what it reads.
  pkg::net::Router sink;
  sink.SetRequestLogger({});
  sink.HandleWebSocket("/sink", [](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
    auto c = co_await up.Accept();
    if (!c) co_return;
    ws::Message m;
    while (!co_await c->Read(m)) ++g_sink_received;
  });
  sink.HandleWebSocket("/source", [](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
    auto c = co_await up.Accept();
    if (!c) co_return;
    const std::string frame = NewKey() + std::string(kChunk, 'o');
    while (!co_await c->Write(ws::MessageType::kBinary, frame)) {
    }
  });
  sink.HandleWebSocket("/echo", [](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
    auto c = co_await up.Accept();
    if (!c) co_return;
    ws::Message m;
    while (!co_await c->Read(m)) {
      if (co_await c->Write(m.type, m.payload)) co_return;
    }
  });
  pkg::net::Server sink_server(sink, {.threads = 2});
  g_sink_port = sink_server.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
  sink_server.Start();

  pkg::net::IoThread io(4);
  g_io = &io;
  for (int i = 0; i < 100; ++i) {  // wait for the daemon's listener
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(g_port) + "/ws/dispatch/frontend/pcap?uuid=" + pkg::kit::NewUuidString());
    if (r.conn) {
      r.conn->CloseNow();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nRatios (same run):\n");
  auto get = [](const char* k) { return g_results.count(k) ? g_results[k] : 0.0; };
  const double direct = get("direct");
  std::printf("  direct hop                      %8.0f MiB/s\n", direct);
  std::printf("  (a) one stream                  %8.0f MiB/s  = %.2f of the direct hop (aim >= 0.50)\n", get("a"), get("a") / direct);
  std::printf("  (b) fan-out to 4, per frontend  %8.0f MiB/s  = %.2f of (a); %.0f MiB/s delivered in all\n", get("b"), get("b") / get("a"), 4 * get("b"));
  std::printf("  (c) keystroke median idle       %8.1f us; beside a full-rate stream %.1f us = %.2fx (aim <= 2x)\n", get("c_idle"), get("c_loaded"), get("c_loaded") / get("c_idle"));
  std::printf("      the same without the dispatcher %6.1f us; beside a full-rate stream %.1f us = %.2fx (the machine's and this client's share)\n",
              get("c0_idle"), get("c0_loaded"), get("c0_loaded") / get("c0_idle"));
  std::printf("  (d) beside 10,000 silent keys   %8.0f MiB/s  = %.2f of (a) (aim >= 0.90)\n", get("d"), get("d") / get("a"));
  std::printf("  (e) 3 readers + 1 stopped       %8.0f MiB/s  = %.2f of (b) per frontend\n", get("e"), get("e") / get("b"));

  sink_server.Stop();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  io.Stop();
  return 0;
}
