// The steps of a host's reconciliation after a node's own state: its interfaces, the external
// connectors at the ends of its links, the connector pass, stray domains and learnt addresses.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/sync_fixture.h"

namespace orvek_core::controller {
namespace {

using IS = InterfaceState;

TEST_F(SyncTest, InterfacesFollowTheNodeAndTheHostReport) {
  make_hosts();
  struct Row {
    const char* name;
    const char* driver;
    NodeState node;               // reported, and already the node's state
    std::vector<IS> phys_before;  // the two physical interfaces before the sync
    IS loop_before;               // the loopback before the sync
    std::optional<std::vector<IS>> host;  // the host's answer; none: the host is not asked
    std::vector<IS> phys_after;
    IS loop_after;
  };
  const Row rows[] = {
      {"kvm running", "KVM", NodeState::BOOTED, {IS::STARTED, IS::STARTED}, IS::STOPPED,
       std::vector<IS>{IS::STOPPED, IS::STARTED}, {IS::STOPPED, IS::STARTED}, IS::STARTED},
      {"kvm held stopped", "KVM", NodeState::STOPPED, {IS::STOPPED, IS::STOPPED}, IS::STARTED,
       std::vector<IS>{IS::STARTED, IS::STOPPED}, {IS::STARTED, IS::STOPPED}, IS::STOPPED},
      {"jev running", "JEV", NodeState::BOOTED, {IS::STOPPED, IS::STARTED}, IS::STARTED,
       std::nullopt, {IS::STARTED, IS::STARTED}, IS::STARTED},
      {"jev held stopped", "JEV", NodeState::STOPPED, {IS::STARTED, IS::STOPPED}, IS::STOPPED,
       std::nullopt, {IS::STOPPED, IS::STOPPED}, IS::STOPPED},
      // One state for two interfaces: the physical ones stay as they were, the loopback has
      // already followed the node.
      {"short report", "LXC", NodeState::BOOTED, {IS::STOPPED, IS::STARTED}, IS::STOPPED,
       std::vector<IS>{IS::STARTED}, {IS::STOPPED, IS::STARTED}, IS::STARTED},
  };
  auto lab = build_lab(s(), static_cast<int>(std::size(rows)), 2);
  std::vector<std::shared_ptr<models::Interface>> loops;
  std::map<std::string, NodeState> states;
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto& node = *lab->nodes()[i];
    loops.push_back(ctl_->_create_interface(s(), *lab, node, Dict{{"label", "lo0"}, {"type", "loopback"}}));
    define_like(node, worker_, rows[i].driver);
    put_in_state(node, rows[i].node);
    const auto phys = node.physical_interfaces();
    ASSERT_EQ(phys.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) ctl_->_force_interface_transition(*phys[k], rows[i].phys_before[k]);
    ctl_->_force_interface_transition(*loops[i], rows[i].loop_before);
    states[node.id()] = rows[i].node;
    if (rows[i].host) {
      interface_report(*worker(), *rows[i].host);
      asked.push_back(node.id());
    }
  }
  s().commit();
  report(*worker(), states);
  const std::size_t mark = event_count(lab->id());
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");

  // Only the nodes that are not jev asked the host, each once, kvm ones saying so.
  std::vector<std::string> asked_for;
  for (const auto& call : worker()->script().calls_of("get_interface_states")) {
    asked_for.push_back(call.args["node_id"].get<std::string>());
    EXPECT_EQ(call.args["is_kvm"].get<bool>(),
              lab_utils::get_node(s(), asked_for.back())->deployment()->libvirt_domain_driver() == "KVM");
  }
  EXPECT_EQ(asked_for, asked);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto& node = *lab->nodes()[i];
    EXPECT_EQ(ctl_->_get_node_state(node.id()), rows[i].node);
    const auto phys = node.physical_interfaces();
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(ctl_->_get_interface_state(phys[k]->id()), rows[i].phys_after[k]) << "slot " << k;
      // An interface already in its state is left alone: no event for it.
      EXPECT_EQ(state_changes(lab->id(), phys[k]->id(), mark),
                rows[i].phys_before[k] == rows[i].phys_after[k] ? 0u : 1u)
          << "slot " << k;
    }
    EXPECT_EQ(ctl_->_get_interface_state(loops[i]->id()), rows[i].loop_after);
    EXPECT_EQ(state_changes(lab->id(), loops[i]->id(), mark),
              rows[i].loop_before == rows[i].loop_after ? 0u : 1u);
    EXPECT_TRUE(cap.has(LogLevel::kDebug, "Interface " + loops[i]->id() + " nonphysical state: " +
                                              std::string(common::state_name(rows[i].loop_after))));
    EXPECT_EQ(cap.has(LogLevel::kError, "Node " + node.id() + " has 1 states for 2 interfaces"),
              std::string(rows[i].name) == "short report");
  }
}

// A lab per row: an external connector "ec" linked to a server, the connector's key mapped as
// the row asks.
class ExtConnSyncTest : public SyncTest {
 protected:
  struct Pair {
    std::shared_ptr<models::Lab> lab;
    std::shared_ptr<models::Node> ec;
    std::shared_ptr<models::Node> server;
    std::shared_ptr<models::Link> link;  // null when the connector is not linked
  };
  void add_bridges() {
    for (const char* name : {"bridge0", "bridge1"}) {
      auto dev = models::make<models::ExternalConnector>();
      dev->set_device_name(name);
      s().add(dev);
      bridges_[name] = dev;
    }
  }
  // `device`: the bridge the key maps to, none for an unmapped key.
  Pair make_pair(const std::optional<std::string>& device, bool deployed, bool linked,
                 NodeState server_state) {
    Pair p;
    p.lab = ctl_->create_lab(s(), Dict{{"title", "lab"}});
    p.ec = ctl_->_create_node(s(), *p.lab, *nd_.get_definition("external_connector"), Dict{{"label", "ec"}});
    p.ec->set_configuration("NAT");
    auto ec_if = ctl_->_create_interface(s(), *p.lab, *p.ec, Dict{{"label", "port"}, {"slot", 0}});
    p.server = ctl_->_create_node(s(), *p.lab, *nd_.get_definition("linux_server"), Dict{{"label", "server"}});
    auto srv_if = ctl_->_create_interface(s(), *p.lab, *p.server, Dict{{"label", "eth0"}, {"slot", 0}});
    if (device) {
      auto m = models::make<models::ExternalConnectorMapping>();
      m->set_key("NAT");
      m->set_connector(bridges_.at(*device).get());
      m->set_lab(p.lab.get());
    }
    define_like(*p.server, worker_);
    put_in_state(*p.server, server_state);
    if (deployed) {
      define_like(*p.ec, connector_, "NONE");
      put_in_state(*p.ec, NodeState::BOOTED);
    }
    if (linked) {
      p.link = ctl_->_create_link(s(), *p.lab, *ec_if, *srv_if);
      ctl_->_force_link_transition(*p.link, LinkState::STARTED);
    }
    return p;
  }
  std::map<std::string, std::shared_ptr<models::ExternalConnector>> bridges_;
};

TEST_F(ExtConnSyncTest, ConnectorStateFollowsItsBridgeAndFarEnd) {
  make_hosts();
  add_bridges();
  struct Row {
    const char* name;
    std::optional<std::string> device;
    bool deployed;
    bool linked;
    NodeState server;
    NodeState after;
    bool services_stopped;  // its started link was stopped with its services
    bool warned;            // "not mapped to existing bridge"
  };
  const Row rows[] = {
      {"not deployed, unmapped", std::nullopt, false, true, NodeState::BOOTED,
       NodeState::DEFINED_ON_CORE, false, true},
      {"bridge seen, far end started", "bridge0", true, true, NodeState::BOOTED, NodeState::BOOTED,
       false, false},
      {"bridge seen, far end stopped", "bridge0", true, true, NodeState::STOPPED,
       NodeState::STOPPED, true, false},
      {"bridge seen, not linked", "bridge0", true, false, NodeState::BOOTED, NodeState::STOPPED,
       false, false},
      {"bridge reported missing", "bridge1", true, true, NodeState::BOOTED, NodeState::STOPPED, true,
       true},
      {"key unmapped", std::nullopt, true, true, NodeState::BOOTED, NodeState::STOPPED, true, true},
  };
  std::vector<Pair> pairs;
  for (const Row& r : rows) pairs.push_back(make_pair(r.device, r.deployed, r.linked, r.server));
  s().commit();
  ctl_->set_ext_conn_states({{"bridge0", {true, "uplink"}}, {"bridge1", {false, std::nullopt}}});
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await ctl_->_set_controller_ext_conn_consistency(s()); });
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Pair& p = pairs[i];
    EXPECT_EQ(ctl_->_get_node_state(p.ec->id()), rows[i].after);
    if (p.link) {
      EXPECT_EQ(ctl_->_get_link_state(p.link->id()),
                rows[i].services_stopped ? LinkState::STOPPED : LinkState::STARTED);
    }
    EXPECT_EQ(logged_prefix(cap, LogLevel::kWarning,
                            "External connector " + p.ec->id() + " is not mapped to existing bridge: "),
              rows[i].warned);
    // The far end is named when there is one, "None" otherwise.
    if (rows[i].after == NodeState::STOPPED) {
      EXPECT_TRUE(cap.has(LogLevel::kDebug,
                          "Opposite interface " +
                              (p.link ? p.server->interfaces()[0]->id() : std::string("None")) +
                              " is not started..."));
    }
  }
}

TEST_F(ExtConnSyncTest, ConnectorsBeforeAnyBridgeReportAreStopped) {
  make_hosts();
  add_bridges();
  auto up = make_pair("bridge0", true, true, NodeState::BOOTED);
  auto idle = make_pair("bridge0", false, true, NodeState::BOOTED);
  s().commit();
  // No set_ext_conn_states yet: no bridge counts as seen.
  run([&]() -> Awaitable<void> { co_await ctl_->_set_controller_ext_conn_consistency(s()); });
  EXPECT_EQ(ctl_->_get_node_state(up.ec->id()), NodeState::STOPPED);
  EXPECT_EQ(ctl_->_get_link_state(up.link->id()), LinkState::STOPPED);
  EXPECT_EQ(ctl_->_get_node_state(idle.ec->id()), NodeState::DEFINED_ON_CORE);

  // A report counts at the next pass; the controller keeps its own copy of it, so what the
  // reporter does with its map afterwards changes nothing.
  orvek_drivers::ExternalConnectorStates states = {{"bridge0", {true, "uplink"}}};
  ctl_->set_ext_conn_states(states);
  states["bridge0"].exists = false;
  ctl_->_force_link_transition(*up.link, LinkState::STARTED);
  run([&]() -> Awaitable<void> { co_await ctl_->_set_controller_ext_conn_consistency(s()); });
  EXPECT_EQ(ctl_->_get_node_state(up.ec->id()), NodeState::BOOTED);
}

// A start under way keeps its place: the connector pass leaves a queued connector (placed
// before or not) and one its host is starting to the launch, which settles them; forced out of
// QUEUED they would be dropped from the queue without a word. Settled connectors are still set.
TEST_F(ExtConnSyncTest, StartsUnderWayAreLeftToTheLaunch) {
  make_hosts();
  add_bridges();
  auto fresh = make_pair("bridge0", false, true, NodeState::BOOTED);     // never placed
  auto again = make_pair("bridge0", true, true, NodeState::BOOTED);      // placed, stopped, started
  auto starting = make_pair("bridge0", true, true, NodeState::BOOTED);   // its host is starting it
  auto settled = make_pair("bridge0", true, true, NodeState::BOOTED);
  put_in_state(*fresh.ec, NodeState::QUEUED);
  put_in_state(*again.ec, NodeState::STOPPED);
  put_in_state(*again.ec, NodeState::QUEUED);
  put_in_state(*starting.ec, NodeState::STOPPED);
  put_in_state(*starting.ec, NodeState::STARTED, true);
  s().commit();
  for (bool bridge_seen : {false, true}) {
    SCOPED_TRACE(bridge_seen ? "bridge seen" : "bridge not seen");
    ctl_->set_ext_conn_states({{"bridge0", {bridge_seen, "uplink"}}});
    run([&]() -> Awaitable<void> { co_await ctl_->_set_controller_ext_conn_consistency(s()); });
    for (const Pair* p : {&fresh, &again}) {
      EXPECT_EQ(ctl_->_get_node_state(p->ec->id()), NodeState::QUEUED);
      EXPECT_TRUE(ctl_->_launch_queue.contains(p->ec->id()));
    }
    EXPECT_TRUE(ctl_->_is_node_pending_to_state(starting.ec->id(), NodeState::STARTED));
    EXPECT_TRUE(ctl_->_launch_queue.contains(starting.ec->id()));
    EXPECT_EQ(ctl_->_get_node_state(settled.ec->id()), bridge_seen ? NodeState::BOOTED : NodeState::STOPPED);
  }
}

TEST_F(ExtConnSyncTest, NodeStepReconcilesLinkedConnectorsOnlyWithASyncedConnectorHost) {
  make_hosts();
  add_bridges();
  auto p = make_pair("bridge0", true, true, NodeState::BOOTED);
  s().commit();
  ctl_->set_ext_conn_states({{"bridge0", {true, "uplink"}}});
  const std::map<std::string, NodeState> states = {{p.server->id(), NodeState::STOPPED}};

  // Connector host not synced: the connector is not looked at, silently.
  connector()->synced = false;
  report(*worker(), states);
  interface_report(*worker(), {IS::STOPPED});
  LogCapture quiet;
  ASSERT_EQ(sync_worker(), "");
  EXPECT_EQ(ctl_->_get_node_state(p.server->id()), NodeState::STOPPED);
  EXPECT_EQ(ctl_->_get_node_state(p.ec->id()), NodeState::BOOTED);
  EXPECT_FALSE(quiet.has(LogLevel::kDebug, "External connector " + p.ec->id() + " procedure..."));

  // Synced: the server's sync takes the connector along, after the server's interface stopped.
  connector()->synced = true;
  report(*worker(), states);
  interface_report(*worker(), {IS::STOPPED});
  LogCapture cap;
  ASSERT_EQ(sync_worker(), "");
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "External connector " + p.ec->id() + " procedure..."));
  EXPECT_EQ(ctl_->_get_node_state(p.ec->id()), NodeState::STOPPED);

  // Running again: the connector comes back with it.
  report(*worker(), {{p.server->id(), NodeState::BOOTED}});
  interface_report(*worker(), {IS::STARTED});
  ASSERT_EQ(sync_worker(), "");
  EXPECT_EQ(ctl_->_get_interface_state(p.server->interfaces()[0]->id()), IS::STARTED);
  EXPECT_EQ(ctl_->_get_node_state(p.ec->id()), NodeState::BOOTED);
}

TEST_F(SyncTest, StrayDomainsOfNodesThatBelongElsewhere) {
  make_hosts();
  auto lab = build_lab(s(), 5);
  auto ums = ctl_->_create_node(s(), *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "switch"}});
  struct Row {
    const char* name;
    std::shared_ptr<models::Node> node;  // null: the key names no node
    std::shared_ptr<models::ComputeHost> home;  // null: not deployed
    std::optional<NodeState> reported;
    std::vector<std::string> worker_calls;
  };
  const std::vector<std::string> undefine = {"node.undefine"}, both = {"node.stop", "node.undefine"};
  auto n = [&](int i) { return lab->nodes()[static_cast<std::size_t>(i)]; };
  const Row rows[] = {
      {"own host", n(0), worker_, NodeState::STOPPED, {}},
      {"elsewhere, running", n(1), connector_, NodeState::BOOTED, both},
      {"elsewhere, stopped", n(2), connector_, NodeState::STOPPED, undefine},
      {"elsewhere, not reported", n(3), connector_, std::nullopt, undefine},
      {"not deployed, running", n(4), nullptr, NodeState::BOOTED, both},
      {"switch by short key", ums, connector_, NodeState::BOOTED, both},
  };
  std::map<std::string, NodeState> states;
  std::set<std::string> keys = {"no-such-node"};
  for (const Row& r : rows) {
    if (r.home) {
      define_like(*r.node, r.home);
      put_in_state(*r.node, NodeState::BOOTED);
    }
    const std::string key =
        r.node->is_unmanaged_switch() ? orvek_drivers::short_bridge_id(r.node->id()) : r.node->id();
    keys.insert(key);
    if (r.reported) states[key] = *r.reported;
  }
  s().commit();
  worker()->consistency.orphaned_vms = keys;
  const std::size_t mark = event_count(lab->id());
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await ctl_->_remove_known_orphans(s(), states, worker()); });

  const std::string on = " on compute host " + worker_->id();
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Orphan no-such-node" + on + " does not belong to any lab node"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(node_calls(*worker(), r.node->id()), r.worker_calls);
    // Nothing of the node itself changes: its state, its deployment, its own host.
    EXPECT_EQ(ctl_->_get_node_state(r.node->id()), r.home ? NodeState::BOOTED : NodeState::DEFINED_ON_CORE);
    EXPECT_EQ(r.node->compute_id(), r.home ? std::optional<std::string>(r.home->id()) : std::nullopt);
    EXPECT_TRUE(node_calls(*connector(), r.node->id()).empty());
  }
  const std::string own = rows[0].node->id();
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Orphan " + own + on + " belongs to that compute host"));
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Orphan " + rows[3].node->id() + on + " state is DEFINED_ON_CORE"));
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Orphan " + rows[1].node->id() + on + " state is BOOTED"));
  EXPECT_EQ(event_count(lab->id()), mark);
  // The step reads the leftovers, it does not clear them: they stay for the diagnostics.
  EXPECT_EQ(worker()->consistency.orphaned_vms, keys);
}

TEST_F(SyncTest, LearntAddressesOfMacsNoDeviceHoldsAreCleared) {
  make_hosts();
  auto lab = build_lab(s(), 2);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  s().commit();
  const std::string held = *node.deployment()->network_devices()[0]->mac_address();
  // A MAC a user stored in capitals is held all the same.
  auto upper = std::string("52:54:00:AB:CD:EF");
  auto& other = *lab->nodes()[1];
  define_like(other, worker_);
  other.deployment()->network_devices()[0]->set_mac_address(upper);
  s().commit();
  auto snooped = [&](const std::vector<std::string>& macs) {
    Dict addresses = Dict::object();
    for (const auto& mac : macs) addresses[mac] = Dict{{"ip4", Dict::array({"192.0.2.7"})}};
    connector()->script().push_result("list_snooped_connectors", Dict::array({"bridge0"}));
    connector()->script().push_result("get_layer3_addresses", addresses);
  };
  auto step = [&] {
    run([&]() -> Awaitable<void> {
      co_await CoreController::_set_controller_mac_address_consistency(s(), connector());
    });
  };
  // Every learnt MAC is held: the host is not asked to forget anything.
  snooped({held, "52:54:00:ab:cd:ef"});
  step();
  EXPECT_TRUE(connector()->script().calls_of("clear_layer3_addresses").empty());

  snooped({held, "52:54:00:00:00:01", "52:54:00:00:00:02"});
  step();
  auto clears = connector()->script().calls_of("clear_layer3_addresses");
  ASSERT_EQ(clears.size(), 1u);
  auto sent = clears[0].args["mac_addresses"].get<std::vector<std::string>>();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"52:54:00:00:00:01", "52:54:00:00:00:02"}));

  // A host that refuses is logged; the step ends normally.
  snooped({"52:54:00:00:00:03"});
  connector()->script().push_error("clear_layer3_addresses", common::LLDError("snooper down"));
  LogCapture cap;
  step();
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to clear stale L3 addresses: (LLDError) snooper down"});
}

TEST_F(SyncTest, ConnectorHostRunsTheConnectorAndLeasehoundSteps) {
  make_hosts();
  connector()->script().push_result("list_snooped_connectors", Dict::array({"bridge0"}));
  connector()->script().push_result("get_layer3_addresses",
                                    Dict{{"52:54:00:00:00:09", Dict{{"ip4", Dict::array()}}}});
  LogCapture cap;
  ASSERT_EQ(sync_host(connector_->id()), "");
  EXPECT_EQ(driver_lines(cap, connector_->id()),
            (std::vector<std::string>{"Starting sync", "Starting fabric sync", "Starting node sync",
                                      "Starting orphan sync", "Starting connector sync",
                                      "Starting leasehound sync", "Starting link sync",
                                      "Starting console sync", "Completed sync"}));
  EXPECT_EQ(connector()->script().methods(),
            (std::vector<std::string>{"reset_compute", "list_snooped_connectors", "get_layer3_addresses",
                                      "clear_layer3_addresses", "sync"}));
}

TEST_F(SyncTest, AShortKeyOfTwoSwitchesNamesNeither) {
  make_hosts();
  auto lab = ctl_->create_lab(s(), Dict{{"title", "lab"}});
  // Switch ids alike up to past what a short key keeps, and one more switch after them.
  auto add_switch = [&](const std::string& id) {
    auto node = models::make_with_id<models::Node>(id);
    node->set_lab(lab.get());
    node->set_label("switch-" + id.substr(id.size() - 1));
    node->set_node_definition("unmanaged_switch");
    s().add(node);
    ctl_->_create_node_state_handler(id, NodeState::DEFINED_ON_CORE);
    return node;
  };
  auto twin_a = add_switch("5f3a9c21-7b4e-4d1a-8c2f-0000000000a1");
  auto twin_b = add_switch("5f3a9c21-7b4e-4d1a-8c2f-0000000000a2");
  auto other = add_switch("7c1d2e3f-4a5b-4c6d-8e7f-0000000000a3");
  for (auto* n : {twin_a.get(), twin_b.get(), other.get()}) define_like(*n, connector_, "NONE");
  s().commit();
  const std::string twin_key = orvek_drivers::short_bridge_id(twin_a->id());
  const std::string other_key = orvek_drivers::short_bridge_id(other->id());
  ASSERT_EQ(twin_key, orvek_drivers::short_bridge_id(twin_b->id()));
  ASSERT_LT(twin_key, other_key);  // the ambiguous key is met first
  worker()->consistency.orphaned_vms = {twin_key, other_key};
  report(*worker(), {{twin_key, NodeState::BOOTED}, {other_key, NodeState::STOPPED}});
  LogCapture cap;
  // Not an error of the whole sync: the domain is left, the later keys and steps still run.
  ASSERT_EQ(sync_worker(), "");
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Orphan " + twin_key + " on compute host " + worker_->id() +
                                           " does not belong to any lab node"));
  for (auto* n : {twin_a.get(), twin_b.get()}) EXPECT_TRUE(node_calls(*worker(), n->id()).empty());
  EXPECT_EQ(node_calls(*worker(), other->id()), std::vector<std::string>{"node.undefine"});
  EXPECT_EQ(worker()->script().calls_of("sync").size(), 1u);
}

}  // namespace
}  // namespace orvek_core::controller
