#pragma once
// The Frontdesk over the real controller on a real database file, with the shared principals,
// for the Frontdesk's tests. `Roles` is the role manager the test watches (a recorder that
// defers to the real rules, or the real rules themselves).
//
// SetUp is built from steps so that a fixture that needs another order, rows of its own before
// the commit or other managers can write its own SetUp from the same steps.
#include <sodium.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "frontdesk/frontdesk.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace frontdesk::testing {

template <class Roles = orvek_core::system_admin::UserRoleManager>
class FrontdeskFixture : public ::testing::Test {
 protected:
  // The rows are committed before the controller is made, so it holds the state handlers and
  // trackers of what exists then; rows added later have none.
  void SetUp() override {
    open_database();
    add_principals();
    session_->commit();
    make_controller();
    cam_.user_management = &um_;
    make_frontdesk();
  }
  void TearDown() override {
    session_.reset();
    fd_.reset();
    ctl_.reset();
  }

  void open_database() { db_ = std::make_unique<orvek_core::db::DbHandler>(dir_.file("controller.db")); }
  // Left uncommitted, so that the caller can change them or add rows first.
  void add_principals() {
    session_.emplace(db_->db_session_cls()());
    p_ = orvek_core::system_admin::testing::make_principals(*session_);
  }
  void make_controller(std::optional<std::string> oui_prefix = std::nullopt) {
    ctl_ = std::make_unique<orvek_core::controller::CoreController>(
        io_.get_executor(), nd_, core_driver_, monitor_, *db_, nullptr, nullptr, std::move(oui_prefix));
  }
  // The managers other than the role manager are the caller's to set in cam_ first.
  void make_frontdesk() {
    cam_.user_role_manager = &roles_;
    fd_ = std::make_unique<Frontdesk>(*ctl_, nd_, monitor_, cam_, db_.get());
  }

  orvek_core::db::Session& s() { return *session_; }

  boost::asio::io_context io_;
  orvek_core::db::testing::TempDir dir_;
  orvek_core::node_definitions::NodeDefinitionManager nd_;
  orvek_core::boot_progress::BootProgressMonitor monitor_{nd_};
  orvek_core::core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  std::unique_ptr<orvek_core::db::DbHandler> db_;
  std::unique_ptr<orvek_core::controller::CoreController> ctl_;
  orvek_core::system_admin::PasswordHasher hasher_{
      {.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  orvek_core::system_admin::UserManagement um_{hasher_};
  Roles roles_;
  orvek_core::system_admin::CentralAdminManager cam_;
  std::unique_ptr<Frontdesk> fd_;
  std::optional<orvek_core::db::Session> session_;
  orvek_core::system_admin::testing::Principals p_;
};

}  // namespace frontdesk::testing
