/*
 * Ties the controller, node definition, boot progress and admin managers together behind one
 * object and adds little logic of its own. The constructor stores pointers to the collaborators,
 * and the accessors follow those pointers at the moment they are called, so nothing is cached
 * here. Two coroutines do actual work: one collects the serial and VNC keys through the core
 * controller, the other hands console lines to the boot progress monitor. A database session
 * factory is obtained through the handler, which may be absent. The operation names are a separate
 * fixed table that the other methods here do not consult.
 */
#include "frontdesk/frontdesk.h"

#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace frontdesk {

// The four references are kept as plain pointers, so the objects behind them must outlive this
// one. Passing them as references makes them mandatory, while db_handler is a pointer and may be
// null: construction still succeeds and the lack shows up when db_session_cls() is called.
Frontdesk::Frontdesk(oc::controller::CoreController& core_controller_,
                     oc::node_definitions::NodeDefinitionManager& nd_manager_,
                     oc::boot_progress::BootProgressMonitor& boot_progress_monitor_,
                     oc::system_admin::CentralAdminManager& central_admin_manager_,
                     oc::db::DbHandler* db_handler)
    : core_controller(&core_controller_),
      nd_manager(&nd_manager_),
      boot_progress_monitor(&boot_progress_monitor_),
      central_admin_manager(&central_admin_manager_),
      _db_handler(db_handler) {}

// Hands back a callable that yields a Session, not a Session itself, so the caller decides when to
// invoke it.
std::function<Session()> Frontdesk::db_session_cls() const {
  // The pointer is read once into a local, so the null check and the call below concern the same
  // handler.
  oc::db::DbHandler* handler = db_handler();
  // Without this check a Frontdesk built with a null handler would dereference it; callers get a
  // RuntimeError they can catch instead.
  if (handler == nullptr) throw oc::common::RuntimeError("no database handler");
  return handler->db_session_cls();
}

// This accessor and its siblings that go through central_admin_manager return whatever pointer it
// holds at that moment, null included. Ownership does not pass to the caller.
oc::system_admin::UserRoleManager* Frontdesk::_user_role_manager() const {
  return central_admin_manager->user_role_manager;
}
oc::system_admin::TelemetryManager* Frontdesk::telemetry_manager() const {
  return central_admin_manager->telemetry_manager;
}
oc::system_admin::UserManagement* Frontdesk::user_management() const {
  return central_admin_manager->user_management;
}
oc::core_driver::BaseDriverAccessor* Frontdesk::core_driver() const {
  return central_admin_manager->core_driver;
}
// Reached through the node definition manager, not the admin manager, and returned as a reference,
// so callers have no null case to handle.
oc::node_definitions::ImageDefinitionManager& Frontdesk::image_definition_manager() const {
  return nd_manager->image_definition_manager();
}
oc::system_admin::ResourcePoolManager* Frontdesk::_resource_pool_manager() const {
  return central_admin_manager->resource_pool_manager;
}
oc::system_admin::SystemNoticeManager* Frontdesk::_system_notice_manager() const {
  return central_admin_manager->system_notice_manager;
}
oc::system_admin::ExternalConnectorManager* Frontdesk::_external_connector_manager() const {
  return central_admin_manager->external_connector_manager;
}

// The session is taken by reference and is not copied into the coroutine frame, so the caller must
// keep it alive until the result has been awaited. The body never suspends between the two
// lookups. If either one throws, no partial result is returned.
Awaitable<Dict> Frontdesk::get_consoles_for_ttyplex(Session& session, std::optional<std::string> compute_id) {
  // compute_id is passed without a move because the next lookup needs it too. Moving it here could
  // leave an engaged optional with an unspecified string, so the VNC lookup might run for a
  // different host than the serial one. An empty optional reaches both calls unchanged.
  Dict serial = core_controller->get_all_console_keys(session, compute_id);
  Dict vnc = core_controller->get_all_vnc_keys(session, compute_id);
  Dict out = Dict::object();
  // Each key set sits under its own name, so a key present in both cannot overwrite the other's
  // entry. Renaming either field changes what the receiver of the result has to look up.
  out["serial_consoles"] = std::move(serial);
  out["vnc_consoles"] = std::move(vnc);
  co_return out;
}

// Both strings are taken by value so that they live in the coroutine frame, even if the caller's
// own strings are gone before the body runs.
Awaitable<void> Frontdesk::put_console_line(std::string node_key, std::string line_bytes) {
  // Awaiting the monitor means this call finishes after the event has been handled, and an
  // exception from the handler reaches whoever awaits this coroutine.
  co_await boot_progress_monitor->handle_event(std::move(node_key), std::move(line_bytes));
}

// The table is written by hand and nothing here checks a name against a method, so a misspelt or
// forgotten entry still compiles. Adding, renaming or removing an operation means editing the list
// as well.
const std::vector<std::string_view>& Frontdesk::operations() {
  // Built once, on the first call, and C++ makes that initialisation safe when several threads
  // arrive together. The views point at string literals, which last as long as the program, so
  // storing views does not leave them dangling.
  static const std::vector<std::string_view> names = {
      "get_consoles_for_ttyplex", "put_console_line",
      // logins and authentication configuration
      "authenticate", "get_auth_config", "set_auth_config", "test_auth_config", "get_ldap_groups",
      "ldap_group_refresh",
      // user accounts, sessions and lookups
      "create_user", "update_user", "delete_user", "user_list", "get_user_info", "get_user_id",
      "clear_user_session", "user_logout", "get_group_id", "user_groups",
      // system settings
      "get_jwt_lifetime", "set_jwt_lifetime", "get_opt_in", "set_opt_in", "get_maintenance_mode",
      "set_maintenance_mode",
      // stored captures
      "pcap_auth_check", "stop_pcap",
      // labs
      "get_lab_list", "populate_lab_tiles", "get_lab_tile", "get_lab_info", "get_lab_topology",
      "create_new_lab", "get_simulation_stats", "get_lab_element_state", "get_lab_state", "update_lab",
      "allocate_and_start_lab", "stop_lab", "wipe_lab", "bootstrap_lab", "remove_lab",
      // console and screen keys
      "get_all_console_keys", "get_all_vnc_keys", "get_node_console_key", "get_node_vnc_key",
      "get_node_console_log",
      // captures of links
      "get_link_capture_key", "start_lab_link_capture", "stop_lab_link_capture",
      // the system
      "get_system_information", "get_system_upgradeable", "get_telemetry_events", "get_diagnostic_event_data",
      "get_ui_transformed_node_definitions", "system_archive", "submit_feedback",
      // node definitions, image definitions and the drop folder
      "get_node_definition_schema", "export_node_definition", "export_node_definition_list",
      "create_node_definition", "update_node_definition", "update_node_definition_read_only",
      "remove_node_definition", "get_image_definition_schema", "export_image_definition",
      "export_image_definitions_for_nd_id", "export_image_definition_list", "create_image_definition",
      "update_image_definition", "update_image_definition_read_only", "remove_image_definition",
      "image_definition_dropfolder_list", "move_uploaded_disk_image", "image_definition_dropfolder_remove",
      // statistics, health and diagnostics of the whole system
      "get_system_stats", "system_health", "get_diagnostics",
      // nodes, interfaces and links of a lab
      "get_lab_node_list", "get_lab_node_json", "get_lab_node_info", "get_node_interfaces",
      "get_lab_interface_info", "get_interface_info", "get_lab_links", "get_lab_link_json",
      "get_lab_node_layer3_addresses", "get_lab_layer3_addresses", "start_node", "stop_node", "wipe_node",
      "start_lab_interface", "stop_lab_interface", "start_lab_link", "stop_lab_link", "set_lab_node_data",
      "set_lab_node_config", "set_lab_node_image_definition", "set_lab_link_data", "remove_lab_link",
      "remove_lab_interface", "remove_lab_node", "create_lab_interface", "create_lab_link",
      // node creation, interface edits, convergence, extraction, events, metadata, testbed (the
      // interface creation route serves create_lab_interface_up_to_slot as well, given a slot)
      "create_lab_node", "set_lab_interface_data", "converged_lab_handler", "converged_node_handler",
      "converged_link_handler", "extract_node_config", "get_node_list", "get_lab_events", "save_lab_metadata",
      "get_qatra_testbed",
      // topology import and sample labs
      "import_topology", "import_legacy_topology", "get_sample_lab_list", "load_sample_lab",
      // groups and lab sharing
      "group_list", "group_get", "group_labs_list", "group_members_list", "group_create", "group_update",
      "group_delete", "lab_groups", "lab_groups_modify",
      // lab extras: node tags and lookups, pools and connector mappings, download, lab page,
      // capture status and link conditions, annotations
      "add_node_tag", "remove_node_tag", "get_node_by_label", "find_nodes_by_tag", "get_lab_resource_pools",
      "get_lab_connector_mappings", "set_lab_connector_mappings", "download_lab", "populate_lab_handler",
      "status_link_capture", "get_link_condition", "set_link_condition", "delete_link_condition",
      "create_annotation", "list_annotations", "get_annotation", "update_annotation", "delete_annotation",
      "list_smart_annotations", "get_smart_annotation", "update_smart_annotation",
      // resource pools, external connectors and system notices
      "list_resource_pools", "get_resource_pool", "list_resource_pool_usage", "get_resource_pool_usage",
      "get_user_resource_pool", "create_resource_pool", "update_resource_pool", "delete_resource_pool",
      "list_external_connectors", "sync_external_connectors", "get_external_connector",
      "update_external_connector", "delete_external_connector", "list_system_notices", "get_system_notice",
      "create_system_notice", "update_system_notice", "delete_system_notice"};
  // Callers share this one vector by reference; they may keep the reference without copying, but
  // cannot alter the list through it.
  return names;
}

}  // namespace frontdesk
