// The physical interfaces of a node, their MAC addresses, the release of a defined node's
// identifiers, and one interface brought up or down on its node's host.
#include <regex>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// Null and empty text both count as no address in the allocator checks below, whereas
// optional_mac_value passes empty text through as text.
bool mac_text_empty(const std::optional<std::string>& mac) { return !mac || mac->empty(); }

Dict optional_mac_value(const std::optional<std::string>& mac) {
  return mac ? Dict(*mac) : Dict(nullptr);
}

}  // namespace

// ---- creation and removal -----------------------------------------------------------------------

std::shared_ptr<models::Interface> CoreController::create_interface(Session& session,
                                                                    const std::string& lab_id,
                                                                    const std::string& node_id,
                                                                    Dict kwargs) {
  // Interfaces can be added only while the node is not deployed, because a deployment was made
  // from the existing list. A node of another lab is reported below as not found, just like an
  // unknown id.
  if (_is_node_deployed(node_id)) throw common::PhysicalConfigurationLocked::for_node(node_id, lab_id);
  auto node = lab_utils::get_node(session, node_id);
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  if (!kwargs.is_object()) throw common::ValueError("Interface fields must be a dictionary");
  // The returned pair is not needed, only the effects: a bad address throws before the list is
  // touched, and kwargs then holds the normalised address, or null in place of empty text, for
  // list.add to use.
  _validate_set_interface_mac_address(*node, kwargs);
  _creating_interfaces(session, *node, [&](node_definitions::NodeDefinitionInterfaceList& list) {
    list.add(kwargs);
  });
  session.commit();
  // The slot is read back from kwargs because the caller may have left the choice to the list. It
  // then serves as the index into physical_interfaces, where at() throws if it is out of range.
  const auto slot = kwargs.find("slot");
  if (slot == kwargs.end() || !slot->is_number_integer())
    throw common::RuntimeError("Interface list chose no slot");
  return node->physical_interfaces().at(slot->get<std::size_t>());
}

std::vector<std::shared_ptr<models::Interface>> CoreController::get_or_create_interface_up_to_slot(
    Session& session, const std::string& lab_id, const std::string& node_id,
    std::int64_t desired_slot) {
  if (_is_node_deployed(node_id)) throw common::PhysicalConfigurationLocked::for_node(node_id, lab_id);
  auto node = lab_utils::get_node(session, node_id);
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  // Has to come before the cast to size_t below: -1 would become the largest value, and adding 1
  // would wrap it to 0.
  if (desired_slot < 0) throw common::ValueError("Interface slot must not be negative");
  _creating_interfaces(session, *node, [&](node_definitions::NodeDefinitionInterfaceList& list) {
    // Makes the call repeatable: when the slot exists nothing is added and the present interfaces
    // are returned.
    if (list.contains(desired_slot)) return;
    Dict fields{{"slot", desired_slot}};
    list.add(fields);
  });
  auto all = node->physical_interfaces();
  // The desired slot is included, hence the + 1, and min keeps the range inside the list. Slot 1
  // of four interfaces gives min(4, 2) = 2, so slots 0 and 1 are returned; slot 5 with only three
  // present gives min(3, 6) = 3.
  const auto end = std::min(all.size(), static_cast<std::size_t>(desired_slot) + 1);
  return {all.begin(), all.begin() + static_cast<long>(end)};
}

Awaitable<void> CoreController::remove_interface(Session& session, const std::string& lab_id,
                                                 const std::string& interface_id) {
  auto interface = lab_utils::get_interface(session, interface_id);
  models::Node* node = interface->node();
  if (!node) throw common::NodeNotFound(interface->node_id());
  if (_is_node_deployed(node->id()))
    throw common::PhysicalConfigurationLocked::for_node(node->id(), lab_id);
  if (interface->lab_id() != lab_id) throw common::InterfaceNotFound(interface_id);
  const auto physical = node->physical_interfaces();
  // Only the last physical interface may go, because other methods use a slot as a position in
  // this list and a gap would shift the later ones. With slots 0 to 3, only slot 3 passes.
  if (!physical.empty() && physical.back()->id() != interface_id) {
    core_log().error("Cannot delete non last interface: %s", interface_id);
    throw common::CannotDeleteNonLastInterface(interface_id);
  }
  if (models::Link* link = interface->link()) {
    // A second owner keeps the link alive until _remove_link returns, even if its other holders
    // let go of it during the removal. The link goes first, while the interface it ends on still
    // exists.
    auto held = std::static_pointer_cast<models::Link>(link->shared_from_this());
    _remove_link(session, *held);
  }
  _remove_interface(session, *interface);
  co_return;
}

// ---- MAC addresses ------------------------------------------------------------------------------

std::string CoreController::_checked_user_mac_address(const std::string& mac_address) const {
  // The validated text must still match six lower-case pairs: "52:54:00:12:34:56" passes, while
  // "52:54:00" throws MACInvalid. The pattern is static, so it is compiled on the first call only.
  std::string mac = *_unique_id.validate_mac_address(mac_address);
  static const std::regex full_mac("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  if (!std::regex_match(mac, full_mac))
    throw common::MACInvalid(mac, "Invalid MAC address format", _unique_id.oui_prefix(),
                             mac.substr(0, _unique_id.oui_prefix().size()));
  return mac;
}

// The first value tells whether data names mac_address at all, the second is the address to set. A
// missing key gives {false, nullopt}, meaning leave it alone; null or empty text gives {true,
// nullopt}, meaning clear it. Clearing returns before the definition is consulted, so it works
// even where custom addresses are refused.
std::pair<bool, std::optional<std::string>> CoreController::_validate_set_interface_mac_address(
    const models::Node& node, Dict& data) {
  const auto it = data.find("mac_address");
  if (it == data.end()) return {false, std::nullopt};
  if (it->is_null()) return {true, std::nullopt};
  if (!it->is_string()) throw common::ValueError("mac_address must be a text or null");
  const std::string value = it->get<std::string>();
  // Empty text sets no address: one is drawn at the next define, as for null.
  if (value.empty()) {
    *it = nullptr;
    return {true, std::nullopt};
  }
  auto definition = nd_manager->get_definition(node.node_definition());
  if (!definition->allow_custom_mac())
    throw common::CannotModifyInterface::custom_mac_refused(definition->id());
  std::string mac = _checked_user_mac_address(value);
  // Written back so that a caller which goes on to use data, as create_interface does, stores the
  // normalised form and not the user's spelling.
  data["mac_address"] = mac;
  return {true, mac};
}

void CoreController::set_interface_data(models::Interface& interface, Dict& data,
                                        const std::optional<std::string>& lab_id) {
  if (lab_id && interface.lab_id() != *lab_id) throw common::InterfaceNotFound(interface.id());
  models::Node* node = interface.node();
  if (!node) throw common::NodeNotFound(interface.node_id());
  if (_is_node_deployed(node->id()))
    throw common::PhysicalConfigurationLocked::for_node(node->id(), node->lab_id());
  if (!data.is_object()) throw common::ValueError("Interface data must be a dictionary");
  const auto [present, mac] = _validate_set_interface_mac_address(*node, data);
  // Without the key nothing changes and no event is stored.
  if (!present) return;
  // Looked up before anything changes: a lab without a tracker leaves the interface as it was.
  auto& tracker = _get_lab_event_tracker(node->lab_id());
  const std::optional<std::string> previous = interface.mac_address();
  // Two nulls compare equal as well. An unchanged address skips the allocator steps, since the
  // interface's own reservation would otherwise be refused as in use, but the event at the end is
  // still stored.
  const bool same = mac == previous;
  // An address another interface holds, or the allocator handed out, would be given twice.
  if (!same && !mac_text_empty(mac) && _unique_id.has_mac_address(*mac))
    throw common::MACInvalid(*mac, "MAC address is in use", _unique_id.oui_prefix(),
                             mac->substr(0, _unique_id.oui_prefix().size()));
  // The new address is reserved before the former one is released, and the refusal above comes
  // before both. Going from A to B, B is checked and added, then A is removed unless the
  // deployment still carries it.
  if (!same && !mac_text_empty(mac)) _unique_id.add_mac_address(*mac);
  // The interface's former user address is free again (a deployed copy of it is the
  // deployment's to give back).
  if (!same && !mac_text_empty(previous) && _unique_id.has_mac_address(*previous) &&
      (interface.deployment() == nullptr || interface.deployment()->mac_address() != previous))
    _unique_id.remove_mac_address(previous);
  interface.set_mac_address(mac);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::INTERFACE, interface.id(),
                       Dict{{"mac_address", optional_mac_value(mac)}},
                       Dict{{"mac_address", optional_mac_value(previous)}}});
}

// ---- release of a defined node's identifiers --------------------------------------------------

void CoreController::_remove_unique_interface_data(models::NetworkDevice& network_device) {
  // Each identifier is cleared on the device once it has been dealt with, so a second call finds
  // nothing to release and cannot free a value that has since gone to another device.
  if (!mac_text_empty(network_device.mac_address())) {
    // An address the interface itself was given stays reserved for it.
    const models::Interface* owner = network_device.interface();
    if (owner == nullptr || owner->mac_address() != network_device.mac_address())
      _unique_id.remove_mac_address(network_device.mac_address());
    network_device.set_mac_address(std::nullopt);
  }
  // Null and 0 both mean that no port is held, so neither reaches the allocator. Any other port is
  // released and then set to null; the source port below follows the same rule.
  if (network_device.dst_udp_port() && *network_device.dst_udp_port() != 0) {
    _unique_id.remove_udp_port(network_device.dst_udp_port());
    network_device.set_dst_udp_port(std::nullopt);
  }
  if (network_device.src_udp_port() && *network_device.src_udp_port() != 0) {
    _unique_id.remove_udp_port(network_device.src_udp_port());
    network_device.set_src_udp_port(std::nullopt);
  }
}

// The deployment is const, so unlike the device's fields these identifiers stay readable after
// release. Call it once per deployment, as a repeat would pass them to the allocator again.
void CoreController::_remove_unique_deployment_data(const models::NodeDeployment& deployment) {
  const models::Node* node = deployment.node();
  if (!node) return;
  if (node->libvirt_uuid()) _unique_id.remove_libvirt_uuid(*node->libvirt_uuid());
  if (_holds_jev_app_id(deployment)) _unique_id.release_jev_app_id(*deployment.jev_app_id());
}

// A recorded driver decides alone: "KVM" gives false even for a "jev_router" node. Only without
// that record does the definition id count, and then "jev_router" gives true.
bool CoreController::_holds_jev_app_id(const models::NodeDeployment& deployment) {
  if (!deployment.jev_app_id()) return false;
  // The deployment records the domain kind it was defined with, so a definition removed since
  // cannot fail the wipe half way or keep the id taken. Rows from before that record go by the
  // definition id.
  if (deployment.libvirt_domain_driver()) return *deployment.libvirt_domain_driver() == "JEV";
  const models::Node* node = deployment.node();
  return node != nullptr && node->node_definition() == "jev_router";
}

// ---- start and stop of one interface ----------------------------------------------------------

Awaitable<void> CoreController::start_interface(Session& session, const std::string& interface_id,
                                                std::optional<std::string> lab_id) {
  // The coroutine holds session and interface_id by reference, so the caller must keep both alive
  // until it finishes.
  auto interface = lab_utils::get_interface(session, interface_id);
  if (lab_id && interface->lab_id() != *lab_id) throw common::InterfaceNotFound(interface_id);
  models::Node* node = interface->node();
  if (!node) throw common::NodeNotFound(interface->node_id());
  // Starting a started interface succeeds without contacting the host, so a repeated request is
  // harmless. This is tested before the node's state.
  if (_is_interface_started(interface->id())) {
    core_log().info("Not starting already running interface %s/%s", node->id(), interface->id());
    co_return;
  }
  if (!_is_node_active(node->id())) {
    auto refusal = common::NodeNotRunning::interface_start(node->id(), interface->id());
    core_log().warning("%s", refusal.str());
    throw refusal;
  }
  // Held for the call: the host's removal meanwhile must not free its handler.
  auto compute = _get_synced_compute_ptr(node->compute_id().value_or(""));
  auto& handler = compute->node_handlers().get_node_handler(node->node_definition());
  // Begun only after the host and handler lookups, so a throw from either leaves no pending
  // transition behind. From here on, the path must end in either the fail or the complete call.
  _begin_interface_transition(*interface, InterfaceState::STARTED);
  try {
    // Other work can run while this is suspended, including removal of the interface's state
    // handler, which is why the catch block checks for it before failing the transition.
    co_await handler.set_interface_state(*node, *interface, InterfaceState::STARTED);
  } catch (...) {
    // A cancelled start must not leave the interface pending for ever either.
    if (_state_handlers.contains(interface->id()))
      _fail_interface_transition(interface->id(), InterfaceState::STARTED);
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to start interface %s: (%s: %s)", interface->id(),
                       common::py_exception_name(e), e);
    });
    // Passes the original exception on to the caller and keeps the complete call from running.
    throw;
  }
  _complete_interface_transition(*interface, InterfaceState::STARTED);
}

Awaitable<void> CoreController::stop_interface(Session& session, const std::string& interface_id,
                                               std::optional<std::string> lab_id) {
  auto interface = lab_utils::get_interface(session, interface_id);
  if (lab_id && interface->lab_id() != *lab_id) throw common::InterfaceNotFound(interface_id);
  models::Node* node = interface->node();
  if (!node) throw common::NodeNotFound(interface->node_id());
  // Checked first, so stopping an interface that is not started succeeds even when its node is
  // disconnected.
  if (!_is_interface_started(interface->id())) {
    core_log().info("Not stopping already stopped interface %s/%s", node->id(), interface->id());
    co_return;
  }
  // The test differs from the one for a start: only a disconnected node is refused here, not every
  // node that is inactive.
  if (_is_node_disconnected(node->id())) {
    auto refusal = common::NodeNotRunning::interface_stop(node->id(), interface->id());
    core_log().warning("%s", refusal.str());
    throw refusal;
  }
  auto compute = _get_synced_compute_ptr(node->compute_id().value_or(""));
  auto& handler = compute->node_handlers().get_node_handler(node->node_definition());
  // As for a start, the lookups come first and the transition names its target state, which the
  // fail and complete calls below must repeat.
  _begin_interface_transition(*interface, InterfaceState::STOPPED);
  try {
    co_await handler.set_interface_state(*node, *interface, InterfaceState::STOPPED);
  } catch (...) {
    // The handler may have gone during the await; failing a transition for an interface no longer
    // tracked is skipped, while the error is still logged and rethrown.
    if (_state_handlers.contains(interface->id()))
      _fail_interface_transition(interface->id(), InterfaceState::STOPPED);
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to stop interface %s: (%s: %s)", interface->id(),
                       common::py_exception_name(e), e);
    });
    throw;
  }
  // Reached only when the host call returned normally, so STOPPED is not recorded for a stop that
  // threw.
  _complete_interface_transition(*interface, InterfaceState::STOPPED);
}

}  // namespace orvek_core::controller
