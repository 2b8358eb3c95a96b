#pragma once
// One state handler per node, interface and link.
//
// A handler owns the element's state machine (`fsm`) and offers the steps the controller takes:
// `transition`, `mark_complete`, `mark_failed` (state_machine.h gives their rules). `state` is
// the held state or, while a transition is pending, its target. Interface and link handlers start
// in DEFINED_ON_CORE (a new link must not count as defined); a node handler starts in the state
// it is given.
//
// The controller keeps handlers of all three kinds in one map; `BaseStateHandler` is what that
// map holds, and `class_name` tells the kinds apart ("NodeStateHandler", ...).
//
// Node flags, each decided from the handler's state (the target while pending), its held state
// and its previous state:
//
//   state                 is_active   is_converged          is_simulated
//   DEFINED_ON_CORE       no          yes, unless pending   no
//   DISCONNECTED          no          no                    yes
//   QUEUED                no          no                    when queued from a state in which
//                                                           the node was on a host (STOPPED)
//   STARTED               yes         no (still booting)    yes
//   BOOTED                yes         yes, unless pending   yes
//   STOPPED               no          yes, unless pending   yes
//
// is_active: the node runs on its host or is being started there (a node pending to STARTED is
// active). A QUEUED node is not: a repeated start request must reach the queue again.
// is_converged: the node has settled: no transition pending and not on its way up (QUEUED,
// STARTED) or cut off from its host (DISCONNECTED).
// is_simulated: the node is defined on a compute host (defining it again is skipped): held or
// target state STARTED, BOOTED, STOPPED or DISCONNECTED, or QUEUED from one of those.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_core/state_machine/state_machine.h"

namespace orvek_core::state_machine {

class BaseStateHandler {
 public:
  virtual ~BaseStateHandler() = default;
  // "NodeStateHandler", "InterfaceStateHandler" or "LinkStateHandler".
  virtual std::string_view class_name() const noexcept = 0;
  // The name of `state`.
  virtual std::string_view state_name() const noexcept = 0;
  virtual bool is_pending() const noexcept = 0;
};

template <FSMState S>
class StateHandler : public BaseStateHandler {
 public:
  using State = S;

  explicit StateHandler(S initial, StateClock clock = {}) : fsm_(initial, std::move(clock)) {}

  S state() const noexcept { return fsm_.state(); }
  bool transition(S s, bool immediate = false) { return fsm_.transition(s, immediate); }
  bool mark_complete(S s) { return fsm_.mark_complete(s); }
  bool mark_failed(S s) { return fsm_.mark_failed(s); }

  StateMachine<S>& fsm() noexcept { return fsm_; }
  const StateMachine<S>& fsm() const noexcept { return fsm_; }

  std::string_view state_name() const noexcept override { return common::state_name(state()); }
  bool is_pending() const noexcept override { return fsm_.is_pending(); }

 private:
  StateMachine<S> fsm_;
};

// How many node handlers counted in it are in each state, kept as their states change: a lab's
// state is read from its nodes' tally instead of a walk over the nodes on every transition.
class NodeStateTally {
 public:
  std::size_t count(NodeState s) const noexcept { return counts_[static_cast<std::size_t>(s)]; }
  std::size_t total() const noexcept { return total_; }
  // Grows whenever a counted node's state changes, a node is counted or one leaves: what was
  // read from the counted nodes' states is current while the figure stands.
  std::uint64_t changes() const noexcept { return changes_; }

 private:
  friend class NodeStateHandler;
  std::array<std::size_t, static_cast<std::size_t>(NodeState::STOPPED) + 1> counts_{};
  std::size_t total_ = 0;
  std::uint64_t changes_ = 0;
};

class NodeStateHandler final : public StateHandler<NodeState> {
 public:
  explicit NodeStateHandler(NodeState initial, StateClock clock = {})
      : StateHandler(initial, std::move(clock)) {}
  ~NodeStateHandler() override;
  NodeStateHandler(const NodeStateHandler&) = delete;
  NodeStateHandler& operator=(const NodeStateHandler&) = delete;
  std::string_view class_name() const noexcept override { return "NodeStateHandler"; }

  // Counts this node in `tally` from now on, for as long as the handler lives (once only: a
  // second call is ignored).
  void count_in(std::shared_ptr<NodeStateTally> tally);
  // The tally this node is counted in; null when none.
  const NodeStateTally* tally() const noexcept { return tally_.get(); }

  bool is_active() const noexcept;
  bool is_converged() const noexcept;
  bool is_simulated() const noexcept;

  // Why the node's last start was refused ("<error>: <message>" of its launch event), until
  // the node is started again; none otherwise. It lives and goes with the node's handler.
  const std::optional<std::string>& state_reason() const noexcept { return state_reason_; }
  // Counts as a change in the tally: node lists rendered from the counted nodes show the reason.
  void set_state_reason(std::optional<std::string> reason);

 private:
  std::shared_ptr<NodeStateTally> tally_;
  std::optional<std::string> state_reason_;
};

class InterfaceStateHandler final : public StateHandler<InterfaceState> {
 public:
  explicit InterfaceStateHandler(StateClock clock = {})
      : StateHandler(InterfaceState::DEFINED_ON_CORE, std::move(clock)) {}
  std::string_view class_name() const noexcept override { return "InterfaceStateHandler"; }
};

class LinkStateHandler final : public StateHandler<LinkState> {
 public:
  explicit LinkStateHandler(StateClock clock = {})
      : StateHandler(LinkState::DEFINED_ON_CORE, std::move(clock)) {}
  std::string_view class_name() const noexcept override { return "LinkStateHandler"; }
};

}  // namespace orvek_core::state_machine
