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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "frontdesk/frontdesk.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/user_roles.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "service/api/api_error.h"
#include "service/api/pipeline.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace oc = orvek_core;
namespace m = orvek_core::models;
using asio::ip::tcp;

constexpr int kNodes = 1000;
constexpr int kListRounds = 40;
constexpr const char* kDefinition = "linux_server";

class ElementsBenchTokens : public service::api::AuthResolver {
 public:
  std::string admin_id;
  oc::common::Awaitable<std::string> resolve(oc::db::Session&, std::string token) override {
    if (token == "admin-token") co_return admin_id;
    throw service::api::Unauthorized("Invalid token");
  }
};

class ElementsBenchService {
 public:
  ElementsBenchService() {
    pkg::kit::log::SetVerbosity(0);
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kError);
    oc::common::set_level(oc::common::LogLevel::kCritical);
    dir_ = fs::temp_directory_path() / ("elements-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    db_ = std::make_unique<oc::db::DbHandler>((dir_ / "controller.db").string(),
                                              oc::db::GraphOptions{.synchronous_full = false});
    {
      auto s = db_->db_session_cls()();
      auto admin = m::make<m::BuiltinUser>();
      admin->set_username("admin");
      admin->set_admin(true);
      s.add(admin);
      s.commit();
      tokens_.admin_id = admin->id();
    }
    ctl_ = std::make_unique<oc::controller::CoreController>(io_.get_executor(), nd_, core_driver_, monitor_, *db_,
                                                            nullptr, nullptr, "0a:1b:2c");
    big_lab_ = new_lab("listed");
    {
      auto s = db_->db_session_cls()();
      auto lab = s.get<m::Lab>(big_lab_);
      auto def = nd_.get_definition(kDefinition);
      for (int i = 0; i < kNodes; ++i) {
        auto node = ctl_->_create_node(s, *lab, *def,
                                       oc::Dict{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}});
        for (int k = 0; k < 2; ++k)
          ctl_->_create_interface(s, *lab, *node, oc::Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
      }
      s.commit();
    }
    admin_.user_role_manager = &roles_;
    fd_ = std::make_unique<frontdesk::Frontdesk>(*ctl_, nd_, monitor_, admin_, db_.get());
    peer_ = std::make_unique<service::api::PeerCheck>([] { return std::optional<std::string>(); });
    auto ctx = std::make_shared<service::api::PipelineContext>();
    ctx->executor = io_.get_executor();
    ctx->db = db_.get();
    ctx->frontdesk = fd_.get();
    ctx->resolver = &tokens_;
    ctx->peer_check = peer_.get();
    ctx->schemas = &service::api::SchemaRegistry::builtin();
    service::api::add_routes(router_, service::api::routes(), ctx);
    router_.SetRequestLogger({});
    server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.executor = io_.get_executor()});
    port_ = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server_->Start();
    loop_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~ElementsBenchService() {
    server_->Stop();
    io_.stop();
    loop_.join();
    server_.reset();
    fd_.reset();
    ctl_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // A new empty lab of the administrator, made on the controller loop once it runs.
  std::string new_lab(const std::string& title) {
    auto make = [this, title] {
      auto s = db_->db_session_cls()();
      auto lab = ctl_->create_lab(s, oc::Dict{{"title", title}, {"owner", tokens_.admin_id}});
      s.commit();
      return lab->id();
    };
    if (!loop_.joinable()) return make();
    return asio::co_spawn(io_, [make]() -> asio::awaitable<std::string> { co_return make(); }, asio::use_future)
        .get();
  }

  // Seconds of each of kNodes calls of _create_node into a new lab, each committed, on the loop.
  std::vector<double> create_in_process() {
    const std::string lab_id = new_lab("in-process");
    return asio::co_spawn(
               io_,
               [this, lab_id]() -> asio::awaitable<std::vector<double>> {
                 auto s = db_->db_session_cls()();
                 auto lab = s.get<m::Lab>(lab_id);
                 auto def = nd_.get_definition(kDefinition);
                 std::vector<double> took;
                 took.reserve(kNodes);
                 for (int i = 0; i < kNodes; ++i) {
                   const auto t0 = std::chrono::steady_clock::now();
                   ctl_->_create_node(s, *lab, *def, oc::Dict{{"label", "made-" + std::to_string(i)}, {"x", i}});
                   s.commit();
                   took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                 }
                 co_return took;
               },
               asio::use_future)
        .get();
  }

  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }
  frontdesk::Frontdesk& frontdesk() { return *fd_; }
  oc::db::DbHandler& db() { return *db_; }
  const std::string& big_lab() const { return big_lab_; }
  const std::string& admin_id() const { return tokens_.admin_id; }

 private:
  asio::io_context io_{1};
  fs::path dir_;
  oc::node_definitions::NodeDefinitionManager nd_;
  oc::boot_progress::BootProgressMonitor monitor_{nd_};
  oc::core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  std::unique_ptr<oc::db::DbHandler> db_;
  std::unique_ptr<oc::controller::CoreController> ctl_;
  oc::system_admin::UserRoleManager roles_;
  oc::system_admin::CentralAdminManager admin_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
  ElementsBenchTokens tokens_;
  std::unique_ptr<service::api::PeerCheck> peer_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  std::thread loop_;
  std::string big_lab_;
};

ElementsBenchService& elements_bench_service() {
  static ElementsBenchService s;
  return s;
}

double elements_percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One keep-alive connection, requests sent one at a time.
class ElementsBenchClient {
 public:
  explicit ElementsBenchClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Seconds taken; the status and the reply body's size through the out parameters.
  double send(http::verb method, const std::string& target, const std::string& body, unsigned& status,
              std::size_t& bytes) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer admin-token");
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    const auto t0 = std::chrono::steady_clock::now();
    http::write(sock_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock_, buf_, parser);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    status = parser.get().result_int();
    bytes = parser.get().body().size();
    return took;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

void BM_NodeRecordsOverHttpVsInProcess(benchmark::State& state) {
  ElementsBenchService& svc = elements_bench_service();
  ElementsBenchClient client(svc.port());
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
      http_s.push_back(client.send(http::verb::get, target, "", status, bytes));
      if (status != 200) {
        state.SkipWithError("node list request failed");
        return;
      }
      local_s.push_back(in_process());
    }
    state.counters["http_p50_ms"] = elements_percentile(http_s, 0.5) * 1e3;
    state.counters["http_p99_ms"] = elements_percentile(http_s, 0.99) * 1e3;
    state.counters["inproc_p50_ms"] = elements_percentile(local_s, 0.5) * 1e3;
    state.counters["inproc_p99_ms"] = elements_percentile(local_s, 0.99) * 1e3;
    state.counters["http_x_inproc_p50"] = elements_percentile(http_s, 0.5) / elements_percentile(local_s, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_NodeRecordsOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeCreationOverHttpVsInProcess(benchmark::State& state) {
  ElementsBenchService& svc = elements_bench_service();
  ElementsBenchClient client(svc.port());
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
      http_s.push_back(client.send(http::verb::post, target, body, status, bytes));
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
    const double http_p50 = elements_percentile(http_s, 0.5), local_p50 = elements_percentile(local_s, 0.5);
    state.counters["http_total_ms"] = http_total * 1e3;
    state.counters["http_p50_us"] = http_p50 * 1e6;
    state.counters["http_p99_us"] = elements_percentile(http_s, 0.99) * 1e6;
    state.counters["inproc_total_ms"] = local_total * 1e3;
    state.counters["inproc_p50_us"] = local_p50 * 1e6;
    state.counters["inproc_p99_us"] = elements_percentile(local_s, 0.99) * 1e6;
    state.counters["overhead_p50_us"] = (http_p50 - local_p50) * 1e6;
    state.counters["http_x_inproc_p50"] = http_p50 / local_p50;
    state.counters["record_bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_NodeCreationOverHttpVsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
