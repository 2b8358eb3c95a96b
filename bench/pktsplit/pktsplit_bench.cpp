// Capture intake: the file writer with and without synchronous writes, and the whole intake
// (file and live dissector, until every summary row is out) beside the dissector fed the same
// stream straight from a pipe.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/child_process.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/pktsplit/intake.h"
#include "pkg/pktsplit/live_dissector.h"
#include "pkg/pktsplit/stored.h"

namespace {

namespace fs = std::filesystem;
using pkg::kit::Uuid;

// Yields 8 + 8 + 8 = 24 bytes. The explicit lengths matter: the literals hold zero bytes, and a
// std::string built from the bare literal would stop at the first one.
std::string GlobalHeader() {
  return std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04", 8) + std::string(8, '\0') +
         std::string("\x00\x00\xff\xff\x00\x00\x00\x01", 8);
}

// A 16-byte record header of four 32-bit words, then a frame of 14 + 20 + 8 + 8 = 50 bytes, so
// each record adds 66 bytes to a stream. The same frame is used throughout; just the two time
// words vary.
std::string Record(std::uint32_t sec, std::uint32_t usec) {
  // A small UDP frame: what a ping-sized packet costs.
  std::string frame = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14) +
                      std::string("\x45\x00\x00\x24\x00\x01\x00\x00\x40\x11\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02", 20) +
                      std::string("\x04\xd2\x16\x2e\x00\x10\x00\x00", 8) + std::string(8, 'u');
  // Most significant byte first, to agree with the byte order of the magic in GlobalHeader: 50
  // becomes 00 00 00 32.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto len = static_cast<std::uint32_t>(frame.size());
  // The length goes in twice, as captured and as original length; they are equal because nothing
  // of the frame is cut off.
  return be(sec) + be(usec) + be(len) + be(len) + frame;
}

// Owns a fresh directory and removes it with all its contents on destruction. Declare it before
// whatever writes into it, so that the writer is destroyed first.
struct Scratch {
  Scratch() {
    char t[] = "/var/tmp/pktsplit_bench_XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~Scratch() { fs::remove_all(dir); }
  // Ends in a slash, so a file name can be appended directly, as ListFile does.
  std::string path() const { return dir.string() + "/"; }
  fs::path dir;
};

// Drops its input, which leaves the file writer as the work being measured.
struct NullDissector : pkg::pktsplit::Dissector {
  void Feed(std::string_view) override {}
  void CloseInput() override {}
};

// Payloads per second into the file alone; range(0): synchronous writes on (1) or off (0).
void BM_FileWriter(benchmark::State& state) {
  pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kError);
  Scratch scratch;
  pkg::pktsplit::IntakeHooks hooks;
  hooks.start_dissector = [](const Uuid&, std::string&) { return std::make_unique<NullDissector>(); };
  hooks.stop_capture = [](const Uuid&) {};
  pkg::pktsplit::Intake intake({.pcap_dir = scratch.path(), .sync_writes = state.range(0) == 1}, hooks);
  const Uuid key = Uuid::NewV4();
  // The capture header goes in before the loop, so opening the stream is not timed. A message is
  // the 16 raw key bytes followed by the payload.
  intake.OnMessage(true, key.Raw() + GlobalHeader());
  // Built once and sent again unchanged: 16 + 66 = 82 bytes, with no record building inside the
  // timed loop.
  const std::string msg = key.Raw() + Record(1, 0);
  for (auto _ : state) intake.OnMessage(true, msg);
  state.SetItemsProcessed(state.iterations());
}
// Real time, because a thread waiting for a synchronous write uses hardly any CPU time and the
// rate would look too high.
BENCHMARK(BM_FileWriter)->Arg(0)->Arg(1)->MinTime(1.0)->UseRealTime();

constexpr int kPackets = 5000;

// Whole intake with the real dissector: range(0) streams of kPackets, timed until every row
// and end marker has left the summary queue; range(1): synchronous file writes on (1) or off.
void BM_IntakeWithDissector(benchmark::State& state) {
  if (::access("/usr/bin/tshark", X_OK) != 0) {
    state.SkipWithError("no dissector installed");
    return;
  }
  pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kError);
  const int captures = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The directory, queue, dissectors and intake are made and destroyed within the iteration, so
    // their setup and teardown are part of its time.
    Scratch scratch;
    auto queue = std::make_shared<pkg::pktsplit::SummaryQueue>(4096);
    auto live = std::make_shared<pkg::pktsplit::LiveDissectors>(pkg::pktsplit::DissectorOptions{}, queue,
                                                                [](const Uuid&) {});
    pkg::pktsplit::IntakeHooks hooks;
    // The hook holds `live` by reference; `live` is declared before `intake` and therefore
    // outlives it.
    hooks.start_dissector = [&](const Uuid& k, std::string& e) { return live->Start(k, e); };
    hooks.stop_capture = [](const Uuid&) {};
    pkg::pktsplit::Intake intake({.pcap_dir = scratch.path(), .sync_writes = state.range(1) == 1}, hooks);
    std::size_t rows = 0, ends = 0;
    // Runs alongside the feeding below. Its two counters are plain integers, which is sound
    // because the main thread reads `rows` after the join.
    std::thread consumer([&] {
      while (ends < static_cast<std::size_t>(captures)) {
        // The 60 seconds start anew for each message. If nothing arrives in that time the loop
        // ends, so the join returns instead of hanging.
        auto m = queue->Pop(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        if (!m) break;
        (m->size() == 16 ? ends : rows)++;
      }
    });
    std::vector<Uuid> keys;
    for (int c = 0; c < captures; ++c) keys.push_back(Uuid::NewV4());
    for (const auto& k : keys) intake.OnMessage(true, k.Raw() + GlobalHeader());
    // Packets go round robin: with four captures, packet i reaches all four streams before packet
    // i + 1 is sent to the first.
    for (int i = 0; i < kPackets; ++i)
      for (const auto& k : keys) intake.OnMessage(true, k.Raw() + Record(1, static_cast<std::uint32_t>(i)));
    // A key without payload is the last message of each capture. The consumer counts the matching
    // 16-byte end markers and finishes when it has one per capture.
    for (const auto& k : keys) intake.OnMessage(true, k.Raw());
    consumer.join();
    // One row is due per packet, so four captures must give 5000 * 4 = 20000.
    if (rows != static_cast<std::size_t>(kPackets * captures)) state.SkipWithError("rows missing");
  }
  state.SetItemsProcessed(state.iterations() * kPackets * captures);
}
BENCHMARK(BM_IntakeWithDissector)->Args({1, 1})->Args({1, 0})->Args({4, 1})->Args({4, 0})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The dissector alone, the same stream written into its input pipe, until its output ends.
void BM_DissectorFromPipe(benchmark::State& state) {
  if (::access("/usr/bin/tshark", X_OK) != 0) {
    state.SkipWithError("no dissector installed");
    return;
  }
  for (auto _ : state) {
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/tshark";
    o.args = {"-Qnl", "-i", "-", "-T", "psml"};
    std::string err;
    auto child = pkg::kit::ChildProcess::Start(o, err);
    if (!child) {
      state.SkipWithError(err.c_str());
      return;
    }
    // Output has to be drained while the input is written. Otherwise the dissector could block on
    // a full output pipe, stop reading, and leave the write loop below blocked as well.
    std::thread reader([&] {
      char buf[131072];
      while (::read(child->stdout_fd(), buf, sizeof buf) > 0) {
      }
    });
    // 24 + 5000 * 66 = 330024 bytes, more than a pipe holds by default, so the write loop depends
    // on the dissector reading.
    std::string stream = GlobalHeader();
    for (int i = 0; i < kPackets; ++i) stream += Record(1, static_cast<std::uint32_t>(i));
    std::string_view rest(stream);
    while (!rest.empty()) {
      // A write may take part of the data; the rest is kept for the next round.
      ssize_t n = ::write(child->stdin_fd(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // End of input lets the dissector finish and close its output, which ends the reader. Joining
    // before this close would wait forever.
    child->CloseStdin();
    reader.join();
    child->Wait();
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_DissectorFromPipe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stored capture of this many packets for the packet list.
constexpr int kListPackets = 100000;

// Builds the file on first use and shares it between the two packet list benchmarks. The static
// Scratch keeps it until the process exits. It holds 24 + 100000 * 66 = 6600024 bytes.
const std::string& ListFile() {
  static Scratch scratch;
  static const std::string file = [] {
    std::string f = scratch.path() + "list.pcap";
    std::string data = GlobalHeader();
    // Times keep rising: packet 999 is at 0 s + 999 us, packet 1000 at 1 s + 1000 us. The
    // microseconds peak at 99999, below a full second.
    for (int i = 0; i < kListPackets; ++i) data += Record(static_cast<std::uint32_t>(i / 1000), static_cast<std::uint32_t>(i));
    FILE* out = std::fopen(f.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    return f;
  }();
  return file;
}

// `field` includes the colon, as in "VmHWM:"; atol then skips the blanks and stops at the unit.
// Answers 0 if the field is not found.
long PeakKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long v = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, std::strlen(field)) == 0) v = std::atol(line + std::strlen(field));
  if (f) std::fclose(f);
  return v;
}

// The packet list of a 100,000-packet file: the dissector's output streamed into JSON rows.
void BM_PacketList(benchmark::State& state) {
  if (::access("/usr/bin/tshark", X_OK) != 0) {
    state.SkipWithError("no dissector installed");
    return;
  }
  // Fetched before the loop, so writing the file is not timed.
  const std::string& file = ListFile();
  std::size_t json = 0;
  for (auto _ : state) {
    auto r = pkg::pktsplit::PacketList(pkg::pktsplit::ToolSettings{}, file);
    if (!r.run_error.empty() || !r.parse_error.empty()) state.SkipWithError("packet list failed");
    json = r.json.size();
  }
  // Covers children already waited for and gives the largest peak among them, in KiB on Linux.
  // Like VmHWM it spans the process's life, so dissectors of earlier benchmarks count too; filter
  // to this benchmark for its own figures.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["reply_bytes"] = static_cast<double>(json);
  state.counters["own_peak_KiB"] = static_cast<double>(PeakKiB("VmHWM:"));
  state.counters["dissector_peak_KiB"] = static_cast<double>(ru.ru_maxrss);
  state.SetItemsProcessed(state.iterations() * kListPackets);
}
BENCHMARK(BM_PacketList)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The dissector alone writing the same summary document, its output discarded.
void BM_PacketListDissectorAlone(benchmark::State& state) {
  if (::access("/usr/bin/tshark", X_OK) != 0) {
    state.SkipWithError("no dissector installed");
    return;
  }
  const std::string& file = ListFile();
  for (auto _ : state) {
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/tshark";
    // Reads the stored file rather than standard input, so there is nothing to feed and one thread
    // can do the draining.
    o.args = {"-T", "psml", "-r", file};
    o.pipe_stdin = false;
    std::string err;
    auto child = pkg::kit::ChildProcess::Start(o, err);
    if (!child) {
      state.SkipWithError(err.c_str());
      return;
    }
    char buf[131072];
    while (::read(child->stdout_fd(), buf, sizeof buf) > 0) {
    }
    child->Wait();
  }
  state.SetItemsProcessed(state.iterations() * kListPackets);
}
BENCHMARK(BM_PacketListDissectorAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
