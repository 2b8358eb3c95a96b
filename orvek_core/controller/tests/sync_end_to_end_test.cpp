// A lab started across three simulated hosts, then changed behind the controller's back (a lost
// domain, stray domains, a node held stopped, an unknown domain), and every host synced: the
// controller ends where the hosts are, in memory and in the file.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/sync_fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::testing::SimulatedComputeHost;
using Domain = SimulatedComputeHost::Domain;

// Every disk image reads as 1 GiB, without an image store.
class SyncOneGigImages final : public core_driver::BaseDriverAccessor {
 public:
  explicit SyncOneGigImages(node_definitions::NodeDefinitionManager& nd) : BaseDriverAccessor({}, nd) {}
  Awaitable<Dict> get_image_info(std::string name, bool) override {
    co_return Dict{{"format", "qcow2"}, {"virtual-size", std::int64_t{1} << 30}, {"filename", name}};
  }
};

class SyncEndToEndTest : public SyncTest {
 protected:
  // Hosts "sim-1" (the connector), "sim-2" and "sim-3", simulated; the capture service a fake
  // on loopback.
  void make_simulated() {
    make(false);
    ctl_->_core_driver = &images_;
    ctl_->_lld_factory = [this](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
      auto host = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
      host->connector = row.is_connector();
      host->hostname_value = row.hostname();
      sims_.push_back(host);
      return host;
    };
    s_ = std::make_unique<db::Session>(ctl_->db_session_cls()());
    for (int i = 1; i <= 3; ++i) rows_.push_back(add_host(s(), "sim-" + std::to_string(i), i == 1));
    s().commit();
    ctl_->init_computes();
    pktsplit_.On("DELETE", "/api/internal/pcap/{key}", {.status = 200});
    pktsplit_.Start();
    ctl_->_pktsplit_url = pktsplit_.url();
  }
  void TearDown() override {
    pktsplit_.Stop();
    SyncTest::TearDown();
  }
  SimulatedComputeHost& host(int i) { return *sims_.at(static_cast<std::size_t>(i - 1)); }
  const std::string& host_id(int i) { return rows_.at(static_cast<std::size_t>(i - 1))->id(); }
  std::shared_ptr<models::Node> create(models::Lab& lab, const char* definition, const char* label, int on) {
    auto node = ctl_->create_node(s(), lab.id(), definition, label, Dict::object(), true);
    node->set_pinned_compute_id(host_id(on));
    const auto& names = nd_.get_definition(definition)->physical_interface_labels();
    for (auto k = node->physical_interfaces().size(); k < 4; ++k)
      ctl_->_create_interface(s(), lab, *node, Dict{{"label", names.at(k)}, {"slot", k}});
    return node;
  }
  std::shared_ptr<models::Link> link(models::Lab& lab, models::Node& a, std::size_t slot_a,
                                     models::Node& b, std::size_t slot_b) {
    return ctl_->add_physical_link(s(), lab, *a.physical_interfaces()[slot_a], *b.physical_interfaces()[slot_b]);
  }
  std::size_t deletes_of(const std::string& key) const {
    std::size_t n = 0;
    for (const auto& r : pktsplit_.requests()) n += r.method == "DELETE" && r.path.ends_with("/" + key);
    return n;
  }
  // The methods of the host's calls that change or reconcile domains, in order.
  static std::vector<std::string> domain_calls(SimulatedComputeHost& h) {
    std::vector<std::string> out;
    for (const auto& m : h.script().methods())
      if (m == "reset_compute" || m == "sync" || m == "node.stop" || m == "node.undefine" ||
          m == "node.restore" || m.starts_with("link."))
        out.push_back(m.starts_with("link.") ? "link" : m);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  SyncOneGigImages images_{nd_};
  std::vector<std::shared_ptr<SimulatedComputeHost>> sims_;
  std::vector<std::shared_ptr<models::ComputeHost>> rows_;
  tests::support::FakeHttpServer pktsplit_{{.host = "::1"}};
  std::int64_t count_ = 0;
};

TEST_F(SyncEndToEndTest, ThreeHostsComeBackToWhatTheyHold) {
  make_simulated();
  auto lab = ctl_->create_lab(s(), Dict{{"title", "sync"}});
  s().commit();
  auto router = create(*lab, "linux_server", "router", 1);
  auto sw = create(*lab, "unmanaged_switch", "switch", 1);
  auto keeper = create(*lab, "linux_server", "keeper", 2);
  auto lost = create(*lab, "linux_server", "lost", 2);
  auto held = create(*lab, "linux_server", "held", 2);
  auto far_running = create(*lab, "linux_server", "far-running", 3);
  auto far_stopped = create(*lab, "linux_server", "far-stopped", 3);
  const std::vector<std::shared_ptr<models::Link>> links = {
      link(*lab, *router, 0, *sw, 0),          link(*lab, *router, 1, *keeper, 0),
      link(*lab, *keeper, 1, *lost, 0),        link(*lab, *keeper, 2, *held, 0),
      link(*lab, *keeper, 3, *far_running, 0), link(*lab, *far_running, 1, *far_stopped, 0),
  };
  s().commit();
  const std::vector<std::shared_ptr<models::Node>> nodes = {router, sw, keeper, lost, held, far_running, far_stopped};
  for (const auto& n : nodes)
    run([&]() -> Awaitable<void> { co_await ctl_->start_node(s(), lab->id(), n->id(), "u1"); });
  run([&]() -> Awaitable<void> { co_await ctl_->propagate_heartbeat(s(), ++count_); });
  s().commit();
  for (const auto& n : nodes) {
    ASSERT_EQ(ctl_->get_node_state(n->id()), "STARTED") << n->label();
    ASSERT_EQ(n->compute_id(), n->pinned_compute_id()) << n->label();
  }
  for (const auto& l : links) ASSERT_EQ(ctl_->get_link_state(l->id()), "STARTED");
  const auto lost_macs = [&] {
    std::vector<std::string> out;
    for (const auto& d : lost->deployment()->network_devices()) out.push_back(*d->mac_address());
    return out;
  }();
  ASSERT_FALSE(lost_macs.empty());

  // Behind the controller's back.
  host(2).drop_domain(lost->id());
  host(2).add_domain(held->id(), Domain::STOPPED);
  host(2).add_domain(far_running->id(), Domain::STARTED);
  host(2).add_domain(far_stopped->id(), Domain::STOPPED);
  const std::string unknown = "0ddba115-0000-4000-8000-00000000dead";
  host(2).add_domain(unknown, Domain::STARTED);
  std::map<std::string, std::string> keys_before;  // link id -> capture key
  for (const auto& l : links)
    if (l->link_capture_key()) keys_before[l->id()] = *l->link_capture_key();
  for (auto& h : sims_) h->script().clear_calls();

  LogCapture cap;
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(sync_host(host_id(i)), "") << "host " << i;

  // Each node where its host has it.
  struct Expect {
    std::shared_ptr<models::Node> node;
    NodeState state;
    std::optional<int> on;  // the deployment's host
  };
  for (const Expect& e : {Expect{router, NodeState::BOOTED, 1}, Expect{sw, NodeState::BOOTED, 1},
                          Expect{keeper, NodeState::BOOTED, 2}, Expect{lost, NodeState::DEFINED_ON_CORE, std::nullopt},
                          Expect{held, NodeState::STOPPED, 2}, Expect{far_running, NodeState::BOOTED, 3},
                          Expect{far_stopped, NodeState::BOOTED, 3}}) {
    SCOPED_TRACE(e.node->label());
    EXPECT_EQ(ctl_->_get_node_state(e.node->id()), e.state);
    EXPECT_EQ(e.node->compute_id(), e.on ? std::optional<std::string>(host_id(*e.on)) : std::nullopt);
  }
  // The lost node's identifiers are free again.
  for (const auto& mac : lost_macs) EXPECT_FALSE(ctl_->_unique_id.has_mac_address(mac)) << mac;
  // The strays of host 3's nodes are gone from host 2, the running one stopped first; host 3
  // still runs both; the unknown domain is left where it is.
  EXPECT_EQ(host(2).domain(far_running->id()), std::nullopt);
  EXPECT_EQ(host(2).domain(far_stopped->id()), std::nullopt);
  EXPECT_EQ(node_calls(host(2), far_running->id()), (std::vector<std::string>{"node.stop", "node.undefine"}));
  EXPECT_EQ(node_calls(host(2), far_stopped->id()), std::vector<std::string>{"node.undefine"});
  EXPECT_EQ(host(3).domain(far_running->id()), Domain::STARTED);
  EXPECT_EQ(host(3).domain(far_stopped->id()), Domain::STARTED);
  EXPECT_EQ(host(2).domain(unknown), Domain::STARTED);
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Orphan " + unknown + " on compute host " + host_id(2) +
                                           " does not belong to any lab node"));
  EXPECT_EQ(host(2).consistency.missing_nodes, std::set<std::string>{lost->id()});
  EXPECT_EQ(host(2).consistency.orphaned_vms, (std::set<std::string>{unknown, far_running->id(), far_stopped->id()}));
  // In order on each host: the report, the nodes re-attached, the strays removed, the links
  // torn down and started again, the console sync; link calls of another host's sync between.
  EXPECT_EQ(domain_calls(host(1)),
            (std::vector<std::string>{"reset_compute", "node.restore", "link", "sync", "link"}));
  // Host 2: host 1's link step first (the router's link), then its own sync: the keeper
  // re-attached, the lost node's links and domain removed, the held node's links stopped, the
  // strays in key order, its link step, its console; then host 3's link step (the far link).
  std::vector<std::string> strays = {"node.stop", "node.undefine", "node.undefine"};
  if (far_stopped->id() < far_running->id()) strays = {"node.undefine", "node.stop", "node.undefine"};
  std::vector<std::string> host2 = {"link", "reset_compute", "node.restore", "link", "node.undefine", "link"};
  host2.insert(host2.end(), strays.begin(), strays.end());
  host2.insert(host2.end(), {"link", "sync", "link"});
  // domain_calls folds repeats that follow each other: the strays' two undefines meet when the
  // running stray's key sorts first.
  host2.erase(std::unique(host2.begin(), host2.end()), host2.end());
  EXPECT_EQ(domain_calls(host(2)), host2);
  EXPECT_EQ(domain_calls(host(3)),
            (std::vector<std::string>{"link", "reset_compute", "node.restore", "link", "sync"}));

  // Links run again exactly where both ends run, on both their hosts.
  for (const auto& l : links) {
    const bool both = ctl_->_is_node_booted(l->node_a()->id()) && ctl_->_is_node_booted(l->node_b()->id());
    SCOPED_TRACE(l->node_a()->label() + " - " + l->node_b()->label());
    EXPECT_EQ(ctl_->_get_link_state(l->id()), both ? LinkState::STARTED : LinkState::DEFINED_ON_CORE);
    for (int i = 1; i <= 3; ++i) {
      const bool on_host = l->node_a()->compute_id() == host_id(i) || l->node_b()->compute_id() == host_id(i);
      EXPECT_EQ(host(i).link(l->id()).has_value(), both && on_host) << "host " << i;
    }
  }
  // Each capture key is deleted at the capture service once by every sync whose link step tore
  // its link down (twice for a link across two hosts), and once more when the node step
  // stopped or removed one of its ends (the held and the lost node). Keys stay as they were.
  const std::map<std::string, std::size_t> expected_deletes = {
      {links[0]->id(), 1}, {links[1]->id(), 2}, {links[2]->id(), 2},
      {links[3]->id(), 2}, {links[4]->id(), 2}, {links[5]->id(), 1}};
  ASSERT_EQ(keys_before.size(), links.size());
  for (const auto& [link_id, key] : keys_before) {
    EXPECT_EQ(deletes_of(key), expected_deletes.at(link_id)) << link_id;
    EXPECT_EQ(lab_utils::get_link(s(), link_id)->link_capture_key(), key);
  }

  // The file holds what memory holds.
  std::map<std::string, std::optional<std::string>> placed, capture;
  for (const auto& n : nodes) placed[n->id()] = n->compute_id();
  for (const auto& l : links) capture[l->id()] = l->link_capture_key();
  const std::size_t devices = s().all<models::NetworkDevice>().size();
  {
    db::DbHandler other(path_.string());
    auto fresh = other.db_session_cls()();
    for (const auto& [id, compute] : placed) EXPECT_EQ(lab_utils::get_node(fresh, id)->compute_id(), compute);
    for (const auto& [id, key] : capture) EXPECT_EQ(lab_utils::get_link(fresh, id)->link_capture_key(), key);
    EXPECT_EQ(fresh.all<models::NetworkDevice>().size(), devices);
  }

  // A second sync of a host while one runs is refused; the first goes on.
  auto& gate = host(2).script().gate("reset_compute");
  std::string first, second;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      co_await ctl_->enforce_state_consistency(host_id(2));
      first = "done";
    }, pkg::kit::LogFailure("first sync"));
    co_await gate.wait_arrived(1);
    try {
      co_await ctl_->enforce_state_consistency(host_id(2));
    } catch (const common::ComputeNotReady& e) {
      second = e.compute_id().value_or("");
    }
    gate.open();
    co_await common::testing::yield_loop(50);
  });
  EXPECT_EQ(second, host_id(2));
  EXPECT_EQ(first, "done");
}

}  // namespace
}  // namespace orvek_core::controller
