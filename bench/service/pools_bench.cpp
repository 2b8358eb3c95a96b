// The resource pool usage list over REST: GET /api/v0/resource_pool_usage for an administrator
// with 200 pools and 10,000 running nodes placed in them (50 each, over 100 labs), against the
// in-process baseline of the same run: the pool listing and one get_resource_usage per pool,
// mapped as the route maps it, on the loop. The ratio is what the request adds (the rights check,
// the pipeline, rendering and the socket) over the counting itself, which walks every placement
// once either way.
//
// The server runs as the service does: one io_context on one thread; the client is a blocking
// Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace oc = orvek_core;
namespace m = orvek_core::models;

constexpr int kPools = 200;
constexpr int kLabs = 100;
constexpr int kNodesPerLab = 100;
constexpr int kRounds = 30;

class PoolsBenchService {
 public:
  PoolsBenchService() {
    svc_.make_controller();
    Populate();
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    admin.resource_pool_manager = &pools_;
    svc_.serve(admin, tokens_);
  }
  std::uint16_t port() const { return svc_.port(); }

  // The baseline on the loop: every pool's usage map; the number of maps through `count`.
  double InProcess(std::size_t& count) {
    const auto t0 = std::chrono::steady_clock::now();
    count = asio::co_spawn(
                svc_.io(),
                [this]() -> asio::awaitable<std::size_t> {
                  auto s = svc_.db().db_session_cls()();
                  oc::Dict out = oc::Dict::array();
                  for (const auto& pool : pools_.get_all_pools(s))
                    if (!pool->is_template()) out.push_back(svc_.ctl().get_resource_usage(*pool).as_dict());
                  co_return out.size();
                },
                asio::use_future)
                .get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  void Populate() {
    auto s = svc_.db().db_session_cls()();
    auto& ctl = svc_.ctl();
    auto admin = m::make<m::BuiltinUser>();
    admin->set_username("admin");
    admin->set_admin(true);
    s.add(admin);
    tokens_.ids["admin-token"] = admin->id();
    std::vector<std::shared_ptr<m::ResourcePool>> pools;
    for (int p = 0; p < kPools; ++p) {
      auto pool = m::make<m::ResourcePool>();
      pool->set_label("pool " + std::to_string(1000 + p));
      s.add(pool);
      pools.push_back(pool);
    }
    auto def = svc_.nd().get_definition("linux_server");
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("compute-1");
    host->set_server_address("192.0.2.1");
    s.add(host);
    std::vector<std::shared_ptr<m::Node>> running;
    int placed = 0;
    for (int l = 0; l < kLabs; ++l) {
      auto lab = ctl.create_lab(s, oc::Dict{{"title", "pools " + std::to_string(l)}});
      lab->set_owner(admin);
      for (int n = 0; n < kNodesPerLab; ++n, ++placed) {
        auto node = ctl._create_node(s, *lab, *def, oc::Dict{{"label", "n" + std::to_string(n)}});
        auto dep = m::make<m::NodeDeployment>();
        dep->set_compute(host);
        dep->set_resource_pool(pools[static_cast<std::size_t>(placed % kPools)]);
        dep->set_cpus(1);
        dep->set_cpu_limit(100);
        dep->set_ram(512);
        dep->set_boot_disk_size(4);
        node->set_deployment(dep);
        running.push_back(node);
      }
    }
    s.commit();
    for (const auto& n : running) ctl._force_node_transition(*n, oc::controller::NodeState::STARTED);
  }

  oc::system_admin::UserRoleManager roles_;
  oc::system_admin::ResourcePoolManager pools_;
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{
      {.name = "pools-bench", .fast_sync = true, .log_level = oc::common::LogLevel::kError}};
};

PoolsBenchService& pools_bench_service() {
  static PoolsBenchService svc;
  return svc;
}

void BM_PoolUsageOverRestVsInProcess(benchmark::State& state) {
  PoolsBenchService& svc = pools_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  for (auto _ : state) {
    std::vector<double> http_s, loop_s;
    std::size_t bytes = 0, maps = 0;
    for (int i = 0; i < kRounds; ++i) {
      unsigned status = 0;
      http_s.push_back(client.send(http::verb::get, "/api/v0/resource_pool_usage", "admin-token", "", status, bytes));
      loop_s.push_back(svc.InProcess(maps));
      if (status != 200 || maps != static_cast<std::size_t>(kPools)) {
        state.SkipWithError("usage request failed");
        return;
      }
    }
    const double http_p50 = service_bench::percentile(http_s, 0.5), loop_p50 = service_bench::percentile(loop_s, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["http_p50_ms"] = http_p50 * 1e3;
    state.counters["http_p99_ms"] = service_bench::percentile(http_s, 0.99) * 1e3;
    state.counters["in_process_p50_ms"] = loop_p50 * 1e3;
    state.counters["http_x_in_process_p50"] = http_p50 / loop_p50;
  }
}
BENCHMARK(BM_PoolUsageOverRestVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
