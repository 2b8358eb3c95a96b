/*
 * Moves one element between states by changing a held value and an optional pending target. Each
 * public step first sets up a ChangeNotice, then settles pending_, and goes through take() when a
 * state is really taken, so held_, previous_ and log_ move together. Refusals throw before any of
 * these members is touched. The template bodies live here, so callers link against the three
 * instantiations at the end.
 */
#include "orvek_core/state_machine/state_machine.h"

#include <utility>

#include "orvek_core/common/timeutil.h"

namespace orvek_core::state_machine {

namespace {
// States that a machine may only be forced into: a node is DISCONNECTED because its compute
// host went away, never because the controller asked for it.
template <FSMState S>
bool force_only(S s) noexcept {
  if constexpr (std::is_same_v<S, NodeState>) return s == NodeState::DISCONNECTED;
  return false;
}
}  // namespace

template <FSMState S>
StateMachine<S>::StateMachine(S initial, StateClock clock)
    : held_(initial), previous_(initial), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return common::epoch_seconds_whole(); };
  log_.push_back({initial, clock_()});
}

template <FSMState S>
void StateMachine<S>::take(S s) {
  // Must come before held_ is overwritten, or previous_ would also read s.
  previous_ = held_;
  held_ = s;
  log_.push_back({s, clock_()});
  while (log_.size() > kMaxLogEntries) log_.pop_front();
}

template <FSMState S>
void StateMachine<S>::refuse(S target, std::string_view reason) const {
  std::string msg(common::StateTraits<S>::type_name);
  msg += " cannot go from ";
  msg += common::state_name(held_);
  msg += " to ";
  msg += common::state_name(target);
  msg += ": ";
  msg += reason;
  throw InvalidStateTransition(std::move(msg));
}

template <FSMState S>
bool StateMachine<S>::transition(S target, bool immediate) {
  // Its destructor runs on leaving the function, once pending_ and held_ have settled, so the
  // watcher hears of one net change.
  const ChangeNotice notice{*this, state()};
  if (pending_) {
    std::string reason = "transition to ";
    reason += common::state_name(*pending_);
    reason += " is pending";
    refuse(target, reason);
  }
  if (force_only(target)) refuse(target, "this state is only ever forced");
  if (target == held_) return false;
  if (immediate) {
    take(target);
  } else {
    pending_ = target;
  }
  return true;
}

template <FSMState S>
bool StateMachine<S>::mark_complete(S s) {
  const ChangeNotice notice{*this, state()};
  bool had_pending = pending_.has_value();
  pending_.reset();
  // With QUEUED held and STARTED pending, completing into QUEUED logs nothing yet returns true,
  // because the pending target was dropped.
  if (s == held_) return had_pending;
  take(s);
  return true;
}

template <FSMState S>
bool StateMachine<S>::mark_failed(S s) {
  const ChangeNotice notice{*this, state()};
  if (!is_pending_to_state(s)) return false;
  pending_.reset();
  return true;
}

template <FSMState S>
bool StateMachine<S>::force_transition(S s) {
  const ChangeNotice notice{*this, state()};
  bool had_pending = pending_.has_value();
  pending_.reset();
  if (s == held_) return had_pending;
  take(s);
  return true;
}

template class StateMachine<NodeState>;
template class StateMachine<InterfaceState>;
template class StateMachine<LinkState>;

}  // namespace orvek_core::state_machine
