// Node tags and lookups, pools and connector mappings, the download, the lab page, capture status
// and link conditions, and annotations through the Frontdesk: the check each operation makes
// (recorded, then decided by the real rules), what reaches the controller and the stored events.
// Links run on the controller's simulated compute host; the HTTP forms run in the service's lab
// extra routes test.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/events.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_roles.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace m = orvek_core::models;
namespace c = orvek_core::common;
using oc::Dict;
using orvek_drivers::testing::SimulatedComputeHost;

// The real rules, with every check recorded as "<ROLE>[ <element keyword>]" (node definition
// checks as "nd <ROLE>"); `refuse_nd` refuses the node definition check, `grant_all` skips the
// real rules (a lab id no lab has then reaches the operation).
class LabExtrasRoles : public sa::UserRoleManager {
 public:
  // A check is written here before it is decided, so a refused check shows up in the list as well.
  // Tests rely on that to show how far an operation got before it was refused.
  std::vector<std::string> calls;
  bool refuse_nd = false;
  bool grant_all = false;
  c::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                          std::optional<std::string> lab, sa::LabRoles r,
                                          std::optional<sa::LabElement> e) override {
    // The element keyword is added only when the check names an element: a tag change on a node
    // gives "MODIFY node_id", while a lab-wide check gives a bare "MODIFY". An expected list
    // therefore pins both the role and whether the check was made for one element.
    calls.push_back(std::string(sa::to_text(r)) + (e ? " " + e->kind : std::string()));
    if (grant_all) co_return;
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, e);
  }
  c::Awaitable<void> check_node_definition_role(oc::db::Session& s, std::optional<std::string> u,
                                                sa::NodeDefinitionRoles r) override {
    calls.push_back("nd " + std::string(sa::to_text(r)));
    // The refusal is tested before `grant_all`, so with both flags set the definition check still
    // fails.
    if (refuse_nd) throw sa::InvalidUserRole("refused by the test");
    if (grant_all) co_return;
    co_await UserRoleManager::check_node_definition_role(s, u, r);
  }
};

// Each test gets a controller over a real database with one compute host, `compute-1`, whose
// accessor is simulated. Role checks collect in `roles_`, link condition events in
// `condition_events_` and user activity in `telemetry_`, so a test can compare what was asked,
// what was sent and what was stored.
class FrontdeskLabExtras : public frontdesk::testing::FrontdeskFixture<LabExtrasRoles> {
 protected:
  void SetUp() override {
    open_database();
    add_principals();
    host_row_ = m::make<m::ComputeHost>();
    host_row_->set_hostname("compute-1");
    host_row_->set_server_address("192.0.2.1");
    s().add(host_row_);
    // The host row is committed before the controller is built, and `init_computes` runs after
    // that. A row added later, as the test with the missing host does, is not among the hosts that
    // the controller set up here.
    session_->commit();
    ctl_ = std::make_unique<oc::controller::CoreController>(
        io_.get_executor(), nd_, core_driver_, monitor_, *db_,
        [this](const m::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
          // The accessor is kept in `host_` as well as handed to the controller, so the test and
          // the controller share one object and the test can read the script of calls. Another
          // accessor would replace it in `host_`, which is why the fixture keeps to a single host
          // row.
          host_ = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
          return host_;
        });
    ctl_->init_computes();
    ctl_->event_transmitter().add_listener([this](const std::string&, const c::EventPtr& e) {
      // The listener sees the events of other kinds too. The cast picks out the link condition
      // events, and just their conditioning map is kept, so the size of `condition_events_` counts
      // condition changes and nothing else.
      if (auto* condition = dynamic_cast<const c::LinkConditionEvent*>(e.get()))
        condition_events_.push_back(condition->conditioning);
    });
    cam_.user_management = &um_;
    cam_.telemetry_manager = &telemetry_;
    make_frontdesk();
  }

  // Runs the operation on the controller's own loop, where the simulated host answers.
  template <class T>
  T go(c::Awaitable<T> op) {
    // The previous `run` ended by running out of work, which leaves the context stopped. Without
    // the restart, a second call to `go` would return from `run` at once with the coroutine not
    // executed, and `f.get()` would then wait forever.
    io_.restart();
    auto f = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    io_.run();
    // The future rethrows whatever the coroutine threw, which is what lets a test wrap `go(...)`
    // directly in EXPECT_THROW. By this point `run` has returned for lack of work, so a finished
    // operation has its result ready.
    return f.get();
  }
  // Reading also empties the list, so each expectation covers just the checks made since the last
  // call. Tests call it without using the result to drop the checks of their preparation steps.
  std::vector<std::string> take_calls() { return std::exchange(roles_.calls, {}); }
  // The lab's stored events in their dictionary form.
  std::vector<Dict> events(const std::shared_ptr<m::Lab>& lab) {
    std::vector<Dict> out;
    for (const auto& e : ctl_->_get_lab_event_tracker(lab->id()).events()) out.push_back(e->as_dict());
    return out;
  }
  // The node is added to the session but not committed. A test that later asserts on
  // `has_changes()` or rolls back has to commit first, or the new node counts as a pending change
  // or is lost.
  std::shared_ptr<m::Node> add_node(const std::shared_ptr<m::Lab>& lab, const std::string& label,
                                    std::vector<std::string> tags = {}) {
    auto node = m::make<m::Node>();
    node->set_lab(lab);
    node->set_label(label);
    node->set_node_definition("server");
    node->set_tags(tags);
    s().add(node);
    return node;
  }
  // Placement here means a deployment row on the fixture's host; nothing is started. Without a
  // pool the deployment's pool is left unset, which is a different case from a node that has no
  // deployment at all.
  void place(m::Node& node, m::ResourcePool* pool = nullptr) {
    auto d = m::make<m::NodeDeployment>();
    d->set_compute(host_row_);
    if (pool != nullptr) d->set_resource_pool(pool);
    node.set_deployment(d);
  }
  // Counts the calls since the host was created, so the numbers are running totals within one test
  // and are not reset by `take_calls`.
  std::size_t host_calls(const std::string& method) const { return host_->script().calls_of(method).size(); }

  std::shared_ptr<m::ComputeHost> host_row_;
  std::shared_ptr<SimulatedComputeHost> host_;
  sa::TelemetryManager telemetry_;
  std::vector<Dict> condition_events_;
};

// ---- node tags and lookups ------------------------------------------------------------------------

TEST_F(FrontdeskLabExtras, LookupsCompareLabelsAndTagsExactlyInTheLabsOrder) {
  auto lab = p_.lab_a;
  auto first = add_node(lab, "edge", {"Core", "site_a"});
  // Two nodes share the label "edge" on purpose: a lookup by label has a single id to return, and
  // the cases below expect the node that was added first.
  auto second = add_node(lab, "edge", {"core"});
  auto third = add_node(lab, "Edge", {"core", "site_a"});
  s().commit();
  const std::string reader = p_.reader->id();
  struct LabelCase {
    const char* label;
    std::optional<std::string> expected;
  };
  // The misses show that nothing is normalised: "EDGE" differs in case, "edge " has a trailing
  // space that is not trimmed, and an empty label matches no node. A miss is an empty optional,
  // not an exception.
  for (const LabelCase& t : {LabelCase{"edge", first->id()}, LabelCase{"Edge", third->id()},
                             LabelCase{"EDGE", std::nullopt}, LabelCase{"edge ", std::nullopt},
                             LabelCase{"n0", p_.node_a->id()}, LabelCase{"", std::nullopt}})
    EXPECT_EQ(go(fd_->get_node_by_label(s(), lab->id(), t.label, reader)), t.expected) << t.label;
  struct TagCase {
    const char* tag;
    std::vector<std::string> expected;
  };
  // Tags differ from labels in that every match is returned, in the order the nodes were added:
  // "core" gives the second and third node but not the first, whose tag is "Core". These six
  // lookups and the six by label make up the twelve ACCESS checks expected below.
  for (const TagCase& t : {TagCase{"core", {second->id(), third->id()}}, TagCase{"Core", {first->id()}},
                           TagCase{"site_a", {first->id(), third->id()}}, TagCase{"site,a", {}},
                           TagCase{"CORE", {}}, TagCase{"nothing", {}}})
    EXPECT_EQ(go(fd_->find_nodes_by_tag(s(), lab->id(), t.tag, reader)), t.expected) << t.tag;
  // Every lookup asked for ACCESS on the lab, and nothing else.
  EXPECT_EQ(take_calls(), std::vector<std::string>(12, "ACCESS"));
  // A user who may not read the lab learns nothing, not even that a label exists.
  EXPECT_THROW(go(fd_->get_node_by_label(s(), lab->id(), "edge", p_.other->id())), sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->find_nodes_by_tag(s(), lab->id(), "core", p_.other->id())), sa::InvalidUserRole);
}

TEST_F(FrontdeskLabExtras, TagChangesAreRefusedWithTheTagsAndEventsUnchanged) {
  auto lab = p_.lab_a;
  const std::string node = p_.node_a->id(), writer = p_.writer->id();
  go(fd_->add_node_tag(s(), lab->id(), node, "Access", writer));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"MODIFY node_id"}));
  EXPECT_EQ(p_.node_a->tags(), (std::vector<std::string>{"Access"}));
  // This snapshot is the baseline for the refusals below: a refused change must leave the number
  // of stored events where it is now.
  const auto after_add = events(lab);
  ASSERT_FALSE(after_add.empty());
  EXPECT_EQ(after_add.back()["event_type"], "CHANGE");
  // The event carries the node's whole tag list after the change, not the single tag that was
  // added, and no other field of the node.
  EXPECT_EQ(after_add.back()["data"], (Dict{{"tags", Dict::array({"Access"})}}));
  // The operation leaves its change pending, so the test commits it. Otherwise the tag just added
  // would make `has_changes()` true in the loop below and hide whether a refused call left
  // something behind.
  s().commit();

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;  // part of the error's text
  };
  // Adding and removing compare tags differently. With "Access" stored, adding "ACCESS" is a
  // duplicate because case is ignored, while removing "access" finds nothing because removal needs
  // the exact text. The last case passes a node of the other lab under this lab's id and expects
  // that node's id in the error.
  const Case cases[] = {
      {"same tag in another case", [&] { go(fd_->add_node_tag(s(), lab->id(), node, "ACCESS", writer)); }, "ACCESS"},
      {"tag the node lacks", [&] { go(fd_->remove_node_tag(s(), lab->id(), node, "access", writer)); },
       "Tag 'access' not found on node " + node},
      {"host port outside the range", [&] { go(fd_->add_node_tag(s(), lab->id(), node, "serial:1", writer)); },
       "serial:1"},
      {"reader", [&] { go(fd_->add_node_tag(s(), lab->id(), node, "more", p_.reader->id())); }, "MODIFY"},
      {"node of another lab", [&] { go(fd_->add_node_tag(s(), lab->id(), p_.node_b->id(), "more", writer)); },
       p_.node_b->id()},
  };
  for (const Case& t : cases) {
    try {
      t.call();
      ADD_FAILURE() << t.what << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(t.message), std::string::npos) << t.what << ": " << e.what();
    }
    // The state is checked after each case, not once at the end, so a change that slipped through
    // is reported under the case that made it. `node_b` is included because one case aims at it.
    EXPECT_EQ(p_.node_a->tags(), (std::vector<std::string>{"Access"})) << t.what;
    EXPECT_EQ(p_.node_b->tags(), std::vector<std::string>()) << t.what;
    EXPECT_EQ(events(lab).size(), after_add.size()) << t.what;
    EXPECT_FALSE(s().has_changes()) << t.what;
  }
  // The loop catches any standard exception and compares only text, so the exception types are
  // pinned here by repeating three of the calls. That is possible because the refusals changed
  // nothing.
  EXPECT_THROW(go(fd_->add_node_tag(s(), lab->id(), node, "ACCESS", writer)), c::TagDuplicate);
  EXPECT_THROW(go(fd_->remove_node_tag(s(), lab->id(), node, "access", writer)), c::TagNotFound);
  EXPECT_THROW(go(fd_->add_node_tag(s(), lab->id(), node, "serial:1", writer)), c::ValueError);
  // Removal takes exactly the tag as stored; nothing is committed by the operation.
  go(fd_->remove_node_tag(s(), lab->id(), node, "Access", writer));
  // Unlike the mapping change further down, which commits by itself, a tag removal is visible on
  // the node while the session still holds it as pending. The caller decides when to commit.
  EXPECT_TRUE(p_.node_a->tags().empty());
  EXPECT_TRUE(s().has_changes());
}

// ---- resource pools and connector mappings --------------------------------------------------------

TEST_F(FrontdeskLabExtras, PoolsAreThePlacementsPoolsOnceAscending) {
  const std::string lab = p_.lab_a->id(), reader = p_.reader->id();
  EXPECT_EQ(go(fd_->get_lab_resource_pools(s(), lab, reader)), std::vector<std::string>());
  std::vector<std::shared_ptr<m::ResourcePool>> pools;
  for (const char* label : {"pool one", "pool two"}) {
    auto p = m::make<m::ResourcePool>();
    p->set_label(label);
    s().add(p);
    pools.push_back(p);
  }
  // The user's own pool is not where anything runs.
  p_.owner->set_resource_pool(pools[0]);
  place(*p_.node_a);  // placed without a pool
  EXPECT_EQ(go(fd_->get_lab_resource_pools(s(), lab, reader)), std::vector<std::string>());
  // Nodes placed in the later pool first, two in the same pool.
  auto n1 = add_node(p_.lab_a, "n1"), n2 = add_node(p_.lab_a, "n2"), n3 = add_node(p_.lab_a, "n3");
  auto unplaced = add_node(p_.lab_a, "unplaced");
  // Sorted by descending id, so `pools[0]` has the greater id whatever ids the two pools were
  // given. The placements below start with that pool, so a result in the order of the nodes would
  // come out reversed and fail.
  std::sort(pools.begin(), pools.end(), [](const auto& a, const auto& b) { return a->id() > b->id(); });
  // Three placements in two pools: `n1` and `n3` share `pools[0]` and `n2` is in `pools[1]`. The
  // expected answer is two ids, the smaller one first. `unplaced` has no deployment and `node_a`
  // has one without a pool, so neither adds an entry.
  place(*n1, pools[0].get());
  place(*n2, pools[1].get());
  place(*n3, pools[0].get());
  EXPECT_EQ(go(fd_->get_lab_resource_pools(s(), lab, reader)),
            (std::vector<std::string>{pools[1]->id(), pools[0]->id()}));
  EXPECT_THROW(go(fd_->get_lab_resource_pools(s(), lab, p_.other->id())), sa::InvalidUserRole);
}

TEST_F(FrontdeskLabExtras, MappingsChangeAllOrNothingAndCommit) {
  auto lab = p_.lab_a;
  const std::string writer = p_.writer->id();
  auto bridge = m::make<m::ExternalConnector>();
  bridge->set_device_name("bridge0");
  s().add(bridge);
  // The connector is committed up front so that the rollbacks later in the test cannot take
  // `bridge0` away; the specs that name it have to stay valid through all the refused cases.
  s().commit();
  EXPECT_TRUE(go(fd_->get_lab_connector_mappings(s(), lab->id(), p_.reader->id())).empty());

  // An empty list changes nothing, stores the change event and commits.
  const std::size_t before = events(lab).size();
  auto none = go(fd_->set_lab_connector_mappings(s(), lab->id(), writer, Dict::array()));
  EXPECT_TRUE(none.empty());
  // An ASSERT, because the lines after it read the last event and would otherwise describe an
  // older one. The event stands for the lab's mappings as a whole, so it has neither an element id
  // nor data.
  ASSERT_EQ(events(lab).size(), before + 1);
  EXPECT_EQ(events(lab).back()["event_type"], "CHANGE");
  EXPECT_EQ(events(lab).back()["element_type"], "CONNECTOR_MAPPING");
  EXPECT_FALSE(events(lab).back().contains("element_id"));
  EXPECT_FALSE(events(lab).back().contains("data"));

  // A mapping is stored and replied; the node keeps its key in its configuration.
  p_.lab_b->set_title("pending elsewhere");  // the commit is the caller's whole session
  auto made = go(fd_->set_lab_connector_mappings(
      s(), lab->id(), writer, Dict::array({Dict{{"key", "uplink"}, {"device_name", "bridge0"}}})));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->key(), "uplink");
  EXPECT_EQ(made[0]->device_name(), "bridge0");
  // The new lab title set above was pending when the operation ran. A session without changes now
  // shows that the operation committed everything it held, not just the mapping.
  EXPECT_FALSE(s().has_changes());
  // One ACCESS for the read at the start and one MODIFY for each of the two changes, the empty
  // list included. None has an element keyword, since mappings are checked on the lab.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"ACCESS", "MODIFY", "MODIFY"}));

  // One bad spec refuses the whole list, the valid spec before it included.
  auto connector = add_node(lab, "outside");
  connector->set_node_definition("external_connector");
  // The node's configuration is the mapping key, and that is what ties this node to "uplink".
  // Together with the placement below it makes the key count as in use, which the third case
  // depends on.
  connector->set_configuration(std::string("uplink"));
  place(*connector);
  // Committed so that the node and its placement survive the rollback after each case, and so that
  // `has_changes()` reports on the refused call alone.
  s().commit();
  const std::size_t stored = events(lab).size();
  struct Case {
    const char* what;
    Dict specs;
    std::string error;  // "Name: text"
  };
  // Each list starts with the valid spec "spare" and fails on the second one. If specs were
  // applied one by one, "spare" would be left behind; the loop expects a single stored mapping,
  // "uplink", after every case.
  const Case cases[] = {
      {"unknown device",
       Dict::array({Dict{{"key", "spare"}, {"device_name", "bridge0"}}, Dict{{"key", "spare2"}, {"device_name", "bridge9"}}}),
       "ExternalConnectorNotFound: bridge9"},
      {"missing key", Dict::array({Dict{{"key", "spare"}, {"device_name", "bridge0"}}, Dict{{"key", "spare2"}}}),
       "KeyError: 'device_name'"},
      {"key of a placed connector node",
       Dict::array({Dict{{"key", "spare"}, {"device_name", "bridge0"}}, Dict{{"key", "uplink"}, {"device_name", nullptr}}}),
       "ExternalConnectorExists: Cannot change external connector mapping uplink with running nodes"},
  };
  for (const Case& t : cases) {
    try {
      go(fd_->set_lab_connector_mappings(s(), lab->id(), writer, t.specs));
      ADD_FAILURE() << t.what << ": accepted";
    } catch (const oc::common::Error& e) {
      EXPECT_EQ(std::string(e.name()) + ": " + e.str(), t.error) << t.what;
    }
    // Checked before the rollback on purpose: the operation itself must leave nothing pending.
    // Checked afterwards, it would hold even if the refused call had left half of its list in the
    // session.
    EXPECT_FALSE(s().has_changes()) << t.what;
    s().rollback();
    ASSERT_EQ(lab->connector_mappings().size(), 1u) << t.what;
    EXPECT_EQ(lab->connector_mappings()[0]->key(), "uplink") << t.what;
    EXPECT_EQ(events(lab).size(), stored) << t.what;
  }
  // The loop catches the common base class and compares the name, so the C++ types are confirmed
  // here for the unknown device and for the key in use.
  EXPECT_THROW(go(fd_->set_lab_connector_mappings(s(), lab->id(), writer, cases[0].specs)),
               c::ExternalConnectorNotFound);
  s().rollback();
  EXPECT_THROW(go(fd_->set_lab_connector_mappings(s(), lab->id(), writer, cases[2].specs)),
               c::ExternalConnectorExists);
  s().rollback();
  // Even an empty list, which would change no mapping, needs MODIFY on the lab.
  EXPECT_THROW(go(fd_->set_lab_connector_mappings(s(), lab->id(), p_.reader->id(), Dict::array())),
               sa::InvalidUserRole);
}

// ---- download -------------------------------------------------------------------------------------

TEST_F(FrontdeskLabExtras, DownloadHoldsNoOwnerOrIdsAndImportsBackAlike) {
  // The topology uses the node definition "vrouter", so this test loads the shipped definitions;
  // the page test relies on none being loaded.
  nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
  const std::string owner = p_.owner->id();
  // A lab of two routers, linked, with a note and a tagged node.
  Dict topology = {
      {"lab", {{"title", "download"}, {"description", "two routers"}, {"notes", ""}}},
      {"nodes", Dict::array({Dict{{"id", "r1"}, {"label", "r1"}, {"node_definition", "vrouter"}, {"x", 0}, {"y", 0},
                                  {"tags", Dict::array({"core"})},
                                  {"interfaces", Dict::array({Dict{{"id", "a"}, {"label", "eth0"}, {"slot", 0}}})}},
                             Dict{{"id", "r2"}, {"label", "r2"}, {"node_definition", "vrouter"}, {"x", 80}, {"y", 0},
                                  {"interfaces", Dict::array({Dict{{"id", "b"}, {"label", "eth0"}, {"slot", 0}}})}}})},
      {"links", Dict::array({Dict{{"id", "l"}, {"n1", "r1"}, {"n2", "r2"}, {"i1", "a"}, {"i2", "b"}, {"label", "uplink"}}})},
      {"annotations", Dict::array({Dict{{"type", "text"}, {"x1", 10}, {"y1", 20}, {"text_content", "core"}}})}};
  const std::string lab = go(fd_->import_topology(s(), owner, topology, std::nullopt)).at("id");
  // Drops the checks made by the import, so that the next expectation shows the download's own
  // check alone.
  take_calls();
  const std::string yaml = go(fd_->download_lab(s(), lab, p_.owner->id()));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"ACCESS"}));
  // Neither the owner nor any element's id is in the text.
  auto stored = s().get<m::Lab>(lab);
  std::vector<std::string> ids = {owner, lab};
  for (const auto& n : stored->nodes()) {
    ids.push_back(n->id());
    for (const auto& i : n->interfaces()) ids.push_back(i->id());
  }
  for (const auto& l : stored->links()) ids.push_back(l->id());
  for (const auto& a : stored->annotations()) ids.push_back(a->id());
  // The topology above lists no smart annotations. The tag "core" on the first router is what can
  // bring one about, so their ids are searched for as well.
  for (const auto& a : stored->smart_annotations()) ids.push_back(a->id());
  for (const auto& id : ids) EXPECT_EQ(yaml.find(id), std::string::npos) << id;
  const Dict doc = oc::common::import_export::parse_topology_text(yaml);
  EXPECT_FALSE(doc.at("lab").contains("owner"));
  // The file uses ids of its own, built from positions: the second node is "n1" and the numbering
  // of interfaces starts again at "i0" in each node. That is why both ends of the link below say
  // "i0"; an interface id means something only together with its node.
  EXPECT_EQ(doc.at("nodes")[1].at("id"), "n1");
  EXPECT_EQ(doc.at("nodes")[1].at("interfaces")[0].at("id"), "i0");
  // The conditioning value is taken from the document itself, so this comparison requires the key
  // to be there but says nothing about its content. Every other key and value of the link is fixed
  // exactly.
  EXPECT_EQ(doc.at("links")[0], (Dict{{"id", "l0"}, {"n1", "n0"}, {"n2", "n1"}, {"i1", "i0"}, {"i2", "i0"},
                                      {"conditioning", doc.at("links")[0].at("conditioning")}, {"label", "uplink"}}));

  // The text imports back (as another user) into a lab whose download is the same.
  const std::string again = go(fd_->import_topology(s(), p_.writer->id(), doc, std::nullopt)).at("id");
  // Asks the controller directly, without a role check, and removes the two time stamps, since the
  // labs were made at different moments. Everything else in the two downloads has to be equal,
  // although the labs have different owners.
  auto comparable = [&](const std::string& id) {
    Dict d = ctl_->prepare_lab_for_download(s(), id);
    d["lab"].erase("created");
    d["lab"].erase("modified");
    return d;
  };
  EXPECT_EQ(comparable(again), comparable(lab));
  EXPECT_THROW(go(fd_->download_lab(s(), lab, p_.other->id())), sa::InvalidUserRole);
}

// ---- the lab page ---------------------------------------------------------------------------------

TEST_F(FrontdeskLabExtras, PageBundleAndItsOneAccessEvent) {
  const std::string lab = p_.lab_a->id();
  // A reader holds no statistics right and gets health and information all the same.
  Dict page = go(fd_->populate_lab_handler(s(), p_.reader->id(), lab));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"ACCESS", "nd ACCESS"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : page.items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this compares the order in which the page
  // holds its parts as well as which parts there are.
  EXPECT_EQ(keys, (std::vector<std::string>{"topology", "health", "system_information", "simplified_node_definitions",
                                            "compiled_image_definitions"}));
  EXPECT_TRUE(page["health"].contains("valid")) << page["health"].dump();
  EXPECT_TRUE(page["system_information"].contains("version"));
  // No definitions are loaded: empty values keep their places.
  EXPECT_TRUE(page["simplified_node_definitions"].empty());
  // The topology inside the page is more than the stored elements: the lab and its nodes also
  // carry their state, and the pools and connector mappings come with it.
  const Dict& topology = page["topology"];
  EXPECT_TRUE(topology["lab"].contains("state"));
  EXPECT_TRUE(topology.contains("resource_pools") && topology.contains("connector_mappings"));
  EXPECT_TRUE(topology["nodes"][0].contains("state"));
  Dict sent = telemetry_.events();
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["category"], "user_activity");
  const Dict& data = sent[0]["data"];
  std::vector<std::string> data_keys;
  for (const auto& [k, _] : data.items()) data_keys.push_back(k);
  EXPECT_EQ(data_keys, (std::vector<std::string>{"action", "user_id", "lab_id", "lab_owner_id"}));
  EXPECT_EQ(data, (Dict{{"action", "lab_access"}, {"user_id", p_.reader->id()}, {"lab_id", lab},
                        {"lab_owner_id", p_.owner->id()}}));
  // The owner's own access names the owner twice.
  go(fd_->populate_lab_handler(s(), p_.owner->id(), lab));
  EXPECT_EQ(telemetry_.events()[1]["data"]["lab_owner_id"], p_.owner->id());
  take_calls();

  // Refusals and failures: no event, and a lab refusal asks nothing more.
  struct Case {
    const char* what;
    std::string user, lab;
    bool refuse_nd, grant_all;
    std::vector<std::string> checks;
  };
  // The checks show where each case stops. Without lab access the definition check is never asked;
  // with it refused, both are recorded. In the last case `grant_all` lets an id that no lab has
  // pass both checks, so the failure comes from the operation after them.
  const Case cases[] = {
      {"no lab access", p_.other->id(), lab, false, false, {"ACCESS"}},
      {"no definition access", p_.reader->id(), lab, true, false, {"ACCESS", "nd ACCESS"}},
      {"no such lab", p_.admin->id(), "00000000-0000-4000-8000-000000000001", false, true, {"ACCESS", "nd ACCESS"}},
  };
  for (const Case& t : cases) {
    roles_.refuse_nd = t.refuse_nd;
    roles_.grant_all = t.grant_all;
    EXPECT_ANY_THROW(go(fd_->populate_lab_handler(s(), t.user, t.lab))) << t.what;
    EXPECT_EQ(take_calls(), t.checks) << t.what;
    // Two is the number of events sent by the reader's and the owner's successful pages above. The
    // access event must therefore not be sent until the page is certain to succeed.
    EXPECT_EQ(telemetry_.events().size(), 2u) << t.what;
  }
  roles_.refuse_nd = false;
  // `grant_all` is still on from the last case, so the unknown id gets past the checks again. The
  // loop accepted any exception; this line fixes the type.
  EXPECT_THROW(go(fd_->populate_lab_handler(s(), p_.admin->id(), "00000000-0000-4000-8000-000000000001")),
               c::LabNotFound);
}

// ---- capture status and link conditions over the simulated host ------------------------------------

class FrontdeskLinkConditions : public FrontdeskLabExtras {
 protected:
  void SetUp() override {
    FrontdeskLabExtras::SetUp();
    // Placing `node_a` is what gives the link a host: the operations on `link_a` find the host
    // through this node's deployment, as the test that moves the deployment to an unknown host
    // shows.
    place(*p_.node_a);
    s().commit();
    link_ = p_.link_a->id();
  }
  // Moves the link to STARTED in the controller directly, without starting its nodes, so the
  // host's script stays free of calls that the test did not ask for.
  void start_link() { ctl_->_force_link_transition(*p_.link_a, oc::controller::LinkState::STARTED); }
  // Reads the map from the model, not through the Frontdesk, so it adds no check to the recorded
  // calls and never contains the "operational" part of a reply.
  Dict stored() { return p_.link_a->get_conditioning(); }
  std::string link_;
};

TEST_F(FrontdeskLinkConditions, CaptureStatusAsksTheHostOnlyForAStartedLink) {
  const std::string lab = p_.lab_a->id();
  // The capture test marks the host as in sync by hand. The link condition tests below reach the
  // host without this step.
  ctl_->_computes_in_sync.insert(host_row_->id());
  EXPECT_THROW(go(fd_->status_link_capture(s(), lab, link_, p_.owner->id())), c::LinkNotRunning);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"CAPTURE link_id"}));
  EXPECT_THROW(go(fd_->status_link_capture(s(), lab, link_, p_.reader->id())), sa::InvalidUserRole);
  start_link();
  // Repeated after the start to show that the role decides first: with the link running the call
  // could now reach the host, yet the count on the next line is still zero.
  EXPECT_THROW(go(fd_->status_link_capture(s(), lab, link_, p_.reader->id())), sa::InvalidUserRole);
  EXPECT_EQ(host_calls("status_link_capture"), 0u);
  EXPECT_EQ(go(fd_->status_link_capture(s(), lab, link_, p_.writer->id())), Dict::object());
  ASSERT_EQ(host_calls("status_link_capture"), 1u);
  EXPECT_EQ(host_->script().calls_of("status_link_capture")[0].args["link_id"], link_);
}

TEST_F(FrontdeskLinkConditions, ConditionsMergeStoreAndReachAStartedLinksHost) {
  const std::string lab = p_.lab_a->id(), writer = p_.writer->id();
  start_link();
  // Each step: the data sent (none: a read), operational, the stored map after it, the host calls
  // (set, delete) so far and the condition events so far.
  struct Step {
    const char* what;
    std::optional<Dict> data;
    bool operational;
    Dict stored;
    std::size_t sets, deletes, emitted;
  };
  // The counts are running totals. In the third step "enabled" is false, so the host gets a delete
  // while latency and loss stay stored. The fourth step sends only jitter, but the stored map
  // still says disabled, so the host gets another delete (2) and no set (still 2). The read at the
  // end adds neither a host call nor an event.
  const Step steps[] = {
      {"first conditions", Dict{{"latency", 20}, {"loss", 1.5}}, true, Dict{{"latency", 20}, {"loss", 1.5}}, 1, 0, 1},
      {"latency only keeps loss", Dict{{"latency", 40}}, true, Dict{{"latency", 40}, {"loss", 1.5}}, 2, 0, 2},
      {"disabled: removed on the host", Dict{{"enabled", false}}, false,
       Dict{{"latency", 40}, {"loss", 1.5}, {"enabled", false}}, 2, 1, 3},
      {"a change without enabled stays removed", Dict{{"jitter", 5}}, true,
       Dict{{"latency", 40}, {"loss", 1.5}, {"enabled", false}, {"jitter", 5}}, 2, 2, 4},
      {"read", std::nullopt, true, Dict{{"latency", 40}, {"loss", 1.5}, {"enabled", false}, {"jitter", 5}}, 2, 2, 4},
  };
  for (const Step& t : steps) {
    Dict reply = t.data ? go(fd_->set_link_condition(s(), lab, link_, writer, *t.data, t.operational))
                        : go(fd_->get_link_condition(s(), lab, link_, p_.reader->id(), t.operational));
    Dict expected = t.stored;
    // The host's part appears in the reply under "operational" and is empty for the simulated
    // host. The comparison with the stored map below shows that it is not saved with the
    // conditions.
    if (t.operational) expected["operational"] = Dict::object();
    EXPECT_EQ(reply, expected) << t.what;
    EXPECT_EQ(stored(), t.stored) << t.what;
    EXPECT_EQ(host_calls("set_link_condition"), t.sets) << t.what;
    EXPECT_EQ(host_calls("delete_link_condition"), t.deletes) << t.what;
    EXPECT_EQ(condition_events_.size(), t.emitted) << t.what;
  }
  // What the host got: the merged map without "enabled".
  EXPECT_EQ(host_->script().calls_of("set_link_condition")[1].args["data"], (Dict{{"latency", 40}, {"loss", 1.5}}));
  // Only the first check is compared, but taking the list empties it, so the expectation after the
  // removal covers just the delete and the read.
  EXPECT_EQ(take_calls().front(), "MODIFY link_id");

  // Removal: the host's, an event with an empty map, then a read of nothing.
  go(fd_->delete_link_condition(s(), lab, link_, writer));
  // Two deletes came from the steps while the link was disabled. The removal sends a third,
  // although the host has had no conditions set since then.
  EXPECT_EQ(host_calls("delete_link_condition"), 3u);
  EXPECT_EQ(condition_events_.back(), Dict::object());
  EXPECT_EQ(go(fd_->get_link_condition(s(), lab, link_, writer, false)), Dict::object());
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"MODIFY link_id", "ACCESS link_id"}));
  // Readers may read, not change.
  EXPECT_THROW(go(fd_->set_link_condition(s(), lab, link_, p_.reader->id(), Dict{{"latency", 1}}, true)),
               sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->delete_link_condition(s(), lab, link_, p_.reader->id())), sa::InvalidUserRole);
  // Four events from the steps and one from the removal; the two refused calls added none.
  EXPECT_EQ(condition_events_.size(), 5u);
}

TEST_F(FrontdeskLinkConditions, AStoppedLinkStoresAndEmitsButCallsNoHost) {
  const std::string lab = p_.lab_a->id(), writer = p_.writer->id();
  Dict reply = go(fd_->set_link_condition(s(), lab, link_, writer, Dict{{"bandwidth", 1000}}, true));
  // "operational" is an empty map here too, though no host was asked. A caller that wants to know
  // whether the link is running cannot tell it from this key.
  EXPECT_EQ(reply, (Dict{{"bandwidth", 1000}, {"operational", Dict::object()}}));
  EXPECT_EQ(stored(), (Dict{{"bandwidth", 1000}}));
  EXPECT_EQ(condition_events_.size(), 1u);
  EXPECT_EQ(go(fd_->get_link_condition(s(), lab, link_, writer, false)), (Dict{{"bandwidth", 1000}}));
  go(fd_->delete_link_condition(s(), lab, link_, writer));
  EXPECT_EQ(go(fd_->get_link_condition(s(), lab, link_, writer, true)), (Dict{{"operational", Dict::object()}}));
  EXPECT_TRUE(host_->script().calls_of("set_link_condition").empty());
  EXPECT_TRUE(host_->script().calls_of("delete_link_condition").empty());
  EXPECT_TRUE(host_->script().calls_of("get_link_condition").empty());
  // One event for the change and one for the removal. The reads in between and after emit nothing.
  EXPECT_EQ(condition_events_.size(), 2u);
}

TEST_F(FrontdeskLinkConditions, AHostThatIsGoneStoresNothing) {
  const std::string lab = p_.lab_a->id(), writer = p_.writer->id();
  start_link();
  // The node's placement names a host the controller does not know.
  auto gone = m::make<m::ComputeHost>();
  gone->set_hostname("compute-gone");
  s().add(gone);
  // The new row was added after `init_computes`, so it exists in the database but has no accessor
  // in the controller. The link is started, so the operations must look for its host and fail
  // there.
  p_.node_a->deployment()->set_compute(gone);
  s().commit();
  EXPECT_THROW(go(fd_->set_link_condition(s(), lab, link_, writer, Dict{{"latency", 5}}, true)), c::ComputeNotFound);
  // The host is looked up before anything is kept: after the failure there is neither a stored
  // latency nor an event, so the stored map never claims a condition that the host did not get.
  EXPECT_EQ(stored(), Dict::object());
  EXPECT_TRUE(condition_events_.empty());
  EXPECT_THROW(go(fd_->get_link_condition(s(), lab, link_, writer, true)), c::ComputeNotFound);
  // Without the host's part, the stored map is all there is to read.
  EXPECT_EQ(go(fd_->get_link_condition(s(), lab, link_, writer, false)), Dict::object());
}

// ---- annotations and smart annotations ------------------------------------------------------------

TEST_F(FrontdeskLabExtras, AnnotationsPassTheirRecordsMapFormsAndEvents) {
  auto lab = p_.lab_a;
  const std::string writer = p_.writer->id(), reader = p_.reader->id();
  EXPECT_EQ(go(fd_->list_annotations(s(), reader, lab->id())), Dict::array());
  EXPECT_EQ(go(fd_->list_smart_annotations(s(), reader, lab->id())), Dict::array());
  Dict made = go(fd_->create_annotation(s(), writer, lab->id(), Dict{{"type", "text"}, {"text_content", "core"}}));
  Dict second = go(fd_->create_annotation(s(), writer, lab->id(), Dict{{"type", "line"}, {"x2", 5.0}}));
  // The list holds the same records that the two create calls replied, in the order of creation,
  // so a caller may use the reply without reading the annotation again.
  EXPECT_EQ(go(fd_->list_annotations(s(), reader, lab->id())), Dict::array({made, second}));
  const std::string id = made.at("id");
  EXPECT_EQ(go(fd_->get_annotation(s(), reader, lab->id(), id)), made);

  // An empty change: one CHANGE event whose data equals its previous.
  std::size_t count = events(lab).size();
  EXPECT_EQ(go(fd_->update_annotation(s(), writer, lab->id(), id, Dict::object())), made);
  ASSERT_EQ(events(lab).size(), count + 1);
  EXPECT_EQ(events(lab).back()["event_type"], "CHANGE");
  // An update is reported even if it changes nothing. Listeners have to compare "data" with
  // "previous" to tell whether there was a real change.
  EXPECT_EQ(events(lab).back()["data"], events(lab).back()["previous"]);
  // The same type is accepted; another is refused with no event.
  EXPECT_EQ(go(fd_->update_annotation(s(), writer, lab->id(), id, Dict{{"type", "text"}}))["type"], "text");
  // Counted again because the accepted update just before may have stored an event of its own; the
  // refusal below is measured from here.
  count = events(lab).size();
  try {
    go(fd_->update_annotation(s(), writer, lab->id(), id, Dict{{"type", "line"}}));
    ADD_FAILURE() << "type change accepted";
  } catch (const c::InvalidAnnotationParameter& e) {
    EXPECT_STREQ(e.what(), "Annotation type can not be changed");
  }
  EXPECT_EQ(events(lab).size(), count);
  // A lab_id key is refused; an annotation is made in the request's lab only.
  EXPECT_THROW(go(fd_->create_annotation(s(), writer, lab->id(), Dict{{"type", "text"}, {"lab_id", p_.lab_b->id()}})),
               c::InvalidAnnotationParameter);
  // The one annotation is the fixture's own in the other lab. The refused "lab_id" did not move
  // the new annotation there.
  EXPECT_EQ(p_.lab_b->annotations().size(), 1u);
  // Removal: nothing replied, a REMOVE event with the id and no data.
  go(fd_->delete_annotation(s(), writer, lab->id(), id));
  EXPECT_EQ(events(lab).back()["event_type"], "REMOVE");
  EXPECT_EQ(events(lab).back()["element_id"], id);
  EXPECT_FALSE(events(lab).back().contains("data"));
  EXPECT_EQ(go(fd_->list_annotations(s(), reader, lab->id())), Dict::array({second}));

  // Smart annotations come with tags; their changes pass through.
  go(fd_->add_node_tag(s(), lab->id(), p_.node_a->id(), "edge", writer));
  Dict smart = go(fd_->list_smart_annotations(s(), reader, lab->id()));
  ASSERT_EQ(smart.size(), 1u);
  const std::string smart_id = smart[0].at("id");
  Dict changed = go(fd_->update_smart_annotation(s(), writer, lab->id(), smart_id, Dict{{"label", "edge routers"}}));
  EXPECT_EQ(changed["label"], "edge routers");
  EXPECT_EQ(go(fd_->get_smart_annotation(s(), reader, lab->id(), smart_id)), changed);
  take_calls();

  // Each operation makes one check, with the element keyword where it names one.
  go(fd_->get_annotation(s(), reader, lab->id(), second.at("id")));
  go(fd_->update_annotation(s(), writer, lab->id(), second.at("id"), Dict::object()));
  go(fd_->get_smart_annotation(s(), reader, lab->id(), smart_id));
  go(fd_->update_smart_annotation(s(), writer, lab->id(), smart_id, Dict::object()));
  go(fd_->list_annotations(s(), reader, lab->id()));
  go(fd_->create_annotation(s(), writer, lab->id(), Dict{{"type", "ellipse"}}));
  // Listing and creating name no existing element, so their checks are on the lab alone, whereas
  // reading or changing one annotation carries the keyword of its kind. Ordinary and smart
  // annotations have separate keywords.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"ACCESS annotation_id", "MODIFY annotation_id",
                                                    "ACCESS smart_annotation_id", "MODIFY smart_annotation_id",
                                                    "ACCESS", "MODIFY"}));
  // Readers read only; an unknown id is its not-found past the check; another lab's annotation
  // is not found under this lab.
  EXPECT_THROW(go(fd_->update_annotation(s(), reader, lab->id(), second.at("id"), Dict::object())), sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->get_annotation(s(), reader, lab->id(), p_.note_b->id())), c::AnnotationNotFound);
  // With the real rules out of the way, an id that nothing has reaches the lookup, and each kind
  // of annotation answers with its own not-found type.
  roles_.grant_all = true;
  EXPECT_THROW(go(fd_->get_annotation(s(), reader, lab->id(), "00000000-0000-4000-8000-000000000009")),
               c::AnnotationNotFound);
  EXPECT_THROW(go(fd_->get_smart_annotation(s(), reader, lab->id(), "00000000-0000-4000-8000-000000000009")),
               c::SmartAnnotationNotFound);
}

}  // namespace
