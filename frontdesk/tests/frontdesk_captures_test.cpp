// pktsplit's two capture questions and the heartbeat's way in, over the real role manager on a
// real database file.
#include <gtest/gtest.h>

#include "frontdesk/frontdesk.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
using sa::testing::run;

// The real lab rules, with every lab check recorded as "ROLE lab element".
class CaptureCheckLog : public sa::UserRoleManager {
 public:
  std::vector<std::string> checks;
  oc::common::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                                   std::optional<std::string> lab, sa::LabRoles r,
                                                   std::optional<sa::LabElement> element) override {
    checks.push_back(std::string(sa::to_text(r)) + " " + lab.value_or("-") + " " +
                     (element ? element->kind + "=" + element->id : std::string("-")));
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, element);
  }
};

class FrontdeskCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<oc::db::DbHandler>(dir_.file("controller.db"));
    session_.emplace(db_->db_session_cls()());
    p_ = sa::testing::make_principals(*session_);
    p_.link_a->set_link_capture_key(kKeyA);
    p_.link_b->set_link_capture_key(kKeyB);
    session_->commit();
    // The controller takes up the links it finds in the database when it is made.
    ctl_ = std::make_unique<oc::controller::CoreController>(io_.get_executor(), nd_, core_driver_, monitor_, *db_,
                                                             nullptr);
    cam_.user_role_manager = &roles_;
    fd_ = std::make_unique<frontdesk::Frontdesk>(*ctl_, nd_, monitor_, cam_, db_.get());
  }
  void TearDown() override {
    session_.reset();
    fd_.reset();
    ctl_.reset();
  }
  oc::db::Session& s() { return *session_; }

  static constexpr const char* kKeyA = "0b6d3c1e-2f4a-4e58-9d07-a1c2e3f40516";
  static constexpr const char* kKeyB = "7c0e9a12-3b4d-4f6e-8a1b-c2d3e4f50617";
  static constexpr const char* kUnknownKey = "11111111-2222-4333-8444-555555555555";

  boost::asio::io_context io_;
  oc::db::testing::TempDir dir_;
  oc::node_definitions::NodeDefinitionManager nd_;
  oc::boot_progress::BootProgressMonitor monitor_{nd_};
  oc::core_driver::BaseDriverAccessor core_driver_{{}, nd_};
  std::unique_ptr<oc::db::DbHandler> db_;
  std::unique_ptr<oc::controller::CoreController> ctl_;
  CaptureCheckLog roles_;
  oc::system_admin::CentralAdminManager cam_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
  std::optional<oc::db::Session> session_;
  sa::testing::Principals p_;
};

TEST_F(FrontdeskCaptures, ReadCheckAsksTheCaptureRightOnTheKeysOwnLab) {
  enum class Out { kGranted, kRefused, kNoLink };
  struct Case {
    const char* who;
    std::shared_ptr<oc::models::BuiltinUser> user;
    const char* key;
    Out out;
  };
  const Case cases[] = {
      {"owner, own lab", p_.owner, kKeyA, Out::kGranted},
      {"read-write member", p_.writer, kKeyA, Out::kGranted},
      {"administrator", p_.admin, kKeyA, Out::kGranted},
      {"read-only member", p_.reader, kKeyA, Out::kRefused},
      {"user without share", p_.other, kKeyA, Out::kRefused},
      // The owner's rights on lab a do not reach a capture of lab b.
      {"owner, other lab", p_.owner, kKeyB, Out::kRefused},
      {"owner of lab b", p_.other, kKeyB, Out::kGranted},
      {"unknown key", p_.admin, kUnknownKey, Out::kNoLink},
  };
  for (const auto& c : cases) {
    roles_.checks.clear();
    Out got = Out::kGranted;
    try {
      run(fd_->pcap_auth_check(s(), c.user->id(), c.key));
    } catch (const sa::InvalidUserRole&) {
      got = Out::kRefused;
    } catch (const oc::common::LinkNotFound&) {
      got = Out::kNoLink;
    }
    EXPECT_EQ(got, c.out) << c.who;
    if (c.out == Out::kNoLink) {
      EXPECT_TRUE(roles_.checks.empty()) << c.who;
    } else {
      const auto& lab = std::string(c.key) == kKeyA ? p_.lab_a : p_.lab_b;
      EXPECT_EQ(roles_.checks, (std::vector<std::string>{"CAPTURE " + lab->id() + " -"})) << c.who;
    }
  }
}

TEST_F(FrontdeskCaptures, StopByKeyTakesNoUserAndChecksNoRight) {
  // The link is not started: the controller's stop does nothing, and that is no error.
  run(fd_->stop_pcap(s(), kKeyA));
  EXPECT_TRUE(roles_.checks.empty());
  EXPECT_THROW(run(fd_->stop_pcap(s(), kUnknownKey)), oc::common::LinkNotFound);
  // Nothing of the stored capture goes: the key still names its link.
  EXPECT_NO_THROW(run(fd_->pcap_auth_check(s(), p_.owner->id(), kKeyA)));
}

TEST_F(FrontdeskCaptures, HeartbeatHandsSessionAndCountToTheAdminManager) {
  std::vector<std::pair<oc::db::Session*, std::int64_t>> seen;
  bool fail = false;
  cam_.controller_heartbeat = [&](oc::db::Session& session, std::int64_t count) -> oc::common::Awaitable<void> {
    seen.emplace_back(&session, count);
    if (fail) throw oc::common::RuntimeError("tick failed");
    co_return;
  };
  for (std::int64_t count : {1, 0, -3}) run(fd_->heartbeat(s(), count));
  EXPECT_EQ(seen, (std::vector<std::pair<oc::db::Session*, std::int64_t>>{{&s(), 1}, {&s(), 0}, {&s(), -3}}));
  fail = true;
  EXPECT_THROW(run(fd_->heartbeat(s(), 4)), oc::common::RuntimeError);
}

}  // namespace
