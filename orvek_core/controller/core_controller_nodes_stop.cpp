// Stopping a node: the guards by state, the transition to STOPPED around the host's stop, and
// what surrounds a running node on the controller's side (its links, its boot watch and the
// layer-3 addresses learnt for its interfaces).
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

Awaitable<void> CoreController::stop_node(Session& session, std::string lab_id,
                                          std::string node_id) {
  auto node = lab_utils::get_node(session, node_id);
  // The caller's rights were checked on `lab_id`: a node of another lab is not found there.
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  co_await _stop_node(*node);
}

Awaitable<void> CoreController::_stop_node(models::Node& node) {
  const std::string node_id = node.id();
  core_log().debug("Stopping node %s", node_id);
  if (!_is_node_deployed(node_id)) {
    core_log().info("Not stopping wiped node %s", node_id);
    co_return;
  }
  if (_is_node_disconnected(node_id)) {
    core_log().info("Not stopping disconected node %s", node_id);
    throw common::ComputeNotSynced(node.compute_id());
  }
  if (_is_node_stopped(node_id)) {
    core_log().info("Not stopping already stopped node %s", node_id);
    co_return;
  }
  if (_is_node_queued(node_id)) {
    co_await _revert_node_transition(node);
    co_return;
  }
  if (!_is_node_active(node_id)) co_return;
  if (_is_node_pending_to_state(node_id, NodeState::STARTED)) {
    _fail_node_transition(node, NodeState::STARTED);
    core_log().info("Cancelled node transition to STARTED to allow for transition to STOPPED: %s",
                    node_id);
    // The start it asked for is over: a later start is a new request, of whoever makes it.
    if (_launch_queue.contains(node_id)) _remove_from_queue(node_id);
  }
  // Held across the stop: a removal of the host meanwhile cannot free the handler.
  auto compute = _get_synced_compute_ptr(node.compute_id().value_or(""));
  orvek_drivers::AbstractNodeHandler* handler =
      &compute->node_handlers().get_node_handler(node.node_definition());
  _begin_node_transition(node, NodeState::STOPPED);
  try {
    co_await _stop_node_services(node);
    co_await handler->stop(node);
  } catch (...) {
    // A cancelled stop must not leave the node pending for ever: it fails the transition as an
    // error does, but it is no error of the host and is not logged as one.
    if (_state_handlers.contains(node_id)) _fail_node_transition(node, NodeState::STOPPED);
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to stop node %s: (%s: %s)", node_id, common::py_exception_name(e),
                       e);
    });
    throw;
  }
  _complete_node_transition(node, NodeState::STOPPED);
  // Every successful stop gives the pool back and says so, also when there was none.
  models::NodeDeployment* deployment = node.deployment();
  models::ResourcePool* old_pool = deployment != nullptr ? deployment->resource_pool() : nullptr;
  if (deployment != nullptr) deployment->set_resource_pool(nullptr);
  send_node_resource_pool_change_event(node, nullptr, old_pool);
  core_log().debug("Stopped node %s", node_id);
}

Awaitable<void> CoreController::_stop_node_services(models::Node& node) {
  co_await _stop_node_links(node);
  co_await boot_progress_monitor->stop_monitor(node);
  co_await _clear_layer3_addresses(node);
}

Awaitable<void> CoreController::_clear_layer3_addresses(const models::Node& node) {
  const models::NodeDeployment* deployment = node.deployment();
  if (deployment == nullptr) co_return;
  // Nodes without a domain (connectors, unmanaged switches) have no addresses to forget.
  if (deployment->libvirt_domain_driver() == "NONE") co_return;
  std::vector<std::string> mac_addresses;
  for (const auto& device : deployment->network_devices())
    if (device->mac_address() && !device->mac_address()->empty())
      mac_addresses.push_back(*device->mac_address());
  if (mac_addresses.empty()) co_return;
  try {
    auto connector = get_connector_compute_ptr(false);
    co_await connector->clear_layer3_addresses(std::move(mac_addresses));
  } catch (const common::ComputeNotFound& e) {
    core_log().warning("Controller is not available for clearing L3 addresses: %s", e);
  } catch (const common::LLDConnectionError& e) {
    core_log().warning("Controller is not available for clearing L3 addresses: %s", e);
  } catch (const common::LLDError& e) {
    core_log().error("Unable to clear node %s L3 addresses: %s", node.id(), e);
  }
}

}  // namespace orvek_core::controller
