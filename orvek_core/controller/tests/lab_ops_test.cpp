// Whole-lab operations: start (launch order), removal (and its undo by a rollback), update,
// bootstrap, and the queries about one lab: states, events, convergence, statistics, testbed.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <ctime>

#include "orvek_core/controller/bootstrap_node.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/system_admin/user_roles.h"

namespace orvek_core::controller {
namespace {

using NodePtr = std::shared_ptr<models::Node>;
using Strings = std::vector<std::string>;

// Builds labs through the real controller, yet sets node states directly on the state machines, so
// a test can start from a given state without playing through the transitions that lead there. The
// remaining helpers turn queues, sent events and errors into strings that compare easily.
class LabOpsTest : public ControllerTest {
 protected:
  // The definition is dereferenced straight from the lookup, so the name must be one that the
  // fixture's definitions contain. The order of calls also fixes the lab's node order, on which
  // the launch order tests rely.
  NodePtr node_of(db::Session& s, models::Lab& lab, const char* definition, const std::string& label) {
    return ctl_->_create_node(s, lab, *nd_.get_definition(definition), Dict{{"label", label}});
  }
  std::shared_ptr<models::Interface> iface(db::Session& s, models::Lab& lab, models::Node& node) {
    // The slot is the number of interfaces the node already has: the first one becomes eth0 in
    // slot 0, the next eth1 in slot 1.
    const auto slot = static_cast<std::int64_t>(node.interfaces().size());
    return ctl_->_create_interface(s, lab, node, Dict{{"label", "eth" + std::to_string(slot)}, {"slot", slot}});
  }
  // Each call adds a fresh interface at both ends, so no interface is shared between links. A hub
  // connected to four leaves ends up with eth0 to eth3.
  std::shared_ptr<models::Link> connect(db::Session& s, models::Lab& lab, models::Node& a, models::Node& b) {
    auto ia = iface(s, lab, a);
    auto ib = iface(s, lab, b);
    return ctl_->_create_link(s, lab, *ia, *ib);
  }
  // linux_server nodes of the given labels, in that order, each of `chain` linked to the next.
  std::map<std::string, NodePtr> servers(db::Session& s, models::Lab& lab, const Strings& labels,
                                         const Strings& chain) {
    // The map sorts by label, but the nodes are created in the order of `labels`, and that is the
    // order the lab keeps.
    std::map<std::string, NodePtr> out;
    for (const auto& label : labels) out[label] = node_of(s, lab, "linux_server", label);
    // Starting at 1 pairs each entry with the one before it, so a chain of a, m, b gives the links
    // a-m and m-b. An empty chain or one of a single label gives none, and a label that was not
    // created throws from at().
    for (std::size_t i = 1; i < chain.size(); ++i) connect(s, lab, *out.at(chain[i - 1]), *out.at(chain[i]));
    return out;
  }
  state_machine::StateMachine<NodeState>& fsm(const models::Node& n) {
    return ctl_->_get_node_state_handler(n.id()).fsm();
  }
  // Goes past the controller's own transition methods, so the node's interfaces keep their states:
  // ElementStatesAndEvents forces a node to STOPPED and still expects DEFINED_ON_CORE on its
  // interface.
  void force(const models::Node& n, NodeState state) { fsm(n).force_transition(state); }
  // The labels of the nodes in the launch queue, in request order.
  Strings queued(db::Session& s) {
    // Labels are read through the session, so each queued id must still have its node there.
    Strings out;
    for (const auto& id : ctl_->_launch_queue.ids()) out.push_back(lab_utils::get_node(s, id)->label());
    return out;
  }
  // "TYPE ELEMENT" of the lab events sent through the transmitter since `from`.
  Strings sent_events(std::size_t from = 0) {
    // `from` is an index into sent_, normally its size noted before the operation. Events that are
    // not lab events are passed over without leaving a gap.
    Strings out;
    for (std::size_t i = from; i < sent_.size(); ++i)
      if (auto* e = dynamic_cast<const event_stream::LabTrackedEvent*>(sent_[i].get()))
        out.push_back(std::string(common::enum_name(e->event_type())) + " " +
                      std::string(common::enum_name(e->element_type())));
    return out;
  }
  template <class F>
  static std::string error_of(F&& f) {
    // Gives the error's name and text as one string, as in "LabNotFound: no-such-lab", or "none"
    // when nothing is thrown. Exceptions outside common::Error are let through, so they fail the
    // test instead of being compared.
    try {
      f();
    } catch (const common::Error& e) {
      return std::string(e.name()) + ": " + e.str();
    }
    return "none";
  }
  // Runs an operation that never suspends to its end.
  void run_op(common::Awaitable<void> op) {
    // The exception is carried out of the coroutine and thrown again here, so that EXPECT_THROW
    // and error_of see it in the calling test. The operation is moved in because an awaitable can
    // be awaited only once.
    std::exception_ptr failure;
    run([&]() -> common::Awaitable<void> {
      try {
        co_await std::move(op);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  }
};

// ---- start -------------------------------------------------------------------------------------

TEST_F(LabOpsTest, StartLabQueuesInLaunchOrderAndSkipsDisconnectedAndRunningNodes) {
  auto& c = make();
  auto s = c.db_session_cls()();
  // The host exists as a row for the deployment of `gone`; starting the lab only queues nodes, so
  // no compute has to be set up.
  auto host = add_host(s, "h1");
  auto lab = c.create_lab(s, Dict{{"title", "star"}});
  auto leaf1 = node_of(s, *lab, "linux_server", "leaf1");
  auto leaf2 = node_of(s, *lab, "linux_server", "leaf2");
  auto hub = node_of(s, *lab, "linux_server", "hub");
  auto gone = node_of(s, *lab, "linux_server", "gone");
  auto running = node_of(s, *lab, "linux_server", "running");
  auto sw = node_of(s, *lab, "unmanaged_switch", "sw");
  // A star around the hub, made from nodes created before and after it, so that the hub's early
  // place in the queue comes from its links and not from the creation order. The switch stays
  // unlinked.
  for (const auto& leaf : {leaf1, leaf2, gone, running}) connect(s, *lab, *hub, *leaf);
  // A disconnected node is one whose host is out of reach, so it keeps a deployment here. The
  // start must pass it over without an error.
  deploy(*gone, host);
  force(*gone, NodeState::DISCONNECTED);
  force(*running, NodeState::BOOTED);
  s.commit();

  LogCapture cap;
  run_op(c.start_lab(s, lab->id(), std::string("user-1")));
  // The switch weighs nothing, the hub is central; the others keep the lab's order.
  EXPECT_EQ(queued(s), (Strings{"sw", "hub", "leaf1", "leaf2"}));
  EXPECT_EQ(c.get_node_state(gone->id()), "DISCONNECTED");
  EXPECT_EQ(c.get_node_state(running->id()), "BOOTED");
  const Strings debug = cap.messages(LogLevel::kDebug);
  // The opening line is searched for anywhere, since others may be logged around it, while the
  // completion line has to be the very last debug message.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Start lab " + lab->id() + " for user user-1"), debug.end());
  EXPECT_EQ(debug.back(), "Completed start lab " + lab->id() + " for user user-1");
  // Nodes that are merely queued already make the lab count as STARTED.
  EXPECT_EQ(c.get_lab_state(*lab), "STARTED");
}

// An error that is not one of the tolerated cases ends the start at that node. What was queued
// before it is not taken back, and what comes after it is not reached.
TEST_F(LabOpsTest, StartLabEndsAtAnotherErrorWithEarlierNodesQueued) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "chain"}});
  auto a = node_of(s, *lab, "linux_server", "a");
  auto b = node_of(s, *lab, "linux_server", "b");
  auto m = node_of(s, *lab, "linux_server", "m");
  connect(s, *lab, *a, *m);
  connect(s, *lab, *m, *b);
  c._remove_state_handler(a->id());  // launch order m, a, b: the second start fails
  EXPECT_THROW(run_op(c.start_lab(s, lab->id(), std::nullopt)), common::NodeNotFound);
  // m leads because it lies between a and b. The start then fails on a, whose handler was taken
  // away, so b is left as it was and m remains queued.
  EXPECT_EQ(queued(s), (Strings{"m"}));
  EXPECT_EQ(c.get_node_state(b->id()), "DEFINED_ON_CORE");
}

// A big lab's centrality is worked out off the loop (here every lab's): the loop serves others
// meanwhile, and the order is that of the lab as it is when the wait ends.
TEST_F(LabOpsTest, StartLabOrdersTheLabAsItIsAfterTheCentralityWait) {
  // What another coroutine does to the lab while start_lab waits for the pool.
  enum class Meanwhile { kNothing, kRelink, kRemoveLab };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    Strings queued;
    const char* error;
  };
  // The edges are a-m and m-b at first, so m leads and the rest follow in creation order: a, b, x.
  // Linking x to a, b and m gives a and b a second route, through x, so m and x tie; m was created
  // earlier and stays first, then x, a, b.
  const std::vector<Case> cases = {
      {"unchanged", Meanwhile::kNothing, {"m", "a", "b", "x"}, ""},
      {"x linked to all meanwhile", Meanwhile::kRelink, {"m", "x", "a", "b"}, ""},
      {"lab removed meanwhile", Meanwhile::kRemoveLab, {}, "LabNotFound"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& c = make();
    // With the threshold at 0 even this lab of four nodes is handed to the pool; otherwise so
    // little work might be done in place, leaving no wait to act in.
    c._launch_order_offload_work = 0;
    auto s = c.db_session_cls()();
    auto lab = c.create_lab(s, Dict{{"title", "meanwhile"}});
    // x is created last and left out of the chain, so it has no links until the relink row adds
    // them.
    auto n = servers(s, *lab, {"a", "b", "m", "x"}, {"a", "m", "b"});
    s.commit();
    std::string error;
    run([&]() -> Awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      bool done = false;
      // A lambda coroutine reaches its captures through the closure object, so the closure has a
      // name and lives in this outer coroutine, which does not finish before `done` is set.
      auto start = [&]() -> Awaitable<void> {
        try {
          co_await c.start_lab(s, lab->id(), std::nullopt);
        } catch (const common::Error& e) {
          // The error is kept by name, so that a lab that vanished can be compared like any other
          // outcome instead of ending the spawned coroutine with an exception.
          error = e.name();
        }
        done = true;
      };
      asio::co_spawn(ex, start(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
      // The pool is made just before start_lab waits on it; its answer is queued behind us.
      while (!c._launch_order_pool && !done) co_await asio::post(ex, asio::use_awaitable);
      // If the start were already finished, the change below would come too late and the row would
      // pass or fail for the wrong reason.
      EXPECT_FALSE(done) << "start_lab did not wait for the centrality";
      if (tc.meanwhile == Meanwhile::kRelink) {
        // x, unlinked before, now lies between a and b as m does: the two lead in the lab order.
        connect(s, *lab, *n["x"], *n["a"]);
        connect(s, *lab, *n["x"], *n["b"]);
        connect(s, *lab, *n["x"], *n["m"]);
        s.commit();
      } else if (tc.meanwhile == Meanwhile::kRemoveLab) {
        // The removal takes the lab away under the waiting start. On waking, start_lab has to look
        // the lab up again, which gives LabNotFound and leaves the queue empty.
        co_await c.remove_lab(s, lab->id());
        s.commit();
      }
      while (!done) co_await asio::post(ex, asio::use_awaitable);
    });
    // The rows without an error expect an empty name, which is what `error` still holds when
    // nothing was caught.
    EXPECT_EQ(error, tc.error);
    EXPECT_EQ(queued(s), tc.queued);
  }
}

// A removed lab's handlers take their share of the handler table with them: the table of a
// controller that held a big lab is, once the lab is gone, the size of what is left.
TEST_F(LabOpsTest, RemovedLabLeavesNoHandlerTableBehind) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto small = c.create_lab(s, Dict{{"title", "small"}});
  auto kept = servers(s, *small, {"a", "b"}, {"a", "b"});
  auto big = c.create_lab(s, Dict{{"title", "big"}});
  std::vector<std::string> labels;
  // A chain of 150 nodes has 149 links and 298 interfaces, which makes 597 handlers in all and so
  // pushes the table well past the size checked below.
  for (int i = 0; i < 150; ++i) labels.push_back("n" + std::to_string(i));
  servers(s, *big, labels, labels);
  s.commit();
  const std::size_t small_handlers = 2 + 2 + 1;  // nodes, interfaces, link
  // Shows that the table really grew. Without this, the small count after the removal could simply
  // mean that it was never large.
  ASSERT_GT(c._state_handlers.bucket_count(), 400u);
  run_op(c.remove_lab(s, big->id()));
  s.commit();
  EXPECT_EQ(c._state_handlers.size(), small_handlers);
  // Erasing entries from a standard hash table does not reduce its buckets, so the count falls
  // only if the controller shrinks the table itself.
  EXPECT_LT(c._state_handlers.bucket_count(), 64u);
  // Shrinking moves the remaining entries to other buckets; the small lab's nodes must still be
  // found afterwards.
  for (const auto& [label, node] : kept) EXPECT_NO_THROW(c.get_node_state(node->id())) << label;
}

// The pool serves as the witness: it is made only when a centrality has to be worked out, so a
// start that leaves it unmade must have used the earlier result.
TEST_F(LabOpsTest, StartLabAgainOnAnUnchangedLabReusesItsCentrality) {
  auto& c = make();
  c._launch_order_offload_work = 0;
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "again"}});
  auto n = servers(s, *lab, {"a", "m", "b"}, {"a", "m", "b"});
  s.commit();
  run_op(c.start_lab(s, lab->id(), std::nullopt));
  EXPECT_EQ(queued(s), (Strings{"m", "a", "b"}));
  // Confirms that the first start did go through the pool, without which its absence later would
  // say nothing about reuse.
  ASSERT_TRUE(c._launch_order_pool);
  // Without its pool the controller would have to make one to work the centrality out again.
  c._launch_order_pool.reset();
  // Stopping takes the queued nodes out of the launch queue again, so the second start fills it
  // from empty and its order can be seen.
  run_op(c.stop_lab(s, lab->id()));
  ASSERT_TRUE(queued(s).empty());
  run_op(c.start_lab(s, lab->id(), std::nullopt));
  EXPECT_EQ(queued(s), (Strings{"m", "a", "b"}));
  EXPECT_FALSE(c._launch_order_pool) << "the same graph was worked out again";

  // Another link: another graph, worked out anew (b now lies between m and the new node).
  auto z = node_of(s, *lab, "linux_server", "z");
  connect(s, *lab, *n["b"], *z);
  s.commit();
  run_op(c.stop_lab(s, lab->id()));
  run_op(c.start_lab(s, lab->id(), std::nullopt));
  // In the chain a-m-b-z, m lies between a-b and a-z, and b between a-z and m-z. They tie at two
  // pairs each, so creation order puts m before b, followed by the ends a and z.
  EXPECT_EQ(queued(s), (Strings{"m", "b", "a", "z"}));
  EXPECT_TRUE(c._launch_order_pool);
}

// ---- the lab operations against the lab's state --------------------------------------------------

TEST_F(LabOpsTest, RemoveLabAgainstLabState) {
  // A lab can be removed only when it is wiped and nothing is pending. A refusal must leave
  // handlers, events and the row as they were.
  struct Case {
    const char* name;
    std::vector<NodeState> nodes;
    bool pending;  // the first node's transition is still pending
    std::string error;  // empty: removed
  };
  // "@" stands for the lab's id, which exists only once the row runs. The error names the state of
  // the whole lab, so a lone DISCONNECTED node is reported as STOPPED, and one QUEUED node beside
  // a stopped one as STARTED.
  const std::vector<Case> cases = {
      {"defined", {NodeState::DEFINED_ON_CORE, NodeState::DEFINED_ON_CORE}, false, ""},
      {"no nodes", {}, false, ""},
      {"stopped", {NodeState::DEFINED_ON_CORE, NodeState::STOPPED}, false,
       "CannotRemoveLab: Lab @ is not wiped, but in state STOPPED"},
      {"disconnected", {NodeState::DISCONNECTED}, false,
       "CannotRemoveLab: Lab @ is not wiped, but in state STOPPED"},
      {"started", {NodeState::QUEUED, NodeState::STOPPED}, false,
       "CannotRemoveLab: Lab @ is not wiped, but in state STARTED"},
      {"pending wipe", {NodeState::DEFINED_ON_CORE, NodeState::DEFINED_ON_CORE}, true,
       "CannotRemoveLab: Lab @ is pending state transition to DEFINED_ON_CORE"},
  };
  auto& c = make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = c.db_session_cls()();
    auto lab = c.create_lab(s, Dict{{"title", k.name}});
    std::vector<NodePtr> nodes;
    for (NodeState st : k.nodes) {
      nodes.push_back(node_of(s, *lab, "linux_server", "n" + std::to_string(nodes.size())));
      if (k.pending) {
        // The machine is put in STOPPED first, then a normal transition to the row's state is
        // begun and not completed. The lab therefore reads DEFINED_ON_CORE, and only the pending
        // flag stands in the way of its removal.
        force(*nodes.back(), NodeState::STOPPED);
        fsm(*nodes.back()).transition(st);
      } else {
        force(*nodes.back(), st);
      }
    }
    s.commit();
    const std::size_t events_before = c.get_lab_events(lab->id()).size();
    LogCapture cap;
    std::string got = error_of([&] { run_op(c.remove_lab(s, lab->id())); });
    std::string want = k.error.empty() ? "none" : k.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, lab->id());
    EXPECT_EQ(got, want);
    if (k.error.empty()) {
      // The removal lives in the session until this commit; the lookups below then have to fail in
      // the database as well as in memory.
      s.commit();
      EXPECT_THROW(lab_utils::get_lab(s, lab->id()), common::LabNotFound);
      EXPECT_THROW(c.get_lab_events(lab->id()), common::LabNotFound);
      for (const auto& n : nodes) EXPECT_FALSE(c._state_handlers.contains(n->id()));
    } else {
      // The log carries the text alone, so the error's name and the ": " after it are cut off. The
      // first ": " is the right one, since it directly follows the name.
      EXPECT_TRUE(cap.has(LogLevel::kError, want.substr(want.find(": ") + 2)));
      EXPECT_EQ(c.get_lab_events(lab->id()).size(), events_before);
      for (const auto& n : nodes) EXPECT_TRUE(c._state_handlers.contains(n->id()));
      // The same object comes back from the session, so the refused removal did not even mark the
      // row as deleted.
      EXPECT_EQ(lab_utils::get_lab(s, lab->id()), lab);
    }
  }
  // An id that exists nowhere is reported with the bare id as its text, without the state messages
  // of the table.
  auto s = c.db_session_cls()();
  EXPECT_EQ(error_of([&] { run_op(c.remove_lab(s, "no-such-lab")); }), "LabNotFound: no-such-lab");
}

// remove_lab changes memory at once, while the database changes with the commit. Both ways of not
// committing must therefore bring handlers, tracker and rows back together, and a real commit must
// make the removal final.
TEST_F(LabOpsTest, RemoveLabStoresRemovalsInOrderAndARollbackBringsTheLabBack) {
  auto& c = make();
  std::string lab_id;
  Strings node_ids;
  Dict states_before;
  {
    // The block ends this session before the others open, so the later ones read the lab from the
    // database.
    auto s = c.db_session_cls()();
    auto lab = c.create_lab(s, Dict{{"title", "keep"}});
    auto a = node_of(s, *lab, "linux_server", "a");
    auto b = node_of(s, *lab, "linux_server", "b");
    connect(s, *lab, *a, *b);
    s.commit();
    lab_id = lab->id();
    node_ids = {a->id(), b->id()};
    // Snapshots of the states and of the record are the measure for what a rollback has to
    // restore.
    states_before = c.get_lab_element_state(s, lab_id);
  }
  const Dict record_before = [&] {
    auto s = c.db_session_cls()();
    return c.get_lab_as_dict(s, lab_id);
  }();

  // A rollback, and a commit that fails: both leave a lab that works again.
  for (const bool failing_commit : {false, true}) {
    SCOPED_TRACE(failing_commit ? "failed commit" : "rollback");
    auto s = c.db_session_cls()();
    // Sizes are noted in each round, since both the list of sent events and the lab's own history
    // keep growing from one round to the next.
    const std::size_t sent_before = sent_.size();
    const std::size_t events_before = c.get_lab_events(lab_id).size();
    run_op(c.remove_lab(s, lab_id));
    // What depends on something else goes first: the link, then its two interfaces, the two nodes
    // and at last the lab. That makes six events, the number added to the history further down.
    EXPECT_EQ(sent_events(sent_before),
              (Strings{"REMOVE LINK", "REMOVE INTERFACE", "REMOVE INTERFACE", "REMOVE NODE",
                       "REMOVE NODE", "REMOVE LAB"}));
    // Memory already treats the lab as gone, although nothing has been committed.
    EXPECT_THROW(c.get_lab_events(lab_id), common::LabNotFound);
    EXPECT_THROW(c.get_node_state(node_ids[0]), common::NodeNotFound);
    if (failing_commit) {
      // Two new users with one name: the file refuses the commit.
      auto first = models::make<models::BuiltinUser>();
      first->set_username("taken");
      auto second = models::make<models::BuiltinUser>();
      second->set_username("taken");
      s.add(first);
      s.add(second);
      EXPECT_ANY_THROW(s.commit());
    }
    // Needed in both rounds: the failed commit leaves the session to be rolled back by the caller,
    // and this is the step after which the lab must work again.
    s.rollback();
    EXPECT_EQ(c.get_lab_element_state(s, lab_id), states_before);
    EXPECT_EQ(c.get_lab_as_dict(s, lab_id), record_before);
    EXPECT_EQ(c.get_lab_state(*lab_utils::get_lab(s, lab_id)), "DEFINED_ON_CORE");
    // The tracker is the lab's own again: its history, the removals it sent, and new events.
    EXPECT_EQ(c.get_lab_events(lab_id).size(), events_before + 6);
    // A change after the rollback shows that the tracker is connected to the lab again and not
    // just readable.
    c._set_lab_title(*lab_utils::get_lab(s, lab_id), "after");
    EXPECT_EQ(c.get_lab_events(lab_id).back()->event_type(), LabEventType::CHANGE);
    // Takes the title back, or the next round's comparison with record_before would fail on
    // "after".
    s.rollback();
  }

  // Committed: gone from the file and from memory, and nothing comes back later.
  {
    auto s = c.db_session_cls()();
    run_op(c.remove_lab(s, lab_id));
    s.commit();
    // Whatever was kept for an undo has to be dropped by the commit; otherwise this rollback would
    // bring back handlers for a lab that no longer exists.
    s.rollback();
    EXPECT_THROW(c.get_lab_events(lab_id), common::LabNotFound);
    EXPECT_FALSE(c._state_handlers.contains(node_ids[1]));
  }
  auto& again = reopen(false);
  auto s = again.db_session_cls()();
  EXPECT_THROW(lab_utils::get_lab(s, lab_id), common::LabNotFound);
  EXPECT_TRUE(lab_utils::get_all_nodes(s).empty());
}

// ---- stop and wipe ----------------------------------------------------------------------------

TEST_F(LabOpsTest, StopAndWipeAgainstLabState) {
  // Stop accepts a lab in any of these states and acts on the running nodes alone. Wipe wants the
  // lab stopped and settled, and refuses before any host is called.
  struct Case {
    const char* name;
    std::vector<NodeState> nodes;
    bool pending;             // the first node's stop is still pending
    const char* op;           // "stop" or "wipe"
    std::string error;        // empty: none; "@" stands for the lab id
    Strings host_calls;       // node operations the host saw, in order
    const char* lab_after;
  };
  using NS = NodeState;
  // The host calls show how far an operation went. Stopping STARTED and BOOTED gives two node.stop
  // calls; wiping STOPPED and DEFINED_ON_CORE gives one node.undefine, because the second node
  // exists on no host; the refused rows give none.
  const std::vector<Case> cases = {
      {"stop defined", {NS::DEFINED_ON_CORE, NS::DEFINED_ON_CORE}, false, "stop", "", {}, "DEFINED_ON_CORE"},
      {"stop stopped", {NS::STOPPED, NS::STOPPED}, false, "stop", "", {}, "STOPPED"},
      {"stop started", {NS::STARTED, NS::BOOTED}, false, "stop", "", {"node.stop", "node.stop"}, "STOPPED"},
      {"wipe defined", {NS::DEFINED_ON_CORE, NS::DEFINED_ON_CORE}, false, "wipe", "", {}, "DEFINED_ON_CORE"},
      {"wipe stopped", {NS::STOPPED, NS::DEFINED_ON_CORE}, false, "wipe", "", {"node.undefine"}, "DEFINED_ON_CORE"},
      {"wipe started", {NS::STOPPED, NS::STARTED}, false, "wipe",
       "CannotWipeLab: Lab @ is not stopped, but in state STARTED", {}, "STARTED"},
      {"wipe pending", {NS::STOPPED, NS::STOPPED}, true, "wipe",
       "CannotWipeLab: Lab @ is pending state transition to STOPPED", {}, "STOPPED"},
  };
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1");
  s.commit();
  // The hosts are taken from the stored rows, so the host has to be committed before this call and
  // the fake can be fetched only after it.
  c.init_computes();
  auto& f = *fake(host->id());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto lab = c.create_lab(s, Dict{{"title", k.name}});
    std::vector<NodePtr> nodes;
    for (NodeState st : k.nodes) {
      auto n = node_of(s, *lab, "linux_server", "n" + std::to_string(nodes.size()));
      // A node that is only defined on the core has no place on a host, so it gets no deployment;
      // the others need one for the controller to know which host to call.
      if (st != NodeState::DEFINED_ON_CORE) deploy(*n, host);
      force(*n, st);
      nodes.push_back(n);
    }
    // The first node is set to STARTED and its stop begun but not completed. The lab then reads
    // STOPPED, and the wipe is refused just for the pending transition.
    if (k.pending) {
      force(*nodes[0], NodeState::STARTED);
      fsm(*nodes[0]).transition(NodeState::STOPPED);
    }
    s.commit();
    // Drops the calls that earlier rows left on the shared host, so the list below belongs to this
    // row.
    f.script().clear_calls();
    LogCapture cap;
    std::string want = k.error.empty() ? "none" : k.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, lab->id());
    EXPECT_EQ(error_of([&] { run_op(std::string(k.op) == "stop" ? c.stop_lab(s, lab->id()) : c.wipe_lab(s, lab->id())); }), want);
    Strings calls;
    // The host also records calls that do not concern nodes; only names starting with "node." are
    // compared.
    for (const auto& m : f.script().methods())
      if (m.starts_with("node.")) calls.push_back(m);
    EXPECT_EQ(calls, k.host_calls);
    EXPECT_EQ(c.get_lab_state(*lab), k.lab_after);
    if (!k.error.empty()) {
      EXPECT_TRUE(cap.has(LogLevel::kError, want.substr(want.find(": ") + 2)));
    }
    if (std::string(k.name) == "wipe defined") {
      // Wiping a wiped lab is no error: it is logged and ends without a call to the host.
      EXPECT_TRUE(cap.has(LogLevel::kInfo, "Not wiping already wiped lab " + lab->id()));
    }
    if (std::string(k.op) == "stop") {
      EXPECT_TRUE(cap.has(LogLevel::kDebug, "Stop lab " + lab->id()));
      EXPECT_TRUE(cap.has(LogLevel::kDebug, "Completed stop lab " + lab->id()));
    }
  }
  EXPECT_THROW(run_op(c.stop_lab(s, "nope")), common::LabNotFound);
  EXPECT_THROW(run_op(c.wipe_lab(s, "nope")), common::LabNotFound);
}

// A stop handles the nodes one after the other in stored order, not in launch order, and a failure
// on one host call is logged without keeping the remaining nodes from being stopped.
TEST_F(LabOpsTest, StopLabGoesOnPastAFailingNodeInStoredOrder) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1");
  s.commit();
  c.init_computes();
  auto& f = *fake(host->id());
  auto lab = c.create_lab(s, Dict{{"title", "three"}});
  auto n0 = node_of(s, *lab, "linux_server", "n0");
  auto n1 = node_of(s, *lab, "linux_server", "n1");
  auto hub = node_of(s, *lab, "linux_server", "hub");  // first in launch order, last stored
  connect(s, *lab, *hub, *n0);
  connect(s, *lab, *hub, *n1);
  for (const auto& n : {n0, n1, hub}) {
    deploy(*n, host);
    force(*n, NodeState::BOOTED);
  }
  s.commit();
  // Answers are used up in order: the first stop succeeds and the second fails. The third has no
  // scripted answer and gets the fake's default.
  f.script().push_result("node.stop", Dict());
  f.script().push_error("node.stop", common::LLDError("host lost the domain"));
  // The gate holds a stop call at the host until it is opened, which makes it visible whether a
  // second one is sent in the meantime.
  auto& gate = f.script().gate("node.stop");
  LogCapture cap;
  run([&]() -> Awaitable<void> {
    bool done = false;
    // Named, so the closure the coroutine refers to outlives it.
    auto stop_all = [&]() -> Awaitable<void> {
      co_await c.stop_lab(s, lab->id());
      done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, stop_all(),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // One node at a time: the second stop is not asked while the first is held.
    co_await gate.wait_arrived(1);
    // A controller that stopped the nodes in parallel would have sent more than one call by now.
    EXPECT_EQ(f.script().calls_of("node.stop").size(), 1U);
    gate.open();
    while (!done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  });
  Strings stopped;
  for (const auto& call : f.script().calls_of("node.stop")) stopped.push_back(call.args["node_id"].get<std::string>());
  // The hub would lead in launch order but is stopped last, as it was stored last. Its presence in
  // the list also shows that the failure on n1 did not end the loop.
  EXPECT_EQ(stopped, (Strings{n0->id(), n1->id(), hub->id()}));
  EXPECT_EQ(c.get_node_state(n0->id()), "STOPPED");
  EXPECT_EQ(c.get_node_state(n1->id()), "BOOTED");  // its stop failed and was rolled back
  EXPECT_EQ(c.get_node_state(hub->id()), "STOPPED");
  // The lab's own line carries the failure's trace.
  const std::string line = "Unable to stop node " + n1->id() + ": (LLDError: host lost the domain)";
  // Counts only the error records with this exact text that carry a trace, so a plain line with
  // the same message would not be enough.
  int with_trace = 0;
  for (const auto& r : cap.records())
    if (r.message == line && r.level == LogLevel::kError) with_trace += !r.exc_text.empty();
  EXPECT_EQ(with_trace, 1);
}

// Each wiped node is committed by itself. A failure partway therefore ends the wipe but does not
// undo the nodes already dealt with, whose hosts have forgotten them.
TEST_F(LabOpsTest, WipeLabCommitsEachNodeAndStopsAtTheFirstFailure) {
  auto& c = make(true);
  std::string lab_id;
  Strings ids;
  {
    auto s = c.db_session_cls()();
    auto h1 = add_host(s, "h1");
    auto h2 = add_host(s, "h2");
    s.commit();
    c.init_computes();
    auto lab = c.create_lab(s, Dict{{"title", "three"}});
    lab_id = lab->id();
    for (const char* label : {"a", "b", "c"}) {
      auto n = node_of(s, *lab, "linux_server", label);
      // The first two nodes share h1 and the last one sits alone on h2, so one host can be made
      // unreachable without affecting the other two wipes.
      deploy(*n, std::string(label) == "c" ? h2 : h1);
      force(*n, NodeState::STOPPED);
      ids.push_back(n->id());
    }
    s.commit();
    fake(h2->id())->synced = false;  // the third node's host cannot be reached
    // Unlike a stop, the wipe passes the error on to its caller instead of moving to the next
    // node.
    EXPECT_THROW(run_op(c.wipe_lab(s, lab_id)), common::ComputeNotSynced);
    Strings undefined;
    for (const auto& call : fake(h1->id())->script().calls_of("node.undefine"))
      undefined.push_back(call.args["node_id"].get<std::string>());
    EXPECT_EQ(undefined, (Strings{ids[0], ids[1]}));
    EXPECT_EQ(c.get_node_state(ids[2]), "STOPPED");
  }  // the session closes without a commit of its own
  // The test's session made no commit after the wipe began, so deployments that are gone after
  // reopening can only have been committed by wipe_lab.
  auto& again = reopen(false);
  auto s = again.db_session_cls()();
  EXPECT_EQ(lab_utils::get_node(s, ids[0])->deployment(), nullptr);
  EXPECT_EQ(lab_utils::get_node(s, ids[1])->deployment(), nullptr);
  // The node that could not be wiped keeps its deployment, so a later wipe still knows which host
  // to ask.
  EXPECT_NE(lab_utils::get_node(s, ids[2])->deployment(), nullptr);
}

// ---- update --------------------------------------------------------------------------------------

class UpdateLabTest : public LabOpsTest {
 protected:
  // Sets up the people and groups that decide who may share a lab: member_ belongs to mine_ and
  // also_mine_ but not to theirs_, outsider_ to none, and admin_ is an administrator. Members,
  // groups and users are committed before the lab that refers to their ids.
  void SetUp() override {
    LabOpsTest::SetUp();
    auto& c = make();
    s_ = std::make_unique<db::Session>(c.db_session_cls()());
    auto user = [&](const char* name, bool admin) {
      auto u = models::make<models::BuiltinUser>();
      u->set_username(name);
      u->set_admin(admin);
      s_->add(u);
      return u;
    };
    admin_ = user("boss", true);
    member_ = user("member", false);
    outsider_ = user("outsider", false);
    auto group = [&](const char* name) {
      auto g = models::make<models::Group>();
      g->set_name(name);
      s_->add(g);
      return g;
    };
    mine_ = group("mine");
    also_mine_ = group("also_mine");
    theirs_ = group("theirs");
    for (const auto& g : {mine_, also_mine_}) {
      auto m = models::make<models::GroupMember>();
      m->set_group(g);
      m->set_user(member_);
      s_->add(m);
    }
    s_->commit();
    // Each group entry is a pair of id and write flag, so the lab starts out as "mine:ro" and
    // "theirs:rw". The second group is one its owner does not belong to, which lets the rows tell
    // kept associations from replaced ones.
    lab_ = c.create_lab(*s_, Dict{{"title", "old title"}, {"owner", member_->id()},
                                  {"groups", Dict::array({Dict::array({mine_->id(), false}),
                                                          Dict::array({theirs_->id(), true})})}});
    // The baseline keeps the events of the lab's creation out of changes().
    events_before_ = c.get_lab_events(lab_->id()).size();
  }
  // "key: data <- previous" of the CHANGE events stored by the update.
  Strings changes() {
    // Reads the first key of each event's data and the same key in its previous values, so it
    // relies on one key per event. A new title gives: title: "t" <- "old title", with the quotes
    // coming from the JSON dump.
    Strings out;
    const auto& all = ctl_->get_lab_events(lab_->id());
    for (std::size_t i = events_before_; i < all.size(); ++i) {
      const auto& e = all[i];
      const std::string key = e->data()->begin().key();
      out.push_back(key + ": " + e->data()->begin()->dump() + " <- " + (*e->previous())[key].dump());
    }
    return out;
  }
  // "group name:write" of the lab's associations, in order.
  Strings groups() {
    Strings out;
    for (const auto& a : lab_->groups_assoc()) out.push_back(a->group()->name() + ":" + (a->write() ? "rw" : "ro"));
    return out;
  }
  std::unique_ptr<db::Session> s_;
  std::shared_ptr<models::BuiltinUser> admin_, member_, outsider_;
  std::shared_ptr<models::Group> mine_, also_mine_, theirs_;
  std::shared_ptr<models::Lab> lab_;
  std::size_t events_before_ = 0;
};

// The update checks everything before it applies anything, then applies keys in a fixed order.
// Each row looks at the events, the group list and, after an error, at the title and owner that
// must be unchanged.
TEST_F(UpdateLabTest, KeysAppliedInOrderAndEverythingCheckedFirst) {
  struct Case {
    const char* name;
    // A function and not a value, so that the ids are read when the row runs.
    std::function<Dict()> data;
    std::function<models::BuiltinUser*()> user;
    std::string error;  // "Name: text" or empty
    Strings changes;
    Strings groups;
  };
  auto id = [](const std::shared_ptr<models::Group>& g) { return g->id(); };
  auto pair = [&](const std::shared_ptr<models::Group>& g, bool w) { return Dict::array({id(g), w}); };
  // Hands out a raw pointer for the call while the fixture's shared pointer keeps the user alive.
  // It captures the member by reference, so it must be given a fixture member and not a temporary.
  auto by = [](std::shared_ptr<models::BuiltinUser>& u) { return [&u] { return u.get(); }; };
  const Strings untouched_groups{"mine:ro", "theirs:rw"};
  // An unchanged title is still announced, and a null description is accepted where a null title
  // is not. The third row lists notes, description, title, yet the events come as title,
  // description, notes. Group changes appear in the associations but give no CHANGE event.
  const std::vector<Case> cases = {
      {"empty", [] { return Dict::object(); }, by(member_), "", {}, untouched_groups},
      {"same title", [] { return Dict{{"title", "old title"}}; }, by(member_), "",
       {R"(title: "old title" <- "old title")"}, untouched_groups},
      {"title before notes, null description",
       [] { return Dict{{"notes", "n"}, {"description", nullptr}, {"title", "t"}}; }, by(member_), "",
       {R"(title: "t" <- "old title")", "description: null <- null", R"(notes: "n" <- null)"},
       untouched_groups},
      {"ignored keys",
       [] {
         // The lab's id, creation time, owner name and nodes cannot be set this way; they are
         // passed over without an error or an event.
         return Dict{{"id", "x"}, {"created", 1.0}, {"owner_username", "boss"}, {"nodes", Dict::array()}};
       },
       by(member_), "", {}, untouched_groups},
      {"owner then groups by a member: other groups stay, one entry per group, last flag wins",
       [&] {
         // The member may speak for its own groups only, so "theirs:rw" stays and comes first. The
         // group mine is given twice, false then true, and ends as one entry at its first position
         // with the last flag: "mine:rw", then "also_mine:ro". The new owner does not alter who is
         // acting.
         return Dict{{"groups", Dict::array({pair(mine_, false), pair(also_mine_, false), pair(mine_, true)})},
                     {"owner", admin_->id()}};
       },
       by(member_), "", {"owner: \"" + admin_->id() + "\" <- \"" + member_->id() + "\""},
       {"theirs:rw", "mine:rw", "also_mine:ro"}},
      {"groups by an administrator replace all", [&] { return Dict{{"groups", Dict::array({pair(theirs_, false)})}}; },
       by(admin_), "", {}, {"theirs:ro"}},
      {"non-member group refused",
       [&] { return Dict{{"title", "t"}, {"groups", Dict::array({pair(mine_, true), pair(theirs_, false)})}}; },
       by(member_), "InvalidUserRole: User does not have group role GROUP_MEMBER", {}, untouched_groups},
      {"outsider sharing its lab", [&] { return Dict{{"groups", Dict::array({pair(mine_, true)})}}; }, by(outsider_),
       "InvalidUserRole: User does not have group role GROUP_MEMBER", {}, untouched_groups},
      {"null title refused", [] { return Dict{{"notes", "n"}, {"title", nullptr}}; }, by(member_),
       "ValueError: title must be a text", {}, untouched_groups},
      {"unknown owner refused", [] { return Dict{{"title", "t"}, {"owner", "nobody"}}; }, by(member_),
       "ValueError: Unknown user nobody", {}, untouched_groups},
      {"unknown group refused", [] { return Dict{{"title", "t"}, {"groups", Dict::array({Dict::array({"nope", true})})}}; },
       by(admin_), "ValueError: Unknown group nope", {}, untouched_groups},
      {"malformed group pair", [&] { return Dict{{"groups", Dict::array({Dict::array({id(mine_)})})}}; }, by(admin_),
       "ValueError: groups must be a list of [group id, write] pairs", {}, untouched_groups},
      {"groups without a user", [&] { return Dict{{"groups", Dict::array()}}; }, [] { return nullptr; },
       "ValueError: groups cannot be changed without an acting user", {}, untouched_groups},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string lab_id = lab_->id();
    EXPECT_EQ(error_of([&] { ctl_->update_lab(*s_, *lab_, k.user(), k.data()); }), k.error.empty() ? "none" : k.error);
    EXPECT_EQ(changes(), k.changes);
    EXPECT_EQ(groups(), k.groups);
    EXPECT_EQ(lab_->id(), lab_id);
    // Several failing rows also carry a valid title or notes. The old title and owner show that
    // the valid part was held back too.
    if (!k.error.empty()) {
      EXPECT_EQ(lab_->title(), "old title");
      EXPECT_EQ(lab_->owner(), member_.get());
    }
    // Returns the lab to its stored form for the next row. The event count is read again because
    // this row may have lengthened the history.
    s_->rollback();
    events_before_ = ctl_->get_lab_events(lab_->id()).size();
  }
}

// Each change has to be recorded, so the tracker is looked up first; without it neither the title
// nor the groups may move.
TEST_F(UpdateLabTest, MissingTrackerChangesNothing) {
  ctl_->_remove_lab_event_tracker(lab_->id());
  EXPECT_THROW(ctl_->update_lab(*s_, *lab_, member_.get(),
                                Dict{{"title", "t"}, {"groups", Dict::array()}}),
               common::LabNotFound);
  EXPECT_EQ(lab_->title(), "old title");
  EXPECT_EQ(groups(), (Strings{"mine:ro", "theirs:rw"}));
}

// ---- bootstrap ---------------------------------------------------------------------------------

TEST(BootstrapNode, StandInConfigurations) {
  // Calls the generator directly on bare nodes, without a controller. A definition that has no
  // configuration gives nothing, and one that has it demands a usable hostname as label.
  node_definitions::NodeDefinitionManager nd;
  nd.load_folder(ORVEK_SHIPPED_DEFINITIONS);
  auto lab = models::make<models::Lab>();
  struct Case {
    const char* definition;
    std::string label;
    std::string result;  // "none", "IndexError" or the configuration text
  };
  // A label must start with a letter, has no underscore and may be at most 63 characters long: "a"
  // followed by 62 nines passes, 64 times "a" does not. For the switch "1bad" is no error, since
  // without a configuration the label is not looked at.
  const std::vector<Case> cases = {
      {"linux_server", "web-1", "#cloud-config\nhostname: web-1\n"},
      {"vrouter", "R2", "hostname R2\n"},
      {"jev_router", "edge", "hostname edge\n"},
      {"unmanaged_switch", "sw", "none"},
      {"external_connector", "ext", "none"},
      {"unmanaged_switch", "1bad", "none"},
      {"linux_server", "1bad", "IndexError"},
      {"linux_server", "", "IndexError"},
      {"linux_server", "under_score", "IndexError"},
      {"linux_server", std::string(64, 'a'), "IndexError"},
      {"linux_server", "a" + std::string(62, '9'), "#cloud-config\nhostname: a" + std::string(62, '9') + "\n"},
  };
  for (const auto& k : cases) {
    auto n = models::make<models::Node>();
    n->set_label(k.label);
    n->set_node_definition(k.definition);
    std::string got;
    try {
      auto r = bootstrap_node(*n, nd, "2026-01-02 03:04");
      // An empty result means that the definition has no configuration, which differs from the
      // exception for a bad label.
      got = r ? r->get<std::string>() : "none";
    } catch (const common::IndexError&) {
      got = "IndexError";
    }
    EXPECT_EQ(got, k.result) << k.definition << " " << k.label;
  }
}

TEST_F(LabOpsTest, BootstrapLabNodeTable) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = add_host(s, "h1");
  auto lab = c.create_lab(s, Dict{{"title", "boot"}});
  auto deployed = node_of(s, *lab, "vrouter", "deployed");
  auto kept = node_of(s, *lab, "vrouter", "kept");
  auto empty = node_of(s, *lab, "vrouter", "empty");
  auto untouched = node_of(s, *lab, "vrouter", "untouched");
  auto sw = node_of(s, *lab, "unmanaged_switch", "sw");
  auto bad = node_of(s, *lab, "vrouter", "9bad");
  auto last = node_of(s, *lab, "linux_server", "last");
  // Once a node exists on a host its configuration is no longer replaced, so this one must keep
  // its text although nobody altered it.
  deploy(*deployed, host);
  force(*deployed, NodeState::STOPPED);
  // Three combinations of the altered flag and the text: altered with text is kept, altered but
  // empty is generated again, and text without the flag is replaced.
  kept->configuration_file()->set_altered(true);
  kept->configuration_file()->set_content("hostname mine\n");
  empty->configuration_file()->set_altered(true);
  empty->configuration_file()->set_content("");
  untouched->configuration_file()->set_content("hostname old\n");
  s.commit();
  // Nodes without a configuration file, like the switch, read as "-".
  auto config = [](const NodePtr& n) { return n->configuration_file() ? *n->configuration_file()->content() : "-"; };
  const std::string deployed_before = config(deployed);

  // One date for every node of the call, from the injected clock (local time).
  const char* tz = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may become invalid when setenv changes
  // the variable.
  const std::string saved_tz = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The generator gets the date as local time, so the zone is set to UTC first; on a machine in
  // another zone this instant would print differently.
  c.bootstrap_clock = [] { return std::chrono::system_clock::from_time_t(1772600760); };  // 2026-03-04 05:06 UTC
  Strings dates, asked;
  // Notes the label and date of each request, then calls the real generator, so the resulting
  // texts stay those of normal use.
  c.bootstrap_generator = [&](const models::Node& n, const node_definitions::NodeDefinitionManager& m,
                              const std::string& date) {
    dates.push_back(date);
    asked.push_back(n.label());
    return bootstrap_node(n, m, date);
  };
  LogCapture cap;
  c.bootstrap_lab(s, lab->id());
  // The zone belongs to the whole process, so it is put back, or removed if it was not set, before
  // later tests read the local time.
  if (tz) ::setenv("TZ", saved_tz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  // deployed and kept are turned away before the generator is asked. 9bad is asked, because its
  // label is refused only there. The order is that of creation.
  EXPECT_EQ(asked, (Strings{"empty", "untouched", "sw", "9bad", "last"}));
  EXPECT_EQ(dates, Strings(5, "2026-03-04 05:06"));
  EXPECT_EQ(config(deployed), deployed_before);
  EXPECT_EQ(config(kept), "hostname mine\n");
  EXPECT_EQ(config(empty), "hostname empty\n");
  EXPECT_EQ(config(untouched), "hostname untouched\n");
  // The refused label does not end the run: this node keeps the text it had from its creation, and
  // `last` after it is still generated.
  EXPECT_EQ(config(bad), "hostname router\n");
  EXPECT_EQ(config(last), "#cloud-config\nhostname: last\n");
  Strings lines;
  // Only this logger's lines from info upwards are collected, so the exact comparison is not upset
  // by debug output or other components.
  for (const auto& r : cap.records())
    if (r.logger == "orvek_core.controller.core_controller" && r.level >= LogLevel::kInfo) lines.push_back(r.message);
  EXPECT_EQ(lines, (Strings{"Not overwriting configuration for defined node " + deployed->id(),
                            "Not overwriting existing configuration for node " + kept->id(),
                            "Not overwriting configuration for node " + bad->id() + " with non-compliant label 9bad"}));
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Building configurations for lab " + lab->id()));
  EXPECT_THROW(c.bootstrap_lab(s, "no-such-lab"), common::LabNotFound);
}

// ---- states, events, convergence -----------------------------------------------------------------

TEST_F(LabOpsTest, LabStateFromNodeStates) {
  using NS = NodeState;
  // One running node (QUEUED, STARTED or BOOTED) makes the lab STARTED. Failing that, one STOPPED
  // or DISCONNECTED node makes it STOPPED, and only a lab with neither is DEFINED_ON_CORE,
  // including one without nodes.
  struct Case {
    std::vector<NS> nodes;
    const char* lab;
  };
  std::vector<NS> queued_and_stopped(10, NS::STOPPED);
  // A single queued node in the middle of ten must outweigh the nine stopped ones, wherever it
  // stands in the list.
  queued_and_stopped[4] = NS::QUEUED;
  const std::vector<Case> cases = {
      {{}, "DEFINED_ON_CORE"},
      {queued_and_stopped, "STARTED"},
      {{NS::DISCONNECTED, NS::DISCONNECTED}, "STOPPED"},
      {{NS::DEFINED_ON_CORE, NS::DEFINED_ON_CORE}, "DEFINED_ON_CORE"},
      {{NS::DEFINED_ON_CORE, NS::STOPPED}, "STOPPED"},
      {{NS::DEFINED_ON_CORE, NS::DISCONNECTED}, "STOPPED"},
      {{NS::DISCONNECTED, NS::BOOTED}, "STARTED"},
      {{NS::STOPPED, NS::STARTED, NS::DEFINED_ON_CORE}, "STARTED"},
  };
  auto& c = make();
  auto s = c.db_session_cls()();
  for (const auto& k : cases) {
    auto lab = c.create_lab(s, Dict{{"title", "x"}});
    for (NS st : k.nodes) force(*node_of(s, *lab, "linux_server", "n"), st);
    EXPECT_EQ(c.get_lab_state(*lab), k.lab) << k.nodes.size() << " nodes";
  }
}

TEST_F(LabOpsTest, ElementStatesAndEvents) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto empty = c.create_lab(s, Dict{{"title", "empty"}});
  EXPECT_EQ(c.get_lab_element_state(s, empty->id()).dump(),
            R"({"interfaces":{},"links":{},"nodes":{}})");
  auto lab = c.create_lab(s, Dict{{"title", "x"}});
  auto a = node_of(s, *lab, "linux_server", "a");
  auto b = node_of(s, *lab, "linux_server", "b");
  auto link = connect(s, *lab, *a, *b);
  // Node and link are set apart from their defaults, so that a state reported under the wrong id
  // or in the wrong group would show.
  force(*b, NodeState::STOPPED);
  c._force_link_transition(*link, LinkState::STOPPED);
  const Dict got = c.get_lab_element_state(s, lab->id());
  Dict want = Dict::object();
  want["interfaces"] = Dict{{a->interfaces()[0]->id(), "DEFINED_ON_CORE"}, {b->interfaces()[0]->id(), "DEFINED_ON_CORE"}};
  want["links"] = Dict{{link->id(), "STOPPED"}};
  want["nodes"] = Dict{{a->id(), "DEFINED_ON_CORE"}, {b->id(), "STOPPED"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump()) << "key order";

  // The first element without handler decides, interfaces before links before nodes.
  c._remove_state_handler(b->id());
  EXPECT_EQ(error_of([&] { c.get_lab_element_state(s, lab->id()); }), "NodeNotFound: " + b->id());
  // The handler of node b is already gone, yet now the interface is named, since interfaces are
  // read before nodes.
  c._remove_state_handler(b->interfaces()[0]->id());
  EXPECT_EQ(error_of([&] { c.get_lab_element_state(s, lab->id()); }), "InterfaceNotFound: " + b->interfaces()[0]->id());
  EXPECT_THROW(c.get_lab_element_state(s, "nope"), common::LabNotFound);

  // Events: the tracker's own list, not a copy; a lab without tracker is not found.
  EXPECT_EQ(&c.get_lab_events(lab->id()), &c._get_lab_event_tracker(lab->id()).events());
  c._remove_lab_event_tracker(empty->id());
  EXPECT_THROW(c.get_lab_events(empty->id()), common::LabNotFound);
}

// A lab has converged when nothing is pending and each node is at rest: BOOTED counts, and so does
// STOPPED, but STARTED does not, as the node still has to boot.
TEST_F(LabOpsTest, Convergence) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "x"}});
  // With no elements there is nothing to wait for, so a new lab counts as converged.
  EXPECT_TRUE(c.has_lab_converged(s, lab->id()));
  auto a = node_of(s, *lab, "linux_server", "a");
  auto b = node_of(s, *lab, "linux_server", "b");
  auto link = connect(s, *lab, *a, *b);
  force(*a, NodeState::BOOTED);
  force(*b, NodeState::STOPPED);
  EXPECT_TRUE(c.has_lab_converged(s, lab->id()));
  EXPECT_TRUE(c.has_node_converged(a->id()));

  force(*b, NodeState::STARTED);  // running, not booted yet
  EXPECT_FALSE(c.has_lab_converged(s, lab->id()));
  EXPECT_FALSE(c.has_node_converged(b->id()));
  force(*b, NodeState::STOPPED);
  // The transition is begun and not completed. Its target STOPPED would count as settled, so only
  // the pending flag makes the answer false.
  fsm(*a).transition(NodeState::STOPPED);  // a pending stop
  EXPECT_FALSE(c.has_lab_converged(s, lab->id()));
  // Forcing the state also ends the pending stop, which leaves only the link to decide in the next
  // step.
  force(*a, NodeState::BOOTED);

  // A pending link decides before any node is looked at, even one without a handler.
  c._begin_link_transition(*link, LinkState::STARTED);
  c._remove_state_handler(a->id());
  EXPECT_FALSE(c.has_lab_converged(s, lab->id()));
  // With the link settled the check goes on to the nodes and meets the one without a handler,
  // which is an error and not a "no".
  c._force_link_transition(*link, LinkState::STARTED);
  EXPECT_THROW(c.has_lab_converged(s, lab->id()), common::NodeNotFound);
  EXPECT_THROW(c.has_node_converged(a->id()), common::NodeNotFound);
  EXPECT_THROW(c.has_lab_converged(s, "nope"), common::LabNotFound);
}

// ---- statistics ------------------------------------------------------------------------------------

TEST_F(LabOpsTest, SimulationStatisticsMerge) {
  // Two hosts answer for the same lab, so the merge must settle overlaps, add the times the
  // controller itself knows, and survive answers of the wrong shape.
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto h1 = add_host(s, "h1");
  auto h2 = add_host(s, "h2");
  s.commit();
  c.init_computes();
  auto lab = c.create_lab(s, Dict{{"title", "stats"}});
  auto stopped = node_of(s, *lab, "linux_server", "stopped");
  auto started = node_of(s, *lab, "linux_server", "started");
  auto quiet = node_of(s, *lab, "linux_server", "quiet");
  auto wiped = node_of(s, *lab, "linux_server", "wiped");
  auto link = connect(s, *lab, *stopped, *started);
  // quiet is stopped and reported by neither host, so it must not appear in any result; started is
  // reported by none either, but appears because it is running.
  force(*stopped, NodeState::STOPPED);
  force(*started, NodeState::BOOTED);
  force(*quiet, NodeState::STOPPED);
  const std::string L = link->id(), S = stopped->id(), B = started->id(), W = wiped->id();

  auto stats = [&](Dict links, Dict nodes) { return Dict{{"links", std::move(links)}, {"nodes", std::move(nodes)}}; };
  // Only the keys of "times" are compared, as the values depend on when the test runs. An entry
  // without "times" gives an empty list.
  auto times_keys = [](const Dict& entry) {
    Strings k;
    if (!entry.contains("times")) return k;
    for (auto it = entry["times"].begin(); it != entry["times"].end(); ++it) k.push_back(it.key());
    return k;
  };
  struct Case {
    const char* name;
    Dict host1, host2;  // null: the host's default (empty mappings)
    Dict links;
    Dict nodes_without_times;  // node id -> entry before "times"
    Strings warnings;
  };
  // Both hosts report the link in the first row, rx 1 then rx 2, and the later host's entry
  // replaces the earlier one. In the last row node S comes with the number 7; it counts as an
  // empty entry, so S is still listed and only its times are filled in.
  const std::vector<Case> cases = {
      {"later host wins, stopped reported node gets times, started unreported node times only",
       stats(Dict{{L, Dict{{"rx", 1}}}}, Dict{{S, Dict{{"cpu", 5}}}}),
       stats(Dict{{L, Dict{{"rx", 2}}}}, Dict::object()),
       Dict{{L, Dict{{"rx", 2}}}},
       Dict{{S, Dict{{"cpu", 5}}}, {B, Dict::object()}},
       {}},
      {"a reported node that is not in state keeps its entry; an unknown id passes",
       stats(Dict::object(), Dict{{W, Dict{{"cpu", 1}}}, {"other", Dict{{"cpu", 2}}}}),
       Dict(nullptr),
       Dict::object(),
       Dict{{W, Dict{{"cpu", 1}}}, {"other", Dict{{"cpu", 2}}}, {B, Dict::object()}},
       {}},
      {"malformed host answers count as empty and are named",
       Dict{{"nodes", Dict{{S, 7}}}},
       Dict{{"links", Dict::array()}, {"nodes", "x"}},
       Dict::object(),
       Dict{{S, Dict::object()}, {B, Dict::object()}},
       {"Compute host " + h1->id() + " gave no links statistics mapping",
        "Compute host " + h1->id() + " gave statistics of node " + S + " that are no mapping",
        "Compute host " + h2->id() + " gave no links statistics mapping",
        "Compute host " + h2->id() + " gave no nodes statistics mapping"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A null answer in the row means that nothing is scripted, so the fake gives its default of
    // empty mappings.
    if (!k.host1.is_null()) fake(h1->id())->script().push_result("stats.prepare_simulation_stats", k.host1);
    if (!k.host2.is_null()) fake(h2->id())->script().push_result("stats.prepare_simulation_stats", k.host2);
    LogCapture cap;
    const Dict got = c.get_lab_simulation_stats(s, lab->id());
    EXPECT_EQ(got["links"], k.links);
    Dict without = Dict::object();
    for (auto it = got["nodes"].begin(); it != got["nodes"].end(); ++it) {
      // Nodes of this lab get the three times, even the wiped one when a host reports it. The id
      // "other" belongs to no node here, so its entry passes through without them.
      EXPECT_EQ(times_keys(it.value()), (k.nodes_without_times.contains(it.key()) &&
                                         (it.key() == S || it.key() == B || it.key() == W)
                                             ? Strings{"QUEUED", "STARTED", "BOOTED"}
                                             : Strings{}))
          << it.key();
      // A copy, so that "times" can be taken out and the rest compared exactly with the row.
      Dict entry = it.value();
      entry.erase("times");
      without[it.key()] = entry;
    }
    EXPECT_EQ(without, k.nodes_without_times);
    // The warnings come host by host, links before nodes. Well-formed answers, including the
    // unknown id, must give none.
    EXPECT_EQ(cap.messages(LogLevel::kWarning), k.warnings);
  }

  // A wiped lab asks no host; no host registered still gives the started nodes' times.
  auto idle = c.create_lab(s, Dict{{"title", "idle"}});
  // Its one node is never started, so the lab stays DEFINED_ON_CORE and the result is null instead
  // of empty mappings.
  node_of(s, *idle, "linux_server", "n");
  fake(h1->id())->script().clear_calls();
  EXPECT_TRUE(c.get_lab_simulation_stats(s, idle->id()).is_null());
  EXPECT_TRUE(fake(h1->id())->script().calls_of("stats.prepare_simulation_stats").empty());
  // Without registered hosts only the controller's own knowledge is left: the started node with
  // its times and nothing else.
  c._computes.clear();
  const Dict alone = c.get_lab_simulation_stats(s, lab->id());
  EXPECT_EQ(alone["links"], Dict::object());
  EXPECT_EQ(alone["nodes"].size(), 1U);
  EXPECT_EQ(times_keys(alone["nodes"][B]), (Strings{"QUEUED", "STARTED", "BOOTED"}));
  EXPECT_EQ(alone["nodes"][B].size(), 1U);
  EXPECT_THROW(c.get_lab_simulation_stats(s, "nope"), common::LabNotFound);
}

TEST_F(LabOpsTest, TestbedOfALabReachesTheGenerator) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "qa"}});
  node_of(s, *lab, "vrouter", "r1");
  // The pair is the address of the terminal server. It has to come out in the testbed as the ip
  // and port of that device.
  const std::string text = c.get_qatra_testbed(s, lab->id(), {"203.0.113.9", 9022});
  // The text is parsed instead of compared as a string, so layout and key order in the YAML do not
  // matter.
  YAML::Node doc = YAML::Load(text);
  EXPECT_EQ(doc["devices"]["terminal_server"]["connections"]["cli"]["ip"].as<std::string>(), "203.0.113.9");
  EXPECT_EQ(doc["devices"]["terminal_server"]["connections"]["cli"]["port"].as<int>(), 9022);
  // The command joins the lab's title and the node's label into the path, /qa/r1/0, which shows
  // that this lab's data reached the generator.
  EXPECT_EQ(doc["devices"]["r1"]["connections"]["a"]["command"].as<std::string>(), "open /qa/r1/0");
  EXPECT_THROW(c.get_qatra_testbed(s, "nope", {"h", 1}), common::LabNotFound);
}

}  // namespace
}  // namespace orvek_core::controller
