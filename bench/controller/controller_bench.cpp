// Lab build through the controller's creation operations, commit, rebuild of the controller from
// the file, and removal; UDP port allocation over the whole range. Sizes are arguments so the
// per-element time of each step can be compared between a lab and one four times its size (the
// baseline of the same run): a step that grows faster than linearly shows as a rising ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <random>

#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;

void BM_LabLifecycle(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int links = nodes * 3 / 2;
  common::set_level(common::LogLevel::kCritical);
  node_definitions::NodeDefinitionManager nd;
  nd.load_folder(ORVEK_SHIPPED_DEFINITIONS);
  auto def = nd.get_definition("linux_server");
  double t_create = 0, t_commit = 0, t_rebuild = 0, t_remove = 0;
  for (auto _ : state) {
    fs::path path = fs::temp_directory_path() / ("c3_bench_" + std::to_string(::getpid()) + ".db");
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
    boost::asio::io_context io;
    boot_progress::BootProgressMonitor monitor(nd);
    core_driver::BaseDriverAccessor core_driver({}, nd);
    {
      db::DbHandler dbh(path.string(), db::GraphOptions{.synchronous_full = false});
      auto ctl = std::make_unique<CoreController>(io.get_executor(), nd, core_driver, monitor, dbh,
                                                  nullptr, nullptr, "0a:1b:2c");
      auto s = dbh.db_session_cls()();
      auto t0 = std::chrono::steady_clock::now();
      auto lab = ctl->create_lab(s, Dict{{"title", "bench"}});
      std::vector<std::shared_ptr<models::Interface>> ifaces;
      for (int i = 0; i < nodes; ++i) {
        auto node = ctl->_create_node(s, *lab, *def, Dict{{"label", "n" + std::to_string(i)}});
        for (int k = 0; k < 4; ++k)
          ifaces.push_back(ctl->_create_interface(s, *lab, *node,
                                                  Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
      }
      for (int l = 0; l < links; ++l)
        ctl->_create_link(s, *lab, *ifaces[static_cast<size_t>(l) * 2], *ifaces[static_cast<size_t>(l) * 2 + 1]);
      auto t1 = std::chrono::steady_clock::now();
      s.commit();
      auto t2 = std::chrono::steady_clock::now();
      t_create += std::chrono::duration<double>(t1 - t0).count();
      t_commit += std::chrono::duration<double>(t2 - t1).count();
    }
    {
      auto t2 = std::chrono::steady_clock::now();
      db::DbHandler dbh(path.string(), db::GraphOptions{.synchronous_full = false});
      auto ctl = std::make_unique<CoreController>(io.get_executor(), nd, core_driver, monitor, dbh,
                                                  nullptr, nullptr, "0a:1b:2c");
      auto t3 = std::chrono::steady_clock::now();
      auto s = dbh.db_session_cls()();
      auto lab = lab_utils::get_all_labs(s).at(0);
      auto links_copy = lab->links();
      for (const auto& link : links_copy) ctl->_remove_link(s, *link, false);
      auto ifaces_copy = lab->interfaces();
      for (const auto& i : ifaces_copy) ctl->_remove_interface(s, *i, false);
      auto nodes_copy = lab->nodes();
      for (const auto& n : nodes_copy) ctl->_remove_node(s, *n, false);
      ctl->_remove_lab(s, *lab);
      s.commit();
      auto t4 = std::chrono::steady_clock::now();
      t_rebuild += std::chrono::duration<double>(t3 - t2).count();
      t_remove += std::chrono::duration<double>(t4 - t3).count();
    }
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
  }
  const double elements = nodes * 5.0 + links + 1;  // nodes, interfaces, links, lab
  const double n = static_cast<double>(state.iterations());
  state.counters["create_us_per_elem"] = t_create / n / elements * 1e6;
  state.counters["commit_us_per_elem"] = t_commit / n / elements * 1e6;
  state.counters["rebuild_us_per_elem"] = t_rebuild / n / elements * 1e6;
  state.counters["remove_us_per_elem"] = t_remove / n / elements * 1e6;
}
BENCHMARK(BM_LabLifecycle)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UdpPorts(benchmark::State& state) {
  double t_fill = 0, t_churn = 0;
  std::mt19937 rng(7);
  for (auto _ : state) {
    UniqueId u("0a:1b:2c");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 44535; ++i) benchmark::DoNotOptimize(u.next_udp_port());
    auto t1 = std::chrono::steady_clock::now();
    std::uniform_int_distribution<std::int64_t> pick(MIN_PORT, MAX_PORT - 1);
    for (int i = 0; i < 100000; ++i) {
      u.remove_udp_port(pick(rng));
      benchmark::DoNotOptimize(u.next_udp_port());
    }
    auto t2 = std::chrono::steady_clock::now();
    t_fill += std::chrono::duration<double>(t1 - t0).count();
    t_churn += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fill_ns_per_port"] = t_fill / n / 44535 * 1e9;
  state.counters["churn_ns_per_pair"] = t_churn / n / 100000 * 1e9;
}
BENCHMARK(BM_UdpPorts)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

BENCHMARK_MAIN();
