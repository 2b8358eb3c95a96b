// The inventory's concurrent fetch against the same requests made one after another, both
// against a controller whose every reply takes 20 ms. The ratio (sequential / inventory) is
// printed as a counter of the inventory run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "pkg/kit/log.h"
#include "pkg/riveduda/riveduda.h"
#include "pkg/riveduda/tests/fake_controller.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace pkg::riveduda;
using Clock = std::chrono::steady_clock;

// 20 labs of 50 nodes make 1,000 nodes, the total BM_Inventory checks for.
constexpr int kLabs = 20;
constexpr int kNodes = 50;

struct Setup {
  tests::support::FakeHttpServer srv;
  testing::Scene scene;
  std::string labs_file = (std::filesystem::temp_directory_path() / "riveduda-bench-labs.yaml").string();
  Setup() {
    // The fixed delay makes waiting dominate both runs, so their ratio reflects how many requests
    // overlap.
    scene.delay = std::chrono::milliseconds(20);
    for (int l = 0; l < kLabs; ++l) {
      testing::FakeLab lab{.id = "lab" + std::to_string(l), .title = "lab " + std::to_string(l)};
      for (int n = 0; n < kNodes; ++n)
        lab.nodes.push_back({"node" + std::to_string(n), "n" + std::to_string(n), "router"});
      scene.labs.push_back(std::move(lab));
    }
    testing::Serve(srv, scene);
    srv.Start();
  }
  ~Setup() { std::filesystem::remove(labs_file); }
  std::unique_ptr<Riveduda> Make(std::ostream& out, std::ostream& err) {
    const std::string url = srv.url();
    // The lookup function captures url by value because it is kept beyond this call. It answers
    // two names and reports the others as unset. The out and err streams are passed on to the
    // object, so callers declare them before it.
    auto r = std::make_unique<Riveduda>(
        "/nonexistent/config.yaml", labs_file, "",
        [url](const std::string& n) -> std::optional<std::string> {
          if (n == "RIVEDUDA_CONTROLLER") return url;
          if (n == "RIVEDUDA_PASSWORD") return std::string("pw");
          return std::nullopt;
        },
        out, err);
    r->SetTransportFactory(MakeHttpTransport);
    return r;
  }
};

// Built on first use and shared by both benchmarks, so they talk to the same server and the same
// scene.
Setup& Shared() {
  static Setup s;
  return s;
}

// Written by BM_Sequential and read by BM_Inventory. It stays 0 when the sequential run was
// filtered out, and then no ratio is reported.
double g_sequential_seconds = 0;

// Every request the inventory makes, in order, each waiting for the one before.
void BM_Sequential(benchmark::State& state) {
  std::ostringstream out, err;
  auto r = Shared().Make(out, err);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const char* p : {"keys/console", "keys/vnc", "simplified_node_definitions", "labs"})
      if (!r->doAPIRequest("GET", p, nullptr).ok()) state.SkipWithError(p);
    // The ids come from the scene and not from the replies, so no time goes into parsing lists
    // here.
    for (const auto& lab : Shared().scene.labs) {
      if (!r->doAPIRequest("GET", "labs/" + lab.id, nullptr).ok()) state.SkipWithError("lab");
      if (!r->doAPIRequest("GET", "labs/" + lab.id + "/nodes", nullptr).ok()) state.SkipWithError("nodes");
      for (const auto& n : lab.nodes)
        if (!r->doAPIRequest("GET", "labs/" + lab.id + "/nodes/" + n.id + "?simplified=true", nullptr).ok())
          state.SkipWithError("node");
    }
    g_sequential_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // 4 + 20 * (2 + 50) = 1,044 requests. At 20 ms each, the run takes at least 20.88 seconds.
  state.counters["requests"] = 4 + kLabs * (2 + kNodes);
}

void BM_Inventory(benchmark::State& state) {
  std::ostringstream out, err;
  auto r = Shared().Make(out, err);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (r->Init("--enable-all") != 0) state.SkipWithError(err.str().c_str());
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  size_t nodes = 0;
  for (const auto& [id, lab] : r->labs()) nodes += lab.nodes.size();
  // An inventory that skipped nodes would look faster than it is, so a count other than 1,000
  // marks the run as failed.
  if (nodes != kLabs * kNodes) state.SkipWithError("not every node was listed");
  state.counters["nodes"] = static_cast<double>(nodes);
  if (seconds > 0 && g_sequential_seconds > 0) state.counters["sequential_over_inventory"] = g_sequential_seconds / seconds;
}

// Benchmarks run in the order they are registered, and the inventory needs the sequential time, so
// this one comes first. Real time is used because the work is mostly waiting, which CPU time would
// hardly show.
BENCHMARK(BM_Sequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Inventory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
