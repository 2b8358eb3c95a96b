// Datagrams per second through the jev-splice program, with its standard error (two log lines
// per datagram) going to a file, beside a bare recv/send relay of the same sockets without log
// lines, measured in the same run. The ratio is what the per-datagram log lines cost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(700);
// Set in main before any benchmark runs; the socket paths and the log path are built from it.
std::string g_dir;

sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero, so an overlong path is cut
  // but still terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// The old name is unlinked first because bind refuses an existing path, and each iteration binds
// the same names again.
int Bound(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = Addr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror(path.c_str());
  return fd;
}

// The two runners' sides: runner 1 emits on c01 as fast as it can, runner 2 counts what
// reaches its s03. s01 is bound only so that the reverse direction can start.
struct Peers {
  std::size_t size;
  // Both receivers are bound during construction, so their names exist before a relay is created
  // and connects to them.
  int s01 = Bound(g_dir + "/r1/s01.sock");
  int s03 = Bound(g_dir + "/r2/s03.sock");
  int gen_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread gen, sink;

  explicit Peers(std::size_t n) : size(n) {}
  // Separate from the constructor because the generator sends to c01, which the relay creates
  // after this object.
  void Go() {
    gen = std::thread([this] {
      std::vector<char> frame(size, 'g');
      sockaddr_un to = Addr(g_dir + "/r1/c01.sock");
      while (!stop.load(std::memory_order_relaxed)) {
        // A full queue at the relay makes the send fail at once, and the thread yields and tries
        // again. Failed sends need no count, as the rate is taken where datagrams arrive.
        if (::sendto(gen_fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
          std::this_thread::yield();
        }
      }
    });
    sink = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{s03, POLLIN, 0};
        // The 10 ms limit bounds how long a stop goes unseen; once something arrives, the inner
        // loop drains the queue without further polls.
        if (::poll(&p, 1, 10) <= 0) continue;
        while (::recv(s03, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Peers() {
    // Threads are stopped and joined before their descriptors close, so neither can use a closed
    // or reused number. The joinable checks cover an object on which Go was not called.
    stop = true;
    if (gen.joinable()) gen.join();
    if (sink.joinable()) sink.join();
    for (int fd : {s01, s03, gen_fd}) ::close(fd);
  }
};

// The baseline: one thread, one buffer, recv then send, nothing logged.
struct BareRelay {
  // Takes the name that the program binds in the other variant, so the generator is the same for
  // both.
  int in = Bound(g_dir + "/r1/c01.sock");
  int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> stop{false};
  std::thread thread;
  BareRelay() {
    sockaddr_un a = Addr(g_dir + "/r2/s03.sock");
    ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A receive timeout, not a poll per datagram, lets the thread see `stop`: the loop is the
    // same recv-then-send as the program's.
    timeval tv{0, 10000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] {
      std::vector<char> buf(12288);
      while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
        // This send blocks while the sink's queue is full, which slows the relay to the sink's
        // pace instead of dropping datagrams.
        if (n >= 0) (void)!::send(out, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    });
  }
  ~BareRelay() {
    stop = true;
    thread.join();
    ::close(in);
    ::close(out);
  }
};

// The program, its standard error in a file.
struct SpliceProgram {
  pid_t pid = -1;
  SpliceProgram() {
    const std::string log = g_dir + "/splice.log";
    pid = ::fork();
    if (pid == 0) {
      // O_TRUNC starts the log afresh for each run, so it does not grow across iterations.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const std::string a = g_dir + "/r1/c01.sock", b = g_dir + "/r2/c03.sock";
      ::execl(JEV_SPLICE_BIN, "jev-splice", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Looks for both socket names up to 500 times, 2 ms apart, so it gives up after about 1 s.
    for (int i = 0; i < 500 && !(std::filesystem::exists(g_dir + "/r1/c01.sock") &&
                                 std::filesystem::exists(g_dir + "/r2/c03.sock"));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A socket file alone does not show that the program is relaying yet, hence the extra pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SpliceProgram() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Figures {
  double splice = 0, bare = 0;
};
// Keyed by datagram size, so the closing table comes out in ascending order. Map elements do not
// move, which keeps the reference held by BM_Relay valid.
std::map<int, Figures> g_figures;

template <bool kSplice>
void BM_Relay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fig = g_figures[static_cast<int>(size)];
  for (auto _ : state) {
    // Declared before the relays and so destroyed after them: the sink is still draining when
    // BareRelay joins its thread, which therefore cannot hang in a blocked send.
    Peers peers(size);
    std::unique_ptr<SpliceProgram> splice;
    std::unique_ptr<BareRelay> bare;
    if (kSplice) splice = std::make_unique<SpliceProgram>();
    else bare = std::make_unique<BareRelay>();
    peers.Go();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counting starts from a snapshot after 100 ms of flow, so start-up is left out. 70000 more
    // datagrams in 0.7 s make 100000 per second.
    const std::uint64_t before = peers.received.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double dps = static_cast<double>(peers.received.load() - before) / secs;
    // The table keeps the best iteration for each size, while the counter below shows the rate of
    // the iteration that set it last.
    double& best = kSplice ? fig.splice : fig.bare;
    best = std::max(best, dps);
    // Reports the window alone as the iteration's time; process start, warm-up and teardown are
    // not charged.
    state.SetIterationTime(secs);
    state.counters["datagrams_per_s"] = dps;
  }
}

// A namespace-scope initialiser, so the benchmarks are registered before main asks the library to
// run them. Each size is registered for the bare relay and then the program, with three iterations
// apiece.
const bool kRegistered = [] {
  for (int size : {64, 1500}) {
    benchmark::RegisterBenchmark("bare_relay", BM_Relay<false>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("jev_splice", BM_Relay<true>)->Arg(size)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "jev_splice_bench: jev-splice gives its sockets to group 999 and needs root\n");
    return 1;
  }
  char tmpl[] = "/tmp/jevsplicebench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(g_dir + "/r1");
  std::filesystem::create_directories(g_dir + "/r2");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%6s %14s %14s %8s\n", "bytes", "bare dgram/s", "splice dgram/s", "ratio");
  for (auto& [size, f] : g_figures) {
    // 40000 through the program against 100000 bare prints 40.0%. If a filter left the bare relay
    // out, its rate is 0 and the ratio prints as 0 instead of dividing by it.
    std::printf("%6d %14.0f %14.0f %7.1f%%\n", size, f.bare, f.splice, f.bare > 0 ? 100.0 * f.splice / f.bare : 0.0);
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
