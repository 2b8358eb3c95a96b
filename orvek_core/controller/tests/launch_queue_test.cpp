// Start requests, the launch queue in request order, its walk and the waiting-time check.
#include <gtest/gtest.h>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using LaunchQueueTest = ControllerTest;

std::vector<std::string> queued_ids(const CoreController& c) { return c._launch_queue.ids(); }

// Starts with the level instead of the node id: these tests watch a single node and need to tell a
// warning, which leaves it queued, from an error, which ends its request.
std::vector<std::string> node_errors(const std::vector<common::EventPtr>& sent) {
  std::vector<std::string> out;
  for (const auto& e : sent)
    if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()))
      out.push_back(n->level + " " + n->error + ": " + n->message);
  return out;
}

TEST(LaunchQueueContainer, KeepsRequestOrderThroughAddsAndRemovals) {
  LaunchQueue q;
  // The ids are added out of alphabetical order, so a container that sorted its keys would fail
  // the order checks below.
  for (const char* id : {"c", "a", "d", "b"}) EXPECT_TRUE(q.add(id, {std::string("u-") + id, 0}));
  // A refused add changes neither user nor duration. Otherwise a repeated request would reset the
  // time a node has already waited.
  EXPECT_FALSE(q.add("a", {"other", 5}));  // already there: unchanged
  EXPECT_EQ(q.find("a")->user_id, "u-a");
  EXPECT_EQ(q.find("a")->duration, 0);
  EXPECT_EQ(q.erase("d"), 1U);
  EXPECT_EQ(q.erase("d"), 0U);
  // Indexing with an unknown id creates a default entry at the end, whereas find returns null for
  // one.
  q["e"].duration = 3;  // appended
  EXPECT_EQ(q.ids(), (std::vector<std::string>{"c", "a", "b", "e"}));
  EXPECT_TRUE(q.add("d", {}));  // re-added after removal: at the end
  // The old place of "d" between "a" and "b" is not remembered: a node that leaves the queue and
  // returns waits behind the others.
  EXPECT_EQ(q.ids(), (std::vector<std::string>{"c", "a", "b", "e", "d"}));
  EXPECT_EQ(q.find("missing"), nullptr);
  EXPECT_EQ(q.size(), 5U);
}

TEST_F(LaunchQueueTest, StartRequestsTable) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 3);
  auto other = build_lab(s, 1);
  auto host = add_host(s, "compute-1");
  s.commit();
  auto& running = *lab->nodes()[0];
  auto& disconnected = *lab->nodes()[1];
  auto& queued = *lab->nodes()[2];
  // The running node is taken through the regular transitions, and the queue is then cleared so
  // that the emptiness check further down sees just what the requests below add.
  c._begin_node_transition(running, NodeState::QUEUED, true);
  c._begin_node_transition(running, NodeState::STARTED);
  c._complete_node_transition(running, NodeState::STARTED);
  c._launch_queue.clear();
  deploy(disconnected, host);
  // The node is deployed on compute-1 but cut off from it, so a start request has to be refused
  // with an error that names the host.
  c._force_node_transition(disconnected, NodeState::DISCONNECTED);

  LogCapture cap;
  run([&]() -> Awaitable<void> {
    // Starting a running node is no error: the call returns normally, leaves a debug line and
    // changes nothing.
    co_await c.start_node(s, lab->id(), running.id(), "u1");
    EXPECT_TRUE(cap.has(LogLevel::kDebug, "Not starting already running node " + running.id()));
    EXPECT_EQ(c.get_node_state(running.id()), "STARTED");

    try {
      co_await c.start_node(s, lab->id(), disconnected.id(), "u1");
      // Reached when the call did not throw. An exception of another type is not caught here and
      // fails the test by leaving the coroutine.
      ADD_FAILURE() << "disconnected node queued";
    } catch (const common::ComputeNotSynced& e) {
      EXPECT_NE(std::string(e.what()).find(host->id()), std::string::npos) << e.what();
    }
    try {
      co_await c.start_node(s, lab->id(), "no-such-node", "u1");
      ADD_FAILURE() << "unknown node queued";
    } catch (const common::NodeNotFound&) {
    }
    // Rights were checked on the lab of the request: a node of another lab is not found there.
    try {
      co_await c.start_node(s, lab->id(), other->nodes()[0]->id(), "u1");
      ADD_FAILURE() << "node of another lab queued";
    } catch (const common::NodeNotFound&) {
    }
    // The request for the running node and the three refused ones left no entry behind.
    EXPECT_TRUE(c._launch_queue.empty());

    co_await c.start_node(s, lab->id(), queued.id(), "u1");
    // The 7 is a mark: if the second request, by u2, replaced the entry, both the duration and the
    // user would show it.
    c._launch_queue.find(queued.id())->duration = 7;
    co_await c.start_node(s, lab->id(), queued.id(), "u2");
  });
  EXPECT_EQ(c.get_node_state(queued.id()), "QUEUED");
  EXPECT_EQ(c.get_node_state(other->nodes()[0]->id()), "DEFINED_ON_CORE");
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Added node " + queued.id() + " to launch queue by user u1"));
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Node " + queued.id() + " is already in launch queue"));
  // Asserted, not just expected, because the lines below use the result of find, which is null for
  // a missing id.
  ASSERT_EQ(queued_ids(c), (std::vector<std::string>{queued.id()}));
  EXPECT_EQ(c._launch_queue.find(queued.id())->user_id, "u1");
  EXPECT_EQ(c._launch_queue.find(queued.id())->duration, 7);
}

TEST_F(LaunchQueueTest, WalkFollowsRequestOrderAndDropsStaleEntries) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 4);
  s.commit();
  // Node ids are random: request them in the reverse of their sorted order.
  std::vector<std::shared_ptr<models::Node>> nodes = lab->nodes();
  // The lab's list is copied before sorting, and the references below point into that copy. With
  // ids in descending order, a queue ordered by id would walk them backwards.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->id() > b->id(); });
  const auto& a = nodes[0];
  const auto& b = nodes[1];
  const auto& gone = nodes[2];
  const auto& d = nodes[3];
  run([&]() -> Awaitable<void> {
    for (const auto& n : nodes) co_await c.start_node(s, lab->id(), n->id(), "u1");
  });
  ASSERT_EQ(queued_ids(c), (std::vector<std::string>{a->id(), b->id(), gone->id(), d->id()}));
  // The row of one queued node disappears behind the queue's back.
  c._remove_node(s, *gone);
  s.commit();
  // Makes sure the id is in the queue although its row is gone. If the removal had already dropped
  // the entry, it is appended at the end, which does not change the expected walk.
  c._launch_queue.add(gone->id(), {});

  LogCapture cap;
  std::vector<std::string> walked;
  run([&]() -> Awaitable<void> {
    auto walk = c._get_nodes_in_queue(s);
    // The walk hands out one node per call, so the queue can change between two calls, as it does
    // below.
    auto first = walk.next();
    walked.push_back(first->id());
    // B is stopped while A is handled: its revert takes it out of the queue already.
    auto b_row = lab_utils::get_node(s, b->id());
    // The revert drops b from the queue, yet the walk still comes to b's id later. It then finds
    // the node not QUEUED, and its own attempt to remove the entry leaves the warning checked
    // below.
    co_await c._revert_node_transition(*b_row);
    while (auto n = walk.next()) walked.push_back(n->id());
  });
  // Of the four requests a and d come out; b is skipped for its state and gone for its missing
  // row.
  EXPECT_EQ(walked, (std::vector<std::string>{a->id(), d->id()}));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + b->id() + " was in launch queue but not QUEUED"));
  EXPECT_TRUE(cap.has(LogLevel::kWarning,
                      "Unable to find node " + b->id() + " to remove from launch queue"));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + gone->id() + " was in launch queue but not found"));
  // Nodes handed out by the walk stay queued. Taking them off is left to whoever handles them.
  EXPECT_EQ(queued_ids(c), (std::vector<std::string>{a->id(), d->id()}));
}

TEST_F(LaunchQueueTest, QueuedTimeWarnsAtTheIntervalAndGivesUpAtTheLimit) {
  // The settings are shared by the whole process, so the old ones are kept and put back at the end
  // for the tests that follow.
  const common::Settings saved = common::settings();
  common::Settings settings = saved;
  settings.warning_threshold = 2;  // warnings every 12 visits
  settings.node_queued_max_time = 24;
  common::set_settings(settings);
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  auto& node = *lab->nodes()[0];
  struct Case {
    std::int64_t duration;
    std::vector<std::string> events;
    const char* state;
  };
  // 11 is one short of the interval and sends nothing; 12 warns and keeps the node waiting. 24 is
  // a multiple of 12 as well as the limit, and the single error shows that the limit wins over the
  // warning.
  const Case cases[] = {
      {11, {}, "QUEUED"},
      {12, {"warning Failed to choose a suitable compute host: Insufficient HW resources"}, "QUEUED"},
      {24, {"error Failed to choose a suitable compute host: Max node queue time reached"},
       "DEFINED_ON_CORE"},
  };
  for (const Case& k : cases) {
    sent_.clear();
    run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node.id(), "u1"); });
    // Planting the duration saves running that many passes. In the second and third round the node
    // is still queued from the round before, so start_node keeps its entry and this line sets the
    // new value.
    c._launch_queue.find(node.id())->duration = k.duration;
    run([&]() -> Awaitable<void> { co_await c._check_queued_time(node); });
    EXPECT_EQ(node_errors(sent_), k.events) << k.duration;
    EXPECT_EQ(c.get_node_state(node.id()), k.state) << k.duration;
    // State and queue must agree: a node is QUEUED exactly as long as it has an entry.
    EXPECT_EQ(c._launch_queue.contains(node.id()), std::string(k.state) == "QUEUED") << k.duration;
  }
  // Without a request nothing is counted and nothing is sent.
  c._launch_queue.clear();
  sent_.clear();
  run([&]() -> Awaitable<void> { co_await c._check_queued_time(node); });
  EXPECT_TRUE(node_errors(sent_).empty());
  common::set_settings(saved);
}

TEST_F(LaunchQueueTest, LaunchEventLogsSendsAndRevertsOnlyWhenAsked) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  auto& node = *lab->nodes()[0];
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    co_await c.start_node(s, lab->id(), node.id(), "u1");
    // With false as the last argument the event is a warning and the node keeps its place. The
    // default used further down sends an error and reverts the node.
    co_await c._handle_launch_event(node, "Failed to verify", "host-1 is not synced", false);
    EXPECT_EQ(c.get_node_state(node.id()), "QUEUED");
    EXPECT_TRUE(c._launch_queue.contains(node.id()));
    co_await c._handle_launch_event(node, "Failed to start", "boom");
  });
  EXPECT_EQ(node_errors(sent_), (std::vector<std::string>{"warning Failed to verify: host-1 is not synced",
                                                          "error Failed to start: boom"}));
  for (const auto& e : sent_)
    if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get())) {
      // Checked apart from the texts, since node_errors leaves the ids out.
      EXPECT_EQ(n->lab_id, lab->id());
      EXPECT_EQ(n->node_id, node.id());
    }
  EXPECT_TRUE(cap.has(LogLevel::kError, "Failed to start: (" + node.id() + ":" + lab->id() + "): boom"));
  EXPECT_EQ(c.get_node_state(node.id()), "DEFINED_ON_CORE");
  EXPECT_FALSE(c._launch_queue.contains(node.id()));
}

// The definition's domain driver decides, not its kind or name: vswitch counts as simulated and
// unmanaged_switch does not. The pass relies on this to know which nodes need room on a host.
TEST_F(LaunchQueueTest, SimulatedFollowsTheDomainDriver) {
  make();
  for (const char* id : {"external_connector", "unmanaged_switch"})
    EXPECT_FALSE(CoreController::is_simulated_definition(*nd_.get_definition(id))) << id;
  for (const char* id : {"linux_server", "jev_router", "vrouter", "vswitch"})
    EXPECT_TRUE(CoreController::is_simulated_definition(*nd_.get_definition(id))) << id;
}

}  // namespace
}  // namespace orvek_core::controller
