// Console output through ttyplex into the upstream queue, on the pseudo-terminal libvirt fake:
// each guest is a thread writing numbered lines into its console's guest side, the same path a
// libvirt console stream takes from the event-loop callback through StreamIO and the reader
// pump (with its log file) to the queue.
//
// (a) Throughput: one guest alone, then eight at once, in the same run; each guest's rate with
//     eight is reported beside the rate alone.
// (b) Delay: one short line from the guest until its chunk enters the queue, beside a bare
//     read of the same line from the pseudo-terminal (the floor). For context, the polled read
//     this replaces waited for a 100 ms tick, so it averaged about 50 ms per line.
// Every run is bounded in bytes, samples and time.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/ttyplex/testing/fake_libvirt.h"
#include "pkg/ttyplex/ttyplex.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using pkg::kit::Uuid;
namespace tp = pkg::ttyplex;

constexpr std::size_t kBytesPerGuest = 8 << 20;
constexpr auto kRunLimit = 60s;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Counts what the queue delivers per console key, from a coroutine on the service's loop.
struct Sink {
  std::mutex mu;
  std::map<Uuid, std::size_t> bytes;
  std::map<Uuid, Steady::time_point> last;
  std::atomic<bool> done{false};

  std::size_t of(const Uuid& k) {
    std::lock_guard lk(mu);
    return bytes[k];
  }
};

boost::asio::awaitable<void> drain(tp::Ttyplex* t, Sink* sink) {
  for (;;) {
    auto d = co_await t->globalUpstream().Pop();
    if (!d) co_return;
    const auto now = Steady::now();
    std::lock_guard lk(sink->mu);
    sink->bytes[d->id] += d->message.size();
    sink->last[d->id] = now;
  }
}

struct Bench {
  explicit Bench(int guests, bool sockets = false)
      : fake(std::make_shared<tp::testing::FakeLibvirt>(sockets)) {
    logDir = std::filesystem::temp_directory_path() / fmt::format("ttyplex-bench-{}", ::getpid());
    std::filesystem::create_directories(logDir);
    tp::TtyplexDeps deps;
    deps.libvirt = fake;
    deps.controlThreads = 2;
    t = tp::Ttyplex::NewTtyplex((logDir / "absent.yml").string(), "", "", std::move(deps));
    t->config.MuxServer.LogDir = logDir.string();
    t->startLibvirtEventloop();
    t->initLibvirtConn(std::string(tp::kQemuURI));
    t->initLibvirtConn(std::string(tp::kLxcURI));
    for (int i = 0; i < guests; ++i) {
      const Uuid node = Uuid::NewV4(), key = Uuid::NewV4();
      auto rec = t->registerConsole(tp::MuxDriver::kKVM, 0, node, key);
      fake->DefineDomain(std::string(tp::kQemuURI), node.String());
      fake->StartDomain(node.String());
      const auto deadline = Steady::now() + 5s;
      for (;;) {
        {
          std::lock_guard lk(rec->mu);
          if (rec->server) break;
        }
        if (Steady::now() > deadline) throw std::runtime_error("console did not connect");
        std::this_thread::sleep_for(1ms);
      }
      keys.push_back(key);
      guestFds.push_back(fake->GuestFd(node.String()));
    }
    boost::asio::co_spawn(t->io(), drain(t.get(), &sink), pkg::kit::LogFailure("bench drain"));
  }
  ~Bench() {
    t.reset();
    std::filesystem::remove_all(logDir);
  }

  // Each guest streams numbered lines; returns each guest's rate in MB/s.
  std::vector<double> stream(std::size_t bytesPerGuest) {
    std::vector<std::size_t> start;
    for (auto& k : keys) start.push_back(sink.of(k));
    std::vector<std::thread> writers;
    const auto t0 = Steady::now();
    for (int fd : guestFds) {
      writers.emplace_back([fd, bytesPerGuest] {
        std::string block;
        std::uint32_t n = 0;
        std::size_t sent = 0;
        while (sent < bytesPerGuest) {
          block.clear();
          while (block.size() < 4096) block += fmt::format("line {:08x}\r\n", n++);
          writeAll(fd, block);
          sent += block.size();
        }
      });
    }
    for (auto& w : writers) w.join();
    std::vector<double> rates;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto deadline = t0 + kRunLimit;
      while (sink.of(keys[i]) - start[i] < bytesPerGuest && Steady::now() < deadline) {
        std::this_thread::sleep_for(200us);
      }
      std::lock_guard lk(sink.mu);
      const double secs = std::chrono::duration<double>(sink.last[keys[i]] - t0).count();
      rates.push_back(static_cast<double>(sink.bytes[keys[i]] - start[i]) / 1e6 / secs);
    }
    return rates;
  }

  // One line from the first guest until its chunk is in the queue, in microseconds.
  double lineDelayUs() {
    const Uuid& k = keys[0];
    const std::size_t before = sink.of(k);
    const auto t0 = Steady::now();
    writeAll(guestFds[0], "line 00000000\r\n");
    while (sink.of(k) < before + 15 && Steady::now() - t0 < 5s) {
      std::this_thread::yield();
    }
    std::lock_guard lk(sink.mu);
    return std::chrono::duration<double, std::micro>(sink.last[k] - t0).count();
  }

  std::filesystem::path logDir;
  std::shared_ptr<tp::testing::FakeLibvirt> fake;
  std::unique_ptr<tp::Ttyplex> t;
  std::vector<Uuid> keys;
  std::vector<int> guestFds;
  Sink sink;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The floor for (a): guests writing into bare pseudo-terminals, each read by a thread of its own.
std::vector<double> barePtyRates(int guests, std::size_t bytesPerGuest) {
  std::vector<int> masters(guests), slaves(guests);
  for (int i = 0; i < guests; ++i) {
    ::openpty(&masters[i], &slaves[i], nullptr, nullptr, nullptr);
    termios tio{};
    ::tcgetattr(slaves[i], &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slaves[i], TCSANOW, &tio);
  }
  std::vector<double> rates(guests);
  std::vector<std::thread> threads;
  const auto t0 = Steady::now();
  for (int i = 0; i < guests; ++i) {
    threads.emplace_back([&, i] {
      std::string block;
      std::uint32_t n = 0;
      std::size_t sent = 0;
      while (sent < bytesPerGuest) {
        block.clear();
        while (block.size() < 4096) block += fmt::format("line {:08x}\r\n", n++);
        writeAll(slaves[i], block);
        sent += block.size();
      }
    });
    threads.emplace_back([&, i] {
      std::vector<char> buf(16384);
      std::size_t got = 0;
      while (got < bytesPerGuest && Steady::now() - t0 < kRunLimit) {
        pollfd p{masters[i], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t r = ::read(masters[i], buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      rates[i] = static_cast<double>(got) / 1e6 /
                 std::chrono::duration<double>(Steady::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < guests; ++i) {
    ::close(masters[i]);
    ::close(slaves[i]);
  }
  return rates;
}

// state.range(0): 0 consoles on pseudo-terminals, 1 on socket pairs (no terminal layer).
void BM_Throughput_OneThenEight(benchmark::State& state) {
  const bool sockets = state.range(0) == 1;
  for (auto _ : state) {
    double alone;
    {
      Bench one(1, sockets);
      alone = one.stream(kBytesPerGuest)[0];
    }
    std::vector<double> eight;
    {
      Bench b(8, sockets);
      eight = b.stream(kBytesPerGuest);
    }
    const double worst = *std::min_element(eight.begin(), eight.end());
    double sum = 0;
    for (double r : eight) sum += r;
    state.counters["alone_MBps"] = alone;
    state.counters["eight_min_MBps"] = worst;
    state.counters["eight_mean_MBps"] = sum / 8;
    state.counters["eight_total_MBps"] = sum;
    state.counters["min_vs_alone_pct"] = 100.0 * worst / alone;
    std::string each;
    for (double r : eight) each += fmt::format("{:.1f} ", r);
    state.SetLabel(std::string(sockets ? "socket pairs" : "pseudo-terminals") +
                   "; per guest with 8 (MB/s): " + each);
    if (sockets) continue;
    const double bareAlone = barePtyRates(1, kBytesPerGuest)[0];
    const auto bareEight = barePtyRates(8, kBytesPerGuest);
    const double bareWorst = *std::min_element(bareEight.begin(), bareEight.end());
    state.counters["bare_pty_alone_MBps"] = bareAlone;
    state.counters["bare_pty_eight_min_MBps"] = bareWorst;
    state.counters["bare_pty_min_vs_alone_pct"] = 100.0 * bareWorst / bareAlone;
  }
}
BENCHMARK(BM_Throughput_OneThenEight)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same line written into a bare pseudo-terminal and read back from its other side.
double barePtyDelayUs(int master, int slave) {
  char buf[64];
  const auto t0 = Steady::now();
  writeAll(slave, "line 00000000\r\n");
  std::size_t got = 0;
  while (got < 15) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

void BM_LineDelay_QueueVsBarePty(benchmark::State& state) {
  constexpr int kSamples = 300;
  for (auto _ : state) {
    Bench b(1);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    std::vector<double> queue, bare;
    for (int i = 0; i < kSamples; ++i) {
      queue.push_back(b.lineDelayUs());
      bare.push_back(barePtyDelayUs(master, slave));
      std::this_thread::sleep_for(1ms);  // idle between lines, as typed or printed output is
    }
    ::close(master);
    ::close(slave);
    state.counters["queue_median_us"] = median(queue);
    state.counters["queue_p99_us"] = p99(queue);
    state.counters["bare_pty_median_us"] = median(bare);
    state.counters["bare_pty_p99_us"] = p99(bare);
    state.counters["polling_bound_us"] = 100000;
  }
}
BENCHMARK(BM_LineDelay_QueueVsBarePty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pkg::kit::log::SetVerbosity(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
