// Resource pools, external connectors and system notices of the Frontdesk over the real managers,
// the real controller and a real database file. The role manager grants exactly the rights a case
// names and logs every check; the telemetry manager keeps what it is handed.
#include <set>

#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/external_connector_manager.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace m = orvek_core::models;
namespace sa = orvek_core::system_admin;
using oc::Dict;
using sa::testing::run;
using Calls = std::vector<std::string>;

class GrantingRoles : public sa::UserRoleManager {
 public:
  Calls calls;
  std::set<std::string> granted;  // "RESOURCE_POOL", "GET_OWN_INFO", ...

  oc::common::Awaitable<void> check_system_permissions(oc::db::Session&, std::optional<std::string>,
                                                       sa::SystemRoles r) override {
    co_await check(std::string(sa::to_text(r)));
  }
  oc::common::Awaitable<void> check_user_management_permissions(oc::db::Session&, std::optional<std::string>,
                                                                sa::UserManagementRoles r) override {
    co_await check(std::string(sa::to_text(r)));
  }

 private:
  oc::common::Awaitable<void> check(std::string role) {
    calls.push_back(role);
    if (!granted.contains(role)) throw sa::InvalidUserRole("refused " + role);
    co_return;
  }
};

class KeepingTelemetry : public sa::TelemetryManager {
 public:
  std::vector<std::pair<std::string, Dict>> events;
  void handle_telemetry_event(const oc::common::BaseEvent& event) override {
    const auto& t = dynamic_cast<const oc::controller::TelemetryEvent&>(event);
    events.emplace_back(oc::controller::value(t.category), t.data);
  }
};

// The real notices; each view asked for is logged as "<for_user_id or -> <notice_id or ->", and
// `extra` is appended to every answer (a manager whose view holds more than the one notice).
class RecordingNotices : public sa::SystemNoticeManager {
 public:
  Calls views;
  std::vector<std::shared_ptr<m::Notice>> extra;
  std::vector<std::shared_ptr<m::Notice>> get_all_notices(oc::db::Session& s, std::optional<std::string> for_user_id,
                                                          std::optional<std::string> notice_id) override {
    views.push_back(for_user_id.value_or("-") + " " + notice_id.value_or("-"));
    auto out = SystemNoticeManager::get_all_notices(s, for_user_id, notice_id);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

std::vector<std::string> keys(const Dict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d.items()) out.push_back(k);
  return out;
}

class FrontdeskAdmin : public frontdesk::testing::FrontdeskFixture<GrantingRoles> {
 protected:
  void SetUp() override {
    FrontdeskFixture::SetUp();
    cam_.resource_pool_manager = &pools_;
    cam_.system_notice_manager = &notices_;
    cam_.external_connector_manager = &connectors_;
    cam_.telemetry_manager = &telemetry_;
  }
  std::shared_ptr<m::ResourcePool> pool(const std::string& label, bool is_template = false) {
    auto p = m::make<m::ResourcePool>();
    p->set_label(label);
    p->set_is_template(is_template);
    s().add(p);
    return p;
  }
  // A placement of the node in the pool with a boot disk of `disk` GB.
  void place(const std::shared_ptr<m::Node>& node, const std::shared_ptr<m::ResourcePool>& p, std::int64_t disk) {
    auto d = m::make<m::NodeDeployment>();
    d->set_node(node);
    d->set_resource_pool(p);
    d->set_boot_disk_size(disk);
    d->set_cpus(2);
    d->set_ram(256);
    s().add(d);
  }
  void grant(std::set<std::string> rights) {
    roles_.granted = std::move(rights);
    roles_.calls.clear();
  }
  std::vector<std::string> ids(const std::vector<std::shared_ptr<m::ResourcePool>>& pools) {
    std::vector<std::string> out;
    for (const auto& p : pools) out.push_back(p->id());
    return out;
  }
  std::vector<std::string> usage_ids(const Dict& usage) {
    std::vector<std::string> out;
    for (const auto& u : usage) out.push_back(u["id"].get<std::string>());
    return out;
  }

  sa::ResourcePoolManager pools_;
  RecordingNotices notices_;
  sa::ExternalConnectorManager connectors_;
  KeepingTelemetry telemetry_;
};

TEST_F(FrontdeskAdmin, PoolViewsFallBackToTheUsersOwnPool) {
  auto a = pool("a pool"), templ = pool("b template", true), own = pool("c own");
  place(p_.node_a, a, 10);
  place(p_.node_b, own, 7);
  ctl_->_force_node_transition(*p_.node_a, oc::controller::NodeState::STARTED);
  const std::string reader = p_.reader->id();
  const std::vector<std::string> all = {a->id(), templ->id(), own->id()};
  const std::set<std::string> both = {"RESOURCE_POOL", "GET_OWN_INFO"}, own_only = {"GET_OWN_INFO"};

  // RESOURCE_POOL: the manager's whole list, templates in the pool list, out of the usage list.
  grant(both);
  auto list = run(fd_->list_resource_pools(s(), reader));
  EXPECT_TRUE(list.is_system_role);
  EXPECT_EQ(ids(list.pools), all);
  EXPECT_EQ(roles_.calls, (Calls{"RESOURCE_POOL"}));
  const Dict usage = run(fd_->list_resource_pool_usage(s(), reader));
  EXPECT_EQ(usage_ids(usage), (std::vector<std::string>{a->id(), own->id()}));
  // Only the started node counts its processors and memory; both count their disks.
  EXPECT_EQ(usage[0], (Dict{{"id", a->id()}, {"cpus", 200}, {"ram", 256}, {"disk_space", 10}, {"nodes", 1},
                            {"external_connectors", Dict::array()}}));
  EXPECT_EQ(usage[1]["disk_space"], 7);
  EXPECT_EQ(usage[1]["ram"], 0);
  auto one = run(fd_->get_resource_pool(s(), templ->id(), reader));
  EXPECT_TRUE(one.is_system_role);
  EXPECT_EQ(one.pool, templ);
  // The usage view asks the manager for no template: a template is not found there.
  EXPECT_THROW(run(fd_->get_resource_pool_usage(s(), templ->id(), reader)), sa::ResourcePoolNotFound);

  // GET_OWN_INFO alone with own pool P: (false, [P]); P's id served, any other refused.
  p_.reader->set_resource_pool(own);
  grant(own_only);
  list = run(fd_->list_resource_pools(s(), reader));
  EXPECT_FALSE(list.is_system_role);
  EXPECT_EQ(ids(list.pools), (std::vector<std::string>{own->id()}));
  EXPECT_EQ(roles_.calls, (Calls{"RESOURCE_POOL", "GET_OWN_INFO"}));
  one = run(fd_->get_resource_pool(s(), own->id(), reader));
  EXPECT_FALSE(one.is_system_role);
  EXPECT_EQ(one.pool, own);
  EXPECT_EQ(run(fd_->get_resource_pool_usage(s(), own->id(), reader))["disk_space"], 7);
  EXPECT_EQ(usage_ids(run(fd_->list_resource_pool_usage(s(), reader))), (std::vector<std::string>{own->id()}));
  try {
    run(fd_->get_resource_pool(s(), a->id(), reader));
    ADD_FAILURE() << "another pool was served";
  } catch (const sa::InvalidUserRole& e) {
    EXPECT_NE(std::string(e.what()).find("RESOURCE_POOL"), std::string::npos) << "not the first refusal: " << e.what();
  }

  // P a template: the single usage view serves it (no filter on the fallback), the list leaves it out.
  p_.reader->set_resource_pool(templ);
  EXPECT_EQ(run(fd_->get_resource_pool_usage(s(), templ->id(), reader))["id"], templ->id());
  EXPECT_EQ(run(fd_->list_resource_pool_usage(s(), reader)), Dict::array());

  // No own pool: (false, []), an empty usage list, every single view refused, own pool null.
  p_.reader->set_resource_pool(static_cast<m::ResourcePool*>(nullptr));
  list = run(fd_->list_resource_pools(s(), reader));
  EXPECT_FALSE(list.is_system_role);
  EXPECT_TRUE(list.pools.empty());
  EXPECT_EQ(run(fd_->list_resource_pool_usage(s(), reader)), Dict::array());
  EXPECT_THROW(run(fd_->get_resource_pool(s(), own->id(), reader)), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->get_resource_pool_usage(s(), own->id(), reader)), sa::InvalidUserRole);
  EXPECT_EQ(run(fd_->get_user_resource_pool(s(), reader)), nullptr);

  // RESOURCE_POOL without GET_OWN_INFO: the system-wide views, but no own pool.
  grant({"RESOURCE_POOL"});
  EXPECT_EQ(ids(run(fd_->list_resource_pools(s(), reader)).pools), all);
  EXPECT_TRUE(run(fd_->get_resource_pool(s(), a->id(), reader)).is_system_role);
  EXPECT_EQ(run(fd_->get_resource_pool_usage(s(), a->id(), reader))["id"], a->id());
  EXPECT_EQ(run(fd_->list_resource_pool_usage(s(), reader)).size(), 2u);
  EXPECT_THROW(run(fd_->get_user_resource_pool(s(), reader)), sa::InvalidUserRole);

  // Neither right: the GET_OWN_INFO refusal from every view, the lists included.
  p_.reader->set_resource_pool(own);
  const std::vector<std::pair<std::string, std::function<void()>>> views = {
      {"list", [&] { run(fd_->list_resource_pools(s(), reader)); }},
      {"one", [&] { run(fd_->get_resource_pool(s(), own->id(), reader)); }},
      {"usage list", [&] { run(fd_->list_resource_pool_usage(s(), reader)); }},
      {"usage", [&] { run(fd_->get_resource_pool_usage(s(), own->id(), reader)); }},
      {"own", [&] { run(fd_->get_user_resource_pool(s(), reader)); }},
  };
  for (const auto& [name, view] : views) {
    SCOPED_TRACE(name);
    grant({});
    EXPECT_THROW(view(), sa::InvalidUserRole);
    EXPECT_EQ(roles_.calls.back(), "GET_OWN_INFO");
  }
}

TEST_F(FrontdeskAdmin, PoolChangesReportEachPoolTheyTouch) {
  const std::string admin = p_.admin->id();
  grant({"RESOURCE_POOL"});
  struct Case {
    std::string name;
    Dict data;
    Dict shared;
    std::size_t made;
  };
  const Case cases[] = {
      // No "shared": one pool, no template, every bridge allowed.
      {"one pool", Dict{{"label", "solo"}, {"cpus", 4}}, Dict(true), 1},
      // "shared" false: the template and one pool per user, one event for all of them.
      {"shared set", Dict{{"label", "class"}, {"shared", false}, {"external_connectors", Dict::array()},
                          {"users", Dict::array({p_.reader->id(), p_.writer->id()})}},
       Dict(false), 3},
      // An empty set still sends its event.
      {"empty set", Dict{{"label", "nobody"}, {"shared", false}}, Dict(false), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry_.events.clear();
    Dict data = c.data;
    auto made = run(fd_->create_resource_pool(s(), data, admin));
    EXPECT_FALSE(data.contains("shared")) << "the caller's map keeps \"shared\"";
    EXPECT_EQ(made.shared, c.shared);
    ASSERT_EQ(made.pools.size(), c.made);
    ASSERT_EQ(telemetry_.events.size(), 1u);
    const auto& [category, event] = telemetry_.events[0];
    EXPECT_EQ(category, "resource_pool");
    EXPECT_EQ(keys(event), (std::vector<std::string>{"action", "pools"}));
    EXPECT_EQ(event["action"], "create");
    ASSERT_EQ(event["pools"].size(), c.made);
    for (std::size_t i = 0; i < c.made; ++i) {
      const Dict& entry = event["pools"][i];
      const auto& p = made.pools[i];
      EXPECT_EQ(keys(entry), (std::vector<std::string>{"pool_id", "template_id", "allowed_bridges", "allowed_cpus",
                                                       "allowed_disk_space", "allowed_ram", "users"}));
      EXPECT_EQ(entry["pool_id"], p->id());
      EXPECT_EQ(entry["template_id"], p->template_pool() ? Dict(p->template_pool_id()) : Dict());
    }
  }
  // The one pool: null template, "allow all", its limit, no users.
  telemetry_.events.clear();
  Dict data{{"label", "solo 2"}, {"cpus", 4}};
  auto made = run(fd_->create_resource_pool(s(), data, admin));
  const Dict entry = telemetry_.events[0].second["pools"][0];
  EXPECT_EQ(entry["template_id"], Dict());
  EXPECT_EQ(entry["allowed_bridges"], "allow all");
  EXPECT_EQ(entry["allowed_cpus"], 4);
  EXPECT_EQ(entry["users"], Dict::array());
  EXPECT_EQ(run(fd_->get_resource_pool(s(), made.pools[0]->id(), admin)).pool->is_template(), false);

  // An empty bridge list reports the list; users report their ids.
  telemetry_.events.clear();
  data = Dict{{"label", "class 2"}, {"shared", false}, {"external_connectors", Dict::array()}};
  auto set = run(fd_->create_resource_pool(s(), data, admin));
  EXPECT_EQ(telemetry_.events[0].second["pools"][0]["allowed_bridges"], Dict::array());
  p_.reader->set_resource_pool(set.pools[0]);
  p_.writer->set_resource_pool(set.pools[0]);

  // An update: one event with exactly that pool, which is the reply.
  telemetry_.events.clear();
  auto changed = run(fd_->update_resource_pool(s(), set.pools[0]->id(), Dict{{"ram", 512}}, admin));
  EXPECT_EQ(changed, set.pools[0]);
  ASSERT_EQ(telemetry_.events.size(), 1u);
  EXPECT_EQ(telemetry_.events[0].second["action"], "update");
  EXPECT_EQ(telemetry_.events[0].second["pools"][0]["allowed_ram"], 512);
  EXPECT_EQ(telemetry_.events[0].second["pools"][0]["users"], Dict::array({p_.reader->id(), p_.writer->id()}));

  // Refused: nothing made, changed or removed, no event.
  grant({"GET_OWN_INFO"});
  telemetry_.events.clear();
  const auto before = s().all<m::ResourcePool>().size();
  data = Dict{{"label", "refused"}};
  EXPECT_THROW(run(fd_->create_resource_pool(s(), data, p_.reader->id())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->update_resource_pool(s(), set.pools[0]->id(), Dict{{"ram", 1}}, p_.reader->id())),
               sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->delete_resource_pool(s(), made.pools[0]->id(), p_.reader->id())), sa::InvalidUserRole);
  EXPECT_EQ(s().all<m::ResourcePool>().size(), before);
  EXPECT_EQ(set.pools[0]->allowed_ram(), 512);
  EXPECT_TRUE(telemetry_.events.empty());
  EXPECT_EQ(roles_.calls, (Calls{"RESOURCE_POOL", "RESOURCE_POOL", "RESOURCE_POOL"}));
}

TEST_F(FrontdeskAdmin, PoolRemovalStoresOneEventPerNodeInItsOwnLab) {
  grant({"RESOURCE_POOL"});
  auto p = pool("shared by two labs");
  place(p_.node_a, p, 1);
  place(p_.node_b, p, 1);
  p_.reader->set_resource_pool(p);
  p_.writer->set_resource_pool(p);
  auto& tracker_a = ctl_->_get_lab_event_tracker(p_.lab_a->id());
  auto& tracker_b = ctl_->_get_lab_event_tracker(p_.lab_b->id());
  const auto a_before = tracker_a.events().size(), b_before = tracker_b.events().size();
  run(fd_->delete_resource_pool(s(), p->id(), p_.admin->id()));
  EXPECT_EQ(s().get<m::ResourcePool>(p->id()), nullptr);
  EXPECT_EQ(p_.reader->resource_pool(), nullptr);
  ASSERT_EQ(telemetry_.events.size(), 1u);
  EXPECT_EQ(telemetry_.events[0].second["action"], "delete");
  EXPECT_EQ(telemetry_.events[0].second["pools"][0]["pool_id"], p->id());
  // The users the pool had when it was removed, not the none it has after.
  EXPECT_EQ(telemetry_.events[0].second["pools"][0]["users"], Dict::array({p_.reader->id(), p_.writer->id()}));
  ASSERT_EQ(tracker_a.events().size(), a_before + 1);
  ASSERT_EQ(tracker_b.events().size(), b_before + 1);
  const auto& event = *tracker_b.events().back();
  EXPECT_EQ(event.element_id(), p_.node_b->id());
  EXPECT_EQ(*event.data(), (Dict{{"resource_pool", nullptr}, {"resource_pool_label", ""}}));
  EXPECT_EQ(*event.previous(), (Dict{{"resource_pool", p->id()}, {"resource_pool_label", "shared by two labs"}}));
  EXPECT_EQ(tracker_a.events().back()->element_id(), p_.node_a->id());

  // A pool no node uses: the event, and nothing in any tracker.
  auto idle = pool("idle");
  run(fd_->delete_resource_pool(s(), idle->id(), p_.admin->id()));
  EXPECT_EQ(telemetry_.events.size(), 2u);
  EXPECT_EQ(tracker_a.events().size(), a_before + 1);
  // Unknown pool: the manager's not-found error, no event.
  EXPECT_THROW(run(fd_->delete_resource_pool(s(), oc::models::new_uuid(), p_.admin->id())), sa::ResourcePoolNotFound);
  EXPECT_EQ(telemetry_.events.size(), 2u);
}

TEST_F(FrontdeskAdmin, PoolRemovalWithALabWithoutTrackerChangesNothing) {
  grant({"RESOURCE_POOL"});
  auto p = pool("half gone");
  place(p_.node_a, p, 1);
  place(p_.node_b, p, 1);
  ctl_->_remove_lab_event_tracker(p_.lab_b->id());
  auto& tracker_a = ctl_->_get_lab_event_tracker(p_.lab_a->id());
  const auto a_before = tracker_a.events().size();
  EXPECT_THROW(run(fd_->delete_resource_pool(s(), p->id(), p_.admin->id())), oc::common::LabNotFound);
  EXPECT_EQ(s().get<m::ResourcePool>(p->id()), p);
  EXPECT_EQ(p->deployments().size(), 2u);
  EXPECT_EQ(tracker_a.events().size(), a_before) << "an earlier lab got an event of a failed removal";
  EXPECT_TRUE(telemetry_.events.empty());
}

TEST_F(FrontdeskAdmin, ConnectorsSyncByTheFlagAndChangesNeedTheirRight) {
  // The hosts report one device nobody configured; "bridge-set" is configured and reported by none.
  std::vector<std::string> pushed;
  int reports = 0;
  connectors_.reported_devices = [&](oc::db::Session&, std::optional<std::string> compute_id)
      -> oc::common::Awaitable<std::vector<sa::ReportedDevice>> {
    ++reports;
    EXPECT_EQ(compute_id, std::nullopt);
    co_return std::vector<sa::ReportedDevice>{{.device_name = "bridge-seen", .compute_id = "host-1", .up = true}};
  };
  connectors_.push_device = [&](oc::db::Session&, const m::ExternalConnector& c) -> oc::common::Awaitable<void> {
    pushed.push_back(c.device_name());
    co_return;
  };
  auto configured = m::make<m::ExternalConnector>();
  configured->set_device_name("bridge-set");
  s().add(configured);
  const std::string admin = p_.admin->id();
  grant({"ACCESS", "EXTERNAL_CONNECTOR"});

  struct Case {
    std::string name;
    Dict data;
    std::vector<std::string> pushed;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      // Empty body: push true; other keys of the body are ignored.
      {"empty", Dict::object(), {"bridge-set"}, {"bridge-set"}},
      {"other keys", Dict{{"compute_id", "host-9"}}, {"bridge-set"}, {"bridge-set"}},
      {"null refreshes only", Dict{{"push_configured_state", nullptr}}, {}, {"bridge-set"}},
      {"false adopts the hosts' devices", Dict{{"push_configured_state", false}}, {}, {"bridge-seen", "bridge-set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushed.clear();
    auto listed = run(fd_->sync_external_connectors(s(), admin, c.data));
    EXPECT_EQ(pushed, c.pushed);
    std::vector<std::string> names;
    for (const auto& t : listed) names.push_back(t.connector->device_name());
    EXPECT_EQ(names, c.listed);
    EXPECT_EQ(roles_.calls.back(), "EXTERNAL_CONNECTOR");
  }
  // The list shows the states after the sync, as the manager's own records.
  auto one = run(fd_->get_external_connector(s(), admin, configured->id()));
  EXPECT_EQ(one.connector, configured);
  EXPECT_EQ(one.operational["state"], "missing");

  // ACCESS only: list and read; changes refused before the manager.
  grant({"ACCESS"});
  const int reports_before = reports;
  EXPECT_EQ(run(fd_->list_external_connectors(s(), p_.reader->id())).size(), 2u);
  EXPECT_EQ(run(fd_->get_external_connector(s(), p_.reader->id(), configured->id())).connector, configured);
  EXPECT_EQ(roles_.calls, (Calls{"ACCESS", "ACCESS"}));
  pushed.clear();
  EXPECT_THROW(run(fd_->sync_external_connectors(s(), p_.reader->id(), Dict::object())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->update_external_connector(s(), p_.reader->id(), configured->id(), Dict{{"label", "x"}})),
               sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->delete_external_connector(s(), p_.reader->id(), configured->id())), sa::InvalidUserRole);
  EXPECT_EQ(reports, reports_before);
  EXPECT_TRUE(pushed.empty());
  EXPECT_EQ(configured->label(), std::nullopt);
  EXPECT_EQ(s().all<m::ExternalConnector>().size(), 2u);

  grant({"ACCESS", "EXTERNAL_CONNECTOR"});
  EXPECT_EQ(run(fd_->update_external_connector(s(), admin, configured->id(), Dict{{"label", "uplink"}})).connector->label(),
            "uplink");
  EXPECT_THROW(run(fd_->update_external_connector(s(), admin, configured->id(), Dict{{"colour", "red"}})),
               sa::InvalidAccountData);
  EXPECT_EQ(run(fd_->delete_external_connector(s(), admin, configured->id())).connector, configured);
  EXPECT_THROW(run(fd_->get_external_connector(s(), admin, configured->id())), oc::common::ExternalConnectorNotFound);
}

TEST_F(FrontdeskAdmin, ConnectorOfARunningNodeStaysAndThePoolViewsKeepAnswering) {
  grant({"RESOURCE_POOL", "EXTERNAL_CONNECTOR"});
  const std::string admin = p_.admin->id();
  auto bridge = m::make<m::ExternalConnector>();
  bridge->set_device_name("bridge0");
  bridge->set_tags({"NAT"});
  s().add(bridge);
  auto spare = m::make<m::ExternalConnector>();
  spare->set_device_name("bridge1");
  s().add(spare);
  auto mapping = m::make<m::ExternalConnectorMapping>();
  mapping->set_lab(p_.lab_a);
  mapping->set_key("NAT");
  mapping->set_connector(bridge);
  auto ext = m::make<m::Node>();
  ext->set_lab(p_.lab_a);
  ext->set_label("ext-conn-0");
  ext->set_node_definition("external_connector");
  ext->set_configuration("NAT");
  auto p = pool("class");
  place(ext, p, 0);
  ctl_->_create_node_state_handler(ext->id(), oc::controller::NodeState::STOPPED, p_.lab_a->id());
  ctl_->_force_node_transition(*ext, oc::controller::NodeState::STARTED);
  s().commit();

  try {
    run(fd_->delete_external_connector(s(), admin, bridge->id()));
    ADD_FAILURE() << "the connector of a running node was deleted";
  } catch (const sa::ConnectorInUse& e) {
    EXPECT_EQ(e.str(), "External connector bridge0 is in use by node ext-conn-0 (" + ext->id() + ") of lab " +
                           p_.lab_a->id());
  }
  EXPECT_EQ(s().get<m::ExternalConnector>(bridge->id()), bridge);
  EXPECT_EQ(mapping->connector(), bridge.get());
  // Both usage views still name the device the running node holds.
  const Dict usage = run(fd_->get_resource_pool_usage(s(), p->id(), admin));
  EXPECT_EQ(usage["external_connectors"], Dict::array({"bridge0"}));
  const Dict listed = run(fd_->list_resource_pool_usage(s(), admin));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["external_connectors"], Dict::array({"bridge0"}));
  // A connector no deployed node uses goes; so does this one once the node holds no deployment.
  EXPECT_EQ(run(fd_->delete_external_connector(s(), admin, spare->id())).connector, spare);
  ctl_->_force_node_transition(*ext, oc::controller::NodeState::STOPPED);
  ext->set_deployment(nullptr);
  EXPECT_EQ(run(fd_->delete_external_connector(s(), admin, bridge->id())).connector, bridge);
  EXPECT_EQ(mapping->connector(), nullptr);
}

TEST_F(FrontdeskAdmin, NoticeViewsEditsAndAcknowledgements) {
  const std::string admin = p_.admin->id(), reader = p_.reader->id();
  grant({"SYSTEM_NOTICE"});
  auto first = run(fd_->create_system_notice(s(), Dict{{"label", "first"}, {"level", "warning"}}, admin));
  auto hidden = run(fd_->create_system_notice(s(), Dict{{"label", "hidden"}, {"enabled", false}}, admin));
  ASSERT_EQ(telemetry_.events.size(), 2u);
  EXPECT_EQ(telemetry_.events[0].first, "notice_state_change");
  EXPECT_EQ(keys(telemetry_.events[0].second), (std::vector<std::string>{"action", "notice_id", "level"}));
  EXPECT_EQ(telemetry_.events[0].second,
            (Dict{{"action", "create"}, {"notice_id", first->id()}, {"level", "warning"}}));

  // The view by right: every notice (no view user) or the user's own (enabled) ones.
  struct View {
    std::string name;
    std::set<std::string> rights;
    std::optional<std::string> for_user_id;
    std::vector<std::string> ids;
    Calls calls;
    std::string asked;  // the view handed to the manager, as "<for_user_id> <notice_id>"
  };
  const View views[] = {
      {"SYSTEM_NOTICE", {"SYSTEM_NOTICE"}, std::nullopt, {first->id(), hidden->id()}, {"SYSTEM_NOTICE"}, "-"},
      {"GET_OWN_INFO", {"GET_OWN_INFO"}, reader, {first->id()}, {"SYSTEM_NOTICE", "GET_OWN_INFO"}, reader},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    grant(v.rights);
    notices_.views.clear();
    auto list = run(fd_->list_system_notices(s(), reader));
    EXPECT_EQ(list.for_user_id, v.for_user_id);
    std::vector<std::string> got;
    for (const auto& n : list.notices) got.push_back(n->id());
    EXPECT_EQ(got, v.ids);
    EXPECT_EQ(roles_.calls, v.calls);
    auto one = run(fd_->get_system_notice(s(), first->id(), reader));
    EXPECT_EQ(one.for_user_id, v.for_user_id);
    EXPECT_EQ(one.notice, first);
    EXPECT_EQ(notices_.views, (Calls{v.asked + " -", v.asked + " " + first->id()}));
  }
  // A longer answer: the first element is the reply.
  notices_.extra = {hidden};
  EXPECT_EQ(run(fd_->get_system_notice(s(), first->id(), reader)).notice, first);
  notices_.extra.clear();
  // Outside the user's view: the manager's not-found error.
  EXPECT_THROW(run(fd_->get_system_notice(s(), hidden->id(), reader)), sa::NoticeNotFound);
  // Neither right: the GET_OWN_INFO refusal.
  grant({});
  EXPECT_THROW(run(fd_->list_system_notices(s(), reader)), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->get_system_notice(s(), first->id(), reader)), sa::InvalidUserRole);
  EXPECT_EQ(roles_.calls, (Calls{"SYSTEM_NOTICE", "GET_OWN_INFO", "SYSTEM_NOTICE", "GET_OWN_INFO"}));

  // Acknowledgements ("acknowledged" present, not null) need only the view and record the acting
  // user, with SYSTEM_NOTICE too; the other keys are not used.
  struct Ack {
    std::string name;
    std::set<std::string> rights;
    std::string user;
    Dict data;
    std::optional<std::string> for_user_id;
  };
  const Ack acks[] = {
      {"own view, false", {"GET_OWN_INFO"}, reader, Dict{{"acknowledged", false}, {"label", "ignored"}}, reader},
      {"own view, true", {"GET_OWN_INFO"}, reader, Dict{{"acknowledged", true}}, reader},
      {"all notices", {"SYSTEM_NOTICE"}, admin, Dict{{"acknowledged", true}}, std::nullopt},
  };
  for (const auto& a : acks) {
    SCOPED_TRACE(a.name);
    grant(a.rights);
    telemetry_.events.clear();
    auto changed = run(fd_->update_system_notice(s(), first->id(), a.data, a.user));
    EXPECT_EQ(changed.for_user_id, a.for_user_id);
    EXPECT_EQ(changed.notice->acknowledged().at(a.user), a.data["acknowledged"]);
    EXPECT_EQ(changed.notice->label(), "first");
    ASSERT_EQ(telemetry_.events.size(), 1u);
    EXPECT_EQ(telemetry_.events[0].second["action"], "update");
  }

  // Edits: "acknowledged" null or missing; null stays in the map the manager gets (which takes it).
  grant({"GET_OWN_INFO"});
  telemetry_.events.clear();
  EXPECT_THROW(run(fd_->update_system_notice(s(), first->id(), Dict{{"acknowledged", nullptr}, {"label", "x"}}, reader)),
               sa::InvalidUserRole);
  EXPECT_EQ(roles_.calls, (Calls{"SYSTEM_NOTICE"}));
  EXPECT_TRUE(telemetry_.events.empty());
  grant({"SYSTEM_NOTICE"});
  for (const Dict& edit : {Dict{{"acknowledged", nullptr}, {"label", "edited"}}, Dict{{"label", "edited again"}}}) {
    SCOPED_TRACE(edit.dump());
    auto changed = run(fd_->update_system_notice(s(), first->id(), edit, admin));
    EXPECT_EQ(changed.for_user_id, std::nullopt);
    EXPECT_EQ(changed.notice->label(), edit["label"]);
  }
  // A refused field names itself and emits nothing; an unknown notice is not found.
  telemetry_.events.clear();
  EXPECT_THROW(run(fd_->update_system_notice(s(), first->id(), Dict{{"level", "loud"}}, admin)),
               sa::InvalidAccountData);
  EXPECT_THROW(run(fd_->update_system_notice(s(), oc::models::new_uuid(), Dict{{"acknowledged", true}}, admin)),
               sa::NoticeNotFound);
  EXPECT_THROW(run(fd_->delete_system_notice(s(), oc::models::new_uuid(), admin)), sa::NoticeNotFound);
  EXPECT_TRUE(telemetry_.events.empty());

  // Removal: the event names the removed record.
  run(fd_->delete_system_notice(s(), hidden->id(), admin));
  ASSERT_EQ(telemetry_.events.size(), 1u);
  EXPECT_EQ(telemetry_.events[0].second, (Dict{{"action", "delete"}, {"notice_id", hidden->id()}, {"level", "info"}}));
  // Refused changes: no manager, no event.
  grant({"GET_OWN_INFO"});
  EXPECT_THROW(run(fd_->create_system_notice(s(), Dict{{"label", "no"}}, reader)), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->delete_system_notice(s(), first->id(), reader)), sa::InvalidUserRole);
  EXPECT_EQ(s().all<m::Notice>().size(), 1u);
  EXPECT_EQ(telemetry_.events.size(), 1u);
}

}  // namespace
