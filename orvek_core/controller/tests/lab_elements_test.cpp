// Transitions that fail or revert, and the creation and removal of links, interfaces and labs.
#include <gtest/gtest.h>

#include <optional>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using LabElementsTest = ControllerTest;

// Plain values taken from the controller, so that a table row can state a node's whole expected
// outcome. The interface list is positional: entry 0 belongs to node.interfaces()[0].
struct NodeView {
  std::string node;
  bool node_pending;
  std::vector<std::string> ifaces;  // "STATE" or "STATE*" while pending
};

// The states come from the controller's handlers, looked up by id; the model supplies only the ids
// and the interface order.
NodeView view(CoreController& c, const models::Node& node) {
  NodeView v{c.get_node_state(node.id()), c._is_node_pending(node.id()), {}};
  for (const auto& i : node.interfaces())
    v.ifaces.push_back(c.get_interface_state(i->id()) + (c._is_interface_pending(i->id()) ? "*" : ""));
  return v;
}

// Runs each row on a lab of its own: the setup leaves a transition pending, _fail_node_transition
// is told which target failed, and the view afterwards must match. The failed target has to be the
// pending one for anything to move.
TEST_F(LabElementsTest, FailNodeTransitionDropsThePendingTargetAndItsInterfaces) {
  auto& c = make();
  auto s = c.db_session_cls()();
  struct Case {
    const char* name;
    std::function<void(CoreController&, const models::Node&)> setup;
    NodeState failed;
    NodeView expected;
  };
  // Brings a node to a completed STARTED, interfaces included, for rows that fail a later step.
  // Passing true settles QUEUED at once, so the start that follows has QUEUED to fall back to.
  auto started = [](CoreController& c, const models::Node& n) {
    c._begin_node_transition(n, NodeState::QUEUED, true);
    c._begin_node_transition(n, NodeState::STARTED);
    c._complete_node_transition(n, NodeState::STARTED);
  };
  // While a transition is pending, the state reported is its target. The last row shows it: the
  // node is still on its way from QUEUED but reads STARTED with the pending flag set, and its
  // interfaces read "STARTED*".
  const Case cases[] = {
      {"start fails: node back to QUEUED, interfaces back to DEFINED_ON_CORE",
       [](CoreController& c, const models::Node& n) {
         c._begin_node_transition(n, NodeState::QUEUED, true);
         c._begin_node_transition(n, NodeState::STARTED);
       },
       NodeState::STARTED, {"QUEUED", false, {"DEFINED_ON_CORE", "DEFINED_ON_CORE"}}},
      {"stop fails: node and interfaces stay STARTED",
       [&](CoreController& c, const models::Node& n) {
         started(c, n);
         c._begin_node_transition(n, NodeState::STOPPED);
       },
       NodeState::STOPPED, {"STARTED", false, {"STARTED", "STARTED"}}},
      // BOOTED and QUEUED have no interface counterpart: a pending interface is left alone.
      {"boot fails: pending interface untouched",
       [&](CoreController& c, const models::Node& n) {
         started(c, n);
         c._begin_node_transition(n, NodeState::BOOTED);
         // Only the first interface gets a pending stop, so the expected list mixes "STOPPED*"
         // with a settled "STARTED". A failure that reached down to the interfaces would turn the
         // first entry back into "STARTED".
         c._begin_interface_transition(*n.interfaces()[0], InterfaceState::STOPPED);
       },
       NodeState::BOOTED, {"STARTED", false, {"STOPPED*", "STARTED"}}},
      {"queue fails: back to DEFINED_ON_CORE",
       [](CoreController& c, const models::Node& n) { c._begin_node_transition(n, NodeState::QUEUED); },
       NodeState::QUEUED, {"DEFINED_ON_CORE", false, {"DEFINED_ON_CORE", "DEFINED_ON_CORE"}}},
      {"a target that is not pending changes nothing",
       [](CoreController& c, const models::Node& n) {
         // The pending target is STARTED while the failure names STOPPED, so a late answer for
         // another target must not cancel the start in progress.
         c._begin_node_transition(n, NodeState::QUEUED, true);
         c._begin_node_transition(n, NodeState::STARTED);
       },
       NodeState::STOPPED, {"STARTED", true, {"STARTED*", "STARTED*"}}},
  };
  for (const Case& k : cases) {
    // One node with two interfaces, built anew so that no handler state carries over from the row
    // before.
    auto lab = build_lab(s, 1, 2);
    auto node = lab->nodes()[0];
    k.setup(c, *node);
    // Counted after the setup, whose transitions may record events of their own; a difference
    // later can come only from the failure.
    const size_t stored = c._get_lab_event_tracker(lab->id()).events().size();
    c._fail_node_transition(*node, k.failed);
    NodeView got = view(c, *node);
    EXPECT_EQ(got.node, k.expected.node) << k.name;
    EXPECT_EQ(got.node_pending, k.expected.node_pending) << k.name;
    EXPECT_EQ(got.ifaces, k.expected.ifaces) << k.name;
    // A failure is not announced: the state it falls back to was announced before.
    EXPECT_EQ(c._get_lab_event_tracker(lab->id()).events().size(), stored) << k.name;
  }
  // This node is made directly and not through the controller, so no state handler exists for its
  // id and the failure has nothing to work on.
  auto stray = models::make<models::Node>();
  EXPECT_THROW(c._fail_node_transition(*stray, NodeState::STARTED), common::NodeNotFound);
}

// Reverting a queued node: back to what it was before, out of the launch queue; a node that was
// only defined on the core is undefined on its host and loses its deployment.
TEST_F(LabElementsTest, RevertNodeTransitionVariants) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  s.commit();
  c.init_computes();
  auto compute = fake(host->id());
  // A row gives the node's past, the condition of its host and the outcome. The revert runs
  // against a scripted host, so the calls it receives can be compared as well as the states.
  struct Case {
    const char* name;
    bool was_stopped;        // STOPPED before the start, else DEFINED_ON_CORE
    bool host_synced;
    std::optional<std::string> undefine_error;
    // Outcome.
    bool raises_not_synced;
    std::string state;
    bool deployed_after, queued_after, undefined;
    // Ids are known only once the nodes exist, so the texts carry %ID% for the node and %GONE% for
    // the unregistered host, filled in before the comparison.
    std::vector<std::string> warnings;
    // Placed on a host that is no longer registered (its row stays).
    bool host_gone = false;
  };
  // What decides is the state before the queueing. From DEFINED_ON_CORE the deployment goes, even
  // when the undefine fails; from STOPPED it stays and the host is not called. An out of sync host
  // blocks the revert before anything changes, so that node stays QUEUED and in the launch queue.
  const Case cases[] = {
      {"defined node: undefined and wiped", false, true, std::nullopt, false, "DEFINED_ON_CORE",
       false, false, true, {}},
      {"host fails the undefine: wiped anyway", false, true, "boom", false, "DEFINED_ON_CORE",
       false, false, true, {"Unable to undefine node %ID%: (LLDError: boom)"}},
      {"host out of sync: refused, still queued", false, false, std::nullopt, true, "QUEUED", true,
       true, false, {}},
      {"stopped node: keeps its deployment", true, true, std::nullopt, false, "STOPPED", true, false,
       false, {}},
      {"host no longer registered: wiped on the core alone", false, true, std::nullopt, false,
       "DEFINED_ON_CORE", false, false, false,
       {"Unable to undefine node %ID%: (ComputeNotFound: %GONE%)"}, true},
  };
  // Added after init_computes has run, so the row exists but the controller holds no compute for
  // it. Adding it earlier would register it and the last row would no longer meet ComputeNotFound.
  auto gone = add_host(s, "compute-gone");
  s.commit();
  for (const Case& k : cases) {
    auto lab = build_lab(s, 1, 1);
    auto node = lab->nodes()[0];
    deploy(*node, k.host_gone ? gone : host);
    s.commit();
    // This must come before the queueing, because the revert returns to the state the node had
    // when it was queued.
    if (k.was_stopped) c._force_node_transition(*node, NodeState::STOPPED);
    c._begin_node_transition(*node, NodeState::QUEUED, true);
    // The queue entry is put in by hand, as the test drives the transition directly and not
    // through a start; without it, the check that the revert takes the node out of the queue would
    // prove nothing.
    c._launch_queue[node->id()] = {};
    compute->synced = k.host_synced;
    // The same fake host serves all rows, so its recorded calls are dropped to leave just those of
    // this revert.
    compute->script().clear_calls();
    if (k.undefine_error) compute->script().push_error("node.undefine", common::LLDError(*k.undefine_error));
    LogCapture cap;
    bool not_synced = false;
    run([&]() -> Awaitable<void> {
      // Only the refusal for an unsynced host is turned into a flag here. Another exception is not
      // caught, so it cannot pass for an expected outcome.
      try {
        co_await c._revert_node_transition(*node);
      } catch (const common::ComputeNotSynced&) {
        not_synced = true;
      }
    });
    EXPECT_EQ(not_synced, k.raises_not_synced) << k.name;
    EXPECT_EQ(c.get_node_state(node->id()), k.state) << k.name;
    EXPECT_FALSE(c._is_node_pending(node->id())) << k.name;
    EXPECT_EQ(node->deployment() != nullptr, k.deployed_after) << k.name;
    EXPECT_EQ(c._launch_queue.contains(node->id()), k.queued_after) << k.name;
    EXPECT_EQ(compute->script().methods(),
              k.undefined ? std::vector<std::string>{"node.undefine"} : std::vector<std::string>{})
        << k.name;
    std::vector<std::string> warnings;
    for (const auto& w : k.warnings) {
      std::string line = w;
      // Each expected warning contains %ID%, so its position needs no check; std::string::replace
      // would throw on npos. %GONE% occurs in one row only and is therefore looked for first.
      line.replace(line.find("%ID%"), 4, node->id());
      if (auto at = line.find("%GONE%"); at != std::string::npos) line.replace(at, 6, gone->id());
      warnings.push_back(line);
    }
    EXPECT_EQ(cap.messages(LogLevel::kWarning), warnings) << k.name;
    // With a single node the lab's state follows that node, so the last event must announce the
    // lab as STOPPED or DEFINED_ON_CORE. The refused row leaves the node QUEUED and has no such
    // change to announce.
    if (!k.raises_not_synced) {
      EXPECT_EQ(events(lab->id()).back(), "STATE_CHANGED LAB " + std::string(k.state == "STOPPED"
                                                                                  ? "STOPPED"
                                                                                  : "DEFINED_ON_CORE"))
          << k.name;
    }
  }
}

// A new link has to show up in four places: both interfaces of the model, a state handler, an ADD
// event as the tracker's newest entry, and a stored row from which a later controller can rebuild
// the handler.
TEST_F(LabElementsTest, CreateLinkStoresRowHandlerAndAddEvent) {
  auto& c = make();
  // Held in an optional so that the session can be ended by hand before the controller is
  // replaced, while the rest of the scope is still alive.
  std::optional<db::Session> so(c.db_session_cls()());
  auto& s = *so;
  auto lab = build_lab(s, 2, 1);
  auto& a = *lab->nodes()[0]->interfaces()[0];
  auto& b = *lab->nodes()[1]->interfaces()[0];
  auto link = c._create_link(s, *lab, a, b, "uplink");
  s.commit();
  EXPECT_EQ(link->interface_a(), &a);
  EXPECT_EQ(link->interface_b(), &b);
  EXPECT_EQ(a.link(), link.get());
  EXPECT_EQ(c.get_link_state(link->id()), "DEFINED_ON_CORE");
  const auto& added = *c._get_lab_event_tracker(lab->id()).events().back();
  EXPECT_EQ(added.event_type(), LabEventType::ADD);
  EXPECT_EQ(added.element_type(), LabEventElementType::LINK);
  EXPECT_EQ(added.element_id(), link->id());
  EXPECT_EQ((*added.data())["state"], "DEFINED_ON_CORE");
  EXPECT_EQ((*added.data())["label"], "uplink");
  EXPECT_EQ((*added.data())["node_a"], lab->nodes()[0]->id());
  EXPECT_EQ((*added.data())["interface_b"], b.id());
  // The row is in the file: a new controller over it rebuilds the link's handler.
  const std::string link_id = link->id();
  so.reset();  // before the graph it belongs to goes
  auto& again = reopen(false);
  EXPECT_EQ(again.get_link_state(link_id), "DEFINED_ON_CORE");
}

// Removing an element means an event, the loss of its handler and, unless the caller declines, a
// deleted row. The test takes these apart, then reopens the database to see which rows really
// went.
TEST_F(LabElementsTest, RemoveLinkAndInterfaceRecordTheRemovalAndDeleteOnlyWhenAsked) {
  auto& c = make();
  std::optional<db::Session> so(c.db_session_cls()());
  auto& s = *so;
  auto lab = build_lab(s, 2, 2);
  auto n0 = lab->nodes()[0];
  auto n1 = lab->nodes()[1];
  // The address is given explicitly so that its release can be checked by value after the
  // interface is removed.
  auto user_mac = c._create_interface(s, *lab, *n0, Dict{{"label", "eth2"}, {"mac_address", "0a:1b:2c:00:00:20"}});
  auto link = c._create_link(s, *lab, *n0->interfaces()[0], *n1->interfaces()[0]);
  auto kept = c._create_link(s, *lab, *n0->interfaces()[1], *n1->interfaces()[1]);
  s.commit();
  // A reference to the tracker's own list, so back() follows each removal. It must not be used
  // once the tracker itself is removed further down.
  const auto& log = c._get_lab_event_tracker(lab->id()).events();

  // Not deleted: the event and the handler go, the row stays for the caller.
  c._remove_link(s, *kept, false);
  EXPECT_EQ(log.back()->event_type(), LabEventType::REMOVE);
  EXPECT_EQ(log.back()->element_id(), kept->id());
  EXPECT_EQ((*log.back()->data())["state"], "DEFINED_ON_CORE");
  EXPECT_THROW(c._get_link_state(kept->id()), common::LinkNotFound);
  // With false, the session holds no pending delete, so a caller that removes the row in another
  // way, such as by a cascade, does not meet a second deletion here.
  EXPECT_FALSE(s.has_changes());
  EXPECT_NE(lab_utils::_get_element_by_id<models::Link>(s, kept->id()), nullptr);

  // Copied because the id is needed after the row is deleted and again after the database is
  // reopened.
  const std::string link_id = link->id();
  c._remove_link(s, *link);
  EXPECT_EQ(lab_utils::_get_element_by_id<models::Link>(s, link_id), nullptr);
  EXPECT_FALSE(s.has_changes());  // committed

  const std::string iface_id = user_mac->id();
  // The address counts as taken while the interface exists. Removal has to release it, or it could
  // not be given out again.
  EXPECT_TRUE(c._unique_id.has_mac_address("0a:1b:2c:00:00:20"));
  c._remove_interface(s, *user_mac);
  EXPECT_EQ(log.back()->element_type(), LabEventElementType::INTERFACE);
  EXPECT_EQ((*log.back()->data())["mac_address"], "0a:1b:2c:00:00:20");
  EXPECT_FALSE(c._unique_id.has_mac_address("0a:1b:2c:00:00:20"));
  EXPECT_THROW(c._get_interface_state(iface_id), common::InterfaceNotFound);
  EXPECT_EQ(lab_utils::_get_element_by_id<models::Interface>(s, iface_id), nullptr);

  // A removal without the lab's tracker records nothing and changes nothing.
  auto other = n1->interfaces()[1];
  c._remove_lab_event_tracker(lab->id());
  // The tracker is looked up before anything is undone, which the next line confirms: the
  // interface still has its state handler.
  EXPECT_THROW(c._remove_interface(s, *other), common::LabNotFound);
  EXPECT_NO_THROW(c._get_interface_state(other->id()));

  so.reset();  // before the graph it belongs to goes
  auto& again = reopen(false);
  auto s2 = again.db_session_cls()();
  EXPECT_EQ(lab_utils::_get_element_by_id<models::Link>(s2, link_id), nullptr);
  EXPECT_EQ(lab_utils::_get_element_by_id<models::Interface>(s2, iface_id), nullptr);
  EXPECT_NE(lab_utils::_get_element_by_id<models::Link>(s2, kept->id()), nullptr);
}

// Nodes, interfaces and the link are not removed one by one here; deleting the lab's row must take
// them along. A second lab checks that nothing outside the removed one is touched.
TEST_F(LabElementsTest, RemoveLabDeletesWithCascadeAndDropsItsTracker) {
  auto& c = make();
  std::optional<db::Session> so(c.db_session_cls()());
  auto& s = *so;
  auto lab = build_lab(s, 2, 1);
  c._create_link(s, *lab, *lab->nodes()[0]->interfaces()[0], *lab->nodes()[1]->interfaces()[0]);
  // This lab stays without nodes, so the empty element lists checked after the removal can only
  // mean that the first lab's elements are gone.
  auto other = c.create_lab(s, Dict{{"title", "other"}});
  s.commit();
  const std::string lab_id = lab->id();
  sent_.clear();
  c._remove_lab(s, *lab);
  s.commit();
  // The removal still leaves through the transmitter, then the tracker is gone.
  ASSERT_FALSE(sent_.empty());
  // sent_ holds pointers to a general event type, so the cast both checks that the last one is a
  // lab event and gives access to its fields.
  const auto* removed = dynamic_cast<const event_stream::LabTrackedEvent*>(sent_.back().get());
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->event_type(), LabEventType::REMOVE);
  EXPECT_EQ(removed->element_type(), LabEventElementType::LAB);
  EXPECT_EQ(removed->element_id(), lab_id);
  EXPECT_THROW(c._get_lab_event_tracker(lab_id), common::LabNotFound);
  EXPECT_NO_THROW(c._get_lab_event_tracker(other->id()));
  EXPECT_TRUE(lab_utils::get_all_nodes(s).empty());
  EXPECT_TRUE(lab_utils::get_all_links(s).empty());
  EXPECT_TRUE(lab_utils::get_all_interfaces(s).empty());
  // A lab without a tracker is refused before anything is deleted.
  c._remove_lab_event_tracker(other->id());
  // The order matters: were the row deleted before the tracker lookup, the session would hold a
  // pending delete after the throw.
  EXPECT_THROW(c._remove_lab(s, *other), common::LabNotFound);
  EXPECT_FALSE(s.has_changes());
  so.reset();  // before the graph it belongs to goes
  auto& again = reopen(false);
  auto s2 = again.db_session_cls()();
  // The refused removal left its lab stored, so exactly that one id remains in the file.
  EXPECT_EQ(lab_utils::get_lab_id_list(s2), std::vector<std::string>{other->id()});
}

}  // namespace
}  // namespace orvek_core::controller
