// A node's whole life over simulated compute hosts and a real database file: created with its
// interfaces, started by the heartbeat's queue pass, stopped, wiped and removed, with every
// identifier back in the allocator; and the races a stop and a wipe meet on the way.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/nodes_fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::testing::SimulatedComputeHost;
using Domain = SimulatedComputeHost::Domain;

// Every disk image reads as 1 GiB, without an image store.
class OneGigImages final : public core_driver::BaseDriverAccessor {
 public:
  explicit OneGigImages(node_definitions::NodeDefinitionManager& nd) : BaseDriverAccessor({}, nd) {}
  Awaitable<Dict> get_image_info(std::string name, bool) override {
    co_return Dict{{"format", "qcow2"}, {"virtual-size", std::int64_t{1} << 30}, {"filename", name}};
  }
};

class NodeLifecycleTest : public NodesTest {
 protected:
  // Hosts "sim-1" (the connector) and "sim-2", simulated.
  void make_simulated() {
    make(false);
    ctl_->_core_driver = &images_;
    ctl_->_pktsplit_url = "http://127.0.0.1:1";  // no packet splitter: capture deletes fail fast
    ctl_->_lld_factory = [this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
      auto host = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
      host->connector = row.is_connector();
      host->hostname_value = row.hostname();
      sims_[row.id()] = host;
      return host;
    };
    s_ = std::make_unique<db::Session>(ctl_->db_session_cls()());
    connector_ = add_host(s(), "sim-1", true);
    worker_ = add_host(s(), "sim-2");
    s().commit();
    ctl_->init_computes();
  }
  SimulatedComputeHost& sim(const models::Node& node) { return *sims_.at(node.compute_id().value()); }
  SimulatedComputeHost& sim(const std::shared_ptr<models::ComputeHost>& row) { return *sims_.at(row->id()); }

  std::shared_ptr<models::Node> create(const std::string& lab_id, const char* definition,
                                       const char* label) {
    return ctl_->create_node(s(), lab_id, definition, label, Dict::object(), true);
  }
  void link(models::Lab& lab, models::Node& a, std::size_t slot_a, models::Node& b, std::size_t slot_b) {
    ctl_->add_physical_link(s(), lab, *a.physical_interfaces()[slot_a], *b.physical_interfaces()[slot_b]);
    s().commit();
  }
  void tick() {
    run([&]() -> Awaitable<void> { co_await ctl_->propagate_heartbeat(s(), ++count_); });
  }
  void start(const models::Node& node) {
    run([&]() -> Awaitable<void> { co_await ctl_->start_node(s(), node.lab_id(), node.id(), "u1"); });
  }
  void stop(const models::Node& node) {
    run([&]() -> Awaitable<void> { co_await ctl_->stop_node(s(), node.lab_id(), node.id()); });
  }
  void wipe(const models::Node& node) {
    const std::string id = node.id();
    run([&]() -> Awaitable<void> { co_await ctl_->wipe_node(s(), id); });
  }
  void remove(const std::string& id) {
    run([&]() -> Awaitable<void> { co_await ctl_->remove_node(s(), id); });
  }
  struct Counts {
    std::size_t macs, ports, free_app_ids;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const {
    const auto& u = ctl_->_unique_id;
    return {u.mac_address_count(), u.udp_port_count(), u.free_jev_app_id_count()};
  }

  OneGigImages images_{nd_};
  std::map<std::string, std::shared_ptr<SimulatedComputeHost>> sims_;
  std::int64_t count_ = 0;
};

TEST_F(NodeLifecycleTest, CreateStartStopWipeRemoveGivesEverythingBack) {
  make_simulated();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "lifecycle"}});
  s().commit();
  const std::string lab_id = lab->id();
  auto router = create(lab_id, "vrouter", "r1");
  auto server = create(lab_id, "linux_server", "s1");
  auto jev = create(lab_id, "jev_router", "j1");
  auto sw = create(lab_id, "unmanaged_switch", "sw1");
  link(*lab, *router, 0, *server, 0);
  link(*lab, *router, 1, *jev, 0);
  link(*lab, *router, 2, *sw, 0);
  const std::vector<std::shared_ptr<models::Node>> nodes = {router, server, jev, sw};
  const std::string machine_uuid = "5d1c2f3e-0000-4000-8000-00000000c5b0";
  router->set_libvirt_uuid(machine_uuid);
  s().commit();
  const Counts before = counts();

  // The router first: its host is the busier one when the others are placed.
  start(*router);
  tick();
  for (const auto& n : nodes) start(*n);
  tick();
  for (const auto& n : nodes) {
    EXPECT_EQ(c.get_node_state(n->id()), "STARTED") << n->label();
    ASSERT_NE(n->deployment(), nullptr) << n->label();
    EXPECT_EQ(sim(*n).domain(n->id()), Domain::STARTED) << n->label();
  }
  for (const auto& l : lab->links()) EXPECT_EQ(c.get_link_state(l->id()), "STARTED");
  // Least load first: the router and the server sit on different hosts, so their link took
  // UDP ports; the jev router holds an application id.
  EXPECT_NE(router->compute_id(), server->compute_id());
  const Counts running = counts();
  EXPECT_GT(running.macs, before.macs);
  EXPECT_GT(running.ports, before.ports);
  EXPECT_EQ(running.free_app_ids, before.free_app_ids - 1);
  EXPECT_TRUE(c._unique_id.has_libvirt_uuid(machine_uuid));

  for (const auto& n : nodes) stop(*n);
  s().commit();
  for (const auto& n : nodes) {
    EXPECT_EQ(c.get_node_state(n->id()), "STOPPED") << n->label();
    EXPECT_EQ(sim(*n).domain(n->id()), Domain::STOPPED) << n->label();
  }
  for (const auto& l : lab->links()) EXPECT_EQ(c.get_link_state(l->id()), "STOPPED");
  // The simulated nodes' addresses were forgotten at the connector host, once per node.
  EXPECT_EQ(sim(connector_).script().calls_of("clear_layer3_addresses").size(), 3U);

  for (const auto& n : nodes) wipe(*n);
  for (const auto& n : nodes) EXPECT_EQ(c.get_node_state(n->id()), "DEFINED_ON_CORE") << n->label();
  for (const auto& l : lab->links()) EXPECT_EQ(c.get_link_state(l->id()), "DEFINED_ON_CORE");
  for (const auto& [id, host] : sims_) EXPECT_TRUE(host->domains().empty()) << id;
  EXPECT_EQ(counts(), before);
  EXPECT_FALSE(c._unique_id.has_libvirt_uuid(machine_uuid));

  // The file holds no deployment and no device any more; the nodes are still there.
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->id());
  restart();
  EXPECT_TRUE(s().all<models::NodeDeployment>().empty());
  EXPECT_TRUE(s().all<models::NetworkDevice>().empty());
  for (const auto& id : ids) EXPECT_EQ(ctl_->get_node_state(id), "DEFINED_ON_CORE");

  for (const auto& id : ids) remove(id);
  restart();
  EXPECT_TRUE(lab_utils::get_lab(s(), lab_id)->nodes().empty());
  EXPECT_TRUE(s().all<models::Interface>().empty());
  EXPECT_TRUE(s().all<models::Link>().empty());
}

TEST_F(NodeLifecycleTest, StopWhileTheHostStartsTheNode) {
  make_simulated();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "race"}});
  s().commit();
  auto node = create(lab->id(), "linux_server", "s1");
  start(*node);
  // Wherever the node lands, its host holds the start.
  auto& host_start = sim(worker_).script().gate("node.start");
  auto& other_start = sim(connector_).script().gate("node.start");
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool ticked = false;
    asio::co_spawn(ex, c.propagate_heartbeat(s(), ++count_), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ticked = true;
    });
    while (host_start.arrived() + other_start.arrived() == 0) co_await common::testing::yield_loop(1);
    EXPECT_TRUE(c._is_node_pending_to_state(node->id(), NodeState::STARTED));
    // The stop takes over: the pending start is cancelled and the node goes to STOPPED.
    co_await c.stop_node(s(), lab->id(), node->id());
    EXPECT_EQ(c.get_node_state(node->id()), "STOPPED");
    host_start.open();
    other_start.open();
    while (!ticked) co_await common::testing::yield_loop(1);
  });
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Cancelled node transition to STARTED to allow for transition to STOPPED: " + node->id()));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + node->id() + " is no longer starting; leaving it to the stop"));
  EXPECT_EQ(c.get_node_state(node->id()), "STOPPED");
  EXPECT_FALSE(c._is_node_pending(node->id()));
  // The stop owns the node: a wipe takes it off its host.
  wipe(*node);
  EXPECT_EQ(c.get_node_state(node->id()), "DEFINED_ON_CORE");
  for (const auto& [id, host] : sims_) EXPECT_TRUE(host->domains().empty()) << id;
}

TEST_F(NodeLifecycleTest, WipeOfANodeWhoseHostDroppedItsConnection) {
  make_simulated();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "dropped"}});
  s().commit();
  // The connector host is busier, so the server lands on the other host.
  auto busy = create(lab->id(), "linux_server", "busy");
  auto node = create(lab->id(), "linux_server", "s1");
  const Counts before = counts();
  start(*busy);
  tick();
  start(*node);
  tick();
  ASSERT_EQ(node->compute_id(), worker_->id());
  auto& host = sim(*node);
  // The host goes away; the reconciliation marks its nodes DISCONNECTED.
  host.synced = false;
  host.connected = false;
  c._force_node_transition(*node, NodeState::DISCONNECTED);
  const std::size_t undefines = host.script().calls_of("node.undefine").size();
  wipe(*node);
  EXPECT_EQ(host.script().calls_of("node.undefine").size(), undefines);
  EXPECT_EQ(c.get_node_state(node->id()), "DEFINED_ON_CORE");
  EXPECT_EQ(node->deployment(), nullptr);
  EXPECT_EQ(sim(connector_).script().calls_of("clear_layer3_addresses").size(), 1U);
  // Only the busy node's identifiers are still taken.
  stop(*busy);
  wipe(*busy);
  EXPECT_EQ(counts(), before);
}

}  // namespace
}  // namespace orvek_core::controller
