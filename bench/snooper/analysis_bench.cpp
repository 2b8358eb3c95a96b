// Per-frame work of a capture worker (decode, analysis, learning into the address table) for
// ARP, neighbour solicitation, neighbour advertisement and DHCP frames, beside the floor: a loop
// that only sums every byte of the same frames into one value. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "pkg/snooper/analysis.h"
#include "pkg/snooper/decoder.h"
#include "pkg/snooper/table.h"
#include "pkg/snooper/tests/frames.h"

namespace {

using namespace pkg::snooper;
namespace t = pkg::snooper::testing;

const std::vector<t::Frame>& FramesOf(int kind) {
  static const std::vector<std::vector<t::Frame>> all = [] {
    std::vector<std::vector<t::Frame>> v(4);
    // A few MACs per kind, so the table sees lookups of known records as on a busy bridge.
    for (int i = 0; i < 16; ++i) {
      const std::string mac = "52:54:00:00:01:" + std::string(i < 16 ? "0" : "") + "0123456789abcdef"[i];
      v[0].push_back(t::ArpRequest(mac, "10.0.1." + std::to_string(i + 1), "10.0.0.1"));
      v[1].push_back(t::NeighborSolicitation(mac, "::", "fe80::5054:ff:fe00:1" + std::to_string(i)));
      v[2].push_back(t::NeighborAdvertisement(mac, "fe80::1", "2001:db8::" + std::to_string(i + 1)));
      v[3].push_back(t::Dhcp({.client_mac = mac, .type = 1, .xid = static_cast<uint32_t>(i + 1)}));
    }
    return v;
  }();
  return all[static_cast<size_t>(kind)];
}

const char* kKinds[] = {"ARP", "NS", "NA", "DHCP"};

void BM_Analysis(benchmark::State& state) {
  const auto& frames = FramesOf(static_cast<int>(state.range(0)));
  AddressTable table("bench0", SystemClock());
  ParsedLayers layers({Oui{0x52, 0x54, 0x00}});
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ & 15];
    if (layers.Decode(f) != nullptr) state.SkipWithError("decode failed");
    Analyze(layers);
    table.Learn(layers);
    benchmark::DoNotOptimize(layers.found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(kKinds[state.range(0)]);
}

// The floor: the cheapest honest way to look at every byte of the frame. The bytes are folded
// into one value the compiler must produce, so it may vectorise the loop but not drop it; no
// per-byte store slows the floor down and flatters the ratio.
void BM_TouchEveryByte(benchmark::State& state) {
  const auto& frames = FramesOf(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ & 15];
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(kKinds[state.range(0)]);
}

BENCHMARK(BM_Analysis)->DenseRange(0, 3);
BENCHMARK(BM_TouchEveryByte)->DenseRange(0, 3);

// Collects frames per second of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\nframes/s on one core: analysis vs. floor (a loop that sums every byte)\n");
    for (int k = 0; k < 4; ++k) {
      const auto a = rate_.find("BM_Analysis/" + std::to_string(k));
      const auto f = rate_.find("BM_TouchEveryByte/" + std::to_string(k));
      if (a == rate_.end() || f == rate_.end()) continue;
      std::printf("%-5s analysis %12.0f frames/s   floor %12.0f frames/s   floor/analysis %.1fx\n", kKinds[k],
                  a->second, f->second, f->second / a->second);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
