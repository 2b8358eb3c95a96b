/*
 * Sorts each event arriving through the controller's router by its concrete type, and sends events
 * out through one transmitter. Construction installs `_handle_event` as the router's receive
 * function; node events go on to `_handle_lld_node_event`, which resolves the node and awaits the
 * installed handler. Whatever is neither a boot completion nor a node event leaves through `emit`,
 * the same call the controller uses for its own events.
 */
#include "orvek_core/controller/event_handler.h"

#include <string>
#include <string_view>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"

namespace orvek_core::controller {
namespace {
const common::Logger& log() {
  static const common::Logger& l = common::get_logger("orvek_core.controller.event_handler");
  return l;
}

// The source name of the transmitter of the compute host's accessor (see BaseLldAccessor).
std::string node_event_source(std::string_view compute_id) {
  return "lld:" + std::string(compute_id);
}
}  // namespace

CoreControllerEventHandler::CoreControllerEventHandler(CoreController& core_controller)
    : _core_controller(&core_controller), _event_router(&core_controller.event_router) {
  // The closure holds a bare `this`, so the handler must stay alive for as long as the router can
  // call it.
  _event_router->set_receive_function(
      [this](event_stream::RawEvent raw) { return _handle_event(std::move(raw)); });
  check_not_looped();
}

void CoreControllerEventHandler::check_not_looped() const {
  if (_event_router->has_downstream(event_transmitter))
    throw common::RuntimeError("the core_controller transmitter is a downstream of its own router");
}

void CoreControllerEventHandler::emit(common::EventPtr event) {
  // Repeated for each event because the router's downstreams can change after construction.
  check_not_looped();
  event_transmitter.emit(std::move(event));
}

common::Awaitable<void> CoreControllerEventHandler::_handle_event(event_stream::RawEvent raw_event) {
  db::Session session = _core_controller->db_session_cls()();
  // This refers into the by-value parameter, which lives in the coroutine frame and so survives
  // the `co_await` below.
  const common::EventPtr& event = raw_event.event;
  log().info("Handling event: %s", *event);
  if (const auto* boot = dynamic_cast<const common::BootProgressCompletedEvent*>(event.get())) {
    if (boot_progress_handler_)
      boot_progress_handler_(session, boot->node_id, boot->method);
    else
      log().debug("No controller handling of boot completions installed; dropping %s", *event);
    co_return;
  }
  if (const auto* node_event = dynamic_cast<const common::LldNodeEvent*>(event.get())) {
    // The host id inside the event is whatever the sender wrote; the transmitter it came through
    // is the registry's own. A host may only report for itself, or any host could stop, restore
    // or wipe another host's nodes.
    if (raw_event.source != node_event_source(node_event->id)) {
      log().warning("Refusing NodeEvent %s claiming host %s sent through %s",
                    common::enum_name(node_event->event_type), node_event->id, raw_event.source);
      co_return;
    }
    co_await _handle_lld_node_event(session, *node_event);
    co_return;
  }
  emit(event);
}

common::Awaitable<void> CoreControllerEventHandler::_handle_lld_node_event(
    db::Session& session, const common::LldNodeEvent& event) {
  const std::string type_name(common::enum_name(event.event_type));
  log().debug("Low-Level %s event from %s", type_name, event.id);
  std::shared_ptr<models::Node> node;
  // Only an unknown node is swallowed here; a name that matches several nodes raises
  // MultipleResultsFound, which passes to the caller.
  try {
    node = lab_utils::get_node_by_name(session, event.node_id);
  } catch (const common::NodeNotFound&) {
    log().warning("Unable to propagate NodeEvent %s for unknown node %s", type_name, event.node_id);
    co_return;
  }
  // The sender has been matched to `event.id` by now; this checks the placement. If the node is
  // recorded on h2, a report from h1 is ignored, and a node without a host matches no sender.
  if (node->compute_id() == event.id) {
    if (node_event_handler_)
      co_await node_event_handler_(session, *node, event.event_type);
    else
      log().debug("No controller handling of node events installed; dropping %s for node %s",
                  type_name, node->id());
    co_return;
  }
  log().warning("Ignoring NodeEvent %s from %s for node %s on %s", type_name, event.id, node->id(),
                node->compute_id());
}

}  // namespace orvek_core::controller
