// The key maps and the system archive through the whole request pipeline, each beside an
// in-process baseline of the same run:
// (a) GET /api/v0/keys/console with 1,000 running nodes in 200 labs, for a user who may access
//     20 labs and for an administrator with show_all, against the controller's own map made on
//     the loop (per-call times and their ratios);
// (b) GET /api/v0/system_archive of 100 labs shared by 10 users, against 100 in-process topology
//     calls (time, and the peak resident memory each adds, measured by resetting the peak):
//     streamed as it is written (HTTP/1.1), and gathered whole first (HTTP/1.0, where no
//     streamed reply is offered: the reply as it was before the archive streamed), with a
//     digest of both bodies to show they are the same bytes. The client reads the body in
//     pieces and keeps none of it, so the peak is the service's.
//
// The service part runs as controllerd does: one io_context on one thread; the client is a
// blocking Beast socket on the bench thread. Every loop is bounded in count.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace oc = orvek_core;
namespace m = orvek_core::models;
using asio::ip::tcp;

constexpr int kKeyLabs = 200, kKeyNodesPerLab = 5, kUserLabs = 20;
constexpr int kArchiveLabs = 100, kArchiveNodesPerLab = 5;
// Users sharing every archive lab: 10, or ORVEK_BENCH_ARCHIVE_USERS (1..1000) to see how the
// peak follows the archive's size.
int ArchiveUsers() {
  const char* v = std::getenv("ORVEK_BENCH_ARCHIVE_USERS");
  const int n = v != nullptr ? std::atoi(v) : 10;
  return n >= 1 && n <= 1000 ? n : 10;
}
constexpr int kCalls = 30;

class Service {
 public:
  Service() {
    svc_.make_controller();
    Populate();
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    admin.user_management = &users_;
    svc_.serve(admin, tokens_);
  }

  // Runs `fn(session)` on the loop and waits for it.
  template <class F>
  auto OnLoop(F fn) {
    return asio::co_spawn(
               svc_.io(),
               [this, fn]() -> asio::awaitable<oc::Dict> {
                 auto session = svc_.db().db_session_cls()();
                 co_return co_await fn(session);
               },
               asio::use_future)
        .get();
  }
  // One GET over a fresh connection; the reply body's size, or -1.
  long Get(const std::string& target, const std::string& token) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), svc_.port()});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    http::read(sock, buf, parser);
    auto& res = parser.get();
    return res.result_int() == 200 ? static_cast<long>(res.body().size()) : -1;
  }

  // One GET over a fresh connection whose body is read in pieces and kept nowhere: its size
  // and FNV-1a digest, or size -1.
  struct Fetched {
    long bytes = -1;
    std::uint64_t digest = 14695981039346656037ull;
  };
  Fetched Fetch(const std::string& target, const std::string& token, unsigned version) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), svc_.port()});
    http::request<http::empty_body> req{http::verb::get, target, version};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(sock, buf, parser);
    if (parser.get().result_int() != 200) return {};
    Fetched out;
    out.bytes = 0;
    std::vector<char> piece(256 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec && ec != http::error::need_buffer) return {};
      const std::size_t n = piece.size() - parser.get().body().size;
      for (std::size_t i = 0; i < n; ++i) out.digest = (out.digest ^ static_cast<unsigned char>(piece[i])) * 1099511628211ull;
      out.bytes += static_cast<long>(n);
    }
    return out;
  }

  oc::controller::CoreController& ctl() { return svc_.ctl(); }
  std::vector<std::string> archive_lab_ids;

 private:
  void Populate() {
    auto s = svc_.db().db_session_cls()();
    auto& ctl = svc_.ctl();
    auto user = [&](const std::string& name, bool admin) {
      auto u = m::make<m::BuiltinUser>();
      u->set_username(name);
      u->set_admin(admin);
      s.add(u);
      tokens_.ids[name + "-token"] = u->id();
      return u;
    };
    auto admin = user("admin", true);
    auto some = user("user", false);
    auto def = svc_.nd().get_definition("linux_server");
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("compute-1");
    host->set_server_address("192.0.2.1");
    s.add(host);
    std::vector<std::shared_ptr<m::Node>> running;
    for (int l = 0; l < kKeyLabs; ++l) {
      auto lab = ctl.create_lab(s, oc::Dict{{"title", "keys " + std::to_string(l)}});
      lab->set_owner(l < kUserLabs ? some : admin);
      for (int n = 0; n < kKeyNodesPerLab; ++n) {
        auto node = ctl._create_node(s, *lab, *def, oc::Dict{{"label", "n" + std::to_string(n)}});
        auto dep = m::make<m::NodeDeployment>();
        dep->set_compute(host);
        node->set_deployment(dep);
        auto dev = m::make<m::SerialDevice>();
        dev->set_device_number(0);
        dev->set_console_key(fmt::format("{:08x}-0000-4000-8000-{:012x}", l, n));
        dev->set_node_deployment(dep);
        running.push_back(node);
      }
    }
    // The users of one group that every archive lab is shared with.
    auto group = m::make<m::Group>();
    group->set_name("everyone");
    s.add(group);
    for (int u = 0, users = ArchiveUsers(); u < users; ++u) {
      auto member = m::make<m::GroupMember>();
      member->set_group(group);
      member->set_user(user("member" + std::to_string(u), false));
      s.add(member);
    }
    for (int l = 0; l < kArchiveLabs; ++l) {
      auto lab = ctl.create_lab(s, oc::Dict{{"title", "archive " + std::to_string(l)}});
      lab->set_owner(admin);
      auto share = m::make<m::LabGroupAssociation>();
      share->set_lab(lab);
      share->set_group(group);
      share->set_write(false);
      s.add(share);
      for (int n = 0; n < kArchiveNodesPerLab; ++n) {
        auto node = ctl._create_node(s, *lab, *def, oc::Dict{{"label", "n" + std::to_string(n)}});
        ctl._create_interface(s, *lab, *node, oc::Dict{{"label", "eth0"}, {"slot", 0}});
      }
      archive_lab_ids.push_back(lab->id());
    }
    s.commit();
    for (const auto& n : running) ctl._force_node_transition(*n, oc::controller::NodeState::STARTED);
  }

  oc::system_admin::UserRoleManager roles_;
  oc::system_admin::PasswordHasher hasher_{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  oc::system_admin::UserManagement users_{hasher_};
  service_bench::TokenMap tokens_;
  service_bench::BenchService svc_{{.name = "frontdesk-bench", .log_level = oc::common::LogLevel::kError}};
};

Service& TheService() {
  static Service s;
  return s;
}

template <class F>
double MicrosPerCall(F fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kCalls;
}

void BM_ConsoleKeys(benchmark::State& state) {
  Service& svc = TheService();
  for (auto _ : state) {
    long user_bytes = 0, admin_bytes = 0;
    std::size_t entries = 0;
    const double map_us = MicrosPerCall([&] {
      entries = svc.OnLoop([&svc](oc::db::Session& s) -> asio::awaitable<oc::Dict> {
                     co_return svc.ctl().get_all_console_keys(s);
                   }).size();
    });
    const double user_us = MicrosPerCall([&] { user_bytes = svc.Get("/api/v0/keys/console", "user-token"); });
    const double admin_us =
        MicrosPerCall([&] { admin_bytes = svc.Get("/api/v0/keys/console?show_all=True", "admin-token"); });
    if (user_bytes < 0 || admin_bytes < 0 || entries != kKeyLabs * kKeyNodesPerLab)
      state.SkipWithError("key request failed");
    state.counters["map_us"] = map_us;
    state.counters["user_http_us"] = user_us;
    state.counters["admin_show_all_http_us"] = admin_us;
    state.counters["ratio_user_to_map"] = user_us / map_us;
    state.counters["ratio_admin_to_map"] = admin_us / map_us;
    state.counters["user_reply_bytes"] = static_cast<double>(user_bytes);
    state.counters["admin_reply_bytes"] = static_cast<double>(admin_bytes);
  }
}
BENCHMARK(BM_ConsoleKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The archive fetched with HTTP/1.1 (streamed) or 1.0 (gathered whole first, as every reply
// was before), after the same in-process baseline. Run the two in separate processes
// (--benchmark_filter) for peaks that do not share a warmed allocator; each also fetches the
// other form, unmeasured, to compare the bytes.
void ArchiveRun(benchmark::State& state, unsigned version) {
  Service& svc = TheService();
  for (auto _ : state) {
    service_bench::reset_peak_rss();
    const long base_before = service_bench::peak_rss_kb();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t docs = 0;
    svc.OnLoop([&svc, &docs](oc::db::Session& s) -> asio::awaitable<oc::Dict> {
      for (const auto& id : svc.archive_lab_ids) {
        oc::Dict d = svc.ctl().get_lab_as_dict(s, id, false, true, false, std::nullopt);
        docs += d.size();
      }
      co_return oc::Dict();
    });
    const double base_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long base_peak = service_bench::peak_rss_kb() - base_before;
    service_bench::reset_peak_rss();
    const long before = service_bench::peak_rss_kb();
    const auto t1 = std::chrono::steady_clock::now();
    const auto fetched = svc.Fetch("/api/v0/system_archive", "admin-token", version);
    const double archive_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    const long archive_peak = service_bench::peak_rss_kb() - before;
    const auto other = svc.Fetch("/api/v0/system_archive", "admin-token", version == 11 ? 10 : 11);
    if (fetched.bytes < 0 || other.bytes < 0 || docs == 0) state.SkipWithError("archive request failed");
    state.counters["topology_calls_ms"] = base_ms;
    state.counters["archive_http_ms"] = archive_ms;
    state.counters["ratio_archive_to_calls"] = archive_ms / base_ms;
    state.counters["archive_bytes"] = static_cast<double>(fetched.bytes);
    state.counters["topology_calls_peak_rss_kb"] = static_cast<double>(base_peak);
    state.counters["archive_peak_rss_kb"] = static_cast<double>(archive_peak);
    state.counters["same_bytes"] = fetched.bytes == other.bytes && fetched.digest == other.digest ? 1 : 0;
  }
}
void BM_SystemArchive(benchmark::State& state) { ArchiveRun(state, 11); }
void BM_SystemArchiveGathered(benchmark::State& state) { ArchiveRun(state, 10); }
BENCHMARK(BM_SystemArchive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemArchiveGathered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
