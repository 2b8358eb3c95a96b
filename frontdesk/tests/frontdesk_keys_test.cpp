// Console and screen keys for users and the console directory, over a real controller (fake
// compute host accessors) and the real role rules, with the role manager's questions recorded.
#include <gtest/gtest.h>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_roles.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace m = orvek_core::models;
using oc::Dict;
using oc::common::Awaitable;

// The real rules; every question the key operations may ask is counted.
class KeyRolesLog : public sa::UserRoleManager {
 public:
  // The counters and the list only grow. A test that compares them after several calls has to
  // reset them itself.
  int is_admin_asked = 0;
  int labs_asked = 0;
  std::vector<std::string> lab_checks;
  Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    // Counts each call that arrives through the virtual function, including one the base class
    // might make. The expected zeros in the key map test therefore also rely on
    // user_labs_with_access() of the base class not asking is_admin().
    ++is_admin_asked;
    co_return co_await UserRoleManager::is_admin(s, u);
  }
  Awaitable<std::unordered_set<std::string>> user_labs_with_access(oc::db::Session& s,
                                                                   std::optional<std::string> u) override {
    ++labs_asked;
    co_return co_await UserRoleManager::user_labs_with_access(s, u);
  }
  Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u, std::optional<std::string> lab,
                                       sa::LabRoles r, std::optional<sa::LabElement> e) override {
    // Recorded before the real rule is asked, so refused checks are listed too. An entry is the
    // role followed by the kind of element, such as "CONSOLE node_id", or the role alone when no
    // element is given.
    lab_checks.push_back(std::string(sa::to_text(r)) + (e ? " " + e->kind : std::string()));
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, e);
  }
};

// Sets up two labs of different owners whose nodes are spread over two hosts, so that filtering by
// lab and filtering by host give different results. The keys tell where they belong: those of lab
// A start with "a", those of lab B with "b".
class FrontdeskKeys : public oc::controller::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    auto& c = make(true);
    // The session comes from the controller's own factory, so it can only be made once the
    // controller exists; that is why `s_` is an optional filled in here.
    s_.emplace(c.db_session_cls()());
    auto& s = *s_;
    owner_ = sa::testing::add_user(s, "owner");
    other_ = sa::testing::add_user(s, "other");
    lonely_ = sa::testing::add_user(s, "lonely");
    admin_ = sa::testing::add_user(s, "admin", true);
    host1_ = add_host(s, "compute-1");
    host2_ = add_host(s, "compute-2");
    // Lab A (owner): two running nodes on host 1, one placed but not started, one not placed. Lab B (other): one running
    // node on host 2 with two lines, one running node on host 1 without a screen.
    lab_a_ = build_lab(s, 4, 0);  // the fourth is never placed
    lab_a_->set_owner(owner_);
    lab_b_ = build_lab(s, 2, 0);
    lab_b_->set_owner(other_);
    place(*lab_a_->nodes()[0], host1_, {{0, "aaaaaaaa-0000-4000-8000-000000000001"}}, "aaaaaaaa-0000-4000-8000-0000000000f1");
    place(*lab_b_->nodes()[0], host2_,
          {{0, "bbbbbbbb-0000-4000-8000-000000000001"}, {1, "bbbbbbbb-0000-4000-8000-000000000002"}},
          "bbbbbbbb-0000-4000-8000-0000000000f1");
    place(*lab_a_->nodes()[1], host1_, {{0, "aaaaaaaa-0000-4000-8000-000000000002"}}, "aaaaaaaa-0000-4000-8000-0000000000f2");
    place(*lab_b_->nodes()[1], host1_, {{0, "bbbbbbbb-0000-4000-8000-000000000003"}}, std::nullopt);
    // Deployed but never started: in no map.
    place(*lab_a_->nodes()[2], host2_, {{0, "aaaaaaaa-0000-4000-8000-000000000009"}}, "aaaaaaaa-0000-4000-8000-0000000000f9");
    // The commit puts hosts and deployments into the database before init_computes() runs. Hosts
    // that a test adds later come after that call, and the test with the stray host depends on
    // this.
    s.commit();
    c.init_computes();
    // Only these four nodes run. They make up the key maps: 1 + 2 + 1 + 1 = 5 console lines, and 3
    // screens because the second node of lab B has none.
    for (const auto& n : {lab_a_->nodes()[0], lab_b_->nodes()[0], lab_a_->nodes()[1], lab_b_->nodes()[1]})
      c._force_node_transition(*n, oc::controller::NodeState::STARTED);
    cam_.user_role_manager = &roles_;
    fd_ = std::make_unique<frontdesk::Frontdesk>(c, nd_, monitor_, cam_, db_.get());
  }
  // Takes things down in the reverse order of SetUp: the frontdesk, which works on the controller,
  // then the session, and last the controller's own fixture.
  void TearDown() override {
    fd_.reset();
    s_.reset();
    ControllerTest::TearDown();
  }
  // Deploys a node on a host and gives it its keys. The deployment has to come first, since both
  // the screen key and the lines are attached to it. Without a `vnc` value the screen key stays
  // unset.
  void place(m::Node& node, const std::shared_ptr<m::ComputeHost>& host,
             std::vector<std::pair<int, std::string>> lines, std::optional<std::string> vnc) {
    deploy(node, host);
    if (vnc) node.deployment()->set_vnc_key(*vnc);
    for (const auto& [number, key] : lines) {
      // One device for each line. Setting its deployment is what ties the line to the node.
      auto dev = m::make<m::SerialDevice>();
      dev->set_device_number(number);
      dev->set_console_key(key);
      dev->set_node_deployment(node.deployment());
    }
  }
  // Keeps the order of the map, so comparing two results also compares the order of their keys.
  static std::vector<std::string> keys_of(const Dict& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map.items()) out.push_back(k);
    return out;
  }
  // Runs an operation to its end and returns its result. An exception thrown by the operation
  // comes out here, which the EXPECT_THROW checks rely on.
  template <class T>
  T go(Awaitable<T> op) {
    return sa::testing::run(std::move(op));
  }
  oc::db::Session& s() { return *s_; }

  std::optional<oc::db::Session> s_;
  std::shared_ptr<m::BuiltinUser> owner_, other_, lonely_, admin_;
  std::shared_ptr<m::ComputeHost> host1_, host2_;
  std::shared_ptr<m::Lab> lab_a_, lab_b_;
  KeyRolesLog roles_;
  sa::CentralAdminManager cam_;
  std::unique_ptr<frontdesk::Frontdesk> fd_;
};

// Compares the frontdesk's maps with those taken straight from the controller, for each kind of
// user and for consoles and screens alike. The counts of questions show which path produced a map,
// even where two paths give the same content.
TEST_F(FrontdeskKeys, KeyMapsAreFilteredByLabUnlessAnAdministratorAsksForAll) {
  const Dict all_console = ctl_->get_all_console_keys(s());
  const Dict all_vnc = ctl_->get_all_vnc_keys(s());
  // Asserted first so that the comparisons below cannot pass on empty maps.
  ASSERT_EQ(all_console.size(), 5u);
  ASSERT_EQ(all_vnc.size(), 3u);
  // The controller's order, restricted to the labs a user may access.
  auto only = [](const Dict& map, const std::vector<std::string>& labs) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map.items())
      if (std::find(labs.begin(), labs.end(), v["lab_id"].get<std::string>()) != labs.end()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> a = {lab_a_->id()}, b = {lab_b_->id()}, both = {lab_a_->id(), lab_b_->id()};
  struct Case {
    const char* what;
    std::shared_ptr<m::BuiltinUser> user;
    bool show_all;
    std::vector<std::string> labs;
    // How often each question may be asked. With show_all the administrator question comes first:
    // a yes ends it (1, 0), a no falls back to the filter (1, 1). Without show_all only the labs
    // are asked for (0, 1).
    int is_admin_asked, labs_asked;
  };
  const Case cases[] = {
      {"administrator with show_all: the controller's map", admin_, true, both, 1, 0},
      // An administrator may access every lab, so the filtered view holds them all too, but it
      // is the filter that made it.
      {"administrator without show_all", admin_, false, both, 0, 1},
      {"owner with show_all: filtered, no error", owner_, true, a, 1, 1},
      {"owner", owner_, false, a, 0, 1},
      {"other user", other_, false, b, 0, 1},
      {"user of no lab", lonely_, true, {}, 1, 1},
  };
  for (const auto& c : cases) {
    for (bool vnc : {false, true}) {
      // Reset for every single call, because the expected counts are for one map, not for the
      // pair.
      roles_.is_admin_asked = roles_.labs_asked = 0;
      const Dict& all = vnc ? all_vnc : all_console;
      Dict got = vnc ? go(fd_->get_all_vnc_keys(s(), c.user->id(), c.show_all))
                     : go(fd_->get_all_console_keys(s(), c.user->id(), c.show_all));
      const std::string what = std::string(c.what) + (vnc ? " (screens)" : " (consoles)");
      // Matters for the user of no lab: the result has to be an empty dictionary, and null would
      // fail here.
      ASSERT_TRUE(got.is_object()) << what;
      EXPECT_EQ(keys_of(got), only(all, c.labs)) << what;
      for (const auto& [k, v] : got.items()) EXPECT_EQ(v, all[k]) << what << ": entries are the controller's";
      EXPECT_EQ(roles_.is_admin_asked, c.is_admin_asked) << what;
      EXPECT_EQ(roles_.labs_asked, c.labs_asked) << what;
      EXPECT_TRUE(roles_.lab_checks.empty()) << what << ": key maps are filtered, never refused";
    }
  }
  // Nothing running: an empty dictionary for everybody, never null.
  for (const auto& n : {lab_a_->nodes()[0], lab_b_->nodes()[0], lab_a_->nodes()[1], lab_b_->nodes()[1]})
    ctl_->_force_node_transition(*n, oc::controller::NodeState::STOPPED);
  // For an administrator show_all returns the controller's map and its absence goes through the
  // filter, so the two rounds cover both ways of arriving at an empty result.
  for (bool show_all : {false, true}) {
    Dict got = go(fd_->get_all_console_keys(s(), admin_->id(), show_all));
    EXPECT_TRUE(got.is_object() && got.empty()) << got.dump();
  }
}

// The directory takes no user, only an optional host. The checks at the end confirm that no rights
// question of any kind was asked for it.
TEST_F(FrontdeskKeys, ConsoleDirectoryForEveryHostOrOne) {
  // Without a host the directory covers every running node, hence the same 5 lines and 3 screens
  // as in the key maps.
  Dict all = go(fd_->get_consoles_for_ttyplex(s(), std::nullopt));
  ASSERT_EQ(keys_of(all), (std::vector<std::string>{"serial_consoles", "vnc_consoles"}));
  EXPECT_EQ(all["serial_consoles"].size(), 5u);
  EXPECT_EQ(all["vnc_consoles"].size(), 3u);
  // Lab A's third node is placed on this host as well but was never started, so its key ending in
  // 0009 must be absent. Only the running node of lab B is left, with two lines and one screen.
  Dict one = go(fd_->get_consoles_for_ttyplex(s(), host2_->id()));
  EXPECT_EQ(keys_of(one["serial_consoles"]),
            (std::vector<std::string>{"bbbbbbbb-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002"}));
  EXPECT_EQ(keys_of(one["vnc_consoles"]), (std::vector<std::string>{"bbbbbbbb-0000-4000-8000-0000000000f1"}));
  // The second key belongs to device number 1 of the node, and the entry gives that number as its
  // line.
  EXPECT_EQ(one["serial_consoles"]["bbbbbbbb-0000-4000-8000-000000000002"]["line"], 1);
  EXPECT_EQ(one["vnc_consoles"]["bbbbbbbb-0000-4000-8000-0000000000f1"]["compute_address"], host2_->server_address());
  // A host with no running node: both maps are still there, empty.
  auto idle = add_host(s(), "compute-idle");
  s().commit();
  // This host was added after init_computes(), and asking for it still gives the usual two-part
  // answer and no error.
  Dict none = go(fd_->get_consoles_for_ttyplex(s(), idle->id()));
  EXPECT_EQ(none, Dict::parse(R"({"serial_consoles": {}, "vnc_consoles": {}})"));
  EXPECT_TRUE(roles_.lab_checks.empty());
  EXPECT_EQ(roles_.labs_asked + roles_.is_admin_asked, 0);
}

TEST_F(FrontdeskKeys, HostTheControllerDoesNotHold) {
  // A running node on a host the controller does not hold: its console history is empty, and
  // its screen is in no map (the controller leaves it out).
  auto stray = add_host(s(), "compute-stray");
  // SetUp already placed this node on host 2 without starting it. It is placed again here with new
  // keys, and its deployment is then pointed at the stray host.
  place(*lab_a_->nodes()[2], stray, {{0, "aaaaaaaa-0000-4000-8000-00000000000a"}}, "aaaaaaaa-0000-4000-8000-0000000000fa");
  lab_a_->nodes()[2]->deployment()->set_compute(stray);
  s().commit();
  ctl_->_force_node_transition(*lab_a_->nodes()[2], oc::controller::NodeState::STARTED);
  const auto& node = lab_a_->nodes()[2];
  EXPECT_EQ(go(fd_->get_node_console_log(s(), lab_a_->id(), node->id(), 0, 20, owner_->id())), "");
  Dict dir = go(fd_->get_consoles_for_ttyplex(s(), std::nullopt));
  EXPECT_FALSE(dir["vnc_consoles"].contains("aaaaaaaa-0000-4000-8000-0000000000fa"));
  // The three screens from SetUp are still listed: one node on an unknown host must not spoil the
  // directory for the others.
  EXPECT_EQ(dir["vnc_consoles"].size(), 3u);
}

// The history must be exactly what the controller gives, with one rights check in front of it. The
// refusals then separate three causes: no right on the lab, a line that the node lacks, and a node
// that is not in the lab.
TEST_F(FrontdeskKeys, ConsoleHistoryUnderTheConsoleRight) {
  const auto& a0 = lab_a_->nodes()[0];
  const std::string direct = go(ctl_->get_node_console_logs(s(), a0->id(), 0, 5));
  // Cleared after the direct call, so that the list compared below belongs to the frontdesk call
  // alone.
  roles_.lab_checks.clear();
  EXPECT_EQ(go(fd_->get_node_console_log(s(), lab_a_->id(), a0->id(), 0, 5, owner_->id())), direct);
  EXPECT_EQ(roles_.lab_checks, (std::vector<std::string>{"CONSOLE node_id"}));
  EXPECT_THROW(go(fd_->get_node_console_log(s(), lab_a_->id(), a0->id(), 0, 5, other_->id())), sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->get_node_console_log(s(), lab_a_->id(), a0->id(), 6, 5, owner_->id())),
               oc::common::InvalidSerialDeviceNumber);
  // The owner does hold the right on the lab that is named, so the answer is that the node is not
  // found, not that the role is missing.
  EXPECT_THROW(go(fd_->get_node_console_log(s(), lab_a_->id(), lab_b_->nodes()[0]->id(), 0, 5, owner_->id())),
               oc::common::NodeNotFound);
}

// Covers the keys of a single node. Unlike the key maps, which are filtered and never refused,
// these calls check a right on the lab and throw.
TEST_F(FrontdeskKeys, OneNodesKeysUnderTheLabsRights) {
  const auto& a0 = lab_a_->nodes()[0];
  const auto& undeployed = lab_a_->nodes()[3];
  const auto& b0 = lab_b_->nodes()[0];
  EXPECT_EQ(go(fd_->get_node_console_key(s(), lab_a_->id(), a0->id(), 0, owner_->id())),
            "aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(go(fd_->get_node_vnc_key(s(), lab_a_->id(), a0->id(), owner_->id())),
            "aaaaaaaa-0000-4000-8000-0000000000f1");
  // One check for each call, each with its own right: the console key asks for CONSOLE and the
  // screen key for VNC, both naming the node.
  EXPECT_EQ(roles_.lab_checks, (std::vector<std::string>{"CONSOLE node_id", "VNC node_id"}));
  // A line the node lacks: the lab, the node and the line in the message.
  try {
    // Written as try and catch because the message is checked too. If nothing is thrown the next
    // line reports it, and an exception of another type fails the test.
    go(fd_->get_node_console_key(s(), lab_a_->id(), a0->id(), 5, owner_->id()));
    ADD_FAILURE() << "line 5 has no key";
  } catch (const oc::common::InvalidSerialDeviceNumber& e) {
    EXPECT_EQ(std::string(e.what()), lab_a_->id() + "/" + a0->id() + " port 5");
  }
  // No deployment: no screen key (null), and no console line either.
  EXPECT_EQ(go(fd_->get_node_vnc_key(s(), lab_a_->id(), undeployed->id(), owner_->id())), std::nullopt);
  EXPECT_THROW(go(fd_->get_node_console_key(s(), lab_a_->id(), undeployed->id(), 0, owner_->id())),
               oc::common::InvalidSerialDeviceNumber);
  // A node of another lab named under the owner's lab, and the other lab itself.
  EXPECT_THROW(go(fd_->get_node_console_key(s(), lab_a_->id(), b0->id(), 0, owner_->id())), oc::common::NodeNotFound);
  EXPECT_THROW(go(fd_->get_node_vnc_key(s(), lab_a_->id(), b0->id(), owner_->id())), oc::common::NodeNotFound);
  EXPECT_THROW(go(fd_->get_node_console_key(s(), lab_b_->id(), b0->id(), 0, owner_->id())), sa::InvalidUserRole);
  EXPECT_THROW(go(fd_->get_node_vnc_key(s(), lab_b_->id(), b0->id(), owner_->id())), sa::InvalidUserRole);
}

}  // namespace
