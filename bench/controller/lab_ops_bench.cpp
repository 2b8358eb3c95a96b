// The life of a lab on two fake hosts (start, heartbeat passes until every node and link is up,
// convergence and element states, stop, wipe, removal), at 1,000 and 250 nodes in the same run
// (4 interfaces per node, 1.5 links per node: a ring plus one chord per node pair), beside
// floors measured in the same run: the identical fake-accessor calls replayed without the
// controller, as many one-row SQLite commits as the wipe makes, and a plain loop reading one
// flag per node and link (the floor of the convergence check). Per-node times of the two sizes
// are compared: a ratio near 1 is linear growth.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "bench/controller/bench_world.h"
#include "orvek_core/controller/launch_order.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using controller_bench::FakeLldAccessor;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The disk image of the linux nodes and a stand-in for qemu-img that describes it: every define
// asks for the image's size, one process per node as in the real system.
core_driver::DriverOptions image_options() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("orvek_lab_ops_bench_images_" + std::to_string(::getpid()));
    fs::create_directories(r / "images" / "linux-server-12");
    std::FILE* f = std::fopen((r / "images" / "linux-server-12" / "linux-server-12.qcow2").c_str(), "w");
    if (f != nullptr) std::fclose(f);
    const fs::path tool = r / "qemu-img";
    f = std::fopen(tool.c_str(), "w");
    if (f != nullptr) {
      std::fputs("#!/bin/sh\necho '{\"format\": \"qcow2\", \"virtual-size\": 1073741824}'\n", f);
      std::fclose(f);
    }
    fs::permissions(tool, fs::perms::owner_all);
    return r;
  }();
  core_driver::DriverOptions o;
  o.images_dir = root / "images";
  o.qemu_img = (root / "qemu-img").string();
  return o;
}
void remove_image_options() { fs::remove_all(image_options().images_dir.parent_path()); }

// A controller over a fresh file with two fake hosts and one lab of `nodes` linux nodes.
struct LabWorld : controller_bench::BenchWorld {
  // Full sync as the service runs: the wipe's commits are timed.
  explicit LabWorld(int nodes)
      : BenchWorld({.name = "lab_ops_bench_" + std::to_string(nodes), .fast_sync = false,
                    .driver = image_options()}),
        n(nodes) {
    make_controller(fake_factory());
    auto& s = *session;
    for (int h = 0; h < 2; ++h) add_host(h);
    s.commit();
    ctl->init_computes();
    lab = build(*ctl, s, nodes);
  }
  // Ring i -> i+1 on slots 0/1, chord i -> i + n/2 on slot 2: 1.5 links per node.
  std::shared_ptr<models::Lab> build(CoreController& c, db::Session& s, int nodes) {
    auto l = c.create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    std::vector<std::vector<std::shared_ptr<models::Interface>>> ifaces;
    for (int i = 0; i < nodes; ++i) {
      auto node = c._create_node(s, *l, *def, Dict{{"label", "n" + std::to_string(i)}});
      ifaces.emplace_back();
      for (int k = 0; k < 4; ++k)
        ifaces.back().push_back(
            c._create_interface(s, *l, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
    }
    for (int i = 0; i < nodes; ++i) c._create_link(s, *l, *ifaces[i][0], *ifaces[(i + 1) % nodes][1]);
    for (int i = 0; i < nodes / 2; ++i) c._create_link(s, *l, *ifaces[i][2], *ifaces[i + nodes / 2][2]);
    s.commit();
    return l;
  }
  bool all_up() {
    for (const auto& node : lab->nodes())
      if (!ctl->_is_node_active(node->id())) return false;
    for (const auto& link : lab->links())
      if (!ctl->_is_link_started(link->id())) return false;
    return true;
  }
  // Every call the fakes recorded since the last clear, replayed through the fakes' scripts.
  double replay_calls() {
    std::vector<std::pair<FakeLldAccessor*, orvek_drivers::testing::Call>> calls;
    for (auto& f : fakes)
      for (const auto& call : f->script().calls()) calls.emplace_back(f.get(), call);
    for (auto& f : fakes) f->script().clear_calls();
    double t = 0;
    run([&]() -> common::Awaitable<void> {
      const auto t0 = Clock::now();
      for (auto& [fake, call] : calls) co_await fake->script().call(call.method, call.args);
      t = seconds_since(t0);
    });
    for (auto& f : fakes) f->script().clear_calls();
    return t;
  }

  int n;
  std::shared_ptr<models::Lab> lab;
};

// The floor of the convergence check: one flag of every node and link, no lookup.
double flag_loop(const models::Lab& lab, int rounds) {
  std::size_t set = 0;
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& node : lab.nodes()) set += node->hide_links();
    for (const auto& link : lab.links()) set += link->label().has_value();
    benchmark::DoNotOptimize(set);
  }
  return seconds_since(t0) / rounds;
}

// Seconds per step of one lab's life; "calls" and "sqlite" are the floors.
using Steps = std::map<std::string, double>;

Steps lab_life(int nodes) {
  Steps t;
  LabWorld w(nodes);
  auto& c = *w.ctl;
  auto& s = *w.session;
  const std::string lab_id = w.lab->id();
  for (auto& f : w.fakes) f->script().clear_calls();

  w.run([&]() -> common::Awaitable<void> {
    auto t0 = Clock::now();
    co_await c.start_lab(s, lab_id, std::nullopt);
    t["start_lab"] = seconds_since(t0);
    t0 = Clock::now();
    int passes = 0;
    for (std::int64_t count = 1; count <= 50 && !w.all_up(); ++count, ++passes)
      co_await c.propagate_heartbeat(s, count);
    t["heartbeats"] = seconds_since(t0);
    t["passes"] = passes;
  });
  t["all_up"] = w.all_up() ? 1 : 0;
  t["calls_start"] = w.replay_calls();

  constexpr int kRounds = 20;
  auto t0 = Clock::now();
  bool converged = true;
  for (int r = 0; r < kRounds; ++r) converged = c.has_lab_converged(s, lab_id) && converged;
  t["has_lab_converged"] = seconds_since(t0) / kRounds;
  benchmark::DoNotOptimize(converged);
  t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) benchmark::DoNotOptimize(c.get_lab_element_state(s, lab_id));
  t["get_lab_element_state"] = seconds_since(t0) / kRounds;
  t["flag_loop"] = flag_loop(*w.lab, kRounds);

  w.run([&]() -> common::Awaitable<void> {
    auto t1 = Clock::now();
    co_await c.stop_lab(s, lab_id);
    t["stop_lab"] = seconds_since(t1);
  });
  t["calls_stop"] = w.replay_calls();
  w.run([&]() -> common::Awaitable<void> {
    auto t1 = Clock::now();
    co_await c.wipe_lab(s, lab_id);
    t["wipe_lab"] = seconds_since(t1);
  });
  t["calls_wipe"] = w.replay_calls();
  t["wiped"] = c.get_lab_state(*w.lab) == "DEFINED_ON_CORE" ? 1 : 0;
  w.lab.reset();
  w.run([&]() -> common::Awaitable<void> {
    const auto t1 = Clock::now();
    co_await c.remove_lab(s, lab_id);
    s.commit();
    t["remove_lab"] = seconds_since(t1);
  });
  t["sqlite"] = controller_bench::sqlite_commits(w.path, static_cast<std::size_t>(nodes));
  return t;
}

void BM_LabLife(benchmark::State& state) {
  Steps big, small;
  for (auto _ : state) {
    big = lab_life(1000);
    small = lab_life(250);
  }
  auto per_node = [](const Steps& s, const char* k, int n) { return s.at(k) / n * 1e6; };
  for (const char* k : {"start_lab", "heartbeats", "has_lab_converged", "get_lab_element_state", "stop_lab",
                        "wipe_lab", "remove_lab", "calls_start", "calls_stop", "calls_wipe", "flag_loop", "sqlite"}) {
    state.counters[std::string(k) + "_us_per_node_1000"] = per_node(big, k, 1000);
    state.counters[std::string(k) + "_us_per_node_250"] = per_node(small, k, 250);
    state.counters[std::string(k) + "_growth_1000_vs_250"] = per_node(big, k, 1000) / per_node(small, k, 250);
  }
  state.counters["start_and_heartbeats_ratio_to_calls_1000"] =
      (big.at("start_lab") + big.at("heartbeats")) / big.at("calls_start");
  state.counters["stop_lab_ratio_to_calls_1000"] = big.at("stop_lab") / big.at("calls_stop");
  state.counters["wipe_lab_ratio_to_calls_1000"] = big.at("wipe_lab") / big.at("calls_wipe");
  state.counters["wipe_lab_ratio_to_sqlite_1000"] = big.at("wipe_lab") / big.at("sqlite");
  state.counters["has_lab_converged_ratio_to_flag_loop_1000"] = big.at("has_lab_converged") / big.at("flag_loop");
  state.counters["remove_lab_ratio_to_sqlite_1000"] = big.at("remove_lab") / big.at("sqlite");
  state.counters["heartbeat_passes_1000"] = big.at("passes");
  state.counters["all_up_1000"] = big.at("all_up");
  state.counters["all_up_250"] = small.at("all_up");
  state.counters["wiped_1000"] = big.at("wiped");
}
BENCHMARK(BM_LabLife)->Unit(benchmark::kMillisecond)->Iterations(1);

// The launch order alone beside a weight-only stable sort of the same nodes.
void BM_SortNodesForLaunch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LabWorld w(n);
  double t_sort = 0, t_weight = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto order = utils::sort_nodes_for_launch(*w.lab, w.nd);
    t_sort += seconds_since(t0);
    benchmark::DoNotOptimize(order);
    t0 = Clock::now();
    std::vector<std::shared_ptr<models::Node>> plain = w.lab->nodes();
    std::map<const models::Node*, double> weight;
    for (const auto& node : plain) {
      auto sim = w.nd.get_definition(node->node_definition())->get_driver_sim_data_simplified();
      weight[node.get()] = static_cast<double>(sim.cpus.value_or(0)) * sim.cpu_limit.value_or(100) / 100.0;
    }
    std::stable_sort(plain.begin(), plain.end(),
                     [&](const auto& a, const auto& b) { return weight[a.get()] < weight[b.get()]; });
    t_weight += seconds_since(t0);
    benchmark::DoNotOptimize(plain);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["sort_ms"] = t_sort / iters * 1e3;
  state.counters["weight_only_ms"] = t_weight / iters * 1e3;
  state.counters["ratio_to_weight_only"] = t_weight > 0 ? t_sort / t_weight : 0;
}
BENCHMARK(BM_SortNodesForLaunch)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_image_options();
  return 0;
}
