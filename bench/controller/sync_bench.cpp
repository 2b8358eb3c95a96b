// One reconciliation of a host with many BOOTED nodes (two interfaces each, one link per node,
// half of them to a second host), both hosts answering at once and a capture service on
// loopback answering every delete, beside the raw walk of the same rows in the same run
// (deployments -> nodes -> interfaces -> links with state-handler lookups, no waits, no host
// calls). The second variant has no capture service listening: the first refused delete turns
// the later ones off, which shows the deletes' share. Two sizes; equal per-node times mean
// linear growth.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <set>

#include "bench/controller/bench_world.h"
#include "orvek_core/controller/lab_utils.h"
#include "pkg/net/http_server.h"
#include "pkg/net/router.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
using Clock = std::chrono::steady_clock;

// This thread's CPU time in seconds: the figures that the machine's other load moves least.
double sync_bench_thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The capture service's delete route, answering 200 at once.
struct SyncBenchCaptureService {
  pkg::net::Router router;
  std::unique_ptr<pkg::net::Server> server;
  std::atomic<std::uint64_t> deletes{0};
  int port = 0;
  SyncBenchCaptureService() {
    router.SetRequestLogger({});
    router.Handle(boost::beast::http::verb::delete_, "/api/internal/pcap/{key}",
                  [this](const pkg::net::RequestContext&, pkg::net::Response& res) {
                    deletes.fetch_add(1, std::memory_order_relaxed);
                    res.result(boost::beast::http::status::ok);
                  });
    server = std::make_unique<pkg::net::Server>(router, pkg::net::ServerOptions{.threads = 1});
    port = server->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server->Start();
  }
  ~SyncBenchCaptureService() { server->Stop(); }
};

// A controller over a fresh file, each commit synced in full; host A holds `nodes` BOOTED
// servers. The first half of them are linked to one server each on host B (the connector host),
// the second half in pairs.
struct SyncWorld : controller_bench::BenchWorld {
  explicit SyncWorld(int nodes) : BenchWorld({.name = "sync_bench", .fast_sync = false}) {
    make_controller(fake_factory());
    auto& s = *session;
    std::shared_ptr<models::ComputeHost> hosts[2];
    for (int h = 0; h < 2; ++h) hosts[h] = add_host(h, /*connector=*/h == 1);
    s.commit();
    ctl->init_computes();
    host_a = hosts[0]->id();
    auto lab = ctl->create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    std::int64_t mac = 0;
    auto server = [&](const std::shared_ptr<models::ComputeHost>& host, const std::string& label) {
      auto node = ctl->_create_node(s, *lab, *def, Dict{{"label", label}});
      auto d = models::make<models::NodeDeployment>();
      d->set_compute(host);
      d->set_libvirt_domain_driver(std::string("KVM"));
      node->set_deployment(d);
      for (int k = 0; k < 2; ++k) {
        auto iface = ctl->_create_interface(s, *lab, *node,
                                            Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
        auto device = models::make<models::NetworkDevice>();
        device->set_node_deployment(d.get());
        device->set_interface(iface.get());
        device->set_device_name("tap" + std::to_string(k));
        device->set_mac_address(fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", (mac >> 16) & 0xff,
                                            (mac >> 8) & 0xff, mac & 0xff));
        ++mac;
        s.add(device);
      }
      ctl->_force_node_transition(*node, common::NodeState::BOOTED);
      return node;
    };
    std::vector<std::shared_ptr<models::Node>> on_a;
    for (int i = 0; i < nodes; ++i) {
      on_a.push_back(server(hosts[0], "a" + std::to_string(i)));
      keys.push_back(on_a.back()->id());
    }
    auto start = [&](const std::shared_ptr<models::Link>& link) {
      ctl->_set_link_capture_key(*link, fmt::format("{:08x}-0000-4000-8000-00000000c0de", links.size()));
      ctl->_force_link_transition(*link, common::LinkState::STARTED);
      links.push_back(link);
    };
    for (int i = 0; i < nodes / 2; ++i) {
      auto far = server(hosts[1], "b" + std::to_string(i));
      start(ctl->_create_link(s, *lab, *on_a[i]->physical_interfaces()[0], *far->physical_interfaces()[0]));
    }
    for (int i = nodes / 2; i + 1 < nodes; i += 2)
      start(ctl->_create_link(s, *lab, *on_a[i]->physical_interfaces()[0],
                              *on_a[i + 1]->physical_interfaces()[0]));
    s.commit();
  }
  // What host A answers at the next sync: every node running with both interfaces up, every
  // domain unclaimed until the node step claims it.
  void script_host() {
    auto& a = *fakes[0];
    Dict report = Dict::object();
    for (const auto& key : keys) report[key] = "BOOTED";
    a.script().push_result("reset_compute", report);
    for (std::size_t i = 0; i < keys.size(); ++i)
      a.script().push_result("get_interface_states", Dict::array({"STARTED", "STARTED"}));
    a.consistency = {};
    a.consistency.orphaned_vms.insert(keys.begin(), keys.end());
    for (auto& f : fakes) f->script().clear_calls();
  }
  // The same rows without the sync: the host's deployments to their nodes, interfaces and
  // links, each looked up in its state handler.
  std::size_t raw_walk() {
    std::size_t seen = 0;
    std::set<std::string> link_ids;
    for (const auto& node : lab_utils::get_nodes_by_compute_id(*session, host_a)) {
      seen += ctl->_get_node_state(node->id()) == common::NodeState::BOOTED;
      for (const auto& iface : node->interfaces())
        seen += ctl->_get_interface_state(iface->id()) == common::InterfaceState::STARTED;
      for (models::Link* link : node->links())
        if (link_ids.insert(link->id()).second)
          seen += ctl->_get_link_state(link->id()) == common::LinkState::STARTED;
    }
    return seen;
  }

  std::vector<std::shared_ptr<models::Link>> links;
  std::vector<std::string> keys;
  std::string host_a;
};

// range(0): nodes on the synced host; range(1): 1 with the capture service answering, 0 with
// nothing listening (deletes off after the first refusal).
void BM_SyncHost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool capture_service = state.range(1) != 0;
  SyncWorld w(n);
  std::unique_ptr<SyncBenchCaptureService> pktsplit;
  if (capture_service) {
    pktsplit = std::make_unique<SyncBenchCaptureService>();
    w.ctl->_pktsplit_url = "http://127.0.0.1:" + std::to_string(pktsplit->port);
  } else {
    w.ctl->_pktsplit_url = "http://127.0.0.1:9";  // nothing listens: one refused connection
  }
  // Warm-up: the first restart of each link across the hosts draws its UDP ports and commits.
  w.script_host();
  w.run([&]() -> common::Awaitable<void> { co_await w.ctl->enforce_state_consistency(w.host_a); });
  if (pktsplit) pktsplit->deletes = 0;
  double t_sync = 0, t_walk = 0, c_sync = 0, c_walk = 0;
  std::size_t walked = 0;
  bool intact = true;
  for (auto _ : state) {
    state.PauseTiming();
    w.script_host();
    state.ResumeTiming();
    const double c0 = sync_bench_thread_cpu();
    const auto t0 = Clock::now();
    w.run([&]() -> common::Awaitable<void> { co_await w.ctl->enforce_state_consistency(w.host_a); });
    const auto t1 = Clock::now();
    const double c1 = sync_bench_thread_cpu();
    walked += w.raw_walk();
    const auto t2 = Clock::now();
    const double c2 = sync_bench_thread_cpu();
    t_sync += std::chrono::duration<double>(t1 - t0).count();
    t_walk += std::chrono::duration<double>(t2 - t1).count();
    c_sync += c1 - c0;
    c_walk += c2 - c1;
    state.PauseTiming();
    // Every link must be running again, or the next round would measure something else.
    for (const auto& link : w.links) intact = intact && w.ctl->_is_link_started(link->id());
    state.ResumeTiming();
  }
  if (!intact) state.SkipWithError("a link did not come back STARTED");
  const double iters = static_cast<double>(state.iterations());
  const double links = static_cast<double>(w.links.size());
  state.counters["sync_us_per_node"] = t_sync / (iters * n) * 1e6;
  state.counters["sync_us_per_link"] = t_sync / (iters * links) * 1e6;
  state.counters["walk_us_per_node"] = t_walk / (iters * n) * 1e6;
  state.counters["ratio_to_walk"] = t_walk > 0 ? t_sync / t_walk : 0;
  state.counters["sync_cpu_us_per_node"] = c_sync / (iters * n) * 1e6;
  state.counters["walk_cpu_us_per_node"] = c_walk / (iters * n) * 1e6;
  state.counters["links"] = links;
  state.counters["walked_rows"] = static_cast<double>(walked) / iters;
  if (pktsplit) state.counters["deletes_per_sync"] = static_cast<double>(pktsplit->deletes.load()) / iters;
}
BENCHMARK(BM_SyncHost)
    ->ArgsProduct({{1000, 5000}, {1, 0}})
    ->ArgNames({"nodes", "capture_service"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
