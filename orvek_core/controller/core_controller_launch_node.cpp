// The launch of one queued node: admission into the requesting user's resource pool, the host's
// start, then completion, boot monitoring and links as that user. Also the restore of a node
// that already runs on its host, and the resource usage of a pool.
#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

namespace {

// The launch event's message: an error whose message differs from its text (it carries more
// than one argument) gives "message: text"; any other its text alone.
std::string launch_start_failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const common::Error& e) {
    if (e.args().size() > 1 && !e.message().empty()) return e.message() + ": " + e.str();
    return e.str();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

models::ResourceUsage CoreController::get_resource_usage(const models::ResourcePool& pool,
                                                         bool with_external_connectors,
                                                         const models::Node* admitting) {
  models::ResourceUsage usage;
  usage.pool = &pool;
  std::set<std::string> devices;
  for (const auto& deployment : pool.deployments()) {
    const models::Node* node = deployment->node();
    if (node == nullptr || _is_node_ums_ec(*node, with_external_connectors)) continue;
    const bool connector = node->is_external_connector();
    if (_is_node_started(node->id()) && node != admitting) {
      if (connector) {
        devices.insert(utils::get_external_connector_device_name(*node));
      } else {
        usage.cpus += models::deployment_cpu_hundredths(*deployment);
        usage.ram += deployment->ram().value_or(0);
        ++usage.nodes;
      }
    }
    if (!connector) usage.disk_space += deployment->boot_disk_size().value_or(0);
  }
  usage.external_connectors.assign(devices.begin(), devices.end());
  return usage;
}

void CoreController::_reassign_node_resource_pool(Session& session, models::Node& node) {
  const LaunchRequest* request = _launch_queue.find(node.id());
  if (request == nullptr) throw common::KeyError(node.id());
  const std::string user_id = request->user_id.value_or("");
  models::ResourcePool* pool =
      request->user_id ? utils::get_resource_pool_for_user(session, *request->user_id) : nullptr;
  if (pool == nullptr) {
    core_log().info("User %s pool unset; node %s launch is unlimited", user_id, node.id());
  } else {
    core_log().info("User %s pool %s set to node %s", user_id, pool->id(), node.id());
    if (node.is_external_connector())
      models::check_allows_bridge(*pool, utils::get_external_connector_device_name(node));
    else if (!node.is_unmanaged_switch())
      get_resource_usage(*pool, false, &node).check_node_start(node);
  }
  models::NodeDeployment* deployment = node.deployment();
  if (deployment == nullptr) {
    core_log().warning("Not setting resource pool on undeployed node %s", node.id());
    return;
  }
  models::ResourcePool* old = deployment->resource_pool();
  if (pool == old) return;
  deployment->set_resource_pool(pool);
  send_node_resource_pool_change_event(node, pool, old);
}

Awaitable<void> CoreController::_launch_node(Session& session, models::Node& node) {
  const std::string node_id = node.id();
  core_log().debug("Starting node %s", node_id);
  // Held across the start: a removal of the host meanwhile cannot free the handler.
  auto compute = _get_synced_compute_ptr(node.compute_id().value_or(""));
  orvek_drivers::AbstractNodeHandler* handler =
      &compute->node_handlers().get_node_handler(node.node_definition());
  _begin_node_transition(node, NodeState::STARTED);
  std::exception_ptr failure;
  try {
    _reassign_node_resource_pool(session, node);
    co_await handler->start(node);
    const models::NodeDeployment* deployment = node.deployment();
    if (deployment != nullptr && deployment->is_simulated())
      _get_compute(node.compute_id().value_or("")).reset_launch_offset();
  } catch (...) {
    failure = std::current_exception();
    if (common::is_cancellation(failure)) throw;
  }
  if (failure) {
    _fail_node_transition(node, NodeState::STARTED);
    const std::string message = launch_start_failure_message(failure);
    core_log().warning("Unable to start node %s: %s", node_id, message);
    co_await _handle_launch_event(node, "Failed to start", message);
    session.commit();
    co_return;
  }
  // A stop that came while the host started the node owns it now.
  if (!_is_node_pending_to_state(node_id, NodeState::STARTED)) {
    core_log().info("Node %s is no longer starting; leaving it to the stop", node_id);
    co_return;
  }
  const LaunchRequest* request = _launch_queue.find(node_id);
  std::optional<std::string> user_id = request != nullptr ? request->user_id : std::nullopt;
  // The completion's telemetry, the boot monitoring and the links act as the requesting user;
  // the rest of the tick keeps its own user.
  auto completion = [this, &session, &node, node_id]() -> Awaitable<void> {
    _complete_node_transition(node, NodeState::STARTED);
    _remove_from_queue(node_id);
    co_await boot_progress_monitor->monitor_vm(node);
    co_await _start_node_links(session, node);
    // The node's start is stored now, with its pool and its links' capture keys: its events
    // are out already, and nothing else may be relied on to commit them.
    session.commit();
    core_log().debug("Started node %s", node_id);
  };
  co_await common::spawn_as_user(co_await asio::this_coro::executor, std::move(user_id),
                                 completion(), asio::use_awaitable);
}

Awaitable<void> CoreController::_restore_node(models::Node& node) {
  core_log().debug("Restoring node %s", node.id());
  auto compute = _get_synced_compute_ptr(node.compute_id().value_or(""), false);
  orvek_drivers::AbstractNodeHandler* handler =
      &compute->node_handlers().get_node_handler(node.node_definition());
  try {
    co_await handler->restore(node);
  } catch (const common::LLDError& e) {
    core_log().error("Unable to restore node %s: %s", node.id(), e.str());
    co_return;
  }
  core_log().debug("Restored node %s", node.id());
}

}  // namespace orvek_core::controller
