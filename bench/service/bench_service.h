#pragma once
// The service as controllerd runs it, shared by the service benchmarks: the controller, Frontdesk
// and the REST pipeline on one io_context served by one loop thread, over a database file in a
// fresh directory that goes with the object.
//
// Built in three steps so that each benchmark can put its own rows and modules in between:
//   1. the constructor: quiet logs, the directory, the shipped definitions, the database file;
//   2. make_controller: the controller over the rows the file holds by then (it loads them);
//   3. serve: Frontdesk, the routes with the benchmark's token resolver, and the server started
//      on the loop thread.
// The destructor stops the server and the loop before anything they use goes. Objects the caller
// hands to serve (resolver, managers) must outlive this one: declare them before it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "frontdesk/frontdesk.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "service/api/api_error.h"
#include "service/api/pipeline.h"

namespace service_bench {

namespace oc = orvek_core;

class BenchService {
 public:
  struct Options {
    std::string name;  // of the temporary directory
    // The database without a full sync per commit, for benchmarks that seed many rows.
    bool fast_sync = false;
    // The controller's log level; none leaves it as it is.
    std::optional<oc::common::LogLevel> log_level;
    // The server's cap on request bodies; none leaves the server's default.
    std::optional<std::size_t> max_body_bytes;
  };

  explicit BenchService(const Options& options) {
    pkg::kit::log::SetVerbosity(0);
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kError);
    if (options.log_level) oc::common::set_level(*options.log_level);
    max_body_bytes_ = options.max_body_bytes;
    dir_ = std::filesystem::temp_directory_path() / (options.name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    db_ = std::make_unique<oc::db::DbHandler>(
        (dir_ / "controller.db").string(),
        oc::db::GraphOptions{.synchronous_full = !options.fast_sync});
  }
  ~BenchService() {
    if (server_) server_->Stop();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    reply_pool_.join();
    server_.reset();
    fd_.reset();
    ctl_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  oc::controller::CoreController& make_controller(
      std::optional<std::string> oui_prefix = std::nullopt) {
    ctl_ = std::make_unique<oc::controller::CoreController>(
        io_.get_executor(), nd_, core_driver_, monitor_, *db_, nullptr, nullptr,
        std::move(oui_prefix));
    return *ctl_;
  }

  // `extra` adds routes of the benchmark's own to the router before the server starts.
  void serve(const oc::system_admin::CentralAdminManager& admin,
             service::api::AuthResolver& resolver,
             const std::function<void(pkg::net::Router&)>& extra = {}) {
    admin_ = admin;
    fd_ = std::make_unique<frontdesk::Frontdesk>(*ctl_, nd_, monitor_, admin_, db_.get());
    peer_ = std::make_unique<service::api::PeerCheck>([] { return std::optional<std::string>(); });
    auto ctx = std::make_shared<service::api::PipelineContext>();
    ctx->executor = io_.get_executor();
    ctx->db = db_.get();
    ctx->frontdesk = fd_.get();
    ctx->resolver = &resolver;
    ctx->peer_check = peer_.get();
    ctx->schemas = &service::api::SchemaRegistry::builtin();
    ctx->reply_executor = reply_pool_.get_executor();
    service::api::add_routes(router_, service::api::routes(), ctx);
    router_.SetRequestLogger({});
    if (extra) extra(router_);
    pkg::net::ServerOptions server_options{.executor = io_.get_executor()};
    if (max_body_bytes_) server_options.max_body_bytes = *max_body_bytes_;
    server_ = std::make_unique<pkg::net::Server>(router_, std::move(server_options));
    port_ = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0")).port;
    server_->Start();
    loop_ = std::thread([this] {
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }

  std::uint16_t port() const { return port_; }
  // The database file's directory.
  const std::filesystem::path& dir() const { return dir_; }
  boost::asio::io_context& io() { return io_; }
  oc::db::DbHandler& db() { return *db_; }
  oc::node_definitions::NodeDefinitionManager& nd() { return nd_; }
  oc::controller::CoreController& ctl() { return *ctl_; }
  frontdesk::Frontdesk& frontdesk() { return *fd_; }

 private:
  boost::asio::io_context io_{1};
  // Large replies are written here as controllerd writes them: one thread per core but the loop's.
  boost::asio::thread_pool reply_pool_{std::max(3u, std::thread::hardware_concurrency()) - 1};
  std::filesystem::path dir_;
  oc::node_definitions::NodeDefinitionManager nd_;
  oc::boot_progress::BootProgressMonitor monitor_{nd_};
  oc::core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  std::unique_ptr<oc::db::DbHandler> db_;
  std::unique_ptr<oc::controller::CoreController> ctl_;
  oc::system_admin::CentralAdminManager admin_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
  std::unique_ptr<service::api::PeerCheck> peer_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::optional<std::size_t> max_body_bytes_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// The p-quantile (0..1) of the samples, the nearest rank rounded.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Peak resident memory (kB) of this process since the last reset_peak_rss.
inline long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
// The peak starts again from the present resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The benchmarks' logins: each bearer token names a user id; any other token is refused.
class TokenMap : public service::api::AuthResolver {
 public:
  std::map<std::string, std::string> ids;
  oc::common::Awaitable<std::string> resolve(oc::db::Session&, std::string token) override {
    auto it = ids.find(token);
    if (it == ids.end()) throw service::api::Unauthorized("Invalid token");
    co_return it->second;
  }
};

// An administrator account stored in `db`, logged in as `token`.
inline void add_administrator(oc::db::DbHandler& db, TokenMap& tokens, const std::string& token) {
  auto s = db.db_session_cls()();
  auto admin = oc::models::make<oc::models::BuiltinUser>();
  admin->set_username("admin");
  admin->set_admin(true);
  s.add(admin);
  s.commit();
  tokens.ids[token] = admin->id();
}

// One kept-alive connection to the service from the bench thread, so a request's time holds no
// connect.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Seconds taken; the status and the reply body's size through the out parameters.
  double send(boost::beast::http::verb method, const std::string& target, const std::string& token,
              const std::string& body, unsigned& status, std::size_t& bytes) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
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
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// GET `target` on one keep-alive connection until `count` are answered or `stop` is set; the
// latency of each in `lat` (seconds) when given, the answers counted in `done` when given. A
// refusal or a transport fault counts in `failures` and ends the connection.
inline boost::asio::awaitable<void> keep_asking(std::uint16_t port, std::string target, std::string token, int count,
                                                const std::atomic<bool>* stop, std::vector<double>* lat,
                                                std::atomic<int>* done, std::atomic<int>* failures) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ++*failures;
    co_return;
  }
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < count && !(stop && stop->load()); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (!ec) co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || parser.get().result_int() != 200) {
      ++*failures;
      co_return;
    }
    if (lat) lat->push_back(seconds_since(t0));
    if (done) ++*done;
  }
}

}  // namespace service_bench
