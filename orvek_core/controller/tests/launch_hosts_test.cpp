// Choosing a compute host for a node: the eligible list and its load order, first fit over the
// candidates, pinned nodes and the connector host.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

// Fixture for the selection steps alone. Fake hosts are put straight into the controller's
// registry and the steps are called directly, so a test can set what each host answers and look at
// the choice without a whole heartbeat pass.
class LaunchHostsTest : public ControllerTest {
 protected:
  // Registers the fake but does not make it eligible; tests that skip _fetch_eligible_computes
  // fill that list themselves. The order of calls is the registry order, which breaks ties between
  // equal loads. The returned pointer lets a test change the host's answers later.
  std::shared_ptr<FakeLldAccessor> host(CoreController& c, const std::string& id,
                                        const std::string& hostname) {
    auto f = std::make_shared<FakeLldAccessor>(io_.get_executor(), id);
    f->hostname_value = hostname;
    c._computes.push_back(f);
    return f;
  }
  std::vector<std::string> eligible(const CoreController& c) {
    std::vector<std::string> out;
    for (const auto& e : c._eligible_computes) out.push_back(e->hostname());
    return out;
  }
  std::vector<std::string> node_errors() {
    std::vector<std::string> out;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()))
        out.push_back(n->error + ": " + n->message);
    return out;
  }
};

// Covers the three outcomes of building the list: true with at least one eligible host, false when
// none is eligible but some host refused without a reason, and a fatal exception when no host
// exists or each one gave a reason. The exception text joins the reasons in registry order.
TEST_F(LaunchHostsTest, EligibleListTable) {
  struct Host {
    bool can_start;
    std::optional<std::string> reason;
  };
  struct Case {
    const char* name;
    std::vector<Host> hosts;
    std::optional<bool> result;  // none: NoComputeAvailableFatal
    std::string fatal;
    std::vector<std::string> eligible;
  };
  const Case cases[] = {
      {"no host registered", {}, std::nullopt, "No compute hosts available.", {}},
      {"two refuse with a reason, one without",
       {{false, "is full"}, {false, "is down"}, {false, std::nullopt}}, false, "", {}},
      {"one eligible, one refusing", {{true, std::nullopt}, {false, "is full"}}, true, "", {"h0"}},
      {"every host refuses with a reason", {{false, "is full"}, {false, "is in maintenance"}},
       std::nullopt, "h0 is full. h1 is in maintenance.", {}},
  };
  for (const Case& k : cases) {
    auto& c = make();
    auto s = c.db_session_cls()();
    // An entry from an earlier round is planted in the list and its host then taken out of the
    // registry. The check after the call shows that the list is rebuilt from nothing, including
    // when the call throws.
    c._eligible_computes.push_back(host(c, "stale", "stale"));
    c._computes.clear();
    for (std::size_t i = 0; i < k.hosts.size(); ++i) {
      auto f = host(c, "id" + std::to_string(i), "h" + std::to_string(i));
      f->nodes_startable = k.hosts[i].can_start;
      f->node_start_error_value = k.hosts[i].reason;
    }
    run([&]() -> Awaitable<void> {
      try {
        const bool got = co_await c._fetch_eligible_computes(s);
        // Wrapping the result makes a normal return fail in the rows that expect the exception,
        // since a bool never equals an empty optional; the handler checks the opposite mistake.
        EXPECT_EQ(std::optional<bool>(got), k.result) << k.name;
      } catch (const common::NoComputeAvailableFatal& e) {
        EXPECT_EQ(k.result, std::nullopt) << k.name;
        EXPECT_EQ(e.message(), k.fatal) << k.name;
      }
    });
    EXPECT_EQ(eligible(c), k.eligible) << k.name;
  }
}

TEST_F(LaunchHostsTest, EligibleHostsAreOrderedByDeployedCpusStably) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "h1");
  auto h2 = add_host(s, "h2");
  auto h3 = add_host(s, "h3");
  auto h4 = add_host(s, "h4");
  auto lab = build_lab(s, 5);
  // Two deployments on h3 show that loads are summed, 1 + 3 = 4, which ties with the single 4 on
  // h1. The missing count on h2 is taken as 0 and ties with h4.
  const std::vector<std::pair<std::shared_ptr<models::ComputeHost>, std::optional<std::int64_t>>>
      placed = {{h1, 4}, {h3, 1}, {h3, 3}, {h2, std::nullopt}, {h4, 0}};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    auto& node = *lab->nodes()[i];
    deploy(node, placed[i].first);
    node.deployment()->set_cpus(placed[i].second);
  }
  // A stopped node keeps its deployment and its CPUs count.
  c._force_node_transition(*lab->nodes()[0], NodeState::STOPPED);
  s.commit();
  // Each fake takes the id of a stored host row, which is how deployments in the database are
  // matched to registered hosts. Registering them as h1 to h4 fixes the order expected within each
  // tie.
  for (const auto& h : {h1, h2, h3, h4}) host(c, h->id(), h->hostname());
  bool got = false;
  run([&]() -> Awaitable<void> { got = co_await c._fetch_eligible_computes(s); });
  EXPECT_TRUE(got);
  // Loads 4, 0 (unset), 4, 0: the two empty hosts first, then equal loads in registry order.
  EXPECT_EQ(eligible(c), (std::vector<std::string>{"h2", "h4", "h1", "h3"}));
}

TEST_F(LaunchHostsTest, CandidateChoiceTable) {
  // The defaults describe a host that fits, so a row in the table names just what is wrong with
  // it. `hardware` is about the host's total capacity and `resources` about what is free now.
  struct Host {
    bool stabilizing = false;
    bool hardware = true;
    bool resources = true;
  };
  struct Case {
    const char* name;
    std::vector<Host> eligible;
    std::string chosen;  // empty: NoComputeAvailable
    std::vector<std::string> events;
  };
  const std::string no_host = std::string(NO_COMPUTE_HOST_MSG);
  // The last rows separate waiting from giving up. Free room may appear later, so one candidate
  // with enough total hardware keeps the node queued without an event, while a node too big for
  // every candidate gets an event and its start is reverted.
  const Case cases[] = {
      {"first fit in list order", {{.resources = false}, {}, {}}, "h1", {}},
      {"stabilizing hosts are passed over", {{.stabilizing = true}, {}}, "h1", {}},
      {"one short of hardware, one short of free room: queued-time check only",
       {{.hardware = false}, {.resources = false}}, "", {}},
      {"every candidate short of hardware",
       {{.hardware = false}, {.hardware = false}}, "",
       {no_host + ": h0 has insufficient total HW resources. h1 has insufficient total HW resources."}},
      {"no candidate at all", {}, "", {}},
  };
  for (const Case& k : cases) {
    auto& c = make();
    auto s = c.db_session_cls()();
    auto lab = build_lab(s, 1);
    s.commit();
    auto& node = *lab->nodes()[0];
    for (std::size_t i = 0; i < k.eligible.size(); ++i) {
      auto f = host(c, "id" + std::to_string(i), "h" + std::to_string(i));
      f->stabilizing = k.eligible[i].stabilizing;
      // These are the answers the fake gives to the two capacity checks, so no real host
      // statistics are involved.
      f->script().set_default("stats.check_sufficient_hardware", k.eligible[i].hardware);
      f->script().set_default("stats.check_sufficient_resources", k.eligible[i].resources);
      c._eligible_computes.push_back(f);
    }
    // The node has to be queued before the assignment is called directly: the next line
    // dereferences its queue entry.
    run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
    c._launch_queue.find(node.id())->duration = 1;  // the pass counts the visit first
    models::NodeDefineParameters parameters(node, nd_.get_definition("linux_server"), nullptr, true);
    LogCapture cap;
    run([&]() -> Awaitable<void> {
      try {
        co_await c._assign_node_to_compute(parameters);
        EXPECT_EQ(parameters.compute ? parameters.compute->hostname() : "", k.chosen) << k.name;
      } catch (const common::NoComputeAvailable&) {
        EXPECT_EQ(k.chosen, "") << k.name;
        // A failed choice must leave no host in the parameters, so that nothing later can launch
        // on a candidate that was rejected.
        EXPECT_EQ(parameters.compute, nullptr) << k.name;
      }
    });
    EXPECT_EQ(node_errors(), k.events) << k.name;
    if (!k.chosen.empty()) {
      EXPECT_TRUE(cap.has(LogLevel::kInfo, "Assigned node the " + node.id() +
                                               " to least-loaded compute host " +
                                               parameters.compute->id()))
          << k.name;
    }
    // A launch event reverts the start; otherwise the node keeps waiting.
    EXPECT_EQ(c.get_node_state(node.id()), k.events.empty() ? "QUEUED" : "DEFINED_ON_CORE") << k.name;
  }
}

TEST_F(LaunchHostsTest, PinnedAndConnectorNodes) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  auto& node = *lab->nodes()[0];
  // Ids and hostnames differ for the pinned and connector hosts because the output does too: the
  // log line carries the id, while error events carry the hostname.
  auto listed = host(c, "listed", "listed");
  auto pinned = host(c, "pinned", "pinned-host");
  auto connector = host(c, "conn", "conn-host");
  connector->connector = true;
  // Neither the pinned nor the connector host is in the list, so choosing one of them shows that
  // the list was bypassed.
  c._eligible_computes = {listed};
  // One placement try, giving the chosen host's id or "(none)". An earlier try may have reverted
  // the start, so the node is queued again if needed, and old events are dropped so that each
  // check sees those of its own try. ComputeNotFound is not caught here, which is why those cases
  // are written out separately.
  auto attempt = [&](bool simulated) {
    sent_.clear();
    if (!c._is_node_queued(node.id()))
      run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
    c._launch_queue.find(node.id())->duration = 1;
    models::NodeDefineParameters parameters(node, nd_.get_definition("linux_server"), nullptr,
                                            simulated);
    std::string chosen = "(none)";
    run([&]() -> Awaitable<void> {
      try {
        co_await c._assign_node_to_compute(parameters);
        chosen = parameters.compute->id();
      } catch (const common::NoComputeAvailable&) {
      }
    });
    return chosen;
  };

  LogCapture cap;
  node.set_pinned_compute_id("pinned");
  // Not in the eligible list, but no start error: both checks pass, so it is taken.
  EXPECT_EQ(attempt(true), "pinned");
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Assigned node the " + node.id() + " to pinned compute host pinned"));
  // Stabilizing is a passing state, so the node stays queued and no event is sent. The start error
  // set next is reported even though the host is still stabilizing, and it ends the wait.
  pinned->stabilizing = true;
  EXPECT_EQ(attempt(true), "(none)");
  EXPECT_TRUE(node_errors().empty());
  EXPECT_TRUE(c._is_node_queued(node.id()));
  pinned->node_start_error_value = "is in maintenance";
  EXPECT_EQ(attempt(true), "(none)");
  EXPECT_EQ(node_errors(), (std::vector<std::string>{
                               "Pinned compute host is not available: pinned-host is in maintenance"}));
  EXPECT_EQ(c.get_node_state(node.id()), "DEFINED_ON_CORE");
  // A pin to an id that is not registered is a different failure from a host that is busy, and has
  // its own exception type. The previous try reverted the start, so the node must be started again
  // first.
  node.set_pinned_compute_id("unknown");
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
  models::NodeDefineParameters unknown(node, nd_.get_definition("linux_server"), nullptr, true);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c._assign_node_to_compute(unknown); }),
               common::ComputeNotFound);

  // Connector nodes go to the connector host, whatever the pin; no assignment line.
  cap.clear();
  // The definition is still linux_server and the pin still "unknown", so it is the false simulated
  // flag that sends the node to the connector host.
  EXPECT_EQ(attempt(false), "conn");
  EXPECT_TRUE(cap.messages(LogLevel::kInfo).empty());
  connector->synced = false;
  EXPECT_EQ(attempt(false), "(none)");
  EXPECT_EQ(node_errors(), (std::vector<std::string>{
                               "Compute host cannot start connectors: conn-host is not synced"}));
  // The host is still not synced here, yet the event carries the host's own reason; the sync
  // message is used when it gives none.
  connector->connectors_startable = false;
  connector->connector_start_error_value = "has no bridges";
  EXPECT_EQ(attempt(false), "(none)");
  EXPECT_EQ(node_errors(), (std::vector<std::string>{
                               "Compute host cannot start connectors: conn-host has no bridges"}));
  // The connector was registered third, so this removes it and leaves the registry with no
  // connector host.
  c._computes.erase(c._computes.begin() + 2);
  run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
  models::NodeDefineParameters none(node, nd_.get_definition("external_connector"), nullptr, false);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c._assign_node_to_compute(none); }),
               common::ComputeNotFound);
}

TEST(NodeDefineParametersTest, PropertiesByNameAndTheDeploymentTheyMake) {
  auto node = models::make<models::Node>();
  auto host = models::make<models::ComputeHost>();
  models::NodeDefineParameters p(*node, nullptr, nullptr, true);
  p.set("cpus", 2);
  p.set("ram", 1024);
  // Zero is a value in its own right and must reach the deployment as 0, unlike cpu_limit, which
  // was not set and reads back as empty. A name that is not a known property throws for both get
  // and set.
  p.set("boot_disk_size", 0);
  EXPECT_EQ(p.get("cpus"), 2);
  EXPECT_EQ(p.get("cpu_limit"), std::nullopt);
  EXPECT_THROW(p.get("video"), common::KeyError);
  EXPECT_THROW(p.set("serial_ports", 1), common::KeyError);
  // The new deployment is attached to the node and returned by reference, so the node and the
  // caller see the same object.
  auto& d = p.create_deployment(*host);
  EXPECT_EQ(node->deployment(), &d);
  EXPECT_EQ(d.compute_id(), host->id());
  EXPECT_TRUE(d.is_simulated());
  EXPECT_EQ(d.cpus(), 2);
  EXPECT_EQ(d.ram(), 1024);
  EXPECT_EQ(d.boot_disk_size(), 0);
}

}  // namespace
}  // namespace orvek_core::controller
