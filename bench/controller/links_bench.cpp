// Start, stop and wipe of many links between nodes on two fake hosts, beside two floors measured
// in the same run: the identical accessor calls (and the same pktsplit request per stop) issued
// without the controller, and as many one-row SQLite commits on the same file as the starts
// commit. Two sizes; equal per-link times mean linear growth.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>

#include "orvek_core/controller/api_request.h"
#include "bench/controller/bench_world.h"

namespace {
using namespace orvek_core;
using namespace orvek_core::controller;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using controller_bench::FakeLldAccessor;

// A controller over a fresh file, two fake hosts and one lab of `links` links, each between a
// node on the first host and a node on the second, every node BOOTED with its network device.
struct LinkWorld : controller_bench::BenchWorld {
  explicit LinkWorld(int links) : BenchWorld({.name = "links_bench", .fast_sync = false}) {
    make_controller(fake_factory());
    // Nothing listens there: each stop's DELETE is one refused loopback connection.
    ctl->_pktsplit_url = "http://[::1]:9";
    auto& s = *session;
    std::shared_ptr<models::ComputeHost> hosts[2];
    for (int h = 0; h < 2; ++h) hosts[h] = add_host(h);
    s.commit();
    ctl->init_computes();
    auto lab = ctl->create_lab(s, Dict{{"title", "bench"}});
    auto def = nd.get_definition("linux_server");
    for (int l = 0; l < links; ++l) {
      std::shared_ptr<models::Interface> ends[2];
      for (int h = 0; h < 2; ++h) {
        auto node = ctl->_create_node(s, *lab, *def, Dict{{"label", "n" + std::to_string(2 * l + h)}});
        ends[h] = ctl->_create_interface(s, *lab, *node, Dict{{"label", "eth0"}, {"slot", 0}});
        auto d = models::make<models::NodeDeployment>();
        d->set_compute(hosts[h]);
        node->set_deployment(d);
        auto device = models::make<models::NetworkDevice>();
        device->set_node_deployment(d.get());
        device->set_interface(ends[h].get());
        device->set_device_name("veth0");
        s.add(device);
        ctl->_force_node_transition(*node, common::NodeState::BOOTED);
      }
      this->links.push_back(ctl->_create_link(s, *lab, *ends[0], *ends[1]));
    }
    s.commit();
  }
  // Gives the ports back and clears them on the rows, so the next start reserves again.
  void release_ports() {
    for (const auto& link : links)
      for (auto* iface : {link->interface_a(), link->interface_b()}) {
        ctl->_unique_id.remove_udp_port(iface->deployment()->dst_udp_port());
        iface->deployment()->set_dst_udp_port(std::nullopt);
      }
    session->commit();
    for (auto& f : fakes) f->script().clear_calls();
  }

  std::vector<std::shared_ptr<models::Link>> links;
};

void BM_LinkStartStopWipe(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LinkWorld w(n);
  auto& c = *w.ctl;
  double t_start = 0, t_stop = 0, t_calls = 0, t_sqlite = 0;
  for (auto _ : state) {
    w.run([&]() -> common::Awaitable<void> {
      auto t0 = Clock::now();
      for (const auto& link : w.links) {
        const LinkComputes computes = c._get_computes_for_link(*link);
        co_await c._start_link(*w.session, *link, computes, true);
      }
      auto t1 = Clock::now();
      for (const auto& link : w.links) {
        const LinkComputes computes = c._get_computes_for_link(*link, false);
        co_await c._stop_link(*link, computes, true);
        co_await c._wipe_link(*link, computes);
      }
      auto t2 = Clock::now();
      // Floor: the same host calls, in the same order, and the same request per stop.
      auto& a = *w.fakes[0];
      auto& b = *w.fakes[1];
      for (const auto& link : w.links) {
        co_await a.link_handler().define(*link, std::string("192.0.2.2"));
        co_await b.link_handler().define(*link, std::string("192.0.2.1"));
        co_await a.link_handler().start(*link);
        co_await b.link_handler().start(*link);
      }
      for (const auto& link : w.links) {
        const std::string key = *link->link_capture_key();
        co_await a.stop_link_pcapmux(key);
        co_await a.stop_link_capture(link->id());
        try {
          std::string url = c._pktsplit_url + "/api/internal/pcap/" + key;
          co_await api_request(c._session, "delete", std::move(url), true);
        } catch (const ApiRequestError&) {
        }
        co_await a.link_handler().stop(*link);
        co_await b.link_handler().stop(*link);
        co_await a.link_handler().undefine(*link);
        co_await b.link_handler().undefine(*link);
      }
      auto t3 = Clock::now();
      t_start += std::chrono::duration<double>(t1 - t0).count();
      t_stop += std::chrono::duration<double>(t2 - t1).count();
      t_calls += std::chrono::duration<double>(t3 - t2).count();
    });
    t_sqlite += controller_bench::sqlite_commits(w.path, w.links.size());
    state.PauseTiming();
    w.release_ports();
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  const double per = iters * n;
  const double op = t_start + t_stop;
  state.counters["us_per_link"] = op / per * 1e6;
  state.counters["start_us_per_link"] = t_start / per * 1e6;
  state.counters["stop_wipe_us_per_link"] = t_stop / per * 1e6;
  state.counters["calls_floor_us_per_link"] = t_calls / per * 1e6;
  state.counters["sqlite_floor_us_per_commit"] = t_sqlite / per * 1e6;
  state.counters["ratio_to_calls"] = t_calls > 0 ? op / t_calls : 0;
  state.counters["ratio_to_sqlite"] = t_sqlite > 0 ? op / t_sqlite : 0;
  state.counters["start_ratio_to_sqlite"] = t_sqlite > 0 ? t_start / t_sqlite : 0;
}
BENCHMARK(BM_LinkStartStopWipe)->Arg(375)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(3);

// One host. Shape 0: a hub node with `n` links to `n` peers; shape 1: `n` pairs of nodes, one
// link each. The walks run over the hub, or over the first node of every pair.
struct WalkWorld : LinkWorld {
  WalkWorld(int n, bool hub) : LinkWorld(0) {
    auto& s = *session;
    auto lab = ctl->create_lab(s, Dict{{"title", "walks"}});
    auto def = nd.get_definition("vrouter");
    auto host = s.all<models::ComputeHost>().front();
    std::shared_ptr<models::Node> centre;
    auto make_node = [&](const std::string& label) {
      auto node = ctl->_create_node(s, *lab, *def, Dict{{"label", label}});
      auto d = models::make<models::NodeDeployment>();
      d->set_compute(host);
      node->set_deployment(d);
      ctl->_force_node_transition(*node, common::NodeState::BOOTED);
      return node;
    };
    auto iface = [&](models::Node& node, int slot) {
      return ctl->_create_interface(s, *lab, node, Dict{{"label", "eth" + std::to_string(slot)}, {"slot", slot}});
    };
    if (hub) {
      centre = make_node("hub");
      walked.push_back(centre);
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<models::Node> left = centre;
      int slot = i;
      if (!hub) {
        left = make_node("l" + std::to_string(i));
        walked.push_back(left);
        slot = 0;
      }
      auto right = make_node("r" + std::to_string(i));
      auto a = iface(*left, slot);
      auto b = iface(*right, 0);
      links.push_back(ctl->_create_link(s, *lab, *a, *b));
    }
    s.commit();
  }
  std::vector<std::shared_ptr<models::Node>> walked;
};

void BM_NodeLinkWalks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool hub = state.range(1) == 0;
  WalkWorld w(n, hub);
  auto& c = *w.ctl;
  auto& f = *w.fakes[0];
  double t_start = 0, t_stop = 0, t_calls = 0, t_calls_start = 0;
  for (auto _ : state) {
    w.run([&]() -> common::Awaitable<void> {
      auto t0 = Clock::now();
      for (const auto& node : w.walked) co_await c._start_node_links(*w.session, *node);
      auto t1 = Clock::now();
      for (const auto& node : w.walked) co_await c._stop_node_links(*node);
      auto t2 = Clock::now();
      for (const auto& link : w.links) {
        co_await f.link_handler().define(*link, std::nullopt);
        co_await f.link_handler().start(*link);
      }
      auto t2s = Clock::now();
      t_calls_start += std::chrono::duration<double>(t2s - t2).count();
      for (const auto& link : w.links) {
        const std::string key = *link->link_capture_key();
        co_await f.stop_link_pcapmux(key);
        co_await f.stop_link_capture(link->id());
        try {
          std::string url = c._pktsplit_url + "/api/internal/pcap/" + key;
          co_await api_request(c._session, "delete", std::move(url), true);
        } catch (const ApiRequestError&) {
        }
        co_await f.link_handler().stop(*link);
      }
      auto t3 = Clock::now();
      t_start += std::chrono::duration<double>(t1 - t0).count();
      t_stop += std::chrono::duration<double>(t2 - t1).count();
      t_calls += std::chrono::duration<double>(t3 - t2).count();
      // Back to DEFINED_ON_CORE for the next round (not timed: the wipe is not measured here).
      for (const auto& node : w.walked) co_await c._wipe_node_links(*node);
    });
    state.PauseTiming();
    f.script().clear_calls();
    state.ResumeTiming();
  }
  const double per = static_cast<double>(state.iterations()) * n;
  state.counters["start_us_per_link"] = t_start / per * 1e6;
  state.counters["stop_us_per_link"] = t_stop / per * 1e6;
  state.counters["calls_floor_us_per_link"] = t_calls / per * 1e6;
  state.counters["ratio_to_calls"] = t_calls > 0 ? (t_start + t_stop) / t_calls : 0;
  state.counters["start_floor_us_per_link"] = t_calls_start / per * 1e6;
  state.counters["start_ratio_to_calls"] = t_calls_start > 0 ? t_start / t_calls_start : 0;
}
// Second argument 0: one hub of 200 links; 1: 200 nodes with one link each.
BENCHMARK(BM_NodeLinkWalks)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
