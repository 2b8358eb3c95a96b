// Lab-wide operations as the service's mock mode runs them with no simulated delay: two
// simulated hosts that answer at once and report every domain change as a node event, a lab of
// linux nodes (4 interfaces each, a ring plus one chord per node pair: 1.5 links per node), at
// 1,000 and 250 nodes in the same run. Per lab: start (the request alone: every node queued),
// boot (heartbeat passes launching the queue, each started node's boot line seen as its
// console's boot completion, until every node is BOOTED), stop, wipe (with its commits) and
// removal (with its commit). Beside them, the launch order alone (on the loop, as the function runs
// when called directly).
//
// The launch order of a big lab works out its centrality (nodes times links by its definition) on
// a thread beside the loop, so the loop serves others meanwhile: "start" is the loop's time, and
// "start_all_threads" counts that thread too.
//
// The figure is the loop thread's processor time per node (the wall time beside it): a lab-wide
// operation costs per node at 1,000 nodes what it costs at 250, so "growth_1000_vs_250" near 1
// is linear growth; above 1 some work is repeated per node over the whole lab. The rounds
// alternate the sizes; each step's lowest time of the rounds counts.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/controller/bench_world.h"
#include "bench/controller/instruction_counter.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/controller/launch_order.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

// Under callgrind each step's instruction count is dumped on its own ("<nodes> <step>"), a count
// that other load on the machine does not disturb; elsewhere these do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define SCALE_STEP_BEGIN() CALLGRIND_ZERO_STATS
#define SCALE_STEP_END(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define SCALE_STEP_BEGIN() ((void)0)
#define SCALE_STEP_END(label) ((void)(label))
#endif

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;
using orvek_drivers::testing::SimulatedComputeHost;
using Clock = std::chrono::steady_clock;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// Every thread of the process: the start's launch order works out a big lab's centrality on a
// thread of its own, which the loop's time leaves out.
double process_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wall_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The image tree of the run: one empty image of the linux nodes' image definition.
fs::path scale_bench_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("orvek_lab_scale_bench_" + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r / "images/linux-server-12");
    std::ofstream(r / "images/linux-server-12/linux-server-12.qcow2").close();
    fs::resize_file(r / "images/linux-server-12/linux-server-12.qcow2", std::uintmax_t{1} << 30);
    return r;
  }();
  return root;
}

struct ScaleWorld : controller_bench::BenchWorld {
  explicit ScaleWorld(int nodes)
      : BenchWorld({.name = "lab_scale_bench_" + std::to_string(nodes),
                    .driver = {.definitions_dir = scale_bench_root() / "defs",
                               .images_dir = scale_bench_root() / "images",
                               .dropfolder_dir = scale_bench_root() / "drop"}}) {
    auto settings = common::settings();
    settings.warning_threshold = 1'000'000'000;
    settings.node_queued_max_time = 1'000'000'000;
    common::set_settings(settings);
    make_controller([this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
      auto h = std::make_shared<SimulatedComputeHost>(io.get_executor(), row.id());
      h->connector = row.is_connector();
      h->send_node_events = true;
      h->set_resources(4096, 65536);
      h->script().set_recording(false);
      hosts.push_back(h);
      return h;
    });
    for (int h = 0; h < 2; ++h) add_host(h, h == 0);
    session->commit();
    ctl->init_computes();
    auto& s = *session;
    lab = ctl->create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    std::vector<std::vector<std::shared_ptr<models::Interface>>> ifaces;
    for (int i = 0; i < nodes; ++i) {
      auto node = ctl->_create_node(s, *lab, *def, Dict{{"label", "n" + std::to_string(i)}});
      ifaces.emplace_back();
      for (int k = 0; k < 4; ++k)
        ifaces.back().push_back(
            ctl->_create_interface(s, *lab, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
    }
    for (int i = 0; i < nodes; ++i) ctl->_create_link(s, *lab, *ifaces[i][0], *ifaces[(i + 1) % nodes][1]);
    for (int i = 0; i < nodes / 2; ++i) ctl->_create_link(s, *lab, *ifaces[i][2], *ifaces[i + nodes / 2][2]);
    s.commit();
  }
  std::size_t booted() {
    std::size_t n = 0;
    for (const auto& node : lab->nodes()) n += ctl->get_node_state(node->id()) == "BOOTED";
    return n;
  }

  std::vector<std::shared_ptr<SimulatedComputeHost>> hosts;
  std::shared_ptr<models::Lab> lab;
};

struct Times {
  std::map<std::string, double> cpu, wall, instructions;
  bool ok = true;
};

// One lab's life; the processor and wall seconds of each step.
Times lab_life(int nodes) {
  Times t;
  ScaleWorld w(nodes);
  auto& c = *w.ctl;
  auto& s = *w.session;
  const std::string lab_id = w.lab->id();
  const controller_bench::InstructionCounter counter;
  auto step = [&](const char* name, auto body) {
    SCALE_STEP_BEGIN();
    const double c0 = cpu_now(), p0 = process_cpu_now(), i0 = counter.Read();
    const auto t0 = Clock::now();
    w.run(body);
    const std::string label = std::to_string(nodes) + " " + name;
    SCALE_STEP_END(label.c_str());
    const double i1 = counter.Read();
    t.instructions[name] = i0 < 0 || i1 < 0 ? -1 : i1 - i0;
    t.cpu[name] = cpu_now() - c0;
    t.wall[name] = wall_since(t0);
    t.cpu[std::string(name) + "_all_threads"] = process_cpu_now() - p0;
  };
  // The launch order alone (the start request computes it first): its load centrality takes a
  // breadth-first walk from every node, so it grows with nodes times links by its definition.
  step("launch_order", [&]() -> common::Awaitable<void> {
    benchmark::DoNotOptimize(utils::sort_nodes_for_launch(*w.lab, w.nd));
    co_return;
  });
  step("start", [&]() -> common::Awaitable<void> { co_await c.start_lab(s, lab_id, std::nullopt); });
  // The step ends when the loop runs dry: the start must have queued every node by then.
  const bool queued_all = c._launch_queue.size() == static_cast<std::size_t>(nodes);
  step("boot", [&]() -> common::Awaitable<void> {
    std::vector<std::string> seen;
    for (std::int64_t count = 1; count <= 50 && w.booted() < static_cast<std::size_t>(nodes); ++count) {
      co_await c.propagate_heartbeat(s, count);
      // The console of every node that runs prints its boot line.
      for (const auto& node : w.lab->nodes())
        if (c.get_node_state(node->id()) == "STARTED" && !c._is_node_pending(node->id()))
          c.handle_boot_progress_event(s, node->id(), common::BootProgressCompletedMethod::CONSOLE);
    }
  });
  t.ok = queued_all && w.booted() == static_cast<std::size_t>(nodes);
  step("stop", [&]() -> common::Awaitable<void> { co_await c.stop_lab(s, lab_id); });
  step("wipe", [&]() -> common::Awaitable<void> { co_await c.wipe_lab(s, lab_id); });
  t.ok = t.ok && c.get_lab_state(*w.lab) == "DEFINED_ON_CORE";
  w.lab.reset();
  step("remove", [&]() -> common::Awaitable<void> {
    co_await c.remove_lab(s, lab_id);
    s.commit();
  });
  return t;
}

void BM_LabWideOperations(benchmark::State& state) {
  constexpr int kBig = 1000, kSmall = 250;
  // ORVEK_SCALE_ROUNDS: more rounds, for a busy machine.
  const char* rounds_env = std::getenv("ORVEK_SCALE_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : static_cast<int>(state.range(0));
  std::map<std::string, double> big_cpu, small_cpu, big_wall, small_wall, big_instr, small_instr;
  auto keep_lowest = [](std::map<std::string, double>& into, const std::map<std::string, double>& from) {
    for (const auto& [k, v] : from) {
      auto [it, fresh] = into.try_emplace(k, v);
      if (!fresh) it->second = std::min(it->second, v);
    }
  };
  bool ok = true;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const Times big = lab_life(kBig);
      const Times small = lab_life(kSmall);
      ok = ok && big.ok && small.ok;
      keep_lowest(big_cpu, big.cpu);
      keep_lowest(big_wall, big.wall);
      keep_lowest(small_cpu, small.cpu);
      keep_lowest(small_wall, small.wall);
      keep_lowest(big_instr, big.instructions);
      keep_lowest(small_instr, small.instructions);
    }
  }
  if (!ok) state.SkipWithError("a lab was not queued whole by its start, did not boot every node or was not wiped");
  for (const char* k : {"start", "boot", "stop", "wipe", "remove", "launch_order"}) {
    const double b = big_cpu.at(k) / kBig * 1e6, sm = small_cpu.at(k) / kSmall * 1e6;
    state.counters[std::string(k) + "_cpu_us_per_node_1000"] = b;
    state.counters[std::string(k) + "_cpu_us_per_node_250"] = sm;
    state.counters[std::string(k) + "_growth_1000_vs_250"] = b / sm;
    state.counters[std::string(k) + "_wall_growth_1000_vs_250"] =
        (big_wall.at(k) / kBig) / (small_wall.at(k) / kSmall);
    // The loop's instructions: the same growth, without the noise of a busy machine.
    if (big_instr.at(k) > 0 && small_instr.at(k) > 0)
      state.counters[std::string(k) + "_instr_growth_1000_vs_250"] =
          (big_instr.at(k) / kBig) / (small_instr.at(k) / kSmall);
  }
  // The lab's history keeps its newest events within a bound: a 1,000-node lab reaches it while
  // booting and frees an old event per new one from then on, which a 250-node lab does only when
  // its history goes with it at removal. The steps from start to removal together show the
  // growth without that shift.
  auto life = [](const std::map<std::string, double>& cpu) {
    double sum = 0;
    for (const char* k : {"start", "boot", "stop", "wipe", "remove"}) sum += cpu.at(k);
    return sum;
  };
  state.counters["whole_life_growth_1000_vs_250"] = (life(big_cpu) / kBig) / (life(small_cpu) / kSmall);
  const std::string all = "start_all_threads";
  state.counters[all + "_growth_1000_vs_250"] = (big_cpu.at(all) / kBig) / (small_cpu.at(all) / kSmall);
}
BENCHMARK(BM_LabWideOperations)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scale_bench_root());
  return 0;
}
