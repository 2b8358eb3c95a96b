// The controller's diagnostics: part selection, the per-host records built from the accessor and
// the database, the launch queue part, failures and bounds, and a whole dump.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

// Returns the keys in iteration order, so a comparison with a vector checks the order of the
// entries as well as their presence.
std::vector<std::string> diag_keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
  return out;
}

// Plays compute hosts with fakes put straight into the controller's registry. A host record joins
// two sources, the accessor and the database, so a fake and its stored row must carry the same id;
// add_compute sets that up and row_of goes back from the fake to the row.
class DiagnosticsTest : public ControllerTest {
 protected:
  // A registered host for a stored row, played by a fake accessor.
  std::shared_ptr<FakeLldAccessor> add_compute(CoreController& c, db::Session& s,
                                               const std::string& hostname) {
    // The row comes first because the fake takes its id and its address from it.
    auto row = add_host(s, hostname);
    s.commit();
    auto fake = std::make_shared<FakeLldAccessor>(io_.get_executor(), row->id());
    fake->hostname_value = hostname;
    fake->server_address_value = row->server_address();
    // The order of these calls is the order in which the hosts are asked and written, which the
    // tests on failures and on registry changes rely on.
    c._computes.push_back(fake);
    fakes_[row->id()].push_back(fake);
    return fake;
  }
  // Finds the stored row by the id it shares with the accessor; deploy needs the row, not the
  // fake.
  static std::shared_ptr<models::ComputeHost> row_of(db::Session& s, const FakeLldAccessor& f) {
    return s.get<models::ComputeHost>(f.id());
  }
  // Adds one configuration file to a node. Content of std::nullopt is stored as null, which the
  // dump words differently from a text, and the altered flag decides between the "altered" and
  // "default" placeholders.
  static void add_config(db::Session& s, models::Node& node, const std::string& name,
                         std::optional<std::string> content, bool altered) {
    auto cfg = models::make<models::NodeConfiguration>();
    cfg->set_name(name);
    cfg->set_content(std::move(content));
    cfg->set_altered(altered);
    // The node must already be owned by a shared_ptr for shared_from_this, and the cast brings the
    // result back to the Node type.
    cfg->set_node(std::static_pointer_cast<models::Node>(node.shared_from_this()));
    s.add(cfg);
  }
  // Runs the coroutine to its end and hands back the result. An exception from get_diagnostics
  // comes out of this call, which the failure tests need. Without a key every part is gathered.
  ControllerDiagnostics gather(CoreController& c, db::Session& s,
                               std::optional<std::string> key = std::nullopt) {
    ControllerDiagnostics out;
    run([&]() -> Awaitable<void> { out = co_await c.get_diagnostics(s, key); });
    return out;
  }
};

// The setup gives each part exactly one entry: one host, one queued node, one lab with its events.
// A size of 1 or 0 then tells whether the part was gathered.
TEST_F(DiagnosticsTest, PartSelectionTable) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = add_compute(c, s, "compute-1");
  auto lab = build_lab(s, 2);
  deploy(*lab->nodes()[0], row_of(s, *host));
  s.commit();
  // Node 0 is placed on the host, so node 1 is the one that waits in the launch queue.
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), lab->nodes()[1]->id(), "u1"); });

  struct Case {
    std::optional<std::string> key;
    bool computes, queue, labs, events, services;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true, true, true},
      {"computes", true, false, false, false, false},
      {"node_launch_queue", false, true, false, false, false},
      {"labs", false, false, true, false, false},
      {"lab_events", false, false, false, true, false},
      {"services", false, false, false, false, true},
      // The key is compared exactly: other texts gather nothing and are no error.
      {"COMPUTES", false, false, false, false, false},
      {"", false, false, false, false, false},
      {"lab", false, false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key.value_or("<null>"));
    // Calls are counted per case; without this the "computes" case would still see the call made
    // by the case without a key.
    host->script().clear_calls();
    const ControllerDiagnostics d = gather(c, s, tc.key);
    EXPECT_EQ(d.computes.size(), tc.computes ? 1U : 0U);
    // A part that is not selected must not even ask the host, not just leave its answer out.
    EXPECT_EQ(host->script().calls_of("get_diagnostics").size(), tc.computes ? 1U : 0U);
    EXPECT_EQ(d.node_launch_queue.size(), tc.queue ? 1U : 0U);
    EXPECT_EQ(d.labs.size(), tc.labs ? 1U : 0U);
    EXPECT_EQ(d.events.size(), tc.events ? 1U : 0U);
    // The flags are optional: having a value means the part was gathered, whether the flag is true
    // or false.
    EXPECT_EQ(d.dispatcher_present.has_value(), tc.services);
    EXPECT_EQ(d.socktty_binary_present.has_value(), tc.services);
  }
  // Gathering the queue leaves a queued node where it is.
  EXPECT_EQ(c._launch_queue.size(), 1U);
}

TEST_F(DiagnosticsTest, EmptyControllerStillReportsServices) {
  // socktty present, no dispatcher: the two flags differ, so each shows under its own name.
  extraction_ = std::make_unique<config_extraction::ConfigExtractionManager>(
      config_extraction::ConfigExtractionOptions{.socktty_binary = "/bin/true"});
  auto& c = make();
  auto s = c.db_session_cls()();
  const Dict d = gather(c, s).asdict();
  // A part that was gathered but has nothing to show is an empty container, not a missing key: an
  // object where entries are keyed by id, an array for the queue.
  EXPECT_EQ(d["computes"], Dict::object());
  EXPECT_EQ(d["labs"], Dict::object());
  EXPECT_EQ(d["lab_events"], Dict::object());
  EXPECT_EQ(d["node_launch_queue"], Dict::array());
  EXPECT_EQ(d["services"], (Dict{{"dispatcher", false}, {"socktty", true}}));
}

// The two hosts split the record between its sources. The idle one has no nodes and shows what the
// accessor reports; the busy one shows the nodes, links and interfaces read from the database.
TEST_F(DiagnosticsTest, HostRecordFromAccessorAndDatabase) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto busy = add_compute(c, s, "compute-busy");
  auto idle = add_compute(c, s, "compute-idle");
  auto lab = build_lab(s, 3, 2);
  auto nodes = lab->nodes();
  deploy(*nodes[0], row_of(s, *busy));
  deploy(*nodes[1], row_of(s, *busy));
  // One link between the two nodes of the host, one from there to a node placed nowhere.
  auto inner = c._create_link(s, *lab, *nodes[0]->interfaces()[1], *nodes[1]->interfaces()[0]);
  // Each link takes interfaces of its own: inner joins node 0's second to node 1's first, outer
  // joins node 1's second to node 2's first. Node 0's first interface stays without a link and
  // must still be listed.
  auto outer = c._create_link(s, *lab, *nodes[1]->interfaces()[1], *nodes[2]->interfaces()[0]);
  // The four files cover null and text content, each with and without the altered flag. The length
  // counts characters: "hostname r1" is 11 and its newline makes 12.
  add_config(s, *nodes[0], "default-null", std::nullopt, false);
  add_config(s, *nodes[0], "altered-null", std::nullopt, true);
  add_config(s, *nodes[0], "altered-12", "hostname r1\n", true);
  add_config(s, *nodes[0], "default-5", "h\xc3\xa9llo", false);  // five characters, six bytes
  s.commit();

  idle->script().set_default("get_diagnostics", Dict{{"driver", "sim"}, {"uptime", 5}});
  idle->kvm_vmx = false;
  idle->controller = true;
  idle->simulator = false;
  idle->readiness_value = {false, "fabric down"};
  // The first set holds the missing nodes, the second the orphans. The orphans are given out of
  // order, while the record and the warning list them sorted.
  idle->consistency = {{"node-gone"}, {"stray-1", "stray-0"}};
  // The record flattens each side to its driver name, so left.driver becomes left_driver, and
  // drops keys it does not know, such as "extra".
  idle->fabric_links = Dict::array({Dict{{"id", "f1"}, {"name", "l1"}, {"left", Dict{{"driver", "tap"}}},
                                         {"right", Dict{{"driver", "udp"}}}, {"running", true},
                                         {"extra", 1}}});
  idle->system_stats_value.cpu = {8, 25};
  idle->admission_state_value = models::ComputeState::READY;

  LogCapture cap;
  const ControllerDiagnostics d = gather(c, s, "computes");
  // The records follow the order in which the hosts were registered.
  EXPECT_EQ(diag_keys_of(d.computes.asdict()), (std::vector<std::string>{busy->id(), idle->id()}));

  const Dict none = d.computes.find(idle->id())->asdict();
  EXPECT_EQ(none["low_level_driver"], (Dict{{"driver", "sim"}, {"uptime", 5}}));
  EXPECT_EQ(none["identifier"], idle->id());
  EXPECT_EQ(none["host_address"], idle->server_address_value);
  EXPECT_EQ(none["hostname"], "compute-idle");
  EXPECT_EQ(none["link_driver"], "fabric");
  EXPECT_EQ(none["kvm_vmx_enabled"], false);
  EXPECT_EQ(none["readiness"], (Dict{{"can_sync", false}, {"reason", "fabric down"}}));
  EXPECT_EQ(none["is_controller"], true);
  EXPECT_EQ(none["is_connector"], false);
  EXPECT_EQ(none["is_simulator"], false);
  EXPECT_EQ(none["lld_consistency"],
            (Dict{{"missing_nodes", {"node-gone"}}, {"orphaned_vms", {"stray-0", "stray-1"}}}));
  // A host without nodes has empty objects here, not null.
  EXPECT_EQ(none["nodes"], Dict::object());
  EXPECT_EQ(none["links"], Dict::object());
  EXPECT_EQ(none["interfaces"], Dict::object());
  EXPECT_EQ(none["fabric"], Dict::array({Dict{{"id", "f1"}, {"name", "l1"}, {"left_driver", "tap"},
                                              {"right_driver", "udp"}, {"running", true}}}));
  EXPECT_EQ(none["system_stats"]["cpu"], (Dict{{"count", 8}, {"percent", 25.0}}));
  EXPECT_EQ(none["admission_state"], "READY");
  // An inconsistency is also logged as a warning, one for the missing nodes and one for the
  // orphans, in the list form of Python.
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Missing nodes from compute host " + idle->id() + ": ['node-gone']"));
  EXPECT_TRUE(cap.has(LogLevel::kWarning,
                      "Orphaned nodes on compute host " + idle->id() + ": ['stray-0', 'stray-1']"));

  // Node 2 is placed nowhere, so the host's record leaves it out although the outer link leads to
  // it.
  const Dict& full = d.computes.find(busy->id())->nodes;
  EXPECT_EQ(diag_keys_of(full), (std::vector<std::string>{nodes[0]->id(), nodes[1]->id()}));
  const Dict& links = d.computes.find(busy->id())->links;
  // The inner link is written once, where the first node brings it.
  EXPECT_EQ(diag_keys_of(links), (std::vector<std::string>{inner->id(), outer->id()}));
  EXPECT_EQ(links[inner->id()], c.get_link_as_dict(*inner));
  std::vector<std::string> interface_ids;
  for (int n : {0, 1})
    for (const auto& i : nodes[n]->interfaces()) interface_ids.push_back(i->id());
  const Dict& interfaces = d.computes.find(busy->id())->interfaces;
  // Two nodes with two interfaces each give four entries, node by node. The far end of the outer
  // link belongs to node 2 and is not among them.
  EXPECT_EQ(diag_keys_of(interfaces), interface_ids);
  EXPECT_EQ(interfaces[interface_ids[0]], c.get_interface_as_dict(*nodes[0]->interfaces()[0], std::nullopt));

  const Dict& entry = full[nodes[0]->id()];
  // The deploy helper gives the node a host but leaves its state alone, so a placed node can still
  // be DEFINED_ON_CORE.
  EXPECT_EQ(entry["state"], "DEFINED_ON_CORE");
  EXPECT_EQ(entry["boot_progress"], "Not running");
  // The placement is written whole and its keys copied to the top level.
  EXPECT_EQ(entry["operational"]["compute_id"], busy->id());
  EXPECT_EQ(entry["compute_id"], busy->id());
  // The definition gives the node files of its own first; the test's four come last.
  const Dict& files = entry["configuration"];
  // This has to be an assertion that ends the test: with fewer than four files, end() - 4 below
  // would point before the start of the array.
  ASSERT_GE(files.size(), 4U);
  EXPECT_EQ(Dict(files.end() - 4, files.end()),
            Dict::array({Dict{{"default-null", "<default null>"}}, Dict{{"altered-null", "<altered null>"}},
                         Dict{{"altered-12", "<altered length 12>"}},
                         Dict{{"default-5", "<default length 5>"}}}));
}

// Queues three nodes, then makes two entries stale in different ways: node 1 is deleted and node 2
// leaves the QUEUED state. Gathering the part drops both from the queue itself and keeps node 0.
TEST_F(DiagnosticsTest, QueuePartDropsStaleEntries) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 3);
  auto nodes = lab->nodes();
  add_config(s, *nodes[0], "startup", "hostname q\n", true);
  s.commit();
  run([&]() -> Awaitable<void> {
    for (const auto& n : nodes) co_await c.start_node(s, lab->id(), n->id(), "u1");
  });
  // The ids are copied now because the log lines are checked after node 1's row is gone.
  const std::string gone = nodes[1]->id(), idle = nodes[2]->id();
  s.delete_(*nodes[1]);
  // Changes the state while the queue still holds the node's id, which is what makes the entry
  // stale.
  c._force_node_transition(*nodes[2], NodeState::DEFINED_ON_CORE);

  LogCapture cap;
  const ControllerDiagnostics d = gather(c, s, "node_launch_queue");
  // The node's own row form without configurations: no state, no placeholders.
  EXPECT_EQ(d.node_launch_queue, Dict::array({node_row_dict(*nodes[0], true)}));
  EXPECT_FALSE(d.node_launch_queue[0].contains("configuration"));
  EXPECT_FALSE(d.node_launch_queue[0].contains("state"));
  // The stale ids are gone from the controller's own queue, not only from the answer.
  EXPECT_EQ(c._launch_queue.ids(), (std::vector<std::string>{nodes[0]->id()}));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + gone + " was in launch queue but not found"));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + idle + " was in launch queue but not QUEUED"));
}

TEST_F(DiagnosticsTest, FailuresEndTheRequest) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto first = add_compute(c, s, "compute-1");
  auto second = add_compute(c, s, "compute-2");
  auto lab = build_lab(s, 1);
  s.commit();
  // A short bound keeps the test quick, since the gated host below uses it up in full.
  c._host_call_timeout = std::chrono::milliseconds(50);

  // A host that never answers is cut off at the bound, and the hosts after it are not asked.
  first->script().gate("get_diagnostics");
  // Caught by hand because the message must name the host that did not answer, which EXPECT_THROW
  // does not check.
  try {
    gather(c, s);
    ADD_FAILURE() << "a hung host passed";
  } catch (const common::LLDConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find(first->id()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(second->script().calls_of("get_diagnostics").empty());
  // The first host has to answer again; otherwise the next gathering would end at its timeout and
  // never reach the second host's error.
  first->script().gate("get_diagnostics").open();

  // A host's own failure reaches the caller unchanged.
  second->script().push_error("get_diagnostics", common::LLDError("driver gone"));
  EXPECT_THROW(gather(c, s, "computes"), common::LLDError);

  // A lab without event tracker fails the lab events part only.
  c._lab_event_trackers.erase(lab->id());
  // The missing tracker matters to the part that reads it; the same lab is still gathered under
  // "labs".
  EXPECT_THROW(gather(c, s, "lab_events"), common::LabNotFound);
  EXPECT_NO_THROW(gather(c, s, "labs"));
}

// The walk must go over the hosts registered when it began. The gate holds the first host's answer
// back while the registry loses the second host and gains another.
TEST_F(DiagnosticsTest, RegistryChangesWhileAHostIsAskedDoNotChangeTheWalk) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto first = add_compute(c, s, "compute-1");
  auto second = add_compute(c, s, "compute-2");
  auto& gate = first->script().gate("get_diagnostics");
  ControllerDiagnostics d;
  // Named: a coroutine lambda's captures live in the lambda object, which must outlive it.
  auto ask = [&]() -> Awaitable<void> { d = co_await c.get_diagnostics(s, "computes"); };
  auto change_registry = [&]() -> Awaitable<void> {
    // Waits until the first host has been asked, so the change surely falls in the middle of the
    // walk and not before it.
    co_await gate.wait_arrived();
    // Removed and added while the first host is being asked.
    c._computes.erase(c._computes.begin() + 1);
    c._computes.push_back(std::make_shared<FakeLldAccessor>(io_.get_executor(), "late-host"));
    gate.open();
  };
  run([&]() -> Awaitable<void> {
    std::vector<Awaitable<void>> ops;
    ops.push_back(ask());
    ops.push_back(change_registry());
    // value() throws the failure of an operation; without it a failed coroutine would go
    // unnoticed.
    for (auto& outcome : co_await common::gather(std::move(ops))) outcome.value();
  });
  // The removed host was still asked and written, and the late one does not appear.
  EXPECT_EQ(diag_keys_of(d.computes.asdict()), (std::vector<std::string>{first->id(), second->id()}));
  EXPECT_EQ(second->script().calls_of("get_diagnostics").size(), 1U);
}

// A lab over three hosts dumped whole to JSON and read back; a secret written into a node's
// configuration, at creation and by a later change, is nowhere in the text.
TEST_F(DiagnosticsTest, WholeDumpOfAThreeHostLab) {
  const std::string secret = "enable secret Zq7-not-for-eyes";
  auto& c = make();
  auto s = c.db_session_cls()();
  std::vector<std::shared_ptr<FakeLldAccessor>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(add_compute(c, s, "compute-" + std::to_string(i)));
  auto lab = build_lab(s, 3, 2);
  auto nodes = lab->nodes();
  auto def = nd_.get_definition("linux_server");
  // The first of two ways for the secret to enter: as part of the data a node is created with.
  auto queued = c._create_node(s, *lab, *def, Dict{{"label", "waiting"}, {"configuration", secret}});
  for (int i = 0; i < 3; ++i) {
    deploy(*nodes[i], row_of(s, *hosts[i]));
    // The links form a ring, 0 to 1, 1 to 2 and 2 to 0. Every node uses its second interface
    // towards the next node and its first towards the previous one.
    c._create_link(s, *lab, *nodes[i]->interfaces()[1], *nodes[(i + 1) % 3]->interfaces()[0]);
  }
  // The second way in: a later change, on another node than the queued one.
  c._set_node_configuration(*nodes[0], secret + "\n");
  // Changes without configuration keep what they changed.
  c._set_node_data(s, *nodes[1], Dict{{"label", "renamed"}});
  c._set_node_data(s, *nodes[1], Dict{{"ram", 2048}});
  s.commit();
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), queued->id(), "u1"); });

  const Dict form = gather(c, s).asdict();
  const std::string text = form.dump(2);
  EXPECT_EQ(Dict::parse(text), form);
  // Only the distinctive end of the secret is searched for. It has no characters that JSON
  // escapes, so it would be found however the text around it were written.
  EXPECT_EQ(text.find("Zq7-not-for-eyes"), std::string::npos);
  EXPECT_EQ(form["computes"].size(), 3U);
  for (int i = 0; i < 3; ++i) {
    const Dict& host = form["computes"][hosts[i]->id()];
    EXPECT_EQ(diag_keys_of(host["nodes"]), (std::vector<std::string>{nodes[i]->id()}));
    // A link between two hosts is listed under both, so the three links make six entries over the
    // three hosts.
    EXPECT_EQ(host["links"].size(), 2U) << "each node has a link to either neighbour";
  }
  // The three placed nodes and the queued one.
  EXPECT_EQ(form["labs"][lab->id()]["nodes"].size(), 4U);
  EXPECT_EQ(form["node_launch_queue"][0]["id"], queued->id());
  // The creation and the change of the configuration are both in the lab's events.
  std::size_t with_configuration = 0;
  for (const auto& e : form["lab_events"][lab->id()])
    with_configuration += e.contains("data") && e["data"].contains("configuration");
  // The key has to stay in the events although its content is hidden. The two certain ones are the
  // creation of the queued node and the change on node 0; other creations may add more.
  EXPECT_GE(with_configuration, 2U);
  std::vector<std::string> plain_changes;
  for (const auto& e : form["lab_events"][lab->id()])
    if (e["element_id"] == nodes[1]->id() && e["event_type"] == "CHANGE")
      plain_changes.push_back(e["data"].dump() + " <- " + e["previous"].dump());
  // Each change names only what it changed, with the value before it. The previous ram is null
  // because the node had none set.
  EXPECT_EQ(plain_changes, (std::vector<std::string>{R"({"label":"renamed"} <- {"label":"n1"})",
                                                     R"({"ram":2048} <- {"ram":null})"}));
}

}  // namespace
}  // namespace orvek_core::controller
