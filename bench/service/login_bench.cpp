// Logins against the password hashing pool, measured beside a baseline of the same run:
// (a) logins per second of 8 concurrent HTTP clients (POST /api/v0/auth_extended through the whole
//     pipeline) against verify calls made directly on the same hashing pool, 16 at a time;
// (b) the latency of a light request (GET /api/v0/authok) while 20 logins are in flight, against
//     the same with no login running: hashing must not stall the controller loop;
// (c), (d) and (e) below.
//
// The service part runs as controllerd does: one io_context on one thread, the hashing pool of two
// threads; clients are Beast coroutines on a second io_context. Hash limits are libsodium's
// INTERACTIVE ones (64 MiB), not the service's MODERATE default, to keep the run short on a shared
// machine; the ratios are what the benchmark reports. Every loop is bounded in count.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"
#include "pkg/kit/spawn.h"
#include "service/accounts.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace oc = orvek_core;
using asio::ip::tcp;

constexpr const char* kPassword = "bench-password-1";

class LoginService {
 public:
  // `users` more accounts "bench-0", "bench-1"... share the password of "bench".
  LoginService(oc::system_admin::PasswordHashOptions hash, int users) {
    accounts_ = std::make_unique<service::Accounts>(
        service::AccountOptions{.hash = hash, .admin_secret_file = {}, .token_lifetime_override = {}});
    {
      auto s = svc_->db().db_session_cls()();
      accounts_->user_management().create_admin_user(s, "bench", kPassword);
      auto token_user = s.all<oc::models::BuiltinUser>().front();
      token_ = accounts_->user_management().issue_token(s, *token_user);
      hash_ = *token_user->password_hash();
      for (int i = 0; i < users; ++i) {
        auto u = oc::models::make<oc::models::BuiltinUser>();
        u->set_username("bench-" + std::to_string(i));
        u->set_password_hash(hash_);
        s.add(u);
      }
      s.commit();
    }
    svc_->make_controller();
    oc::system_admin::CentralAdminManager admin;
    admin.user_management = &accounts_->user_management();
    admin.user_role_manager = &accounts_->roles();
    svc_->serve(admin, accounts_->resolver());
  }
  ~LoginService() {
    // The service goes first: nothing may call into the accounts once they go.
    svc_.reset();
    accounts_.reset();
  }
  std::uint16_t port() const { return svc_->port(); }
  asio::io_context& io() { return svc_->io(); }
  oc::db::DbHandler& db() { return svc_->db(); }
  service::Accounts& accounts() { return *accounts_; }
  const std::string& token() const { return token_; }
  const std::string& hash() const { return hash_; }

 private:
  std::unique_ptr<service::Accounts> accounts_;
  std::unique_ptr<service_bench::BenchService> svc_ =
      std::make_unique<service_bench::BenchService>(service_bench::BenchService::Options{.name = "login-bench"});
  std::string token_, hash_;
};

LoginService& TheService() {
  // Concurrent clients log in as accounts of their own: the login gate holds only a few logins
  // of one account from one address at a time, and refuses the rest.
  static LoginService s({.opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE, .memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE,
                         .threads = 2, .max_pending = 64},
                        20);
  return s;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `count` requests on one keep-alive connection; latencies in microseconds.
asio::awaitable<void> Requests(std::uint16_t port, http::request<http::string_body> req, int count,
                               std::vector<double>* lat, int* failures) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ++*failures;
    co_return;
  }
  req.prepare_payload();
  beast::flat_buffer buf;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
    http::response<http::string_body> res;
    if (!ec) co_await http::async_read(sock, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || res.result_int() != 200) {
      ++*failures;
      co_return;
    }
    if (lat) lat->push_back(Seconds(t0) * 1e6);
  }
}

http::request<http::string_body> LoginRequest(const std::string& username = "bench") {
  http::request<http::string_body> req{http::verb::post, "/api/v0/auth_extended", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"username":")" + username + R"(","password":")" + kPassword + "\"}";
  return req;
}

http::request<http::string_body> AuthokRequest() {
  http::request<http::string_body> req{http::verb::get, "/api/v0/authok", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + TheService().token());
  return req;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_LoginsAgainstBareVerify(benchmark::State& state) {
  LoginService& svc = TheService();
  constexpr int kClients = 8, kPerClient = 2, kVerifies = kClients * kPerClient;
  for (auto _ : state) {
    // Baseline: the same number of verifies straight onto the pool, all queued at once.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> verifies;
    for (int i = 0; i < kVerifies; ++i)
      verifies.push_back(asio::co_spawn(svc.io(), svc.accounts().user_management().hasher().verify(svc.hash(), kPassword),
                                        asio::use_future));
    for (auto& f : verifies) f.get();
    const double verify_rate = kVerifies / Seconds(t0);

    asio::io_context clients;
    int failures = 0;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i)
      asio::co_spawn(clients, Requests(svc.port(), LoginRequest("bench-" + std::to_string(i)), kPerClient, nullptr, &failures),
                     pkg::kit::LogFailure("bench client"));
    clients.run_for(std::chrono::seconds(120));
    const double login_rate = kVerifies / Seconds(t0);
    state.counters["verifies_per_s"] = verify_rate;
    state.counters["logins_per_s"] = login_rate;
    state.counters["ratio_logins_to_verifies"] = login_rate / verify_rate;
    state.counters["failures"] = failures;
  }
}
BENCHMARK(BM_LoginsAgainstBareVerify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuthokLatencyWhileLoggingIn(benchmark::State& state) {
  LoginService& svc = TheService();
  constexpr int kProbes = 200, kLogins = 20;
  for (auto _ : state) {
    std::vector<double> idle, busy;
    int failures = 0;
    {
      asio::io_context clients;
      asio::co_spawn(clients, Requests(svc.port(), AuthokRequest(), kProbes, &idle, &failures), pkg::kit::LogFailure("bench client"));
      clients.run_for(std::chrono::seconds(60));
    }
    {
      asio::io_context clients;
      for (int i = 0; i < kLogins; ++i)
        asio::co_spawn(clients, Requests(svc.port(), LoginRequest("bench-" + std::to_string(i)), 1, nullptr, &failures),
                       pkg::kit::LogFailure("bench client"));
      // The probes start once the logins are queued on the pool and run while they are hashed.
      asio::co_spawn(clients, Requests(svc.port(), AuthokRequest(), kProbes, &busy, &failures), pkg::kit::LogFailure("bench client"));
      clients.run_for(std::chrono::seconds(120));
    }
    state.counters["idle_p50_us"] = Percentile(idle, 0.5);
    state.counters["idle_p99_us"] = Percentile(idle, 0.99);
    state.counters["busy_p50_us"] = Percentile(busy, 0.5);
    state.counters["busy_p99_us"] = Percentile(busy, 0.99);
    state.counters["p50_ratio_busy_to_idle"] = Percentile(busy, 0.5) / std::max(1.0, Percentile(idle, 0.5));
    state.counters["failures"] = failures;
  }
}
BENCHMARK(BM_AuthokLatencyWhileLoggingIn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wrong-password logins from `source` (a loopback address of its own) until `stop`, each on a
// new connection as a guessing script would; refusals (503) count like any answer.
asio::awaitable<void> Guesses(std::uint16_t port, std::string source, const bool* stop, int max, int* sent) {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::string_body> req{http::verb::post, "/api/v0/auth_extended", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"username":"bench","password":"not-the-password"})";
  req.prepare_payload();
  for (int i = 0; i < max && !*stop; ++i) {
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    sock.bind({asio::ip::make_address(source), 0}, ec);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec) co_await http::async_read(sock, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    ++*sent;
  }
}

// (c) The real user's login latency (20 logins in a row from 127.0.0.1) while 40 clients on
//     127.0.0.2 send wrong passwords as fast as they are answered, against the same logins with
//     no flood.
void BM_RealLoginDuringWrongPasswordFlood(benchmark::State& state) {
  LoginService& svc = TheService();
  constexpr int kLogins = 20, kFlooders = 40, kMaxGuesses = 2000;
  for (auto _ : state) {
    std::vector<double> quiet, flooded;
    int failures = 0;
    {
      asio::io_context clients;
      asio::co_spawn(clients, Requests(svc.port(), LoginRequest(), kLogins, &quiet, &failures),
                     pkg::kit::LogFailure("bench client"));
      clients.run_for(std::chrono::seconds(120));
    }
    int guesses = 0;
    {
      asio::io_context clients;
      bool stop = false;
      for (int i = 0; i < kFlooders; ++i)
        asio::co_spawn(clients, Guesses(svc.port(), "127.0.0.2", &stop, kMaxGuesses, &guesses),
                       pkg::kit::LogFailure("bench flooder"));
      // The real user starts once the flood is under way, and the flood stops when the user is done.
      asio::co_spawn(
          clients,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer settle(clients, std::chrono::milliseconds(500));
            co_await settle.async_wait(asio::use_awaitable);
            co_await Requests(svc.port(), LoginRequest(), kLogins, &flooded, &failures);
            stop = true;
          },
          pkg::kit::LogFailure("bench client"));
      clients.run_for(std::chrono::seconds(180));
    }
    state.counters["quiet_p50_ms"] = Percentile(quiet, 0.5) / 1000;
    state.counters["quiet_p99_ms"] = Percentile(quiet, 0.99) / 1000;
    state.counters["flood_p50_ms"] = Percentile(flooded, 0.5) / 1000;
    state.counters["flood_p99_ms"] = Percentile(flooded, 0.99) / 1000;
    state.counters["p99_ratio_flood_to_quiet"] = Percentile(flooded, 0.99) / std::max(1.0, Percentile(quiet, 0.99));
    state.counters["guesses_answered"] = guesses;
    state.counters["real_login_failures"] = failures;
  }
}
BENCHMARK(BM_RealLoginDuringWrongPasswordFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (d) An authenticated request (GET /api/v0/authok through the accounts' own token resolver) with
//     20,000 live tokens of 200 users in the database, against the same with only the probe's own
//     token: a lookup must not walk the token rows.
void BM_AuthokWithManyLiveTokens(benchmark::State& state) {
  LoginService& svc = TheService();
  constexpr int kProbes = 2000, kUsers = 200, kTokensPerUser = 100;
  for (auto _ : state) {
    auto probe = [&](std::vector<double>& lat) {
      service_bench::KeepAliveClient client(svc.port());
      unsigned status = 0;
      std::size_t bytes = 0;
      for (int i = 0; i < kProbes; ++i) {
        lat.push_back(client.send(http::verb::get, "/api/v0/authok", svc.token(), "", status, bytes) * 1e6);
        if (status != 200) state.SkipWithError("authok refused");
      }
    };
    std::vector<double> few, many;
    probe(few);
    // The tokens are made on the service's loop, where its database lives.
    asio::co_spawn(
        svc.io(),
        [&]() -> asio::awaitable<void> {
          auto s = svc.db().db_session_cls()();
          auto& um = svc.accounts().user_management();
          for (int u = 0; u < kUsers; ++u) {
            auto user = oc::models::make<oc::models::BuiltinUser>();
            user->set_username("token-user-" + std::to_string(u));
            s.add(user);
            for (int t = 0; t < kTokensPerUser; ++t) (void)um.issue_token(s, *user);
          }
          s.commit();
          co_return;
        },
        asio::use_future)
        .get();
    probe(many);
    state.counters["few_tokens_p50_us"] = Percentile(few, 0.5);
    state.counters["many_tokens_p50_us"] = Percentile(many, 0.5);
    state.counters["few_tokens_p99_us"] = Percentile(few, 0.99);
    state.counters["many_tokens_p99_us"] = Percentile(many, 0.99);
    state.counters["p50_ratio_many_to_few"] = Percentile(many, 0.5) / std::max(1.0, Percentile(few, 0.5));
    state.counters["p99_ratio_many_to_few"] = Percentile(many, 0.99) / std::max(1.0, Percentile(few, 0.99));
  }
}
BENCHMARK(BM_AuthokWithManyLiveTokens)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (e) Logins at the service's own hashing limits and pool, as controllerd starts them (no
//     -pwhash flags): logins per second and the process's peak resident memory for 1 client and
//     for 16 at once, each client on an account of its own so that no per-account bound refuses
//     it. The peak is counted from a reset at the start of each run; the RSS before it is the
//     service at rest. A third run has the 16 accounts' hashes stored at libsodium's MODERATE
//     limits (256 MiB, three passes: what the service made before) and one login each.
LoginService& ServiceAtDefaults() {
  static LoginService s({.threads = 2, .max_pending = 16}, 16);
  return s;
}

// Every "bench-N" account's stored hash becomes `hash`, on the service's loop, where its database lives.
void StoreHashOfClients(LoginService& svc, const std::string& hash) {
  asio::co_spawn(
      svc.io(),
      [&]() -> asio::awaitable<void> {
        auto s = svc.db().db_session_cls()();
        for (const auto& u : s.all<oc::models::BuiltinUser>())
          if (u->username().starts_with("bench-")) u->set_password_hash(hash);
        s.commit();
        co_return;
      },
      asio::use_future)
      .get();
}

void BM_LoginsAtServiceDefaults(benchmark::State& state) {
  LoginService& svc = ServiceAtDefaults();
  const auto& hash = svc.accounts().user_management().hasher().options();
  struct Run {
    double logins_per_s = 0, rest_mb = 0, peak_mb = 0;
    int failures = 0;
  };
  auto measure = [&](int clients, int per_client) {
    Run r;
    service_bench::reset_peak_rss();
    r.rest_mb = static_cast<double>(service_bench::peak_rss_kb()) / 1024;
    asio::io_context io;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
      asio::co_spawn(io, Requests(svc.port(), LoginRequest("bench-" + std::to_string(i)), per_client, nullptr, &r.failures),
                     pkg::kit::LogFailure("bench client"));
    io.run_for(std::chrono::seconds(300));
    r.logins_per_s = clients * per_client / Seconds(t0);
    r.peak_mb = static_cast<double>(service_bench::peak_rss_kb()) / 1024;
    return r;
  };
  for (auto _ : state) {
    const Run one = measure(1, 8);
    const Run many = measure(16, 4);
    char old_limits[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(old_limits, kPassword, std::strlen(kPassword), crypto_pwhash_OPSLIMIT_MODERATE,
                          crypto_pwhash_MEMLIMIT_MODERATE) != 0)
      state.SkipWithError("no memory for a MODERATE hash");
    StoreHashOfClients(svc, old_limits);
    const Run old = measure(16, 1);
    state.counters["hash_mem_MiB"] = static_cast<double>(hash.memlimit) / (1024 * 1024);
    state.counters["hash_passes"] = static_cast<double>(hash.opslimit);
    state.counters["c1_logins_per_s"] = one.logins_per_s;
    state.counters["c1_rest_rss_MB"] = one.rest_mb;
    state.counters["c1_peak_rss_MB"] = one.peak_mb;
    state.counters["c16_logins_per_s"] = many.logins_per_s;
    state.counters["c16_rest_rss_MB"] = many.rest_mb;
    state.counters["c16_peak_rss_MB"] = many.peak_mb;
    state.counters["ratio_c16_to_c1_logins"] = many.logins_per_s / one.logins_per_s;
    state.counters["ratio_c16_to_c1_peak_over_rest"] =
        (many.peak_mb - many.rest_mb) / std::max(1.0, one.peak_mb - one.rest_mb);
    state.counters["c16_old_logins_per_s"] = old.logins_per_s;
    state.counters["c16_old_peak_rss_MB"] = old.peak_mb;
    state.counters["failures"] = one.failures + many.failures + old.failures;
  }
}
BENCHMARK(BM_LoginsAtServiceDefaults)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
