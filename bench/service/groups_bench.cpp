// The group list of the REST front: GET /api/v0/groups for a member of 5 of 2,000 groups (3
// members each) against the same request by an administrator, who gets every group without the
// membership filter. Both fetch and render-to-map every group in the service; the member's filter
// is one pass with no call per group, so its time stays at or below the administrator's (whose
// reply is 400 times larger): a ratio far above 1 would show a filter that grew a call per group.
//
// The server runs as the service does: one io_context on one thread (the controller loop); the
// client is a blocking Beast socket on the benchmark's thread. Every loop is bounded by a count.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace oc = orvek_core;
namespace m = orvek_core::models;
namespace http = boost::beast::http;

constexpr int kGroups = 2000;
constexpr int kMemberGroups = 5;
constexpr int kUsers = 100;
constexpr int kMembersPerGroup = 3;
constexpr int kRounds = 100;

class GroupsBenchService {
 public:
  GroupsBenchService() {
    seed();
    svc_.make_controller();
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    admin.user_management = &um_;
    svc_.serve(admin, tokens_);
  }
  std::uint16_t port() const { return svc_.port(); }

 private:
  void seed() {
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
    std::vector<std::shared_ptr<m::BuiltinUser>> others;
    for (int i = 0; i < kUsers; ++i) others.push_back(user("user-" + std::to_string(i), false));
    auto join = [&](const std::shared_ptr<m::Group>& g, const std::shared_ptr<m::BuiltinUser>& u) {
      auto mem = m::make<m::GroupMember>();
      mem->set_group(g);
      mem->set_user(u);
      s.add(mem);
    };
    // The member's groups are spread over the whole list, so the filter walks all of it.
    const int stride = kGroups / kMemberGroups;
    for (int i = 0; i < kGroups; ++i) {
      auto g = m::make<m::Group>();
      g->set_name("group-" + std::to_string(100000 + i));
      s.add(g);
      for (int k = 0; k < kMembersPerGroup; ++k) join(g, others[static_cast<std::size_t>((i + k) % kUsers)]);
      if (i % stride == stride / 2) join(g, member);
    }
    s.commit();
    tokens_.ids["admin-token"] = admin->id();
    tokens_.ids["member-token"] = member->id();
  }

  oc::system_admin::PasswordHasher hasher_{
      {.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  oc::system_admin::UserManagement um_{hasher_};
  oc::system_admin::UserRoleManager roles_;
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{{.name = "groups-bench", .fast_sync = true}};
};

GroupsBenchService& groups_bench_service() {
  static GroupsBenchService svc;
  return svc;
}

// Seconds of one GET; the reply size through `bytes`, or -1 when it was not a 200.
double GetOk(service_bench::KeepAliveClient& client, const std::string& token, std::size_t& bytes) {
  unsigned status = 0;
  const double took = client.send(http::verb::get, "/api/v0/groups", token, "", status, bytes);
  if (status != 200) bytes = static_cast<std::size_t>(-1);
  return took;
}

void BM_GroupListMemberVsAdministrator(benchmark::State& state) {
  GroupsBenchService& svc = groups_bench_service();
  service_bench::KeepAliveClient client(svc.port());
  for (auto _ : state) {
    std::vector<double> member_s, admin_s;
    std::size_t member_bytes = 0, admin_bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
      member_s.push_back(GetOk(client, "member-token", member_bytes));
      admin_s.push_back(GetOk(client, "admin-token", admin_bytes));
      if (member_bytes == static_cast<std::size_t>(-1) || admin_bytes == static_cast<std::size_t>(-1)) {
        state.SkipWithError("group list request failed");
        return;
      }
    }
    state.counters["member_reply_bytes"] = static_cast<double>(member_bytes);
    state.counters["admin_reply_bytes"] = static_cast<double>(admin_bytes);
    state.counters["member_p50_ms"] = service_bench::percentile(member_s, 0.5) * 1e3;
    state.counters["member_p99_ms"] = service_bench::percentile(member_s, 0.99) * 1e3;
    state.counters["admin_p50_ms"] = service_bench::percentile(admin_s, 0.5) * 1e3;
    state.counters["admin_p99_ms"] = service_bench::percentile(admin_s, 0.99) * 1e3;
    state.counters["member_x_admin_p50"] =
        service_bench::percentile(member_s, 0.5) / service_bench::percentile(admin_s, 0.5);
  }
}
BENCHMARK(BM_GroupListMemberVsAdministrator)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
