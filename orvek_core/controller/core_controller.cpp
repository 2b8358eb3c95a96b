#include "orvek_core/controller/core_controller.h"

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/common/settings.h"

namespace orvek_core::controller {

const common::Logger& core_log() {
  static const common::Logger& l = common::get_logger("orvek_core.controller.core_controller");
  return l;
}

CoreController::CoreController(asio::any_io_executor executor,
                               node_definitions::NodeDefinitionManager& node_definition_manager,
                               core_driver::BaseDriverAccessor& core_driver,
                               boot_progress::BootProgressMonitor& boot_progress_monitor_,
                               db::DbHandler& db_handler, LldFactory lld_factory,
                               std::unique_ptr<config_extraction::ConfigExtractionManager>
                                   config_extract_manager_,
                               std::optional<std::string> oui_prefix)
    : nd_manager(&node_definition_manager),
      boot_progress_monitor(&boot_progress_monitor_),
      config_extract_manager(
          config_extract_manager_
              ? std::move(config_extract_manager_)
              : std::make_unique<config_extraction::ConfigExtractionManager>()),
      event_router(executor, "controller"),
      _core_driver(&core_driver),
      _lld_factory(std::move(lld_factory)),
      _db_handler(&db_handler),
      _pktsplit_url(common::settings().pktsplit_url),
      _session(executor, pkg::net::ClientOptions{.total_timeout = std::chrono::seconds(10)}),
      _unique_id(std::move(oui_prefix)) {
  // Identifiers follow the session the rows holding them are changed in: the graph's current one.
  _unique_id.follow([graph = &db_handler.graph()] { return graph->current_session(); });
  event_handler_ = std::make_unique<CoreControllerEventHandler>(*this);
  _install_node_event_handling();
  // The transmitter copy shares its state: once the router is gone it has no sink left, so a
  // completion the monitor sends after the controller's end goes nowhere.
  boot_progress_monitor->set_emitter(
      [tx = boot_progress_transmitter](common::EventPtr e) { tx.emit(std::move(e)); });
  event_router.add_downstream(boot_progress_transmitter);
  _enforce_db_consistency();
  _perform_startup_check();
}

CoreController::~CoreController() {
  if (_launch_order_pool) _launch_order_pool->join();
}

Awaitable<void> CoreController::start() {
  event_router.start();
  co_return;
}

Awaitable<void> CoreController::stop() {
  // A snapshot: the registry may change while a host is being stopped.
  const auto computes = _computes;
  for (const auto& compute : computes) {
    std::exception_ptr failure;
    try {
      if (!compute->is_connected()) continue;
      co_await compute->stop();
    } catch (...) {
      failure = std::current_exception();
      if (common::is_cancellation(failure)) throw;
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        core_log().exception("Unable to stop compute host %s: %s", compute->id(), e);
      }
    }
  }
  co_await event_router.stop();
  // Waits for the requests still in flight without blocking the loop.
  co_await _session.close();
}

void CoreController::_perform_startup_check() {
  core_log().info("Performing startup check");
  if (config_extract_manager->socktty_binary_present())
    core_log().info("Socktty binary present, configuration extraction enabled");
  else
    core_log().warning("Socktty binary not present, configuration extraction disabled");
  if (boot_progress_monitor->is_dispatcher_present())
    core_log().info("Dispatcher present");
  else
    core_log().warning("Dispatcher not present");
  core_log().info("Startup check completed");
}

void CoreController::_enforce_db_consistency() {
  Session session = db_session_cls()();
  auto labs = lab_utils::get_all_labs(session);
  auto nodes = lab_utils::get_all_nodes(session);
  auto interfaces = lab_utils::get_all_interfaces(session);
  auto links = lab_utils::get_all_links(session);
  // What the rows hold is committed already; this session only reads.
  const auto direct = _unique_id.outside_sessions();
  for (const auto& lab : labs) _create_lab_event_tracker(lab->id());
  for (const auto& node : nodes) {
    NodeState state = NodeState::DEFINED_ON_CORE;
    if (const auto* deployment = node->deployment()) {
      state = NodeState::DISCONNECTED;
      if (_holds_jev_app_id(*deployment)) _unique_id.allocate_jev_app_id(*deployment->jev_app_id());
      if (node->libvirt_uuid()) _unique_id.add_libvirt_uuid(*node->libvirt_uuid());
    }
    _create_node_state_handler(node->id(), state, node->lab_id());
  }
  for (const auto& iface : interfaces) {
    _create_interface_state_handler(iface->id());
    // Addresses users gave stay reserved so that no generated one can take them.
    if (iface->mac_address() && !iface->mac_address()->empty() &&
        !_unique_id.has_mac_address(*iface->mac_address()))
      _unique_id.add_mac_address(*iface->mac_address());
  }
  for (const auto& link : links) _create_link_state_handler(link->id());
  _unique_id.restore(interfaces);
}

// ---- launch queue and controller data ----------------------------------------------------------

void CoreController::_remove_from_queue(const std::string& node_id) {
  if (_launch_queue.erase(node_id) != 0)
    core_log().debug("Removed node %s from launch queue", node_id);
  else
    core_log().warning("Unable to find node %s to remove from launch queue", node_id);
}

void CoreController::_wipe_node_controller_data(models::Node& node) {
  models::NodeDeployment* deployment = node.deployment();
  if (deployment == nullptr) return;
  core_log().debug("Wiping controller data for node %s", node.id());
  // Each device gives back what it holds; an address its interface was given stays reserved
  // for the interface.
  for (const auto& dev : deployment->network_devices()) _remove_unique_interface_data(*dev);
  _remove_unique_deployment_data(*deployment);
  std::optional<std::string> old_compute = node.compute_id();
  const bool simulated = deployment->is_simulated();
  node.set_deployment(nullptr);
  _send_node_compute_change_event(node, old_compute);
  if (!simulated) return;
  // A simulated deployment may have left the node's files and parameters in the simulator's
  // form: bring them back to what the definitions give.
  node_definitions::NodeDefinitionPtr definition;
  try {
    definition = nd_manager->get_definition(node.node_definition());
  } catch (const common::NodeDefinitionNotFound&) {
    core_log().warning("Unable to sync node configuration %s, node definition %s is missing",
                       node.id(), node.node_definition());
    return;
  }
  if (definition->has_configuration_provisioning()) {
    Dict image_configuration =
        nd_manager->get_image_definition_configuration(node.image_definition(), node.node_definition());
    Dict old_config = configuration_files(node);
    Dict old_config_anonymized = utils::anonymize_configuration(node);
    definition->sync_configuration(node, Dict::object(), image_configuration);
    _send_node_config_change_event(node, old_config, old_config_anonymized);
  }
  Dict old_params = node.parameters();
  definition->sync_parameters(node);
  _send_node_parameters_change_event(node, old_params);
}

}  // namespace orvek_core::controller
