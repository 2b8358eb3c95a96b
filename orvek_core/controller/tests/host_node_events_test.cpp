// A node stopping on its simulated compute host, reported as the host reports it: the event goes
// through the controller's router to its event handling, which stops the node. The same report
// from a host that does not run the node changes nothing.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using namespace std::chrono_literals;
using orvek_drivers::testing::SimulatedComputeHost;
using Domain = SimulatedComputeHost::Domain;

class HostNodeEventsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    LldFactory factory = [this](const models::ComputeHost& row) {
      auto host = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
      host->connector = row.is_connector();
      hosts_[row.hostname()] = host;
      return host;
    };
    ctl_ = std::make_unique<CoreController>(io_.get_executor(), nd_, core_driver_, monitor_, *db_,
                                            std::move(factory), absent_socktty_extraction(), "0a:1b:2c");
    auto s = ctl_->db_session_cls()();
    add_host(s, "compute-1", true);
    add_host(s, "compute-2");
    s.commit();
    ctl_->init_computes();
  }
  void TearDown() override {
    if (ctl_) {
      bool stopped = false;
      asio::co_spawn(io_, ctl_->stop(), [&](std::exception_ptr) { stopped = true; });
      io_.restart();
      for (int i = 0; i < 100 && !stopped; ++i) io_.run_for(20ms);
      EXPECT_TRUE(stopped);
    }
    ControllerTest::TearDown();
  }
  // A change made on the host itself while the router runs (the loop never goes idle then),
  // and the loop run on until the router has handed on what it queued and the handling is done.
  void on_host(Awaitable<void> change) {
    bool done = false;
    asio::co_spawn(io_, std::move(change), [&](std::exception_ptr e) {
      done = true;
      EXPECT_FALSE(e);
    });
    io_.restart();
    for (int i = 0; i < 100 && !done; ++i) io_.run_for(20ms);
    ASSERT_TRUE(done);
    for (int i = 0; i < 10; ++i) io_.run_for(20ms);
    ASSERT_EQ(ctl_->event_router.queued(), 0U);
  }

  // The node defined and running on compute-1, BOOTED on the controller, all of it committed.
  void boot_on_compute_1(db::Session& s, models::Node& node) {
    auto& host = *hosts_.at("compute-1");
    models::NodeDefineParameters p(node, nd_.get_definition("linux_server"), nullptr, true);
    p.create_deployment(*lab_utils::get_compute(s, host.id()));
    s.commit();
    auto& handler = host.node_handlers().get_node_handler("linux_server");
    run([&]() -> Awaitable<void> {
      co_await handler.define(p);
      co_await handler.start(node);
    });
    ctl_->_force_node_transition(node, NodeState::BOOTED);
    s.commit();
  }
  // The host's transmitter emits `event` as it stands, whatever host the event names.
  static Awaitable<void> emit_from(SimulatedComputeHost& host, common::LldNodeEvent event) {
    host.event_transmitter().emit(std::move(event));
    co_return;
  }

  std::map<std::string, std::shared_ptr<SimulatedComputeHost>> hosts_;
};

TEST_F(HostNodeEventsTest, StoppedOnItsHostIsStoppedAndAForeignReportIsIgnored) {
  auto& c = *ctl_;
  auto& runs = *hosts_.at("compute-1");
  auto& other = *hosts_.at("compute-2");
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 2);
  auto& node = *lab->nodes()[0];
  auto& bystander = *lab->nodes()[1];
  auto definition = nd_.get_definition("linux_server");
  auto row = lab_utils::get_compute(s, runs.id());
  models::NodeDefineParameters p(node, definition, nullptr, true);
  models::NodeDefineParameters q(bystander, definition, nullptr, true);
  p.create_deployment(*row);
  q.create_deployment(*row);
  s.commit();
  auto& handler = runs.node_handlers().get_node_handler("linux_server");
  run([&]() -> Awaitable<void> {
    co_await handler.define(p);
    co_await handler.start(node);
    co_await handler.define(q);
    co_await handler.start(bystander);
  });
  c._force_node_transition(node, NodeState::BOOTED);
  c._force_node_transition(bystander, NodeState::BOOTED);
  s.commit();
  c.event_router.start();
  LogCapture cap;

  // A host that holds a stale domain of the node reports it stopped: the node runs on
  // compute-1, so nothing is done and neither host is asked to stop anything.
  other.send_node_events = true;
  other.add_domain(node.id(), Domain::STARTED);
  auto& other_handler = other.node_handlers().get_node_handler("linux_server");
  on_host(other_handler.stop(node));
  EXPECT_EQ(c.get_node_state(node.id()), "BOOTED");
  EXPECT_EQ(runs.script().calls_of("node.stop").size(), 0U);
  EXPECT_EQ(runs.domain(node.id()), Domain::STARTED);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Ignoring NodeEvent STOPPED from " + other.id() +
                                             " for node " + node.id() + " on " + runs.id()));

  // The node stops on the host that runs it: the controller follows, stops it on that host
  // and records it STOPPED; the other node on the same host is untouched.
  runs.send_node_events = true;
  on_host(handler.stop(node));
  EXPECT_EQ(c.get_node_state(node.id()), "STOPPED");
  EXPECT_EQ(c.get_node_state(bystander.id()), "BOOTED");
  EXPECT_EQ(runs.domain(node.id()), Domain::STOPPED);
  EXPECT_EQ(runs.domain(bystander.id()), Domain::STARTED);
  // The host's own stop and the controller's.
  EXPECT_EQ(runs.script().calls_of("node.stop").size(), 2U);
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Handling unexpected STOPPED event " + node.id()));

  // The controller's own stop, echoed back by the host, is expected and asks for nothing more.
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Ignoring expected STOPPED event " + node.id()));
}

// A host's transmitter that names another host as the sender: the claim is refused before the
// node is even looked up, whatever the claimed host runs. The same report through the named
// host's own transmitter is acted on.
TEST_F(HostNodeEventsTest, AReportIsTakenOnlyFromTheHostItNames) {
  auto& c = *ctl_;
  auto& runs = *hosts_.at("compute-1");
  auto& other = *hosts_.at("compute-2");
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  auto& node = *lab->nodes()[0];
  boot_on_compute_1(s, node);
  c.event_router.start();

  struct Case {
    const char* name;
    SimulatedComputeHost* through;  // whose transmitter carries the report
    std::string state_after;
    std::size_t stops_after;  // node.stop calls on compute-1 so far
  };
  const Case cases[] = {
      {"compute-2 claims to be compute-1: refused", &other, "BOOTED", 0},
      {"compute-1 itself: the node is stopped", &runs, "STOPPED", 1},
  };
  for (const Case& k : cases) {
    LogCapture cap;
    const std::string source = "lld:" + k.through->id();
    on_host(emit_from(*k.through, common::LldNodeEvent(runs.id(), common::NodeEventTypes::STOPPED,
                                                       node.id())));
    EXPECT_EQ(c.get_node_state(node.id()), k.state_after) << k.name;
    EXPECT_EQ(runs.script().calls_of("node.stop").size(), k.stops_after) << k.name;
    EXPECT_EQ(runs.domain(node.id()), k.stops_after > 0 ? Domain::STOPPED : Domain::STARTED)
        << k.name;
    EXPECT_EQ(cap.has(LogLevel::kWarning, "Refusing NodeEvent STOPPED claiming host " + runs.id() +
                                              " sent through " + source),
              k.through != &runs)
        << k.name;
  }
}

// The stop a host's report causes gives the node's resource pool back; the event's own session
// carries that release, so it must reach the database file, not only the objects in memory.
TEST_F(HostNodeEventsTest, AStopTheHostReportsReleasesThePoolInTheFile) {
  auto& c = *ctl_;
  auto& runs = *hosts_.at("compute-1");
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  auto& node = *lab->nodes()[0];
  auto pool = models::make<models::ResourcePool>();
  pool->set_label("team");
  s.add(pool);
  boot_on_compute_1(s, node);
  node.deployment()->set_resource_pool(pool.get());
  s.commit();
  c.event_router.start();

  runs.send_node_events = true;
  on_host(runs.node_handlers().get_node_handler("linux_server").stop(node));
  EXPECT_EQ(c.get_node_state(node.id()), "STOPPED");
  ASSERT_NE(node.deployment(), nullptr);
  EXPECT_EQ(node.deployment()->resource_pool(), nullptr);
  db::DbHandler reopened(path_.string());
  auto fresh = reopened.db_session_cls()();
  auto stored = fresh.get<models::Node>(node.id());
  ASSERT_TRUE(stored && stored->deployment());
  EXPECT_EQ(stored->deployment()->resource_pool(), nullptr);
  // The pool itself stays: only the node's hold on it goes.
  EXPECT_TRUE(fresh.get<models::ResourcePool>(pool->id()));
}

}  // namespace
}  // namespace orvek_core::controller
