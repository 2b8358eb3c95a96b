// Lab build through the controller's creation operations, commit, rebuild of the controller from
// the file, and removal; UDP port allocation over the whole range. Sizes are arguments so the
// per-element time of each step can be compared between a lab and one four times its size (the
// baseline of the same run): a step that grows faster than linearly shows as a rising ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>

#include "bench/controller/instruction_counter.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;

// Each pass builds one lab in a fresh file, closes everything, then reopens the file and takes the
// lab apart. The benchmark's own time covers the whole pass, file cleanup included, so only the
// counters set at the end separate the four steps.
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
    // The process id is the same for each pass and size, so the file name repeats. A leftover
    // file, or its SQLite journal companions, would bring an older lab into this pass. Removing a
    // file that does not exist is no error.
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
    // The loop, the monitor and the driver are declared outside both blocks, so they outlive the
    // two controllers that are handed them. Nothing here runs the loop.
    boost::asio::io_context io;
    boot_progress::BootProgressMonitor monitor(nd);
    core_driver::BaseDriverAccessor core_driver({}, nd);
    {
      // The end of this block destroys the session, then the controller, then the handler, so the
      // second block can get the lab only from the file.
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
      // Link l takes interfaces 2l and 2l + 1, so no interface is used twice. With 250 nodes there
      // are 1,000 interfaces and 375 links, and the highest index is 749. As each node adds four
      // interfaces in a row, both ends of a link lie on the same node.
      for (int l = 0; l < links; ++l)
        ctl->_create_link(s, *lab, *ifaces[static_cast<size_t>(l) * 2], *ifaces[static_cast<size_t>(l) * 2 + 1]);
      auto t1 = std::chrono::steady_clock::now();
      s.commit();
      auto t2 = std::chrono::steady_clock::now();
      t_create += std::chrono::duration<double>(t1 - t0).count();
      t_commit += std::chrono::duration<double>(t2 - t1).count();
    }
    {
      // The rebuild figure covers opening the handler as well as constructing the controller over
      // the stored rows.
      auto t2 = std::chrono::steady_clock::now();
      db::DbHandler dbh(path.string(), db::GraphOptions{.synchronous_full = false});
      auto ctl = std::make_unique<CoreController>(io.get_executor(), nd, core_driver, monitor, dbh,
                                                  nullptr, nullptr, "0a:1b:2c");
      auto t3 = std::chrono::steady_clock::now();
      auto s = dbh.db_session_cls()();
      // The file holds just the lab committed above; at() throws if it was not stored.
      auto lab = lab_utils::get_all_labs(s).at(0);
      // Each list is taken into a local before its loop, so a removal that changes the lab's own
      // list cannot disturb the iteration. Links go before interfaces and interfaces before nodes,
      // so an element is removed while what it is attached to is still there.
      auto links_copy = lab->links();
      for (const auto& link : links_copy) ctl->_remove_link(s, *link, false);
      auto ifaces_copy = lab->interfaces();
      for (const auto& i : ifaces_copy) ctl->_remove_interface(s, *i, false);
      auto nodes_copy = lab->nodes();
      for (const auto& n : nodes_copy) ctl->_remove_node(s, *n, false);
      ctl->_remove_lab(s, *lab);
      s.commit();
      auto t4 = std::chrono::steady_clock::now();
      // The removal time starts at t3, so it also includes opening the session, loading the lab
      // and the single commit.
      t_rebuild += std::chrono::duration<double>(t3 - t2).count();
      t_remove += std::chrono::duration<double>(t4 - t3).count();
    }
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
  }
  // A node counts as five elements, itself and its four interfaces. That gives 1,250 + 375 + 1 =
  // 1,626 for 250 nodes and 6,501 for 1,000.
  const double elements = nodes * 5.0 + links + 1;  // nodes, interfaces, links, lab
  const double n = static_cast<double>(state.iterations());
  // The sums run over all passes, hence the division by n. For example, 0.03252 s over 2 passes of
  // 1,626 elements is 10 us per element.
  state.counters["create_us_per_elem"] = t_create / n / elements * 1e6;
  state.counters["commit_us_per_elem"] = t_commit / n / elements * 1e6;
  state.counters["rebuild_us_per_elem"] = t_rebuild / n / elements * 1e6;
  state.counters["remove_us_per_elem"] = t_remove / n / elements * 1e6;
}
BENCHMARK(BM_LabLifecycle)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Removal one element at a time: every link, then every interface, then every node, then the
// lab. Mode 1: each element deleted and committed on its own, as a single removal request does.
// Mode 0: each element's removal step (events, state handlers, addresses) without deleting it,
// then the lab with everything in it and one commit, as a whole lab's removal does. The lab is
// built and committed first (not timed); the best of the iterations counts.
std::map<std::pair<int, int>, double> g_remove_best_us;      // (mode, nodes) -> wall us per element
// Filled together with the wall times under the same keys; main checks only the wall map before it
// reads this one.
std::map<std::pair<int, int>, double> g_remove_best_cpu_us;  // (mode, nodes) -> CPU us per element
// Stays empty when the counter gives no reading, and main then leaves out the instruction line.
std::map<std::pair<int, int>, double> g_remove_instructions;  // (mode, nodes) -> instructions per element

using controller_bench::InstructionCounter;

// CPU time of the calling thread, which does not advance while the thread waits or is preempted.
// Only the difference between two calls on the same thread is meaningful.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A negative reading means that instructions cannot be counted here.
bool i0_available(const InstructionCounter& c) { return c.Read() >= 0; }

// The measured removal, on its own so that a profiler can count it alone
// (callgrind_annotate --inclusive=yes shows it as RemoveLabOneByOne).
[[gnu::noinline]] void RemoveLabOneByOne(CoreController& ctl, db::Session& s, models::Lab& lab, bool each_commit) {
  // As in the lifecycle benchmark, the loops walk local lists because the calls may change the
  // lab's own.
  auto links_copy = lab.links();
  for (const auto& link : links_copy) ctl._remove_link(s, *link, each_commit);
  auto ifaces_copy = lab.interfaces();
  for (const auto& i : ifaces_copy) ctl._remove_interface(s, *i, each_commit);
  auto nodes_copy = lab.nodes();
  for (const auto& n : nodes_copy) ctl._remove_node(s, *n, each_commit);
  ctl._remove_lab(s, lab);
  // In mode 0 this one commit covers the whole removal.
  s.commit();
}

// Measures the removal with its own wall, CPU and instruction readings, and stores the best
// figures by mode and size for the comparison main prints. The timer is paused around the build
// and the teardown so that the library's own time leaves them out too.
void BM_RemoveEachElement(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const bool each_commit = state.range(1) != 0;
  const int links = nodes * 3 / 2;
  common::set_level(common::LogLevel::kCritical);
  node_definitions::NodeDefinitionManager nd;
  nd.load_folder(ORVEK_SHIPPED_DEFINITIONS);
  auto def = nd.get_definition("linux_server");
  const double elements = nodes * 5.0 + links + 1;  // nodes, interfaces, links, lab
  double best = 0, best_cpu = 0, best_ins = 0;
  // Opened once for all passes; each pass uses the difference of two readings.
  InstructionCounter counter;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path path = fs::temp_directory_path() / ("c3_remove_" + std::to_string(::getpid()) + ".db");
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
    boost::asio::io_context io;
    boot_progress::BootProgressMonitor monitor(nd);
    core_driver::BaseDriverAccessor core_driver({}, nd);
    {
      db::DbHandler dbh(path.string(), db::GraphOptions{.synchronous_full = false});
      auto ctl = std::make_unique<CoreController>(io.get_executor(), nd, core_driver, monitor, dbh,
                                                  nullptr, nullptr, "0a:1b:2c");
      auto s = dbh.db_session_cls()();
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
      s.commit();
      state.ResumeTiming();

      auto t0 = std::chrono::steady_clock::now();
      const double c0 = ThreadCpuSeconds();
      const double i0 = counter.Read();
      RemoveLabOneByOne(*ctl, s, *lab, each_commit);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / elements;
      const double cpu_us = (ThreadCpuSeconds() - c0) * 1e6 / elements;
      const double ins = (counter.Read() - i0) / elements;
      // Zero stands for no result yet. Interference mostly adds cost, so the minimum is the
      // steadiest figure. The three minima are kept separately and may come from different passes.
      best_ins = best_ins == 0 ? ins : std::min(best_ins, ins);
      best = best == 0 ? us : std::min(best, us);
      best_cpu = best_cpu == 0 ? cpu_us : std::min(best_cpu, cpu_us);
      // Paused before the block ends, so destroying the session, controller and handler is not
      // timed.
      state.PauseTiming();
    }
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext);
    // The timer has to be running again here, because the next pass begins by pausing it and the
    // library stops it after the last one.
    state.ResumeTiming();
  }
  state.counters["remove_us_per_elem_best"] = best;
  state.counters["remove_cpu_us_per_elem_best"] = best_cpu;
  // The bool becomes 0 or 1 in the key, which matches the modes main looks up.
  g_remove_best_us[{each_commit, nodes}] = best;
  g_remove_best_cpu_us[{each_commit, nodes}] = best_cpu;
  if (i0_available(counter)) {
    state.counters["remove_instructions_per_elem"] = best_ins;
    g_remove_instructions[{each_commit, nodes}] = best_ins;
  }
}
// main looks for exactly 250 and 1,000 nodes in each mode, so a size changed here must be changed
// there too, or the comparison is skipped.
BENCHMARK(BM_RemoveEachElement)
    ->ArgNames({"nodes", "commit_each"})
    ->Args({250, 0})
    ->Args({1000, 0})
    ->Args({250, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Times two loads on a new allocator in each pass: handing out ports one after another, then
// freeing and allocating in turn while the range is full. The fixed seed makes the picked ports
// repeat from run to run.
void BM_UdpPorts(benchmark::State& state) {
  double t_fill = 0, t_churn = 0;
  std::mt19937 rng(7);
  for (auto _ : state) {
    UniqueId u("0a:1b:2c");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 44535; ++i) benchmark::DoNotOptimize(u.next_udp_port());
    auto t1 = std::chrono::steady_clock::now();
    // The distribution includes both bounds, so MAX_PORT itself is never picked.
    std::uniform_int_distribution<std::int64_t> pick(MIN_PORT, MAX_PORT - 1);
    for (int i = 0; i < 100000; ++i) {
      // Freeing comes first so that the full range has a port to give to the request that follows.
      u.remove_udp_port(pick(rng));
      benchmark::DoNotOptimize(u.next_udp_port());
    }
    auto t2 = std::chrono::steady_clock::now();
    t_fill += std::chrono::duration<double>(t1 - t0).count();
    t_churn += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  // The divisors repeat the loop counts above and must change with them. For example, 0.0133605 s
  // over 3 passes is 100 ns per port.
  state.counters["fill_ns_per_port"] = t_fill / n / 44535 * 1e9;
  state.counters["churn_ns_per_pair"] = t_churn / n / 100000 * 1e9;
}
BENCHMARK(BM_UdpPorts)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

// Written out instead of using BENCHMARK_MAIN because the comparison needs the results of several
// benchmark runs, so it can be printed only after all have finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int mode : {0, 1}) {
    const std::pair<int, int> small{mode, 250}, large{mode, 1000};
    // A benchmark filter can leave out a size. Skipping the mode then avoids ratios built on the
    // zeros that operator[] would insert.
    if (!g_remove_best_us.count(small) || !g_remove_best_us.count(large)) continue;
    // Each ratio divides the per-element cost at 1,000 nodes by that at 250, so linear growth
    // gives about 1. For example, 10.40 us against 10.00 us prints 1.040x.
    std::printf("\nRemoval one element at a time, %s (same run, best of the iterations):\n"
                "  CPU  %.2f us per element at 250 nodes, %.2f at 1,000 = %.3fx (aim < 1.05)\n"
                "  wall %.2f us per element at 250 nodes, %.2f at 1,000 = %.3fx\n",
                mode ? "each committed on its own" : "then the lab and one commit",
                g_remove_best_cpu_us[small], g_remove_best_cpu_us[large],
                g_remove_best_cpu_us[large] / g_remove_best_cpu_us[small], g_remove_best_us[small],
                g_remove_best_us[large], g_remove_best_us[large] / g_remove_best_us[small]);
    if (g_remove_instructions.count(small) && g_remove_instructions.count(large)) {
      std::printf("  user instructions %.0f per element at 250 nodes, %.0f at 1,000 = %.3fx\n",
                  g_remove_instructions[small], g_remove_instructions[large],
                  g_remove_instructions[large] / g_remove_instructions[small]);
    }
  }
  // The aim is only printed; a ratio above it does not change the exit status.
  return 0;
}
