// Stopping a node: what each state on entry leads to, the failure rules of the host's stop, the
// order of the node's services, and the clearing of its learnt layer-3 addresses.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/nodes_fixture.h"

namespace orvek_core::controller {
namespace {

// Drives the controller's stop against recording fake hosts and checks the node state, the calls a
// host received, the log lines and the lab events. Each test builds hosts and a lab, gives nodes a
// deployment through define_like, forces them into a state, and then stops them through
// _stop_node, or through stop_node where the lab lookup matters. Hosts must exist before nodes are
// placed on them, and a scripted error or gate must be set before the stop it is meant to hit. The
// fixture owns the substitute boot monitor while the controller merely points at it.
class NodeStopTest : public NodesTest {
 protected:
  // Counts by the call's node_id argument, because several nodes share one fake host and its log.
  // A call recorded without that argument reads as an empty id and so matches no real node.
  std::size_t calls_for(FakeLldAccessor& host, const std::string& method, const std::string& node_id) {
    std::size_t n = 0;
    for (const auto& call : host.script().calls_of(method))
      if (call.args.value("node_id", std::string()) == node_id) ++n;
    return n;
  }
  // Enters below stop_node, so no lab lookup takes place. An exception from the coroutine comes
  // out of run, which is what the EXPECT_THROW checks rely on.
  void stop(models::Node& node) {
    run([&]() -> Awaitable<void> { co_await ctl_->_stop_node(node); });
  }
  // A monitor whose dispatcher cannot be reached: a watch stays until it is ended.
  boot_progress::BootProgressMonitor& watching_monitor() {
    watching_ = std::make_unique<boot_progress::BootProgressMonitor>(
        nd_, boot_progress::BootProgressOptions{.dispatcher_url = "http://127.0.0.1:1"});
    // The controller gets a bare pointer, so a test that calls this must point it back at the
    // fixture's usual monitor before it ends.
    ctl_->boot_progress_monitor = watching_.get();
    return *watching_;
  }
  // A member of the derived fixture, so it is destroyed before the base fixture's members, the
  // controller among them.
  std::unique_ptr<boot_progress::BootProgressMonitor> watching_;
};

// One node per row. The first loop brings every node into its entry state, and the second stops
// them one by one and compares the outcome with the row.
TEST_F(NodeStopTest, EveryStateOnEntry) {
  make_hosts();
  auto& c = *ctl_;
  struct Row {
    const char* name;
    NodeState state;
    bool pending;
    bool deployed;
    const char* after;
    // Lines after "Stopping node <id>" (level and text with %s for the node id), in order.
    std::vector<std::pair<LogLevel, std::string>> lines;
    // True when exactly one node.stop for this node must reach the worker, false when none may.
    bool host_stop;
    bool refused;  // ComputeNotSynced with the deployment's host
  };
  const std::string cancel = "Cancelled node transition to STARTED to allow for transition to STOPPED: %s";
  // The two queued rows differ in where the revert ends: a node queued from STOPPED returns there,
  // while one queued without a deployment returns to DEFINED_ON_CORE. Neither needs the host. A
  // pending start, in contrast, is first cancelled and then stopped on the host like a running
  // node.
  const Row rows[] = {
      {"wiped", NodeState::DEFINED_ON_CORE, false, false, "DEFINED_ON_CORE",
       {{LogLevel::kInfo, "Not stopping wiped node %s"}}, false, false},
      {"disconnected", NodeState::DISCONNECTED, false, true, "DISCONNECTED",
       {{LogLevel::kInfo, "Not stopping disconected node %s"}}, false, true},
      {"stopped", NodeState::STOPPED, false, true, "STOPPED",
       {{LogLevel::kInfo, "Not stopping already stopped node %s"}}, false, false},
      {"queued from stopped", NodeState::QUEUED, false, true, "STOPPED", {}, false, false},
      {"queued from wiped", NodeState::QUEUED, false, false, "DEFINED_ON_CORE", {}, false, false},
      {"start pending", NodeState::STARTED, true, true, "STOPPED",
       {{LogLevel::kInfo, cancel}, {LogLevel::kDebug, "Stopped node %s"}}, true, false},
      {"started", NodeState::STARTED, false, true, "STOPPED",
       {{LogLevel::kDebug, "Stopped node %s"}}, true, false},
      {"booted", NodeState::BOOTED, false, true, "STOPPED",
       {{LogLevel::kDebug, "Stopped node %s"}}, true, false},
  };
  auto lab = build_lab(s(), static_cast<int>(std::size(rows)));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    auto& node = *lab->nodes()[i];
    if (row.deployed) {
      define_like(node, worker_);
      // The start request queues the node from its current state, and the revert goes back to that
      // state. Without this step the row would not begin from STOPPED.
      if (row.state == NodeState::QUEUED) put_in_state(node, NodeState::STOPPED);
    }
    put_in_state(node, row.state, row.pending);
  }
  s().commit();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    auto& node = *lab->nodes()[i];
    // Takes the template by value, so the row keeps its placeholder. Each text must contain "%s":
    // otherwise find gives npos and replace throws.
    const auto fill = [&](std::string text) { return text.replace(text.find("%s"), 2, node.id()); };
    LogCapture cap;
    bool refused = false;
    try {
      stop(node);
    } catch (const common::ComputeNotSynced& e) {
      // The error has to name the worker; a ComputeNotSynced for another host leaves this false
      // and fails the row.
      refused = e.compute_id() == worker_->id();
    }
    EXPECT_EQ(refused, row.refused) << row.name;
    EXPECT_EQ(c.get_node_state(node.id()), row.after) << row.name;
    EXPECT_FALSE(c._is_node_pending(node.id())) << row.name;
    // Reverting the state is not enough: an entry left in the launch queue would still stand for a
    // start.
    if (row.state == NodeState::QUEUED) {
      EXPECT_FALSE(c._launch_queue.contains(node.id())) << row.name;
    }
    EXPECT_EQ(calls_for(*worker(), "node.stop", node.id()), row.host_stop ? 1U : 0U) << row.name;
    // This debug line comes first for every row, even where the stop then turns out to have
    // nothing to do.
    std::vector<std::pair<LogLevel, std::string>> expected{{LogLevel::kDebug, fill("Stopping node %s")}};
    for (const auto& [level, text] : row.lines) expected.emplace_back(level, fill(text));
    std::vector<std::pair<LogLevel, std::string>> seen;
    for (const auto& r : cap.records())
      if (r.logger == "orvek_core.controller.core_controller" &&
          (r.message.find(node.id()) != std::string::npos))
        seen.emplace_back(r.level, r.message);
    // The queue revert logs its own bookkeeping; only the stop's lines are compared.
    std::erase_if(seen, [](const auto& l) { return l.second.find("launch queue") != std::string::npos; });
    // Comparing whole vectors checks level, text and order together, and also that no further line
    // about this node was logged.
    EXPECT_EQ(seen, expected) << row.name;
  }
}

// Stops the same pooled node twice, first with a host error and then without, so the second half
// also shows that a failed stop can be repeated. The second node differs in having no pool.
TEST_F(NodeStopTest, FailedHostStopAndThePoolRelease) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 2);
  auto& pooled = *lab->nodes()[0];
  auto& free = *lab->nodes()[1];
  auto pool = models::make<models::ResourcePool>();
  pool->set_label("team");
  s().add(pool);
  for (auto* n : {&pooled, &free}) {
    define_like(*n, worker_);
    put_in_state(*n, NodeState::BOOTED);
  }
  pooled.deployment()->set_resource_pool(pool.get());
  s().commit();

  // The host refuses: the transition fails, the line names type and text, the same error
  // reaches the caller, and the pool stays where it was.
  worker()->script().push_error("node.stop", common::LLDError("domain is busy"));
  LogCapture cap;
  std::string raised;
  try {
    stop(pooled);
  } catch (const common::LLDError& e) {
    // Built in the same "type: text" form as the log line below, so both can be checked against
    // "LLDError: domain is busy".
    raised = std::string(e.name()) + ": " + e.str();
  }
  EXPECT_EQ(raised, "LLDError: domain is busy");
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to stop node " + pooled.id() + ": (LLDError: domain is busy)"});
  // The failed transition falls back to the state the node had on entry, BOOTED, rather than to
  // STARTED.
  EXPECT_EQ(c.get_node_state(pooled.id()), "BOOTED");
  EXPECT_FALSE(c._is_node_pending(pooled.id()));
  EXPECT_EQ(pooled.deployment()->resource_pool(), pool.get());
  EXPECT_TRUE(changes_of(pooled, "resource_pool").empty());

  // Success: one pool change, from the pool to none; a node without pool still gets one.
  stop(pooled);
  stop(free);
  EXPECT_EQ(c.get_node_state(pooled.id()), "STOPPED");
  EXPECT_EQ(pooled.deployment()->resource_pool(), nullptr);
  // One entry in total, so the failed attempt added none. It reads new data first: pool null with
  // an empty label, then the previous pool id with "team".
  EXPECT_EQ(changes_of(pooled, "resource_pool"),
            std::vector<std::string>{R"({"resource_pool":null,"resource_pool_label":""} -> {"resource_pool":")" +
                                     pool->id() + R"(","resource_pool_label":"team"})"});
  // Both sides are equal here: the event is recorded even though the pool was already none.
  EXPECT_EQ(changes_of(free, "resource_pool"),
            std::vector<std::string>{R"({"resource_pool":null,"resource_pool_label":""} -> {"resource_pool":null,"resource_pool_label":""})"});
  // Stopping is not committing: the pool release waits in the caller's session.
  EXPECT_TRUE(s().has_changes());
}

// Covers two ways a host can be out of reach: registered but not synced, and present as a database
// row that the controller has no accessor for. They raise different errors.
TEST_F(NodeStopTest, HostOutOfReachBeforeAnyTransition) {
  make_hosts();
  auto& c = *ctl_;
  auto ghost = add_host(s(), "ghost");  // a row without accessor: not registered
  auto lab = build_lab(s(), 2);
  auto& on_unsynced = *lab->nodes()[0];
  auto& on_ghost = *lab->nodes()[1];
  define_like(on_unsynced, worker_);
  define_like(on_ghost, ghost);
  // A pending start is reached through QUEUED, so cancelling it leaves the node in QUEUED and not
  // in the STOPPED state it would have after a full stop.
  put_in_state(on_unsynced, NodeState::STARTED, true);
  put_in_state(on_ghost, NodeState::STARTED);
  s().commit();
  worker()->synced = false;
  EXPECT_THROW(stop(on_unsynced), common::ComputeNotSynced);
  // The cancelled start stays cancelled; no stop has begun.
  EXPECT_EQ(c.get_node_state(on_unsynced.id()), "QUEUED");
  EXPECT_FALSE(c._is_node_pending(on_unsynced.id()));
  EXPECT_THROW(stop(on_ghost), common::ComputeNotFound);
  EXPECT_EQ(c.get_node_state(on_ghost.id()), "STARTED");
  EXPECT_FALSE(c._is_node_pending(on_ghost.id()));
  EXPECT_TRUE(worker()->script().calls_of("node.stop").empty());
}

// The first half records the order of a successful stop; the second breaks the link step and
// checks that the later steps did not run.
TEST_F(NodeStopTest, ServicesGoFirstAndTheFirstFailureEndsThem) {
  make_hosts();
  auto& c = *ctl_;
  auto& monitor = watching_monitor();
  auto lab = build_lab(s(), 3, 2);
  // On the connector host, so that links, address clearing and the node's stop share one log.
  for (const auto& n : lab->nodes()) {
    define_like(*n, connector_);
    put_in_state(*n, NodeState::STARTED);
  }
  auto& node = *lab->nodes()[0];
  auto& peer = *lab->nodes()[1];
  auto& broken = *lab->nodes()[2];
  auto link = c._create_link(s(), *lab, *node.physical_interfaces()[0], *peer.physical_interfaces()[0]);
  c._force_link_transition(*link, LinkState::STARTED);
  s().commit();
  // The nodes were forced to STARTED instead of being launched, so their boot watches are begun by
  // hand.
  run([&]() -> Awaitable<void> {
    co_await monitor.monitor_vm(node);
    co_await monitor.monitor_vm(broken);
  });
  // Without a watch at this point, the later check that the stop ended it would pass for no
  // reason.
  ASSERT_TRUE(monitor.is_monitored(node.id()));

  // Drops the calls made during setup, so the log read below belongs to this stop.
  connector()->script().clear_calls();
  stop(node);
  std::vector<std::string> order;
  for (const auto& m : connector()->script().methods())
    if (m == "link.stop" || m == "clear_layer3_addresses" || m == "node.stop") order.push_back(m);
  EXPECT_EQ(order, (std::vector<std::string>{"link.stop", "clear_layer3_addresses", "node.stop"}));
  EXPECT_EQ(c.get_link_state(link->id()), "STOPPED");
  EXPECT_FALSE(monitor.is_monitored(node.id()));
  // Both devices' MACs are sent, in device order, although just the first interface has a link.
  EXPECT_EQ(connector()->script().calls_of("clear_layer3_addresses")[0].args["mac_addresses"],
            Dict::array({*node.deployment()->network_devices()[0]->mac_address(),
                         *node.deployment()->network_devices()[1]->mac_address()}));

  // A failure that the link walk does not absorb (the lab lost its event tracker) ends the
  // services at the links: the boot watch and the learnt addresses stay, the host is not asked.
  auto link2 = c._create_link(s(), *lab, *broken.physical_interfaces()[0], *peer.physical_interfaces()[1]);
  c._force_link_transition(*link2, LinkState::STARTED);
  c._remove_lab_event_tracker(lab->id());
  connector()->script().clear_calls();
  LogCapture cap;
  EXPECT_THROW(stop(broken), common::LabNotFound);
  // A failure in the services is logged in the same form as a host failure; the text of
  // LabNotFound is the lab id.
  EXPECT_TRUE(cap.has(LogLevel::kError, "Unable to stop node " + broken.id() + ": (LabNotFound: " +
                                            lab->id() + ")"));
  EXPECT_TRUE(monitor.is_monitored(broken.id()));
  EXPECT_TRUE(connector()->script().calls_of("clear_layer3_addresses").empty());
  EXPECT_TRUE(connector()->script().calls_of("node.stop").empty());
  EXPECT_FALSE(c._is_node_pending(broken.id()));
  EXPECT_EQ(c.get_node_state(broken.id()), "STARTED");
  // The substitute monitor is destroyed before the controller, which would otherwise keep a
  // pointer to it.
  ctl_->boot_progress_monitor = &monitor_;
}

// Cancels the stop while the host call is held at the gate, hence after the transition has begun.
// The node must return to BOOTED with nothing pending.
TEST_F(NodeStopTest, CancelledStopIsNotLeftPending) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1);
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  put_in_state(node, NodeState::BOOTED);
  s().commit();
  auto& gate = worker()->script().gate("node.stop");
  LogCapture cap;
  EXPECT_TRUE(cancel_at(gate, [&] { return c._stop_node(node); }));
  gate.open();
  EXPECT_FALSE(c._is_node_pending(node.id()));
  EXPECT_EQ(c.get_node_state(node.id()), "BOOTED");
  // A cancellation is not reported as a failed stop, unlike an error from the host.
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
  // The pool is released after the host's stop has succeeded, so a stop cut off during that call
  // records no pool change.
  EXPECT_TRUE(changes_of(node, "resource_pool").empty());
}

TEST_F(NodeStopTest, StopNodeFindsTheNodeOnlyInItsLab) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1);
  auto other = c.create_lab(s(), Dict{{"title", "other"}});
  auto& node = *lab->nodes()[0];
  define_like(node, worker_);
  put_in_state(node, NodeState::STARTED);
  s().commit();
  const auto stop_in = [&](std::string lab_id, std::string node_id) {
    run([&]() -> Awaitable<void> { co_await c.stop_node(s(), lab_id, node_id); });
  };
  EXPECT_THROW(stop_in(lab->id(), "no-such-node"), common::NodeNotFound);
  // The node exists, but asking through the wrong lab gives the same error as an unknown id and
  // leaves it running.
  EXPECT_THROW(stop_in(other->id(), node.id()), common::NodeNotFound);
  EXPECT_EQ(c.get_node_state(node.id()), "STARTED");
  EXPECT_TRUE(worker()->script().calls_of("node.stop").empty());
  // The same id with its own lab succeeds, which shows that the lab alone caused the refusal
  // above.
  stop_in(lab->id(), node.id());
  EXPECT_EQ(c.get_node_state(node.id()), "STOPPED");
}

// Calls the clearing step by itself. The cases share one node and run in order, so a case may
// build on the deployment its predecessor left.
TEST_F(NodeStopTest, ClearingLearntAddresses) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 1, 3);
  auto& node = *lab->nodes()[0];
  s().commit();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Scripted outcome of the connector's call; none: it succeeds.
    std::exception_ptr error;
    std::optional<Dict> sent;  // MACs the connector is asked to forget; none: no call
    std::optional<std::pair<LogLevel, std::string>> line;
  };
  const std::string unavailable = "Controller is not available for clearing L3 addresses: ";
  // Rebuilds the expected list from the devices: null and empty MACs are skipped and device order
  // is kept.
  const auto macs = [&] {
    Dict out = Dict::array();
    for (const auto& d : node.deployment()->network_devices())
      if (d->mac_address() && !d->mac_address()->empty()) out.push_back(*d->mac_address());
    return out;
  };
  // Releases the old machine UUID first, because define_like registers the same "uuid-" text again
  // for this node.
  const auto redeploy = [&](const std::string& driver) {
    node.set_deployment(nullptr);
    c._unique_id.remove_libvirt_uuid("uuid-" + node.id());
    define_like(node, worker_, driver);
  };
  const Case cases[] = {
      {"no deployment", [&] { node.set_deployment(nullptr); }, nullptr, std::nullopt, std::nullopt},
      {"domain driver NONE, though its devices hold MACs",
       [&] {
         // With NONE, define_like draws no MACs and marks the deployment as not simulated. Both
         // are then set the other way, so the driver column is the one thing left that can prevent
         // the call.
         redeploy("NONE");
         node.deployment()->set_is_simulated(true);  // the recorded domain alone decides
         for (const auto& d : node.deployment()->network_devices())
           d->set_mac_address("0a:1b:2c:00:01:0" + std::to_string(d->device_number()));
       },
       nullptr, std::nullopt, std::nullopt},
      {"no MAC at all",
       [&] {
         // Covers both forms of a missing MAC: device 1 gets an empty text, devices 0 and 2 get
         // null. The list would be empty, so the connector is not called.
         redeploy("KVM");
         for (const auto& d : node.deployment()->network_devices()) d->set_mac_address(std::nullopt);
         node.deployment()->network_devices()[1]->set_mac_address("");
       },
       nullptr, std::nullopt, std::nullopt},
      {"empty and null MACs left out, order kept",
       [&] {
         // Of three devices, number 1 loses its MAC, so those of 0 and 2 are expected, in that
         // order.
         redeploy("LXC");
         node.deployment()->network_devices()[1]->set_mac_address(std::nullopt);
       },
       nullptr, Dict(), std::nullopt},
      {"connector unreachable", [&] { redeploy("KVM"); },
       std::make_exception_ptr(common::LLDConnectionError("connection refused")), Dict(),
       std::pair{LogLevel::kWarning, unavailable + "connection refused"}},
      {"connector refuses", [&] {}, std::make_exception_ptr(common::LLDError("bad bridge")), Dict(),
       std::pair{LogLevel::kError, "Unable to clear node " + node.id() + " L3 addresses: bad bridge"}},
      {"connector out of sync is still asked", [&] { connector()->synced = false; }, nullptr, Dict(),
       std::nullopt},
  };
  for (const Case& k : cases) {
    // Must run before macs() is read, since most cases replace the deployment and with it the
    // MACs.
    k.arrange();
    connector()->script().clear_calls();
    if (k.error) connector()->script().push_error("clear_layer3_addresses", k.error);
    // The Dict in a case merely marks that a call is expected; the addresses themselves are taken
    // from the devices here.
    const Dict expected = k.sent ? macs() : Dict();
    LogCapture cap;
    run([&]() -> Awaitable<void> { co_await c._clear_layer3_addresses(node); });
    auto calls = connector()->script().calls_of("clear_layer3_addresses");
    if (k.sent) {
      // Ends the test on a wrong count, because the next line reads calls[0].
      ASSERT_EQ(calls.size(), 1U) << k.name;
      EXPECT_EQ(calls[0].args["mac_addresses"], expected) << k.name;
    } else {
      EXPECT_TRUE(calls.empty()) << k.name;
    }
    const std::size_t lines = cap.messages(LogLevel::kError).size() + cap.messages(LogLevel::kWarning).size();
    // Counts errors and warnings together, so a line at the wrong level or an additional one is
    // noticed as well.
    EXPECT_EQ(lines, k.line ? 1U : 0U) << k.name;
    if (k.line) {
      EXPECT_TRUE(cap.has(k.line->first, k.line->second)) << k.name;
    }
  }

  // Anything else reaches the caller; no connector host at all is only a warning.
  connector()->script().push_error("clear_layer3_addresses", common::RuntimeError("odd"));
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c._clear_layer3_addresses(node); }),
               common::RuntimeError);
  // Comes last because it takes the connector out of the controller, and the cases above need it.
  std::erase_if(c._computes, [&](const auto& a) { return a->id() == connector_->id(); });
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c._clear_layer3_addresses(node); });
  // With no host there is no error text to append, so the message is the bare prefix, trailing
  // space included.
  EXPECT_EQ(cap.messages(LogLevel::kWarning), std::vector<std::string>{unavailable});
}

}  // namespace
}  // namespace orvek_core::controller
