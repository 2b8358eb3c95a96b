// Node edits on a 1,000-node lab and a 250-node lab in the same run, 10% of each lab's nodes
// tagged (seven tags): 1,000 add/remove pairs of a tag no other node carries (each pair creates
// and retires its smart annotation), and set_node_data with five keys against a floor of the
// five setters called directly. The 1,000/250 per-pair ratio shows how the per-edit cost grows
// with the lab: normalisation reads the tags of every other node, and the label check reads
// every label. Each measured batch is rolled back, so every pair starts from the same lab.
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

constexpr int kPairs = 1000;

struct NodeDataWorld : controller_bench::BenchWorld {
  std::string big, medium;
  NodeDataWorld() : BenchWorld({.name = "node_data_bench"}) {
    make_controller();
    big = build(1000);
    medium = build(250);
    session->commit();
  }
  std::string build(int nodes) {
    auto& s = *session;
    auto lab = ctl->create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    for (int i = 0; i < nodes; ++i) {
      Dict fields{{"label", "n" + std::to_string(i)}, {"x", i}, {"y", -i}};
      if (i % 10 == 0) fields["tags"] = Dict::array({"group" + std::to_string(i % 7)});
      ctl->_create_node(s, *lab, *def, fields);
    }
    return lab->id();
  }
  // The node edited: an untagged one in the middle of the lab.
  std::shared_ptr<models::Node> edited(const std::string& lab_id) {
    auto lab = lab_utils::get_lab(*session, lab_id);
    return lab->nodes()[lab->nodes().size() / 2 + 1];
  }
};

NodeDataWorld& node_data_world() {
  static NodeDataWorld world;
  return world;
}

// Seconds per call of `body` over `reps` calls; the session's changes are rolled back after.
double node_data_seconds(NodeDataWorld& w, const std::function<void(int)>& body, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) body(i);
  auto t1 = std::chrono::steady_clock::now();
  w.session->rollback();
  return std::chrono::duration<double>(t1 - t0).count() / reps;
}

void BM_NodeTagPairs(benchmark::State& state) {
  auto& w = node_data_world();
  auto& s = *w.session;
  for (auto _ : state) {
    double per_pair[2] = {};
    const std::string labs[2] = {w.medium, w.big};
    for (int k = 0; k < 2; ++k) {
      const std::string node_id = w.edited(labs[k])->id();
      per_pair[k] = node_data_seconds(w, [&](int) {
        w.ctl->add_node_tag(s, node_id, "bench-tag");
        w.ctl->remove_node_tag(s, node_id, "bench-tag");
      }, kPairs);
    }
    state.counters["pair_250_us"] = per_pair[0] * 1e6;
    state.counters["pair_1000_us"] = per_pair[1] * 1e6;
    state.counters["pair_1000_x_250"] = per_pair[1] / per_pair[0];
  }
}
BENCHMARK(BM_NodeTagPairs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SetNodeDataFiveKeys(benchmark::State& state) {
  auto& w = node_data_world();
  auto& s = *w.session;
  for (auto _ : state) {
    const std::string labs[2] = {w.medium, w.big};
    const char* sizes[2] = {"250", "1000"};
    for (int k = 0; k < 2; ++k) {
      auto node = w.edited(labs[k]);
      const double t = node_data_seconds(w, [&](int i) {
        w.ctl->set_node_data(s, labs[k], node->id(),
                             Dict{{"label", "edited" + std::to_string(i)}, {"x", i}, {"y", i},
                                  {"ram", 512 + i % 2}, {"hide_links", i % 2 == 0}});
      }, kPairs);
      const double floor = node_data_seconds(w, [&](int i) {
        node->set_label("edited" + std::to_string(i));
        node->set_x(i);
        node->set_y(i);
        node->set_ram(512 + i % 2);
        node->set_hide_links(i % 2 == 0);
      }, kPairs);
      const std::string n = sizes[k];
      state.counters["set_node_data_" + n + "_us"] = t * 1e6;
      state.counters["setters_" + n + "_us"] = floor * 1e6;
      state.counters["set_node_data_" + n + "_x_setters"] = t / floor;
    }
  }
}
BENCHMARK(BM_SetNodeDataFiveKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
