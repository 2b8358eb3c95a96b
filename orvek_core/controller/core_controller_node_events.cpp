// What compute hosts and the boot progress monitor report about nodes. Most domain events a host
// sends echo the controller's own commands and are only logged; three unexpected ones are acted
// on so that the controller's record follows the host: a stopped node found running is taken
// back, a running node found stopped is stopped, a stopped node found undefined is wiped; the
// last two commit what they changed.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// The error that was being handled when `e` was raised: code that raises while handling
// another failure wraps it with std::throw_with_nested. "None" when there was none.
std::string node_event_preceding_error(const std::exception& e) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested == nullptr || !nested->nested_ptr()) return "None";
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& inner) {
    return common::py_exception_str(inner);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void CoreController::_install_node_event_handling() {
  event_handler_->set_node_event_handler(
      [this](Session& session, models::Node& node, common::NodeEventTypes event_type) {
        return handle_node_event(session, node, event_type);
      });
  event_handler_->set_boot_progress_handler(
      [this](Session& session, const std::string& node_id,
             common::BootProgressCompletedMethod method) {
        handle_boot_progress_event(session, node_id, method);
      });
}

Awaitable<void> CoreController::handle_node_event(Session& session, models::Node& node,
                                                  common::NodeEventTypes event_type) {
  const std::string event_name(common::enum_name(event_type));
  bool done = false;
  std::exception_ptr failure;
  try {
    switch (event_type) {
      case common::NodeEventTypes::DEFINED:
        done = co_await _handle_node_defined_event(node, event_name);
        break;
      case common::NodeEventTypes::STARTED:
        done = co_await _handle_node_started_event(session, node, event_name);
        break;
      case common::NodeEventTypes::STOPPED:
        done = co_await _handle_node_stopped_event(session, node, event_name);
        break;
      case common::NodeEventTypes::UNDEFINED:
        done = co_await _handle_node_undefined_event(session, node, event_name);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
    common::rethrow_if_cancellation(failure);
  }
  if (failure) {
    // Nothing done before the failure is undone: the host's record and ours meet again at the
    // next event or reconciliation.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      core_log().exception("Failed while handling %s event on %s/%s: (%s: %s / %s)", event_name,
                           node.id(), node.label(), common::py_exception_name(e), e,
                           node_event_preceding_error(e));
    }
    done = true;
  }
  if (done) co_return;
  std::string pending_word;
  std::string state;
  try {
    pending_word = _is_node_pending(node.id()) ? "pending to" : "in";
    state = get_node_state(node.id());
  } catch (const common::NodeNotFound&) {
    // The caller gets the lookup's failure; the log says first which event it cut short.
    core_log().error("Ignoring unexpected %s event: %s/%s has no state handler", event_name,
                     node.id(), node.label());
    throw;
  }
  core_log().error("Ignoring unexpected %s event: %s/%s is %s %s", event_name, node.id(),
                   node.label(), pending_word, state);
}

Awaitable<bool> CoreController::_handle_node_defined_event(models::Node& node,
                                                           const std::string& event_name) {
  const std::string& id = node.id();
  if (_is_node_started(id) &&
      (!_is_node_pending(id) || _is_node_pending_to_state(id, NodeState::STARTED))) {
    core_log().debug(IGNORING_EVENT, event_name, id);
    co_return true;
  }
  co_return false;
}

Awaitable<bool> CoreController::_handle_node_started_event(Session& session, models::Node& node,
                                                           const std::string& event_name) {
  const std::string& id = node.id();
  // The situation is read once: the awaits below may let other work change the node, and the
  // branch goes on with what it decided.
  if (_is_node_pending(id)) co_return false;
  if (_is_node_active(id)) {
    core_log().debug(IGNORING_EVENT, event_name, id);
    co_return true;
  }
  if (!_is_node_stopped(id)) co_return false;
  core_log().debug(HANDLING_UNEXPECTED_EVENT, event_name, id);
  // A host's refusal to restore is logged there; the node runs on the host all the same.
  co_await _restore_node(node);
  _begin_node_transition(node, NodeState::STARTED, true);
  co_await _start_node_links(session, node);
  co_await boot_progress_monitor->monitor_vm(node);
  co_return true;
}

Awaitable<bool> CoreController::_handle_node_stopped_event(Session& session, models::Node& node,
                                                           const std::string& event_name) {
  const std::string& id = node.id();
  if (_is_node_pending(id)) co_return false;
  if (_is_node_stopped(id)) {
    core_log().debug(IGNORING_EVENT, event_name, id);
    co_return true;
  }
  if (!_is_node_active(id)) co_return false;
  core_log().debug(HANDLING_UNEXPECTED_EVENT, event_name, id);
  co_await _stop_node(node);
  // The stop gave the deployment's resource pool back in this session; nobody else commits it,
  // and left uncommitted the release would be undone when the event's session closes.
  session.commit();
  co_return true;
}

Awaitable<bool> CoreController::_handle_node_undefined_event(Session& session, models::Node& node,
                                                             const std::string& event_name) {
  const std::string& id = node.id();
  const NodeState state = _get_node_state(id);
  const bool pending = _is_node_pending(id);
  if (state == NodeState::DEFINED_ON_CORE &&
      (!pending || _is_node_pending_to_state(id, NodeState::DEFINED_ON_CORE))) {
    core_log().debug(IGNORING_EVENT, event_name, id);
    co_return true;
  }
  if (state != NodeState::STOPPED || pending) co_return false;
  core_log().debug(HANDLING_UNEXPECTED_EVENT, event_name, id);
  co_await _wipe_node_links(node);
  co_await _wipe_node(node);
  session.commit();
  co_return true;
}

void CoreController::handle_boot_progress_event(Session& session, const std::string& node_id,
                                                common::BootProgressCompletedMethod boot_method) {
  std::shared_ptr<models::Node> node;
  try {
    node = lab_utils::get_node(session, node_id);
  } catch (const common::NodeNotFound&) {
    core_log().info("Ignoring boot message, node not found %s", node_id);
    return;
  }
  // A node still pending to STARTED gets a fresh watch once its start completes; a completion
  // arriving now is a stale one, and BOOTED cannot begin over a pending transition.
  if (!_is_node_active(node_id) || _is_node_pending(node_id)) {
    core_log().info("Ignoring boot message, node not running %s", node_id);
    return;
  }
  core_log().info("Node %s has completed booting via %s", node_id, common::enum_name(boot_method));
  if (_is_node_booted(node_id)) {
    core_log().warning("Received duplicate boot progress event for %s", node_id);
    return;
  }
  _begin_node_transition(*node, NodeState::BOOTED, true);
}

}  // namespace orvek_core::controller
