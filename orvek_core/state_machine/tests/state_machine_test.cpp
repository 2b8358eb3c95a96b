/*
 * Runs short scripts of steps against the state machine and the handlers built on it, and compares
 * what they leave behind. One table of rows feeds two parameterised tests: the first drives a bare
 * machine and compares state, pending target, previous state and log, the second replays the same
 * rows through a node handler and compares the tally. A second table does the same for the node
 * flags. Single tests then cover log timestamps and trimming, the refusal message, and the
 * handlers seen through their common base. Where exact timestamps matter, the test supplies the
 * clock itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/timeutil.h"
#include "orvek_core/state_machine/state_handlers.h"

namespace orvek_core::state_machine {
namespace {

using N = NodeState;

// kBegin leaves its target pending, while kBeginNow takes it at once. kRevert has no fixed target:
// it asks the machine for its previous state when the step runs.
enum class Op { kBegin, kBeginNow, kComplete, kFail, kForce, kRevert };

// One scripted call. A returned false and a refusal are different outcomes: false means the step
// was accepted but changed nothing, a refusal throws.
struct Step {
  Op op;
  N state;  // ignored for kRevert
  // Expected return value; nullopt: the step must be refused with InvalidStateTransition.
  std::optional<bool> returns;
};

// A script and what the machine must read after its last step. `state` is what state() returns, so
// it equals `pending` whenever a transition is still open. `log` is oldest first and begins with
// `initial`, unless the script is long enough to trim it.
struct MachineCase {
  std::string name;
  N initial;
  std::vector<Step> steps;
  N state;
  std::optional<N> pending;
  N previous;
  std::vector<N> log;
};

// Drops the timestamps, so that table rows need to list only the states taken.
std::vector<N> log_states(const StateMachine<N>& m) {
  std::vector<N> out;
  for (const auto& e : m.get_logs()) out.push_back(e.state);
  return out;
}

// Hands back the machine's own return value and lets InvalidStateTransition pass through, so each
// caller decides what a refusal means.
bool apply(StateMachine<N>& m, const Step& s) {
  switch (s.op) {
    case Op::kBegin: return m.transition(s.state);
    case Op::kBeginNow: return m.transition(s.state, true);
    case Op::kComplete: return m.mark_complete(s.state);
    case Op::kFail: return m.mark_failed(s.state);
    case Op::kForce: return m.force_transition(s.state);
    // Begins a normal pending transition, not an immediate one. A node queued from STOPPED is
    // asked to go to STOPPED and stays pending there until a later step completes it.
    case Op::kRevert: return m.transition(m.previous_state());
  }
  // The switch returns for each enumerator; this line covers a value outside them and gives the
  // function a result on that path.
  return false;
}

// Both TEST_P bodies below run once for each row of the Node table, so a new row is checked for
// machine results and for tally counts.
class MachineTable : public ::testing::TestWithParam<MachineCase> {};

TEST_P(MachineTable, StepsLeaveExpectedStatePendingPreviousAndLog) {
  const MachineCase& c = GetParam();
  std::int64_t t = 100;
  // The clock advances on each reading, and the machine reads it once per logged state: the
  // initial state gets 100, the next one taken gets 101. The lambda refers to t, which is declared
  // first and so outlives the machine.
  StateMachine<N> m(c.initial, [&t] { return t++; });
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (!s.returns) {
      // Snapshots are taken before the call, because a refused step has to leave the visible
      // state, the pending target and the log as they were.
      N before = m.state();
      auto pending_before = m.pending_state();
      auto log_before = log_states(m);
      EXPECT_THROW(apply(m, s), InvalidStateTransition);
      EXPECT_EQ(m.state(), before);
      EXPECT_EQ(m.pending_state(), pending_before);
      EXPECT_EQ(log_states(m), log_before);
    } else {
      EXPECT_EQ(apply(m, s), *s.returns);
    }
  }
  EXPECT_EQ(m.state(), c.state);
  EXPECT_EQ(m.pending_state(), c.pending);
  // Checks the flag separately from the target, since is_pending() and pending_state() are two
  // accessors that must agree.
  EXPECT_EQ(m.is_pending(), c.pending.has_value());
  EXPECT_EQ(m.previous_state(), c.previous);
  EXPECT_EQ(log_states(m), c.log);
}

// A lab's tally must agree with its nodes after every step, refused ones included: a node run
// through the case beside one that stays BOOTED; when both handlers go, nothing is counted.
TEST_P(MachineTable, TallyCountsEachHandlerInItsStateAfterEveryStep) {
  const MachineCase& c = GetParam();
  auto tally = std::make_shared<NodeStateTally>();
  // Compares the tally with the state of the one handler that moves.
  auto expect_counts = [&](std::optional<N> moving) {
    std::size_t total = 0;
    for (N s : {N::DEFINED_ON_CORE, N::DISCONNECTED, N::QUEUED, N::STARTED, N::BOOTED, N::STOPPED}) {
      // Adds one for the moving node and one for the node resting in BOOTED. With the moving node
      // in STOPPED, STOPPED and BOOTED each expect 1; once it is BOOTED too, BOOTED expects 2 and
      // the others 0.
      const std::size_t want = std::size_t{moving == s} + std::size_t{s == N::BOOTED};
      EXPECT_EQ(tally->count(s), want) << common::state_name(s);
      total += tally->count(s);
    }
    // The loop has to list each node state: a node counted in a state left out of it would make
    // this sum fall short of the tally's total.
    EXPECT_EQ(tally->total(), total);
  };
  {
    // This handler takes no steps. It shows that moving one node leaves the count of another
    // alone, also when both are in the same state.
    NodeStateHandler still(N::BOOTED);
    still.count_in(tally);
    NodeStateHandler h(c.initial);
    h.count_in(tally);
    h.count_in(tally);  // counted once
    expect_counts(h.state());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Refusals are swallowed because the test above already expects them. Here it matters only
      // that the counts are still right afterwards.
      try {
        apply(h.fsm(), c.steps[i]);
      } catch (const InvalidStateTransition&) {
      }
      // state() reads the target while a transition is pending, and the watcher follows state(). A
      // node going from QUEUED to STARTED is therefore counted in STARTED before the step
      // completes.
      expect_counts(h.state());
    }
  }
  // Both handlers were destroyed at the end of the inner block, and each took itself out of the
  // tally. The tally survives because the test still holds its own pointer to it.
  EXPECT_EQ(tally->total(), 0u);
  for (N s : {N::DEFINED_ON_CORE, N::DISCONNECTED, N::QUEUED, N::STARTED, N::BOOTED, N::STOPPED})
    EXPECT_EQ(tally->count(s), 0u) << common::state_name(s);
}

// In RevertOfQueuedNode, STOPPED goes to QUEUED at once, the revert then makes STOPPED pending,
// and completing takes it: previous becomes QUEUED and the log reads STOPPED, QUEUED, STOPPED. In
// RepeatedStartOfQueuedNode the second QUEUED returns false without touching the previous state,
// so the revert still aims at DEFINED_ON_CORE. Row names become test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Node, MachineTable,
    ::testing::Values(
        MachineCase{"ImmediateTakesStateAtOnce",
                    N::DEFINED_ON_CORE,
                    {{Op::kBeginNow, N::QUEUED, true}},
                    N::QUEUED, std::nullopt, N::DEFINED_ON_CORE,
                    {N::DEFINED_ON_CORE, N::QUEUED}},
        MachineCase{"PendingReadsTargetAndLogsNothing",
                    N::QUEUED,
                    {{Op::kBegin, N::STARTED, true}},
                    N::STARTED, N::STARTED, N::QUEUED,
                    {N::QUEUED}},
        MachineCase{"CompleteTakesTarget",
                    N::QUEUED,
                    {{Op::kBegin, N::STARTED, true}, {Op::kComplete, N::STARTED, true}},
                    N::STARTED, std::nullopt, N::QUEUED,
                    {N::QUEUED, N::STARTED}},
        MachineCase{"FailReturnsToStateBeforeAndKeepsItsPrevious",
                    N::STOPPED,
                    {{Op::kBeginNow, N::QUEUED, true},
                     {Op::kBegin, N::STARTED, true},
                     {Op::kFail, N::STARTED, true}},
                    N::QUEUED, std::nullopt, N::STOPPED,
                    {N::STOPPED, N::QUEUED}},
        MachineCase{"FailOfAnotherStateChangesNothing",
                    N::QUEUED,
                    {{Op::kBegin, N::STARTED, true}, {Op::kFail, N::STOPPED, false}},
                    N::STARTED, N::STARTED, N::QUEUED,
                    {N::QUEUED}},
        MachineCase{"FailWithNothingPendingChangesNothing",
                    N::BOOTED,
                    {{Op::kFail, N::BOOTED, false}},
                    N::BOOTED, std::nullopt, N::BOOTED,
                    {N::BOOTED}},
        MachineCase{"NewTransitionWhilePendingIsRefused",
                    N::BOOTED,
                    {{Op::kBegin, N::STOPPED, true}, {Op::kBegin, N::DEFINED_ON_CORE, std::nullopt},
                     {Op::kBeginNow, N::QUEUED, std::nullopt}},
                    N::STOPPED, N::STOPPED, N::BOOTED,
                    {N::BOOTED}},
        MachineCase{"DisconnectedIsOnlyForced",
                    N::BOOTED,
                    {{Op::kBeginNow, N::DISCONNECTED, std::nullopt},
                     {Op::kForce, N::DISCONNECTED, true}},
                    N::DISCONNECTED, std::nullopt, N::BOOTED,
                    {N::BOOTED, N::DISCONNECTED}},
        MachineCase{"TransitionIntoHeldStateIsNoChange",
                    N::STOPPED,
                    {{Op::kBeginNow, N::QUEUED, true}, {Op::kBeginNow, N::QUEUED, false},
                     {Op::kBegin, N::QUEUED, false}},
                    N::QUEUED, std::nullopt, N::STOPPED,
                    {N::STOPPED, N::QUEUED}},
        MachineCase{"ForceDropsPendingTransition",
                    N::QUEUED,
                    {{Op::kBegin, N::STARTED, true}, {Op::kForce, N::STOPPED, true}},
                    N::STOPPED, std::nullopt, N::QUEUED,
                    {N::QUEUED, N::STOPPED}},
        MachineCase{"ForceIntoHeldStateWithNothingPendingIsFalse",
                    N::STOPPED,
                    {{Op::kForce, N::STOPPED, false}},
                    N::STOPPED, std::nullopt, N::STOPPED,
                    {N::STOPPED}},
        MachineCase{"ForceIntoHeldStateDropsPendingAndIsTrue",
                    N::QUEUED,
                    {{Op::kBegin, N::STARTED, true}, {Op::kForce, N::QUEUED, true}},
                    N::QUEUED, std::nullopt, N::QUEUED,
                    {N::QUEUED}},
        MachineCase{"CompleteIntoOtherStateThanPendingTakesIt",
                    N::STOPPED,
                    {{Op::kBegin, N::DEFINED_ON_CORE, true}, {Op::kComplete, N::STARTED, true}},
                    N::STARTED, std::nullopt, N::STOPPED,
                    {N::STOPPED, N::STARTED}},
        MachineCase{"CompleteWithNothingPendingTakesState",
                    N::STOPPED,
                    {{Op::kComplete, N::STOPPED, false}, {Op::kComplete, N::BOOTED, true}},
                    N::BOOTED, std::nullopt, N::STOPPED,
                    {N::STOPPED, N::BOOTED}},
        MachineCase{"RevertOfQueuedNodeReturnsToStateItWasQueuedFrom",
                    N::STOPPED,
                    {{Op::kBeginNow, N::QUEUED, true}, {Op::kRevert, N::STOPPED, true},
                     {Op::kComplete, N::STOPPED, true}},
                    N::STOPPED, std::nullopt, N::QUEUED,
                    {N::STOPPED, N::QUEUED, N::STOPPED}},
        MachineCase{"RepeatedStartOfQueuedNodeKeepsRevertTarget",
                    N::DEFINED_ON_CORE,
                    {{Op::kBeginNow, N::QUEUED, true}, {Op::kBeginNow, N::QUEUED, false},
                     {Op::kRevert, N::DEFINED_ON_CORE, true}},
                    N::DEFINED_ON_CORE, N::DEFINED_ON_CORE, N::QUEUED,
                    {N::DEFINED_ON_CORE, N::QUEUED}}),
    [](const auto& info) { return info.param.name; });

// Time is moved by hand between steps. The start begun at 1010 leaves no entry of its own, and
// STARTED carries 1012, the second at which it was completed.
TEST(StateMachineLog, EntriesCarryTheSecondEachStateWasTaken) {
  std::int64_t t = 1000;
  StateMachine<N> m(N::DEFINED_ON_CORE, [&t] { return t; });
  t = 1005;
  m.transition(N::QUEUED, true);
  t = 1010;
  m.transition(N::STARTED);  // pending: not logged
  t = 1012;
  m.mark_complete(N::STARTED);
  using E = StateMachineLogEntry<N>;
  EXPECT_THAT(m.get_logs(), ::testing::ElementsAre(E{N::DEFINED_ON_CORE, 1000}, E{N::QUEUED, 1005},
                                                    E{N::STARTED, 1012}));
}

TEST(StateMachineLog, GetLogsIsACopyTheCallerMayConsume) {
  StateMachine<N> m(N::STOPPED, [] { return 7; });
  m.transition(N::QUEUED, true);
  auto logs = m.get_logs();
  // The log holds STOPPED and QUEUED, so two pops empty the copy while the machine must still
  // report two entries.
  logs.pop_back();
  logs.pop_back();
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(m.get_logs().size(), 2u);
}

// There are 256 + 40 = 296 changes. The constructor reads second 0 and change i reads i + 1, so
// the newest entry carries 296. Keeping 256 entries leaves 41 to 296, and the oldest is 296 - 256
// + 1 = 41.
TEST(StateMachineLog, KeepsOnlyTheNewestEntries) {
  std::int64_t t = 0;
  StateMachine<N> m(N::STOPPED, [&t] { return t++; });
  const std::size_t changes = StateMachine<N>::kMaxLogEntries + 40;
  // The target alternates, starting with the state not held, so each call is a real change.
  // Forcing the held state would add no log entry and upset the arithmetic below.
  for (std::size_t i = 0; i < changes; ++i)
    m.force_transition(i % 2 == 0 ? N::BOOTED : N::STOPPED);
  auto logs = m.get_logs();
  ASSERT_EQ(logs.size(), StateMachine<N>::kMaxLogEntries);
  EXPECT_EQ(logs.back().timestamp, static_cast<std::int64_t>(changes));
  EXPECT_EQ(logs.front().timestamp,
            static_cast<std::int64_t>(changes - StateMachine<N>::kMaxLogEntries + 1));
}

TEST(StateMachineLog, DefaultClockReadsTheWallClockInWholeSeconds) {
  // The constructor's reading is bracketed by two others instead of being compared for equality,
  // because the second may roll over between the calls.
  std::int64_t before = common::epoch_seconds_whole();
  StateMachine<N> m(N::STOPPED);
  std::int64_t after = common::epoch_seconds_whole();
  ASSERT_EQ(m.get_logs().size(), 1u);
  EXPECT_GE(m.get_logs().front().timestamp, before);
  EXPECT_LE(m.get_logs().front().timestamp, after);
}

TEST(StateMachine, RefusalNamesTheMachineStatesAndReason) {
  StateMachine<N> m(N::BOOTED);
  // Leaves STOPPED pending over a held BOOTED. The message must name BOOTED as the origin,
  // although state() already reads STOPPED.
  m.transition(N::STOPPED);
  try {
    m.transition(N::DEFINED_ON_CORE);
    FAIL() << "not refused";
  } catch (const InvalidStateTransition& e) {
    EXPECT_EQ(e.name(), "InvalidStateTransition");
    EXPECT_EQ(e.str(),
              "NodeState cannot go from BOOTED to DEFINED_ON_CORE: transition to STOPPED is "
              "pending");
    // Code that catches the general StateError must catch this refusal as well.
    EXPECT_NE(dynamic_cast<const common::StateError*>(&e), nullptr);
  }
}

// ---- node flags ---------------------------------------------------------------------------------

struct FlagCase {
  std::string name;
  N initial;
  std::vector<Step> steps;
  // The three flags are those expected after the last step, which may leave a transition open.
  bool active;
  bool converged;
  bool simulated;
};

class NodeFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(NodeFlags, FollowTheStatedTruthTable) {
  const FlagCase& c = GetParam();
  NodeStateHandler h(c.initial);
  // Stops at the first step whose result differs, since flags read from a wrongly prepared handler
  // would prove nothing. No row here expects a refusal; one would escape as an exception and fail
  // the test.
  for (const Step& s : c.steps) ASSERT_EQ(apply(h.fsm(), s), s.returns.value_or(false));
  EXPECT_EQ(h.is_active(), c.active);
  EXPECT_EQ(h.is_converged(), c.converged);
  EXPECT_EQ(h.is_simulated(), c.simulated);
}

// The two Queued rows differ only in the previous state, and that alone decides whether the node
// is simulated. BootedPendingToStopped is not active because state() reads STOPPED, and not
// converged because a transition is open. StoppedPendingToWipe stays simulated through its held
// STOPPED although its target is DEFINED_ON_CORE; Wiped loses the flag once that step completes.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeFlags,
    ::testing::Values(
        FlagCase{"DefinedOnCore", N::DEFINED_ON_CORE, {}, false, true, false},
        FlagCase{"QueuedFromDefinedOnCore", N::DEFINED_ON_CORE,
                 {{Op::kBeginNow, N::QUEUED, true}}, false, false, false},
        FlagCase{"QueuedFromStopped", N::STOPPED, {{Op::kBeginNow, N::QUEUED, true}}, false,
                 false, true},
        FlagCase{"PendingToStarted", N::QUEUED, {{Op::kBegin, N::STARTED, true}}, true, false,
                 true},
        FlagCase{"Started", N::QUEUED,
                 {{Op::kBegin, N::STARTED, true}, {Op::kComplete, N::STARTED, true}}, true, false,
                 true},
        FlagCase{"Booted", N::STARTED, {{Op::kBeginNow, N::BOOTED, true}}, true, true, true},
        FlagCase{"BootedPendingToStopped", N::BOOTED, {{Op::kBegin, N::STOPPED, true}}, false,
                 false, true},
        FlagCase{"Stopped", N::BOOTED,
                 {{Op::kBegin, N::STOPPED, true}, {Op::kComplete, N::STOPPED, true}}, false, true,
                 true},
        FlagCase{"StoppedPendingToWipe", N::STOPPED, {{Op::kBegin, N::DEFINED_ON_CORE, true}},
                 false, false, true},
        FlagCase{"Wiped", N::STOPPED,
                 {{Op::kBegin, N::DEFINED_ON_CORE, true},
                  {Op::kComplete, N::DEFINED_ON_CORE, true}},
                 false, true, false},
        FlagCase{"Disconnected", N::DISCONNECTED, {}, false, false, true},
        FlagCase{"ForcedBooted", N::DISCONNECTED, {{Op::kForce, N::BOOTED, true}}, true, true,
                 true}),
    [](const auto& info) { return info.param.name; });

// ---- handlers -----------------------------------------------------------------------------------

TEST(StateHandlers, InterfaceAndLinkStartInDefinedOnCore) {
  InterfaceStateHandler i;
  LinkStateHandler l;
  EXPECT_EQ(i.state(), InterfaceState::DEFINED_ON_CORE);
  EXPECT_EQ(l.state(), LinkState::DEFINED_ON_CORE);
  EXPECT_FALSE(i.fsm().is_pending());
  EXPECT_FALSE(l.fsm().is_pending());
}

TEST(StateHandlers, StepsGoThroughTheMachine) {
  LinkStateHandler l;
  l.transition(LinkState::STARTED);
  EXPECT_EQ(l.state(), LinkState::STARTED);
  EXPECT_TRUE(l.fsm().is_pending_to_state(LinkState::STARTED));
  l.mark_failed(LinkState::STARTED);
  EXPECT_EQ(l.state(), LinkState::DEFINED_ON_CORE);
  l.transition(LinkState::STOPPED);
  l.mark_complete(LinkState::STOPPED);
  EXPECT_EQ(l.state(), LinkState::STOPPED);
  // STARTED was only pending when it failed, so it was never taken and does not count as a
  // previous state.
  EXPECT_EQ(l.fsm().previous_state(), LinkState::DEFINED_ON_CORE);
}

TEST(StateHandlers, OneMapHoldsAllKindsAndTellsThemApart) {
  std::vector<std::unique_ptr<BaseStateHandler>> handlers;
  handlers.push_back(std::make_unique<NodeStateHandler>(N::BOOTED));
  handlers.push_back(std::make_unique<InterfaceStateHandler>());
  handlers.push_back(std::make_unique<LinkStateHandler>());
  // The base class offers no transition(), so the handler is cast back to its own type. The cast
  // is unchecked: index 2 must remain the link handler.
  static_cast<LinkStateHandler&>(*handlers[2]).transition(LinkState::STARTED);
  std::vector<std::string> seen;
  for (const auto& h : handlers)
    seen.push_back(std::string(h->class_name()) + ":" + std::string(h->state_name()) +
                   (h->is_pending() ? ":pending" : ""));
  // The link reports STARTED, its pending target, while it still holds DEFINED_ON_CORE; the suffix
  // is what tells the two situations apart.
  EXPECT_THAT(seen, ::testing::ElementsAre("NodeStateHandler:BOOTED",
                                           "InterfaceStateHandler:DEFINED_ON_CORE",
                                           "LinkStateHandler:STARTED:pending"));
}

}  // namespace
}  // namespace orvek_core::state_machine
