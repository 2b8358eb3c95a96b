// The queue pass: its gate, the verification of deployed nodes, the definition of undeployed
// ones and the launch that follows, and how host failures end or continue the pass.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

// Runs the controller's queue pass on its own against scripted fake hosts. A test builds lab
// nodes, sends them through start_node so that they wait in the launch queue, sets how the fakes
// answer, and then runs the pass once. What came of it is read from the node error events gathered
// in sent_, the node states, the calls the fakes recorded and the database rows. The hosts must be
// registered with init_computes before the pass can use them, and a host row added later counts as
// unregistered.
class LaunchPassTest : public ControllerTest {
 protected:
  // Keeps the node error events in the order they were sent and flattens them to "id error:
  // message". Other event types fail the cast and are skipped. Nothing is removed from sent_, so a
  // second call returns the earlier errors again.
  std::vector<std::string> node_errors() {
    std::vector<std::string> out;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()))
        out.push_back(n->node_id + " " + n->error + ": " + n->message);
    return out;
  }
  void pass(db::Session& s) {
    run([&]() -> Awaitable<void> { co_await ctl_->_launch_queued_nodes(s); });
  }
  // Passes the node's own lab id, because start_node looks the node up within the lab it is given.
  void queue(db::Session& s, models::Node& node) {
    run([&]() -> Awaitable<void> { co_await ctl_->start_node(s, node.lab_id(), node.id(), "u1"); });
  }
};

TEST_F(LaunchPassTest, GateEmptyQueueAndNoHostAtAll) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h0 = add_host(s, "h0");
  auto h1 = add_host(s, "h1");
  auto lab = build_lab(s, 2);
  s.commit();
  c.init_computes();
  // Empty queue: no host selection at all (the eligible list keeps its old content).
  c._eligible_computes = {fake(h0->id())};
  pass(s);
  // The one-entry list is a marker: two hosts are registered, so a selection run here would have
  // replaced it with both.
  EXPECT_EQ(c._eligible_computes.size(), 1U);

  for (const auto& n : lab->nodes()) queue(s, *n);
  // Nothing eligible, not fatal: nobody visited, nobody aged.
  fake(h0->id())->nodes_startable = false;
  // Neither host gives a reason for refusing, which is what sets this round apart from the next:
  // the nodes stay queued and get another chance.
  fake(h1->id())->nodes_startable = false;
  pass(s);
  for (const auto& n : lab->nodes()) EXPECT_EQ(c._launch_queue.find(n->id())->duration, 0);
  // Every host refuses with a reason: every queued node is rejected with that text.
  fake(h0->id())->node_start_error_value = "is full";
  fake(h1->id())->node_start_error_value = "is in maintenance";
  pass(s);
  // The text is put together per host as label, space, reason and full stop, in registration
  // order: "h0" and "is full" give "h0 is full."
  const std::string text = "h0 is full. h1 is in maintenance.";
  EXPECT_EQ(node_errors(),
            (std::vector<std::string>{
                lab->nodes()[0]->id() + " No compute host can start nodes, rejecting all node starts: " + text,
                lab->nodes()[1]->id() + " No compute host can start nodes, rejecting all node starts: " + text}));
  // Rejected nodes leave the queue and fall back to their state before the request, so a new start
  // request is needed to try again.
  EXPECT_TRUE(c._launch_queue.empty());
  EXPECT_EQ(c.get_node_state(lab->nodes()[0]->id()), "DEFINED_ON_CORE");
}

TEST_F(LaunchPassTest, VerificationOfDeployedNodes) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto ready = add_host(s, "ready");
  auto unsynced = add_host(s, "unsynced");
  auto settling = add_host(s, "settling");
  auto lab = build_lab(s, 5);
  s.commit();
  c.init_computes();
  fake(unsynced->id())->synced = false;
  fake(settling->id())->stabilizing = true;
  auto& on_unsynced = *lab->nodes()[0];
  auto& gone_host = *lab->nodes()[1];
  auto& on_settling = *lab->nodes()[2];
  auto& on_ready = *lab->nodes()[3];
  auto& connector_node = *lab->nodes()[4];
  deploy(on_unsynced, unsynced);
  auto ghost = add_host(s, "ghost");  // a row without accessor: the host is not registered
  // The row is added after init_computes has run, which is why the controller has no accessor for
  // it.
  deploy(gone_host, ghost);
  deploy(on_settling, settling);
  deploy(on_ready, ready);
  deploy(connector_node, ready);
  // The connector node is left out on purpose: a node that is not simulated is started without
  // asking its host for room.
  for (auto* n : {&on_unsynced, &gone_host, &on_settling, &on_ready})
    n->deployment()->set_is_simulated(true);
  s.commit();
  // Deployed nodes stopped earlier: they keep their deployment and are verified.
  for (const auto& n : lab->nodes()) {
    // Forcing the state skips the normal stop sequence. The deployment row stays, and that makes
    // the pass verify the node instead of defining it.
    c._force_node_transition(*n, NodeState::STOPPED);
    queue(s, *n);
  }
  LogCapture cap;
  pass(s);
  // The node on the settling host is missing here: a host that is still stabilizing is a reason to
  // wait, not an error.
  EXPECT_EQ(node_errors(), (std::vector<std::string>{
                               on_unsynced.id() + " Failed to verify: unsynced is not synced",
                               gone_host.id() + " Failed to verify: Compute " + ghost->id() +
                                   " is not registered"}));
  EXPECT_TRUE(cap.has(LogLevel::kError, "Node " + on_unsynced.id() + " is not queued"));
  // The revert goes back to the state held before queuing, here STOPPED, where an undeployed node
  // would return to DEFINED_ON_CORE.
  EXPECT_EQ(c.get_node_state(on_unsynced.id()), "STOPPED");
  EXPECT_EQ(c.get_node_state(on_settling.id()), "QUEUED");
  // Being visited without a launch ages the entry by one, from 0 to 1.
  EXPECT_EQ(c._launch_queue.find(on_settling.id())->duration, 1);
  EXPECT_EQ(c.get_node_state(on_ready.id()), "STARTED");
  EXPECT_EQ(c.get_node_state(connector_node.id()), "STARTED");
  // Only the simulated node on the ready host had its room checked.
  EXPECT_EQ(fake(ready->id())->script().calls_of("stats.check_sufficient_resources").size(), 1U);
  EXPECT_FALSE(s.has_changes());
}

TEST_F(LaunchPassTest, DefinesUndeployedNodesThenLaunchesThem) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1", true);
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "sw"}});
  s.commit();
  c.init_computes();
  queue(s, *ums);
  pass(s);
  EXPECT_EQ(c.get_node_state(ums->id()), "STARTED");
  // The list is compared whole: the pass undefines the node before defining it, and no room check
  // is made on the host for this node type.
  EXPECT_EQ(fake(host->id())->script().methods(),
            (std::vector<std::string>{"node.undefine", "node.define", "node.start"}));
  // From here the rows are read through a new session, so the checks cover what the pass committed
  // and not objects still held by the first session.
  reopen();
  auto s2 = ctl_->db_session_cls()();
  auto row = lab_utils::get_node(s2, ums->id());
  ASSERT_NE(row->deployment(), nullptr);
  EXPECT_EQ(row->deployment()->compute_id(), host->id());
  EXPECT_FALSE(row->deployment()->is_simulated());
  EXPECT_EQ(row->deployment()->libvirt_domain_driver(), "NONE");
  // Without this guard the loop below would pass on an empty list and prove nothing about the
  // addresses.
  ASSERT_FALSE(row->deployment()->network_devices().empty());
  for (const auto& d : row->deployment()->network_devices()) EXPECT_EQ(d->mac_address(), std::nullopt);
}

// Two nodes are queued and the define of the first one fails. The failed node ends the same way in
// each case; the cases differ in what happens to the second node.
TEST_F(LaunchPassTest, HostErrorsWhileDefining) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    // %H stands for the host id, which is not known until the host is added inside the loop.
    std::string event;  // after the node id
    bool pass_ends;
  };
  const Case cases[] = {
      {"host unreachable: host dropped, pass ends",
       std::make_exception_ptr(common::LLDConnectionError("timed out")),
       "Failed to define: Compute %H is unavailable: timed out", true},
      {"unexpected error", std::make_exception_ptr(common::RuntimeError("odd")),
       "Failed to define: Unexpected error odd", false},
      {"invalid data", std::make_exception_ptr(common::DefineNodeException("bad disk")),
       "Failed to validate and define: bad disk", false},
  };
  for (const Case& k : cases) {
    auto& c = make(true);
    auto s = c.db_session_cls()();
    auto host = add_host(s, "h1", true);
    auto lab = c.create_lab(s, Dict{{"title", "t"}});
    auto a = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "a"}});
    auto b = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "b"}});
    s.commit();
    c.init_computes();
    queue(s, *a);
    queue(s, *b);
    auto f = fake(host->id());
    // One error is pushed, so it hits the define of a, first in the queue. A define for b in the
    // same pass goes through.
    f->script().push_error("node.define", k.error);
    LogCapture cap;
    pass(s);
    std::string event = k.event;
    if (auto at = event.find("%H"); at != std::string::npos) event.replace(at, 2, host->id());
    EXPECT_EQ(node_errors(), (std::vector<std::string>{a->id() + " " + event})) << k.name;
    EXPECT_EQ(c.get_node_state(a->id()), "DEFINED_ON_CORE") << k.name;
    // The deployment made for the failed define is gone again, so a later start begins as for an
    // undeployed node.
    EXPECT_EQ(lab_utils::get_node(s, a->id())->deployment(), nullptr) << k.name;
    EXPECT_FALSE(s.has_changes()) << k.name;
    if (k.pass_ends) {
      EXPECT_TRUE(cap.has(LogLevel::kWarning, "Skipping launches as no compute hosts are available"));
      // A duration of 0 shows that b was not visited: losing the last host ends the pass without
      // ageing the nodes behind it.
      EXPECT_EQ(c._launch_queue.find(b->id())->duration, 0) << k.name;
      EXPECT_TRUE(c._eligible_computes.empty());
    } else {
      EXPECT_EQ(c.get_node_state(b->id()), "STARTED") << k.name;
    }
    // Each round needs an empty database. The controller goes first, since it works on the handler
    // that is replaced below, and the reference c must not be used after this.
    ctl_.reset();
    remove_files();
    db_ = std::make_unique<db::DbHandler>(path_.string());
    fakes_.clear();
  }
}

}  // namespace
}  // namespace orvek_core::controller

namespace orvek_core::controller {
namespace {

TEST_F(LaunchPassTest, AnInterfacesOwnMacIsAcceptedAndStaysReserved) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1");
  auto lab = build_lab(s, 2);
  auto& node = *lab->nodes()[0];
  auto& iface = *node.physical_interfaces()[0];
  const std::string own = "0a:1b:2c:00:00:42";
  const std::string drawn = "0a:1b:2c:00:00:43";
  Dict data{{"mac_address", own}};
  c.set_interface_data(iface, data);
  s.commit();
  ASSERT_TRUE(c._unique_id.has_mac_address(own));  // reserved at creation
  models::NodeDefineParameters p(node, nd_.get_definition("linux_server"), nullptr, true);
  // The deployment has to exist before interfaces are allocated, as the network devices with their
  // addresses are attached to it.
  p.create_deployment(*host);
  c._allocate_node_interfaces(s, p);  // its own address: no "Duplicate MAC address"
  ASSERT_EQ(node.deployment()->network_devices().size(), 1U);
  EXPECT_EQ(node.deployment()->network_devices()[0]->mac_address(), own);
  // Another interface claiming the same address is refused.
  auto& other = *lab->nodes()[1];
  // Writing the row directly goes around set_interface_data and its reservation, so the clash is
  // first noticed when the node's interfaces are allocated.
  other.physical_interfaces()[0]->set_mac_address(own);
  models::NodeDefineParameters q(other, nd_.get_definition("linux_server"), nullptr, true);
  q.create_deployment(*host);
  EXPECT_THROW(c._allocate_node_interfaces(s, q), common::UniqueIdException);
  // Wiping the node keeps the interface's own address reserved; a drawn one is freed.
  c._unique_id.add_mac_address(drawn);
  // The deployment now holds two devices: one with the address set on the interface, one with an
  // address that belongs to no interface. The wipe has to tell them apart.
  auto extra = models::make<models::NetworkDevice>();
  extra->set_node_deployment(node.deployment());
  extra->set_mac_address(drawn);
  c._wipe_node_controller_data(node);
  EXPECT_TRUE(c._unique_id.has_mac_address(own));
  EXPECT_FALSE(c._unique_id.has_mac_address(drawn));
}

}  // namespace
}  // namespace orvek_core::controller
