/*
 * Drives a CoreController through its registry, event, interface, tag, deployment and shutdown
 * operations and checks the state it keeps in memory against what it stores in each lab's event
 * log. The fixture's make() builds the controller. Most tests then open a session from it, create
 * or build a lab, and compare the events added after a remembered log size. Coroutines make
 * progress only while the fixture's io_ loop runs, so results are read after the run or from a
 * coroutine inside it. Compute hosts are fake accessors pushed straight into _computes, and
 * pktsplit is a local fake HTTP server whose reply the test can hold back.
 */
#include "orvek_core/controller/core_controller.h"

#include <gtest/gtest.h>

#include <set>

#include "orvek_core/controller/tests/fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/fake_http_server.h"

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"
#include "orvek_drivers/testing/fake_lld_accessor.h"

namespace orvek_core::controller {
namespace {

TEST_F(ControllerTest, EmptyDatabaseConstructsAndLogsTheStartupCheck) {
  // The capture has to exist before make(), because the startup check is logged while the
  // controller is being constructed.
  LogCapture cap;
  auto& c = make();
  EXPECT_TRUE(c._state_handlers.empty());
  EXPECT_TRUE(c._lab_event_trackers.empty());
  // The getter answers with a full six-octet address: the three octets of the prefix, then zeros.
  EXPECT_EQ(c.get_mac_address_oui(), "0a:1b:2c:00:00:00");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "Performing startup check",
                                "Socktty binary not present, configuration extraction disabled",
                                "Dispatcher not present", "Startup check completed"}));
  EXPECT_EQ(c.event_router.downstream_count(), 1U);
}

TEST_F(ControllerTest, RegistryWarnsOnDuplicatesAndRaisesOnMissing) {
  auto& c = make();
  LogCapture cap;
  c._create_node_state_handler("n1", NodeState::STOPPED);
  // The second registration is dropped with a warning and the first state stays. Had BOOTED won,
  // get_node_state would differ and the running count below would be 1 instead of 0.
  c._create_node_state_handler("n1", NodeState::BOOTED);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Node state handler already exists: n1"));
  EXPECT_EQ(c.get_node_state("n1"), "STOPPED");
  c._create_interface_state_handler("i1");
  c._create_link_state_handler("l1");
  EXPECT_EQ(c.get_running_node_count(), 0);
  // Lookups by an unknown id throw a type specific to the element, and the node lookup also logs
  // an error, so a caller cannot mistake a missing handler for an inactive node.
  EXPECT_THROW(c._is_node_active("zz"), common::NodeNotFound);
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing node state handler: zz"));
  EXPECT_THROW(c._get_link_state("zz"), common::LinkNotFound);
  EXPECT_FALSE(c._is_link_defined("l1"));
  c._remove_state_handler("l1");
  // Unlike the lookups, removing an id that is no longer registered does not throw; it logs an
  // error and returns. The first call logs the deletion at debug level with the handler's type.
  c._remove_state_handler("l1");
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Deleted l1 LinkStateHandler"));
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing state handler for l1"));
  // A node that has never run still gets all three keys, each with zero, so readers need no check
  // for a missing state.
  EXPECT_EQ(c._get_node_summarized_times("n1"), (Dict{{"QUEUED", 0}, {"STARTED", 0}, {"BOOTED", 0}}));
}

TEST_F(ControllerTest, NodePredicateTable) {
  auto& c = make();
  struct Row {
    NodeState s;
    bool active, wipeable, defined;
  };
  // The three predicates are independent, not complements: QUEUED satisfies none of them, and
  // DISCONNECTED can be wiped although it is neither active nor defined on core.
  for (const Row& r : {Row{NodeState::DEFINED_ON_CORE, false, false, true},
                       Row{NodeState::DISCONNECTED, false, true, false},
                       Row{NodeState::QUEUED, false, false, false},
                       Row{NodeState::STARTED, true, false, false},
                       Row{NodeState::BOOTED, true, false, false},
                       Row{NodeState::STOPPED, false, true, false}}) {
    // Each row registers a node under its state's name. The ids must differ, as a repeated id
    // would keep the first row's state, and the name also labels a failed expectation.
    std::string id(common::state_name(r.s));
    c._create_node_state_handler(id, r.s);
    EXPECT_EQ(c._is_node_active(id), r.active) << id;
    EXPECT_EQ(c._is_node_wipeable(id), r.wipeable) << id;
    EXPECT_EQ(c._is_node_defined_on_core(id), r.defined) << id;
  }
  // STARTED and BOOTED make up the two running nodes; QUEUED is not counted.
  EXPECT_EQ(c.get_running_node_count(), 2);
}

TEST_F(ControllerTest, LabStateRuleAndAnnouncements) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  // A lab with no nodes counts as DEFINED_ON_CORE, the same as a lab whose nodes are all in that
  // state.
  EXPECT_EQ(c._get_lab_state(*lab), LabState::DEFINED_ON_CORE);
  c._update_lab_state(*lab);
  // The second update finds the state unchanged and stores nothing, so the log holds one
  // STATE_CHANGED entry after the two calls. Reaching DEFINED_ON_CORE sends no telemetry either.
  c._update_lab_state(*lab);
  EXPECT_EQ(events(lab->id()), (std::vector<std::string>{"ADD LAB", "STATE_CHANGED LAB DEFINED_ON_CORE"}));
  EXPECT_TRUE(telemetry_.empty());

  struct Case {
    std::vector<NodeState> nodes;
    LabState lab;
  };
  auto def = nd_.get_definition("linux_server");
  // One busy node is enough: BOOTED next to STOPPED gives STARTED. A QUEUED node also makes its
  // lab STARTED, although _is_node_active is false for that state. A lone DISCONNECTED node gives
  // STOPPED.
  for (const Case& k : {Case{{NodeState::BOOTED, NodeState::STOPPED}, LabState::STARTED},
                        Case{{NodeState::DISCONNECTED}, LabState::STOPPED},
                        Case{{NodeState::QUEUED}, LabState::STARTED},
                        Case{{NodeState::DEFINED_ON_CORE, NodeState::DEFINED_ON_CORE}, LabState::DEFINED_ON_CORE}}) {
    auto l = c.create_lab(s, Dict{{"title", "x"}});
    for (NodeState ns : k.nodes) {
      auto n = c._create_node(s, *l, *def, Dict{{"label", "n"}});
      // The state is forced on the handler's own state machine, not through the controller's
      // transition methods. _get_lab_state still sees it because it works the lab state out from
      // the node handlers when called.
      c._get_node_state_handler(n->id()).fsm().force_transition(ns);
    }
    EXPECT_EQ(c._get_lab_state(*l), k.lab);
  }
}

TEST_F(ControllerTest, NodeStartOrderThroughTransitions) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 2);
  auto node = lab->nodes()[0];
  // Recording the lab's initial state first keeps that event out of the tail compared below.
  c._update_lab_state(*lab);
  size_t before = c._get_lab_event_tracker(lab->id()).events().size();
  c._begin_node_transition(*node, NodeState::QUEUED, true);
  c._begin_node_transition(*node, NodeState::STARTED);
  // Beginning the node's STARTED transition already puts its interfaces into a pending state; they
  // settle when the node transition completes.
  EXPECT_TRUE(c._is_interface_pending(node->interfaces()[0]->id()));
  c._complete_node_transition(*node, NodeState::STARTED);
  auto all = events(lab->id());
  std::vector<std::string> tail(all.begin() + static_cast<long>(before), all.end());
  // The lab turns STARTED as soon as its node is queued, before the node itself starts. The two
  // interface events come from the node's two interfaces and follow the node's own event.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "STATE_CHANGED NODE QUEUED", "STATE_CHANGED LAB STARTED",
                      "STATE_CHANGED NODE STARTED", "STATE_CHANGED INTERFACE STARTED",
                      "STATE_CHANGED INTERFACE STARTED"}));
  // Telemetry runs in a different order from the events: start_lab is reported before queue_node,
  // while the log has the node's QUEUED entry before the lab's STARTED entry.
  EXPECT_EQ(telemetry_, (std::vector<std::string>{"start_lab", "queue_node", "start_node"}));

  // Forcing into the held state records nothing; a real change records once.
  before = c._get_lab_event_tracker(lab->id()).events().size();
  c._force_interface_transition(*node->interfaces()[0], InterfaceState::STARTED);
  EXPECT_EQ(c._get_lab_event_tracker(lab->id()).events().size(), before);
  c._force_node_transition(*node, NodeState::DISCONNECTED);
  all = events(lab->id());
  tail.assign(all.begin() + static_cast<long>(before), all.end());
  // Both interfaces are stopped before the node is marked DISCONNECTED. No lab event follows,
  // though this lab's only node is now disconnected: forcing a node does not recompute the lab
  // state, so a caller that needs it must update the lab itself.
  EXPECT_EQ(tail, (std::vector<std::string>{"STATE_CHANGED INTERFACE STOPPED",
                                            "STATE_CHANGED INTERFACE STOPPED",
                                            "STATE_CHANGED NODE DISCONNECTED"}));
}

TEST_F(ControllerTest, RevertOfAQueuedNodeWithoutDeployment) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  c._begin_node_transition(*node, NodeState::QUEUED, true);
  // The queue entry is planted by hand, as beginning the QUEUED transition is only half of a
  // launch request. The revert has to erase it along with resetting the state, or the queue would
  // still name a node that is no longer waiting.
  c._launch_queue[node->id()] = {};
  boost::asio::co_spawn(io_, c._revert_node_transition(*node), boost::asio::detached);
  io_.run();
  // With no deployment to go back to, the node returns to DEFINED_ON_CORE, and the lab's state is
  // recomputed after it, which makes the lab's event the last one.
  EXPECT_EQ(c.get_node_state(node->id()), "DEFINED_ON_CORE");
  EXPECT_TRUE(c._launch_queue.empty());
  EXPECT_EQ(events(lab->id()).back(), "STATE_CHANGED LAB DEFINED_ON_CORE");
}

TEST_F(ControllerTest, UserMacsAreCheckedAndReserved) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  // The address is given in upper case and is stored and reserved in lower case. Without one
  // common form the duplicate check below would miss the same address written differently.
  auto i = c._create_interface(s, *lab, *node, Dict{{"label", "e0"}, {"mac_address", "0A:1B:2C:00:00:10"}});
  EXPECT_EQ(i->mac_address(), "0a:1b:2c:00:00:10");
  EXPECT_TRUE(c._unique_id.has_mac_address("0a:1b:2c:00:00:10"));
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "0a:1b:2c:00:00:10"}}),
               common::UniqueIdException);
  // Two ways to be invalid: the first address is malformed, the second is well formed but lies
  // outside the controller's 0a:1b:2c prefix. Both raise the same type.
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "0a:1b:2c:zz"}}),
               common::MACInvalid);
  EXPECT_THROW(c._create_interface(s, *lab, *node, Dict{{"label", "e1"}, {"mac_address", "52:54:00:00:00:01"}}),
               common::MACInvalid);
  // The three refused calls left nothing on the node: only e0 is there.
  EXPECT_EQ(node->interfaces().size(), 1U);
  // An explicit null is accepted and means that the interface has no address; none is generated
  // for it here.
  auto none = c._create_interface(s, *lab, *node, Dict{{"label", "e2"}, {"mac_address", nullptr}});
  EXPECT_EQ(none->mac_address(), std::nullopt);
}

// A node's removal drops the annotation of each of its tags that no other node holds, however
// the tags are spread over the others, and leaves every annotation when it had no tags.
TEST_F(ControllerTest, NodeRemovalDropsOnlyAnnotationsOfTagsNobodyElseHolds) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto def = nd_.get_definition("linux_server");
  auto tagged = [&](const std::string& label, std::vector<std::string> tags) {
    return c._create_node(s, *lab, *def, Dict{{"label", label}, {"tags", tags}});
  };
  // Collects the tags into a set, so the checks depend on which annotations exist and not on the
  // order in which they were made.
  auto annotated = [&] {
    std::set<std::string> tags;
    for (const auto& sa : lab->smart_annotations()) tags.insert(sa->tag());
    return tags;
  };
  auto a = tagged("a", {"x", "y", "w"});
  auto plain = tagged("plain", {});
  auto b = tagged("b", {"x"});
  auto d = tagged("d", {"y", "z"});
  s.commit();
  // Six tag uses across the nodes give four annotations, because x and y are each held by two
  // nodes and share one annotation.
  ASSERT_EQ(annotated(), (std::set<std::string>{"w", "x", "y", "z"}));
  c._remove_node(s, *plain);  // no tags: nothing to look for
  EXPECT_EQ(annotated(), (std::set<std::string>{"w", "x", "y", "z"}));
  c._remove_node(s, *a);  // x and y live on in b and d, w goes
  EXPECT_EQ(annotated(), (std::set<std::string>{"x", "y", "z"}));
  c._remove_node(s, *d);  // y and z are nobody's now
  EXPECT_EQ(annotated(), (std::set<std::string>{"x"}));
  c._remove_node(s, *b);
  EXPECT_TRUE(annotated().empty());
}

TEST_F(ControllerTest, NodeCreationTagsAndRemovalOrder) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto def = nd_.get_definition("linux_server");
  // An empty image_definition is treated as not given and is stored as nullopt, so later code has
  // one form of "no image" to test for.
  auto a = c._create_node(s, *lab, *def, Dict{{"label", "a"}, {"tags", {"x", "y"}}, {"image_definition", ""}});
  auto b = c._create_node(s, *lab, *def, Dict{{"label", "b"}, {"tags", {"x"}}});
  EXPECT_EQ(a->str_tags(), "x,y");
  EXPECT_EQ(a->image_definition(), std::nullopt);
  // Three tag uses but two annotations: b reuses the one that a created for x. Each annotation
  // gets its own fill colour.
  EXPECT_EQ(lab->smart_annotations().size(), 2U);
  EXPECT_NE(lab->smart_annotations()[0]->fill_color(), lab->smart_annotations()[1]->fill_color());
  EXPECT_EQ(lab->smart_annotations()[0]->z_index(), 1);
  // create_lab stores one event at index 0. Node a brings two new tags, whose annotations take
  // indexes 1 and 2, so its own event is at index 3. That event already carries the initial state
  // and boot progress.
  const auto& add_node = *c._get_lab_event_tracker(lab->id()).events()[3];
  EXPECT_EQ((*add_node.data())["state"], "DEFINED_ON_CORE");
  EXPECT_EQ((*add_node.data())["boot_progress"], "Not running");
  // An unmanaged switch takes no parameters, so creation is refused outright; the given k is not
  // silently dropped.
  EXPECT_THROW(c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"),
                              Dict{{"label", "u"}, {"parameters", {{"k", 1}}}}),
               common::CannotModifyNode);
  s.commit();
  size_t before = c._get_lab_event_tracker(lab->id()).events().size();
  c._remove_node(s, *a);
  auto all = events(lab->id());
  // Only y loses its last holder, so one annotation is removed, and its event comes before the
  // node's. The annotation for x stays because b still has that tag.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"REMOVE SMART_ANNOTATION", "REMOVE NODE"}));
  EXPECT_EQ(lab->smart_annotations().size(), 1U);
  // The shared pointer keeps the model object readable after removal, but its handler is gone, so
  // a lookup by its id throws.
  EXPECT_THROW(c._get_node_state(a->id()), common::NodeNotFound);
  // Everything was committed before the removal, so this shows that _remove_node leaves no pending
  // change in the session.
  EXPECT_FALSE(s.has_changes());
}

TEST_F(ControllerTest, RebuildFromTheDatabaseAndDuplicateUuids) {
  {
    auto& c = make();
    auto s = c.db_session_cls()();
    auto lab = build_lab(s, 2, 1);
    auto host = models::make<models::ComputeHost>();
    s.add(host);
    auto n = lab->nodes()[0];
    // The UUID, deployment and UDP port are written to the models directly, so this controller's
    // in-memory reservations do not learn of them. Whatever the next controller knows of them must
    // come from the database.
    n->set_libvirt_uuid("uuid-1");
    auto d = models::make<models::NodeDeployment>();
    d->set_compute(host);
    n->set_deployment(d);
    auto dev = models::make<models::NetworkDevice>();
    dev->set_interface(n->interfaces()[0].get());
    dev->set_src_udp_port(21000);
    dev->set_node_deployment(d.get());
    s.commit();
  }
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = lab_utils::get_all_labs(s).at(0);
  EXPECT_EQ(c._lab_event_trackers.size(), 1U);
  // Two nodes with one interface each give two node handlers and two interface handlers.
  EXPECT_EQ(c._state_handlers.size(), 4U);
  int disconnected = 0;
  for (const auto& n : lab->nodes()) disconnected += c._is_node_disconnected(n->id());
  // Only the node with a stored deployment comes back as DISCONNECTED. Its real state on the host
  // is not known yet, while the other node has nothing on any host.
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(c._unique_id.has_libvirt_uuid("uuid-1"));
  // Port 21000 belongs to the stored device and is reserved again during the rebuild, so the next
  // one handed out is 21001.
  EXPECT_EQ(c._unique_id.next_udp_port(), 21001);
  lab->nodes()[1]->set_libvirt_uuid("uuid-1");
  auto d2 = models::make<models::NodeDeployment>();
  lab->nodes()[1]->set_deployment(d2);
  s.commit();
  ctl_.reset();
  // A UUID shared by two nodes makes the constructor throw. This differs from a repeated state
  // handler, which is merely logged, since a UUID has to identify one node.
  EXPECT_THROW(make(), common::UUIDAlreadyExists);
}


// ---- start-up check, wiring of the boot progress monitor ----------------------------------------

TEST_F(ControllerTest, StartupCheckSeesSockttyAndDispatcherAndMonitorReachesTheRouter) {
  // The suffix is added to the path's text, so the stub lies next to path_ and not inside it; the
  // test removes it itself at the end.
  fs::path socktty = path_.string() + ".socktty";
  { std::ofstream(socktty) << "#!/bin/sh\n"; }
  fs::permissions(socktty, fs::perms::owner_all);
  extraction_ = std::make_unique<config_extraction::ConfigExtractionManager>(
      config_extraction::ConfigExtractionOptions{.socktty_binary = socktty});
  // A configured dispatcher counts as present until an exchange with it fails; none is made.
  boot_progress::BootProgressMonitor monitor(nd_, {.dispatcher_url = "http://[::1]:9"});
  LogCapture cap;
  // Built directly instead of through make(), so that this test's own monitor is wired in.
  // Ownership of extraction_ moves to the controller, which leaves the fixture's pointer empty.
  auto ctl = std::make_unique<CoreController>(io_.get_executor(), nd_, core_driver_, monitor, *db_,
                                              nullptr, std::move(extraction_), "0a:1b:2c");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "Performing startup check",
                                "Socktty binary present, configuration extraction enabled",
                                "Dispatcher present", "Startup check completed"}));
  EXPECT_EQ(ctl->_core_driver, &core_driver_);
  // The constructor connects the transmitter to the router; this is the route by which boot
  // progress reaches the event stream.
  EXPECT_TRUE(ctl->event_router.has_downstream(ctl->boot_progress_transmitter));
  fs::remove(socktty);
}

TEST_F(ControllerTest, MonitorCompletionsReachTheRouterAndStopAfterTheControllerEnds) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  // Without a dispatcher the node counts as booted at once: one completion, queued at the
  // router until it starts.
  asio::co_spawn(io_, monitor_.monitor_vm(*node), asio::detached);
  io_.run();
  EXPECT_EQ(c.event_router.queued(), 1U);
  // The monitor belongs to the fixture and outlives the controller, so it must not keep using the
  // router once the controller is destroyed. The second monitor_vm call below exercises that.
  ctl_.reset();
  // run() returned because the loop had no work left, which puts the io_context into its stopped
  // state. Without restart() the next run() would return at once and the second coroutine would
  // never execute.
  io_.restart();
  asio::co_spawn(io_, monitor_.monitor_vm(*node), asio::detached);
  io_.run();  // nowhere to go, and no fault
}

// ---- stop ---------------------------------------------------------------------------------------

TEST_F(ControllerTest, StopWalksConnectedHostsInOrderAndLogsFailures) {
  auto& c = make();
  std::vector<std::shared_ptr<orvek_drivers::testing::FakeLldAccessor>> fakes;
  for (const char* id : {"h1", "h2", "h3", "h4"}) {
    fakes.push_back(std::make_shared<orvek_drivers::testing::FakeLldAccessor>(io_.get_executor(), id));
    c._computes.push_back(fakes.back());
  }
  // The failure sits on the second host so that the third one shows whether stop carries on after
  // an error.
  fakes[1]->script().push_error("stop", common::RuntimeError("boom"));
  fakes[3]->connected = false;
  c.event_router.start();
  LogCapture cap;
  // asio::detached discards the coroutine's result, including an exception, so the flag is the
  // only proof that stop returned normally.
  bool done = false;
  asio::co_spawn(io_, [&]() -> Awaitable<void> {
    co_await c.stop();
    done = true;
  }, asio::detached);
  io_.run();
  ASSERT_TRUE(done);
  // h2 is included because its failing call was still made. Each connected host gets exactly one
  // stop, and h4, which is not connected, gets no call.
  for (int k : {0, 1, 2}) EXPECT_EQ(fakes[static_cast<size_t>(k)]->script().methods(),
                                    std::vector<std::string>{"stop"}) << k;
  EXPECT_TRUE(fakes[3]->script().methods().empty());
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to stop compute host h2: boom"});
  EXPECT_FALSE(c.event_router.running());
  EXPECT_TRUE(c._session.closed());
  // The registry keeps every accessor.
  EXPECT_EQ(c.get_computes().size(), 4U);
}

TEST_F(ControllerTest, StopWithoutHostsLogsNothing) {
  auto& c = make();
  LogCapture cap;
  asio::co_spawn(io_, c.stop(), asio::detached);
  io_.run();
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
  EXPECT_TRUE(c._session.closed());
}

// A DELETE to pktsplit in flight when the controller stops: stop waits for it without blocking
// the loop, and a DELETE after the stop gets a failure at once instead of reaching a released
// client.
TEST_F(ControllerTest, StopWaitsForPktsplitRequestsAndLaterOnesFailAtOnce) {
  // The handler runs on the server's side and blocks on the future, which keeps the DELETE
  // unanswered until the gate opens. A shared_future is used because the handler captures a copy,
  // and a plain future cannot be copied.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  tests::support::FakeHttpServer pktsplit;
  pktsplit.OnCall("DELETE", "/api/internal/pcap/{key}", [opened](const auto&) {
    opened.wait();
    return tests::support::FakeReply{.status = 404};
  });
  pktsplit.Start();
  // Whatever happens below, the held request is let go before the server stops.
  struct Release {
    // Locals are destroyed in reverse order, so this guard, declared after the server, runs first.
    // If an expectation or exception ended the test early, the server would otherwise be torn down
    // with its handler still blocked on the gate.
    std::promise<void>& gate;
    ~Release() {
      try {
        // On the normal path the gate is already open by now and a second set_value() throws
        // future_error. It is caught here because an exception leaving a destructor would end the
        // process.
        gate.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release{gate};
  auto& c = make();
  c.event_router.start();
  std::vector<std::string> order;
  pkg::net::ClientResult in_flight, late;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      pkg::net::ClientRequest req{.method = "DELETE", .url = pktsplit.url() + "/api/internal/pcap/k1"};
      in_flight = co_await c._session.request(std::move(req));
      order.push_back("request");
    }, asio::detached);
    // Polls until the server has seen the request, for at most about 5 seconds (1000 waits of 5
    // ms). Calling stop earlier could close the session before the request was under way, and
    // there would be nothing to wait for.
    for (int i = 0; i < 1000 && pktsplit.requests().empty(); ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(c._session.in_flight(), 1U);
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      co_await c.stop();
      order.push_back("stop");
    }, asio::detached);
    // The loop stays free while stop waits: this coroutine keeps running.
    co_await common::testing::yield_loop(20);
    EXPECT_TRUE(order.empty());
    // The session closes to new requests at the start of stop, not after the wait. That keeps the
    // number of requests to wait for from growing.
    EXPECT_TRUE(c._session.closed());
    gate.set_value();
    // Both coroutines append to order, so a size of 2 means that the held request and stop have
    // finished. The wait is bounded so that a hang fails the checks below instead of blocking the
    // run.
    for (int i = 0; i < 1000 && order.size() < 2; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    pkg::net::ClientRequest again{.method = "DELETE", .url = pktsplit.url() + "/api/internal/pcap/k2"};
    late = co_await c._session.request(std::move(again));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"request", "stop"}));
  EXPECT_TRUE(in_flight.ok()) << in_flight.error;
  // A 404 is a completed exchange, so ok() is true; it reports whether a reply arrived, not
  // whether the status is a success.
  EXPECT_EQ(in_flight.response.status, 404);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.error, HttpSession::kClosedText);
  // Still one request: the late one was refused inside the session with kClosedText and never
  // reached the server.
  EXPECT_EQ(pktsplit.requests().size(), 1U);
  EXPECT_EQ(c._session.in_flight(), 0U);
}

// ---- compute lookup -----------------------------------------------------------------------------

TEST_F(ControllerTest, ComputeLookupFirstMatchDecides) {
  auto& c = make();
  auto a = std::make_shared<orvek_drivers::testing::FakeLldAccessor>(io_.get_executor(), "h1");
  auto b = std::make_shared<orvek_drivers::testing::FakeLldAccessor>(io_.get_executor(), "h1");
  a->synced = false;
  // The reference is taken before the accessors are added and still shows two, so get_computes
  // returns the live registry and not a snapshot.
  auto& view = c.get_computes();
  c._computes.push_back(a);
  c._computes.push_back(b);
  EXPECT_EQ(view.size(), 2U);
  // Both accessors answer to h1. The lookup settles on the first and throws because it is not
  // synced; it does not go on to try b.
  EXPECT_THROW(c._get_synced_compute("h1"), common::ComputeNotSynced);
  // Passing false skips the sync check but not the search, so the same first accessor is returned.
  EXPECT_EQ(&c._get_synced_compute("h1", false), a.get());
  EXPECT_EQ(&c._get_compute("h1"), a.get());
  // An unknown id gives ComputeNotFound with either flag, so callers can tell a missing host from
  // one that is not synced.
  for (bool synced : {true, false})
    EXPECT_THROW(c._get_synced_compute("zz", synced), common::ComputeNotFound);
  EXPECT_THROW(c._get_compute("zz"), common::ComputeNotFound);
  a->synced = true;
  EXPECT_EQ(&c._get_synced_compute("h1"), a.get());
}

// ---- change events ------------------------------------------------------------------------------

TEST_F(ControllerTest, LabSettersStoreEveryCallWithOldAndNewValues) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto user = models::make<models::BuiltinUser>();
  s.add(user);
  const auto& log = c._get_lab_event_tracker(lab->id()).events();
  size_t before = log.size();
  // The title is already "t", yet this call is expected to store an event: the lab setters do not
  // compare old and new values.
  c._set_lab_title(*lab, "t");
  c._set_lab_description(*lab, "d");
  c._set_lab_notes(*lab, std::nullopt);
  // Read before the setter replaces it, since the expected previous value needs it. A lab may have
  // no owner, in which case the event holds null.
  auto* old_owner = lab->owner();
  c._set_lab_owner(*lab, user.get());
  ASSERT_EQ(log.size(), before + 4);
  struct Row {
    const char* key;
    Dict data, previous;
  };
  const Row rows[] = {{"title", "t", "t"},
                      {"description", "d", nullptr},
                      {"notes", nullptr, nullptr},
                      {"owner", user->id(), old_owner ? Dict(old_owner->id()) : Dict(nullptr)}};
  // Row k matches the k-th event after the remembered size, so the rows must stay in the order of
  // the setter calls above.
  for (size_t k = 0; k < 4; ++k) {
    const auto& e = *log[before + k];
    EXPECT_EQ(e.event_type(), LabEventType::CHANGE);
    EXPECT_EQ(e.element_type(), LabEventElementType::LAB);
    EXPECT_EQ(*e.data(), (Dict{{rows[k].key, rows[k].data}})) << rows[k].key;
    EXPECT_EQ(*e.previous(), (Dict{{rows[k].key, rows[k].previous}})) << rows[k].key;
  }
  EXPECT_EQ(lab->description(), "d");
  EXPECT_EQ(lab->owner(), user.get());
  // A lab without a tracker is left as it was.
  auto stray = models::make<models::Lab>();
  stray->set_title("x");
  // The tracker has to be found before the title is assigned; in the other order the throw would
  // leave a changed title with no event for it.
  EXPECT_THROW(c._set_lab_title(*stray, "y"), common::LabNotFound);
  EXPECT_EQ(stray->title(), "x");
}

TEST_F(ControllerTest, NodeSendersStoreOnlyRealChangesUnlessAlways) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  const auto& log = c._get_lab_event_tracker(lab->id()).events();
  size_t before = log.size();

  Dict config = configuration_files(*node);
  Dict anonymized = utils::anonymize_configuration(*node);
  // The caller passes the old values and the sender compares them with what the node holds now.
  // Nothing changed, so neither this call nor the next one stores an event.
  c._send_node_config_change_event(*node, config, anonymized);
  c._send_node_parameters_change_event(*node, node->parameters());
  EXPECT_EQ(log.size(), before);

  // The last argument forces an event although old and new are equal, so data and previous carry
  // the same configuration.
  c._send_node_config_change_event(*node, config, anonymized, true);
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ((*log.back()->data())["configuration"], (*log.back()->previous())["configuration"]);
  // The anonymised copies hold the whole anonymised dictionary, one level deeper than `data`.
  EXPECT_EQ(*log.back()->previous_anonymized(), (Dict{{"configuration", anonymized}}));
  EXPECT_EQ(*log.back()->data_anonymized(), (Dict{{"configuration", anonymized}}));

  Dict old_params = node->parameters();
  Dict changed = old_params;
  changed["extra"] = 1;
  // The node is changed first and the sender is called with the saved old value, because the new
  // value is read from the node. Calling it before the change would look like no change at all.
  node->set_parameters(changed);
  c._send_node_parameters_change_event(*node, old_params);
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(*log.back()->data(), (Dict{{"parameters", changed}}));
  EXPECT_EQ(*log.back()->previous(), (Dict{{"parameters", old_params}}));

  // This sender does not compare: null to null is stored too. The new compute_id comes from the
  // node, which has no deployment, and the previous one from the argument.
  c._send_node_compute_change_event(*node, std::nullopt);
  EXPECT_EQ(*log.back()->data(), (Dict{{"compute_id", nullptr}}));
  EXPECT_EQ(*log.back()->previous(), (Dict{{"compute_id", nullptr}}));
  c._send_node_compute_change_event(*node, "host-1");
  EXPECT_EQ(*log.back()->previous(), (Dict{{"compute_id", "host-1"}}));

  auto pool = models::make<models::ResourcePool>();
  pool->set_label("pool");
  // The second argument supplies data and the third supplies previous. A missing pool becomes a
  // null id with an empty label, and the event is stored even when both sides are the same.
  c.send_node_resource_pool_change_event(*node, nullptr, nullptr);
  EXPECT_EQ(*log.back()->data(), (Dict{{"resource_pool", nullptr}, {"resource_pool_label", ""}}));
  EXPECT_EQ(*log.back()->previous(), *log.back()->data());
  c.send_node_resource_pool_change_event(*node, nullptr, pool.get());
  EXPECT_EQ(*log.back()->previous(), (Dict{{"resource_pool", pool->id()}, {"resource_pool_label", "pool"}}));
  // Six events in all: one forced configuration, one parameter change, two compute changes and two
  // pool changes.
  EXPECT_EQ(log.size(), before + 6);
}

// ---- node configuration, image definitions ------------------------------------------------------

TEST_F(ControllerTest, SetNodeConfigurationEventsAndUnmanagedSwitch) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  auto ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "u"}});
  const auto& log = c._get_lab_event_tracker(lab->id()).events();
  size_t before = log.size();
  Dict ums_config = configuration_files(*ums);
  // An unmanaged switch has no configuration to set, so the call is ignored: no error, no change
  // and no event.
  c._set_node_configuration(*ums, "anything");
  EXPECT_EQ(configuration_files(*ums), ums_config);
  EXPECT_EQ(log.size(), before);

  Dict config = configuration_files(*node);
  // The third argument turns the event off. The call below leaves it at its default and stores an
  // event even though the configuration ends up the same.
  c._set_node_configuration(*node, nullptr, false);
  EXPECT_EQ(log.size(), before);
  c._set_node_configuration(*node, nullptr);  // the same configuration again
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back()->element_type(), LabEventElementType::NODE);
  EXPECT_EQ((*log.back()->data())["configuration"], config);

  c._set_node_configuration(*node, "hostname new\n");
  ASSERT_EQ(log.size(), before + 2);
  const auto& e = *log.back();
  EXPECT_EQ((*e.previous())["configuration"], config);
  EXPECT_NE((*e.data())["configuration"], config);
  // The anonymised previous form describes the node before the change.
  EXPECT_EQ((*e.previous_anonymized())["configuration"],
            (*log[before]->data_anonymized())["configuration"]);
}

TEST_F(ControllerTest, ValidateImageDefinitionMembership) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  // No value and an empty string both mean that no image is chosen, so there is no membership to
  // check.
  EXPECT_NO_THROW(c._validate_image_definition(*node, std::nullopt));
  EXPECT_NO_THROW(c._validate_image_definition(*node, ""));
  EXPECT_NO_THROW(c._validate_image_definition(*node, "linux-server-12"));
  // Caught by hand instead of with EXPECT_THROW because the message matters: it must name both the
  // image and the node definition.
  try {
    c._validate_image_definition(*node, "vrouter-1-0");
    ADD_FAILURE() << "no error";
  } catch (const common::ImageDefinitionNotFound& e) {
    EXPECT_STREQ(e.what(), "Image definition vrouter-1-0 does not belong to node definition linux_server");
  }
}

// ---- interfaces of a node -----------------------------------------------------------------------

TEST_F(ControllerTest, CreatingInterfacesFillsSlotsAfterTheExistingOnes) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 1);
  auto node = lab->nodes()[0];
  c._creating_interfaces(s, *node, [](node_definitions::NodeDefinitionInterfaceList& list) {
    EXPECT_EQ(list.existing_count(), 1);
    // An empty entry is completed from the definition. Slot 0 is taken by the existing eth0, so
    // this one becomes slot 1 with the label eth1.
    Dict f = Dict::object();
    list.add(f);
    Dict g{{"slot", 2}, {"label", "eth2"}};
    list.add(g);
  });
  std::vector<std::string> labels;
  for (const auto& i : node->physical_interfaces()) labels.push_back(i->label());
  EXPECT_EQ(labels, (std::vector<std::string>{"eth0", "eth1", "eth2"}));
  // Each new interface must also have a state handler; without one this lookup would fail even
  // though the row exists in the database.
  for (const auto& i : node->interfaces()) EXPECT_TRUE(c._is_interface_defined(i->id()));
  // A wrong label is refused before anything is created.
  EXPECT_THROW(c._creating_interfaces(s, *node,
                                      [](node_definitions::NodeDefinitionInterfaceList& list) {
                                        // In this definition the label follows the slot number, as
                                        // eth0 to eth2 show, so eth9 does not fit slot 4.
                                        Dict f{{"slot", 4}, {"label", "eth9"}};
                                        list.add(f);
                                      }),
               common::InvalidInterfaceParameter);
  EXPECT_EQ(node->interfaces().size(), 3U);
}

// ---- node parameters ----------------------------------------------------------------------------

TEST_F(ControllerTest, UpdateParamsAlteredWinsDefaultsOnlyFill) {
  auto node = models::make<models::Node>();
  node->set_parameters(Dict{{"a", 1}});
  const Dict defaults{{"a", 0}, {"b", 0}, {"c", 0}};
  // With false, a value the node already has wins: a stays 1 despite the given 5. The given b = 6
  // beats its default of 0, and c, found nowhere else, takes its default.
  utils::update_params(*node, Dict{{"a", 5}, {"b", 6}}, defaults, false);
  EXPECT_EQ(node->parameters(), (Dict{{"a", 1}, {"b", 6}, {"c", 0}}));
  // With true, the given values replace existing ones, so a becomes 5 and x is added. The defaults
  // still only fill gaps, which is why b stays 6 and does not drop back to 0.
  utils::update_params(*node, Dict{{"a", 5}, {"x", 7}}, defaults, true);
  EXPECT_EQ(node->parameters(), (Dict{{"a", 5}, {"b", 6}, {"c", 0}, {"x", 7}}));
}

TEST_F(ControllerTest, CreateNodeAppliesGivenParametersOverDefaults) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto def = nd_.get_definition("vswitch");
  // Stops the test if the definition's default is no longer 64, since the expectations below are
  // built on it.
  ASSERT_EQ(def->parameters(), (Dict{{"vlan_count", 64}}));
  // A given value replaces the default; an undeclared name is dropped by the definition's sync.
  auto given = c._create_node(s, *lab, *def,
                              Dict{{"label", "a"}, {"parameters", {{"vlan_count", 8}, {"zz", 1}}}});
  EXPECT_EQ(given->parameters(), (Dict{{"vlan_count", 8}}));
  auto plain = c._create_node(s, *lab, *def, Dict{{"label", "b"}});
  EXPECT_EQ(plain->parameters(), (Dict{{"vlan_count", 64}}));
}

// ---- wiping a node's controller data ------------------------------------------------------------

TEST_F(ControllerTest, WipeResyncsOnlySimulatedDeployments) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 3, 1);
  auto host = models::make<models::ComputeHost>();
  s.add(host);
  const auto& log = c._get_lab_event_tracker(lab->id()).events();
  struct Case {
    bool simulated;
    std::vector<std::string> keys;  // data keys of the CHANGE events stored, in order
  };
  // A simulated deployment also has its parameters brought back in line with the node definition,
  // which gives a second event. Otherwise only the loss of the compute host is recorded.
  const Case cases[] = {{false, {"compute_id"}}, {true, {"compute_id", "parameters"}}};
  for (size_t k = 0; k < 2; ++k) {
    auto node = lab->nodes()[k];
    auto d = models::make<models::NodeDeployment>();
    d->set_compute(host);
    d->set_is_simulated(cases[k].simulated);
    node->set_deployment(d);
    auto dev = models::make<models::NetworkDevice>();
    dev->set_interface(node->interfaces()[0].get());
    // The port is drawn from the controller's own pool, so the wipe has a real reservation to give
    // back when it drops the deployment.
    dev->set_src_udp_port(c._unique_id.next_udp_port());
    dev->set_node_deployment(d.get());
    // The node definition does not declare this name, so a resync removes it and leaves an empty
    // object; the node that is not simulated keeps it.
    node->set_parameters(Dict{{"simulator_only", true}});
    size_t before = log.size();
    c._wipe_node_controller_data(*node);
    std::vector<std::string> keys;
    for (size_t e = before; e < log.size(); ++e) keys.push_back(log[e]->data()->begin().key());
    EXPECT_EQ(keys, cases[k].keys) << k;
    EXPECT_EQ(node->deployment(), nullptr);
    // The event still names the old host although the deployment is gone afterwards, so the id has
    // to be read before the deployment is dropped.
    EXPECT_EQ(*log[before]->previous(), (Dict{{"compute_id", host->id()}}));
    const Dict kept{{"simulator_only", true}};
    EXPECT_EQ(node->parameters(), cases[k].simulated ? Dict::object() : kept);
  }
  // Both ports were handed back.
  EXPECT_EQ(c._unique_id.next_udp_port(), 21000);

  // A simulated node whose definition is gone keeps its data, with a warning.
  auto node = lab->nodes()[2];
  // Only a simulated deployment needs the definition, so the missing name matters just on this
  // path. The wipe must then warn and carry on instead of throwing.
  node->set_node_definition("gone");
  auto d = models::make<models::NodeDeployment>();
  d->set_compute(host);
  d->set_is_simulated(true);
  node->set_deployment(d);
  node->set_parameters(Dict{{"x", 1}});
  LogCapture cap;
  c._wipe_node_controller_data(*node);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Unable to sync node configuration " + node->id() +
                                              ", node definition gone is missing"));
  EXPECT_EQ(node->parameters(), (Dict{{"x", 1}}));
}

TEST_F(ControllerTest, ComputeAsDictAddsTheAccessorFlags) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = models::make<models::ComputeHost>();
  host->set_hostname("h");
  s.add(host);
  // A stored host is not enough: the flags come from its accessor, so without one the call throws
  // instead of guessing them.
  EXPECT_THROW(c.get_compute_as_dict(*host), common::ComputeNotFound);
  // The accessor is matched to the host by id, so it must be created with the stored host's id.
  auto fake = std::make_shared<orvek_drivers::testing::FakeLldAccessor>(io_.get_executor(), host->id());
  c._computes.push_back(fake);
  fake->synced = false;
  Dict d = c.get_compute_as_dict(*host);
  EXPECT_EQ(d["hostname"], "h");
  EXPECT_EQ(d["id"], host->id());
  EXPECT_EQ(d["admission_state"], "REGISTERED");
  EXPECT_EQ(d["is_connected"], true);
  EXPECT_EQ(d["is_synced"], false);
  // The flags are read from the accessor on each call, so a new dictionary shows the lost
  // connection; the earlier d is a copy and keeps its old value.
  fake->connected = false;
  EXPECT_EQ(c.get_compute_as_dict(*host)["is_connected"], false);
}

}  // namespace
}  // namespace orvek_core::controller
