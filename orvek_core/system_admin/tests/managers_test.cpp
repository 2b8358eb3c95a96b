// The central admin manager's settings and system answers, the telemetry ring, notices and
// resource pools, on a real database file that is reopened where persistence matters.
#include <sodium.h>

#include <gtest/gtest.h>

#include "orvek_core/controller/events.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/external_connector_manager.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

using namespace orvek_core::system_admin;
using namespace orvek_core::system_admin::testing;
using orvek_core::Dict;

// Members are built in declaration order and destroyed in reverse, so the order here matters: the
// directory outlives the database in it, the hasher outlives um, and um and telemetry outlive cam,
// which holds their addresses. GoogleTest builds a new fixture for each test, so no state passes
// between tests.
class ManagersTest : public ::testing::Test {
 protected:
  orvek_core::db::testing::TempDir dir;
  std::unique_ptr<orvek_core::db::DbHandler> db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db"));
  PasswordHasher hasher{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  UserManagement um{hasher};
  // A capacity of 4 is small enough for the flood test to name the exact events that survive.
  TelemetryManager telemetry{4};
  // The lambda runs as the member's initializer, when um and telemetry already exist. The other
  // hooks stay unset, so a test can check the answers without them before assigning its own.
  CentralAdminManager cam = [this] {
    CentralAdminManager c;
    c.user_management = &um;
    c.telemetry_manager = &telemetry;
    return c;
  }();
  // Opens a second handler on the same file and drops the first, so what a test reads afterwards
  // has to come from the database and not from objects of the earlier session.
  void reopen() { db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db")); }
  orvek_core::db::Session session() { return db->db_session_cls()(); }
};

TEST_F(ManagersTest, SettingsPersistAndRefuseOutOfRange) {
  {
    auto s = session();
    // These three checks fix the defaults of a fresh database: the default lifetime, an opt-in
    // that is null rather than false, and maintenance off without a notice.
    EXPECT_EQ(run(cam.get_jwt_lifetime(s)), kDefaultTokenLifetime);
    EXPECT_EQ(run(cam.get_opt_in(s)), (Dict{{"opt_in", nullptr}}));
    EXPECT_EQ(run(cam.get_maintenance_mode(s)), (Dict{{"maintenance_mode", false}, {"notice", nullptr}}));
    run(cam.set_jwt_lifetime(s, 3600));
    EXPECT_EQ(run(cam.set_opt_in(s, true)), (Dict{{"opt_in", true}}));
    // set_opt_in has two effects, the stored setting and the flag on the telemetry manager; the
    // second is visible here before the commit.
    EXPECT_EQ(telemetry.opt_in(), true);
    run(cam.set_maintenance_mode(s, Dict{{"maintenance_mode", true}}));
    s.commit();
  }
  reopen();
  auto s = session();
  EXPECT_EQ(run(cam.get_jwt_lifetime(s)), 3600);
  EXPECT_EQ(run(cam.get_opt_in(s)), (Dict{{"opt_in", true}}));
  EXPECT_EQ(run(cam.get_maintenance_mode(s)), (Dict{{"maintenance_mode", true}, {"notice", nullptr}}));

  struct Case {
    std::function<void()> call;
    std::string field;
  };
  // Each call must be refused with a message that starts with the field at fault. The lifetimes
  // are 59 seconds and 2678401, one second more than 31 days; the last case passes a key that the
  // maintenance settings do not know.
  const Case cases[] = {
      {[&] { run(cam.set_jwt_lifetime(s, 59)); }, "new_timeout:"},
      {[&] { run(cam.set_jwt_lifetime(s, 31 * 24 * 3600 + 1)); }, "new_timeout:"},
      {[&] { run(cam.set_opt_in(s, "yes")); }, "opt_in:"},
      {[&] { run(cam.set_maintenance_mode(s, Dict{{"maintenance_mode", "on"}})); }, "maintenance_mode:"},
      {[&] { run(cam.set_maintenance_mode(s, Dict{{"colour", "red"}})); }, "colour:"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.field;
    } catch (const InvalidAccountData& e) {
      // rfind with position 0 can match just at the start, so a field name that appears later in
      // the message does not pass.
      EXPECT_EQ(std::string(e.what()).rfind(c.field, 0), 0u) << e.what();
    }
  }
  // The id is well formed but belongs to no notice, which is reported as NoticeNotFound and not as
  // a refused field.
  EXPECT_THROW(run(cam.set_maintenance_mode(s, Dict{{"notice", "00000000-0000-4000-8000-000000000001"}})),
               NoticeNotFound);
  // The refused lifetimes must leave the stored one untouched.
  EXPECT_EQ(run(cam.get_jwt_lifetime(s)), 3600);
}

TEST_F(ManagersTest, SystemAnswersWithAndWithoutTheControllerParts) {
  auto s = session();
  auto c = orvek_core::models::make<orvek_core::models::ComputeHost>();
  c->set_hostname("host-a");
  c->set_admission_state(orvek_core::models::ComputeState::READY);
  s.add(c);
  EXPECT_EQ(cam.get_system_information()["version"], kSystemVersion);
  EXPECT_TRUE(cam.get_system_upgradeable().is_null());
  // With state_dir and controller_health unset, health leaves out the "disk" and "core" entries
  // instead of reporting them as failed, and the one READY host is enough for an overall valid
  // answer.
  Dict health = cam.get_system_health(s);
  EXPECT_TRUE(health["valid"]);
  EXPECT_EQ(health["computes"][c->id()]["valid"], true);
  EXPECT_FALSE(health["controller"].contains("disk"));
  EXPECT_FALSE(health["controller"].contains("core"));

  cam.state_dir = dir.file("");
  cam.controller_health = [](orvek_core::db::Session&) { return Dict{{"valid", false}, {"why", "queue stuck"}}; };
  health = cam.get_system_health(s);
  EXPECT_TRUE(health["controller"]["disk"].contains("free_bytes"));
  EXPECT_EQ(health["controller"]["core"]["why"], "queue stuck");
  // The compute host has not changed; the false "valid" from the controller's hook is enough to
  // turn the overall answer false.
  EXPECT_FALSE(health["valid"]);

  EXPECT_FALSE(cam.get_diagnostics(s, false).contains("host"));
  EXPECT_TRUE(cam.get_diagnostics(s, true)["host"].contains("kernel"));
  EXPECT_EQ(cam.get_diagnostics(s, false)["counts"]["computes"], 1);

  auto p = make_principals(s);
  EXPECT_NO_THROW(run(cam.update_lab_users(s, p.lab_a->id())));
  EXPECT_THROW(run(cam.update_lab_users(s, "00000000-0000-4000-8000-000000000001")), orvek_core::common::LabNotFound);

  // The heartbeat sweeps expired tokens and hands the tick on.
  std::int64_t seen = -1;
  // The reference to seen lives in the lambda object, not in the coroutine's own frame. Storing
  // the lambda in cam keeps it alive while run() drives the coroutine; -1 would remain if the hook
  // were never reached.
  cam.controller_heartbeat = [&seen](orvek_core::db::Session&, std::int64_t n) -> orvek_core::common::Awaitable<void> {
    seen = n;
    co_return;
  };
  run(cam.propagate_heartbeat(s, 20));
  EXPECT_EQ(seen, 20);
}

TEST_F(ManagersTest, TelemetryRingStaysBoundedUnderAFlood) {
  namespace ctl = orvek_core::controller;
  for (int i = 0; i < 10000; ++i)
    telemetry.handle_telemetry_event(ctl::TelemetryEvent(ctl::TelemetryEventCategory::USER_ACTIVITY, Dict{{"n", i}}));
  // With n running from 0 to 9999, the first four events fill the ring and each of the other 9996
  // evicts one, so 9996 to 9999 remain, oldest at the front.
  EXPECT_EQ(telemetry.size(), 4u);
  EXPECT_EQ(telemetry.dropped(), 9996u);
  EXPECT_EQ(telemetry.events().front()["data"]["n"], 9996);
  EXPECT_EQ(telemetry.events().back()["data"]["n"], 9999);
}

TEST_F(ManagersTest, NoticesPerUserAcknowledgement) {
  SystemNoticeManager notices;
  std::string shown, hidden, reader_id, admin_id;
  {
    auto s = session();
    auto p = make_principals(s);
    reader_id = p.reader->id();
    admin_id = p.admin->id();
    auto a = run(notices.create_notice(s, Dict{{"level", "warning"}, {"label", "Upgrade"}, {"content", "<b>soon</b>"}}));
    // This notice is disabled explicitly, while the first gives no "enabled" and still shows up in
    // the reader's view below, so a notice is enabled by default. Level and content may be left
    // out as well.
    auto b = run(notices.create_notice(s, Dict{{"label", "Old"}, {"enabled", false}}));
    shown = a->id();
    hidden = b->id();
    // An acknowledgement is always the acting user's, also for an administrator's all-notices view.
    notices.update_acknowledged(a, true, admin_id);
    s.commit();
  }
  reopen();
  auto s = session();
  EXPECT_EQ(notices.get_all_notices(s, std::nullopt, std::nullopt).size(), 2u);
  auto mine = notices.get_all_notices(s, reader_id, std::nullopt);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]->id(), shown);
  // The same record gives different answers per view user: the administrator's acknowledgement
  // came back from the database, and the reader has none yet. This has to be checked before the
  // reader acknowledges below.
  EXPECT_EQ(SystemNoticeManager::notice_dict(*mine[0], reader_id)["acknowledged"], false);
  EXPECT_EQ(SystemNoticeManager::notice_dict(*mine[0], admin_id)["acknowledged"], true);
  EXPECT_EQ(SystemNoticeManager::notice_dict(*mine[0], reader_id)["content"], "<b>soon</b>");  // stored as given
  notices.update_acknowledged(mine[0], true, reader_id);
  // Acknowledgements are a map from user id to flag, so adding the reader's must keep the
  // administrator's entry.
  EXPECT_EQ(mine[0]->acknowledged(), (Dict{{admin_id, true}, {reader_id, true}}));

  struct Case {
    std::function<void()> call;
    std::string expect;  // error class name
  };
  const Case cases[] = {
      {[&] { notices.get_all_notices(s, reader_id, hidden); }, "NoticeNotFound"},  // not in the user's view
      {[&] { notices.get_all_notices(s, std::nullopt, "00000000-0000-4000-8000-000000000009"); }, "NoticeNotFound"},
      {[&] { run(notices.create_notice(s, Dict{{"label", "x"}, {"content", std::string(kMaxNoticeContent + 1, 'x')}})); },
       "InvalidAccountData"},
      {[&] { run(notices.create_notice(s, Dict{{"label", "x"}, {"level", "shout"}})); }, "InvalidAccountData"},
      {[&] { notices.update_acknowledged(mine[0], true, ""); }, "InvalidAccountData"},
      {[&] { notices.delete_notice(s, "00000000-0000-4000-8000-000000000009"); }, "NoticeNotFound"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error, expected " << c.expect;
    } catch (const orvek_core::common::Error& e) {
      // Comparing name() lets one handler for the base class tell the expected error from another
      // of the same family.
      EXPECT_EQ(e.name(), c.expect) << e.what();
    }
  }
  // The returned notice is still readable after its removal, and a disabled notice can be removed
  // like an enabled one.
  auto removed = notices.delete_notice(s, hidden);
  EXPECT_EQ(removed->label(), "Old");
  EXPECT_EQ(notices.get_all_notices(s, std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(ManagersTest, PoolsWithTemplatesBridgesAndRemoval) {
  ResourcePoolManager pools;
  std::string templ_id, open_id, closed_id, user_id;
  {
    auto s = session();
    auto p = make_principals(s);
    user_id = p.reader->id();
    // One listed user yields two pools: the template first, then that user's own pool, which
    // points back to the template and is assigned to the user.
    auto made = run(pools.create_pools(s, Dict{{"label", "class"}, {"cpus", 8}, {"users", Dict::array({user_id})}}));
    ASSERT_EQ(made.size(), 2u);
    templ_id = made[0]->id();
    EXPECT_TRUE(made[0]->is_template());
    EXPECT_EQ(made[1]->template_pool(), made[0].get());
    EXPECT_EQ(p.reader->resource_pool(), made[1].get());
    open_id = run(pools.create_pool(s, Dict{{"label", "open"}, {"external_connectors", nullptr}}))->id();
    closed_id = run(pools.create_pool(s, Dict{{"label", "closed"}, {"external_connectors", Dict::array()}}))->id();
    s.commit();
  }
  reopen();
  auto s = session();
  // Null and an empty list must stay distinct through the database: null puts no limit on bridges,
  // so bridge0 is allowed, while an empty list allows none.
  EXPECT_TRUE(pools.get_pool(s, open_id)->allows_bridge("bridge0"));
  EXPECT_FALSE(pools.get_pool(s, closed_id)->allows_bridge("bridge0"));
  EXPECT_TRUE(ResourcePoolManager::pool_dict(*pools.get_pool(s, open_id))["external_connectors"].is_null());
  EXPECT_EQ(ResourcePoolManager::pool_dict(*pools.get_pool(s, closed_id))["external_connectors"], Dict::array());
  // The third argument says which kind is wanted: the template is found with true, but with false
  // its id counts as not found.
  EXPECT_EQ(pools.get_pool(s, templ_id, true)->id(), templ_id);
  EXPECT_THROW(pools.get_pool(s, templ_id, false), ResourcePoolNotFound);
  EXPECT_EQ(pools.update_pool(s, open_id, Dict{{"ram", 4096}})->allowed_ram(), 4096);
  EXPECT_THROW(pools.update_pool(s, open_id, Dict{{"ram", -1}}), InvalidAccountData);
  EXPECT_THROW(pools.update_pool(s, open_id, Dict{{"template", closed_id}}), InvalidAccountData);  // no template

  // A template still used by other pools stays; the user's pool goes and the user is detached.
  EXPECT_THROW(pools.delete_pool(s, templ_id), PoolInUse);
  auto user = s.get<orvek_core::models::BuiltinUser>(user_id);
  // The id is copied first because deleting the pool detaches the user from it.
  const std::string user_pool = user->resource_pool_id();
  auto removed = pools.delete_pool(s, user_pool);
  // The label of a user's pool is made from the template's label and the user name, here "class"
  // and "reader".
  EXPECT_EQ(removed->label(), "class reader");
  EXPECT_EQ(user->resource_pool(), nullptr);
  // The same call was refused above; it succeeds now that the one pool built on the template is
  // gone, so dependent pools have to be removed first.
  EXPECT_NO_THROW(pools.delete_pool(s, templ_id));
  s.commit();
  reopen();
  auto s2 = session();
  // Four pools were made: template, user's, open and closed. Two were deleted, so two remain.
  EXPECT_EQ(pools.get_all_pools(s2).size(), 2u);
}

TEST_F(ManagersTest, ConnectorSyncByPushFlag) {
  // Host h1 reports bridge0 up and bridge9 down; bridge1 is configured but nowhere.
  std::vector<std::string> pushed;
  // Builds a manager whose hosts are replaced by hooks: a fixed device report, and a push that
  // just records the device name. The recording goes to the outer list, which is cleared before
  // each case.
  auto make = [&] {
    ExternalConnectorManager mgr;
    mgr.reported_devices = [](orvek_core::db::Session&, std::optional<std::string>)
        -> orvek_core::common::Awaitable<std::vector<ReportedDevice>> {
      co_return std::vector<ReportedDevice>{{"bridge0", "h1", true}, {"bridge9", "h1", false}};
    };
    mgr.push_device = [&pushed](orvek_core::db::Session&, const orvek_core::models::ExternalConnector& c)
        -> orvek_core::common::Awaitable<void> {
      pushed.push_back(c.device_name());
      co_return;
    };
    return mgr;
  };
  auto seed = [](orvek_core::db::Session& s) {
    for (const char* name : {"bridge0", "bridge1"}) {
      auto c = orvek_core::models::make<orvek_core::models::ExternalConnector>();
      c->set_device_name(name);
      s.add(c);
    }
  };
  struct Case {
    Dict push;
    std::vector<std::string> names;   // connectors afterwards
    std::vector<std::string> pushed;  // devices handed to the hosts
  };
  // The flag has three states. True hands bridge1, configured but not reported, to the hosts;
  // false adopts the reported bridge9 as a connector; null does neither and just refreshes the
  // states. bridge0 is on both sides, so it is never pushed or added.
  const Case cases[] = {
      {true, {"bridge0", "bridge1"}, {"bridge1"}},
      {false, {"bridge0", "bridge1", "bridge9"}, {}},
      {nullptr, {"bridge0", "bridge1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.push.dump());
    // Each case gets its own database; otherwise the bridge9 adopted by the second case would
    // still be listed in the third.
    orvek_core::db::testing::TempDir d;
    orvek_core::db::DbHandler h(d.file("x.db"));
    auto s = h.db_session_cls()();
    seed(s);
    pushed.clear();
    auto mgr = make();
    // Until the first sync there is no report to judge by, so the state is "unknown", which
    // differs from "missing".
    EXPECT_EQ(mgr.get_all_connectors(s).front().operational["state"], "unknown");
    run(mgr.sync_states(s, std::nullopt, c.push));
    std::vector<std::string> names;
    for (const auto& t : mgr.get_all_connectors(s)) names.push_back(t.connector->device_name());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(pushed, c.pushed);
    auto all = mgr.get_all_connectors(s);
    EXPECT_EQ(all[0].as_dict()["operational"], (Dict{{"state", "up"}, {"computes", Dict::array({"h1"})}}));
    // bridge1 stays "missing" even in the case that pushed it: the states follow the hosts'
    // report, and the fixed report never includes it.
    EXPECT_EQ(all[1].operational["state"], "missing");
  }
  orvek_core::db::testing::TempDir d;
  orvek_core::db::DbHandler h(d.file("y.db"));
  auto s = h.db_session_cls()();
  seed(s);
  auto mgr = make();
  EXPECT_THROW(run(mgr.sync_states(s, std::nullopt, "yes")), InvalidAccountData);
  const std::string id = mgr.get_all_connectors(s)[0].connector->id();
  auto changed = run(mgr.update_connector(s, id, Dict{{"label", "Uplink"}, {"tags", Dict::array({"nat"})}}));
  EXPECT_EQ(changed.as_dict()["label"], "Uplink");
  // The label and tags can be changed, but the device name, by which connectors are matched with
  // reported devices, is refused.
  EXPECT_THROW(run(mgr.update_connector(s, id, Dict{{"device_name", "x"}})), InvalidAccountData);
  // The deleted connector is handed back with its data, while a later lookup of its id fails.
  EXPECT_EQ(run(mgr.delete_connector(s, id)).connector->device_name(), "bridge0");
  EXPECT_THROW(mgr.get_connector(s, id), orvek_core::common::ExternalConnectorNotFound);
}

}  // namespace
