// Element routes of the REST front against the same work in-process.
// (a) GET /api/v0/labs/{lab_id}/nodes?data=true of a 1,000-node lab over HTTP, one keep-alive
//     connection, against Frontdesk::get_lab_node_list called on the controller loop plus the
//     JSON dump, in the same run: p50/p99 of each, their ratio and the reply size.
// (b) 1,000 nodes made one by one with POST /api/v0/labs/{lab_id}/nodes against 1,000 calls of
//     the controller's _create_node in-process, each followed by a commit as every request
//     commits: the difference per node is the request's own cost (transport, token, schema,
//     rights check, record reply).
//
// The server runs as the service does: one io_context on one thread (the controller loop); the
// client is a blocking Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace oc = orvek_core;
namespace m = orvek_core::models;
using asio::ip::tcp;

constexpr int kNodes = 1000;
constexpr int kListRounds = 40;
constexpr const char* kDefinition = "linux_server";

class ElementsBenchService {
 public:
  ElementsBenchService() {
    {
      auto s = svc_.db().db_session_cls()();
      auto admin = m::make<m::BuiltinUser>();
      admin->set_username("admin");
      admin->set_admin(true);
      s.add(admin);
      s.commit();
      tokens_.ids["admin-token"] = admin->id();
    }
    auto& ctl = svc_.make_controller("0a:1b:2c");
    big_lab_ = new_lab("listed");
    {
      auto s = svc_.db().db_session_cls()();
      auto lab = s.get<m::Lab>(big_lab_);
      auto def = svc_.nd().get_definition(kDefinition);
      for (int i = 0; i < kNodes; ++i) {
        auto node = ctl._create_node(s, *lab, *def,
                                     oc::Dict{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}});
        for (int k = 0; k < 2; ++k)
          ctl._create_interface(s, *lab, *node, oc::Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
      }
      s.commit();
    }
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    svc_.serve(admin, tokens_);
    serving_ = true;
  }

  // A new empty lab of the administrator, made on the controller loop once it runs.
  std::string new_lab(const std::string& title) {
    auto make = [this, title] {
      auto s = svc_.db().db_session_cls()();
      auto lab = svc_.ctl().create_lab(s, oc::Dict{{"title", title}, {"owner", tokens_.ids.at("admin-token")}});
      s.commit();
      return lab->id();
    };
    if (!serving_) return make();
    return asio::co_spawn(svc_.io(), [make]() -> asio::awaitable<std::string> { co_return make(); },
                          asio::use_future)
        .get();
  }

  // Seconds of each of kNodes calls of _create_node into a new lab, each committed, on the loop.
  std::vector<double> create_in_process() {
    const std::string lab_id = new_lab("in-process");
    return asio::co_spawn(
               svc_.io(),
               [this, lab_id]() -> asio::awaitable<std::vector<double>> {
                 auto s = svc_.db().db_session_cls()();
                 auto lab = s.get<m::Lab>(lab_id);
                 auto def = svc_.nd().get_definition(kDefinition);
                 std::vector<double> took;
                 took.reserve(kNodes);
                 for (int i = 0; i < kNodes; ++i) {
                   const auto t0 = std::chrono::steady_clock::now();
                   svc_.ctl()._create_node(s, *lab, *def, oc::Dict{{"label", "made-" + std::to_string(i)}, {"x", i}});
                   s.commit();
                   took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                 }
                 co_return took;
               },
               asio::use_future)
        .get();
  }

  std::uint16_t port() const { return svc_.port(); }
  asio::io_context& io() { return svc_.io(); }
  frontdesk::Frontdesk& frontdesk() { return svc_.frontdesk(); }
  oc::db::DbHandler& db() { return svc_.db(); }
  const std::string& big_lab() const { return big_lab_; }
  const std::string& admin_id() const { return tokens_.ids.at("admin-token"); }

 private:
  oc::system_admin::UserRoleManager roles_;
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{
      {.name = "elements-bench", .fast_sync = true, .log_level = oc::common::LogLevel::kCritical}};
  std::string big_lab_;
  bool serving_ = false;
};

ElementsBenchService& elements_bench_service() {
  static ElementsBenchService s;
  return s;
}

void BM_NodeRecordsOverHttpVsInProcess(benchmark::State& state) {
  ElementsBenchService& svc = elements_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  const std::string target = "/api/v0/labs/" + svc.big_lab() + "/nodes?data=true";
  auto in_process = [&svc]() {
    const auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(
        svc.io(),
        [&svc]() -> asio::awaitable<std::size_t> {
          auto session = svc.db().db_session_cls()();
          oc::Dict d = co_await svc.frontdesk().get_lab_node_list(session, svc.big_lab(), svc.admin_id(), true, true,
                                                                 std::nullopt);
          co_return d.dump(-1, ' ', false, oc::Dict::error_handler_t::replace).size();
        },
        asio::use_future);
    std::size_t size = fut.get();
    benchmark::DoNotOptimize(size);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    std::vector<double> http_s, local_s;
    std::size_t bytes = 0;
    unsigned status = 0;
    for (int i = 0; i < kListRounds; ++i) {
      http_s.push_back(client.send(http::verb::get, target, "admin-token", "", status, bytes));
      if (status != 200) {
        state.SkipWithError("node list request failed");
        return;
      }
      local_s.push_back(in_process());
    }
    state.counters["http_p50_ms"] = service_bench::percentile(http_s, 0.5) * 1e3;
    state.counters["http_p99_ms"] = service_bench::percentile(http_s, 0.99) * 1e3;
    state.counters["inproc_p50_ms"] = service_bench::percentile(local_s, 0.5) * 1e3;
    state.counters["inproc_p99_ms"] = service_bench::percentile(local_s, 0.99) * 1e3;
    state.counters["http_x_inproc_p50"] = service_bench::percentile(http_s, 0.5) / service_bench::percentile(local_s, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_NodeRecordsOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeCreationOverHttpVsInProcess(benchmark::State& state) {
  ElementsBenchService& svc = elements_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  for (auto _ : state) {
    const std::string target = "/api/v0/labs/" + svc.new_lab("over http") + "/nodes";
    std::vector<double> http_s;
    http_s.reserve(kNodes);
    std::size_t bytes = 0;
    unsigned status = 0;
    for (int i = 0; i < kNodes; ++i) {
      const std::string body = oc::Dict{{"node_definition", kDefinition}, {"label", "made-" + std::to_string(i)},
                                        {"x", i}}
                                   .dump();
      http_s.push_back(client.send(http::verb::post, target, "admin-token", body, status, bytes));
      if (status != 200) {
        state.SkipWithError("node creation request failed");
        return;
      }
    }
    const std::vector<double> local_s = svc.create_in_process();
    double http_total = 0, local_total = 0;
    for (double t : http_s) http_total += t;
    for (double t : local_s) local_total += t;
    // Commits stall now and then on a shared disk: the medians tell the per-request cost.
    const double http_p50 = service_bench::percentile(http_s, 0.5), local_p50 = service_bench::percentile(local_s, 0.5);
    state.counters["http_total_ms"] = http_total * 1e3;
    state.counters["http_p50_us"] = http_p50 * 1e6;
    state.counters["http_p99_us"] = service_bench::percentile(http_s, 0.99) * 1e6;
    state.counters["inproc_total_ms"] = local_total * 1e3;
    state.counters["inproc_p50_us"] = local_p50 * 1e6;
    state.counters["inproc_p99_us"] = service_bench::percentile(local_s, 0.99) * 1e6;
    state.counters["overhead_p50_us"] = (http_p50 - local_p50) * 1e6;
    state.counters["http_x_inproc_p50"] = http_p50 / local_p50;
    state.counters["record_bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_NodeCreationOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
