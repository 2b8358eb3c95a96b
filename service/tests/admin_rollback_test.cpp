// A pool or notice change whose telemetry hand-off fails keeps nothing: the service's routes,
// pipeline and modules in-process over a real database file and loopback HTTP, with a telemetry
// manager that fails its next event when armed. The file's digest must not move. The same requests
// also show the refusals and not-found answers over the wire, which commit nothing either.
#include <sodium.h>

#include <gtest/gtest.h>

#include "bench/service/bench_service.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/external_connector_manager.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_management.h"
#include "pkg/net/http_client.h"
#include "service/tests/rollback_support.h"
#include "tests/support/service_fixture.h"

namespace {

namespace oc = orvek_core;
namespace m = orvek_core::models;
namespace sa = orvek_core::system_admin;
using oc::Dict;

class AdminRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto s = svc_.db().db_session_cls()();
      p_ = sa::testing::make_principals(s);
      auto pool = m::make<m::ResourcePool>();
      pool->set_label("kept");
      s.add(pool);
      pool_id_ = pool->id();
      // The node's placement puts its lab's event in the removal's way.
      auto placed = m::make<m::NodeDeployment>();
      placed->set_node(p_.node_a);
      placed->set_resource_pool(pool);
      s.add(placed);
      auto notice = m::make<m::Notice>();
      notice->set_level("info");
      notice->set_label("kept");
      notice->set_enabled(true);
      s.add(notice);
      notice_id_ = notice->id();
      s.commit();
    }
    tokens_.ids["tok-admin"] = p_.admin->id();
    tokens_.ids["tok-reader"] = p_.reader->id();
    svc_.make_controller();
    sa::CentralAdminManager admin;
    admin.user_role_manager = &roles_;
    admin.user_management = &um_;
    admin.telemetry_manager = &telemetry_;
    admin.resource_pool_manager = &pools_;
    admin.system_notice_manager = &notices_;
    admin.external_connector_manager = &connectors_;
    svc_.serve(admin, tokens_);
  }

  std::string digest() const { return tests::support::DatabaseDigest((svc_.dir() / "controller.db").string()); }
  pkg::net::ClientResult call(const std::string& method, const std::string& path, const std::string& body = {},
                              const std::string& token = "tok-admin") {
    return service::testing::call_with_token(svc_.port(), token, method, path, body);
  }

  sa::PasswordHasher hasher_{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  sa::UserManagement um_{hasher_};
  sa::UserRoleManager roles_;
  service::testing::FailingTelemetry telemetry_;
  sa::ResourcePoolManager pools_;
  sa::SystemNoticeManager notices_;
  sa::ExternalConnectorManager connectors_;
  service_bench::TokenMap tokens_;
  sa::testing::Principals p_;
  std::string pool_id_, notice_id_;
  service_bench::BenchService svc_{{.name = "admin-rollback"}};
};

TEST_F(AdminRollback, AFailedHandOffAfterTheChangeKeepsNothing) {
  struct Case {
    std::string name, method, path, body;
  };
  const Case cases[] = {
      {"pool create", "POST", "/api/v0/resource_pools", Dict{{"label", "kept out"}, {"cpus", 2}}.dump()},
      {"pool set create", "POST", "/api/v0/resource_pools",
       Dict{{"label", "set"}, {"shared", false}, {"users", Dict::array({p_.reader->id()})}}.dump()},
      {"pool update", "PATCH", "/api/v0/resource_pools/" + pool_id_, Dict{{"ram", 64}}.dump()},
      {"pool delete", "DELETE", "/api/v0/resource_pools/" + pool_id_, ""},
      {"notice create", "POST", "/api/v0/system/notices", Dict{{"label", "kept out"}}.dump()},
      {"notice update", "PATCH", "/api/v0/system/notices/" + notice_id_, Dict{{"enabled", false}}.dump()},
      {"notice acknowledgement", "PATCH", "/api/v0/system/notices/" + notice_id_,
       Dict{{"acknowledged", true}}.dump()},
      {"notice delete", "DELETE", "/api/v0/system/notices/" + notice_id_, ""},
  };
  const std::string lab_a = p_.lab_a->id();
  const auto events_before = svc_.ctl()._get_lab_event_tracker(lab_a).events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = digest();
    telemetry_.armed = true;
    auto r = call(c.method, c.path, c.body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 500) << r.response.body;
    EXPECT_FALSE(telemetry_.armed) << "the hand-off was never reached";
    EXPECT_EQ(digest(), before);
  }
  // The node's change event comes after the telemetry: the failed removal stored none.
  EXPECT_EQ(svc_.ctl()._get_lab_event_tracker(lab_a).events().size(), events_before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " unarmed");
    const std::string before = digest();
    auto r = call(c.method, c.path, c.body);
    EXPECT_LT(r.response.status, 300) << r.response.body;
    EXPECT_NE(digest(), before);
  }
  EXPECT_EQ(svc_.ctl()._get_lab_event_tracker(lab_a).events().size(), events_before + 1);
}

TEST_F(AdminRollback, BadInputAndRefusalsAnswerClearlyAndKeepNothing) {
  const std::string unknown = "00000000-0000-4000-8000-00000000abcd";
  struct Case {
    std::string name, method, path, body, token;
    unsigned status;
    std::string says;  // part of the error's description
  };
  const Case cases[] = {
      {"unknown pool", "PATCH", "/api/v0/resource_pools/" + unknown, Dict{{"ram", 1}}.dump(), "tok-admin", 404, unknown},
      {"unknown pool usage", "GET", "/api/v0/resource_pool_usage/" + unknown, "", "tok-admin", 404, unknown},
      {"unknown template", "POST", "/api/v0/resource_pools", Dict{{"label", "t"}, {"template", unknown}}.dump(),
       "tok-admin", 404, unknown},
      {"refused field", "PATCH", "/api/v0/resource_pools/" + pool_id_, Dict{{"template", pool_id_}}.dump(),
       "tok-admin", 400, "template"},
      {"unknown key", "POST", "/api/v0/resource_pools", Dict{{"label", "t"}, {"colour", "red"}}.dump(), "tok-admin",
       400, "colour"},
      {"unknown notice", "GET", "/api/v0/system/notices/" + unknown, "", "tok-admin", 404, unknown},
      {"unknown notice acknowledged", "PATCH", "/api/v0/system/notices/" + unknown,
       Dict{{"acknowledged", true}}.dump(), "tok-reader", 404, unknown},
      {"bad level", "PATCH", "/api/v0/system/notices/" + notice_id_, Dict{{"level", "loud"}}.dump(), "tok-admin",
       400, "level"},
      {"unknown connector", "DELETE", "/api/v0/system/external_connectors/" + unknown, "", "tok-admin", 404, unknown},
      {"sync flag not a flag", "PUT", "/api/v0/system/external_connectors",
       Dict{{"push_configured_state", "yes"}}.dump(), "tok-admin", 400, "push_configured_state"},
      {"sync key of its own", "PUT", "/api/v0/system/external_connectors", Dict{{"compute_id", "x"}}.dump(),
       "tok-admin", 400, "compute_id"},
      {"another user's pool", "GET", "/api/v0/users/" + p_.other->id() + "/resource_pool", "", "tok-reader", 403,
       ""},
      {"pool change without the right", "DELETE", "/api/v0/resource_pools/" + pool_id_, "", "tok-reader", 403,
       "RESOURCE_POOL"},
      {"notice edit without the right", "PATCH", "/api/v0/system/notices/" + notice_id_,
       Dict{{"label", "mine"}}.dump(), "tok-reader", 403, "SYSTEM_NOTICE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = digest();
    auto r = call(c.method, c.path, c.body, c.token);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, c.status) << r.response.body;
    EXPECT_NE(r.response.body.find(c.says), std::string::npos) << r.response.body;
    EXPECT_EQ(digest(), before);
  }
  // What a reader does get: the own view of pools and notices, and their acknowledgement.
  auto pools = Dict::parse(call("GET", "/api/v0/resource_pools", "", "tok-reader").response.body);
  EXPECT_EQ(pools, (Dict{{"is_system_role", false}, {"pools", Dict::array()}}));
  auto acked = call("PATCH", "/api/v0/system/notices/" + notice_id_, Dict{{"acknowledged", true}}.dump(), "tok-reader");
  ASSERT_EQ(acked.response.status, 200) << acked.response.body;
  auto view = Dict::parse(acked.response.body);
  EXPECT_EQ(view["for_user_id"], p_.reader->id());
  EXPECT_EQ(view["notice"]["acknowledged"], true);
  auto own = Dict::parse(call("GET", "/api/v0/users/" + p_.reader->id() + "/resource_pool", "", "tok-reader").response.body);
  EXPECT_EQ(own, Dict());
}

}  // namespace
