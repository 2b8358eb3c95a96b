// portkeep's console and screen ports against a client that speaks to the dispatcher's websocket
// itself, with the real dispatcher program on loopback in both cases:
// (a) keystroke round trip: a telnet client -> portkeep -> dispatcher -> echoing producer ->
//     client, against a websocket client of the dispatcher's console endpoint;
// (b) screen throughput: 32 MiB written into a screen port reaching the screen endpoint behind
//     the dispatcher, against a websocket client sending the same bytes to the dispatcher's
//     screen endpoint in messages of the same size.
// Every run is bounded in count and time; ratios against the direct client are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/consoles.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "pkg/portkeep/portkeep.h"
#include "pkg/portkeep/tests/ports_test_support.h"
#include "pkg/telnetfsm/telnetfsm.h"
#include "tests/support/console_claim.h"

namespace {

using namespace std::chrono_literals;
namespace ws = pkg::net::ws;
namespace pk = pkg::portkeep;
using Clock = std::chrono::steady_clock;

// Round trips per iteration; a run that completes fewer is reported as an error.
constexpr int kKeystrokes = 2000;
constexpr std::size_t kScreenMessage = 8192;
constexpr int kScreenMessages = 4096;  // 32 MiB per run
constexpr auto kWaitLimit = 20s;       // no wait of the benchmark is longer

// Filled by the benchmarks and read by main for the closing ratios: medians in microseconds under
// the key_ names, MiB/s under the screen_ names.
std::map<std::string, double> g_results;
// This and the pointers below refer to locals of main. They are set before the benchmarks run and
// must not be used once main begins its teardown.
pkg::net::IoThread* g_io;
std::uint16_t g_dispatcher;
std::string g_console_key, g_screen_key;
pk::Portkeep* g_portkeep;
pk::Rule* g_console_rule;
pk::Rule* g_screen_rule;
// Atomic because the screen endpoint's server threads add to it while the benchmark thread resets
// and polls it.
std::atomic<std::uint64_t> g_screen_bytes{0};

// Aborts the whole program on failure, so callers use the connection without checking it.
ws::ConnectionPtr Dial(const std::string& target) {
  auto r = ws::DialSync(g_io->executor(), "ws://127.0.0.1:" + std::to_string(g_dispatcher) + target);
  if (!r.conn) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(), r.error.c_str());
    std::abort();
  }
  return r.conn;
}

// The compute side of the console: every input byte comes straight back as output. It owns the
// console at the dispatcher before anyone types (keystrokes go only to the producer that streams
// their console).
class Echo {
 public:
  // conn_ is declared before thread_ and so is ready when the thread starts reading.
  Echo() : conn_(Dial("/ws/dispatch/compute/console?cid=" + pkg::kit::NewUuidString())) {
    thread_ = std::thread([this] {
      ws::Message m;
      // ReadSync answers an error, which is false on success; the loop ends when the connection
      // closes or fails.
      while (!conn_->ReadSync(m)) {
        // Messages start with the 16 raw bytes of the console key. Sending the payload back whole
        // keeps that key in front of the echoed bytes; a message of 16 bytes or fewer carries no
        // keystroke and is not answered.
        if (m.payload.size() > 16) conn_->WriteSync(ws::MessageType::kBinary, m.payload);
      }
    });
    const std::string bare_key = pkg::kit::Uuid::Parse(g_console_key)->Raw();
    // The callback sends the bare key and reports true when the write succeeded, hence the
    // negation of the error. The constructor returns only after a successful claim, so a benchmark
    // can type as soon as its Echo exists.
    if (!tests::support::ClaimConsole(*g_io, g_dispatcher, g_console_key, [this, &bare_key] {
          return !conn_->WriteSync(ws::MessageType::kBinary, bare_key);
        })) {
      std::fprintf(stderr, "the echo producer could not claim the console\n");
      std::abort();
    }
  }
  ~Echo() {
    // Has to come before the join: closing makes the pending ReadSync fail, which is what lets the
    // thread leave its loop.
    conn_->CloseNow();
    thread_.join();
  }

 private:
  ws::ConnectionPtr conn_;
  std::thread thread_;
};

// Works on its own copy, so the caller's order is kept. An even count takes the upper of the two
// middle values: for 2000 samples that is index 1000, not an average.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `body` as a coroutine on the connection's executor and waits for it, so the direct client
// pays no thread hop per message (the port's client makes plain system calls).
void RunOn(const ws::ConnectionPtr& c, std::function<boost::asio::awaitable<void>()> body) {
  auto done = boost::asio::co_spawn(c->get_executor(), std::move(body), boost::asio::use_future);
  // Three wait limits make 60 seconds. Past that, closing the connection fails the pending read or
  // write and so ends the coroutine. The second wait is needed because the callers' bodies hold
  // references to their locals, which must stay alive until the coroutine is done.
  if (done.wait_for(kWaitLimit * 3) != std::future_status::ready) {
    c->CloseNow();
    done.wait();
  }
}

void BM_KeystrokeDirect(benchmark::State& state) {
  Echo echo;
  auto front = Dial("/ws/dispatch/frontend/console?uuid=" + g_console_key);
  std::vector<double> us;
  for (auto _ : state) {
    // Starts each iteration afresh, so the figures after the loop describe the last one.
    us.clear();
    RunOn(front, [&]() -> boost::asio::awaitable<void> {
      ws::Message m;
      for (int i = 0; i < kKeystrokes; ++i) {
        const auto t0 = Clock::now();
        // One message out, one message back, never two in flight. An error from either call ends
        // the loop early, and the short sample count is noticed after the timing loop.
        if (co_await front->Write(ws::MessageType::kText, "x") || co_await front->Read(m)) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
    // The iteration's time is the median of one round trip in seconds, not the sum of all: 50 us
    // is reported as 0.00005.
    state.SetIterationTime(Median(us) / 1e6);
  }
  if (us.size() != static_cast<std::size_t>(kKeystrokes)) state.SkipWithError("round trips cut short");
  state.counters["median_us"] = Median(us);
  g_results["key_direct"] = Median(us);
  front->CloseNow();
}

void BM_KeystrokeThroughConsolePort(benchmark::State& state) {
  Echo echo;
  pk::testing::TcpClient c(static_cast<std::uint16_t>(g_console_rule->port));
  const std::string preamble(pkg::telnetfsm::kPreamble.begin(), pkg::telnetfsm::kPreamble.end());
  // The port greets a client with the telnet preamble. It must be consumed first, or the one-byte
  // reads below would take its bytes for echoes.
  if (c.Read(preamble.size(), kWaitLimit) != preamble) {
    state.SkipWithError("no preamble");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kKeystrokes; ++i) {
      const auto t0 = Clock::now();
      // Reads exactly one byte per keystroke; a timeout or any other byte ends the loop and leaves
      // the sample count short.
      if (!c.Send("x") || c.Read(1, kWaitLimit) != "x") break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.SetIterationTime(Median(us) / 1e6);
  }
  if (us.size() != static_cast<std::size_t>(kKeystrokes)) state.SkipWithError("round trips cut short");
  state.counters["median_us"] = Median(us);
  g_results["key_port"] = Median(us);
}

bool WaitScreenBytes(std::uint64_t want) {
  const auto until = Clock::now() + kWaitLimit;
  while (g_screen_bytes.load() < want) {
    if (Clock::now() > until) return false;
    // Polling can add about 200 us to the measured time, little beside a transfer of 32 MiB: at
    // 1000 MiB/s that takes 32 ms.
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// `send` writes all kScreenMessages chunks.
void Throughput(benchmark::State& state, const char* name, const std::function<void(const std::string&)>& send) {
  const std::string chunk(kScreenMessage, 's');
  const std::uint64_t total = std::uint64_t{kScreenMessage} * kScreenMessages;
  double mibs = 0;
  for (auto _ : state) {
    // Reset before the clock starts. The previous iteration waited for its full total, so none of
    // its bytes are still on the way to be counted here.
    g_screen_bytes = 0;
    const auto t0 = Clock::now();
    send(chunk);
    // The time runs until the endpoint has read the bytes, since `send` may return with data still
    // in buffers. A `send` that broke off early shows up here as well, as a total that is not
    // reached in time.
    if (!WaitScreenBytes(total)) {
      state.SkipWithError("screen bytes did not all arrive");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    // 32 MiB in 0.05 s gives 640 MiB/s.
    mibs = static_cast<double>(total) / (1 << 20) / s;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  g_results[name] = mibs;
}

void BM_ScreenDirect(benchmark::State& state) {
  auto c = Dial("/ws/dispatch/frontend/vnc?node_key=" + g_screen_key);
  Throughput(state, "screen_direct", [&](const std::string& b) {
    // The whole loop runs as one coroutine on the connection's executor, so the 4096 writes need a
    // single handover between threads.
    RunOn(c, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kScreenMessages; ++i) {
        if (co_await c->Write(ws::MessageType::kBinary, b)) break;
      }
    });
  });
  c->CloseNow();
}

void BM_ScreenThroughScreenPort(benchmark::State& state) {
  // Connected before Throughput starts its clock, as in the direct case, so connection setup is
  // left out of both figures.
  pk::testing::TcpClient c(static_cast<std::uint16_t>(g_screen_rule->port));
  Throughput(state, "screen_port", [&](const std::string& b) {
    for (int i = 0; i < kScreenMessages; ++i) {
      if (!c.Send(b)) break;
    }
  });
}

// Manual time makes the library report what SetIterationTime was given, here the median round
// trip, instead of the length of the loop.
BENCHMARK(BM_KeystrokeDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeThroughConsolePort)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScreenDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenThroughScreenPort)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Both keys are needed early: the screen key goes into the directory served below, and both go
  // into portkeep's rules.
  g_console_key = pkg::kit::NewUuidString();
  g_screen_key = pkg::kit::NewUuidString();

  // The screen endpoint behind the dispatcher counts what it reads.
  pkg::net::Router plex;
  plex.SetRequestLogger({});
  plex.HandleWebSocket("/vnc/connect", [](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
    auto c = co_await up.Accept();
    if (!c) co_return;
    ws::Message m;
    while (!co_await c->Read(m)) g_screen_bytes += m.payload.size();
  });
  pkg::net::Server plex_server(plex, {.threads = 2});
  // Port 0 lets the system pick a free one. The number must be known before the fork, because the
  // dispatcher gets it as an argument.
  const std::uint16_t plex_port = plex_server.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
  plex_server.Start();

  // The controller's console directory, which the dispatcher's screen proxy reads.
  pkg::common::Consoles dir;
  pkg::common::Console screen;
  screen.NodeID = pkg::kit::Uuid::NewV4();
  screen.Address = "127.0.0.1";
  // The entry gives a node and an address but no port; the port of the screen endpoint reaches the
  // dispatcher through -plexport.
  dir.VNCConsoles[*pkg::kit::Uuid::Parse(g_screen_key)] = screen;
  // Serialized once and copied into the handler, so later changes to `dir` would not show in the
  // answers.
  const std::string directory = nlohmann::ordered_json(dir).dump();
  pkg::net::Router ctl;
  ctl.SetRequestLogger({});
  ctl.Handle(boost::beast::http::verb::get, "/api/internal/consoles",
             [directory](const pkg::net::RequestContext&, pkg::net::Response& res) {
               res.result(200);
               res.set(boost::beast::http::field::content_type, "application/json");
               res.body() = directory;
             });
  pkg::net::Server ctl_server(ctl, {.threads = 1});
  const std::uint16_t ctl_port = ctl_server.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
  ctl_server.Start();

  const auto tmp = std::filesystem::temp_directory_path() / ("portkeep-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  // Chosen here rather than by the dispatcher, because the clients and portkeep's configuration
  // need the number too.
  g_dispatcher = static_cast<std::uint16_t>(pk::testing::FreePort());
  const pid_t child = ::fork();
  if (child == 0) {
    // Becomes the child's standard error, which keeps the dispatcher's log out of the printed
    // results.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string path = (tmp / "dispatch.sock").string();
    const std::string listen = "127.0.0.1:" + std::to_string(g_dispatcher);
    const std::string controller = "127.0.0.1:" + std::to_string(ctl_port);
    const std::string plexport = std::to_string(plex_port);
    ::execl(DISPATCHER_BIN, DISPATCHER_BIN, "-path", path.c_str(), "-listen", listen.c_str(), "-controller",
            controller.c_str(), "-plexport", plexport.c_str(), nullptr);
    ::_exit(127);
  }

  pkg::net::IoThread io(2);
  g_io = &io;
  // Up to 200 tries with 50 ms between them, so at least 10 seconds in all. The probe uses a fresh
  // key and leaves the benchmark's console alone. If no try succeeds the program goes on, and the
  // next Dial aborts with the reason.
  for (int i = 0; i < 200; ++i) {  // wait for the daemon's listener
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(g_dispatcher) +
                                             "/ws/dispatch/frontend/console?uuid=" + pkg::kit::NewUuidString());
    if (r.conn) {
      r.conn->CloseNow();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  pk::Config cfg;
  cfg.Address = "127.0.0.1";
  cfg.DispatcherPort = g_dispatcher;
  // Declared before portkeep, whose logger holds a pointer to it, so that it is destroyed later.
  std::ofstream quiet("/dev/null");
  pk::Portkeep portkeep(cfg, "portkeep", pk::Logger({.level = pk::Level::kError, .out = &quiet}));
  pk::Rule console = pk::testing::ConsoleRule(pk::testing::FreePort(), g_console_key);
  pk::Rule screenRule = pk::testing::ScreenRule(pk::testing::FreePort(), g_screen_key);
  // Both ports must be listening before the benchmarks run, since their clients connect straight
  // to the port in each rule.
  portkeep.listen(console);
  portkeep.listen(screenRule);
  g_portkeep = &portkeep;
  g_console_rule = &console;
  g_screen_rule = &screenRule;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Looks before it reads, so asking adds no entry. A benchmark left out by a filter counts as 0,
  // and its ratio then has no meaning.
  auto get = [](const char* k) { return g_results.count(k) ? g_results[k] : 0.0; };
  std::printf("\nRatios (same run):\n");
  // Port time over direct time, so above 1 is slower: 30 us against 20 us prints 1.50x.
  std::printf("  keystroke round trip median: direct websocket %.1f us, console port %.1f us = %.2fx\n",
              get("key_direct"), get("key_port"), get("key_port") / get("key_direct"));
  // Here the ratio is of rates, so below 1 is slower: 400 against 500 MiB/s prints 0.80.
  std::printf("  screen throughput: direct websocket %.0f MiB/s, screen port %.0f MiB/s = %.2f of direct\n",
              get("screen_direct"), get("screen_port"), get("screen_port") / get("screen_direct"));

  // Teardown goes from the clients' side inwards: portkeep's ports, the dispatcher, then the two
  // servers it talks to. The directory goes last, after the dispatcher whose socket path lies in
  // it has exited.
  portkeep.closeDevice(console);
  portkeep.closeDevice(screenRule);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ctl_server.Stop();
  plex_server.Stop();
  io.Stop();
  std::filesystem::remove_all(tmp);
  return 0;
}
