#include "service/controller_service.h"

#include <sched.h>
#include <sodium.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/external_connector_manager.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/http_server.h"
#include "orvek_drivers/testing/simulated_compute_host.h"
#include "service/connector_hosts.h"
#include "service/console_producer.h"
#include "service/heartbeat.h"
#include "service/mock_mode.h"
#include "remarkbox/remarkbox.h"

namespace service {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace oc = orvek_core;
namespace log = pkg::kit::log;

namespace {

// One reply writer per core the service may use besides the loop's own, at least two: the
// throughput of large replies grows with the cores, and the loop keeps one of them.
std::size_t reply_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(2, cpus - 1));
}

}  // namespace

// The HTTP server's own threads: they accept, read requests and write replies (a large reply is
// megabytes copied into its socket), so that the loop only runs the handlers.
constexpr int kHttpIoThreads = 2;

struct ControllerService::Impl {
  ServiceOptions opts;
  pkg::net::Router router;
  // Declared before the loop, so destroyed after it: a request whose handler was still under way
  // when the loop stopped holds its connection, which belongs to the server's own context and
  // must be let go into it while that context is there.
  std::unique_ptr<pkg::net::Server> server;
  asio::io_context io{1};
  // Large request bodies are parsed and checked here, off the loop (gone before the loop).
  asio::thread_pool parse_pool{2};
  // Large replies are written to text here, off the loop (gone before the loop).
  asio::thread_pool reply_pool{reply_threads()};
  // The memory the parses on parse_pool may take together (claimed on the loop).
  api::ParseGate parse_gate;
  // Gives freed memory back after large requests, on parse_pool.
  api::MemoryTrimmer trimmer{parse_pool.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  oc::node_definitions::NodeDefinitionManager nd_manager;
  std::unique_ptr<oc::boot_progress::BootProgressMonitor> monitor;
  std::unique_ptr<oc::core_driver::BaseDriverAccessor> core_driver;
  std::unique_ptr<StateLock> lock;
  std::optional<MockMode> mock;
  // Mock mode: the consoles of the simulated nodes, over the dispatcher.
  std::unique_ptr<ConsoleProducer> producer;
  std::unique_ptr<oc::db::DbHandler> db;
  std::unique_ptr<Accounts> accounts;
  oc::system_admin::TelemetryManager telemetry;
  oc::system_admin::SystemNoticeManager notices;
  oc::system_admin::ResourcePoolManager pools;
  // Syncs with the connector hosts' bridges (connect_connector_hosts).
  oc::system_admin::ExternalConnectorManager connectors;
  std::unique_ptr<oc::controller::CoreController> controller;
  oc::system_admin::CentralAdminManager admin;
  std::unique_ptr<remarkbox::Remarkbox> remarkbox;
  std::unique_ptr<frontdesk::Frontdesk> frontdesk;
  std::unique_ptr<api::PeerCheck> peer_check;
  std::shared_ptr<api::PipelineContext> pipeline = std::make_shared<api::PipelineContext>();
  std::unique_ptr<Heartbeat> heartbeat;
  std::vector<std::uint16_t> ports;
  std::once_flag stop_once;
  bool routes_added = false;
};

namespace {

void make_dir(const fs::path& p, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
  fs::permissions(p, perms, ec);
}

// The drop folder is shared with the SSH service, which writes into it as its own user and
// group: the folder goes to that group, setgid so that uploads keep it, and is closed to
// everyone else. Its parents are made traversable (only the ones made here). A folder that
// cannot be made is logged and left: the controller runs without uploads then.
void prepare_dropfolder(const fs::path& folder, const std::string& group) {
  std::error_code ec;
  std::vector<fs::path> made;  // the parents this call makes, nearest to the folder first
  for (fs::path p = folder.parent_path(); !p.empty() && p != p.parent_path() && !fs::exists(p, ec);
       p = p.parent_path())
    made.push_back(p);
  fs::create_directories(folder, ec);
  if (ec) {
    log::Error("drop folder {}: cannot create it: {}", folder.string(), ec.message());
    return;
  }
  for (const auto& p : made) ::chmod(p.c_str(), 0755);
  if (!group.empty()) {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      log::Warning("drop folder {}: group {} is not known; the SSH service cannot upload there", folder.string(),
                   group);
    } else if (::chown(folder.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
      log::Error("drop folder {}: cannot give it to group {}: {}", folder.string(), group, std::strerror(errno));
    }
  }
  if (::chmod(folder.c_str(), S_ISGID | S_IRWXU | S_IRWXG) != 0)
    log::Error("drop folder {}: cannot set its mode: {}", folder.string(), std::strerror(errno));
}

bool is_loopback_listen(const std::string& address) {
  std::string host;
  std::uint16_t port = 0;
  if (!pkg::net::SplitHostPort(address, host, port) || host.empty()) return false;
  if (host == "localhost" || host == "ip6-localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::size_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace

ConnectionCaps connection_caps(std::size_t open_files) {
  // A quarter of the descriptors (at least 64) stay for everything but client connections.
  const std::size_t reserve = std::max<std::size_t>(64, open_files / 4);
  const std::size_t total = open_files > reserve + 16 ? open_files - reserve : 16;
  return {.total = total, .per_peer = std::max<std::size_t>(8, total / 8)};
}

std::string raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  const rlim_t from = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  log::Info("open file limit raised from {} to {}", from, lim.rlim_cur);
  return {};
}

ControllerService::ControllerService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(options);
  if (m.opts.state_dir.empty()) throw std::runtime_error("no state directory");
  if (m.opts.mock) m.mock = parse_mock_mode(*m.opts.mock);
  const fs::path& state = m.opts.state_dir;
  make_dir(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  make_dir(state / "definitions", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  make_dir(state / "images", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path dropfolder = m.opts.dropfolder_dir.empty() ? state / "dropfolder" : m.opts.dropfolder_dir;
  prepare_dropfolder(dropfolder, m.opts.dropfolder_group);
  make_dir(state / "secrets", fs::perms::owner_all);
  m.lock = std::make_unique<StateLock>(state);

  for (const auto& err : m.nd_manager.load_folder(state / "definitions")) (void)err;  // logged by the manager
  oc::boot_progress::BootProgressOptions bp;
  bp.dispatcher_url = m.opts.dispatcher_url;
  m.monitor = std::make_unique<oc::boot_progress::BootProgressMonitor>(m.nd_manager, bp);
  const oc::core_driver::DriverOptions store{.definitions_dir = state / "definitions",
                                             .images_dir = state / "images",
                                             .dropfolder_dir = dropfolder};
  if (m.mock)
    m.core_driver = std::make_unique<MockImageStore>(store, m.nd_manager);
  else
    m.core_driver = std::make_unique<oc::core_driver::BaseDriverAccessor>(store, m.nd_manager);
  m.db = std::make_unique<oc::db::DbHandler>((state / "controller.db").string());
  m.accounts = std::make_unique<Accounts>(m.opts.accounts);
  oc::controller::LldFactory lld_factory;
  if (m.mock) {
    if (std::size_t added = register_mock_hosts(*m.db, *m.mock))
      log::Info("mock mode: {} simulated compute host(s) registered", added);
    // The mock administrator, made only when there is no administrator, with the password of
    // the one mechanism (a secret file or a random one in a root-only file).
    m.accounts->ensure_admin(*m.db, state, m.mock->admin_username,
                             [&m](const std::string& username, const std::string& password) {
                               orvek_testing::MockSettings settings = m.mock->settings;
                               settings.username = username;
                               settings.password = password;
                               ServiceAdminHandler handler(*m.db, m.accounts->user_management());
                               asio::io_context once;
                               std::exception_ptr failure;
                               asio::co_spawn(once, settings.create_admin_user(handler),
                                              [&failure](std::exception_ptr e) { failure = e; });
                               once.run();
                               sodium_memzero(settings.password.data(), settings.password.size());
                               if (failure) std::rethrow_exception(failure);
                             });
    lld_factory = mock_lld_factory(m.io.get_executor(), *m.mock,
                                   [&m](const std::string& key, std::int64_t lines) {
                                     return m.producer ? m.producer->History(key, lines) : std::string();
                                   });
  } else {
    m.accounts->ensure_admin(*m.db, state);
  }
  m.controller = std::make_unique<oc::controller::CoreController>(
      m.io.get_executor(), m.nd_manager, *m.core_driver, *m.monitor, *m.db, lld_factory,
      std::make_unique<oc::config_extraction::ConfigExtractionManager>(
          oc::config_extraction::ConfigExtractionOptions{.socktty_binary = m.opts.socktty_binary, .extractor = {}}));
  if (m.mock) {
    m.controller->init_computes();
    // Until the first connector sync the controller checks connector nodes against the bridges
    // the simulated connector hosts start with. Configured connectors they lack (after a
    // restart, those an earlier sync pushed) are made by the next sync that pushes.
    {
      orvek_drivers::ExternalConnectorStates states;
      for (const auto& host : m.controller->get_computes()) {
        auto* simulated = dynamic_cast<orvek_drivers::testing::SimulatedComputeHost*>(host.get());
        if (simulated == nullptr || !simulated->is_connector()) continue;
        for (const auto& b : simulated->bridges)
          states[b.device_name] = orvek_drivers::ExternalConnectorState{.exists = true, .label = b.label};
      }
      m.controller->set_ext_conn_states(std::move(states));
    }
    const std::string url = m.opts.dispatcher_url ? producer_url_from_api(*m.opts.dispatcher_url) : std::string();
    if (url.empty()) {
      log::Warning("mock mode: no dispatcher (-dispatcher), so the simulated nodes have no consoles");
    } else {
      m.producer = std::make_unique<ConsoleProducer>(
          m.io.get_executor(), ConsoleProducer::Options{.url = url, .boot_delay = m.mock->boot_delay},
          [&m] { return running_simulated_consoles(*m.controller, *m.db, m.nd_manager); });
    }
  }
  m.admin.core_driver = m.core_driver.get();
  m.admin.user_role_manager = &m.accounts->roles();
  m.admin.user_management = &m.accounts->user_management();
  m.admin.telemetry_manager = &m.telemetry;
  m.admin.system_notice_manager = &m.notices;
  m.admin.resource_pool_manager = &m.pools;
  m.admin.external_connector_manager = &m.connectors;
  connect_connector_hosts(m.connectors, *m.controller);
  m.admin.state_dir = state;
  // Feedback goes to the messaging service the settings file names (none: nowhere); its
  // outcome events join the controller's event stream.
  {
    const oc::common::Settings& settings = oc::common::settings();
    remarkbox::RemarkboxOptions feedback;
    feedback.api_host = settings.feedback_api_host;
    feedback.room_id = settings.feedback_room_id;
    feedback.token = settings.feedback_token;
    feedback.proxy = settings.outbound_proxy;
    const bool production = settings.production;
    feedback.is_production = [production] { return production; };
    const std::string version = settings.product_version;
    feedback.get_product_version = [version](bool) { return version; };
    m.remarkbox = std::make_unique<remarkbox::Remarkbox>(m.io.get_executor(), m.admin, std::move(feedback));
    m.admin.remarkbox = m.remarkbox.get();
    m.controller->event_router.add_downstream(m.remarkbox->event_transmitter);
  }
  m.frontdesk = std::make_unique<frontdesk::Frontdesk>(*m.controller, m.nd_manager, *m.monitor, m.admin, m.db.get());
  m.frontdesk->add_event_router(m.controller->event_router);

  const std::string secret_file = (state / "secrets" / "compute_secret").string();
  m.peer_check = std::make_unique<api::PeerCheck>([secret_file] { return api::read_secret_file(secret_file); });
  m.pipeline->executor = m.io.get_executor();
  m.pipeline->db = m.db.get();
  m.pipeline->frontdesk = m.frontdesk.get();
  m.pipeline->peer_check = m.peer_check.get();
  m.pipeline->resolver = &m.accounts->resolver();
  m.pipeline->schemas = &api::SchemaRegistry::builtin();
  m.pipeline->parse_executor = m.parse_pool.get_executor();
  m.pipeline->reply_executor = m.reply_pool.get_executor();
  m.pipeline->parse_gate = &m.parse_gate;
  m.pipeline->trimmer = &m.trimmer;

  // A tick enters through the Frontdesk, which hands it to the central admin manager: that
  // sweeps expired login tokens every few ticks (a request never accepts one meanwhile) and then
  // runs the controller's share: the host and boot monitor heartbeats, the launch queue pass and
  // the periodic telemetry.
  auto* controller = m.controller.get();
  m.admin.controller_heartbeat = [controller](oc::db::Session& session,
                                              std::int64_t count) -> oc::common::Awaitable<void> {
    // A host that connected since (every host after a restart) is reconciled before the
    // launch pass can act on its nodes.
    co_await controller->sync_connected_computes();
    co_await controller->propagate_heartbeat(session, count);
  };
  auto* desk = m.frontdesk.get();
  m.heartbeat = std::make_unique<Heartbeat>(
      m.io.get_executor(), *m.db,
      [desk](oc::db::Session& session, std::int64_t count) -> oc::common::Awaitable<void> {
        co_await desk->heartbeat(session, count);
      },
      m.opts.heartbeat_period);
}

ControllerService::~ControllerService() {
  // Its threads are joined here; the server itself goes after the loop (see Impl).
  if (impl_->server) impl_->server->Stop();
  impl_->heartbeat.reset();
  impl_->producer.reset();
  impl_->parse_pool.join();
  impl_->reply_pool.join();
  impl_->frontdesk.reset();
  impl_->remarkbox.reset();
  impl_->controller.reset();
  impl_->accounts.reset();
  impl_->db.reset();
}

void ControllerService::set_auth_resolver(api::AuthResolver* resolver) { impl_->pipeline->resolver = resolver; }

pkg::net::Router& ControllerService::router() { return impl_->router; }

boost::asio::io_context& ControllerService::io() noexcept { return impl_->io; }
const ServiceOptions& ControllerService::options() const noexcept { return impl_->opts; }
std::vector<std::uint16_t> ControllerService::ports() const { return impl_->ports; }

std::string ControllerService::listen() {
  Impl& m = *impl_;
  if (!m.routes_added) {
    api::add_routes(m.router, api::routes(), m.pipeline);
    m.routes_added = true;
  }
  // The largest route cap bounds what the server reads; each route's own cap answers 413 above it.
  // Connections are capped below the descriptor limit, so that a flood of idle sockets leaves
  // descriptors for the database, the hosts and the users already connected.
  const ConnectionCaps caps = connection_caps(open_file_limit());
  m.server = std::make_unique<pkg::net::Server>(
      m.router, pkg::net::ServerOptions{.threads = kHttpIoThreads,
                                        .handler_executor = m.io.get_executor(),
                                        .read_timeout = std::chrono::seconds(60),
                                        .write_timeout = std::chrono::seconds(60),
                                        .idle_timeout = std::chrono::seconds(120),
                                        .max_body_bytes = api::largest_body_cap(api::routes()),
                                        .header_timeout = std::chrono::seconds(10),
                                        .max_connections = caps.total,
                                        .max_connections_per_peer = caps.per_peer,
                                        .body_limit_refusal = api::too_large_reply(api::largest_body_cap(api::routes()))});
  std::shared_ptr<asio::ssl::context> tls;
  if (!m.opts.tls_cert.empty() || !m.opts.tls_key.empty()) {
    if (m.opts.tls_cert.empty() || m.opts.tls_key.empty()) return "-tls-cert and -tls-key go together";
    try {
      tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      tls->use_certificate_chain_file(m.opts.tls_cert);
      tls->use_private_key_file(m.opts.tls_key, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return "TLS certificate or key: " + std::string(e.what());
    }
  }
  // The internal socket first: once the public port answers, the socket is there with its mode and
  // group, so whoever waits for the port finds both.
  if (!m.opts.internal_socket.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(m.opts.internal_socket).parent_path(), ec);
    auto r = m.server->Listen(pkg::net::ListenSpec::Unix(m.opts.internal_socket, 0660, m.opts.internal_socket_group));
    if (!r.ok()) return r.error;
  }
  for (const auto& address : m.opts.listen) {
    auto spec = pkg::net::ListenSpec::Tcp(address);
    spec.tls = tls;
    auto r = m.server->Listen(spec);
    if (!r.ok()) return r.error;
    m.ports.push_back(r.port);
    if (!tls && !is_loopback_listen(address))
      log::Warning("listening on {} without TLS: logins and tokens cross the network in clear", address);
  }
  return {};
}

void ControllerService::run() {
  Impl& m = *impl_;
  m.work.emplace(m.io.get_executor());
  asio::co_spawn(m.io, m.frontdesk->auth_init(), pkg::kit::LogFailure("authentication init"));
  asio::co_spawn(m.io, m.controller->start(), pkg::kit::LogFailure("controller start"));
  if (m.producer) m.producer->Start();
  if (m.server) m.server->Start();
  m.heartbeat->start();
  log::Info("controller service running on {}", m.server ? m.server->addresses() : std::string("no listener"));
  m.io.run();
}

void ControllerService::stop() {
  Impl& m = *impl_;
  std::call_once(m.stop_once, [&m] {
    if (m.server) {
      std::string err = m.server->Shutdown(m.opts.shutdown_grace);
      if (!err.empty()) log::Warning("requests still running at stop: {}", err);
    }
    asio::post(m.io, [&m] {
      m.heartbeat->stop();
      if (m.producer) m.producer->Stop();
      asio::co_spawn(m.io, m.controller->stop(), [&m](std::exception_ptr e) {
        pkg::kit::LogFailure("controller stop")(e);
        m.work.reset();
        m.io.stop();
      });
    });
  });
}

}  // namespace service
