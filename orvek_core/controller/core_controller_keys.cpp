// Console and screen keys of running nodes: the maps behind the console directory and the
// users' key lists. Reads only.
#include "orvek_core/controller/core_controller.h"

namespace orvek_core::controller {

namespace {

// Deployed nodes, all of them or those on one compute host, in the session's order.
std::vector<std::shared_ptr<models::NodeDeployment>> deployments(Session& session,
                                                                 const std::optional<std::string>& compute_id) {
  if (compute_id) return session.deployments_on_compute(*compute_id);
  return session.all<models::NodeDeployment>();
}

}  // namespace

Dict CoreController::get_all_console_keys(Session& session, const std::optional<std::string>& compute_id) {
  Dict out = Dict::object();
  for (const auto& dep : deployments(session, compute_id)) {
    const models::Node* node = dep->node();
    if (node == nullptr || !_is_node_active(node->id())) continue;
    for (const auto& serial : dep->serial_devices()) {
      if (!serial->console_key()) continue;
      Dict entry = Dict::object();
      entry["node_id"] = node->id();
      entry["compute_id"] = dep->compute() ? Dict(dep->compute()->id()) : Dict();
      entry["lab_id"] = node->lab() ? Dict(node->lab()->id()) : Dict();
      entry["label"] = node->label();
      entry["line"] = serial->device_number();
      out[*serial->console_key()] = std::move(entry);
    }
  }
  return out;
}

Dict CoreController::get_all_vnc_keys(Session& session, const std::optional<std::string>& compute_id) {
  Dict out = Dict::object();
  for (const auto& dep : deployments(session, compute_id)) {
    const models::Node* node = dep->node();
    if (node == nullptr || !_is_node_active(node->id())) continue;
    if (!dep->vnc_key() || dep->vnc_key()->empty()) continue;
    const std::string host_id = dep->compute() ? dep->compute()->id() : std::string();
    Dict entry = Dict::object();
    entry["node_id"] = node->id();
    entry["compute_id"] = host_id;
    entry["compute_address"] = _get_compute(host_id).server_address();
    entry["lab_id"] = node->lab() ? Dict(node->lab()->id()) : Dict();
    entry["label"] = node->label();
    out[*dep->vnc_key()] = std::move(entry);
  }
  return out;
}

}  // namespace orvek_core::controller
