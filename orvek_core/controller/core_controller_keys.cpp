// Access to running nodes: the console and screen key maps behind the console directory and the
// users' key lists, a console's recent output, and the addresses learnt for nodes' interfaces.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

namespace {

// Deployed nodes, all of them or those on one compute host, in the session's order. Walking the
// deployments themselves spares a node list per call: the directory is fetched on every console
// sync of every host.
std::vector<std::shared_ptr<models::NodeDeployment>> key_list_deployments(
    Session& session, const std::optional<std::string>& compute_id) {
  if (compute_id) return session.deployments_on_compute(*compute_id);
  return session.all<models::NodeDeployment>();
}

Dict key_list_lab_id(const models::Node& node) {
  return node.lab() ? Dict(node.lab()->id()) : Dict();
}

// The merged learnt addresses by MAC. A lookup in the merged (ordered) map walks it, so a lab
// of thousands of MACs would cost MACs x MACs; this index is built once per request.
using LearntByMac = std::unordered_map<std::string_view, const Dict*>;

LearntByMac learnt_by_mac(const Dict& snooped) {
  LearntByMac index;
  if (!snooped.is_object()) return index;
  index.reserve(snooped.size());
  for (auto it = snooped.begin(); it != snooped.end(); ++it) index[it.key()] = &it.value();
  return index;
}

// The learnt records of the node's own MACs only: the node's reply is then built over a map of
// a few entries.
Dict learnt_of_node(const models::Node& node, const LearntByMac& index) {
  Dict out = Dict::object();
  for (const auto& iface : node.physical_interfaces()) {
    const models::NetworkDevice* device = iface->deployment();
    if (device == nullptr || !device->mac_address()) continue;
    const auto found = index.find(*device->mac_address());
    if (found != index.end()) out[*device->mac_address()] = *found->second;
  }
  return out;
}

}  // namespace

Dict CoreController::get_all_console_keys(Session& session, const std::optional<std::string>& compute_id) {
  Dict out = Dict::object();
  for (const auto& dep : key_list_deployments(session, compute_id)) {
    const models::Node* node = dep->node();
    if (node == nullptr || !_is_node_active(node->id())) continue;
    for (const auto& serial : dep->serial_devices()) {
      // A device without a key cannot be routed; define always gives one.
      if (!serial->console_key()) continue;
      Dict entry = Dict::object();
      entry["node_id"] = node->id();
      entry["compute_id"] = node->compute_id() ? Dict(*node->compute_id()) : Dict();
      entry["lab_id"] = key_list_lab_id(*node);
      entry["label"] = node->label();
      entry["line"] = serial->device_number();
      // Upper-case member names ("KVM", "LXC", ...) as the readers expect; null for a
      // deployment stored before the column existed.
      const auto& driver = dep->libvirt_domain_driver();
      entry["driver"] = driver ? Dict(*driver) : Dict();
      out[*serial->console_key()] = std::move(entry);
    }
  }
  return out;
}

Dict CoreController::get_all_vnc_keys(Session& session, const std::optional<std::string>& compute_id) {
  Dict out = Dict::object();
  for (const auto& dep : key_list_deployments(session, compute_id)) {
    const models::Node* node = dep->node();
    if (node == nullptr || !_is_node_active(node->id())) continue;
    if (!dep->vnc_key() || dep->vnc_key()->empty()) continue;
    const std::string host_id = dep->compute() ? dep->compute()->id() : std::string();
    // One host removed from the registry must not take the directory away from every reader
    // (dispatcher, ttyplex, portkeep): only its own screens go missing.
    std::string address;
    try {
      address = _get_compute(host_id).server_address();
    } catch (const common::ComputeNotFound&) {
      core_log().warning("Leaving out the screen of node %s: compute host %s is not registered",
                         node->id(), host_id);
      continue;
    }
    Dict entry = Dict::object();
    entry["node_id"] = node->id();
    entry["compute_id"] = host_id;
    entry["compute_address"] = std::move(address);
    entry["lab_id"] = key_list_lab_id(*node);
    entry["label"] = node->label();
    out[*dep->vnc_key()] = std::move(entry);
  }
  return out;
}

Awaitable<std::string> CoreController::get_node_console_logs(Session& session, std::string node_id,
                                                             std::int64_t line, std::int64_t lines) {
  if (lines < 1) throw common::ValueError("lines must be at least 1, not " + std::to_string(lines));
  lines = std::min(lines, kMaxConsoleHistoryLines);
  auto node = lab_utils::get_node(session, node_id);
  const std::string console_key = utils::get_node_console_key(*node, line);
  // Held for the call: the host's removal meanwhile must not free it under the request.
  std::shared_ptr<orvek_drivers::BaseLldAccessor> compute;
  try {
    compute = _get_synced_compute_ptr(node->compute_id().value_or(""));
  } catch (const common::ComputeNotFound& e) {
    core_log().info("can't get console history for %s: %s", console_key, e);
    co_return std::string();
  } catch (const common::ComputeNotSynced& e) {
    core_log().info("can't get console history for %s: %s", console_key, e);
    co_return std::string();
  }
  std::string history = co_await compute->console_history(console_key, lines);
  // Console output shows configurations and credentials: the size only, never the text.
  core_log().debug("Response for console history %s: %s bytes", console_key, history.size());
  co_return history;
}

bool CoreController::_can_get_node_layer3_addresses(const models::Node& node, bool raise_exc) {
  std::string reason;
  if (!_is_node_active(node.id())) {
    reason = "as node " + node.id() + " is not running";
  } else if (_is_node_pending(node.id())) {
    reason = "as state transition is pending " + node.id() + " / " + get_node_state(node.id());
  } else {
    return !_is_node_ums_ec(node);
  }
  const std::string message = "Can't get L3 addresses " + reason;
  if (raise_exc) {
    core_log().error("%s", message);
    throw common::CannotGetL3Addresses(message);
  }
  core_log().info("%s", message);
  return false;
}

Awaitable<Dict> CoreController::get_node_layer3_addresses(Session& session, std::string node_id) {
  auto node = lab_utils::get_node(session, node_id);
  // Before the node is judged: a missing or unsynced connector host is the caller's error even
  // for a node that would not qualify.
  auto compute = get_connector_compute_ptr();
  if (!_can_get_node_layer3_addresses(*node, true)) co_return Dict::object();
  const Dict snooped = co_await utils::get_snooped_bridges(std::move(compute));
  co_return utils::get_node_layer3_addresses(*node, snooped);
}

Awaitable<Dict> CoreController::get_lab_layer3_addresses(Session& session, std::string lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict out = Dict::object();
  auto compute = get_connector_compute_ptr();
  // One walk over the host's bridges for the whole lab; nodes are judged afterwards, each as it
  // is when its turn comes.
  const Dict snooped = co_await utils::get_snooped_bridges(std::move(compute));
  const LearntByMac index = learnt_by_mac(snooped);
  for (const auto& node : lab->nodes()) {
    if (!_can_get_node_layer3_addresses(*node)) continue;
    out[node->id()] = utils::get_node_layer3_addresses(*node, learnt_of_node(*node, index));
  }
  co_return out;
}

}  // namespace orvek_core::controller
