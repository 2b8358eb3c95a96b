// Element routes of the REST front against the same work in-process.
// (a) GET /api/v0/labs/{lab_id}/nodes?data=true of a 1,000-node lab over HTTP, one keep-alive
//     connection, against Frontdesk::get_lab_node_list called on the controller loop plus the
//     JSON dump, in the same run: p50/p99 of each, their ratio and the reply size. Beside them
//     the loop's own share of the list since it is written off the loop (the rights check and
//     the copy of the records) against that in-process build and dump.
// (b) 1,000 nodes made one by one with POST /api/v0/labs/{lab_id}/nodes against 1,000 calls of
//     the controller's _create_node in-process, each followed by a commit as every request
//     commits: the difference per node is the request's own cost (transport, token, schema,
//     rights check, record reply).
// (c) 64 keep-alive clients asking for the same node records as fast as they are answered, beside
//     one client asking for GET /api/v0/system_information in a row: that client's p50/p99 with
//     the load against the same with no load (ratios), and the node records' replies per second
//     under the load against one client alone (ratio).
//
// The server runs as the service does: one io_context on one thread (the controller loop) and a
// reply pool beside it; the client of (a) and (b) is a blocking Beast socket on the benchmark's
// thread, those of (c) Beast coroutines on client threads of their own. Every loop is bounded by a count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/user_roles.h"
#include "pkg/kit/spawn.h"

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
  // What the loop itself does for the list now: the rights check and the copy of the records.
  auto copy_only = [&svc]() {
    const auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(
        svc.io(),
        [&svc]() -> asio::awaitable<std::size_t> {
          auto session = svc.db().db_session_cls()();
          auto records = co_await svc.frontdesk().lab_node_records(session, svc.big_lab(), svc.admin_id(), true,
                                                                   std::nullopt);
          co_return records->records().size();
        },
        asio::use_future);
    std::size_t size = fut.get();
    benchmark::DoNotOptimize(size);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    std::vector<double> http_s, local_s, copy_s;
    std::size_t bytes = 0;
    unsigned status = 0;
    for (int i = 0; i < kListRounds; ++i) {
      http_s.push_back(client.send(http::verb::get, target, "admin-token", "", status, bytes));
      if (status != 200) {
        state.SkipWithError("node list request failed");
        return;
      }
      local_s.push_back(in_process());
      copy_s.push_back(copy_only());
    }
    state.counters["loop_copy_p50_ms"] = service_bench::percentile(copy_s, 0.5) * 1e3;
    state.counters["loop_copy_x_inproc_p50"] =
        service_bench::percentile(copy_s, 0.5) / service_bench::percentile(local_s, 0.5);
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

using service_bench::keep_asking;
using service_bench::seconds_since;

void BM_SmallRequestBesideBigLists(benchmark::State& state) {
  ElementsBenchService& svc = elements_bench_service();
  constexpr int kLoadClients = 64, kLoadPerClient = 8, kSoloLists = 40, kIdleProbes = 400, kMaxProbes = 100000;
  const std::string big = "/api/v0/labs/" + svc.big_lab() + "/nodes?data=true";
  const std::string small = "/api/v0/system_information";
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::vector<double> idle, busy;
    {
      asio::io_context clients;
      asio::co_spawn(clients, keep_asking(svc.port(), small, "", kIdleProbes, nullptr, &idle, nullptr, &failures),
                     pkg::kit::LogFailure("bench probe"));
      clients.run_for(std::chrono::seconds(60));
    }
    // One client alone: the rate the loop gives a single asker.
    double solo_rate = 0;
    {
      asio::io_context clients;
      std::atomic<int> done{0};
      const auto t0 = std::chrono::steady_clock::now();
      asio::co_spawn(clients,
                     keep_asking(svc.port(), big, "admin-token", kSoloLists, nullptr, nullptr, &done, &failures),
                     pkg::kit::LogFailure("bench client"));
      clients.run_for(std::chrono::seconds(120));
      solo_rate = done / seconds_since(t0);
    }
    // The load runs on its own client threads; the probe on another, asking until the load is done.
    std::atomic<int> done{0};
    std::atomic<bool> load_over{false};
    double load_rate = 0;
    {
      asio::io_context load_io, probe_io;
      std::atomic<int> clients_left{kLoadClients};
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kLoadClients; ++i)
        asio::co_spawn(
            load_io,
            [&]() -> asio::awaitable<void> {
              co_await keep_asking(svc.port(), big, "admin-token", kLoadPerClient, nullptr, nullptr, &done, &failures);
              if (--clients_left == 0) {
                load_rate = done / seconds_since(t0);
                load_over = true;
              }
            },
            pkg::kit::LogFailure("bench client"));
      asio::co_spawn(probe_io, keep_asking(svc.port(), small, "", kMaxProbes, &load_over, &busy, nullptr, &failures),
                     pkg::kit::LogFailure("bench probe"));
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) threads.emplace_back([&load_io] { load_io.run_for(std::chrono::seconds(300)); });
      probe_io.run_for(std::chrono::seconds(300));
      for (auto& t : threads) t.join();
    }
    if (failures > 0 || idle.empty() || busy.empty()) {
      state.SkipWithError("a request failed");
      return;
    }
    const double idle_p50 = service_bench::percentile(idle, 0.5), idle_p99 = service_bench::percentile(idle, 0.99);
    const double busy_p50 = service_bench::percentile(busy, 0.5), busy_p99 = service_bench::percentile(busy, 0.99);
    state.counters["small_idle_p50_ms"] = idle_p50 * 1e3;
    state.counters["small_idle_p99_ms"] = idle_p99 * 1e3;
    state.counters["small_loaded_p50_ms"] = busy_p50 * 1e3;
    state.counters["small_loaded_p99_ms"] = busy_p99 * 1e3;
    state.counters["small_p99_loaded_x_idle"] = busy_p99 / idle_p99;
    state.counters["small_probes_loaded"] = static_cast<double>(busy.size());
    state.counters["big_solo_per_s"] = solo_rate;
    state.counters["big_64_per_s"] = load_rate;
    state.counters["big_64_x_solo"] = load_rate / solo_rate;
  }
}
BENCHMARK(BM_SmallRequestBesideBigLists)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
