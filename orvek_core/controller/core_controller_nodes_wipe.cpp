// Wiping a node that no longer runs back to DEFINED_ON_CORE (its definition leaves its host and
// every identifier its deployment held goes back to the allocator), and removing a wiped node
// from its lab.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

Awaitable<void> CoreController::wipe_node(Session& session, std::string node_id) {
  auto node = lab_utils::get_node(session, node_id);
  const std::string node_state = get_node_state(node->id());
  // The guards are read once, before the first wait; the order decides which refusal wins.
  if (!_is_node_deployed(node->id())) {
    core_log().info("Not wiping already wiped node: %s", node_id);
    co_return;
  }
  if (!_is_node_wipeable(node->id())) {
    auto refusal = common::CannotWipeNode::not_wipeable(node->label(), node_state);
    core_log().info("%s", refusal.str());
    throw refusal;
  }
  if (_is_node_pending(node->id())) {
    auto refusal = common::CannotWipeNode::pending(node->label(), node_state);
    core_log().error("%s", refusal.str());
    throw refusal;
  }
  const bool disconnected = _is_node_disconnected(node->id());
  if (disconnected) co_await _stop_node_services(*node);
  co_await _wipe_node_links(*node);
  co_await _wipe_node(*node, !disconnected);
  session.commit();
}

Awaitable<void> CoreController::_wipe_node(models::Node& node, bool synced) {
  const std::string node_id = node.id();
  core_log().debug("Wiping node %s", node_id);
  // Held across the undefine: a removal of the host meanwhile cannot free the handler.
  auto compute = _get_synced_compute_ptr(node.compute_id().value_or(""), synced);
  orvek_drivers::AbstractNodeHandler* handler =
      &compute->node_handlers().get_node_handler(node.node_definition());
  _begin_node_transition(node, NodeState::DEFINED_ON_CORE);
  // A host that lost the node's domain with its connection gets no undefine.
  if (synced) {
    bool undefined = false;
    try {
      co_await handler->undefine(node);
      undefined = true;
    } catch (...) {
      // A cancelled wipe must not leave the node pending for ever either; only real failures
      // are logged. The deployment and its identifiers stay: the host may still hold the node.
      if (_state_handlers.contains(node_id)) _fail_node_transition(node, NodeState::DEFINED_ON_CORE);
      common::on_failure([&](const std::exception& e) {
        core_log().error("Unable to wipe node %s: (%s: %s)", node_id, common::py_exception_name(e),
                         e);
      });
    }
    if (!undefined) co_return;
  }
  _complete_node_transition(node, NodeState::DEFINED_ON_CORE);
  _wipe_node_controller_data(node);
  core_log().debug("Wiped node %s", node_id);
}

Awaitable<void> CoreController::remove_node(Session& session, std::string node_id) {
  auto node = lab_utils::get_node(session, node_id);
  const std::string node_state = get_node_state(node->id());
  if (_is_node_deployed(node->id())) {
    auto refusal = common::CannotRemoveNode::not_wiped(node->id(), node_state);
    core_log().error("%s", refusal.str());
    throw refusal;
  }
  if (_is_node_pending(node->id())) {
    auto refusal = common::CannotRemoveNode::pending(node->id(), node_state);
    core_log().error("%s", refusal.str());
    throw refusal;
  }
  // A copy: the link removals below change the interfaces' link lists, not this one.
  const std::vector<std::shared_ptr<models::Interface>> interfaces = node->interfaces();
  for (const auto& interface : interfaces) {
    if (models::Link* link = interface->link()) _remove_link(session, *link);
    _remove_interface(session, *interface, false);
  }
  _remove_node(session, *node);
  co_return;
}

}  // namespace orvek_core::controller
