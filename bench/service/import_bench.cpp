// Topology import over REST.
// (a) A 1,000-node topology (4 interfaces per node, 1,500 links, download form) imported with
//     POST /api/v0/import as JSON and as YAML, one keep-alive connection, against the same lab
//     built on the controller loop through the controller's create operations with one commit,
//     and against the topology creator called in-process on the parsed document: p50 of each and
//     the ratios to the in-process build (what reading, checking and the pipeline add).
// (b) A nested-alias YAML body (12 levels of 10 aliases, about 10^13 values if expanded) posted
//     to the same route: the refusal's p50 and worst time, and its status.
//
// The server runs as the service does: one io_context on one thread (the controller loop); the
// client is a blocking Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace oc = orvek_core;
namespace ie = orvek_core::common::import_export;
namespace m = orvek_core::models;
using asio::ip::tcp;

constexpr int kNodes = 1000;
constexpr int kInterfaces = 4;
constexpr int kLinks = 1500;
constexpr int kImportRounds = 8;
constexpr int kBombRounds = 20;

// Link l's ends as (node, interface slot): a ring over eth0/eth1 of every node (1,000 links),
// then eth2-eth3 between node pairs (500 links); no interface twice, never both ends on one node.
struct ImportBenchEnds {
  int node_a, slot_a, node_b, slot_b;
};
ImportBenchEnds import_bench_ends(int l) {
  if (l < kNodes) return {l, 0, (l + 1) % kNodes, 1};
  const int j = l - kNodes;
  return {2 * j, 2, 2 * j + 1, 3};
}

// The download form of the benchmark's lab: node k has interfaces i0..i3 in slots 0..3.
oc::Dict import_bench_topology() {
  oc::Dict nodes = oc::Dict::array();
  for (int i = 0; i < kNodes; ++i) {
    oc::Dict ifaces = oc::Dict::array();
    for (int k = 0; k < kInterfaces; ++k)
      ifaces.push_back(oc::Dict{{"id", "i" + std::to_string(k)}, {"label", "eth" + std::to_string(k)},
                                {"slot", k}, {"type", "physical"}, {"mac_address", nullptr}});
    nodes.push_back(oc::Dict{{"id", "n" + std::to_string(i)}, {"label", "server-" + std::to_string(i)},
                             {"x", i}, {"y", -i}, {"node_definition", "linux_server"}, {"interfaces", ifaces}});
  }
  oc::Dict links = oc::Dict::array();
  for (int l = 0; l < kLinks; ++l) {
    const ImportBenchEnds e = import_bench_ends(l);
    links.push_back(oc::Dict{{"id", "l" + std::to_string(l)},
                             {"n1", "n" + std::to_string(e.node_a)},
                             {"n2", "n" + std::to_string(e.node_b)},
                             {"i1", "i" + std::to_string(e.slot_a)},
                             {"i2", "i" + std::to_string(e.slot_b)},
                             {"conditioning", oc::Dict::object()}});
  }
  return oc::Dict{{"lab", oc::Dict{{"title", "imported"}}}, {"nodes", nodes}, {"links", links}};
}

std::string import_bench_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 12; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + below;
    for (int k = 1; k < 10; ++k) text += ", " + below;
    text += "]\n";
  }
  return text;
}

class ImportBenchService {
 public:
  ImportBenchService() {
    {
      auto s = svc_.db().db_session_cls()();
      auto u = m::make<m::BuiltinUser>();
      u->set_username("importer");
      u->set_admin(true);
      s.add(u);
      s.commit();
      tokens_.ids["user-token"] = u->id();
    }
    svc_.make_controller("0a:1b:2c");
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    svc_.serve(admin, tokens_);
  }
  std::uint16_t port() const { return svc_.port(); }

  // Seconds to build the lab on the loop through the create operations, one commit.
  double build_in_process() {
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        svc_.io(),
        [this]() -> asio::awaitable<void> {
          auto s = svc_.db().db_session_cls()();
          auto lab = svc_.ctl().create_lab(s, oc::Dict{{"title", "built"}, {"owner", tokens_.ids.at("user-token")}}, false);
          auto def = svc_.nd().get_definition("linux_server");
          std::vector<std::shared_ptr<m::Interface>> ifaces;
          for (int i = 0; i < kNodes; ++i) {
            auto node = svc_.ctl()._create_node(
                s, *lab, *def, oc::Dict{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}});
            for (int k = 0; k < kInterfaces; ++k)
              ifaces.push_back(svc_.ctl()._create_interface(
                  s, *lab, *node, oc::Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}, {"type", "physical"}}));
          }
          for (int l = 0; l < kLinks; ++l) {
            const ImportBenchEnds e = import_bench_ends(l);
            svc_.ctl()._create_link(s, *lab, *ifaces[static_cast<std::size_t>(e.node_a * kInterfaces + e.slot_a)],
                                    *ifaces[static_cast<std::size_t>(e.node_b * kInterfaces + e.slot_b)],
                                    std::nullopt);
          }
          s.commit();
          co_return;
        },
        asio::use_future)
        .get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Seconds for the topology creator on the loop, the document already parsed.
  double create_in_process(const oc::Dict& doc) {
    oc::Dict copy = doc;
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        svc_.io(),
        [this, copy = std::move(copy)]() mutable -> asio::awaitable<void> {
          auto s = svc_.db().db_session_cls()();
          auto imported = co_await ie::create_lab_from_topology(s, svc_.ctl(), std::move(copy));
          benchmark::DoNotOptimize(imported.lab);
        },
        asio::use_future)
        .get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  oc::system_admin::UserRoleManager roles_;
  service_bench::TokenMap tokens_;
  // The body cap controllerd sets, so that requests meet the server as they do in the service.
  service_bench::BenchService svc_{{.name = "import-bench",
                                    .fast_sync = true,
                                    .log_level = oc::common::LogLevel::kCritical,
                                    .max_body_bytes = service::api::largest_body_cap(service::api::routes())}};
};

ImportBenchService& import_bench_service() {
  static ImportBenchService s;
  return s;
}

class ImportBenchClient {
 public:
  explicit ImportBenchClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Seconds taken; the status through `status`.
  double post(const std::string& target, const std::string& body, unsigned& status) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer user-token");
    req.body() = body;
    req.prepare_payload();
    const auto t0 = std::chrono::steady_clock::now();
    http::write(sock_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(sock_, buf_, parser);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    status = parser.get().result_int();
    return took;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

void BM_ImportOverHttpVsInProcessBuild(benchmark::State& state) {
  ImportBenchService& svc = import_bench_service();
  ImportBenchClient client(svc.port());
  const oc::Dict doc = import_bench_topology();
  const std::string json = doc.dump();
  const std::string yaml = ie::topology_to_yaml(doc);
  for (auto _ : state) {
    std::vector<double> build_s, create_s, json_s, yaml_s;
    bool failed = false;
    // Every lab made stays, and a later lab costs a little more (larger tables); the order of
    // the four turns from round to round so that no one of them is always made last.
    const std::function<void()> steps[] = {
        [&] { build_s.push_back(svc.build_in_process()); },
        [&] { create_s.push_back(svc.create_in_process(doc)); },
        [&] {
          unsigned status = 0;
          json_s.push_back(client.post("/api/v0/import", json, status));
          failed |= status != 200;
        },
        [&] {
          unsigned status = 0;
          yaml_s.push_back(client.post("/api/v0/import", yaml, status));
          failed |= status != 200;
        },
    };
    for (int i = 0; i < kImportRounds && !failed; ++i)
      for (int k = 0; k < 4; ++k) steps[(i + k) % 4]();
    if (failed) {
      state.SkipWithError("an import over HTTP failed");
      return;
    }
    const double build = service_bench::percentile(build_s, 0.5);
    state.counters["build_inproc_p50_ms"] = build * 1e3;
    state.counters["creator_inproc_p50_ms"] = service_bench::percentile(create_s, 0.5) * 1e3;
    state.counters["http_json_p50_ms"] = service_bench::percentile(json_s, 0.5) * 1e3;
    state.counters["http_yaml_p50_ms"] = service_bench::percentile(yaml_s, 0.5) * 1e3;
    state.counters["creator_x_build"] = service_bench::percentile(create_s, 0.5) / build;
    state.counters["json_x_build"] = service_bench::percentile(json_s, 0.5) / build;
    state.counters["yaml_x_build"] = service_bench::percentile(yaml_s, 0.5) / build;
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.counters["yaml_bytes"] = static_cast<double>(yaml.size());
  }
}
BENCHMARK(BM_ImportOverHttpVsInProcessBuild)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AliasBombRefusal(benchmark::State& state) {
  ImportBenchService& svc = import_bench_service();
  ImportBenchClient client(svc.port());
  const std::string bomb = import_bench_bomb();
  for (auto _ : state) {
    std::vector<double> took;
    unsigned status = 0;
    for (int i = 0; i < kBombRounds; ++i) {
      took.push_back(client.post("/api/v0/import", bomb, status));
      if (status != 400) {
        state.SkipWithError("the bomb was not refused with 400");
        return;
      }
    }
    state.counters["refusal_p50_ms"] = service_bench::percentile(took, 0.5) * 1e3;
    state.counters["refusal_max_ms"] = *std::max_element(took.begin(), took.end()) * 1e3;
    state.counters["status"] = status;
    state.counters["body_bytes"] = static_cast<double>(bomb.size());
  }
}
BENCHMARK(BM_AliasBombRefusal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
