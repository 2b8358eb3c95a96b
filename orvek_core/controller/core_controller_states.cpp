/*
 * Holds the state side of the controller: one registry maps element ids to the state handlers of
 * nodes, interfaces and links, and a second map keeps per lab an event tracker, a tally of node
 * states and the lab state last emitted. Transitions look up the handler by id, move its state
 * machine and then emit events, so a handler has to be registered before its element changes
 * state. Node transitions carry the node's interfaces along and then have the lab state worked out
 * again from its nodes. Ordinary changes go through begin, then complete or fail; revert and force
 * are the ways back to an earlier state and straight to a given one.
 */
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

using state_machine::InterfaceStateHandler;
using state_machine::LinkStateHandler;
using state_machine::NodeStateHandler;

// ---- registry -------------------------------------------------------------------------------

void CoreController::_create_node_state_handler(const std::string& node_id, NodeState initial,
                                                const std::string& lab_id) {
  // All kinds share this map, so an id held by a link or interface blocks a node too. The existing
  // handler stays with its state, and `initial` is dropped.
  if (_state_handlers.contains(node_id)) {
    core_log().warning("Node state handler already exists: %s", node_id);
    return;
  }
  auto handler = std::make_unique<NodeStateHandler>(initial);
  // Only a lab whose tracker entry already exists can count the node, so the tracker has to be
  // created before the lab's nodes for the tally to cover them.
  if (!lab_id.empty())
    if (auto it = _lab_event_trackers.find(lab_id); it != _lab_event_trackers.end())
      handler->count_in(it->second.node_states);
  _state_handlers.emplace(node_id, std::move(handler));
  core_log().debug("Node state handler created: %s", node_id);
}

void CoreController::_create_interface_state_handler(const std::string& interface_id) {
  if (_state_handlers.contains(interface_id)) {
    core_log().warning("Interface state handler already exists: %s", interface_id);
    return;
  }
  _state_handlers.emplace(interface_id, std::make_unique<InterfaceStateHandler>());
  core_log().debug("Interface state handler created: %s", interface_id);
}

void CoreController::_create_link_state_handler(const std::string& link_id) {
  if (_state_handlers.contains(link_id)) {
    core_log().warning("Link state handler already exists: %s", link_id);
    return;
  }
  _state_handlers.emplace(link_id, std::make_unique<LinkStateHandler>());
  core_log().debug("Link state handler created: %s", link_id);
}

// The lookup goes by id alone; a handler of another kind under that id is a missing handler of
// the kind asked for (a typed handle cannot stand for another kind's handler).
template <class H, class Err>
static H& find_handler(std::unordered_map<std::string, CoreController::StateHandlerPtr>& map,
                       const std::string& id, std::string_view message) {
  auto it = map.find(id);
  if (it != map.end())
    if (auto* h = dynamic_cast<H*>(it->second.get())) return *h;
  // Logged here as well as thrown, so the missing id is on record even when a caller swallows the
  // exception.
  core_log().error(message, id);
  throw Err(id);
}

// Throws NodeNotFound rather than returning null. The map owns handlers by pointer, so the
// reference survives later insertions, but not the destruction of the handler; code that suspends
// in between has to look it up again.
NodeStateHandler& CoreController::_get_node_state_handler(const std::string& node_id) {
  return find_handler<NodeStateHandler, common::NodeNotFound>(_state_handlers, node_id,
                                                              "Missing node state handler: %s");
}
InterfaceStateHandler& CoreController::_get_interface_state_handler(const std::string& id) {
  return find_handler<InterfaceStateHandler, common::InterfaceNotFound>(
      _state_handlers, id, "Missing interface state handler: %s");
}
LinkStateHandler& CoreController::_get_link_state_handler(const std::string& id) {
  return find_handler<LinkStateHandler, common::LinkNotFound>(_state_handlers, id,
                                                              "Missing link state handler: %s");
}

// For an unknown id the take logs an error and _keep_aside receives a null handler; nothing is
// thrown.
void CoreController::_remove_state_handler(const std::string& element_id) {
  _keep_aside(element_id, _take_state_handler(element_id));
}

// Hands ownership to the caller, who decides how long the handler lives on. Unlike the getters, it
// answers an unknown id with null.
CoreController::StateHandlerPtr CoreController::_take_state_handler(const std::string& element_id) {
  auto it = _state_handlers.find(element_id);
  if (it == _state_handlers.end()) {
    core_log().error("Missing state handler for %s", element_id);
    return nullptr;
  }
  // Moved out before the erase, which would otherwise destroy the handler; the log line below
  // still needs its class name.
  StateHandlerPtr handler = std::move(it->second);
  _state_handlers.erase(it);
  core_log().debug("Deleted %s %s", element_id, handler->class_name());
  return handler;
}

// Walks the whole registry, links and interfaces included, so the cost grows with all elements and
// not just with nodes. The cast to the node kind filters out the rest.
std::int64_t CoreController::get_running_node_count() const {
  std::int64_t n = 0;
  for (const auto& [id, h] : _state_handlers)
    if (const auto* node = dynamic_cast<const NodeStateHandler*>(h.get()); node && node->is_active())
      ++n;
  return n;
}

// A QUEUED node does not count as active here, although _get_lab_state already reads its lab as
// STARTED.
bool CoreController::_is_node_active(const std::string& id) {
  NodeState s = _get_node_state(id);
  return s == NodeState::STARTED || s == NodeState::BOOTED;
}
bool CoreController::_is_node_wipeable(const std::string& id) {
  NodeState s = _get_node_state(id);
  return s == NodeState::STOPPED || s == NodeState::DISCONNECTED;
}
// A link counts as defined whether or not it runs; DEFINED_ON_CORE is the state that fails this
// test.
bool CoreController::_is_link_defined(const std::string& id) {
  LinkState s = _get_link_state(id);
  return s == LinkState::STOPPED || s == LinkState::STARTED;
}

Dict CoreController::_get_node_summarized_times(const std::string& node_id) {
  auto logs = _get_node_state_handler(node_id).fsm().get_logs();
  return utils::summarize_node_times(logs);
}

// ---- lab trackers and lab state ---------------------------------------------------------------

event_stream::LabEventTracker& CoreController::_create_lab_event_tracker(const std::string& lab_id) {
  // A second call for the same lab returns the tracker already there, so its history and last
  // emitted state are kept.
  auto it = _lab_event_trackers.find(lab_id);
  if (it != _lab_event_trackers.end()) {
    core_log().warning("Event tracker for lab %s already exists", lab_id);
    return *it->second.event_tracker;
  }
  // No lab state has been emitted yet. An empty value equals no state, so the first
  // _update_lab_state emits whatever it finds, even DEFINED_ON_CORE.
  LabTrackerEntry entry{std::make_unique<event_stream::LabEventTracker>(
                            lab_id, event_transmitter(), event_stream::LabEventTracker::kMaxBytes, _history_budget),
                        std::nullopt};
  // Taken before the entry is moved into the map. The move passes on the pointer and leaves the
  // tracker at its address, so the reference remains valid for the return.
  auto& tracker = *entry.event_tracker;
  _lab_event_trackers.emplace(lab_id, std::move(entry));
  core_log().debug("Event tracker for lab %s created", lab_id);
  return tracker;
}

// A missing tracker is an error for the caller here, while _remove_lab_event_tracker only logs it
// and returns.
CoreController::LabTrackerEntry& CoreController::_get_lab_event_tracker_obj(const std::string& lab_id) {
  auto it = _lab_event_trackers.find(lab_id);
  if (it == _lab_event_trackers.end()) {
    core_log().error("Missing event tracker for lab %s", lab_id);
    throw common::LabNotFound(lab_id);
  }
  return it->second;
}

event_stream::LabEventTracker& CoreController::_get_lab_event_tracker(const std::string& lab_id) {
  return *_get_lab_event_tracker_obj(lab_id).event_tracker;
}

void CoreController::_remove_lab_event_tracker(const std::string& lab_id) {
  auto it = _lab_event_trackers.find(lab_id);
  if (it == _lab_event_trackers.end()) {
    core_log().error("Missing event tracker for lab %s", lab_id);
    return;
  }
  // With a stash in place the entry moves there and outlives the erase below; without one, the
  // erase destroys the entry.
  if (_removal_stash != nullptr) _removal_stash->tracker.emplace(std::move(it->second));
  _lab_event_trackers.erase(it);
  // Cached node records carry the lab's id and would otherwise outlast it.
  std::erase_if(_node_record_cache, [&](const NodeRecordCacheEntry& e) { return e.lab_id == lab_id; });
  core_log().debug("Deleted lab %s event tracker", lab_id);
}

// The most active node decides: one QUEUED node among two STOPPED ones makes the lab STARTED.
// STOPPED needs at least one stopped or disconnected node and none of the first group. A lab
// without nodes is settled before any handler is read.
LabState CoreController::_get_lab_state(const models::Lab& lab) {
  if (lab.nodes().empty()) return LabState::DEFINED_ON_CORE;
  // The tally answers when it counts exactly the lab's nodes; otherwise (a node made without
  // it) the walk below decides, and fails as before on a node without a handler.
  if (auto it = _lab_event_trackers.find(lab.id()); it != _lab_event_trackers.end()) {
    const auto& tally = *it->second.node_states;
    // Only the totals are compared, not the ids: with five nodes in the lab and four in the tally,
    // the walk is used.
    if (tally.total() == lab.nodes().size()) {
      for (NodeState s : {NodeState::QUEUED, NodeState::STARTED, NodeState::BOOTED})
        if (tally.count(s) > 0) return LabState::STARTED;
      for (NodeState s : {NodeState::STOPPED, NodeState::DISCONNECTED})
        if (tally.count(s) > 0) return LabState::STOPPED;
      return LabState::DEFINED_ON_CORE;
    }
  }
  // The same order of precedence as for the tally; both branches have to change together, or the
  // answer would depend on how the nodes were created.
  std::set<NodeState> states;
  for (const auto& node : lab.nodes()) states.insert(_get_node_state(node->id()));
  for (NodeState s : {NodeState::QUEUED, NodeState::STARTED, NodeState::BOOTED})
    if (states.contains(s)) return LabState::STARTED;
  for (NodeState s : {NodeState::STOPPED, NodeState::DISCONNECTED})
    if (states.contains(s)) return LabState::STOPPED;
  return LabState::DEFINED_ON_CORE;
}

// Emits only on a change, so it may be called after any node transition. The state is remembered
// even when `emit_telemetry` is false, so a later call with true for the same state sends no
// telemetry either.
void CoreController::_update_lab_state(const models::Lab& lab, bool emit_telemetry) {
  auto& entry = _get_lab_event_tracker_obj(lab.id());
  LabState state = _get_lab_state(lab);
  if (entry.last_emitted_state == state) return;
  _emit_state_change(lab.id(), LabEventElementType::LAB, lab.id(), state);
  // Set after the emit, so if emitting throws, the next call tries again.
  entry.last_emitted_state = state;
  if (emit_telemetry) _emit_lab_telemetry_event(lab, state);
}

bool CoreController::_is_lab_state_pending(const models::Lab& lab) {
  for (const auto& node : lab.nodes())
    if (_is_node_pending(node->id())) return true;
  return false;
}

// ---- interface and link transitions -----------------------------------------------------------

void CoreController::_begin_interface_transition(const models::Interface& interface,
                                                 InterfaceState state, bool immediate) {
  // Without `immediate` nothing is emitted yet; the event follows from
  // _complete_interface_transition.
  _get_interface_state_handler(interface.id()).transition(state, immediate);
  if (immediate)
    _emit_state_change(interface.lab_id(), LabEventElementType::INTERFACE, interface.id(), state);
}

void CoreController::_begin_link_transition(const models::Link& link, LinkState state,
                                            bool immediate) {
  _get_link_state_handler(link.id()).transition(state, immediate);
  if (immediate) _emit_state_change(link.lab_id(), LabEventElementType::LINK, link.id(), state);
}

void CoreController::_complete_interface_transition(const models::Interface& interface,
                                                    InterfaceState state) {
  // The handler moves first: if it is missing, the lookup throws before an event is emitted for a
  // change that did not happen.
  _get_interface_state_handler(interface.id()).mark_complete(state);
  _emit_state_change(interface.lab_id(), LabEventElementType::INTERFACE, interface.id(), state);
}

void CoreController::_complete_link_transition(const models::Link& link, LinkState state) {
  _get_link_state_handler(link.id()).mark_complete(state);
  _emit_state_change(link.lab_id(), LabEventElementType::LINK, link.id(), state);
}

// Takes a bare id because a failure emits no event and so needs no lab.
void CoreController::_fail_interface_transition(const std::string& interface_id,
                                                InterfaceState state) {
  _get_interface_state_handler(interface_id).mark_failed(state);
}

void CoreController::_fail_link_transition(const std::string& link_id, LinkState state) {
  _get_link_state_handler(link_id).mark_failed(state);
}

// A forced state is recorded only when the state machine really changed: a force into the
// state already held (nothing pending) would otherwise fill the lab's events with repeats.
void CoreController::_force_interface_transition(const models::Interface& interface,
                                                 InterfaceState state) {
  if (_get_interface_state_handler(interface.id()).fsm().force_transition(state))
    _emit_state_change(interface.lab_id(), LabEventElementType::INTERFACE, interface.id(), state);
}

void CoreController::_force_link_transition(const models::Link& link, LinkState state) {
  if (_get_link_state_handler(link.id()).fsm().force_transition(state))
    _emit_state_change(link.lab_id(), LabEventElementType::LINK, link.id(), state);
}

void CoreController::_begin_interfaces_transitions(const models::Node& node, NodeState state,
                                                   bool immediate) {
  // A node state with no interface state of the same name leaves the interfaces untouched.
  auto iface_state = common::same_named<InterfaceState>(state);
  if (!iface_state) return;
  // Interfaces already in the target state are skipped, which spares them a needless transition
  // and a repeated event.
  for (const auto& iface : node.interfaces())
    if (_get_interface_state(iface->id()) != *iface_state)
      _begin_interface_transition(*iface, *iface_state, immediate);
}

void CoreController::_complete_interfaces_transitions(const models::Node& node, NodeState state) {
  auto iface_state = common::same_named<InterfaceState>(state);
  if (!iface_state) return;
  // Only interfaces with a transition under way are completed; one that was skipped at the
  // beginning gets no second event.
  for (const auto& iface : node.interfaces())
    if (_is_interface_pending(iface->id())) _complete_interface_transition(*iface, *iface_state);
}

// ---- node transitions ------------------------------------------------------------------------

void CoreController::_handle_node_transition(const models::Node& node, NodeState state,
                                             bool immediate) {
  // A transition that is merely begun reports nothing; _complete_node_transition later calls this
  // with true.
  if (!immediate) return;
  _emit_state_change(node.lab_id(), LabEventElementType::NODE, node.id(), state);
  // On the way up the lab is reported before the node's telemetry, on the way down after it, so
  // the lab's span encloses that of its nodes.
  if (common::is_starting(state)) {
    _update_lab_state(*node.lab());
    _emit_node_telemetry_event(node, state);
  } else {
    _emit_node_telemetry_event(node, state);
    _update_lab_state(*node.lab());
  }
}

void CoreController::_begin_node_transition(const models::Node& node, NodeState state,
                                            bool immediate) {
  // The node's own handler moves first in either direction, because the lab state computed below
  // reads it.
  _get_node_state_handler(node.id()).transition(state, immediate);
  // Starting reports the node before its interfaces, any other state the interfaces before the
  // node, so interface events fall inside the node's active time.
  if (common::is_starting(state)) {
    _handle_node_transition(node, state, immediate);
    _begin_interfaces_transitions(node, state, immediate);
  } else {
    _begin_interfaces_transitions(node, state, immediate);
    _handle_node_transition(node, state, immediate);
  }
}

void CoreController::_complete_node_transition(const models::Node& node, NodeState state) {
  _get_node_state_handler(node.id()).mark_complete(state);
  if (common::is_starting(state)) {
    _handle_node_transition(node, state, true);
    _complete_interfaces_transitions(node, state);
  } else {
    _complete_interfaces_transitions(node, state);
    _handle_node_transition(node, state, true);
  }
}

void CoreController::_fail_node_transition(const models::Node& node, NodeState state) {
  // These two node states are kept away from state_by_name, which returns a plain InterfaceState
  // and so leaves no empty result to test for.
  if (state != NodeState::QUEUED && state != NodeState::BOOTED) {
    auto iface_state = common::state_by_name<InterfaceState>(common::state_name(state));
    for (const auto& iface : node.interfaces())
      if (_is_interface_pending(iface->id())) _fail_interface_transition(iface->id(), iface_state);
  }
  // No event is emitted and the lab state is not recomputed here; that is left to whoever handles
  // the failure.
  _get_node_state_handler(node.id()).mark_failed(state);
}

// Takes the node back to the state before its current transition. The host is asked to undefine it
// only when that state is DEFINED_ON_CORE and a deployment exists. The caller has to keep `node`
// alive across the wait.
Awaitable<void> CoreController::_revert_node_transition(models::Node& node) {
  const std::string node_id = node.id();
  auto& state_handler = _get_node_state_handler(node_id);
  // Read before transition() moves the machine, since the target of the revert comes from the
  // machine itself.
  const NodeState previous_state = state_handler.fsm().previous_state();
  state_handler.transition(previous_state);
  if (previous_state == NodeState::DEFINED_ON_CORE && node.deployment() != nullptr) {
    // The accessor is held across the undefine: a removal of the host meanwhile cannot free
    // the handler under the call.
    std::shared_ptr<orvek_drivers::BaseLldAccessor> compute;
    // Collects either a missing host or a failed undefine; both end in one warning below and do
    // not stop the revert.
    std::exception_ptr failure;
    try {
      compute = _get_synced_compute_ptr(node.compute_id().value_or(""));
    } catch (const common::ComputeNotSynced&) {
      // The host is known but not synced, so it may still hold the node: the transition is marked
      // failed and the data and queue entry stay as they are.
      state_handler.mark_failed(previous_state);
      throw;
    } catch (const common::ComputeNotFound&) {
      // A host that is gone holds nothing to undefine: the node is reverted on the core alone,
      // never left pending.
      failure = std::current_exception();
    }
    if (compute) {
      orvek_drivers::AbstractNodeHandler* handler =
          &compute->node_handlers().get_node_handler(node.node_definition());
      try {
        co_await handler->undefine(node);
      } catch (...) {
        failure = std::current_exception();
        // Cancellation has to end the coroutine and must not be reduced to a warning like other
        // failures.
        if (common::is_cancellation(failure)) throw;
      }
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        core_log().warning("Unable to undefine node %s: (%s: %s)", node_id,
                           common::py_exception_name(e), e);
      }
    }
  }
  // The handler may have been dropped while the host was busy; look it up again.
  auto& handler_now = _get_node_state_handler(node_id);
  // Runs even when the undefine failed or there was no deployment, so the core's data for the node
  // is cleared either way.
  if (previous_state == NodeState::DEFINED_ON_CORE) _wipe_node_controller_data(node);
  _remove_from_queue(node_id);
  // Completed before the lab update below, which would otherwise not see the reverted state.
  handler_now.mark_complete(previous_state);
  _emit_state_change(node.lab_id(), LabEventElementType::NODE, node_id, previous_state);
  _update_lab_state(*node.lab());
}

void CoreController::_force_node_transition(const models::Node& node, NodeState state) {
  // When the machine reports no change, the interfaces are left alone too and nothing is emitted.
  if (!_get_node_state_handler(node.id()).fsm().force_transition(state)) return;
  // STARTED is the fallback for a node state without an interface namesake. DISCONNECTED is tested
  // first and gives STOPPED; a node forced to STOPPED takes its interfaces to STOPPED by name.
  InterfaceState iface_state = InterfaceState::STARTED;
  if (state == NodeState::DISCONNECTED)
    iface_state = InterfaceState::STOPPED;
  else if (auto named = common::same_named<InterfaceState>(state))
    iface_state = *named;
  for (const auto& iface : node.interfaces())
    if (_get_interface_state(iface->id()) != iface_state)
      _force_interface_transition(*iface, iface_state);
  _emit_state_change(node.lab_id(), LabEventElementType::NODE, node.id(), state);
  // For DISCONNECTED the lab is left to the caller: disconnect_nodes forces all nodes first and
  // then updates each lab once, so 40 nodes of one lab cause one update instead of 40. Other
  // forced states update the lab here, without telemetry.
  if (state != NodeState::DISCONNECTED) _update_lab_state(*node.lab(), false);
}

}  // namespace orvek_core::controller
