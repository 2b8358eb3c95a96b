#pragma once
// The state machine behind every element's state handler.
//
// A machine holds one state and at most one pending transition:
//
//   transition(t, immediate=true)    t holds at once (logged).
//   transition(t, immediate=false)   t is pending: `state()` already reads t, `is_pending()` is
//                                    true, until mark_complete or mark_failed.
//   mark_complete(s)                 s holds (logged when it changes) and nothing is pending.
//                                    s is the caller's word for the outcome: a pending transition
//                                    to another target completes into s as well, and with
//                                    nothing pending the machine simply takes s.
//   mark_failed(s)                   drops a pending transition to s; `state()` reads the state
//                                    from before again. Without a pending transition to s it
//                                    changes nothing and returns false.
//   force_transition(s)              drops any pending transition and takes s at once; false
//                                    when nothing changed (already in s, nothing pending).
//
// Refused (InvalidStateTransition, nothing changes): a new transition while one is pending, and
// a transition into a state that may only be forced (a node's DISCONNECTED). A transition into
// the state already held is no change: nothing becomes pending and `previous_state` stays.
//
// `previous_state` is the state before the current one: while a transition is pending, the
// state held before it; otherwise the state held before the last change.
//
// The log keeps one entry per state taken (the initial one included), oldest first, each with
// the whole second it was taken; it keeps the newest kMaxLogEntries entries. `get_logs` returns
// a copy that the caller may consume.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/states.h"

namespace orvek_core::state_machine {

using common::FSMState;
using common::InterfaceState;
using common::LabState;
using common::LinkState;
using common::NodeState;

// Refusal of a state machine step; the message names the machine, the states and the reason.
class InvalidStateTransition : public common::StateError {
 public:
  explicit InvalidStateTransition(std::string message)
      : common::StateError({common::PyArg::string(std::move(message))}) {}
  std::string_view name() const noexcept override { return "InvalidStateTransition"; }
};

template <FSMState S>
struct StateMachineLogEntry {
  S state;
  std::int64_t timestamp;  // whole seconds since the epoch
  bool operator==(const StateMachineLogEntry&) const = default;
};

// Seconds since the epoch for log entries; the default reads the wall clock.
using StateClock = std::function<std::int64_t()>;

template <FSMState S>
class StateMachine {
 public:
  static constexpr std::size_t kMaxLogEntries = 256;

  explicit StateMachine(S initial, StateClock clock = {});

  // The held state, or the target of the pending transition.
  S state() const noexcept { return pending_ ? *pending_ : held_; }
  // The state held now, whatever is pending.
  S held_state() const noexcept { return held_; }
  bool is_pending() const noexcept { return pending_.has_value(); }
  bool is_pending_to_state(S s) const noexcept { return pending_ && *pending_ == s; }
  std::optional<S> pending_state() const noexcept { return pending_; }
  S previous_state() const noexcept { return pending_ ? held_ : previous_; }

  // Each returns true when the state or the pending transition changed.
  bool transition(S target, bool immediate = false);
  bool mark_complete(S s);
  bool mark_failed(S s);
  bool force_transition(S s);

  std::deque<StateMachineLogEntry<S>> get_logs() const { return log_; }

  // Called with the state before and after whenever state() changes; it must not throw. One
  // watcher at a time: a later one replaces it.
  using Watcher = std::function<void(S before, S after)>;
  void set_watcher(Watcher watcher) { watcher_ = std::move(watcher); }

 private:
  // Tells the watcher when state() is no longer `before` (also when a refusal unwinds: nothing
  // changed then, so nothing is told).
  struct ChangeNotice {
    StateMachine& machine;
    S before;
    ~ChangeNotice() {
      if (machine.watcher_ && machine.state() != before) machine.watcher_(before, machine.state());
    }
  };
  void take(S s);
  [[noreturn]] void refuse(S target, std::string_view reason) const;

  S held_;
  S previous_;
  std::optional<S> pending_;
  StateClock clock_;
  std::deque<StateMachineLogEntry<S>> log_;
  Watcher watcher_;
};

extern template class StateMachine<NodeState>;
extern template class StateMachine<InterfaceState>;
extern template class StateMachine<LinkState>;

}  // namespace orvek_core::state_machine
