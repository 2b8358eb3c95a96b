// Start requests and the launch queue: requests wait in the order they were made until a queue
// pass places and starts their node; launch events report starts that fail or wait too long.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/node_definitions/node_definition.h"

namespace orvek_core::controller {

Awaitable<void> CoreController::start_node(Session& session, std::string lab_id,
                                           std::string node_id, std::optional<std::string> user_id) {
  // Before any read: an id without state handler is NodeNotFound here.
  if (_is_node_started(node_id)) {
    core_log().debug("Not starting already running node %s", node_id);
    co_return;
  }
  auto node = lab_utils::get_node(session, node_id);
  // The caller's rights were checked on `lab_id`: a node of another lab is not found there.
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  if (_is_node_disconnected(node_id)) {
    core_log().debug("Not starting disconnected node %s", node_id);
    throw common::ComputeNotSynced(node->compute_id().value_or(""));
  }
  _add_to_queue(node_id, std::move(user_id));
  _set_node_state_reason(*node, std::nullopt);
  _begin_node_transition(*node, NodeState::QUEUED, true);
}

void CoreController::_add_to_queue(const std::string& node_id, std::optional<std::string> user_id) {
  const std::string user_text = user_id.value_or("None");
  if (!_launch_queue.add(node_id, LaunchRequest{std::move(user_id), 0})) {
    core_log().warning("Node %s is already in launch queue", node_id);
    return;
  }
  core_log().debug("Added node %s to launch queue by user %s", node_id, user_text);
}

std::shared_ptr<models::Node> CoreController::QueuedNodes::next() {
  while (at_ < ids_.size()) {
    const std::string& node_id = ids_[at_++];
    std::shared_ptr<models::Node> node;
    bool queued = false;
    try {
      node = lab_utils::get_node(session_, node_id);
      queued = controller_._is_node_queued(node_id);
    } catch (const common::NodeNotFound&) {
      core_log().info("Node %s was in launch queue but not found", node_id);
      controller_._remove_from_queue(node_id);
      continue;
    }
    if (queued) return node;
    core_log().info("Node %s was in launch queue but not QUEUED", node_id);
    controller_._remove_from_queue(node_id);
  }
  return nullptr;
}

Awaitable<void> CoreController::_check_queued_time(models::Node& node) {
  const LaunchRequest* request = _launch_queue.find(node.id());
  if (request == nullptr) co_return;  // nothing is waiting: no visit to count
  const std::int64_t queued_time = request->duration;
  const auto& config = common::settings();
  const std::int64_t emit_time = 6 * config.warning_threshold;
  if (queued_time >= config.node_queued_max_time) {
    co_await _handle_launch_event(node, std::string(NO_COMPUTE_HOST_MSG),
                                  "Max node queue time reached");
  } else if (emit_time > 0 && queued_time % emit_time == 0) {
    co_await _handle_launch_event(node, std::string(NO_COMPUTE_HOST_MSG),
                                  "Insufficient HW resources", false);
  }
}

Awaitable<void> CoreController::_handle_launch_event(models::Node& node, std::string error,
                                                     std::string message, bool revert) {
  const std::string lab_id = node.lab_id();
  core_log().error("%s: (%s:%s): %s", error, node.id(), lab_id, message);
  event_handler().emit(common::EventPtr(std::make_shared<const NodeErrorEvent>(
      lab_id, node.id(), error, message, revert ? "error" : "warning")));
  if (!revert) co_return;
  // Before the revert: a reader of the lab's events learns why before it sees the state.
  _set_node_state_reason(node, error + ": " + message);
  try {
    co_await _revert_node_transition(node);
  } catch (const common::ComputeNotSynced&) {
    // The event is out; the host's own resync settles the node.
  }
}

void CoreController::_set_node_state_reason(const models::Node& node,
                                            std::optional<std::string> reason) {
  auto& handler = _get_node_state_handler(node.id());
  if (handler.state_reason() == reason) return;
  auto text = [](const std::optional<std::string>& t) { return t ? Dict(*t) : Dict(nullptr); };
  Dict data = Dict::object();
  data["state_reason"] = text(reason);
  Dict previous = Dict::object();
  previous["state_reason"] = text(handler.state_reason());
  handler.set_state_reason(std::move(reason));
  _get_lab_event_tracker(node.lab_id())
      .store_event({.event_type = LabEventType::CHANGE,
                    .element_type = LabEventElementType::NODE,
                    .element_id = node.id(),
                    .data = std::move(data),
                    .previous = std::move(previous)});
}

bool CoreController::is_simulated_definition(const node_definitions::NodeDefinition& definition) {
  return !definition.is_virtual();
}

}  // namespace orvek_core::controller
