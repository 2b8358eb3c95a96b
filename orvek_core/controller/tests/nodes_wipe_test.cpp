// Wiping and removing a node: what each state allows, what a failing or unreachable host leaves
// behind, which identifiers go back to the allocator, and the order of a removal's steps.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/nodes_fixture.h"

namespace orvek_core::controller {
namespace {

// Drives the controller's wipe and removal coroutines against scripted hosts, then checks the
// node, the session, the identifier allocator, the events and the log. A test builds a lab, gives
// a node a deployment with define_like, forces its state with put_in_state and calls wipe or
// remove, which run the coroutine to its end and let its exceptions through. Where commits matter,
// the session is committed first and one edit left open, so that has_changes() tells afterwards
// whether the call committed. Some tests go below that level: two call the synchronous
// _wipe_node_controller_data alone, and one cancels _wipe_node while it waits for the host.
class NodeWipeTest : public NodesTest {
 protected:
  // Passes the id rather than the object, so the controller has to look the node up itself; an id
  // the session does not know ends in NodeNotFound.
  void wipe(const models::Node& node) {
    const std::string id = node.id();
    run([&]() -> Awaitable<void> { co_await ctl_->wipe_node(s(), id); });
  }
  void remove(const models::Node& node) {
    // Copied first, because the removal can free the node while the coroutine still needs the id.
    const std::string id = node.id();
    run([&]() -> Awaitable<void> { co_await ctl_->remove_node(s(), id); });
  }
  // Commits what is pending, then leaves one change open: whether a call commits shows in it.
  void open_marker(models::Node& node) {
    s().commit();
    // The coordinate is not looked at by the checks here; the edit only makes has_changes() true
    // until the next commit.
    node.set_x(node.x() + 1);
  }
  // The script keeps the calls for all nodes of this worker, so the count is narrowed by the
  // node_id argument. A wiped row expects 1 for a stopped node and 0 for a disconnected one.
  std::size_t undefines_of(const std::string& node_id) {
    std::size_t n = 0;
    for (const auto& call : worker()->script().calls_of("node.undefine"))
      if (call.args.value("node_id", std::string()) == node_id) ++n;
    return n;
  }
};

// For each row one node is wiped and its twin in the same state is removed, so the first call
// cannot influence the second.
TEST_F(NodeWipeTest, WhatEachStateAllows) {
  make_hosts();
  auto& c = *ctl_;
  // kQuiet returns without error or commit and kWiped goes through. The other two raise
  // CannotWipeNode with different texts and log levels: info for an unsuitable state, error for a
  // pending transition.
  enum class Wipe { kQuiet, kWiped, kNotWipeable, kPending };
  enum class Removal { kRemoved, kNotWiped, kPending };
  struct Row {
    const char* name;
    NodeState state;
    bool pending;
    Wipe wipe;
    Removal removal;
  };
  // The pending rows pin down the order of the checks. An already wiped node is passed over
  // quietly even while pending, and a removal asks for the wiped state before it looks at pending,
  // so the stopped, pending node is refused as not wiped.
  const Row rows[] = {
      {"wiped", NodeState::DEFINED_ON_CORE, false, Wipe::kQuiet, Removal::kRemoved},
      {"wiped, pending", NodeState::DEFINED_ON_CORE, true, Wipe::kQuiet, Removal::kPending},
      {"stopped", NodeState::STOPPED, false, Wipe::kWiped, Removal::kNotWiped},
      {"disconnected", NodeState::DISCONNECTED, false, Wipe::kWiped, Removal::kNotWiped},
      {"stopped, pending", NodeState::STOPPED, true, Wipe::kPending, Removal::kNotWiped},
      {"queued", NodeState::QUEUED, false, Wipe::kNotWipeable, Removal::kNotWiped},
      {"started", NodeState::STARTED, false, Wipe::kNotWipeable, Removal::kNotWiped},
      {"booted", NodeState::BOOTED, false, Wipe::kNotWipeable, Removal::kNotWiped},
  };
  // Two nodes per row: one is wiped, the other removed.
  auto lab = build_lab(s(), 2 * static_cast<int>(std::size(rows)));
  // With 8 rows the lab has 16 nodes: i / 2 gives nodes 0 and 1 to row 0, nodes 2 and 3 to row 1,
  // and so on up to 14 and 15 for row 7.
  for (std::size_t i = 0; i < 2 * std::size(rows); ++i) {
    const Row& row = rows[i / 2];
    auto& node = *lab->nodes()[i];
    // The remaining states get a deployment, since a kWiped row must show that it is gone
    // afterwards and whether the host was asked to undefine it.
    if (row.state != NodeState::DEFINED_ON_CORE && row.state != NodeState::QUEUED)
      define_like(node, worker_);
    put_in_state(node, row.state, row.pending);
  }
  // A copy that holds the rows: removals shrink the lab's list and free what they remove.
  const std::vector<std::shared_ptr<models::Node>> nodes = lab->nodes();
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    auto& wiped = *nodes[2 * r];
    auto removed = nodes[2 * r + 1];
    // Read before the wipe changes it. The twin was put in the same state, so this text serves the
    // checks on the removal too.
    const std::string state = c.get_node_state(wiped.id());

    open_marker(wiped);
    LogCapture cap;
    std::string refusal;
    // Only the expected type is caught: another exception fails the test, and a refusal that does
    // not come leaves the text empty for the comparisons below.
    try {
      wipe(wiped);
    } catch (const common::CannotWipeNode& e) {
      refusal = e.str();
    }
    switch (row.wipe) {
      case Wipe::kQuiet:
        EXPECT_TRUE(cap.has(LogLevel::kInfo, "Not wiping already wiped node: " + wiped.id())) << row.name;
        // The marker is still open, so the early return did not commit.
        EXPECT_TRUE(s().has_changes()) << row.name;
        EXPECT_EQ(c.get_node_state(wiped.id()), state) << row.name;
        break;
      case Wipe::kWiped:
        EXPECT_EQ(c.get_node_state(wiped.id()), "DEFINED_ON_CORE") << row.name;
        EXPECT_FALSE(c._is_node_pending(wiped.id())) << row.name;
        EXPECT_EQ(wiped.deployment(), nullptr) << row.name;
        // A successful wipe commits the whole session, including edits the caller had open before
        // the call.
        EXPECT_FALSE(s().has_changes()) << row.name;
        EXPECT_EQ(undefines_of(wiped.id()), row.state == NodeState::DISCONNECTED ? 0U : 1U) << row.name;
        break;
      case Wipe::kNotWipeable:
        EXPECT_EQ(refusal, "Node " + wiped.label() + " is not wipeable, but in state " + state) << row.name;
        EXPECT_TRUE(cap.has(LogLevel::kInfo, refusal)) << row.name;
        EXPECT_TRUE(s().has_changes()) << row.name;
        break;
      case Wipe::kPending:
        // put_in_state marks the node pending with the very state that get_node_state reports, so
        // the message for this row ends in "transition to STOPPED".
        EXPECT_EQ(refusal, "Node " + wiped.label() + " is pending state transition to " + state) << row.name;
        EXPECT_TRUE(cap.has(LogLevel::kError, refusal)) << row.name;
        EXPECT_TRUE(s().has_changes()) << row.name;
        break;
    }
    if (row.wipe != Wipe::kWiped) {
      EXPECT_EQ(c.get_node_state(wiped.id()), state) << row.name;
    }

    // Emptied so that a line logged by the wipe cannot satisfy a check on the removal.
    cap.clear();
    refusal.clear();
    try {
      remove(*removed);
    } catch (const common::CannotRemoveNode& e) {
      refusal = e.str();
    }
    switch (row.removal) {
      case Removal::kRemoved:
        // The local shared pointer keeps the object and its id readable; the session lookup and
        // the controller's table of state handlers must both have let go of it.
        EXPECT_THROW(lab_utils::get_node(s(), removed->id()), common::NodeNotFound) << row.name;
        EXPECT_FALSE(c._state_handlers.contains(removed->id())) << row.name;
        break;
      case Removal::kNotWiped:
        // A removal names the node by its id, while the refusals of a wipe use its label.
        EXPECT_EQ(refusal, "Node " + removed->id() + " is not wiped, but in state " + state) << row.name;
        EXPECT_TRUE(cap.has(LogLevel::kError, refusal)) << row.name;
        break;
      case Removal::kPending:
        EXPECT_EQ(refusal, "Node " + removed->id() + " is pending state transition to " + state) << row.name;
        EXPECT_TRUE(cap.has(LogLevel::kError, refusal)) << row.name;
        break;
    }
    if (row.removal != Removal::kRemoved) {
      EXPECT_EQ(c.get_node_state(removed->id()), state) << row.name;
    }
  }
  // This node was made but never added to the session, so its id leads nowhere.
  EXPECT_THROW(wipe(*models::make<models::Node>()), common::NodeNotFound);
}

// The host cannot be asked, so the wipe gives everything back from the controller's side alone.
TEST_F(NodeWipeTest, DisconnectedNodeIsWipedWithoutItsHost) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1, 2);
  auto& node = *lab->nodes()[0];
  // Taken before define_like draws addresses and ports for the deployment; the same counts are
  // expected again at the end, so a single leaked identifier would show.
  const std::size_t macs = c._unique_id.mac_address_count();
  const std::size_t ports = c._unique_id.udp_port_count();
  define_like(node, worker_, "KVM", true);
  put_in_state(node, NodeState::DISCONNECTED);
  s().commit();
  // Copied now, because the wipe takes the deployment away and the addresses are needed for the
  // check on the connector.
  std::vector<std::string> drawn;
  for (const auto& d : node.deployment()->network_devices()) drawn.push_back(*d->mac_address());
  worker()->synced = false;  // the host dropped its connection
  // A stopped node on an unsynced host would raise ComputeNotSynced here; the disconnected state
  // is what lets the wipe go on.
  wipe(node);
  EXPECT_EQ(undefines_of(node.id()), 0U);
  // Its services were stopped first: the connector forgot its addresses.
  ASSERT_EQ(connector()->script().calls_of("clear_layer3_addresses").size(), 1U);
  // One call carries the addresses of all the deployment's devices, in device order.
  EXPECT_EQ(connector()->script().calls_of("clear_layer3_addresses")[0].args["mac_addresses"],
            Dict(drawn));
  EXPECT_EQ(c.get_node_state(node.id()), "DEFINED_ON_CORE");
  EXPECT_EQ(node.deployment(), nullptr);
  EXPECT_EQ(c._unique_id.mac_address_count(), macs);
  EXPECT_EQ(c._unique_id.udp_port_count(), ports);
  EXPECT_FALSE(c._unique_id.has_libvirt_uuid("uuid-" + node.id()));
}

// Three stopped nodes on three kinds of trouble: an undefine call that fails, a host out of sync,
// and a host without an accessor.
TEST_F(NodeWipeTest, FailingOrUnreachableHost) {
  make_hosts();
  auto& c = *ctl_;
  auto ghost = add_host(s(), "ghost");  // a row without accessor: not registered
  auto lab = build_lab(s(), 3);
  auto& refused = *lab->nodes()[0];
  auto& unsynced = *lab->nodes()[1];
  auto& unregistered = *lab->nodes()[2];
  define_like(refused, worker_);
  define_like(unsynced, worker_);
  define_like(unregistered, ghost);
  for (const auto& n : lab->nodes()) put_in_state(*n, NodeState::STOPPED);
  s().commit();
  // Noted while the deployment exists; the allocator must still hold it after the failed wipe and
  // have released it after the second one.
  const std::string mac = *refused.deployment()->network_devices()[0]->mac_address();

  // The host's undefine fails: logged, not raised; the node keeps deployment and identifiers,
  // and the session is still committed.
  worker()->script().push_error("node.undefine", common::LLDError("domain is locked"));
  open_marker(refused);
  LogCapture cap;
  wipe(refused);
  // The whole list is compared, so a second error line would fail the test as well.
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to wipe node " + refused.id() + ": (LLDError: domain is locked)"});
  EXPECT_EQ(c.get_node_state(refused.id()), "STOPPED");
  // The pending mark must be lifted on failure too, or the next wipe would be refused as a pending
  // transition.
  EXPECT_FALSE(c._is_node_pending(refused.id()));
  ASSERT_NE(refused.deployment(), nullptr);
  EXPECT_TRUE(c._unique_id.has_mac_address(mac));
  EXPECT_TRUE(c._unique_id.has_libvirt_uuid("uuid-" + refused.id()));
  EXPECT_FALSE(s().has_changes());
  // The scripted error was used up by the first call, so this undefine succeeds and the MAC
  // address is released.
  wipe(refused);  // wipeable again
  EXPECT_EQ(c.get_node_state(refused.id()), "DEFINED_ON_CORE");
  EXPECT_FALSE(c._unique_id.has_mac_address(mac));

  // A host out of sync, or one that is not registered, ends the wipe before any transition:
  // nothing is committed and the node can be wiped once the host is back.
  worker()->synced = false;
  for (auto* node : {&unsynced, &unregistered}) {
    open_marker(*node);
    if (node == &unsynced) {
      EXPECT_THROW(wipe(*node), common::ComputeNotSynced);
    } else {
      EXPECT_THROW(wipe(*node), common::ComputeNotFound);
    }
    EXPECT_EQ(c.get_node_state(node->id()), "STOPPED");
    EXPECT_FALSE(c._is_node_pending(node->id()));
    EXPECT_NE(node->deployment(), nullptr);
    // The marker stays open because the exception leaves before the commit, unlike the failed
    // undefine above, which is handled inside the wipe and still commits.
    EXPECT_TRUE(s().has_changes());
    EXPECT_TRUE(c._is_node_wipeable(node->id()));
  }
  // Restoring the flag is enough: the refused attempt left nothing behind that would have to be
  // repaired first.
  worker()->synced = true;
  wipe(unsynced);
  EXPECT_EQ(c.get_node_state(unsynced.id()), "DEFINED_ON_CORE");
}

// Interrupts the wipe in the middle of the host call, where the node is already marked pending,
// and expects the node as it was before.
TEST_F(NodeWipeTest, CancelledWipeIsNotLeftPending) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  put_in_state(node, NodeState::STOPPED);
  s().commit();
  // The gate holds the undefine call, which gives cancel_at a fixed point where the coroutine is
  // known to be suspended.
  auto& gate = worker()->script().gate("node.undefine");
  LogCapture cap;
  EXPECT_TRUE(cancel_at(gate, [&] { return c._wipe_node(node); }));
  gate.open();
  EXPECT_FALSE(c._is_node_pending(node.id()));
  EXPECT_EQ(c.get_node_state(node.id()), "STOPPED");
  EXPECT_NE(node.deployment(), nullptr);
  // A cancel is not a host failure, so no "Unable to wipe node" line may appear.
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
}

// Runs only the step that releases identifiers, on deployments of different shapes, so that what
// it does before and after a commit can be told apart.
TEST_F(NodeWipeTest, ControllerDataGoesBackToTheAllocator) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1, 3);
  auto& node = *lab->nodes()[0];
  // This address is set on the interface and not drawn for a deployment, so the wipe must leave it
  // taken.
  const std::string own = "0a:1b:2c:00:00:42";
  Dict data{{"mac_address", own}};
  c.set_interface_data(*node.physical_interfaces()[0], data);
  const std::size_t macs = c._unique_id.mac_address_count();  // the interface's own one
  const std::size_t ports = c._unique_id.udp_port_count();

  // Without deployment: nothing at all.
  LogCapture cap;
  c._wipe_node_controller_data(node);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(changes_of(node, "compute_id").empty());

  define_like(node, worker_, "KVM", true);
  // A plain pointer, used only until the wipe takes the deployment off the node. The vector below
  // shares ownership of the devices, so they can still be inspected after that.
  auto* deployment = node.deployment();
  std::vector<std::shared_ptr<models::NetworkDevice>> devices = deployment->network_devices();
  // A device with nothing to give back.
  c._unique_id.remove_mac_address(devices[2]->mac_address());
  c._unique_id.remove_udp_port(devices[2]->src_udp_port());
  c._unique_id.remove_udp_port(devices[2]->dst_udp_port());
  // The address and ports were handed back to the allocator before being cleared here; otherwise
  // nothing would name them any more, they would stay taken, and the final counts would be too
  // high.
  devices[2]->set_mac_address(std::nullopt);
  devices[2]->set_src_udp_port(std::nullopt);
  devices[2]->set_dst_udp_port(std::nullopt);
  deployment->set_is_simulated(false);
  s().commit();
  // Guards the test itself: if no address had been drawn, a later return to the old count would
  // prove nothing.
  ASSERT_GT(c._unique_id.mac_address_count(), macs);
  // Not simulated: the compute change only, even though no definition lookup could succeed.
  node.set_node_definition("retired_definition");
  c._wipe_node_controller_data(node);
  node.set_node_definition("linux_server");
  // Released, but held until the rows that gave them up are stored.
  EXPECT_GT(c._unique_id.udp_port_count(), ports);
  s().commit();
  EXPECT_EQ(node.deployment(), nullptr);
  EXPECT_EQ(c._unique_id.mac_address_count(), macs);
  EXPECT_TRUE(c._unique_id.has_mac_address(own));
  EXPECT_EQ(c._unique_id.udp_port_count(), ports);
  EXPECT_FALSE(c._unique_id.has_libvirt_uuid("uuid-" + node.id()));
  for (const auto& d : devices) {
    EXPECT_EQ(d->mac_address(), std::nullopt);
    EXPECT_EQ(d->src_udp_port(), std::nullopt);
    EXPECT_EQ(d->dst_udp_port(), std::nullopt);
  }
  // The text gives the new value first and the old one after the arrow: null now, the worker's id
  // before.
  EXPECT_EQ(changes_of(node, "compute_id"),
            std::vector<std::string>{R"({"compute_id":null} -> {"compute_id":")" + worker_->id() + R"("})"});
  EXPECT_TRUE(changes_of(node, "parameters").empty());

  // A jev application id goes back when the deployment ran a jev domain, whatever the
  // definition says now; rows from before the domain record follow the definition id.
  struct JevCase {
    const char* name;
    // Goes into the deployment's libvirt_domain_driver; nullopt makes a deployment without a
    // domain record.
    std::optional<std::string> column;
    const char* definition;
    bool released;
  };
  const JevCase jev_cases[] = {
      {"recorded jev domain", "JEV", "retired_definition", true},
      {"recorded other domain", "KVM", "jev_router", false},
      {"no record, jev definition", std::nullopt, "jev_router", true},
      {"no record, other definition", std::nullopt, "linux_server", false},
  };
  for (const JevCase& k : jev_cases) {
    define_like(node, worker_);
    node.deployment()->set_libvirt_domain_driver(k.column);
    // Keeps the sync with the definition out of these cases, as retired_definition cannot be
    // looked up.
    node.deployment()->set_is_simulated(false);
    node.set_node_definition(k.definition);
    // Read before an id is drawn, so it is the count that a release has to restore.
    const std::size_t free_before = c._unique_id.free_jev_app_id_count();
    node.deployment()->set_jev_app_id(c._unique_id.next_jev_app_id());
    c._wipe_node_controller_data(node);
    // With 10 ids free, drawing one leaves 9; a release brings back 10, otherwise 9 remain. Unlike
    // the ports above, the id counts as free without a commit.
    EXPECT_EQ(c._unique_id.free_jev_app_id_count(), k.released ? free_before : free_before - 1) << k.name;
  }
  node.set_node_definition("linux_server");
}

// Covers the part of the wipe that brings a node back in line with its definition, with the
// definition present and with it missing.
TEST_F(NodeWipeTest, SimulatedDeploymentsAreSynchronisedAgain) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "t"}});
  // A definition without configuration provisioning: only the parameters come back.
  auto ums = c._create_node(s(), *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "sw"}});
  // The parameters as they are right after creation, which each wipe below has to restore.
  const Dict params = ums->parameters();
  for (bool stray : {false, true}) {
    // The deployment stays simulated here, unlike in the test before, so the wipe goes on to the
    // sync.
    define_like(*ums, worker_);
    if (stray) {
      Dict p = params;
      p["leftover"] = 1;
      ums->set_parameters(p);
    }
    c._wipe_node_controller_data(*ums);
    EXPECT_EQ(ums->parameters(), params);
    // In the first round nothing differs and no event goes out; in the second the leftover key is
    // dropped, and that is reported once.
    EXPECT_EQ(changes_of(*ums, "parameters").size(), stray ? 1U : 0U) << stray;
    EXPECT_TRUE(changes_of(*ums, "configuration").empty());
  }

  // A definition that is gone: its configuration and parameters stay, after a warning that
  // follows the compute change.
  Dict retired = nd_.get_definition("linux_server")->data();
  // A copy under its own id can be taken out again without touching the shipped definition.
  retired["id"] = "retired_server";
  retired.erase("default_image_definition");
  nd_.add_definition(retired);
  auto node = c._create_node(s(), *lab, *nd_.get_definition("retired_server"), Dict{{"label", "n"}});
  define_like(*node, worker_);
  Dict p = node->parameters();
  p["leftover"] = 1;
  node->set_parameters(p);
  const Dict files = configuration_files(*node);
  // From here on the node names a definition that cannot be looked up any more.
  nd_.remove_definition("retired_server");
  LogCapture cap;
  // How many lines were logged when the compute change went out.
  std::optional<std::size_t> lines_at_change;
  // Other events pass through here as well, so the cast and the key pick out the compute change.
  // The number of log lines at that moment serves as its place in the sequence.
  const auto listener = ctl_->event_transmitter().add_listener([&](const std::string&, const common::EventPtr& e) {
    auto* tracked = dynamic_cast<const event_stream::LabTrackedEvent*>(e.get());
    if (tracked && tracked->data() && tracked->data()->contains("compute_id"))
      lines_at_change = cap.records().size();
  });
  c._wipe_node_controller_data(*node);
  // Taken off while the locals it captures by reference are still alive.
  ctl_->event_transmitter().remove_listener(listener);
  const std::string warning = "Unable to sync node configuration " + node->id() +
                              ", node definition retired_server is missing";
  std::optional<std::size_t> warning_at;
  for (std::size_t i = 0; i < cap.records().size(); ++i)
    if (cap.records()[i].level == LogLevel::kWarning && cap.records()[i].message == warning) warning_at = i;
  ASSERT_TRUE(warning_at && lines_at_change);
  // If 2 lines were logged at the change, they have indexes 0 and 1, so a warning that follows it
  // stands at index 2 or later.
  EXPECT_GE(*warning_at, *lines_at_change);
  EXPECT_EQ(changes_of(*node, "compute_id").size(), 1U);
  // Even the leftover key stays, yet the missing definition does not hold up the release: the
  // deployment and its UUID are gone all the same.
  EXPECT_EQ(node->parameters(), p);
  EXPECT_EQ(configuration_files(*node), files);
  EXPECT_EQ(node->deployment(), nullptr);
  EXPECT_FALSE(c._unique_id.has_libvirt_uuid("uuid-" + node->id()));
}

// Removes a node without links and then one with two, and compares the events each removal adds.
TEST_F(NodeWipeTest, RemovalTakesLinksThenInterfacesThenTheNode) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 3, 2);
  auto& lonely = *lab->nodes()[0];
  auto& linked = *lab->nodes()[1];
  auto& peer = *lab->nodes()[2];
  // Set on the interface itself. A wipe leaves such an address taken; removing the node has to
  // free it.
  const std::string own = "0a:1b:2c:00:00:77";
  Dict data{{"mac_address", own}};
  c.set_interface_data(*linked.physical_interfaces()[1], data);
  auto l1 = c._create_link(s(), *lab, *linked.physical_interfaces()[0], *peer.physical_interfaces()[0]);
  auto l2 = c._create_link(s(), *lab, *linked.physical_interfaces()[1], *peer.physical_interfaces()[1]);
  s().commit();
  // The ids are copied before the removal, since the objects behind them may be freed by it.
  std::vector<std::string> gone;
  for (const auto& i : linked.interfaces()) gone.push_back(i->id());
  for (const auto& l : {l1, l2}) gone.push_back(l->id());
  gone.push_back(linked.id());
  const std::string lonely_id = lonely.id();

  std::size_t before = events(lab->id()).size();
  remove(lonely);
  auto after = events(lab->id());
  // The event list covers the lab's whole history, so only the part from the old length onwards
  // belongs to this removal.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            (std::vector<std::string>{"REMOVE INTERFACE", "REMOVE INTERFACE", "REMOVE NODE"}));

  before = after.size();
  remove(linked);
  after = events(lab->id());
  // The order goes interface by interface: the link on the first, then that interface, then the
  // same for the second. A link is gone before its interface is, so it is not left pointing at a
  // missing end.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            (std::vector<std::string>{"REMOVE LINK", "REMOVE INTERFACE", "REMOVE LINK",
                                      "REMOVE INTERFACE", "REMOVE NODE"}));
  for (const auto& id : gone) EXPECT_FALSE(c._state_handlers.contains(id)) << id;
  EXPECT_FALSE(c._unique_id.has_mac_address(own));
  // Nothing is left open, so what is read after the restart was stored by the removal itself.
  EXPECT_FALSE(s().has_changes());

  // What the file keeps: the peer and its interfaces, nothing of the removed nodes and links.
  const std::string lab_id = lab->id(), peer_id = peer.id();
  // Objects of the earlier session are not used past this point, which is why the two ids were
  // copied and the session is fetched anew.
  restart();
  auto& s2 = s();
  auto stored = lab_utils::get_lab(s2, lab_id);
  ASSERT_EQ(stored->nodes().size(), 1U);
  EXPECT_EQ(stored->nodes()[0]->id(), peer_id);
  // The peer lost both links but keeps its own two interfaces.
  EXPECT_EQ(stored->interfaces().size(), 2U);
  EXPECT_TRUE(stored->links().empty());
  EXPECT_THROW(lab_utils::get_node(s2, lonely_id), common::NodeNotFound);
}

}  // namespace
}  // namespace orvek_core::controller
