// Lab extras of the REST front, on a 1,000-node lab (4 interfaces per node, 1,500 links, every
// node tagged, one node in ten also "hot"):
// (a) GET /api/v0/labs/{lab_id}/page over HTTP, one keep-alive connection, against
//     Frontdesk::populate_lab_handler called on the controller loop plus the JSON dump, in the
//     same run: p50/p99 of each, their ratio and the reply size.
// (b) GET /api/v0/labs/{lab_id}/find_all/node/tag/hot over HTTP against
//     Frontdesk::find_nodes_by_tag in-process: the pipeline's share over a walk of every node.
//
// The server runs as the service does: one io_context on one thread (the controller loop); the
// client is a blocking Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace oc = orvek_core;
namespace m = orvek_core::models;

constexpr int kNodes = 1000;
constexpr int kPageRounds = 30;
constexpr int kTagRounds = 200;

class LabExtrasBenchService {
 public:
  LabExtrasBenchService() {
    service_bench::add_administrator(svc_.db(), tokens_, "admin-token");
    svc_.make_controller("0a:1b:2c");
    build_big_lab();
    oc::system_admin::CentralAdminManager manager;
    manager.user_role_manager = &roles_;
    svc_.serve(manager, tokens_);
  }
  std::uint16_t port() const { return svc_.port(); }
  asio::io_context& io() { return svc_.io(); }
  frontdesk::Frontdesk& frontdesk() { return svc_.frontdesk(); }
  oc::db::DbHandler& db() { return svc_.db(); }
  const std::string& lab() const { return lab_; }
  const std::string& admin_id() const { return tokens_.ids.at("admin-token"); }

 private:
  void build_big_lab() {
    auto s = svc_.db().db_session_cls()();
    auto& ctl = svc_.ctl();
    auto lab = ctl.create_lab(s, oc::Dict{{"title", "big"}, {"owner", admin_id()}});
    auto def = svc_.nd().get_definition("linux_server");
    std::vector<std::shared_ptr<m::Interface>> ifaces;
    for (int i = 0; i < kNodes; ++i) {
      auto node = ctl._create_node(s, *lab, *def,
                                   oc::Dict{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}});
      std::vector<std::string> tags = {"rack-" + std::to_string(i / 40)};
      if (i % 10 == 0) tags.push_back("hot");
      node->set_tags(tags);
      for (int k = 0; k < 4; ++k)
        ifaces.push_back(
            ctl._create_interface(s, *lab, *node, oc::Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
    }
    for (int l = 0; l < 1500; ++l) {
      const auto a = static_cast<std::size_t>(l) * 2;
      ctl._create_link(s, *lab, *ifaces[(a + 1) % ifaces.size()], *ifaces[(a + 2) % ifaces.size()], std::nullopt);
    }
    s.commit();
    lab_ = lab->id();
  }

  oc::system_admin::UserRoleManager roles_;
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{
      {.name = "lab-extras-bench", .fast_sync = true, .log_level = oc::common::LogLevel::kCritical}};
  std::string lab_;
};

LabExtrasBenchService& bench_service() {
  static LabExtrasBenchService s;
  return s;
}

// Seconds the operation took on the controller loop, its reply dumped as the route would.
template <class Op>
double InProcess(LabExtrasBenchService& svc, Op op) {
  const auto t0 = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(
      svc.io(),
      [&svc, op]() -> asio::awaitable<std::size_t> {
        auto session = svc.db().db_session_cls()();
        oc::Dict d = co_await op(session);
        co_return d.dump(-1, ' ', false, oc::Dict::error_handler_t::replace).size();
      },
      asio::use_future);
  std::size_t size = fut.get();
  benchmark::DoNotOptimize(size);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `rounds` HTTP requests and in-process calls alternately and reports both.
template <class Op>
void HttpAgainstInProcess(benchmark::State& state, const std::string& target, int rounds, Op op) {
  LabExtrasBenchService& svc = bench_service();
  service_bench::KeepAliveClient client(svc.port());
  for (auto _ : state) {
    std::vector<double> http_s, local_s;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      unsigned status = 0;
      http_s.push_back(client.send(http::verb::get, target, "admin-token", "", status, bytes));
      if (status != 200) {
        state.SkipWithError("request failed");
        return;
      }
      local_s.push_back(InProcess(svc, op));
    }
    state.counters["http_p50_ms"] = service_bench::percentile(http_s, 0.5) * 1e3;
    state.counters["http_p99_ms"] = service_bench::percentile(http_s, 0.99) * 1e3;
    state.counters["inproc_p50_ms"] = service_bench::percentile(local_s, 0.5) * 1e3;
    state.counters["inproc_p99_ms"] = service_bench::percentile(local_s, 0.99) * 1e3;
    state.counters["http_x_inproc_p50"] =
        service_bench::percentile(http_s, 0.5) / service_bench::percentile(local_s, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
  }
}

void BM_LabPageOverHttpVsInProcess(benchmark::State& state) {
  LabExtrasBenchService& svc = bench_service();
  HttpAgainstInProcess(state, "/api/v0/labs/" + svc.lab() + "/page", kPageRounds,
                       [&svc](oc::db::Session& session) -> asio::awaitable<oc::Dict> {
                         co_return co_await svc.frontdesk().populate_lab_handler(session, svc.admin_id(), svc.lab());
                       });
}
BENCHMARK(BM_LabPageOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindNodesByTagOverHttpVsInProcess(benchmark::State& state) {
  LabExtrasBenchService& svc = bench_service();
  HttpAgainstInProcess(state, "/api/v0/labs/" + svc.lab() + "/find_all/node/tag/hot", kTagRounds,
                       [&svc](oc::db::Session& session) -> asio::awaitable<oc::Dict> {
                         co_return oc::Dict(
                             co_await svc.frontdesk().find_nodes_by_tag(session, svc.lab(), "hot", svc.admin_id()));
                       });
}
BENCHMARK(BM_FindNodesByTagOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
