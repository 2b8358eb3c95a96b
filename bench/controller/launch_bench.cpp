// The heartbeat tick and the launch queue pass beside baselines measured in the same run:
//  (a) a tick with an empty queue over 1, 16 and 128 host accessors, beside awaiting as many
//      already completed operations in a plain loop;
//  (b) a pass that launches every queued node (4 interfaces each) over 16 simulated hosts, per
//      node, beside the raw row work for the same nodes (a deployment, 4 devices, one commit);
//  (c) a pass over undeployed nodes that all wait for room, per waiting node, beside looking
//      the same queued nodes up: the difference is the image information and the commit each
//      waiting node costs on every tick.
// Two sizes each, so equal per-element figures show linear growth.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "orvek_core/common/settings.h"
#include "bench/controller/bench_world.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvek_drivers::testing::SimulatedComputeHost;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The image tree of the run: one sparse image per shipped server image, for the real image tool.
fs::path launch_bench_root() {
  fs::path root = fs::temp_directory_path() / ("orvek_launch_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "images/linux-server-12");
  std::ofstream(root / "images/linux-server-12/linux-server-12.qcow2").close();
  fs::resize_file(root / "images/linux-server-12/linux-server-12.qcow2", std::uintmax_t{1} << 30);
  return root;
}

// A controller over a fresh file with `hosts` simulated hosts and the real image tool over the
// image tree.
struct LaunchWorld : controller_bench::BenchWorld {
  explicit LaunchWorld(int hosts) : LaunchWorld(hosts, launch_bench_root()) {}
  LaunchWorld(int hosts, fs::path tree)
      : BenchWorld({.name = "launch_bench",
                    .driver = {.definitions_dir = tree / "defs", .images_dir = tree / "images",
                               .dropfolder_dir = tree / "drop"}}),
        root(std::move(tree)) {
    auto settings = common::settings();
    // Waiting nodes neither warn nor give up while measured.
    settings.warning_threshold = 1'000'000'000;
    settings.node_queued_max_time = 1'000'000'000;
    common::set_settings(settings);
    make_controller([this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
      auto h = std::make_shared<SimulatedComputeHost>(io.get_executor(), row.id());
      h->connector = row.is_connector();
      this->hosts.push_back(h);
      return h;
    });
    for (int h = 0; h < hosts; ++h) add_host(h, h == 0);
    lab = ctl->create_lab(*session, Dict{{"title", "bench"}});
    session->commit();
    ctl->init_computes();
  }
  ~LaunchWorld() { fs::remove_all(root); }
  // `count` queued servers with 4 interfaces each.
  std::vector<std::shared_ptr<models::Node>> queue_servers(int count) {
    auto def = nd.get_definition("linux_server");
    std::vector<std::shared_ptr<models::Node>> out;
    for (int i = 0; i < count; ++i) {
      auto node = ctl->_create_node(*session, *lab, *def, Dict{{"label", "n" + std::to_string(next_label++)}});
      for (int k = 0; k < 4; ++k)
        ctl->_create_interface(*session, *lab, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
      out.push_back(node);
    }
    session->commit();
    run([&]() -> common::Awaitable<void> {
      for (const auto& n : out) co_await ctl->start_node(*session, lab->id(), n->id(), "u1");
    });
    return out;
  }

  fs::path root;
  std::vector<std::shared_ptr<SimulatedComputeHost>> hosts;
  std::shared_ptr<models::Lab> lab;
  int next_label = 0;
};

void report(benchmark::State& state, double t_op, double t_base, double elements) {
  const double n = static_cast<double>(state.iterations());
  state.counters["op_ns_per_elem"] = t_op / n / elements * 1e9;
  state.counters["baseline_ns_per_elem"] = t_base / n / elements * 1e9;
  state.counters["ratio"] = t_base > 0 ? t_op / t_base : 0;
}

common::Awaitable<void> completed_operation() { co_return; }

// (a) Elements: the awaited heartbeats (the hosts and the boot monitor).
void BM_TickEmptyQueue(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  LaunchWorld w(hosts);
  double t_op = 0, t_base = 0;
  std::int64_t count = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.run([&]() -> common::Awaitable<void> { co_await w.ctl->propagate_heartbeat(*w.session, count++); });
    auto t1 = Clock::now();
    w.run([&]() -> common::Awaitable<void> {
      for (int i = 0; i < hosts + 1; ++i) co_await completed_operation();
    });
    auto t2 = Clock::now();
    t_op += seconds(t1 - t0);
    t_base += seconds(t2 - t1);
  }
  report(state, t_op, t_base, hosts + 1);
}
BENCHMARK(BM_TickEmptyQueue)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// (b) Elements: the launched nodes.
void BM_PassLaunchingEveryQueuedNode(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  double t_op = 0, t_base = 0;
  std::uint64_t image_runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LaunchWorld w(16);
    auto queued = w.queue_servers(nodes);
    state.ResumeTiming();
    auto t0 = Clock::now();
    w.run([&]() -> common::Awaitable<void> { co_await w.ctl->_launch_queued_nodes(*w.session); });
    auto t1 = Clock::now();
    state.PauseTiming();
    if (!w.ctl->_launch_queue.empty()) state.SkipWithError("nodes left in the queue");
    image_runs += w.core_driver.image_info_runs();
    // Baseline: the rows a launch stores for the same nodes, one commit per node, in a file
    // of its own.
    db::DbHandler raw((w.root / "raw.db").string(), db::GraphOptions{.synchronous_full = false});
    auto s = raw.db_session_cls()();
    auto row = models::make<models::ComputeHost>();
    s.add(row);
    auto lab = models::make<models::Lab>();
    s.add(lab);
    std::vector<std::shared_ptr<models::Node>> plain;
    for (int i = 0; i < nodes; ++i) {
      auto node = models::make<models::Node>();
      node->set_lab(lab.get());
      node->set_node_definition("linux_server");
      s.add(node);
      for (int k = 0; k < 4; ++k) {
        auto iface = models::make<models::Interface>();
        iface->set_node(node.get());
        iface->set_lab(lab.get());
        iface->set_slot(k);
      }
      plain.push_back(node);
    }
    s.commit();
    state.ResumeTiming();
    auto t2 = Clock::now();
    std::int64_t mac = 0;
    for (const auto& node : plain) {
      auto d = models::make<models::NodeDeployment>();
      d->set_compute(row);
      d->set_is_simulated(true);
      node->set_deployment(d);
      for (const auto& iface : node->physical_interfaces()) {
        auto dev = models::make<models::NetworkDevice>();
        dev->set_node_deployment(node->deployment());
        dev->set_interface(iface.get());
        dev->set_device_number(iface->slot().value_or(0));
        dev->set_mac_address("0a:1b:2c:" + std::to_string(mac++));
        s.add(dev);
      }
      s.commit();
    }
    auto t3 = Clock::now();
    t_op += seconds(t1 - t0);
    t_base += seconds(t3 - t2);
  }
  report(state, t_op, t_base, nodes);
  state.counters["image_tool_runs"] = static_cast<double>(image_runs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PassLaunchingEveryQueuedNode)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2);

// (c) Elements: the waiting nodes, per tick.
void BM_PassOverNodesWaitingForRoom(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  LaunchWorld w(16);
  // Every host runs one node that takes all its processors: the hardware fits, the room not.
  auto def = w.nd.get_definition("linux_server");
  for (const auto& host : w.hosts) {
    auto filler = w.ctl->_create_node(*w.session, *w.lab, *def, Dict{{"label", "filler-" + host->id()}});
    models::NodeDefineParameters p(*filler, def, nullptr, true);
    p.cpus = 1;
    host->cpu_capacity = 100;
    auto& handler = host->node_handlers().get_node_handler("linux_server");
    w.run([&]() -> common::Awaitable<void> {
      co_await handler.define(p);
      co_await handler.start(*filler);
    });
  }
  w.session->commit();
  auto waiting = w.queue_servers(nodes);
  double t_op = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.run([&]() -> common::Awaitable<void> { co_await w.ctl->_launch_queued_nodes(*w.session); });
    auto t1 = Clock::now();
    // Baseline: the walk's own lookups, each queued node and its state.
    std::size_t still = 0;
    for (const auto& id : w.ctl->_launch_queue.ids()) {
      auto node = lab_utils::get_node(*w.session, id);
      if (w.ctl->_is_node_queued(node->id()) && node->deployment() == nullptr) ++still;
    }
    benchmark::DoNotOptimize(still);
    auto t2 = Clock::now();
    t_op += seconds(t1 - t0);
    t_base += seconds(t2 - t1);
  }
  if (w.ctl->_launch_queue.size() != static_cast<std::size_t>(nodes)) state.SkipWithError("a waiting node left the queue");
  report(state, t_op, t_base, nodes);
  state.counters["image_tool_runs"] = static_cast<double>(w.core_driver.image_info_runs());
}
BENCHMARK(BM_PassOverNodesWaitingForRoom)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
