// The simulated compute host: domains follow the node handler calls, define fills the serial
// devices and the screen key, capacity answers the statistics checks, faults fail calls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::testing::SimulatedComputeHost;
using Domain = SimulatedComputeHost::Domain;
using SimulatedHostTest = ControllerTest;

// Takes two nodes of one processor each through define, start, stop and undefine on a host with
// room for one and a half, checking the host's use after each step.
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
  // One processor counts as 100 in the host's units, so each node alone fits into 150 and both
  // together, at 200, do not.
  p.cpus = 1;
  models::NodeDefineParameters q(other, definition, nullptr, true);
  q.cpus = 1;
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(p));
  // Both deployments exist before define is called, since define writes the screen key and the
  // serial devices into them.
  p.create_deployment(*row);
  q.create_deployment(*row);
  s.commit();
  auto& handler = host.node_handlers().get_node_handler("linux_server");
  // The second node is defined but not started, which leaves one domain in each of the two states
  // for the checks below.
  run([&]() -> Awaitable<void> {
    co_await handler.define(p);
    co_await handler.start(node);
    co_await handler.define(q);
  });
  EXPECT_EQ(host.domain(node.id()), Domain::STARTED);
  EXPECT_EQ(host.domain(other.id()), Domain::DEFINED);
  // Only the started domain counts; the defined one reserves no processor.
  EXPECT_EQ(host.cpus_used(), 100);
  // One processor runs: the second does not fit in the room left, though the hardware would.
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(q));
  // Unlike the hardware check, this one adds what is in use: 100 + 100 is more than 150. The
  // second form, taking the stored deployment, must agree.
  EXPECT_FALSE(host.statistics_manager().check_sufficient_resources(q));
  EXPECT_FALSE(host.statistics_manager().check_sufficient_resources(*other.deployment(), *definition));
  s.commit();
  const auto serial_ports = definition->get_driver_sim_data_simplified().serial_ports;
  {
    // A second session reads the rows back, so the keys are shown to be stored and not just set on
    // the objects that define was given.
    auto s2 = c.db_session_cls()();
    auto stored = lab_utils::get_node(s2, node.id());
    ASSERT_NE(stored->deployment(), nullptr);
    EXPECT_TRUE(stored->deployment()->vnc_key().has_value());
    EXPECT_EQ(static_cast<std::int64_t>(stored->deployment()->serial_devices().size()), serial_ports);
    for (const auto& d : stored->deployment()->serial_devices()) EXPECT_TRUE(d->console_key().has_value());
  }
  // Faults and changes behind the controller's back.
  host.fail_next("start", 1, std::make_exception_ptr(common::LLDError("no room")));
  // The fault was set for one call, so this start fails and the same call on the next line
  // succeeds.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await handler.start(other); }), common::LLDError);
  run([&]() -> Awaitable<void> { co_await handler.start(other); });
  EXPECT_EQ(host.domain(other.id()), Domain::STARTED);
  // The use of 200 is above the capacity of 150: starting a domain does not check for room. That
  // is left to the statistics checks, which a caller must ask first.
  EXPECT_EQ(host.cpus_used(), 200);
  // The use follows the domains however they change: a dropped one and an undefined one use
  // nothing, a stopped one keeps only its disk.
  host.drop_domain(other.id());
  EXPECT_EQ(host.cpus_used(), 100);
  // The dropped domain is unknown to the host, so there is nothing to restore, although the
  // controller's node and deployment still exist.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await handler.restore(other); }), common::LLDError);
  run([&]() -> Awaitable<void> { co_await handler.stop(node); });
  EXPECT_EQ(host.cpus_used(), 0);
  EXPECT_EQ(host.ram_used(), 0);
  // Started again after the stop, so that undefine is tried on a running domain and has processor,
  // memory and disk use to give back.
  run([&]() -> Awaitable<void> { co_await handler.start(node); });
  EXPECT_EQ(host.cpus_used(), 100);
  run([&]() -> Awaitable<void> { co_await handler.undefine(node); });
  EXPECT_EQ(host.cpus_used(), 0);
  EXPECT_EQ(host.ram_used(), 0);
  EXPECT_EQ(host.disk_used(), 0);
  EXPECT_EQ(host.domain(node.id()), std::nullopt);
  EXPECT_TRUE(host.domains().empty());
  // Every handler call is still in the fake's call log.
  EXPECT_EQ(host.script().calls_of("node.start").size(), 4U);
}

// Uses a server and an unmanaged switch together, because the host holds the switch under a
// different name than its node id. The event list collected from the start is compared as a whole
// at the end, so an extra node event from any step between fails the test.
TEST_F(SimulatedHostTest, InterfacesLinksResetFlagsAndNodeEvents) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto row = add_host(s, "sim-1");
  auto lab = build_lab(s, 1, 2);
  auto ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "sw"}});
  s.commit();
  SimulatedComputeHost host(io_.get_executor(), row->id());
  host.send_node_events = true;
  std::vector<std::string> events;
  // Keeps only node events and turns each into one line of source, type and node id, so order and
  // content can be compared as plain text.
  host.event_transmitter().add_listener([&](const std::string& source, const common::EventPtr& e) {
    if (auto* n = dynamic_cast<const common::LldNodeEvent*>(e.get()))
      events.push_back(source + " " + std::string(common::enum_name(n->event_type)) + " " + n->node_id);
  });
  auto& node = *lab->nodes()[0];
  auto server = nd_.get_definition("linux_server");
  models::NodeDefineParameters p(node, server, nullptr, true);
  p.boot_disk_size = 16;
  models::NodeDefineParameters q(*ums, nd_.get_definition("unmanaged_switch"), nullptr, false);
  p.create_deployment(*row);
  q.create_deployment(*row);
  auto& handler = host.node_handlers().get_node_handler("linux_server");
  auto& switch_handler = host.node_handlers().get_node_handler("unmanaged_switch");
  using I = InterfaceState;
  run([&]() -> Awaitable<void> {
    co_await handler.define(p);
    co_await switch_handler.define(q);
  });
  // The switch is known to the host by a short bridge id derived from its node id. Events and
  // reset reports use that key, while a server keeps its node id.
  const std::string ums_key = orvek_drivers::short_bridge_id(ums->id());
  EXPECT_EQ(host.host_node_key(ums->id()), ums_key);
  EXPECT_EQ(host.host_node_key(node.id()), node.id());
  EXPECT_EQ(host.interface_states(node.id()), (std::vector<I>{I::STOPPED, I::STOPPED}));
  auto& second = *node.physical_interfaces()[1];
  run([&]() -> Awaitable<void> {
    co_await handler.start(node);
    // Stopping one interface of a running node leaves the other started; the order in the result
    // follows the node's interfaces.
    co_await handler.set_interface_state(node, second, I::STOPPED);
  });
  std::vector<I> states;
  run([&]() -> Awaitable<void> { states = co_await host.get_interface_states(node.id(), true); });
  EXPECT_EQ(states, (std::vector<I>{I::STARTED, I::STOPPED}));
  // One call is logged, though the states were read twice: the direct interface_states() above
  // looks at the host without counting as a driver call.
  EXPECT_EQ(host.script().calls_of("get_interface_states").size(), 1U);

  // Disk: the defined server holds its 16 GB whether it runs or not.
  EXPECT_EQ(host.disk_used(), 16);
  // Against 20 in total, a disk of 8 passes the hardware check but not the resource check, as 16 +
  // 8 = 24. A disk of 4 brings the sum to exactly 20, which still fits.
  host.disk_capacity = 20;
  models::NodeDefineParameters r(node, server, nullptr, true);
  r.boot_disk_size = 8;
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(r));
  EXPECT_FALSE(host.statistics_manager().check_sufficient_resources(r));
  r.boot_disk_size = 4;
  EXPECT_TRUE(host.statistics_manager().check_sufficient_resources(r));

  // Links follow the link handler; an undefined link does not start.
  auto link = models::make<models::Link>();
  // Never defined on the host, so that starting it can be refused below.
  auto other = models::make<models::Link>();
  auto& links = host.link_handler();
  run([&]() -> Awaitable<void> {
    co_await links.define(*link, std::nullopt);
    co_await links.start(*link);
  });
  EXPECT_EQ(host.link(link->id()), SimulatedComputeHost::Link::STARTED);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await links.start(*other); }), common::LLDError);
  host.fail_next("link.stop", 1, std::make_exception_ptr(common::LLDError("busy")));
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await links.stop(*link); }), common::LLDError);
  // A stop that failed leaves the link as it was. A caller must not take it for stopped after the
  // error.
  EXPECT_EQ(host.link(link->id()), SimulatedComputeHost::Link::STARTED);
  // Counts the successful start and the refused one.
  EXPECT_EQ(host.script().calls_of("link.start").size(), 2U);

  // A reset reports what the host holds, by its own names, and forgets the links.
  orvek_drivers::NodeStateReport report;
  run([&]() -> Awaitable<void> { report = co_await host.reset_compute(); });
  // A running domain is reported as BOOTED and one that is defined but not running as STOPPED. The
  // switch appears under its short key, so a reader of the report has to map that key back to the
  // node.
  EXPECT_EQ(report, (orvek_drivers::NodeStateReport{{node.id(), NodeState::BOOTED}, {ums_key, NodeState::STOPPED}}));
  EXPECT_TRUE(host.links().empty());
  host.fail_next("reset_compute", 1, std::make_exception_ptr(common::LLDConnectionError("gone")));
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await host.reset_compute(); }), common::LLDConnectionError);

  // Flags and their reasons together.
  host.refuse_nodes("is full");
  host.refuse_connectors("has no bridges");
  EXPECT_FALSE(host.can_start_nodes());
  // The flag and its reason are set by one call and cleared by one call, so a reason never remains
  // after the host accepts nodes again.
  EXPECT_EQ(host.node_start_error(), "is full");
  EXPECT_FALSE(host.can_start_connectors());
  EXPECT_EQ(host.connector_start_error(), "has no bridges");
  host.accept_nodes();
  host.accept_connectors();
  EXPECT_TRUE(host.can_start_nodes() && host.can_start_connectors());
  EXPECT_EQ(host.node_start_error(), std::nullopt);

  // The reset above dropped the links but kept the domains, so the server can still be stopped and
  // the switch undefined.
  run([&]() -> Awaitable<void> {
    co_await handler.stop(node);
    co_await switch_handler.undefine(*ums);
    co_await switch_handler.undefine(*ums);  // nothing held: nothing reported
  });
  EXPECT_EQ(host.interface_states(node.id()), (std::vector<I>{I::STOPPED, I::STOPPED}));
  const std::string src = "lld:" + row->id() + " ";
  // Five events in the order of the calls. The interface change, the link calls, the reset and the
  // second undefine add none.
  EXPECT_EQ(events, (std::vector<std::string>{src + "DEFINED " + node.id(), src + "DEFINED " + ums_key,
                                              src + "STARTED " + node.id(), src + "STOPPED " + node.id(),
                                              src + "UNDEFINED " + ums_key}));
  // Changes behind the controller's back are not reported.
  host.drop_domain(node.id());
  EXPECT_EQ(events.size(), 5U);
}

// What the service's mock mode uses: node operations take their time, capacity and statistics
// come from a processor count and GiB, captures are refused, the console history comes from
// the given source, and a host that runs for days keeps no call log.
TEST_F(SimulatedHostTest, MockModeDelaysResourcesCapturesAndHistory) {
  // The host is set up as for a long run, with a delay on node operations, resources given as
  // plain numbers and the call log turned off. The test then checks each setting by its effect.
  auto& c = make();
  auto s = c.db_session_cls()();
  auto row = add_host(s, "sim-1");
  auto lab = build_lab(s, 1);
  s.commit();
  SimulatedComputeHost host(io_.get_executor(), row->id());
  host.operation_delay = std::chrono::milliseconds(300);
  // Two processors and one GiB; the memory total is reported in bytes, hence the shift by 30
  // below.
  host.set_resources(2, 1);
  host.script().set_recording(false);
  EXPECT_EQ(host.statistics_manager().system_stats().cpu.count, 2);
  EXPECT_EQ(host.statistics_manager().system_stats().memory.total, std::int64_t{1} << 30);
  auto& node = *lab->nodes()[0];
  auto definition = nd_.get_definition("linux_server");
  models::NodeDefineParameters big(node, definition, nullptr, true);
  // Three processors exceed the two present, so the hardware check fails whatever is in use. The
  // request for exactly two further down passes.
  big.cpus = 3;
  EXPECT_FALSE(host.statistics_manager().check_sufficient_hardware(big));
  models::NodeDefineParameters p(node, definition, nullptr, true);
  p.cpus = 2;
  p.ram = 1024;
  EXPECT_TRUE(host.statistics_manager().check_sufficient_hardware(p));
  p.create_deployment(*row);
  s.commit();

  // A define is still under way well before its delay has passed.
  auto& handler = host.node_handlers().get_node_handler("linux_server");
  bool defined = false;
  // Spawned directly instead of through run(), because the test has to look at the host while the
  // define is still waiting. The coroutine uses p and defined by reference; both stay alive until
  // the loop below has seen it finish.
  asio::co_spawn(io_, [&]() -> Awaitable<void> {
    co_await handler.define(p);
    defined = true;
  }, [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // this restart.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(defined);
  // The domain appears when the delay is over and not when the call is made.
  EXPECT_EQ(host.domain(node.id()), std::nullopt);
  // Waits in steps of 20 ms, at most 100 of them or about two seconds, and ends as soon as the
  // define is done. A slow machine thus gets time beyond the 300 ms without a fixed sleep.
  for (int i = 0; i < 100 && !defined; ++i) io_.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(defined);
  EXPECT_EQ(host.domain(node.id()), Domain::DEFINED);
  // Empty although a define has run, because recording was turned off before the first call.
  EXPECT_TRUE(host.script().calls().empty());

  // Until refused, captures answer as the fake's script says.
  EXPECT_NO_THROW(run([&]() -> Awaitable<void> { co_await host.start_link_capture("l1", "k1", "", 10, 10); }));
  host.refuse_captures("captures are not simulated");
  // Both ways of starting a capture must be refused, each with the given text as the whole
  // message.
  for (auto op : {0, 1}) {
    try {
      run([&]() -> Awaitable<void> {
        if (op == 0) co_await host.start_link_capture("l1", "k1", "", 10, 10);
        else co_await host.start_link_pcapmux("k1");
      });
      ADD_FAILURE() << "capture " << op << " not refused";
    } catch (const common::NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), "captures are not simulated");
    }
  }

  std::vector<std::pair<std::string, std::int64_t>> asked;
  // The source receives the key and the line count unchanged, and its return value becomes the
  // history. The list of what was asked shows that it was called once.
  host.console_history_source = [&](const std::string& key, std::int64_t lines) {
    asked.emplace_back(key, lines);
    return std::string("login: ");
  };
  std::string history;
  run([&]() -> Awaitable<void> { history = co_await host.console_history("k2", 5); });
  EXPECT_EQ(history, "login: ");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::int64_t>>{{"k2", 5}}));
}

}  // namespace
}  // namespace orvek_core::controller
