// The compute host walks of the controller beside the same walk done by hand over the rows and
// the handler map, in the same run: the periodic telemetry over every node and every host, and
// the host lookup of every link. Two sizes each, so the per-element figures show whether a walk
// grows linearly (equal per-element times) or worse.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <random>

#include "bench/controller/bench_world.h"
#include "orvek_core/controller/lab_utils.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
using Clock = std::chrono::steady_clock;
using controller_bench::FakeLldAccessor;

// A controller over a fresh file, `hosts` fake hosts, one lab of `nodes` nodes with two
// interfaces each, spread over the hosts, and `links` links between random nodes.
struct World : controller_bench::BenchWorld {
  World(int hosts, int nodes, int links) : BenchWorld({.name = "computes_bench"}) {
    make_controller(fake_factory([](FakeLldAccessor& f, const models::ComputeHost&) {
      f.system_stats_value.cpu = {8, 12.5};
    }));
    auto& s = *session;
    std::vector<std::shared_ptr<models::ComputeHost>> rows;
    for (int h = 0; h < hosts; ++h) rows.push_back(add_host(h));
    auto lab = models::make<models::Lab>();
    lab->set_title("bench");
    s.add(lab);
    const char* defs[] = {"linux_server", "vswitch", "router"};
    std::vector<std::shared_ptr<models::Interface>> ifaces;
    std::mt19937 rng(11);
    for (int i = 0; i < nodes; ++i) {
      auto node = models::make<models::Node>();
      node->set_label("n" + std::to_string(i));
      node->set_node_definition(defs[i % 3]);
      node->set_lab(lab.get());
      s.add(node);
      if (!rows.empty()) {
        auto d = models::make<models::NodeDeployment>();
        d->set_compute(rows[static_cast<size_t>(i % hosts)]);
        node->set_deployment(d);
      }
      for (int k = 0; k < 2; ++k) {
        auto iface = models::make<models::Interface>();
        iface->set_label("eth" + std::to_string(k));
        iface->set_node(node.get());
        iface->set_lab(lab.get());
        ifaces.push_back(iface);
      }
      ctl->_create_node_state_handler(node->id(), i % 4 == 0 ? common::NodeState::STOPPED
                                                               : common::NodeState::BOOTED);
    }
    std::uniform_int_distribution<std::size_t> pick(0, ifaces.empty() ? 0 : ifaces.size() - 1);
    for (int l = 0; l < links; ++l) {
      auto link = models::make<models::Link>();
      link->set_lab(lab.get());
      link->set_interface_a(ifaces[pick(rng)].get());
      link->set_interface_b(ifaces[pick(rng)].get());
      this->links.push_back(link);
    }
    s.commit();
    ctl->init_computes();
  }
  std::vector<std::shared_ptr<models::Link>> links;
};

void report(benchmark::State& state, double t_op, double t_base, double elements) {
  const double n = static_cast<double>(state.iterations());
  state.counters["op_ns_per_elem"] = t_op / n / elements * 1e9;
  state.counters["baseline_ns_per_elem"] = t_base / n / elements * 1e9;
  state.counters["ratio"] = t_base > 0 ? t_op / t_base : 0;
}

void BM_RunningNodesTelemetry(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  World w(4, nodes, 0);
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.ctl->_emit_running_nodes_telemetry_event(*w.session);
    auto t1 = Clock::now();
    // Baseline: the same walk by hand, the rows, one handler lookup each, a count per definition.
    std::map<std::string, std::int64_t> counts;
    for (const auto& node : lab_utils::get_all_nodes(*w.session)) {
      auto it = w.ctl->_state_handlers.find(node->id());
      if (it == w.ctl->_state_handlers.end()) continue;
      auto* h = static_cast<state_machine::NodeStateHandler*>(it->second.get());
      if (common::is_starting(h->state())) ++counts[node->node_definition()];
    }
    benchmark::DoNotOptimize(counts);
    auto t2 = Clock::now();
    t_op += std::chrono::duration<double>(t1 - t0).count();
    t_base += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, t_op, t_base, nodes);
}
BENCHMARK(BM_RunningNodesTelemetry)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ComputesTelemetry(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  World w(hosts, 0, 0);
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < 100; ++r) w.ctl->_emit_computes_telemetry_event();
    auto t1 = Clock::now();
    for (int r = 0; r < 100; ++r) {
      Dict d = Dict::object();
      for (const auto& c : w.ctl->get_computes())
        d[c->id()] = c->is_synced() ? c->statistics_manager().system_stats().as_dict() : Dict("x");
      benchmark::DoNotOptimize(d);
    }
    auto t2 = Clock::now();
    t_op += std::chrono::duration<double>(t1 - t0).count();
    t_base += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, t_op / 100, t_base / 100, hosts);
}
BENCHMARK(BM_ComputesTelemetry)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ComputesForLink(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  World w(64, 20000, links);
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    std::size_t entries = 0;
    auto t0 = Clock::now();
    for (const auto& link : w.links) entries += w.ctl->_get_computes_for_link(*link).size();
    auto t1 = Clock::now();
    // Baseline: both ends' compute ids read from the rows.
    std::size_t ids = 0;
    for (const auto& link : w.links)
      ids += w.ctl && link->node_a()->compute_id() && link->node_b()->compute_id() ? 2 : 0;
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(entries);
    benchmark::DoNotOptimize(ids);
    t_op += std::chrono::duration<double>(t1 - t0).count();
    t_base += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, t_op, t_base, links);
}
BENCHMARK(BM_ComputesForLink)->Arg(12500)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
