#pragma once
// Frontdesk: the one object through which the service's web API layer reaches the controller and
// the service's managers. It holds references only (it owns and frees none of its
// collaborators), keeps no state between operations, and reads its managers anew on every use,
// so a manager replaced after construction is the one the next operation reaches.
//
// Operations are awaited by the web API layer with the request's open session first and the
// acting user's id; the caller owns the session. The operations built so far are listed by
// `operations()`, which the route table test holds against the routes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/models/models.h"
#include "orvek_core/system_admin/central_admin_manager.h"

namespace orvek_core::controller {
class CoreController;
}
namespace orvek_core::node_definitions {
class NodeDefinitionManager;
class ImageDefinitionManager;
}  // namespace orvek_core::node_definitions
namespace orvek_core::boot_progress {
class BootProgressMonitor;
}
namespace orvek_core::event_stream {
class EventRouter;
}

namespace frontdesk {

namespace oc = orvek_core;
using oc::Dict;
using oc::common::Awaitable;
using oc::db::Session;

// Replaces the controller's answer on lab elements whose compute host is gone.
inline constexpr std::string_view NOT_ALLOCATED = "not allocated";

class Frontdesk {
 public:
  // Validates none of its arguments.
  Frontdesk(oc::controller::CoreController& core_controller,
            oc::node_definitions::NodeDefinitionManager& nd_manager,
            oc::boot_progress::BootProgressMonitor& boot_progress_monitor,
            oc::system_admin::CentralAdminManager& central_admin_manager,
            oc::db::DbHandler* db_handler = nullptr);
  Frontdesk(const Frontdesk&) = delete;
  Frontdesk& operator=(const Frontdesk&) = delete;

  oc::controller::CoreController* core_controller;
  oc::node_definitions::NodeDefinitionManager* nd_manager;
  oc::boot_progress::BootProgressMonitor* boot_progress_monitor;
  oc::system_admin::CentralAdminManager* central_admin_manager;
  // Starts null; nothing in the module reads or changes it afterwards.
  void* heartbeat_worker = nullptr;

  oc::db::DbHandler* db_handler() const noexcept { return _db_handler; }
  void set_db_handler(oc::db::DbHandler* handler) noexcept { _db_handler = handler; }
  // The handler's session factory; RuntimeError "no database handler" while none is set.
  std::function<Session()> db_session_cls() const;

  // Read through the central admin manager (or the node definition manager) on every call.
  oc::system_admin::UserRoleManager* _user_role_manager() const;
  oc::system_admin::TelemetryManager* telemetry_manager() const;
  oc::system_admin::UserManagement* user_management() const;
  oc::core_driver::BaseDriverAccessor* core_driver() const;
  oc::node_definitions::ImageDefinitionManager& image_definition_manager() const;
  oc::system_admin::ResourcePoolManager* _resource_pool_manager() const;
  oc::system_admin::SystemNoticeManager* _system_notice_manager() const;
  oc::system_admin::ExternalConnectorManager* _external_connector_manager() const;

  // Kept and handed back only; no operation sends or receives through it.
  void add_event_router(oc::event_stream::EventRouter& router) noexcept { _event_router = &router; }
  oc::event_stream::EventRouter* get_event_router() const noexcept { return _event_router; }

  // ---- consoles
  // The console directory the relays read: {"serial_consoles": {...}, "vnc_consoles": {...}},
  // of every compute host, or of `compute_id` only. No user, no rights check.
  Awaitable<Dict> get_consoles_for_ttyplex(Session& session, std::optional<std::string> compute_id);
  // One console line the dispatcher saw, handed to the boot progress monitor; no session, no
  // user, no rights check.
  Awaitable<void> put_console_line(std::string node_key, std::string line_bytes);

  // ---- logins and authentication configuration (frontdesk_auth.cpp)
  Awaitable<void> auth_init();
  // The password path, or the public-key path when `key_auth` (then `password` is the key).
  Awaitable<std::shared_ptr<oc::models::BuiltinUser>> authenticate(Session& session, std::string username,
                                                                   std::string password, bool key_auth);
  Awaitable<Dict> get_auth_config(Session& session, std::optional<std::string> user_id);
  Awaitable<void> set_auth_config(Session& session, std::optional<std::string> user_id, Dict config);
  Awaitable<Dict> test_auth_config(Session& session, std::optional<std::string> user_id, Dict test_data);
  Awaitable<Dict> get_ldap_groups(Session& session, std::optional<std::string> user_id,
                                  std::optional<std::string> search_filter);
  Awaitable<void> ldap_group_refresh(Session& session, std::optional<std::string> user_id);

  // ---- user accounts, sessions and lookups (frontdesk_users.cpp)
  // Takes "password" out of `user_data` (the caller's map loses it).
  Awaitable<std::shared_ptr<oc::models::BuiltinUser>> create_user(Session& session, Dict& user_data,
                                                                  std::optional<std::string> user_id);
  Awaitable<std::shared_ptr<oc::models::BuiltinUser>> update_user(Session& session, std::string user_id_to_change,
                                                                  Dict user_data, std::optional<std::string> user_id);
  Awaitable<void> delete_user(Session& session, std::string user_id_to_remove, std::optional<std::string> user_id);
  Awaitable<Dict> user_list(Session& session, std::optional<std::string> user_id);
  Awaitable<Dict> get_user_info(Session& session, std::string user_id_to_get, std::optional<std::string> user_id);
  Awaitable<std::string> get_user_id(Session& session, std::string username);
  Awaitable<void> clear_user_session(Session& session, std::string user_id);
  Awaitable<void> user_logout(Session& session, std::string token_value, std::optional<std::string> user_id);
  Awaitable<std::string> get_group_id(Session& session, std::string group_name);
  Awaitable<Dict> user_groups(Session& session, std::string user_id_to_get, std::optional<std::string> user_id);

  // ---- session lifetime, telemetry opt-in and maintenance mode (frontdesk_settings.cpp)
  Awaitable<std::int64_t> get_jwt_lifetime(Session& session);
  Awaitable<void> set_jwt_lifetime(Session& session, std::optional<std::string> user_id, std::int64_t new_timeout);
  Awaitable<Dict> get_opt_in(Session& session);
  // Passes on the value under "opt_in" alone.
  Awaitable<Dict> set_opt_in(Session& session, std::optional<std::string> user_id, Dict opt_in);
  Awaitable<Dict> get_maintenance_mode(Session& session);
  Awaitable<Dict> set_maintenance_mode(Session& session, std::optional<std::string> user_id, Dict spec);

  // ---- stored captures (pktsplit's questions) and the heartbeat (frontdesk_captures.cpp)
  // Returns when `user_id` holds the capture right on the lab of the link carrying the key;
  // LinkNotFound for a key no link carries (no rights check then), InvalidUserRole when refused.
  Awaitable<void> pcap_auth_check(Session& session, std::optional<std::string> user_id,
                                  std::string link_capture_key);
  // Stops the capture of the link carrying the key; no user, no rights check. The stored
  // capture file stays at pktsplit. LinkNotFound for an unknown key.
  Awaitable<void> stop_pcap(Session& session, std::string link_capture_key);
  // One tick of the service's heartbeat, handed whole to the central admin manager; failures
  // reach the caller.
  Awaitable<void> heartbeat(Session& session, std::int64_t count);

  // ---- nodes, interfaces and links of a lab (frontdesk_elements.cpp)
  // Each checks the lab right with the element's id, so an element of another lab is its own
  // not-found error. Reads need ACCESS, start/stop/wipe SIMULATE, edits and removal MODIFY.
  // Lists are ids, or records `with_data`.
  Awaitable<Dict> get_lab_node_list(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                    bool with_data, std::optional<bool> operational,
                                    std::optional<bool> exclude_configurations);
  Awaitable<Dict> get_lab_node_json(Session& session, std::string lab_id, std::string node_id,
                                    std::optional<std::string> user_id, bool simplified,
                                    std::optional<bool> operational, std::optional<bool> exclude_configurations);
  // {"state": <node state name>}
  Awaitable<Dict> get_lab_node_info(Session& session, std::string lab_id, std::string node_id,
                                    std::optional<std::string> user_id);
  Awaitable<Dict> get_node_interfaces(Session& session, std::string lab_id, std::string node_id,
                                      std::optional<std::string> user_id, bool with_data,
                                      std::optional<bool> operational);
  // {"label", "state"}
  Awaitable<Dict> get_lab_interface_info(Session& session, std::string lab_id, std::string interface_id,
                                         std::optional<std::string> user_id);
  Awaitable<Dict> get_interface_info(Session& session, std::string lab_id, std::string interface_id,
                                     std::optional<std::string> user_id, std::optional<bool> operational);
  Awaitable<Dict> get_lab_links(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                bool with_data);
  Awaitable<Dict> get_lab_link_json(Session& session, std::string lab_id, std::string link_id,
                                    std::optional<std::string> user_id, bool simplified);
  Awaitable<Dict> get_lab_node_layer3_addresses(Session& session, std::string lab_id, std::string node_id,
                                                std::optional<std::string> user_id);
  Awaitable<Dict> get_lab_layer3_addresses(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // Null when done; the text NOT_ALLOCATED when the node's compute host is not registered.
  Awaitable<Dict> start_node(Session& session, std::string lab_id, std::string node_id,
                             std::optional<std::string> user_id);
  Awaitable<Dict> stop_node(Session& session, std::string lab_id, std::string node_id,
                            std::optional<std::string> user_id);
  Awaitable<Dict> wipe_node(Session& session, std::string lab_id, std::string node_id,
                            std::optional<std::string> user_id);
  Awaitable<Dict> start_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                      std::optional<std::string> user_id);
  Awaitable<Dict> stop_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                     std::optional<std::string> user_id);
  // A link's missing compute host (ComputeNotFound) reaches the caller.
  Awaitable<void> start_lab_link(Session& session, std::string lab_id, std::string link_id,
                                 std::optional<std::string> user_id);
  Awaitable<void> stop_lab_link(Session& session, std::string lab_id, std::string link_id,
                                std::optional<std::string> user_id);
  // "pinned_compute_id" in `data`, null included, needs an administrator.
  Awaitable<void> set_lab_node_data(Session& session, std::string lab_id, std::string node_id, Dict data,
                                    std::optional<std::string> user_id);
  Awaitable<void> set_lab_node_config(Session& session, std::string lab_id, std::string node_id, std::string config,
                                      std::optional<std::string> user_id);
  Awaitable<void> set_lab_node_image_definition(Session& session, std::string lab_id, std::string node_id,
                                                std::optional<std::string> image_definition,
                                                std::optional<std::string> user_id);
  // Always fails after the rights check: link data cannot be changed (NotImplementedError).
  Awaitable<void> set_lab_link_data(Session& session, std::string lab_id, std::string link_id, Dict data,
                                    std::optional<std::string> user_id);
  // The new interface's record (operational false). A MAC address is checked before anything
  // is created.
  Awaitable<Dict> create_lab_interface(Session& session, std::string lab_id, std::string node_id,
                                       std::optional<std::string> user_id, std::optional<std::string> mac_address);
  // Both interfaces must be of `lab_id`; the new link's record.
  Awaitable<Dict> create_lab_link(Session& session, std::string lab_id, std::string src_int_id,
                                  std::string dst_int_id, std::optional<std::string> user_id);
  Awaitable<void> remove_lab_link(Session& session, std::string lab_id, std::string link_id,
                                  std::optional<std::string> user_id);
  Awaitable<void> remove_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                       std::optional<std::string> user_id);
  Awaitable<void> remove_lab_node(Session& session, std::string lab_id, std::string node_id,
                                  std::optional<std::string> user_id);

  // Names of the operations a route serves (auth_init runs once at start and heartbeat on
  // every tick, from no route).
  static const std::vector<std::string_view>& operations();

 private:
  oc::event_stream::EventRouter* _event_router = nullptr;
  oc::db::DbHandler* _db_handler;
};

}  // namespace frontdesk
