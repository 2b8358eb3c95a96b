#include "orvek_core/state_machine/state_handlers.h"

namespace orvek_core::state_machine {

namespace {
// States in which the node exists on a compute host.
bool on_host(NodeState s) noexcept {
  return s == NodeState::STARTED || s == NodeState::BOOTED || s == NodeState::STOPPED ||
         s == NodeState::DISCONNECTED;
}
}  // namespace

NodeStateHandler::~NodeStateHandler() {
  if (!tally_) return;
  --tally_->counts_[static_cast<std::size_t>(state())];
  --tally_->total_;
  ++tally_->changes_;
}

void NodeStateHandler::count_in(std::shared_ptr<NodeStateTally> tally) {
  if (tally_ || !tally) return;
  tally_ = std::move(tally);
  ++tally_->counts_[static_cast<std::size_t>(state())];
  ++tally_->total_;
  ++tally_->changes_;
  fsm().set_watcher([tally = tally_.get()](NodeState before, NodeState after) {
    --tally->counts_[static_cast<std::size_t>(before)];
    ++tally->counts_[static_cast<std::size_t>(after)];
    ++tally->changes_;
  });
}

void NodeStateHandler::set_state_reason(std::optional<std::string> reason) {
  if (state_reason_ == reason) return;
  state_reason_ = std::move(reason);
  if (tally_) ++tally_->changes_;
}

bool NodeStateHandler::is_active() const noexcept {
  NodeState s = state();
  return s == NodeState::STARTED || s == NodeState::BOOTED;
}

bool NodeStateHandler::is_converged() const noexcept {
  if (fsm().is_pending()) return false;
  NodeState s = state();
  return s == NodeState::DEFINED_ON_CORE || s == NodeState::STOPPED || s == NodeState::BOOTED;
}

bool NodeStateHandler::is_simulated() const noexcept {
  const auto& m = fsm();
  if (on_host(m.state()) || on_host(m.held_state())) return true;
  // A queued node whose launch has not begun is still defined where it was when it was queued
  // (a stopped node being started again).
  return m.held_state() == NodeState::QUEUED && on_host(m.previous_state());
}

}  // namespace orvek_core::state_machine
