#pragma once
// The controller over a fresh database file, shared by the controller benchmarks: quiet logs,
// the shipped definitions, the file in the temporary directory (removed before and after), the
// controller with the hosts' accessor factory of the benchmark, and one open session.
//
// A benchmark's world derives from BenchWorld, calls make_controller in its constructor and then
// adds its rows. The destructor closes the session, then the controller, then the file. Below it,
// the floor of one-row commits that benchmarks timing the controller's commits compare with.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orvek_core/common/logging.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_drivers/testing/fake_lld_accessor.h"

namespace controller_bench {

namespace oc = orvek_core;
using orvek_drivers::testing::FakeLldAccessor;

class BenchWorld {
 public:
  struct Options {
    std::string name;  // of the database file
    // The database without a full sync per commit, for benchmarks that do not time commits.
    bool fast_sync = true;
    oc::core_driver::DriverOptions driver{};
  };

  explicit BenchWorld(const Options& options) : core_driver(options.driver, nd) {
    oc::common::set_level(oc::common::LogLevel::kCritical);
    nd.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    path = std::filesystem::temp_directory_path() /
           ("orvek_" + options.name + "_" + std::to_string(::getpid()) + ".db");
    remove_files();
    dbh = std::make_unique<oc::db::DbHandler>(
        path.string(), oc::db::GraphOptions{.synchronous_full = !options.fast_sync});
  }
  ~BenchWorld() {
    session.reset();
    ctl.reset();
    dbh.reset();
    remove_files();
  }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  // The controller (hosts get their accessors from `factory`; none: no host is registered) and
  // the world's session.
  oc::controller::CoreController& make_controller(oc::controller::LldFactory factory = nullptr) {
    ctl = std::make_unique<oc::controller::CoreController>(io.get_executor(), nd, core_driver,
                                                           monitor, *dbh, std::move(factory),
                                                           nullptr, "0a:1b:2c");
    session = std::make_unique<oc::db::Session>(dbh->db_session_cls()());
    return *ctl;
  }
  // Every registered host gets a recording fake (kept in `fakes`), given the row's server
  // address and connector flag, then `customize`.
  oc::controller::LldFactory fake_factory(
      std::function<void(FakeLldAccessor&, const oc::models::ComputeHost&)> customize = {}) {
    return [this, customize = std::move(customize)](const oc::models::ComputeHost& row)
               -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
      auto f = std::make_shared<FakeLldAccessor>(io.get_executor(), row.id());
      f->connector = row.is_connector();
      f->server_address_value = row.server_address();
      if (customize) customize(*f, row);
      fakes.push_back(f);
      return f;
    };
  }
  // A host row "compute-<n>" at 192.0.2.<n + 1>, added to the session (not committed).
  std::shared_ptr<oc::models::ComputeHost> add_host(int n, bool connector = false) {
    auto row = oc::models::make<oc::models::ComputeHost>();
    row->set_hostname("compute-" + std::to_string(n));
    row->set_server_address("192.0.2." + std::to_string(n + 1));
    row->set_is_connector(connector);
    session->add(row);
    return row;
  }
  // Runs the coroutine `body()` makes on the loop to its end; its failure is raised here.
  template <class F>
  void run(F body) {
    io.restart();
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  void remove_files() {
    for (auto ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
  }

  boost::asio::io_context io;
  oc::node_definitions::NodeDefinitionManager nd;
  oc::boot_progress::BootProgressMonitor monitor{nd};
  oc::core_driver::BaseDriverAccessor core_driver;
  std::filesystem::path path;
  std::unique_ptr<oc::db::DbHandler> dbh;
  std::unique_ptr<oc::controller::CoreController> ctl;
  std::unique_ptr<oc::db::Session> session;
  std::vector<std::shared_ptr<FakeLldAccessor>> fakes;
};

// Floor of the commits a controller operation makes: `n` one-row commits on the file, each its
// own transaction, with the store's journal and sync settings. Seconds.
inline double sqlite_commits(const std::filesystem::path& path, std::size_t n) {
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE IF NOT EXISTS bench_floor(id INTEGER PRIMARY KEY, v INTEGER);"
                   "INSERT OR IGNORE INTO bench_floor VALUES (1, 0);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE bench_floor SET v = v + 1 WHERE id = 1", -1, &update, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_finalize(update);
  sqlite3_close(db);
  return t;
}

}  // namespace controller_bench
