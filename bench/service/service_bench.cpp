// (a) 1,000 concurrent keep-alive connections, each sending light authenticated requests
//     (GET /api/v0/authok through the whole pipeline: token resolver, session, reply) for a
//     bounded time, beside the same load on a static route of the same server that replies a
//     fixed body with no authentication and no session. Both run in each repetition; the
//     counters give requests per second and p50/p99 latency, and the ratio of the two.
// (b) The pipeline's cost alone: the console directory asked in-process from Frontdesk on the
//     controller loop, against the same operation over HTTP from one client, one at a time.
//
// The server runs as the service does: one io_context on one thread (the controller loop). The
// load generator is coroutines on Beast over a second io_context on its own thread, so the run
// uses two cores. Every load loop is bounded by a request count and a deadline.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/service/bench_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace oc = orvek_core;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr auto kLoadTime = 2s;
constexpr std::int64_t kMaxRequestsPerConnection = 100000;

// The service's modules and server on one loop thread, with a static route beside the API.
class Service {
 public:
  Service() {
    svc_.make_controller();
    svc_.serve({}, tokens_, [](pkg::net::Router& router) {
      router.Handle(http::verb::get, "/static", [](const pkg::net::RequestContext&, pkg::net::Response& res) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = "\"OK\"";
      }).NoLog();
    });
  }
  std::uint16_t port() const { return svc_.port(); }
  asio::io_context& io() { return svc_.io(); }
  frontdesk::Frontdesk& frontdesk() { return svc_.frontdesk(); }
  oc::db::DbHandler& db() { return svc_.db(); }

 private:
  // Both ends of 1,000 connections live in this process: raised before anything is opened.
  static bool RaiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return true;
  }
  [[maybe_unused]] bool limit_raised_ = RaiseFileLimit();
  service_bench::TokenMap tokens_ = [] {
    service_bench::TokenMap t;
    t.ids["bench-token"] = "00000000-0000-4000-8000-000000000001";
    return t;
  }();
  service_bench::BenchService svc_{{.name = "service-bench"}};
};

Service& TheService() {
  static Service s;
  return s;
}

struct LoadResult {
  std::int64_t requests = 0;
  std::int64_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

// One keep-alive connection sending `target` until the deadline.
asio::awaitable<void> Client(std::uint16_t port, std::string target, bool auth,
                             std::chrono::steady_clock::time_point deadline, std::vector<double>& lat,
                             std::int64_t& requests, std::int64_t& failures) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ++failures;
    co_return;
  }
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (auth) req.set(http::field::authorization, "Bearer bench-token");
  beast::flat_buffer buf;
  for (std::int64_t i = 0; i < kMaxRequestsPerConnection && std::chrono::steady_clock::now() < deadline; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res;
    co_await http::async_read(sock, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || res.result_int() != 200) {
      ++failures;
      break;
    }
    // The first exchange also waits for the server to accept the connection (1,000 arrive at
    // once); it is counted as a request but kept out of the latencies.
    if (i > 0) lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    ++requests;
  }
  sock.close(ec);
}

LoadResult RunLoad(const std::string& target, bool auth) {
  asio::io_context io{1};
  std::vector<std::vector<double>> lat(kConnections);
  std::int64_t failures = 0;
  std::int64_t requests = 0;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kLoadTime;
  for (int i = 0; i < kConnections; ++i)
    asio::co_spawn(io, Client(TheService().port(), target, auth, deadline, lat[static_cast<std::size_t>(i)], requests, failures),
                   [](std::exception_ptr) {});
  io.run_for(kLoadTime + 20s);
  LoadResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.failures = failures;
  for (auto& l : lat) r.latencies_us.insert(r.latencies_us.end(), l.begin(), l.end());
  r.requests = requests;
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto idx = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[idx];
}

void BM_ThousandConnections(benchmark::State& state) {
  for (auto _ : state) {
    LoadResult piped = RunLoad("/api/v0/authok", true);
    LoadResult bare = RunLoad("/static", false);
    const double piped_rps = static_cast<double>(piped.requests) / piped.seconds;
    const double bare_rps = static_cast<double>(bare.requests) / bare.seconds;
    state.counters["authok_rps"] = piped_rps;
    state.counters["authok_p50_us"] = Percentile(piped.latencies_us, 0.50);
    state.counters["authok_p99_us"] = Percentile(piped.latencies_us, 0.99);
    state.counters["static_rps"] = bare_rps;
    state.counters["static_p50_us"] = Percentile(bare.latencies_us, 0.50);
    state.counters["static_p99_us"] = Percentile(bare.latencies_us, 0.99);
    state.counters["rps_ratio_authok_to_static"] = bare_rps > 0 ? piped_rps / bare_rps : 0;
    state.counters["failures"] = static_cast<double>(piped.failures + bare.failures);
  }
}
BENCHMARK(BM_ThousandConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Frontdesk call made on the controller loop, as a handler would, without HTTP.
void BM_FrontdeskInProcess(benchmark::State& state) {
  Service& svc = TheService();
  for (auto _ : state) {
    auto fut = asio::co_spawn(
        svc.io(),
        [&svc]() -> asio::awaitable<oc::Dict> {
          auto session = svc.db().db_session_cls()();
          oc::Dict d = co_await svc.frontdesk().get_consoles_for_ttyplex(session, std::nullopt);
          session.commit();
          co_return d;
        },
        asio::use_future);
    benchmark::DoNotOptimize(fut.get());
  }
}
BENCHMARK(BM_FrontdeskInProcess)->UseRealTime();

// The same operation through the whole pipeline over one keep-alive connection.
void BM_FrontdeskOverHttp(benchmark::State& state) {
  Service& svc = TheService();
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  http::request<http::empty_body> req{http::verb::get, "/api/internal/consoles", 11};
  req.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buf;
  for (auto _ : state) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200) state.SkipWithError("consoles request failed");
  }
}
BENCHMARK(BM_FrontdeskOverHttp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
