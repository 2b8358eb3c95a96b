// Access to running nodes: console and screen key maps, console history, learnt addresses.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

// Checks the controller's access to nodes against database rows and scripted hosts: the key maps
// for consoles and screens, the console history, and the layer 3 addresses learnt on the connector
// host. The tests build a lab, attach deployments and devices by hand with place() and
// give_macs(), force node states, and compare the replies with the calls the host recorded and the
// lines logged. A host row is not yet a registered host: init_computes() registers the rows that
// exist when it runs, and some tests depend on a row added later or on a call made earlier.
struct Serial {
  std::int64_t line;
  std::string key;
};

class KeysTest : public ControllerTest {
 protected:
  // Deploys the node on the host with these serial devices and screen key, in that state.
  void place(models::Node& node, const std::shared_ptr<models::ComputeHost>& host,
             const std::vector<Serial>& serials, std::optional<std::string> vnc_key,
             NodeState state = NodeState::STARTED,
             std::optional<std::string> driver = std::string("KVM")) {
    // The deployment has to exist first, since the driver, the serial devices and the screen key
    // are all attached to it.
    deploy(node, host);
    node.deployment()->set_libvirt_domain_driver(driver);
    for (const auto& serial : serials) {
      auto dev = models::make<models::SerialDevice>();
      dev->set_device_number(serial.line);
      dev->set_console_key(serial.key);
      // This link ties the device to the node; the local pointer itself ends with the loop pass.
      dev->set_node_deployment(node.deployment());
    }
    node.deployment()->set_vnc_key(std::move(vnc_key));
    ctl_->_force_node_transition(node, state);
  }
  // Gives each physical interface of the node a network device with the MAC (none: no MAC).
  static void give_macs(models::Node& node, const std::vector<std::optional<std::string>>& macs) {
    const auto ifaces = node.physical_interfaces();
    // Addresses are matched to interfaces by position. The list may be shorter than the node's
    // interfaces but not longer, as ifaces[k] is not range checked. An empty entry still creates a
    // device, just without an address.
    for (std::size_t k = 0; k < macs.size(); ++k) {
      auto dev = models::make<models::NetworkDevice>();
      dev->set_interface(ifaces[k].get());
      dev->set_node_deployment(node.deployment());
      dev->set_mac_address(macs[k]);
    }
  }
  // Keys come out in the map's own order, which is the order of insertion and not alphabetical:
  // one test below expects "shared" before "con-2".
  static std::vector<std::string> keys_of(const Dict& map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
  }
};

TEST_F(KeysTest, ConsoleAndScreenListsTakeActiveNodesOnly) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "compute-1");
  auto h2 = add_host(s, "compute-2");
  s.commit();
  c.init_computes();
  // Six nodes take one state each from the table; the last two carry the special cases of several
  // lines, a missing screen and a missing driver.
  auto lab = build_lab(s, 8, 0);
  const auto& n = lab->nodes();
  struct Case {
    NodeState state;
    bool listed;
  };
  const Case states[] = {{NodeState::DEFINED_ON_CORE, false}, {NodeState::QUEUED, false},
                         {NodeState::STOPPED, false},         {NodeState::DISCONNECTED, false},
                         {NodeState::STARTED, true},          {NodeState::BOOTED, true}};
  // The index ties node, keys and state together: k = 4 is STARTED and should be listed as con-4
  // and vnc-4, while k = 2 is STOPPED and con-2 must not appear.
  for (std::size_t k = 0; k < std::size(states); ++k)
    place(*n[k], h1, {{0, "con-" + std::to_string(k)}}, "vnc-" + std::to_string(k), states[k].state);
  // Two serial lines and a screen on the second host; one line without screen on the first.
  place(*n[6], h2, {{0, "con-6a"}, {1, "con-6b"}}, "vnc-6", NodeState::STARTED, "LXC");
  // Stored before the domain driver was recorded.
  place(*n[7], h1, {{0, "con-7"}}, std::nullopt, NodeState::STARTED, std::nullopt);

  const std::vector<std::string> all_consoles = {"con-4", "con-5", "con-6a", "con-6b", "con-7"};
  EXPECT_EQ(keys_of(c.get_all_console_keys(s)), all_consoles);
  // Node 7 appears among the consoles but not here, because it has no screen key.
  EXPECT_EQ(keys_of(c.get_all_vnc_keys(s)), (std::vector<std::string>{"vnc-4", "vnc-5", "vnc-6"}));
  EXPECT_EQ(keys_of(c.get_all_console_keys(s, h2->id())),
            (std::vector<std::string>{"con-6a", "con-6b"}));
  EXPECT_EQ(keys_of(c.get_all_vnc_keys(s, h1->id())), (std::vector<std::string>{"vnc-4", "vnc-5"}));
  // An unknown host id works as a filter that matches nothing, not as an error.
  EXPECT_TRUE(c.get_all_console_keys(s, "no-such-host").empty());

  // Entries in the directory's key order; a screen's address is the accessor's, now.
  Dict serial = c.get_all_console_keys(s)["con-6b"];
  EXPECT_EQ(serial, (Dict{{"node_id", n[6]->id()}, {"compute_id", h2->id()}, {"lab_id", lab->id()},
                          {"label", "n6"}, {"line", 1}, {"driver", "LXC"}}));
  EXPECT_EQ(c.get_all_console_keys(s)["con-4"]["driver"], "KVM");
  // The driver that was not recorded reads as null, and the console is listed all the same.
  EXPECT_EQ(c.get_all_console_keys(s)["con-7"]["driver"], Dict());
  fake(h2->id())->server_address_value = "2001:db8::6";
  EXPECT_EQ(c.get_all_vnc_keys(s)["vnc-6"],
            (Dict{{"node_id", n[6]->id()}, {"compute_id", h2->id()},
                  {"compute_address", "2001:db8::6"}, {"lab_id", lab->id()}, {"label", "n6"}}));

  // A node pending to STOPPED reads STOPPED: no longer listed.
  c._get_node_state_handler(n[4]->id()).transition(NodeState::STOPPED);
  EXPECT_EQ(keys_of(c.get_all_console_keys(s)),
            (std::vector<std::string>{"con-5", "con-6a", "con-6b", "con-7"}));
}

TEST_F(KeysTest, SharedKeyKeepsTheLaterEntryAndAMissingHostDropsOnlyItsScreens) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  // A host row the controller has no accessor for (taken out of the registry).
  auto gone = add_host(s, "compute-gone");
  auto lab = build_lab(s, 3, 0);
  const auto& n = lab->nodes();
  place(*n[0], h1, {{0, "shared"}}, "vnc-shared");
  place(*n[1], h1, {{1, "shared"}}, "vnc-shared");
  place(*n[2], gone, {{0, "con-2"}}, "vnc-2");

  LogCapture cap;
  Dict consoles = c.get_all_console_keys(s);
  EXPECT_EQ(keys_of(consoles), (std::vector<std::string>{"shared", "con-2"}));
  EXPECT_EQ(consoles["shared"]["node_id"], n[1]->id());
  EXPECT_EQ(consoles["shared"]["line"], 1);
  Dict screens = c.get_all_vnc_keys(s);
  EXPECT_EQ(keys_of(screens), std::vector<std::string>{"vnc-shared"});
  EXPECT_EQ(screens["vnc-shared"]["node_id"], n[1]->id());
  // The capture spans both calls, so this is the only warning from either. A console entry needs
  // just the host's id and is kept; a screen entry needs the address from the host's accessor and
  // is dropped.
  EXPECT_EQ(cap.messages(LogLevel::kWarning),
            std::vector<std::string>{"Leaving out the screen of node " + n[2]->id() +
                                     ": compute host " + gone->id() + " is not registered"});

  // A deployed node without state handler is the caller's error, not an empty list.
  c._remove_state_handler(n[0]->id());
  EXPECT_THROW(c.get_all_console_keys(s), common::NodeNotFound);
  EXPECT_THROW(c.get_all_vnc_keys(s), common::NodeNotFound);
}

TEST_F(KeysTest, ConsoleHistory) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  auto lab = build_lab(s, 2, 0);
  auto& node = *lab->nodes()[0];
  // STOPPED on purpose: unlike the key maps, the history is also served for a node that is not
  // running.
  place(node, h1, {{0, "con-0"}, {1, "con-1"}}, std::nullopt, NodeState::STOPPED);
  auto& host = *fake(h1->id());
  // Holds a recognisable word, so that a copy of the history in a log line can be found by a plain
  // search.
  const std::string secret = "router# show running\r\nenable secret s3cret\r\n";

  // The history field steers the whole case: when it is set, an answer is queued and one call, its
  // arguments and a debug line are expected; when it is absent, the host must not be asked at all.
  struct Case {
    const char* name;
    std::int64_t line;
    std::int64_t lines;
    bool synced;
    std::optional<Dict> history;  // the host's answer; none: no call expected
    std::string expected;         // reply, or the error's class and text
    Dict call_args;
  };
  const Case cases[] = {
      {"stopped node, host's text unchanged", 1, 50, true, Dict(secret), secret,
       Dict{{"console_key", "con-1"}, {"lines", 50}}},
      {"empty history", 0, 1, true, Dict(""), "", Dict{{"console_key", "con-0"}, {"lines", 1}}},
      {"clipped before the host", 0, 250000, true, Dict("x"), "x",
       Dict{{"console_key", "con-0"}, {"lines", 10000}}},
      {"host not synced: empty, no call", 0, 10, false, std::nullopt, "", {}},
      {"no such line", 2, 10, true, std::nullopt,
       "InvalidSerialDeviceNumber " + lab->id() + "/" + node.id() + " port 2", {}},
      {"no lines", 0, 0, true, std::nullopt, "ValueError lines must be at least 1, not 0", {}},
  };
  for (const Case& k : cases) {
    host.synced = k.synced;
    host.script().clear_calls();
    // Queued only when a call is expected; an unused answer would stay in the script and be taken
    // by a later case.
    if (k.history) host.script().push_result("console_history", *k.history);
    LogCapture cap;
    std::string got;
    run([&]() -> Awaitable<void> {
      try {
        got = co_await c.get_node_console_logs(s, node.id(), k.line, k.lines);
      } catch (const common::Error& e) {
        got = std::string(e.name()) + " " + e.what();
      }
    });
    EXPECT_EQ(got, k.expected) << k.name;
    const auto calls = host.script().calls_of("console_history");
    EXPECT_EQ(calls.size(), k.history ? 1U : 0U) << k.name;
    if (k.history && !calls.empty()) {
      EXPECT_EQ(calls[0].args, k.call_args) << k.name;
    }
    // The history itself never reaches the log.
    for (const auto& m : cap.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    if (k.history) {
      // The log names the size instead of the text: "x" is reported as 1 bytes and the empty
      // history as 0 bytes.
      const std::string size = std::to_string(k.history->get<std::string>().size());
      EXPECT_TRUE(cap.has(LogLevel::kDebug, "Response for console history " +
                                                k.call_args["console_key"].get<std::string>() +
                                                ": " + size + " bytes"))
          << k.name;
    }
  }
  host.synced = true;

  // A host taken out of the registry: empty text and one info line naming the console key.
  c._computes.clear();
  LogCapture cap;
  std::string got = "unset";
  run([&]() -> Awaitable<void> { got = co_await c.get_node_console_logs(s, node.id(), 1, 5); });
  EXPECT_EQ(got, "");
  // Stops the test here if the count is wrong, since the next check reads the first entry.
  ASSERT_EQ(cap.messages(LogLevel::kInfo).size(), 1U);
  // Compared as a prefix, because the reason that follows the key is not fixed by this test.
  EXPECT_EQ(cap.messages(LogLevel::kInfo)[0].rfind("can't get console history for con-1: ", 0), 0U);

  // Not deployed: the serial line check comes first, not the empty text.
  auto& bare = *lab->nodes()[1];
  std::string text;
  run([&]() -> Awaitable<void> {
    try {
      co_await c.get_node_console_logs(s, bare.id(), 1, 5);
    } catch (const common::InvalidSerialDeviceNumber& e) {
      text = e.what();
    }
  });
  EXPECT_EQ(text, lab->id() + "/" + bare.id() + " port 1");
  run([&]() -> Awaitable<void> {
    EXPECT_THROW(co_await c.get_node_console_logs(s, "no-such-node", 0, 5), common::NodeNotFound);
  });
}

TEST_F(KeysTest, ConsoleHistoryHostFailureReachesTheCaller) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  auto lab = build_lab(s, 1, 0);
  place(*lab->nodes()[0], h1, {{0, "con-0"}}, std::nullopt);
  // Contrast this with a host that is unsynced or not registered: those give an empty text, but a
  // call that was made and failed raises its error to the caller.
  fake(h1->id())->script().push_error("console_history", common::LLDConnectionError("unreachable"));
  run([&]() -> Awaitable<void> {
    EXPECT_THROW(co_await c.get_node_console_logs(s, lab->nodes()[0]->id(), 0, 5),
                 common::LLDConnectionError);
  });
}

TEST_F(KeysTest, Layer3QualificationOfANode) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto& node = *lab->nodes()[0];
  auto ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "u"}});
  auto ec = c._create_node(s, *lab, *nd_.get_definition("external_connector"), Dict{{"label", "e"}});
  const std::string not_running = "Can't get L3 addresses as node " + node.id() + " is not running";
  const std::string pending =
      "Can't get L3 addresses as state transition is pending " + node.id() + " / STARTED";
  // The expected text stands in only one of two fields. With raise_exc it is raised and logged as
  // an error; without it, it is logged as info and the result is false.
  struct Case {
    const char* name;
    models::Node* node;
    NodeState state;
    bool pending_start;  // then begin a pending STARTED (a node pending to STOPPED reads STOPPED)
    bool raise_exc;
    bool result;
    std::string error;  // raised CannotGetL3Addresses; logged at error level
    std::string info;   // logged at info level
  };
  // A queued node with a pending start reports the pending transition, not that it is not running.
  // The two kinds at the end give false without a log line or an exception, even when raising is
  // asked for.
  const Case cases[] = {
      {"stopped", &node, NodeState::STOPPED, false, false, false, "", not_running},
      {"stopped, raising", &node, NodeState::STOPPED, false, true, false, not_running, ""},
      {"queued", &node, NodeState::QUEUED, false, false, false, "", not_running},
      {"pending", &node, NodeState::QUEUED, true, false, false, "", pending},
      {"pending, raising", &node, NodeState::QUEUED, true, true, false, pending, ""},
      {"started", &node, NodeState::STARTED, false, true, true, "", ""},
      {"booted", &node, NodeState::BOOTED, false, false, true, "", ""},
      {"unmanaged switch, silent", ums.get(), NodeState::STARTED, false, true, false, "", ""},
      {"external connector, silent", ec.get(), NodeState::BOOTED, false, true, false, "", ""},
  };
  for (const Case& k : cases) {
    c._force_node_transition(*k.node, k.state);
    if (k.pending_start) c._get_node_state_handler(k.node->id()).transition(NodeState::STARTED);
    LogCapture cap;
    // Starts as the opposite of the expected value, so a call that never returns a result cannot
    // pass by chance.
    bool result = !k.result;
    std::string error;
    try {
      result = c._can_get_node_layer3_addresses(*k.node, k.raise_exc);
    } catch (const common::CannotGetL3Addresses& e) {
      error = e.what();
    }
    EXPECT_EQ(error, k.error) << k.name;
    if (k.error.empty()) {
      EXPECT_EQ(result, k.result) << k.name;
    }
    EXPECT_EQ(cap.messages(LogLevel::kError),
              k.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.error})
        << k.name;
    EXPECT_EQ(cap.messages(LogLevel::kInfo),
              k.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.info})
        << k.name;
    // Ends the round in a settled state, so a start left pending by this case does not reach the
    // next one.
    c._get_node_state_handler(k.node->id()).fsm().force_transition(NodeState::STOPPED);
  }
}

TEST_F(KeysTest, Layer3AddressesOfANodeAndOfALab) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto compute = add_host(s, "compute-1");
  auto conn = add_host(s, "connector", true);
  // init_computes() is left out here on purpose: the first checks need a connector host that is
  // stored but not yet registered.
  s.commit();
  auto lab = build_lab(s, 3, 2);
  const auto& n = lab->nodes();
  auto ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "u"}});
  // The nodes cover different reasons: n0 runs with both addresses learnt, n1 is stopped although
  // the host knows its address, n2 runs with one interface without a MAC and one that was never
  // learnt, and the switch runs but does not qualify by its kind.
  place(*n[0], compute, {}, std::nullopt, NodeState::BOOTED);
  give_macs(*n[0], {"0a:1b:2c:00:00:01", "0a:1b:2c:00:00:02"});
  place(*n[1], compute, {}, std::nullopt, NodeState::STOPPED);
  give_macs(*n[1], {"0a:1b:2c:00:00:03", std::nullopt});
  place(*n[2], compute, {}, std::nullopt, NodeState::STARTED);
  give_macs(*n[2], {std::nullopt, "0a:1b:2c:00:00:04"});
  c._force_node_transition(*ums, NodeState::STARTED);

  auto node_reply = [&](const std::string& id) {
    Dict out;
    run([&]() -> Awaitable<void> { out = co_await c.get_node_layer3_addresses(s, id); });
    return out;
  };
  auto lab_reply = [&] {
    Dict out;
    run([&]() -> Awaitable<void> { out = co_await c.get_lab_layer3_addresses(s, lab->id()); });
    return out;
  };
  // No connector host registered: the caller's error, also for a node that would not qualify.
  EXPECT_THROW(node_reply(n[1]->id()), common::ComputeNotFound);
  EXPECT_THROW(lab_reply(), common::ComputeNotFound);
  c.init_computes();
  auto& host = *fake(conn->id());
  host.synced = false;
  // The switch would get an empty reply without any host call, yet the unsynced host is reported
  // first. The host check comes before the node is judged.
  EXPECT_THROW(node_reply(ums->id()), common::ComputeNotSynced);
  EXPECT_THROW(lab_reply(), common::ComputeNotSynced);
  host.synced = true;

  // A default answers every call, so both bridges return the same table set below. One listing
  // plus one query for each of the two bridges makes the three calls counted later.
  host.script().set_default("list_snooped_connectors", Dict::array({"br0", "br1"}));
  // The MAC of eth1 is learnt on both bridges: the later one wins. A record without "ip6".
  host.script().set_default("get_layer3_addresses",
                            Dict{{"0a:1b:2c:00:00:01", {{"ip4", {"192.0.2.1"}}}},
                                 {"0a:1b:2c:00:00:02", {{"ip4", {"192.0.2.2"}}, {"ip6", {"2001:db8::2"}}}},
                                 {"0a:1b:2c:00:00:03", {{"ip4", {"192.0.2.3"}}}}});
  const auto ifaces = n[0]->physical_interfaces();
  // The record for the first address has no "ip6", and the reply fills in an empty list, so that a
  // reader finds both lists for each interface.
  const Dict n0 = {{"name", "n0"},
                   {"interfaces",
                    {{"0a:1b:2c:00:00:01",
                      {{"id", ifaces[0]->id()}, {"label", "eth0"}, {"ip4", {"192.0.2.1"}}, {"ip6", Dict::array()}}},
                     {"0a:1b:2c:00:00:02",
                      {{"id", ifaces[1]->id()}, {"label", "eth1"}, {"ip4", {"192.0.2.2"}},
                       {"ip6", {"2001:db8::2"}}}}}}};
  // Interface eth0 has no MAC and is left out entirely. Interface eth1 has a MAC that no bridge
  // learnt, so it stays in the reply with two empty lists.
  const Dict n2 = {{"name", "n2"},
                   {"interfaces",
                    {{"0a:1b:2c:00:00:04", {{"id", n[2]->physical_interfaces()[1]->id()},
                                            {"label", "eth1"},
                                            {"ip4", Dict::array()},
                                            {"ip6", Dict::array()}}}}}};
  host.script().clear_calls();
  EXPECT_EQ(node_reply(n[0]->id()), n0);
  EXPECT_EQ(host.script().methods(), (std::vector<std::string>{"list_snooped_connectors",
                                                               "get_layer3_addresses",
                                                               "get_layer3_addresses"}));
  {
    LogCapture cap;
    host.script().clear_calls();
    EXPECT_EQ(node_reply(ums->id()), Dict::object());  // no host call, no line
    EXPECT_TRUE(host.script().calls().empty());
    EXPECT_TRUE(cap.messages(LogLevel::kInfo).empty());
    EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
    // Asked for on its own, a stopped node is an error; within the lab reply below the same node
    // is skipped with an info line.
    EXPECT_THROW(node_reply(n[1]->id()), common::CannotGetL3Addresses);
  }

  // The lab: one walk over the bridges however many nodes; the stopped node and the switch
  // are left out, the stopped one with an info line.
  LogCapture cap;
  host.script().clear_calls();
  Dict got = lab_reply();
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{n[0]->id(), n[2]->id()}));
  EXPECT_EQ(got[n[0]->id()], n0);
  EXPECT_EQ(got[n[2]->id()], n2);
  // Still one listing and two bridge queries for four nodes: the learnt table is fetched once and
  // shared, not fetched again for each node.
  EXPECT_EQ(host.script().calls().size(), 3U);
  EXPECT_EQ(cap.messages(LogLevel::kInfo),
            std::vector<std::string>{"Can't get L3 addresses as node " + n[1]->id() + " is not running"});

  // A snooping failure reaches the caller; no partial reply.
  host.script().push_error("get_layer3_addresses", common::LLDError("snooper gone"));
  EXPECT_THROW(lab_reply(), common::LLDError);
  for (const auto& node : n) c._force_node_transition(*node, NodeState::STOPPED);
  c._force_node_transition(*ums, NodeState::STOPPED);
  host.script().clear_calls();
  EXPECT_EQ(lab_reply(), Dict::object());  // after the bridge queries
  // The bridges are queried before the nodes are judged, so a lab without a running node costs the
  // same three calls.
  EXPECT_EQ(host.script().calls().size(), 3U);
  EXPECT_THROW(
      {
        Dict out;
        run([&]() -> Awaitable<void> { out = co_await c.get_lab_layer3_addresses(s, "no-lab"); });
      },
      common::LabNotFound);
}

TEST_F(KeysTest, ClearingLearntAddressesOfAStoppedNode) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto compute = add_host(s, "compute-1");
  auto conn = add_host(s, "connector", true);
  s.commit();
  c.init_computes();
  auto& host = *fake(conn->id());
  auto lab = build_lab(s, 1, 2);
  auto& node = *lab->nodes()[0];
  const std::vector<std::string> macs = {"0a:1b:2c:00:00:01", "0a:1b:2c:00:00:02"};
  enum class Setup { kNoDeployment, kNotSimulated, kNoMacs, kNoConnector, kUnreachable, kRefused, kCleared };
  struct Case {
    const char* name;
    Setup setup;
    bool called;
    std::string warning, error;
  };
  // Rows that are not called have nothing to clear or nobody to ask. A missing or unreachable
  // connector gives a warning, while a refusal by a connector that answered is logged as an error.
  const Case cases[] = {
      {"no deployment", Setup::kNoDeployment, false, "", ""},
      {"a node without domain", Setup::kNotSimulated, false, "", ""},
      {"no MAC address", Setup::kNoMacs, false, "", ""},
      {"no connector host", Setup::kNoConnector, false,
       "Controller is not available for clearing L3 addresses: ", ""},
      {"connector unreachable", Setup::kUnreachable, true,
       "Controller is not available for clearing L3 addresses: link down", ""},
      {"connector refuses", Setup::kRefused, true, "",
       "Unable to clear node " + node.id() + " L3 addresses: refused"},
      {"cleared", Setup::kCleared, true, "", ""},
  };
  for (const Case& k : cases) {
    // Drops the previous case's deployment and its devices from the node, so each case starts from
    // a bare node and no address is carried over.
    node.set_deployment(nullptr);
    if (k.setup != Setup::kNoDeployment) {
      place(node, compute, {}, std::nullopt, NodeState::STOPPED);
      node.deployment()->set_is_simulated(k.setup != Setup::kNotSimulated);
      if (k.setup == Setup::kNotSimulated) node.deployment()->set_libvirt_domain_driver("NONE");
      if (k.setup != Setup::kNoMacs) give_macs(node, {macs[0], macs[1]});
    }
    // The copy is put back right after the call, as the cases that follow need the connector
    // again. Only connector hosts are taken out, so the node's own compute host stays registered.
    auto registry = c._computes;
    if (k.setup == Setup::kNoConnector) std::erase_if(c._computes, [](const auto& h) { return h->is_connector(); });
    if (k.setup == Setup::kUnreachable)
      host.script().push_error("clear_layer3_addresses", common::LLDConnectionError("link down"));
    if (k.setup == Setup::kRefused) host.script().push_error("clear_layer3_addresses", common::LLDError("refused"));
    // Clears the recorded calls only. The error queued just above stays in the script, otherwise
    // the unreachable and refused cases would pass as cleared.
    host.script().clear_calls();
    LogCapture cap;
    // Nothing is caught here: each failure in the table has to end in the log, and an exception
    // that escapes would fail the test.
    run([&]() -> Awaitable<void> { co_await c._clear_layer3_addresses(node); });
    c._computes = registry;
    const auto calls = host.script().calls_of("clear_layer3_addresses");
    EXPECT_EQ(calls.size(), k.called ? 1U : 0U) << k.name;
    if (k.called && !calls.empty()) {
      // Both addresses travel in one call, in the order of the interfaces, instead of one call for
      // each address.
      EXPECT_EQ(calls[0].args["mac_addresses"], Dict(macs)) << k.name;
    }
    const auto warnings = cap.messages(LogLevel::kWarning);
    EXPECT_EQ(warnings.size(), k.warning.empty() ? 0U : 1U) << k.name;
    if (!k.warning.empty() && !warnings.empty()) {
      // Only the start is compared, because the case without a connector leaves the reason after
      // the colon open.
      EXPECT_EQ(warnings[0].rfind(k.warning, 0), 0U) << warnings[0];
    }
    EXPECT_EQ(cap.messages(LogLevel::kError),
              k.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.error})
        << k.name;
  }
}

}  // namespace
}  // namespace orvek_core::controller
