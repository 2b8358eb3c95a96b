/*
 * Checks the lookup, listing and group helpers of lab_utils, and a few functions of
 * controller/utils, against a database file in the temporary directory. The fixture commits two
 * labs and one node; the tests then add rows to the same session and query through it, in several
 * places before any commit, so those expectations need pending rows to be visible to queries.
 * Errors are compared as text made from the error's name and message. The last test needs no
 * database and works on bare model objects.
 */
#include "orvek_core/controller/lab_utils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/db/db_handler.h"

namespace orvek_core::controller {
namespace {

namespace fs = std::filesystem;
using namespace lab_utils;

// lab_ holds node_ while other_ stays empty, which lets a test tell an element of the wrong lab
// from one that does not exist.
class LabUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the files of parallel test processes apart. A leftover
    // file of the same name is removed first, as its rows would upset the counts the tests expect.
    path_ = fs::temp_directory_path() /
            ("c3_lab_utils_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    fs::remove(path_);
    db_ = std::make_unique<db::DbHandler>(path_.string());
    session_ = std::make_unique<db::Session>(db_->db_session_cls()());
    lab_ = models::make<models::Lab>();
    lab_->set_title("one");
    other_ = models::make<models::Lab>();
    session_->add(lab_);
    session_->add(other_);
    node_ = models::make<models::Node>();
    node_->set_label("n0");
    node_->set_lab(lab_);
    session_->add(node_);
    session_->commit();
  }
  void TearDown() override {
    // The session goes before the handler that made it, and both before the files, so that nothing
    // has the database open when it is deleted. The -wal and -shm files belong to SQLite's
    // write-ahead log; removing one that does not exist is no error.
    session_.reset();
    db_.reset();
    fs::remove(path_);
    fs::remove(path_.string() + "-wal");
    fs::remove(path_.string() + "-shm");
  }
  // Renders a thrown common::Error as name and text, such as LabNotFound(nope), and gives "none"
  // when f returns, so a missing throw shows up as a plain mismatch. Exceptions of other types
  // pass through and fail the test.
  template <class F>
  static std::string err(F&& f) {
    try {
      f();
    } catch (const common::Error& e) {
      return std::string(e.name()) + "(" + e.str() + ")";
    }
    return "none";
  }
  fs::path path_;
  std::unique_ptr<db::DbHandler> db_;
  std::unique_ptr<db::Session> session_;
  std::shared_ptr<models::Lab> lab_, other_;
  std::shared_ptr<models::Node> node_;
};

TEST_F(LabUtilsTest, LookupsRaiseTheElementErrorWithTheLookedUpValue) {
  auto& s = *session_;
  EXPECT_EQ(get_lab(s, lab_->id()), lab_);
  EXPECT_EQ(get_node(s, node_->id()), node_);
  // The id exists but belongs to a node, so a lab lookup must still fail and must report the id it
  // was given.
  EXPECT_EQ(err([&] { get_lab(s, node_->id()); }), "LabNotFound(" + node_->id() + ")");
  EXPECT_EQ(err([&] { get_node(s, ""); }), "NodeNotFound()");
  EXPECT_EQ(err([&] { get_interface(s, "x"); }), "InterfaceNotFound(x)");
  EXPECT_EQ(err([&] { get_link(s, "x"); }), "LinkNotFound(x)");
  EXPECT_EQ(err([&] { get_annotation(s, "x"); }), "AnnotationNotFound(x)");
  EXPECT_EQ(err([&] { get_smart_annotation(s, "x"); }), "SmartAnnotationNotFound(x)");
  EXPECT_EQ(err([&] { get_link_by_capture_key(s, "key-1"); }), "LinkNotFound(key-1)");
}

TEST_F(LabUtilsTest, ExistenceChecksTestMembershipAndSkipAbsentIds) {
  auto& s = *session_;
  EXPECT_NO_THROW(check_lab_exists(s, std::nullopt));
  EXPECT_NO_THROW(check_lab_exists(s, std::string()));
  EXPECT_EQ(err([&] { check_lab_exists(s, "nope"); }), "LabNotFound(nope)");
  EXPECT_NO_THROW(check_lab_node_exists(s, lab_->id(), node_->id()));
  // With one of the two ids absent the pair is not checked at all, even though "anything" matches
  // no row.
  EXPECT_NO_THROW(check_lab_node_exists(s, std::nullopt, "anything"));
  EXPECT_NO_THROW(check_lab_node_exists(s, "anything", std::nullopt));
  // The node exists, but in lab_. The check is about membership, and the error names the node
  // rather than the lab. The same holds below for a lab that does not exist.
  EXPECT_EQ(err([&] { check_lab_node_exists(s, other_->id(), node_->id()); }),
            "NodeNotFound(" + node_->id() + ")");
  EXPECT_EQ(err([&] { check_lab_interface_exists(s, "no-lab", "i1"); }), "InterfaceNotFound(i1)");
}

TEST_F(LabUtilsTest, SmartAnnotationByTagIsPerLab) {
  auto& s = *session_;
  // A tag without a match gives a null pointer, unlike the lookup by id, which throws.
  EXPECT_EQ(get_smart_annotation_by_tag(s, lab_->id(), "core"), nullptr);
  auto sa = models::make<models::SmartAnnotation>();
  sa->set_tag("core");
  sa->set_lab(other_);
  s.add(sa);
  EXPECT_EQ(get_smart_annotation_by_tag(s, lab_->id(), "core"), nullptr);
  EXPECT_EQ(get_smart_annotation_by_tag(s, other_->id(), "core"), sa);
}

TEST_F(LabUtilsTest, ListsOfDeployedNodesPoolsMacsAndUsers) {
  auto& s = *session_;
  auto host = models::make<models::ComputeHost>();
  auto pool = models::make<models::ResourcePool>();
  auto pool2 = models::make<models::ResourcePool>();
  s.add(host);
  s.add(pool);
  s.add(pool2);
  // node_ is already stored, but without a deployment it does not count as defined.
  EXPECT_TRUE(get_all_defined_nodes(s).empty());
  EXPECT_TRUE(get_lab_resource_pools(s, lab_->id()).empty());
  std::vector<std::shared_ptr<models::Node>> nodes{node_};
  for (int i = 0; i < 2; ++i) {
    auto n = models::make<models::Node>();
    n->set_lab(lab_);
    s.add(n);
    nodes.push_back(n);
  }
  // The deployments are not added to the session by hand; attaching them to nodes it already knows
  // is enough for the queries below to find them.
  for (const auto& n : nodes) {
    auto d = models::make<models::NodeDeployment>();
    d->set_compute(host);
    d->set_resource_pool(pool);
    n->set_deployment(d);
  }
  auto undeployed = models::make<models::Node>();
  undeployed->set_lab(lab_);
  s.add(undeployed);
  // node_, the two nodes of the loop and the undeployed one make four; leaving out the undeployed
  // one gives the three defined nodes.
  EXPECT_EQ(get_all_nodes(s).size(), 4U);
  EXPECT_EQ(get_all_defined_nodes(s).size(), 3U);
  EXPECT_EQ(get_nodes_by_compute_id(s, host->id()).size(), 3U);
  EXPECT_TRUE(get_nodes_by_compute_id(s, "elsewhere").empty());
  EXPECT_EQ(get_nodes_by_resource_pool_id(s, pool->id()).size(), 3U);
  auto pools = get_lab_resource_pools(s, lab_->id());
  // Three deployments share one pool, so a single result shows that repeats are merged. pool2 is
  // in the session but unused and must not appear.
  ASSERT_EQ(pools.size(), 1U);
  EXPECT_EQ(pools[0], pool);

  auto iface = models::make<models::Interface>();
  iface->set_node(node_);
  iface->set_lab(lab_);
  // Two devices share an address and the third has none; the expected size is 2, not 3.
  for (auto mac : {std::optional<std::string>("52:54:00:00:00:01"),
                   std::optional<std::string>("52:54:00:00:00:01"), std::optional<std::string>()}) {
    auto dev = models::make<models::NetworkDevice>();
    dev->set_mac_address(mac);
    dev->set_node_deployment(node_->deployment());
  }
  EXPECT_EQ(get_interface_mac_addresses(s).size(), 2U);

  auto owner = models::make<models::BuiltinUser>();
  auto member = models::make<models::BuiltinUser>();
  auto group = models::make<models::Group>();
  s.add(owner);
  s.add(member);
  s.add(group);
  // Both users join the group before it has any tie to the lab, so the first check below proves
  // that membership alone gives no access.
  for (auto* u : {owner.get(), member.get()}) {
    auto gm = models::make<models::GroupMember>();
    gm->set_group(group);
    gm->set_user(u);
  }
  lab_->set_owner(owner);
  EXPECT_EQ(get_lab_users_with_access(s, lab_->id()), (std::set<std::string>{owner->id()}));
  auto assoc = models::make<models::LabGroupAssociation>();
  assoc->set_group(group);
  // An association without write permission still grants access. The owner is now entitled twice,
  // directly and through the group, and appears once in the set.
  assoc->set_write(false);
  assoc->set_lab(lab_);
  EXPECT_EQ(get_lab_users_with_access(s, lab_->id()),
            (std::set<std::string>{owner->id(), member->id()}));
  EXPECT_EQ(err([&] { get_lab_users_with_access(s, "nope"); }), "LabNotFound(nope)");
}

TEST_F(LabUtilsTest, ModifyLabGroupsReplacesOnlyWhatTheUserMayChange) {
  auto& s = *session_;
  auto user = models::make<models::BuiltinUser>();
  auto admin = models::make<models::BuiltinUser>();
  user->set_username("user");
  admin->set_username("admin");
  admin->set_admin(true);
  auto mine = models::make<models::Group>();
  auto foreign = models::make<models::Group>();
  auto added = models::make<models::Group>();
  for (const auto& r : {user, admin}) s.add(r);
  mine->set_name("mine");
  foreign->set_name("foreign");
  added->set_name("added");
  for (const auto& g : {mine, foreign, added}) s.add(g);
  auto gm = models::make<models::GroupMember>();
  gm->set_group(mine);
  gm->set_user(user.get());
  for (const auto& g : {mine, foreign}) {
    auto assoc = models::make<models::LabGroupAssociation>();
    assoc->set_group(g);
    assoc->set_write(false);
    assoc->set_lab(lab_);
  }
  s.commit();
  // Lists group and write flag in the order of the associations. The result is compared as a
  // vector, so the order counts too.
  auto groups_of = [&] {
    std::vector<std::pair<models::Group*, bool>> out;
    for (const auto& a : lab_->groups_assoc()) out.emplace_back(a->group(), a->write());
    return out;
  };
  // A plain user: the association of a group it belongs to goes, the foreign one stays.
  modify_lab_groups(s, *lab_, *user, {{added, true}});
  s.commit();
  // Before the call the lab had mine and foreign, both read-only. mine is dropped, foreign keeps
  // its place and flag, and added goes to the end with write set, although the user is not a
  // member of it.
  EXPECT_EQ(groups_of(), (std::vector<std::pair<models::Group*, bool>>{{foreign.get(), false},
                                                                        {added.get(), true}}));
  // An administrator replaces all of them.
  modify_lab_groups(s, *lab_, *admin, {{mine, false}});
  s.commit();
  EXPECT_EQ(groups_of(), (std::vector<std::pair<models::Group*, bool>>{{mine.get(), false}}));
  modify_lab_groups(s, *lab_, *admin, {});
  s.commit();
  EXPECT_TRUE(lab_->groups_assoc().empty());
}

TEST_F(LabUtilsTest, ConnectorMappingsOnePerKeyAllowedConnectorsWin) {
  auto& s = *session_;
  auto connector = [&](const std::string& device, std::vector<std::string> tags) {
    auto c = models::make<models::ExternalConnector>();
    c->set_device_name(device);
    c->set_tags(std::move(tags));
    s.add(c);
    return c;
  };
  // br0 and br1 compete for the key "shared". br2 has no tags, so its device name serves as its
  // key.
  auto br0 = connector("br0", {"NAT", "shared"});
  auto br1 = connector("br1", {"shared"});
  auto br2 = connector("br2", {});
  auto pool = models::make<models::ResourcePool>();
  pool->set_bridges(std::vector<std::string>{"br1", "br2"});
  auto user = models::make<models::BuiltinUser>();
  user->set_username("user");
  s.add(pool);
  s.add(user);
  auto mappings_of = [](const models::Lab& lab) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : lab.connector_mappings())
      out.emplace_back(m->key(), m->device_name().value_or("-"));
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // No pool: the first connector offering a key keeps it.
  utils::create_lab_connector_mappings(s, *lab_, user.get());
  // br1 gets no entry: its one tag is taken by br0, and a connector with tags does not fall back
  // to its device name.
  EXPECT_EQ(mappings_of(*lab_), (Pairs{{"NAT", "br0"}, {"shared", "br0"}, {"br2", "br2"}}));

  // With a pool that allows br1 and br2, br1 takes "shared" over the disallowed br0; "NAT" has
  // no allowed alternative and stays with br0.
  user->set_resource_pool(pool);
  common::LogCapture cap;
  utils::create_lab_connector_mappings(s, *other_, user.get());
  // Just the device behind "shared" differs from the first lab. The entry keeps its position and
  // the total stays at 3, so the mapping is replaced rather than added again.
  EXPECT_EQ(mappings_of(*other_), (Pairs{{"NAT", "br0"}, {"shared", "br1"}, {"br2", "br2"}}));
  EXPECT_TRUE(cap.has(common::LogLevel::kDebug, "Replaced tag shared for connector br1"));
  EXPECT_TRUE(cap.has(common::LogLevel::kDebug,
                      "Lab " + other_->id() + " initialized with 3 EC mappings"));
  (void)br1;
  (void)br2;
}

TEST(ControllerUtils, AnonymizedConfigurationAndNodeTimes) {
  auto node = models::make<models::Node>();
  auto a = models::make<models::NodeConfiguration>();
  a->set_name("ios_config.txt");
  a->set_content("hostname r1\n");
  a->set_altered(true);
  a->set_node(node);
  auto b = models::make<models::NodeConfiguration>();
  b->set_name("extra");
  b->set_node(node);
  Dict d = utils::anonymize_configuration(*node, Dict{{"keep", 1}});
  // The content counts 12 characters with its newline. The second configuration has no content and
  // was not marked as altered, hence the other placeholder. Entries already in the passed
  // dictionary are kept.
  EXPECT_EQ(d, (Dict{{"keep", 1},
                     {"configuration",
                      Dict::array({Dict{{"ios_config.txt", "<altered length 12>"}},
                                   Dict{{"extra", "<default null>"}}})}}));

  using common::NodeState;
  utils::NodeStateLog never{{NodeState::DEFINED_ON_CORE, 100}};
  EXPECT_EQ(utils::summarize_node_times(never, 500),
            (Dict{{"QUEUED", 0}, {"STARTED", 0}, {"BOOTED", 0}}));
  utils::NodeStateLog run{{NodeState::QUEUED, 10},  {NodeState::STARTED, 12},
                          {NodeState::STOPPED, 20}, {NodeState::QUEUED, 100},
                          {NodeState::STARTED, 103}, {NodeState::BOOTED, 110},
                          {NodeState::STOPPED, 130}};
  // The last run counts, the one queued at 100: 103 - 100 = 3 queued, 130 - 103 = 27 started, 130
  // - 110 = 20 booted. The earlier run from 10 to 20 is ignored, and so is the current time 999,
  // because the run ended at 130.
  EXPECT_EQ(utils::summarize_node_times(run, 999),
            (Dict{{"QUEUED", 3}, {"STARTED", 27}, {"BOOTED", 20}}));
  utils::NodeStateLog running{{NodeState::QUEUED, 100}, {NodeState::STARTED, 103}};
  // Without a stop entry the current time closes the run: 110 - 103 = 7. BOOTED was not reached
  // and stays 0.
  EXPECT_EQ(utils::summarize_node_times(running, 110),
            (Dict{{"QUEUED", 3}, {"STARTED", 7}, {"BOOTED", 0}}));
}

}  // namespace
}  // namespace orvek_core::controller
