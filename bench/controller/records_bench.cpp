// Lab records on a 1,000-node lab (4 interfaces per node, 1,500 links, 100 annotations) and a
// 250-node lab of the same shape, and the diagnostics of 50 labs of 20 nodes; every record is
// dumped to JSON text as a reply would be. The floor of each record, measured in the same run,
// builds an ordered dictionary with the same keys from plain values (no rows, no state lookups)
// and dumps it: the ratio to the floor is the cost of reading rows and states. The per-node ratio
// of the 1,000-node lab to the 250-node lab shows any growth faster than linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "bench/controller/bench_world.h"
#include "orvek_core/controller/lab_utils.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;

// Same keys, same nesting, values copied from the leaves: what any builder of this record
// must at least do.
Dict records_floor_rebuild(const Dict& shape) {
  if (shape.is_object()) {
    Dict out = Dict::object();
    for (auto it = shape.begin(); it != shape.end(); ++it) out[it.key()] = records_floor_rebuild(it.value());
    return out;
  }
  if (shape.is_array()) {
    Dict out = Dict::array();
    for (const auto& v : shape) out.push_back(records_floor_rebuild(v));
    return out;
  }
  return shape;
}

struct RecordsWorld : controller_bench::BenchWorld {
  std::string big, medium;
  std::vector<std::shared_ptr<models::Lab>> small;
  RecordsWorld() : BenchWorld({.name = "records_bench"}) {
    make_controller();
    big = build(1000, 100);
    medium = build(250, 25);
    for (int i = 0; i < 50; ++i) small.push_back(lab_utils::get_lab(*session, build(20, 2)));
    session->commit();
  }
  std::string build(int nodes, int annotations) {
    auto& s = *session;
    auto lab = ctl->create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    std::vector<std::shared_ptr<models::Interface>> ifaces;
    for (int i = 0; i < nodes; ++i) {
      Dict fields{{"label", "n" + std::to_string(i)}, {"x", i}, {"y", -i}};
      if (i % 10 == 0) fields["tags"] = Dict::array({"group" + std::to_string(i % 7)});
      auto node = ctl->_create_node(s, *lab, *def, fields);
      for (int k = 0; k < 4; ++k)
        ifaces.push_back(ctl->_create_interface(s, *lab, *node,
                                                Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
    }
    // 1.5 links per node: every interface but one of each pair of nodes is used once.
    const int links = nodes * 3 / 2;
    for (int l = 0; l < links; ++l) {
      const auto a = static_cast<std::size_t>(l) * 2;
      ctl->_create_link(s, *lab, *ifaces[(a + 1) % ifaces.size()], *ifaces[(a + 2) % ifaces.size()],
                        l % 3 == 0 ? std::optional<std::string>("l" + std::to_string(l)) : std::nullopt);
    }
    for (int a = 0; a < annotations; ++a)
      ctl->create_annotation(s, lab->id(), Dict{{"type", a % 2 ? "rectangle" : "text"}, {"x1", a}, {"z_index", a}});
    return lab->id();
  }
};

RecordsWorld& records_world() {
  static RecordsWorld world;
  return world;
}

double seconds_of(const std::function<std::size_t()>& body, int reps) {
  std::size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) sink += body();
  auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(t1 - t0).count() / reps;
}

// One record: its time and the time of its floor, both including the dump.
void measure(benchmark::State& state, const std::string& name, const std::function<Dict()>& build,
             int reps, double per_what) {
  const Dict shape = build();
  const double t = seconds_of([&] { return build().dump().size(); }, reps);
  const double floor = seconds_of([&] { return records_floor_rebuild(shape).dump().size(); }, reps);
  state.counters[name + "_us"] = t * 1e6 / per_what;
  state.counters[name + "_floor_us"] = floor * 1e6 / per_what;
  state.counters[name + "_x_floor"] = t / floor;
}

void BM_Records(benchmark::State& state) {
  auto& w = records_world();
  auto& s = *w.session;
  const auto nodes = static_cast<double>(state.range(0));
  const std::string lab_id = state.range(0) == 1000 ? w.big : w.medium;
  auto lab = lab_utils::get_lab(s, lab_id);
  const int reps = state.range(0) == 1000 ? 10 : 40;
  for (auto _ : state) {
    // Times are per node, so the two lab sizes compare directly.
    measure(state, "lab_as_dict", [&] { return w.ctl->get_lab_as_dict(s, lab_id); }, reps, nodes);
    measure(state, "lab_as_dict_state",
            [&] { return w.ctl->get_lab_as_dict(s, lab_id, std::nullopt, true); }, reps, nodes);
    measure(state, "download", [&] { return w.ctl->prepare_lab_for_download(s, lab_id); }, reps, nodes);
    measure(state, "simplified_lab", [&] { return w.ctl->get_simplified_lab(*lab); }, reps, nodes);
    measure(state, "lab_info", [&] { return w.ctl->extract_lab_info(*lab); }, reps, nodes);
  }
}
BENCHMARK(BM_Records)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LabDiagnostics(benchmark::State& state) {
  auto& w = records_world();
  for (auto _ : state)
    measure(state, "diagnostics_50x20", [&] {
      Dict out = Dict::object();
      for (const auto& [id, d] : w.ctl->extract_lab_diagnostics(w.small)) out[id] = d.asdict();
      return out;
    }, 20, 1000.0);
}
BENCHMARK(BM_LabDiagnostics)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
