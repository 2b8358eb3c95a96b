// The controller's diagnostics and compute statistics beside floors measured in the same run,
// in thread CPU time.
//
//  * Whole diagnostics (every part, then the dictionary form a reply is made of) over labs of 20
//    nodes (two interfaces each, a chain of links) spread over 8 fake hosts, at 250 and 1,000
//    labs. Floor: the same rows' own dictionary forms put into the same nesting, with no state
//    lookup and no host call. The ratio is the cost of states, placements, anonymisation and the
//    host calls; equal per-node figures at both sizes show linear growth.
//  * get_compute_stats over 32 and 128 hosts. Floor: a plain loop over the same accessors that
//    reads the same figures and sums them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "bench/controller/bench_world.h"
#include "orvek_core/controller/lab_utils.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
// The machine is shared: the loop runs on this thread only, so its CPU time is the figure that
// load from elsewhere does not inflate.
struct Clock {
  static std::chrono::nanoseconds now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

constexpr int kNodesPerLab = 20;
constexpr int kHosts = 8;

// Appends without the ordered dictionary's per-key scan; the floor's ids are unique.
void diag_floor_append(Dict& d, const std::string& key, Dict value) {
  d.get_ref<Dict::object_t&>().emplace_back(key, std::move(value));
}

struct DiagWorld : controller_bench::BenchWorld {
  DiagWorld(int labs, int hosts) : BenchWorld({.name = "diag_bench"}) {
    make_controller(fake_factory([](controller_bench::FakeLldAccessor& f, const models::ComputeHost&) {
      f.system_stats_value = {.cpu = {16, 12.5}, .memory = {1, 2, 3}, .disk = {4, 5, 6}};
      f.script().set_default("get_diagnostics", Dict{{"driver", "bench"}});
    }));
    auto& s = *session;
    std::vector<std::shared_ptr<models::ComputeHost>> rows;
    for (int h = 0; h < hosts; ++h) rows.push_back(add_host(h));
    int placed = 0;
    for (int l = 0; l < labs; ++l) {
      auto lab = models::make<models::Lab>();
      lab->set_title("lab " + std::to_string(l));
      s.add(lab);
      auto& tracker = ctl->_create_lab_event_tracker(lab->id());
      std::shared_ptr<models::Interface> previous;
      for (int i = 0; i < kNodesPerLab; ++i) {
        auto node = models::make<models::Node>();
        node->set_label("n" + std::to_string(i));
        node->set_node_definition("linux_server");
        node->set_lab(lab.get());
        s.add(node);
        auto cfg = models::make<models::NodeConfiguration>();
        cfg->set_name("startup");
        cfg->set_content("hostname n" + std::to_string(i) + "\n");
        cfg->set_node(node);
        s.add(cfg);
        if (hosts > 0) {
          auto d = models::make<models::NodeDeployment>();
          d->set_compute(rows[static_cast<std::size_t>(placed++ % hosts)]);
          node->set_deployment(d);
        }
        ctl->_create_node_state_handler(node->id(), common::NodeState::STOPPED);
        std::vector<std::shared_ptr<models::Interface>> ifaces;
        for (int k = 0; k < 2; ++k) {
          auto iface = models::make<models::Interface>();
          iface->set_label("eth" + std::to_string(k));
          iface->set_slot(k);
          iface->set_node(node.get());
          iface->set_lab(lab.get());
          ctl->_create_interface_state_handler(iface->id());
          ifaces.push_back(iface);
        }
        if (previous) {
          auto link = models::make<models::Link>();
          link->set_lab(lab.get());
          link->set_interface_a(previous.get());
          link->set_interface_b(ifaces[0].get());
          ctl->_create_link_state_handler(link->id());
        }
        previous = ifaces[1];
        Dict data = node_row_dict(*node, false);
        tracker.store_event({.event_type = LabEventType::ADD,
                             .element_type = LabEventElementType::NODE,
                             .element_id = node->id(),
                             .data = data,
                             .data_anonymized = utils_anonymized(*node, data)});
      }
    }
    s.commit();
    ctl->init_computes();
  }
  static Dict utils_anonymized(const models::Node& node, Dict data) {
    Dict list = Dict::array();
    for (const auto& c : node.configs()) list.push_back(Dict{{c->name(), "<default length 1>"}});
    data["configuration"] = std::move(list);
    return data;
  }

  // The whole diagnostics and their dictionary form, run to the end on the loop.
  Dict diagnostics() {
    Dict out;
    boost::asio::co_spawn(
        io, [&]() -> common::Awaitable<void> { out = (co_await ctl->get_diagnostics(*session)).asdict(); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run();
    return out;
  }

  // The same rows' own forms in the same nesting: no state, no placement, no host.
  Dict floor() {
    Dict computes = Dict::object();
    for (const auto& compute : ctl->get_computes()) {
      Dict nodes = Dict::object(), links = Dict::object(), interfaces = Dict::object();
      std::unordered_set<std::string> seen;
      const auto placed = lab_utils::get_nodes_by_compute_id(*session, compute->id());
      nodes.get_ref<Dict::object_t&>().reserve(placed.size());
      links.get_ref<Dict::object_t&>().reserve(2 * placed.size());
      interfaces.get_ref<Dict::object_t&>().reserve(2 * placed.size());
      for (const auto& node : placed) {
        for (const auto& i : node->interfaces()) diag_floor_append(interfaces, i->id(), interface_row_dict(*i));
        for (const models::Link* link : node->links())
          if (seen.insert(link->id()).second) diag_floor_append(links, link->id(), link_row_dict(*link));
        diag_floor_append(nodes, node->id(), node_row_dict(*node, true));
      }
      diag_floor_append(computes, compute->id(),
                        Dict{{"nodes", std::move(nodes)}, {"links", std::move(links)},
                             {"interfaces", std::move(interfaces)}});
    }
    Dict labs = Dict::object(), events = Dict::object();
    const auto all_labs = lab_utils::get_all_labs(*session);
    labs.get_ref<Dict::object_t&>().reserve(all_labs.size());
    events.get_ref<Dict::object_t&>().reserve(all_labs.size());
    for (const auto& lab : all_labs) {
      Dict nodes = Dict::object();
      for (const auto& node : lab->nodes())
        diag_floor_append(nodes, node->id(), Dict{{"label", node->label()}});
      diag_floor_append(labs, lab->id(), Dict{{"created", lab->created()}, {"nodes", std::move(nodes)}});
      Dict list = Dict::array();
      for (const auto& e : ctl->_get_lab_event_tracker(lab->id()).events()) list.push_back(e->as_dict());
      diag_floor_append(events, lab->id(), std::move(list));
    }
    return Dict{{"computes", std::move(computes)}, {"labs", std::move(labs)}, {"lab_events", std::move(events)}};
  }
};

void diag_report(benchmark::State& state, double t_op, double t_base, double elements) {
  const double n = static_cast<double>(state.iterations());
  state.counters["op_ns_per_elem"] = t_op / n / elements * 1e9;
  state.counters["floor_ns_per_elem"] = t_base / n / elements * 1e9;
  state.counters["ratio"] = t_base > 0 ? t_op / t_base : 0;
}

void BM_WholeDiagnostics(benchmark::State& state) {
  const int labs = static_cast<int>(state.range(0));
  DiagWorld w(labs, kHosts);
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Dict d = w.diagnostics();
    auto t1 = Clock::now();
    Dict f = w.floor();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(f);
    t_op += std::chrono::duration<double>(t1 - t0).count();
    t_base += std::chrono::duration<double>(t2 - t1).count();
    for (const auto& c : w.ctl->get_computes())
      static_cast<orvek_drivers::testing::FakeLldAccessor&>(*c).script().clear_calls();
  }
  diag_report(state, t_op, t_base, labs * kNodesPerLab);
}
BENCHMARK(BM_WholeDiagnostics)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ComputeStats(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  DiagWorld w(0, hosts);
  constexpr int kRounds = 1000;
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) benchmark::DoNotOptimize(w.ctl->get_compute_stats());
    auto t1 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      double load = 0;
      std::int64_t cores = 0, memory = 0, disk = 0;
      for (const auto& c : w.ctl->get_computes()) {
        const auto& s = c->statistics_manager().system_stats();
        benchmark::DoNotOptimize(c->hostname());
        benchmark::DoNotOptimize(c->is_controller());
        load += s.cpu.percent * static_cast<double>(s.cpu.count);
        cores += s.cpu.count;
        memory += s.memory.free + s.memory.used + s.memory.total;
        disk += s.disk.free + s.disk.used + s.disk.total;
      }
      benchmark::DoNotOptimize(load);
      benchmark::DoNotOptimize(cores + memory + disk);
    }
    auto t2 = Clock::now();
    t_op += std::chrono::duration<double>(t1 - t0).count();
    t_base += std::chrono::duration<double>(t2 - t1).count();
  }
  diag_report(state, t_op / kRounds, t_base / kRounds, hosts);
}
BENCHMARK(BM_ComputeStats)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
