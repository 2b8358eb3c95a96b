// The simulated compute host: domains follow the node handler calls, define fills the serial
// devices and the screen key, capacity answers the statistics checks, faults fail calls.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::testing::SimulatedComputeHost;
using Domain = SimulatedComputeHost::Domain;
using SimulatedHostTest = ControllerTest;

TEST_F(SimulatedHostTest, DomainsDevicesCapacityAndFaults) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto row = add_host(s, "sim-1");
  auto lab = build_lab(s, 2);
  s.commit();
  SimulatedComputeHost host(io_.get_executor(), row->id());
  host.cpu_capacity = 150;  // one and a half processors
  auto& node = *lab->nodes()[0];
  auto& other = *lab->nodes()[1];
  auto definition = nd_.get_definition("linux_server");
  models::NodeDefineParameters p(node, definition, nullptr, true);
  p.cpus = 1;
  models::NodeDefineParameters q(other, definition, nullptr, true);
  q.cpus = 1;
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(p));
  p.create_deployment(*row);
  q.create_deployment(*row);
  s.commit();
  auto& handler = host.node_handlers().get_node_handler("linux_server");
  run([&]() -> Awaitable<void> {
    co_await handler.define(p);
    co_await handler.start(node);
    co_await handler.define(q);
  });
  EXPECT_EQ(host.domain(node.id()), Domain::STARTED);
  EXPECT_EQ(host.domain(other.id()), Domain::DEFINED);
  EXPECT_EQ(host.cpus_used(), 100);
  // One processor runs: the second does not fit in the room left, though the hardware would.
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(q));
  EXPECT_FALSE(host.statistics_manager().check_sufficient_resources(q));
  EXPECT_FALSE(host.statistics_manager().check_sufficient_resources(*other.deployment(), *definition));
  s.commit();
  const auto serial_ports = definition->get_driver_sim_data_simplified().serial_ports;
  {
    auto s2 = c.db_session_cls()();
    auto stored = lab_utils::get_node(s2, node.id());
    ASSERT_NE(stored->deployment(), nullptr);
    EXPECT_TRUE(stored->deployment()->vnc_key().has_value());
    EXPECT_EQ(static_cast<std::int64_t>(stored->deployment()->serial_devices().size()), serial_ports);
    for (const auto& d : stored->deployment()->serial_devices()) EXPECT_TRUE(d->console_key().has_value());
  }
  // Faults and changes behind the controller's back.
  host.fail_next("start", 1, std::make_exception_ptr(common::LLDError("no room")));
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await handler.start(other); }), common::LLDError);
  run([&]() -> Awaitable<void> { co_await handler.start(other); });
  EXPECT_EQ(host.domain(other.id()), Domain::STARTED);
  host.drop_domain(other.id());
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await handler.restore(other); }), common::LLDError);
  run([&]() -> Awaitable<void> { co_await handler.undefine(node); });
  EXPECT_EQ(host.domain(node.id()), std::nullopt);
  EXPECT_TRUE(host.domains().empty());
  // Every handler call is still in the fake's call log.
  EXPECT_EQ(host.script().calls_of("node.start").size(), 3U);
}

}  // namespace
}  // namespace orvek_core::controller
