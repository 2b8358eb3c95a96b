#pragma once
// The controller test fixture: a real SQLite file per test, the shipped node definitions, the
// real event router, and compute hosts played by the recording fake accessor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "orvek_core/common/testing/run_loop.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/models.h"
#include "orvek_drivers/testing/fake_lld_accessor.h"

namespace orvek_core::controller {

namespace fs = std::filesystem;
using common::LogCapture;
using common::LogLevel;
using orvek_drivers::testing::FakeLldAccessor;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() /
            ("orvek_ctl_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    remove_files();
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    db_ = std::make_unique<db::DbHandler>(path_.string());
  }
  void TearDown() override {
    ctl_.reset();
    db_.reset();
    remove_files();
  }
  void remove_files() {
    for (auto ext : {"", "-wal", "-shm"}) fs::remove(path_.string() + ext);
  }
  // A controller over the test's database; with `factory`, hosts get fake accessors (kept in
  // `fakes_` by compute id, newest last).
  CoreController& make(bool factory = false) {
    LldFactory f;
    if (factory)
      f = [this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
        if (factory_failures_ > 0) {
          --factory_failures_;
          throw common::RuntimeError("accessor factory failed");
        }
        auto fake = std::make_shared<FakeLldAccessor>(io_.get_executor(), row.id());
        fake->connector = row.is_connector();
        fake->hostname_value = row.hostname();
        fake->server_address_value = row.server_address();
        fake->admission_state_value = row.admission_state();
        fakes_[row.id()].push_back(fake);
        return fake;
      };
    if (!extraction_) extraction_ = absent_socktty_extraction();
    ctl_ = std::make_unique<CoreController>(io_.get_executor(), nd_, core_driver_, monitor_, *db_,
                                            std::move(f), std::move(extraction_), "0a:1b:2c");
    telemetry_.clear();
    sent_.clear();
    ctl_->event_transmitter().add_listener([this](const std::string&, const common::EventPtr& e) {
      sent_.push_back(e);
      if (auto* t = dynamic_cast<const TelemetryEvent*>(e.get()))
        telemetry_.push_back(value(t->category));
    });
    return *ctl_;
  }
  // An extraction manager whose socktty is a path of this test where nothing is: never the
  // machine's own, which a run of the platform installs.
  std::unique_ptr<config_extraction::ConfigExtractionManager> absent_socktty_extraction() const {
    return std::make_unique<config_extraction::ConfigExtractionManager>(
        config_extraction::ConfigExtractionOptions{.socktty_binary = path_.string() + ".no-socktty"});
  }
  // Reopens the database file in a new handler and a new controller, as a restart would.
  CoreController& reopen(bool factory = true) {
    ctl_.reset();
    db_.reset();
    db_ = std::make_unique<db::DbHandler>(path_.string());
    fakes_.clear();
    return make(factory);
  }
  // "EVENT ELEMENT [state]" for every stored event of the lab.
  std::vector<std::string> events(const std::string& lab_id) {
    std::vector<std::string> out;
    for (const auto& e : ctl_->_get_lab_event_tracker(lab_id).events()) {
      std::string s = std::string(common::enum_name(e->event_type())) + " " +
                      std::string(common::enum_name(e->element_type()));
      if (e->event_type() == LabEventType::STATE_CHANGED)
        s += " " + (*e->data())["state"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // The LldEvents sent so far: "TYPE id [data]".
  std::vector<std::string> lld_events() const {
    std::vector<std::string> out;
    for (const auto& e : sent_)
      if (auto* l = dynamic_cast<const common::LldEvent*>(e.get()))
        out.push_back(std::string(common::enum_name(l->event_type)) + " " + l->id +
                      (l->data ? " " + l->data->dump() : ""));
    return out;
  }
  // A lab with `n` linux nodes of `ifaces` interfaces each.
  std::shared_ptr<models::Lab> build_lab(db::Session& s, int n, int ifaces = 1) {
    auto lab = ctl_->create_lab(s, Dict{{"title", "lab"}});
    auto def = nd_.get_definition("linux_server");
    for (int i = 0; i < n; ++i) {
      auto node = ctl_->_create_node(s, *lab, *def, Dict{{"label", "n" + std::to_string(i)}});
      for (int k = 0; k < ifaces; ++k)
        ctl_->_create_interface(s, *lab, *node,
                                Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
    }
    return lab;
  }
  // A stored compute host row.
  std::shared_ptr<models::ComputeHost> add_host(db::Session& s, const std::string& hostname,
                                                bool connector = false) {
    auto host = models::make<models::ComputeHost>();
    host->set_hostname(hostname);
    host->set_server_address("192.0.2." + std::to_string(s.all<models::ComputeHost>().size() + 1));
    host->set_is_connector(connector);
    s.add(host);
    return host;
  }
  // Places the node on the host (a deployment row).
  static void deploy(models::Node& node, const std::shared_ptr<models::ComputeHost>& host) {
    auto d = models::make<models::NodeDeployment>();
    d->set_compute(host);
    node.set_deployment(d);
  }
  std::shared_ptr<FakeLldAccessor> fake(const std::string& compute_id) {
    return fakes_.at(compute_id).back();
  }
  template <class F>
  void run(F body) {
    io_.restart();
    common::testing::run_loop(io_, std::move(body), "controller loop still busy");
  }

  asio::io_context io_;
  fs::path path_;
  node_definitions::NodeDefinitionManager nd_;
  boot_progress::BootProgressMonitor monitor_{nd_};
  core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  // Handed to the next controller made; none: the default-built manager.
  std::unique_ptr<config_extraction::ConfigExtractionManager> extraction_;
  std::unique_ptr<db::DbHandler> db_;
  std::unique_ptr<CoreController> ctl_;
  std::map<std::string, std::vector<std::shared_ptr<FakeLldAccessor>>> fakes_;
  // The next calls of the fake factory that fail.
  int factory_failures_ = 0;
  std::vector<std::string> telemetry_;
  std::vector<common::EventPtr> sent_;
};

}  // namespace orvek_core::controller
