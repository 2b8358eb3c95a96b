// Domain events that compute hosts report for nodes, boot completions, and launch events.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using common::NodeEventTypes;

// The lines of the event handling itself (the operations it calls log their own).
std::vector<std::string> event_lines(const LogCapture& cap) {
  // A record is kept with its level in front, so one string comparison covers severity and
  // wording, and the order of logging is preserved.
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    const std::string level(common::level_name(r.level));
    // rfind at position 0 matches only the start of a message. No prefix here begins another one,
    // so a record is added at most once.
    for (const char* prefix : {"Ignoring expected ", "Handling unexpected ", "Ignoring unexpected ",
                               "Failed while handling "})
      if (r.message.rfind(prefix, 0) == 0) out.push_back(level + " " + r.message);
  }
  return out;
}

// Reduces the fake host's recorded calls to the three that change a node, in call order. Calls
// with other names, such as those made for links, drop out, so the expected lists need not mention
// them.
std::vector<std::string> node_calls(FakeLldAccessor& host) {
  std::vector<std::string> out;
  for (const auto& m : host.script().methods())
    if (m == "node.restore" || m == "node.stop" || m == "node.undefine") out.push_back(m);
  return out;
}

// One controller, one registered host and one lab serve a whole test. Each call of node_in adds a
// node, a peer and a link to that same lab.
class NodeEventsTest : public ControllerTest {
 protected:
  // The host row is committed before init_computes, so it is already stored when the controller
  // sets up its computes.
  void SetUp() override {
    ControllerTest::SetUp();
    auto& c = make(true);
    session_ = std::make_unique<db::Session>(c.db_session_cls()());
    auto& s = *session_;
    host_row_ = add_host(s, "compute-1");
    s.commit();
    c.init_computes();
    lab_ = c.create_lab(s, Dict{{"title", "events"}});
    // Notes the node id of each completed boot the controller announces. The cast lets other event
    // types sent through the transmitter pass unnoticed.
    c.boot_progress_transmitter.add_listener([this](const std::string&, const common::EventPtr& e) {
      if (auto* b = dynamic_cast<const common::BootProgressCompletedEvent*>(e.get()))
        boot_watched_.push_back(b->node_id);
    });
  }
  // The session came from the controller's session factory, so it is released before the base
  // fixture takes its own parts down.
  void TearDown() override {
    session_.reset();
    ControllerTest::TearDown();
  }
  CoreController& c() { return *ctl_; }
  FakeLldAccessor& host() { return *fake(host_row_->id()); }

  // A deployed node linked to a running peer on the same host, in `state`; then, when given,
  // a transition to `pending_to` is begun (not completed). The link is defined (STOPPED) when
  // the node sits in STOPPED.
  models::Node& node_in(NodeState state, std::optional<NodeState> pending_to = std::nullopt) {
    auto& s = *session_;
    auto def = nd_.get_definition("linux_server");
    // The nodes of a test share one lab, so the serial keeps their labels apart: the first call
    // makes server-0 and peer-0, the next server-1 and peer-1.
    const std::string n = std::to_string(serial_++);
    auto node = c()._create_node(s, *lab_, *def, Dict{{"label", "server-" + n}});
    auto peer = c()._create_node(s, *lab_, *def, Dict{{"label", "peer-" + n}});
    auto ia = c()._create_interface(s, *lab_, *node, Dict{{"label", "eth0"}, {"slot", 0}});
    auto ib = c()._create_interface(s, *lab_, *peer, Dict{{"label", "eth0"}, {"slot", 0}});
    // Overwritten by each call: link_ belongs to the node built last, so a test must look at a
    // link before it builds another node.
    link_ = c()._create_link(s, *lab_, *ia, *ib);
    deploy(*node, host_row_);
    deploy(*peer, host_row_);
    // The peer runs in each situation, so what becomes of the link depends on the node's side.
    c()._force_node_transition(*peer, NodeState::STARTED);
    c()._force_node_transition(*node, state);
    // Later checks can then see the link move from STOPPED: to STARTED after a restore, to
    // DEFINED_ON_CORE after a wipe.
    if (state == NodeState::STOPPED) c()._force_link_transition(*link_, LinkState::STOPPED);
    // Beginning the transition without completing it leaves the node pending, and get_node_state
    // then already reports the target: QUEUED with pending_to STARTED reads as STARTED.
    if (pending_to) c()._get_node_state_handler(node->id()).transition(*pending_to);
    // The caller starts with no open changes, so what has_changes says later comes from the test
    // and the event alone.
    s.commit();
    return *node;
  }

  std::unique_ptr<db::Session> session_;
  std::shared_ptr<models::ComputeHost> host_row_;
  std::shared_ptr<models::Lab> lab_;
  std::shared_ptr<models::Link> link_;
  std::vector<std::string> boot_watched_;
  int serial_ = 0;
};

// The first two outcomes only write a log line. The other three bring the controller and the host
// back into agreement with one node call on the host: node.restore, node.stop or node.undefine.
enum class Outcome { kExpected, kUnexpected, kRestore, kStop, kWipe };

// Runs nine situations against five event types, 45 fresh nodes in all, and checks log, host
// calls, state, pending flag, commit, boot announcement and link for each.
TEST_F(NodeEventsTest, OutcomeBySituationAndEventType) {
  struct Situation {
    const char* name;
    NodeState state;
    std::optional<NodeState> pending_to;
    // One outcome per event type, in the order the rows below give them. The STOPPED row, for
    // example, reads: DEFINED is only reported, STARTED restores, STOPPED is expected, UNDEFINED
    // wipes.
    Outcome defined, started, stopped, undefined;
  };
  using O = Outcome;
  using N = NodeState;
  // Action is taken only for settled nodes in STOPPED, STARTED or BOOTED. A queued, disconnected
  // or pending node is left alone whatever arrives, and a node pending to STOPPED counts even the
  // STOPPED event as unexpected.
  const Situation situations[] = {
      {"DEFINED_ON_CORE", N::DEFINED_ON_CORE, std::nullopt, O::kUnexpected, O::kUnexpected,
       O::kUnexpected, O::kExpected},
      {"STOPPED", N::STOPPED, std::nullopt, O::kUnexpected, O::kRestore, O::kExpected, O::kWipe},
      {"STARTED", N::STARTED, std::nullopt, O::kExpected, O::kExpected, O::kStop, O::kUnexpected},
      {"BOOTED", N::BOOTED, std::nullopt, O::kExpected, O::kExpected, O::kStop, O::kUnexpected},
      {"QUEUED", N::QUEUED, std::nullopt, O::kUnexpected, O::kUnexpected, O::kUnexpected,
       O::kUnexpected},
      {"DISCONNECTED", N::DISCONNECTED, std::nullopt, O::kUnexpected, O::kUnexpected,
       O::kUnexpected, O::kUnexpected},
      // Active while pending to STARTED: DEFINED is the echo of the controller's own define.
      {"pending to STARTED", N::QUEUED, N::STARTED, O::kExpected, O::kUnexpected, O::kUnexpected,
       O::kUnexpected},
      {"pending to DEFINED_ON_CORE", N::STOPPED, N::DEFINED_ON_CORE, O::kUnexpected,
       O::kUnexpected, O::kUnexpected, O::kExpected},
      {"pending to STOPPED", N::STARTED, N::STOPPED, O::kUnexpected, O::kUnexpected,
       O::kUnexpected, O::kUnexpected},
  };
  // A value outside the named event types. It must end as unexpected in each situation rather than
  // match a known type.
  const auto unknown = static_cast<NodeEventTypes>(9);
  for (const Situation& sit : situations) {
    const std::pair<NodeEventTypes, Outcome> events[] = {{NodeEventTypes::DEFINED, sit.defined},
                                                         {NodeEventTypes::STARTED, sit.started},
                                                         {NodeEventTypes::STOPPED, sit.stopped},
                                                         {NodeEventTypes::UNDEFINED, sit.undefined},
                                                         {unknown, Outcome::kUnexpected}};
    for (const auto& [type, outcome] : events) {
      const std::string name(common::enum_name(type));
      const std::string where = std::string(sit.name) + " / " + name;
      // A new node for each pair, because a handled event changes the state, the deployment or the
      // link that the next event would start from.
      auto& node = node_in(sit.state, sit.pending_to);
      // For a pending node this is the target state, which is why the expected error line can say
      // "pending to " followed by it.
      const std::string before = c().get_node_state(node.id());
      const bool was_pending = c()._is_node_pending(node.id());
      // A change of the caller's that only a commit would write.
      lab_->set_description("uncommitted " + where);
      host().script().clear_calls();
      boot_watched_.clear();
      LogCapture cap;
      // The init-capture gives the coroutine lambda a plain copy of the event type, so the
      // structured binding itself need not be captured.
      run([&, type = type]() -> Awaitable<void> {
        co_await c().handle_node_event(*session_, node, type);
      });

      std::vector<std::string> lines;
      std::vector<std::string> calls;
      // These defaults describe an ignored event: no host call, the state as before, nothing
      // committed. The cases below change only what differs.
      std::string state = before;
      bool committed = false;
      switch (outcome) {
        case Outcome::kExpected:
          lines = {"DEBUG Ignoring expected " + name + " event " + node.id()};
          break;
        // An ignored mismatch is an error and names the state it clashed with. A DEFINED event for
        // a stopped node ends in "is in STOPPED", one for a node being stopped in "is pending to
        // STOPPED".
        case Outcome::kUnexpected:
          lines = {"ERROR Ignoring unexpected " + name + " event: " + node.id() + "/" + node.label() +
                   " is " + (was_pending ? "pending to " : "in ") + before};
          break;
        // committed stays false: a restore changes the state and the link but leaves the caller's
        // session uncommitted, unlike a stop or a wipe.
        case Outcome::kRestore:
          lines = {"DEBUG Handling unexpected " + name + " event " + node.id()};
          calls = {"node.restore"};
          state = "STARTED";
          break;
        case Outcome::kStop:
          lines = {"DEBUG Handling unexpected " + name + " event " + node.id()};
          calls = {"node.stop"};
          state = "STOPPED";
          // The stop's release of the node's pool is written.
          committed = true;
          break;
        case Outcome::kWipe:
          lines = {"DEBUG Handling unexpected " + name + " event " + node.id()};
          calls = {"node.undefine"};
          state = "DEFINED_ON_CORE";
          // The wipe commits the caller's session, so the description change that was waiting
          // there is written along with it.
          committed = true;
          break;
      }
      EXPECT_EQ(event_lines(cap), lines) << where;
      EXPECT_EQ(node_calls(host()), calls) << where;
      EXPECT_EQ(c().get_node_state(node.id()), state) << where;
      // An ignored event must not disturb a transition under way, and a handled one must not leave
      // a transition open.
      EXPECT_EQ(c()._is_node_pending(node.id()), outcome == Outcome::kExpected ||
                                                      outcome == Outcome::kUnexpected
                                                  ? was_pending
                                                  : false)
          << where;
      // The description set above is an open change in each round, so has_changes can turn false
      // only if the handling committed.
      EXPECT_EQ(!session_->has_changes(), committed) << where;
      // A restored node is announced as having completed its boot, although its state ends at
      // STARTED and not at BOOTED. No other outcome announces one.
      EXPECT_EQ(boot_watched_, outcome == Outcome::kRestore ? std::vector<std::string>{node.id()}
                                                            : std::vector<std::string>{})
          << where;
      // The restore also brings up the node's link, whose other end was running all along.
      if (outcome == Outcome::kRestore) {
        EXPECT_EQ(c().get_link_state(link_->id()), "STARTED") << where;
      }
      // A wipe takes the link down to the core definition too and drops the node's deployment.
      if (outcome == Outcome::kWipe) {
        EXPECT_EQ(node.deployment(), nullptr) << where;
        EXPECT_EQ(c().get_link_state(link_->id()), "DEFINED_ON_CORE") << where;
      }
      session_->commit();
    }
  }
}

// A failure while handling a known event type ends in the log and does not reach the caller. Steps
// already done stay done. Only the last scene, with an unknown type, expects an exception.
TEST_F(NodeEventsTest, FailuresAreLoggedOnceAndNothingIsUndone) {
  // How a failure line ends when the error has no nested cause. With a cause, its text stands in
  // place of None, as in the stop scene.
  const std::string none = " / None)";
  {
    SCOPED_TRACE("the host refuses the restore: started all the same");
    auto& node = node_in(NodeState::STOPPED);
    // Queued in the script, so that the node.restore call made by the handler meets this error.
    host().script().push_error("node.restore", common::LLDError("domain busy"));
    LogCapture cap;
    run([&]() -> Awaitable<void> {
      co_await c().handle_node_event(*session_, node, NodeEventTypes::STARTED);
    });
    // The refusal is logged by the restore itself and goes no further, so there is no "Failed
    // while handling" line, and the state, the link and the boot announcement come out as after a
    // successful restore.
    EXPECT_EQ(event_lines(cap),
              std::vector<std::string>{"DEBUG Handling unexpected STARTED event " + node.id()});
    EXPECT_TRUE(cap.has(LogLevel::kError, "Unable to restore node " + node.id() + ": domain busy"));
    EXPECT_EQ(c().get_node_state(node.id()), "STARTED");
    EXPECT_EQ(c().get_link_state(link_->id()), "STARTED");
    EXPECT_EQ(boot_watched_, std::vector<std::string>{node.id()});
  }
  {
    SCOPED_TRACE("the host fails the stop, with the failure it was handling");
    auto& node = node_in(NodeState::BOOTED);
    std::exception_ptr failure;
    // Builds an error that carries a cause: the inner throw is active when throw_with_nested runs,
    // which attaches it to the LLDError. The outer catch keeps both in one exception_ptr that the
    // script can raise later.
    try {
      try {
        throw common::LLDConnectionError("connection reset");
      } catch (...) {
        std::throw_with_nested(common::LLDError("stop refused"));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    host().script().push_error("node.stop", failure);
    LogCapture cap;
    run([&]() -> Awaitable<void> {
      co_await c().handle_node_event(*session_, node, NodeEventTypes::STOPPED);
    });
    // The failure line gives the error's type and text, then the nested cause after the slash.
    EXPECT_EQ(event_lines(cap),
              (std::vector<std::string>{
                  "DEBUG Handling unexpected STOPPED event " + node.id(),
                  "ERROR Failed while handling STOPPED event on " + node.id() + "/" + node.label() +
                      ": (LLDError: stop refused / connection reset)"}));
    // A failed stop falls back to the state before it and leaves no transition pending, so a later
    // event or operation finds a settled node.
    EXPECT_EQ(c().get_node_state(node.id()), "BOOTED");
    EXPECT_FALSE(c()._is_node_pending(node.id()));
  }
  {
    SCOPED_TRACE("UNDEFINED while the host is out of sync: links wiped, node kept, no commit");
    auto& node = node_in(NodeState::STOPPED);
    // The host now refuses the node's own removal with ComputeNotSynced, but by then the link has
    // already gone to DEFINED_ON_CORE.
    host().synced = false;
    lab_->set_description("uncommitted");
    LogCapture cap;
    run([&]() -> Awaitable<void> {
      co_await c().handle_node_event(*session_, node, NodeEventTypes::UNDEFINED);
    });
    // Set back before the assertions, since the same host serves the next scene and the ASSERT
    // below may leave the test early.
    host().synced = true;
    const auto lines = event_lines(cap);
    // ASSERT, because the checks that follow index both lines.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "DEBUG Handling unexpected UNDEFINED event " + node.id());
    // Only the beginning and the end of this line are compared. The error's own text in between is
    // left open.
    EXPECT_EQ(lines[1].rfind("ERROR Failed while handling UNDEFINED event on " + node.id() + "/" +
                                 node.label() + ": (ComputeNotSynced: ",
                             0),
              0U)
        << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - none.size()), none);
    EXPECT_EQ(c().get_link_state(link_->id()), "DEFINED_ON_CORE");
    EXPECT_EQ(c().get_node_state(node.id()), "STOPPED");
    EXPECT_NE(node.deployment(), nullptr);
    // The wipe did not get as far as its commit, so the caller's description is still unwritten
    // and the caller can decide what becomes of it.
    EXPECT_TRUE(session_->has_changes());
  }
  {
    SCOPED_TRACE("a node without state handler");
    auto& node = node_in(NodeState::STARTED);
    // The row and its deployment remain, but each lookup of the node's state now raises
    // NodeNotFound.
    c()._remove_state_handler(node.id());
    LogCapture cap;
    // The handler's own reading fails: logged as a failure of the handling, not raised.
    run([&]() -> Awaitable<void> {
      co_await c().handle_node_event(*session_, node, NodeEventTypes::STOPPED);
    });
    EXPECT_EQ(event_lines(cap),
              std::vector<std::string>{"ERROR Failed while handling STOPPED event on " + node.id() +
                                       "/" + node.label() + ": (NodeNotFound: " + node.id() + none});
    // No handler ran: the lookups for the unexpected line fail, and the line names the event.
    cap.clear();
    // For an unknown event type the missing handler does reach the caller, after the line below
    // has been logged.
    run([&]() -> Awaitable<void> {
      EXPECT_THROW(co_await c().handle_node_event(*session_, node, static_cast<NodeEventTypes>(9)),
                   common::NodeNotFound);
    });
    // The type has no name and prints as "?", and the text about the missing handler takes the
    // place of the state.
    EXPECT_EQ(event_lines(cap),
              std::vector<std::string>{"ERROR Ignoring unexpected ? event: " + node.id() + "/" +
                                       node.label() + " has no state handler"});
  }
}

// Checks the route rather than the rules: a raw event given to the event handler must reach the
// same handling that the other tests call directly.
TEST_F(NodeEventsTest, HostEventsAndBootCompletionsArriveThroughTheEventHandler) {
  auto& node = node_in(NodeState::STARTED);
  LogCapture cap;
  // Named envelopes: a braced temporary as a coroutine's argument is not safe with this compiler.
  event_stream::RawEvent host_event{
      "lld:" + host_row_->id(), 1,
      std::make_shared<const common::LldNodeEvent>(host_row_->id(), NodeEventTypes::STARTED, node.id())};
  event_stream::RawEvent boot_event{
      "boot_progress", 2,
      std::make_shared<const common::BootProgressCompletedEvent>(
          node.id(), common::BootProgressCompletedMethod::CONSOLE)};
  run([&]() -> Awaitable<void> {
    // The order matters. The STARTED event is expected and leaves the node STARTED, which the boot
    // completion needs to move it on to BOOTED.
    co_await c().event_handler()._handle_event(std::move(host_event));
    co_await c().event_handler()._handle_event(std::move(boot_event));
  });
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Ignoring expected STARTED event " + node.id()));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + node.id() + " has completed booting via CONSOLE"));
  EXPECT_EQ(c().get_node_state(node.id()), "BOOTED");
}

// A completion counts only for a node that is running and settled. The other cases are logged and
// change nothing.
TEST_F(NodeEventsTest, BootCompletion) {
  auto& started = node_in(NodeState::STARTED);
  auto& stopped = node_in(NodeState::STOPPED);
  // Still pending, so its state reads STARTED although it has not started. The completion must be
  // ignored all the same.
  auto& starting = node_in(NodeState::QUEUED, NodeState::STARTED);
  struct Case {
    const char* name;
    std::string node_id;
    std::vector<std::string> lines;  // "LEVEL message" of the completion's own lines
    std::string state;               // afterwards; empty for an unknown node
    std::vector<std::string> lab_events;
  };
  const std::string via = " has completed booting via TIMEOUT";
  // The rows run in order and share the nodes: the repeated completion relies on the first row
  // having made the node BOOTED.
  const Case cases[] = {
      {"STARTED becomes BOOTED", started.id(), {"INFO Node " + started.id() + via}, "BOOTED",
       {"STATE_CHANGED NODE BOOTED"}},
      {"a repeated completion", started.id(),
       {"INFO Node " + started.id() + via,
        "WARNING Received duplicate boot progress event for " + started.id()},
       "BOOTED", {}},
      {"a stopped node", stopped.id(),
       {"INFO Ignoring boot message, node not running " + stopped.id()}, "STOPPED", {}},
      {"a node still pending to STARTED", starting.id(),
       {"INFO Ignoring boot message, node not running " + starting.id()}, "STARTED", {}},
      {"an unknown node", "no-such-node", {"INFO Ignoring boot message, node not found no-such-node"},
       "", {}},
  };
  for (const Case& k : cases) {
    const std::size_t events_before = events(lab_->id()).size();
    LogCapture cap;
    c().handle_boot_progress_event(*session_, k.node_id, common::BootProgressCompletedMethod::TIMEOUT);
    std::vector<std::string> lines;
    // Records of other loggers, and below also the debug lines, are left out, so only the
    // completion's own messages are compared.
    for (const auto& r : cap.records())
      if (r.logger == "orvek_core.controller.core_controller")
        lines.push_back(std::string(common::level_name(r.level)) + " " + r.message);
    std::erase_if(lines, [](const std::string& l) { return l.rfind("DEBUG", 0) == 0; });
    EXPECT_EQ(lines, k.lines) << k.name;
    // An unknown node has no state to ask for.
    if (!k.state.empty()) {
      EXPECT_EQ(c().get_node_state(k.node_id), k.state) << k.name;
    }
    auto after = events(lab_->id());
    // Compares only what was added by this call: with 12 events before and 13 after, the slice
    // holds the last one.
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(events_before), after.end()),
              k.lab_events)
        << k.name;
  }
  // A node row whose state handler is gone is the caller's failure.
  c()._remove_state_handler(started.id());
  // An id without a node row is merely logged, as the last case shows. A row without a handler
  // raises instead.
  EXPECT_THROW(c().handle_boot_progress_event(*session_, started.id(),
                                              common::BootProgressCompletedMethod::CONSOLE),
               common::NodeNotFound);
}

// _handle_launch_event sends a NodeErrorEvent, logs the error and, when asked, takes the node out
// of the queue and back to DEFINED_ON_CORE.
TEST_F(NodeEventsTest, LaunchEventSendsLogsAndRevertsAsItsCallersAsk) {
  // How the controller finds the host at the moment of the revert.
  enum class Host { kSynced, kNotSynced, kNotRegistered };
  struct Case {
    const char* name;
    std::string error, message;
    bool revert;
    Host host;
    // A node that is kept waiting gives a warning, a revert an error.
    std::string level;  // of the event
    std::string state;  // afterwards; empty: not looked at (the revert's own affair)
    bool queued;        // still in the launch queue
    // False in each row: a missing host must not surface as ComputeNotFound.
    bool raises;
  };
  // When the host is out of sync the revert fails silently, and the node stays QUEUED and in the
  // queue. When the host is not registered, the revert goes through without any call to it.
  const Case cases[] = {
      {"insufficient resources: kept waiting", std::string(NO_COMPUTE_HOST_MSG),
       "Insufficient HW resources", false, Host::kSynced, "warning", "QUEUED", true, false},
      {"queue time over: reverted, undefined on the host", std::string(NO_COMPUTE_HOST_MSG),
       "Max node queue time reached", true, Host::kSynced, "error", "DEFINED_ON_CORE", false, false},
      {"host out of sync during the revert: swallowed", "Failed to verify",
       "compute-1 is not synced", true, Host::kNotSynced, "error", "QUEUED", true, false},
      {"host no longer registered: reverted on the core alone", "Failed to define",
       "Unexpected error disk full", true, Host::kNotRegistered, "error", "DEFINED_ON_CORE", false,
       false},
  };
  for (const Case& k : cases) {
    auto& node = node_in(NodeState::DEFINED_ON_CORE);
    // Queued from DEFINED_ON_CORE and placed on the host: the revert undefines it there.
    c()._add_to_queue(node.id(), "user-1");
    c()._begin_node_transition(node, NodeState::QUEUED, true);
    // A copy, because one case empties the controller's own registry. It is put back right after
    // the run.
    auto registry = c()._computes;
    host().synced = k.host != Host::kNotSynced;
    if (k.host == Host::kNotRegistered) c()._computes.clear();
    host().script().clear_calls();
    sent_.clear();
    LogCapture cap;
    bool raised = false;
    run([&]() -> Awaitable<void> {
      try {
        co_await c()._handle_launch_event(node, k.error, k.message, k.revert);
      } catch (const common::ComputeNotFound&) {
        raised = true;
      }
    });
    c()._computes = registry;
    host().synced = true;
    EXPECT_EQ(raised, k.raises) << k.name;
    // Other events sent meanwhile, such as state changes, are skipped. Exactly one error event
    // must remain.
    std::vector<std::string> sent;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get()))
        sent.push_back(n->level + " " + n->error + ": " + n->message + " @" + n->lab_id + "/" + n->node_id);
    // Sent and logged before the revert, whatever the revert does.
    EXPECT_EQ(sent, std::vector<std::string>{k.level + " " + k.error + ": " + k.message + " @" +
                                             lab_->id() + "/" + node.id()})
        << k.name;
    EXPECT_TRUE(cap.has(LogLevel::kError, k.error + ": (" + node.id() + ":" + lab_->id() + "): " + k.message))
        << k.name;
    if (!k.state.empty()) {
      EXPECT_EQ(c().get_node_state(node.id()), k.state) << k.name;
    }
    EXPECT_EQ(c()._launch_queue.contains(node.id()), k.queued) << k.name;
    // Only the row with a revert on a registered, synced host may undefine the node there.
    EXPECT_EQ(node_calls(host()),
              k.state == "DEFINED_ON_CORE" && k.host != Host::kNotRegistered
                  ? std::vector<std::string>{"node.undefine"}
                  : std::vector<std::string>{})
        << k.name;
    // Rows that do not revert leave their node queued, so the queue is emptied before the next
    // one.
    c()._launch_queue.clear();
  }
}

}  // namespace
}  // namespace orvek_core::controller
