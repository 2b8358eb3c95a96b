// The launch queue pass of a heartbeat tick, and the definition of a queued node on the host
// chosen for it: deployment, network devices and identifiers are stored before the host is
// asked to define the node.
#include <cctype>
#include <limits>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/node_definition.h"

namespace orvek_core::controller {

namespace {

// A name without a branch throws KeyError, so a new inheritable property whose `ui` flag can be
// set needs its branch here too.
std::optional<std::int64_t> node_inheritable_value(const models::Node& node, std::string_view name) {
  if (name == "ram") return node.ram();
  if (name == "cpus") return node.cpus();
  if (name == "cpu_limit") return node.cpu_limit();
  if (name == "data_volume") return node.data_volume();
  if (name == "boot_disk_size") return node.boot_disk_size();
  throw common::KeyError(std::string(name));
}

// A name missing from the map counts as not set.
bool flag_set(const std::map<std::string, bool, std::less<>>& flags, std::string_view name) {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

// The image's "virtual-size" as a byte count from 0 to the int64 range; none for anything else.
// The answer comes from a program reading a file, so a wrong one is the image's fault.
std::optional<std::int64_t> define_virtual_size(const Dict& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("virtual-size");
  if (it == info.end()) return std::nullopt;
  // Unsigned values are tested first because a cast of one above the int64 maximum would turn
  // negative. What reaches the signed test below is a signed number, and a negative one is
  // rejected there.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

// The deployment's stored domain driver: the definition's word ("kvm", "lxc", "jev", "none",
// all the definition schema allows) in capitals.
std::string define_domain_driver_column(std::string_view domain_driver) {
  std::string out(domain_driver);
  // The cast to unsigned char is needed: std::toupper has undefined behaviour for a negative char.
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// ---- the pass -------------------------------------------------------------------------------------

Awaitable<void> CoreController::_launch_queued_nodes(Session& session) {
  // Visits the queued nodes in turn. A node without a deployment is defined and, if that succeeds,
  // started in the same visit; one that has a deployment keeps its host and is checked against it
  // again.
  if (!co_await _can_launch_queued_nodes(session)) co_return;
  auto walk = _get_nodes_in_queue(session);
  while (auto node = walk.next()) {
    // The duration counts visits, not seconds. It goes up before the define or verify step because
    // _check_queued_time reads it there: with a warning_threshold of 10, warnings fall on visits
    // 60, 120 and so on, and the first visit counts as 1, not 0.
    if (LaunchRequest* request = _launch_queue.find(node->id())) ++request->duration;
    bool launch = false;
    try {
      launch = node->deployment() == nullptr ? co_await _launch_define_node(session, *node)
                                             : co_await _launch_verify_node(session, *node);
    } catch (const common::NoComputeAvailableFatal&) {
      // The pass ends here, and the nodes not yet visited stay in the queue for a later one.
      core_log().warning("Skipping launches as no compute hosts are available");
      co_return;
    }
    // The awaited step may have reverted the node, or something else may have changed its state
    // while it was suspended, so the state is read again before the launch.
    if (!_is_node_queued(node->id())) {
      core_log().error("Node %s is not queued", node->id());
      continue;
    }
    if (launch) co_await _launch_node(session, *node);
  }
}

// Decides whether the pass goes ahead. False has two meanings: hosts may become usable and the
// queue is left alone, or no host can start nodes and the waiting nodes are rejected here.
Awaitable<bool> CoreController::_can_launch_queued_nodes(Session& session) {
  if (_launch_queue.empty()) co_return false;
  // The text is carried out of the handler because C++ does not allow co_await inside a catch
  // block. Other functions here keep the exception or a null pointer for the same reason.
  std::optional<std::string> fatal;
  try {
    // The co_await has to stay inside the try: a bare return of the awaitable would let the
    // exception escape this handler.
    co_return co_await _fetch_eligible_computes(session);
  } catch (const common::NoComputeAvailableFatal& e) {
    fatal = e.str();
  }
  auto walk = _get_nodes_in_queue(session);
  while (auto node = walk.next())
    co_await _handle_launch_event(*node, "No compute host can start nodes, rejecting all node starts",
                                  *fatal);
  co_return false;
}

// Checks again that the host already chosen for the node can take it. There are three outcomes:
// true to launch now, false with a launch event when the host refuses, and false without a refusal
// when the node just has to wait.
Awaitable<bool> CoreController::_launch_verify_node(Session& session, models::Node& node) {
  const std::string compute_id = node.deployment()->compute_id();
  std::shared_ptr<orvek_drivers::BaseLldAccessor> compute;
  try {
    // An unregistered host leaves the pointer null, and the event for it is sent after the
    // handler.
    compute = _get_synced_compute_ptr(compute_id, false);
  } catch (const common::ComputeNotFound&) {
  }
  if (!compute) {
    // A host that left the registry would otherwise stop every pass at this node.
    co_await _handle_launch_event(node, "Failed to verify",
                                  "Compute " + compute_id + " is not registered");
    session.commit();
    co_return false;
  }
  std::optional<std::string> error;
  bool result = false;
  if (!compute->is_synced()) {
    error = "is not synced";
  } else if (node.deployment()->is_simulated()) {
    if (compute->is_stabilizing()) {
      // waits
    } else if (compute->can_start_nodes()) {
      auto definition = nd_manager->get_definition(node.node_definition());
      // Free resources are measured against the stored deployment, since the sizes were settled
      // when the node was defined.
      result = compute->statistics_manager().check_sufficient_resources(*node.deployment(),
                                                                        *definition);
    } else {
      // The host may give no reason; `error` then stays empty and the node waits instead of
      // failing.
      error = compute->node_start_error();
    }
  } else if (compute->can_start_connectors()) {
    result = true;
  } else {
    error = compute->connector_start_error();
  }
  // The waiting-time check also runs when the result is true. It can end the node's wait with an
  // error event, and the pass then finds the node's state changed before it launches.
  if (error)
    co_await _handle_launch_event(node, "Failed to verify", compute->hostname() + " " + *error);
  else
    co_await _check_queued_time(node);
  session.commit();
  co_return result;
}

// Turns the failures of _define_node into launch events, so one bad node does not stop the pass.
// True means the node can be launched. A cancellation is passed on, as it says nothing about the
// node.
Awaitable<bool> CoreController::_launch_define_node(Session& session, models::Node& node) {
  std::exception_ptr failure;
  try {
    co_await _define_node(session, node);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
    if (common::is_cancellation(failure)) throw;
  }
  std::optional<std::string> drop_compute;
  std::string error = "Failed to validate and define";
  std::string message;
  try {
    // Rethrown to sort the failure by type. The handlers are tried in order, so the one for
    // std::exception has to stay last.
    std::rethrow_exception(failure);
  } catch (const common::NoComputeAvailable&) {
    // Host selection has reported the case itself (a launch event or the waiting-time check).
    _wipe_node_controller_data(node);
    // The node is not reverted: host selection fails before a deployment is created, so a node
    // still queued is defined afresh on the next visit.
    session.commit();
    co_return false;
  } catch (const common::InvalidInterfaceParameter& e) {
    message = e.str();
  } catch (const common::InvalidNodeProperties& e) {
    message = e.str();
  } catch (const common::DefineNodeException& e) {
    message = e.str();
  } catch (const common::ImageDefinitionNotFound& e) {
    message = e.str();
  } catch (const common::UniqueIdException& e) {
    message = e.str();
  } catch (const common::InvalidExternalConnectorConfig& e) {
    // A connector whose key maps to no bridge, or to one the connector host lacks: the lab's
    // owner can mend it, so it is refused like any other invalid node, not logged as a fault.
    message = e.str();
  } catch (const common::ComputeNotSynced& e) {
    // Read before the event below, which can revert the node. A node without a host id gives the
    // text "None", and then no host is dropped.
    drop_compute = node.compute_id();
    error = "Failed to define";
    message = "Compute " + drop_compute.value_or("None") + " is unavailable: " + e.str();
  } catch (const common::LLDConnectionError& e) {
    drop_compute = node.compute_id();
    error = "Failed to define";
    message = "Compute " + drop_compute.value_or("None") + " is unavailable: " + e.str();
  } catch (const std::exception& e) {
    // Besides the event this goes to the log with its own text, since the cause is not one of the
    // expected refusals.
    core_log().error("Unexpected error while defining node %s: %s", node.id(), e.what());
    error = "Failed to define";
    message = std::string("Unexpected error ") + e.what();
  }
  co_await _handle_launch_event(node, std::move(error), std::move(message));
  // Committed before the throw below, so the outcome for this node is stored even when the pass
  // ends with it.
  session.commit();
  if (drop_compute) {
    // An earlier node of this pass may have dropped the host already: nothing to do then.
    std::erase_if(_eligible_computes, [&](const auto& c) { return c->id() == *drop_compute; });
    // With the last eligible host gone, the pass stops instead of trying to define the remaining
    // nodes with no host to choose from.
    if (_eligible_computes.empty()) throw common::NoComputeAvailableFatal();
  }
  co_return false;
}

// ---- definition -----------------------------------------------------------------------------------

void CoreController::parametrize_simulated_deployment(models::NodeDefineParameters& parameters) {
  const auto sim = parameters.node_definition->get_driver_sim_data_simplified();
  const auto& flags = parameters.node_definition->inherited_fields();
  // The first value found wins: the node's own, then the image's, then the node definition's. With
  // ram unset on the node, 2048 on the image and 512 in the definition, the result is 2048 if the
  // image flag is set and 512 if not. A node value whose `ui` flag is clear is ignored.
  for (const auto& name : node_definitions::INHERITABLE_PROPERTIES()) {
    std::optional<std::int64_t> value;
    if (flag_set(flags.ui, name)) value = node_inheritable_value(parameters.node, name);
    if (!value && flag_set(flags.image, name) && parameters.image_definition)
      value = parameters.image_definition->get(name);
    if (!value) value = sim.get(name);
    parameters.set(name, value);
  }
}

// Makes sure the boot disk can hold the image, or derives its size from the image. It needs an
// image definition and the boot_disk_size that parametrize_simulated_deployment has filled in.
Awaitable<void> CoreController::_validate_disk_size(models::NodeDefineParameters& parameters) {
  const auto& image = *parameters.image_definition;
  const auto disk_image = image.disk_image();
  if (!disk_image) throw common::DefineNodeException("Image definition " + image.id() + " names no disk image");
  Dict info = co_await _core_driver->get_image_info(*disk_image, false);
  const std::optional<std::int64_t> size_value = define_virtual_size(info);
  if (!size_value)
    throw common::DefineNodeException("Disk image " + image.id() + "/" +
                                      image.disk_image_filename().value_or("") + " has no virtual size");
  const std::int64_t virtual_size = *size_value;
  const std::int64_t gb = common::settings().bytes_in_gb;
  const std::int64_t boot_disk_size = parameters.boot_disk_size.value_or(0);
  // The limit is tested by division because the multiplication below could overflow. With a
  // bytes_in_gb of 1073741824 the largest size accepted is 8589934591.
  if (boot_disk_size < 0 || (boot_disk_size > 0 && boot_disk_size > std::numeric_limits<std::int64_t>::max() / gb))
    throw common::InvalidNodeProperties("boot_disk_size " + std::to_string(boot_disk_size) +
                                        " GB is out of range");
  const std::int64_t allowed = boot_disk_size * gb;
  // An unset or zero size takes the image's own, rounded up to whole GB: an image of 2.5 GB gives
  // 3, one of exactly 2 GB stays at 2.
  if (allowed == 0) {
    parameters.boot_disk_size = virtual_size / gb + (virtual_size % gb != 0 ? 1 : 0);
    co_return;
  }
  // An image exactly as large as the boot disk is accepted.
  if (virtual_size > allowed)
    throw common::InvalidNodeProperties(
        "Disk image " + image.id() + "/" + image.disk_image_filename().value_or("") +
        " virtual size is " + std::to_string(virtual_size) +
        " bytes, which is more than the boot_disk_size " + std::to_string(boot_disk_size) +
        " GB set on the node, its image definition or node definition");
}

void CoreController::_map_external_connector(models::Node& node) {
  // Both snapshots are taken before sync_configuration, which may alter the node's configuration;
  // the change event at the end is built from them.
  Dict previous = configuration_files(node);
  Dict previous_anonymized = utils::anonymize_configuration(node);
  nd_manager->get_definition(node.node_definition())->sync_configuration(node, Dict::object());
  const bool created = utils::map_external_connector(node);
  get_ext_conn_state(node);
  if (created)
    _get_lab_event_tracker(node.lab_id())
        .store_event({.event_type = LabEventType::CHANGE,
                      .element_type = LabEventElementType::CONNECTOR_MAPPING});
  _send_node_config_change_event(node, previous, previous_anonymized);
}

// Connectors and unmanaged switches have no image, so they return early without inherited hardware
// values or a disk check. For other nodes the values are set before the disk check, which reads
// and may replace boot_disk_size.
Awaitable<models::NodeDefineParameters> CoreController::_parametrize_deployment(models::Node& node) {
  auto definition = nd_manager->get_definition(node.node_definition());
  node_definitions::ImageDefinitionPtr image;
  if (node.is_external_connector())
    _map_external_connector(node);
  else if (!node.is_unmanaged_switch())
    image = nd_manager->get_resolved_image_definition(node.image_definition(), definition->id());
  models::NodeDefineParameters parameters(node, definition, image,
                                          is_simulated_definition(*definition));
  if (!image) co_return parameters;
  parametrize_simulated_deployment(parameters);
  co_await _validate_disk_size(parameters);
  co_return parameters;
}

// Adds one network device per physical interface to the session; the caller commits them. The node
// must have its deployment by now, and for "jev" its application id too, because the MAC address
// is built from it.
void CoreController::_allocate_node_interfaces(Session& session,
                                               models::NodeDefineParameters& parameters) {
  models::Node& node = parameters.node;
  models::NodeDeployment& deployment = *node.deployment();
  const std::string domain_driver = parameters.node_definition->get_driver_sim_data_simplified().domain_driver;
  for (const auto& interface : node.physical_interfaces()) {
    std::string device_name;
    std::optional<std::string> mac;
    // The prefix and 11 characters of the id make 14, within the 15 that Linux allows for an
    // interface name: id "0123456789abcdef" gives "lxc0123456789a".
    if (domain_driver == "lxc") device_name = "lxc" + interface->id().substr(0, 11);
    // Devices of nodes that are not simulated keep an empty MAC address.
    if (parameters.is_simulated) {
      if (domain_driver == "jev") {
        mac = _unique_id.jev_mac_address(deployment.jev_app_id().value_or(0), interface->slot().value_or(0));
      } else if (!interface->mac_address() || interface->mac_address()->empty()) {
        // Empty text (stored by older versions) is no address either.
        mac = _unique_id.next_mac_address();
      } else {
        mac = *interface->mac_address();
        // The interface's own address is reserved for it since its creation (or the last
        // restart); only another holder makes it a duplicate.
        bool held_elsewhere = false;
        // The search through interfaces and devices is needed only for a registered address, since
        // the registry does not tell here who holds it.
        if (_unique_id.has_mac_address(*mac)) {
          for (const auto& other : session.all<models::Interface>())
            if (other.get() != interface.get() && other->mac_address() == mac) held_elsewhere = true;
          for (const auto& device : session.all<models::NetworkDevice>())
            if (device->interface() != interface.get() && device->mac_address() == mac)
              held_elsewhere = true;
        }
        // An address registered and held by nothing else is this interface's own and is left as it
        // is. A free one is registered now, and one held elsewhere is handed to the registry as a
        // duplicate.
        if (held_elsewhere || !_unique_id.has_mac_address(*mac)) _unique_id.add_mac_address(*mac);
      }
    }
    auto device = models::make<models::NetworkDevice>();
    device->set_node_deployment(&deployment);
    device->set_interface(interface.get());
    device->set_device_name(device_name);
    device->set_device_number(interface->slot().value_or(0));
    device->set_mac_address(mac);
    session.add(device);
    core_log().debug("Added interface %s", interface->id());
    // Source port first: the fabric pairs them in that order.
    if (common::settings().simulated_udp && domain_driver == "kvm") {
      device->set_src_udp_port(_unique_id.next_udp_port());
      device->set_dst_udp_port(_unique_id.next_udp_port());
    }
  }
}

// Works in two stages: first the deployment and its identifiers are built and committed, then the
// host is called. A failure before the commit reaches the caller through the catch block below;
// one after it leaves the deployment stored.
Awaitable<void> CoreController::_define_node(Session& session, models::Node& node) {
  core_log().debug("Defining node %s", node.id());
  // Returning normally here counts as success for _launch_define_node, so the node goes on to its
  // launch.
  if (_is_node_simulated(node.id())) {
    core_log().debug("Not defining already defined node %s", node.id());
    co_return;
  }
  _creating_interfaces(session, node, [](node_definitions::NodeDefinitionInterfaceList&) {});
  auto parameters = co_await _parametrize_deployment(node);
  // Throws when no host fits, which is why it comes before any identifier is reserved or a
  // deployment created.
  co_await _assign_node_to_compute(parameters);
  auto compute_host = lab_utils::get_compute(session, parameters.compute->id());
  // Set after the registration succeeds, so that a UUID refused because it is already taken is not
  // released on behalf of its real holder.
  bool uuid_registered = false;
  try {
    if (node.libvirt_uuid()) {
      _unique_id.add_libvirt_uuid(*node.libvirt_uuid());
      uuid_registered = true;
    }
    // Configuration and parameters are copied before the deployment is created, so that the events
    // below can compare the old state with the new.
    Dict previous = configuration_files(node);
    Dict previous_anonymized = utils::anonymize_configuration(node);
    Dict previous_parameters = node.parameters();
    parameters.create_deployment(*compute_host);
    node.deployment()->set_libvirt_domain_driver(define_domain_driver_column(
        parameters.node_definition->get_driver_sim_data_simplified().domain_driver));
    if (parameters.image_definition)
      node.deployment()->set_image_definition(parameters.image_definition->id());
    _send_node_config_change_event(node, previous, previous_anonymized);
    _send_node_parameters_change_event(node, previous_parameters);
    if (parameters.node_definition->get_driver_sim_data_simplified().domain_driver == "jev")
      node.deployment()->set_jev_app_id(_unique_id.next_jev_app_id());
    _send_node_compute_change_event(node, std::nullopt);
    _allocate_node_interfaces(session, parameters);
  } catch (...) {
    // Before the deployment is stored the machine UUID would otherwise stay taken for ever.
    if (uuid_registered && node.deployment() == nullptr) _unique_id.remove_libvirt_uuid(*node.libvirt_uuid());
    // Rethrown so that _launch_define_node can sort the failure and report it.
    throw;
  }
  session.commit();
  auto compute = parameters.compute;  // held across the host calls
  orvek_drivers::AbstractNodeHandler* handler = &_get_node_handler(node);
  // Undefine comes first so that define does not meet a definition the host may still hold for
  // this node.
  co_await handler->undefine(node);
  co_await handler->define(parameters);
  // The host's own keys of the deployment (consoles, screen) are stored with the definition,
  // not left for whatever commits next.
  session.commit();
  core_log().debug("Defined node %s", node.id());
}

}  // namespace orvek_core::controller
