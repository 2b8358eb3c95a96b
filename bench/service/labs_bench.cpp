// Lab replies of the REST front.
// (a) GET /api/v0/labs/{lab_id}/topology of a 1,000-node lab (4 interfaces per node, 1,500
//     links) over HTTP, one keep-alive connection, against Frontdesk::get_lab_topology called on
//     the controller loop plus the JSON dump, in the same run: p50/p99 of each, their ratio (the
//     pipeline's and the transport's share) and the reply size.
// (b) GET /api/v0/labs for a user with access to 500 of 5,000 labs (250 owned, 250 through a
//     group) against an administrator, who gets every lab without the membership filter: a filter
//     that grew faster than linearly would show as a ratio far above 1.
//
// The server runs as the service does: one io_context on one thread (the controller loop); the
// client is a blocking Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

constexpr int kLabs = 5000;
constexpr int kOwnedByMember = 250;
constexpr int kSharedWithMember = 250;
constexpr int kTopologyRounds = 40;
constexpr int kListRounds = 200;

// Two fixed tokens: the administrator and the member.
class LabsBenchService {
 public:
  LabsBenchService() {
    seed_labs();
    // Made after the rows, so it holds a tracker for every lab.
    svc_.make_controller("0a:1b:2c");
    big_lab_ = build_big_lab();
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    svc_.serve(admin, tokens_);
  }
  std::uint16_t port() const { return svc_.port(); }
  asio::io_context& io() { return svc_.io(); }
  frontdesk::Frontdesk& frontdesk() { return svc_.frontdesk(); }
  oc::db::DbHandler& db() { return svc_.db(); }
  const std::string& big_lab() const { return big_lab_; }
  const std::string& admin_id() const { return tokens_.ids.at("admin-token"); }

 private:
  void seed_labs() {
    auto s = svc_.db().db_session_cls()();
    auto user = [&](const std::string& name, bool admin) {
      auto u = m::make<m::BuiltinUser>();
      u->set_username(name);
      u->set_admin(admin);
      s.add(u);
      return u;
    };
    auto admin = user("admin", true);
    auto member = user("member", false);
    auto stranger = user("stranger", false);
    auto group = m::make<m::Group>();
    group->set_name("bench group");
    s.add(group);
    auto membership = m::make<m::GroupMember>();
    membership->set_group(group);
    membership->set_user(member);
    s.add(membership);
    // Spread the member's labs over the whole list, so the filter walks all of it.
    for (int i = 0; i < kLabs; ++i) {
      auto lab = m::make<m::Lab>();
      lab->set_title("lab " + std::to_string(i));
      const bool owned = i % 20 == 0 && i / 20 < kOwnedByMember;
      const bool shared = i % 20 == 10 && i / 20 < kSharedWithMember;
      lab->set_owner(owned ? member : stranger);
      s.add(lab);
      if (shared) {
        auto assoc = m::make<m::LabGroupAssociation>();
        assoc->set_lab(lab);
        assoc->set_group(group);
        assoc->set_write(false);
        s.add(assoc);
      }
    }
    s.commit();
    tokens_.ids["admin-token"] = admin->id();
    tokens_.ids["member-token"] = member->id();
  }

  std::string build_big_lab() {
    auto s = svc_.db().db_session_cls()();
    auto& ctl = svc_.ctl();
    auto lab = ctl.create_lab(s, oc::Dict{{"title", "big"}, {"owner", tokens_.ids.at("admin-token")}});
    auto def = svc_.nd().get_definition("linux_server");
    std::vector<std::shared_ptr<m::Interface>> ifaces;
    for (int i = 0; i < 1000; ++i) {
      auto node = ctl._create_node(s, *lab, *def, oc::Dict{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}});
      for (int k = 0; k < 4; ++k)
        ifaces.push_back(ctl._create_interface(s, *lab, *node, oc::Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}}));
    }
    for (int l = 0; l < 1500; ++l) {
      const auto a = static_cast<std::size_t>(l) * 2;
      ctl._create_link(s, *lab, *ifaces[(a + 1) % ifaces.size()], *ifaces[(a + 2) % ifaces.size()], std::nullopt);
    }
    s.commit();
    return lab->id();
  }

  oc::system_admin::UserRoleManager roles_;
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{
      {.name = "labs-bench", .fast_sync = true, .log_level = oc::common::LogLevel::kCritical}};
  std::string big_lab_;
};

LabsBenchService& labs_bench_service() {
  static LabsBenchService s;
  return s;
}

// A GET on the kept-alive connection. Seconds taken; the reply body's size through `bytes`, or -1
// when the status is not 200.
double GetOk(service_bench::KeepAliveClient& client, const std::string& target, const std::string& token,
             std::size_t& bytes) {
  unsigned status = 0;
  const double took = client.send(http::verb::get, target, token, "", status, bytes);
  if (status != 200) bytes = static_cast<std::size_t>(-1);
  return took;
}

void BM_TopologyOverHttpVsInProcess(benchmark::State& state) {
  LabsBenchService& svc = labs_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  const std::string target = "/api/v0/labs/" + svc.big_lab() + "/topology";
  auto in_process = [&svc]() {
    const auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(
        svc.io(),
        [&svc]() -> asio::awaitable<std::size_t> {
          auto session = svc.db().db_session_cls()();
          oc::Dict d = co_await svc.frontdesk().get_lab_topology(session, svc.big_lab(), svc.admin_id());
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
    for (int i = 0; i < kTopologyRounds; ++i) {
      http_s.push_back(GetOk(client, target, "admin-token", bytes));
      if (bytes == static_cast<std::size_t>(-1)) {
        state.SkipWithError("topology request failed");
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
BENCHMARK(BM_TopologyOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabListMemberVsAdministrator(benchmark::State& state) {
  LabsBenchService& svc = labs_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  for (auto _ : state) {
    std::vector<double> member_s, admin_s;
    std::size_t member_bytes = 0, admin_bytes = 0;
    for (int i = 0; i < kListRounds; ++i) {
      member_s.push_back(GetOk(client, "/api/v0/labs", "member-token", member_bytes));
      admin_s.push_back(GetOk(client, "/api/v0/labs?show_all=true", "admin-token", admin_bytes));
      if (member_bytes == static_cast<std::size_t>(-1) || admin_bytes == static_cast<std::size_t>(-1)) {
        state.SkipWithError("list request failed");
        return;
      }
    }
    // Each id is 36 characters, quoted, with a comma: 39 bytes.
    state.counters["member_labs"] = static_cast<double>(member_bytes + 1) / 39;
    state.counters["admin_labs"] = static_cast<double>(admin_bytes + 1) / 39;
    state.counters["member_p50_us"] = service_bench::percentile(member_s, 0.5) * 1e6;
    state.counters["member_p99_us"] = service_bench::percentile(member_s, 0.99) * 1e6;
    state.counters["admin_p50_us"] = service_bench::percentile(admin_s, 0.5) * 1e6;
    state.counters["admin_p99_us"] = service_bench::percentile(admin_s, 0.99) * 1e6;
    state.counters["member_x_admin_p50"] = service_bench::percentile(member_s, 0.5) / service_bench::percentile(admin_s, 0.5);
  }
}
BENCHMARK(BM_LabListMemberVsAdministrator)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
