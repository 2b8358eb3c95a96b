// pktsplit's two capture questions and the heartbeat's way in, over the real role manager on a
// real database file.
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/exceptions.h"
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

// No user management: the heartbeat's token sweep stays out of what these tests see.
class FrontdeskCaptures : public frontdesk::testing::FrontdeskFixture<CaptureCheckLog> {
 protected:
  void SetUp() override {
    open_database();
    add_principals();
    p_.link_a->set_link_capture_key(kKeyA);
    p_.link_b->set_link_capture_key(kKeyB);
    session_->commit();
    // The controller takes up the links it finds in the database when it is made.
    make_controller();
    make_frontdesk();
  }

  static constexpr const char* kKeyA = "0b6d3c1e-2f4a-4e58-9d07-a1c2e3f40516";
  static constexpr const char* kKeyB = "7c0e9a12-3b4d-4f6e-8a1b-c2d3e4f50617";
  static constexpr const char* kUnknownKey = "11111111-2222-4333-8444-555555555555";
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
