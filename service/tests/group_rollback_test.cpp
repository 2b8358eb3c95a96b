// A group request that fails after its change keeps nothing: the service's routes, pipeline and
// modules in-process over a real database file and loopback HTTP, with a telemetry manager and a
// role manager that fail their next call when armed. The file's digest must not move.
#include <sodium.h>

#include <gtest/gtest.h>

#include "bench/service/bench_service.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_management.h"
#include "pkg/net/http_client.h"
#include "service/tests/rollback_support.h"
#include "tests/support/service_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
using oc::Dict;

class FailingAdminTest : public sa::UserRoleManager {
 public:
  bool armed = false;
  oc::common::Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    if (armed) {
      armed = false;
      throw oc::common::RuntimeError("role manager failed");
    }
    co_return co_await UserRoleManager::is_admin(s, u);
  }
};

class GroupRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto s = svc_.db().db_session_cls()();
      p_ = sa::testing::make_principals(s);
      s.commit();
    }
    tokens_.ids["tok-admin"] = p_.admin->id();
    svc_.make_controller();
    oc::system_admin::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    admin.user_management = &um_;
    admin.telemetry_manager = &telemetry_;
    svc_.serve(admin, tokens_);
  }

  std::string digest() const { return tests::support::DatabaseDigest((svc_.dir() / "controller.db").string()); }
  pkg::net::ClientResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return service::testing::call_with_token(svc_.port(), "tok-admin", method, path, body);
  }

  sa::PasswordHasher hasher_{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  sa::UserManagement um_{hasher_};
  FailingAdminTest roles_;
  service::testing::FailingTelemetry telemetry_;
  service_bench::TokenMap tokens_;
  sa::testing::Principals p_;
  service_bench::BenchService svc_{{.name = "group-rollback"}};
};

TEST_F(GroupRollback, AFailureAfterTheChangeKeepsNothing) {
  const std::string lab_a = p_.lab_a->id(), lab_b = p_.lab_b->id();
  const std::string shares =
      Dict::array({Dict{{"id", lab_b}, {"permission", "read_write"}}}).dump();
  struct Case {
    std::string name;
    std::string method, path, body;
    bool* arm;
  };
  const Case cases[] = {
      {"create", "POST", "/api/v0/groups",
       Dict{{"name", "kept out"}, {"members", Dict::array({p_.other->id()})},
            {"labs", Dict::array({Dict{{"id", lab_b}, {"permission", "read_write"}}})}}
           .dump(),
       &telemetry_.armed},
      {"update", "PATCH", "/api/v0/groups/" + p_.readers->id(),
       Dict{{"name", "renamed"}, {"members", Dict::array()}, {"labs", Dict::parse(shares)}}.dump(),
       &telemetry_.armed},
      // The event comes first: the removal is not even made.
      {"delete", "DELETE", "/api/v0/groups/" + p_.writers->id(), "", &telemetry_.armed},
      // Sharing has no event: the role manager's answer for the reply fails after the rewrite.
      {"sharing", "PUT", "/api/v0/labs/" + lab_a + "/groups",
       Dict::array({Dict{{"id", p_.readers->id()}, {"permission", "read_write"}}}).dump(), &roles_.armed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = digest();
    *c.arm = true;
    auto r = call(c.method, c.path, c.body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 500) << r.response.body;
    EXPECT_FALSE(*c.arm) << "the fault was never reached";
    EXPECT_EQ(digest(), before);
  }
  // The same requests unarmed do change the file, and the groups read back as before the failures.
  auto groups = Dict::parse(call("GET", "/api/v0/groups").response.body);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "readers");
  EXPECT_EQ(groups[0]["labs"], Dict::array({Dict{{"id", lab_a}, {"permission", "read_only"}}}));
  EXPECT_EQ(groups[1]["name"], "writers");
  EXPECT_EQ(Dict::parse(call("GET", "/api/v0/labs/" + lab_a + "/groups").response.body).size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " unarmed");
    const std::string before = digest();
    auto r = call(c.method, c.path, c.body);
    EXPECT_LT(r.response.status, 300) << r.response.body;
    EXPECT_NE(digest(), before);
  }
}

}  // namespace
