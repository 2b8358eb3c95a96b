// The maps behind the console directory (fetched on every console sync of every host, and by
// every dispatcher screen request) over 1,000 and 250 running nodes in 20 labs, each node with
// two serial lines and a screen, four hosts; and a lab's learnt addresses for 1,000 nodes with
// 4,000 MACs learnt over four bridges. Floors, measured in the same run: for the key maps a
// loop over the deployment rows that builds the same entries without any state lookup; for the
// addresses one hash lookup per MAC. The per-node ratio of the 1,000-node run to the 250-node
// run shows any growth faster than linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <functional>
#include <unordered_map>

#include "bench/controller/bench_world.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
using controller_bench::FakeLldAccessor;

std::string keys_bench_mac(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "0a:1b:2c:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
                n & 0xff);
  return text;
}

// A controller over a fresh file with fake hosts; rows are made directly (no change events).
struct KeysWorld : controller_bench::BenchWorld {
  KeysWorld(const std::string& name, int hosts, bool connector)
      : BenchWorld({.name = "keys_bench_" + name}) {
    make_controller(fake_factory());
    for (int h = 0; h < hosts; ++h) host_rows.push_back(add_host(h, connector && h == 0));
    session->commit();
    ctl->init_computes();
  }
  // `nodes` running nodes spread over `labs` labs and the hosts, with `serials` serial lines,
  // a screen and `ifaces` interfaces (each with a MAC) each.
  std::vector<std::shared_ptr<models::Lab>> populate(int nodes, int labs, int serials, int ifaces) {
    auto& s = *session;
    std::vector<std::shared_ptr<models::Lab>> out;
    for (int l = 0; l < labs; ++l) {
      auto lab = models::make<models::Lab>();
      lab->set_title("bench-" + std::to_string(l));
      s.add(lab);
      out.push_back(lab);
    }
    for (int i = 0; i < nodes; ++i) {
      auto node = models::make<models::Node>();
      node->set_label("n" + std::to_string(i));
      node->set_node_definition("router");
      node->set_lab(out[static_cast<std::size_t>(i % labs)].get());
      s.add(node);
      auto dep = models::make<models::NodeDeployment>();
      dep->set_compute(host_rows[static_cast<std::size_t>(i) % host_rows.size()]);
      dep->set_vnc_key(models::new_uuid());
      dep->set_libvirt_domain_driver("KVM");
      node->set_deployment(dep);
      for (int k = 0; k < serials; ++k) {
        auto dev = models::make<models::SerialDevice>();
        dev->set_device_number(k);
        dev->set_console_key(models::new_uuid());
        dev->set_node_deployment(dep.get());
      }
      for (int k = 0; k < ifaces; ++k) {
        auto iface = models::make<models::Interface>();
        iface->set_label("eth" + std::to_string(k));
        iface->set_slot(k);
        iface->set_lab(node->lab());
        iface->set_node(node.get());
        s.add(iface);
        auto dev = models::make<models::NetworkDevice>();
        dev->set_interface(iface.get());
        dev->set_node_deployment(dep.get());
        dev->set_mac_address(keys_bench_mac(i * ifaces + k));
      }
      ctl->_create_node_state_handler(node->id(), NodeState::STARTED);
    }
    s.commit();
    return out;
  }

  std::vector<std::shared_ptr<models::ComputeHost>> host_rows;
};

KeysWorld& keys_world(int nodes) {
  static KeysWorld big("1000", 4, false);
  static KeysWorld small("250", 4, false);
  static const bool filled = [] {
    big.populate(1000, 20, 2, 0);
    small.populate(250, 20, 2, 0);
    return true;
  }();
  (void)filled;
  return nodes == 1000 ? big : small;
}

// CPU time of this thread: the machine is shared, and wall time would count other processes.
double keys_bench_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double keys_bench_seconds(const std::function<std::size_t()>& body, int reps) {
  std::size_t sink = 0;
  const double t0 = keys_bench_cpu_now();
  for (int i = 0; i < reps; ++i) sink += body();
  const double t1 = keys_bench_cpu_now();
  benchmark::DoNotOptimize(sink);
  return (t1 - t0) / reps;
}

// The same entries from the rows alone: what any builder of these maps must at least do.
Dict console_floor(db::Session& s) {
  Dict out = Dict::object();
  for (const auto& dep : s.all<models::NodeDeployment>()) {
    const models::Node* node = dep->node();
    for (const auto& serial : dep->serial_devices()) {
      Dict entry = Dict::object();
      entry["node_id"] = node->id();
      entry["compute_id"] = *node->compute_id();
      entry["lab_id"] = node->lab()->id();
      entry["label"] = node->label();
      entry["line"] = serial->device_number();
      entry["driver"] = *dep->libvirt_domain_driver();
      out[*serial->console_key()] = std::move(entry);
    }
  }
  return out;
}
Dict vnc_floor(db::Session& s) {
  Dict out = Dict::object();
  for (const auto& dep : s.all<models::NodeDeployment>()) {
    const models::Node* node = dep->node();
    Dict entry = Dict::object();
    entry["node_id"] = node->id();
    entry["compute_id"] = dep->compute()->id();
    entry["compute_address"] = dep->compute()->server_address();
    entry["lab_id"] = node->lab()->id();
    entry["label"] = node->label();
    out[*dep->vnc_key()] = std::move(entry);
  }
  return out;
}

void BM_KeyMaps(benchmark::State& state) {
  auto& w = keys_world(static_cast<int>(state.range(0)));
  auto& s = *w.session;
  const double nodes = static_cast<double>(state.range(0));
  const int reps = state.range(0) == 1000 ? 20 : 80;
  for (auto _ : state) {
    const double consoles = keys_bench_seconds([&] { return w.ctl->get_all_console_keys(s).size(); }, reps);
    const double consoles_floor = keys_bench_seconds([&] { return console_floor(s).size(); }, reps);
    const double screens = keys_bench_seconds([&] { return w.ctl->get_all_vnc_keys(s).size(); }, reps);
    const double screens_floor = keys_bench_seconds([&] { return vnc_floor(s).size(); }, reps);
    state.counters["console_keys_us_per_node"] = consoles * 1e6 / nodes;
    state.counters["console_keys_x_floor"] = consoles / consoles_floor;
    state.counters["vnc_keys_us_per_node"] = screens * 1e6 / nodes;
    state.counters["vnc_keys_x_floor"] = screens / screens_floor;
  }
}
BENCHMARK(BM_KeyMaps)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LabLayer3Addresses(benchmark::State& state) {
  static KeysWorld w("l3", 1, true);
  static const std::string lab_id = w.populate(1000, 1, 0, 4).front()->id();
  auto& host = *w.fakes.front();
  constexpr int kBridges = 4, kMacs = 4000, kReps = 10;
  std::vector<Dict> answers(kBridges, Dict::object());
  Dict bridges = Dict::array();
  for (int b = 0; b < kBridges; ++b) bridges.push_back("br" + std::to_string(b));
  for (int m = 0; m < kMacs; ++m) {
    const std::string mac = keys_bench_mac(m);
    answers[static_cast<std::size_t>(m % kBridges)][mac] =
        Dict{{"mac", mac}, {"ip4", {"10.0." + std::to_string(m / 250) + "." + std::to_string(m % 250)}},
             {"ip6", Dict::array()}, {"lease_left", 3600}, {"last_seen", "2026-01-01T00:00:00Z"}};
  }
  host.script().set_default("list_snooped_connectors", bridges);
  for (auto _ : state) {
    for (int r = 0; r < kReps; ++r)
      for (const auto& a : answers) host.script().push_result("get_layer3_addresses", a);
    std::size_t nodes_seen = 0;
    const double t = keys_bench_seconds([&] {
      Dict out;
      boost::asio::co_spawn(
          w.io, [&]() -> Awaitable<void> { out = co_await w.ctl->get_lab_layer3_addresses(*w.session, lab_id); },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      w.io.restart();
      w.io.run();
      nodes_seen = out.size();
      return out.size();
    }, kReps);
    host.script().clear_calls();
    // The floor: the merged map indexed once, then one hash lookup per MAC.
    std::unordered_map<std::string, const Dict*> index;
    for (const auto& a : answers)
      for (auto it = a.begin(); it != a.end(); ++it) index[it.key()] = &it.value();
    std::vector<std::string> macs;
    for (int m = 0; m < kMacs; ++m) macs.push_back(keys_bench_mac(m));
    const double floor = keys_bench_seconds([&] {
      std::size_t found = 0;
      for (const auto& mac : macs) found += index.count(mac);
      return found;
    }, kReps * 10);
    state.counters["lab_l3_ms"] = t * 1e3;
    state.counters["lab_l3_floor_us"] = floor * 1e6;
    state.counters["lab_l3_x_floor"] = t / floor;
    state.counters["nodes"] = static_cast<double>(nodes_seen);
  }
}
BENCHMARK(BM_LabLayer3Addresses)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
