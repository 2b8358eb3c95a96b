#pragma once
// Frontdesk: the one object through which the service's web API layer reaches the controller and
// the service's managers. It holds references only (it owns and frees none of its
// collaborators), keeps no state between operations, and reads its managers anew on every use,
// so a manager replaced after construction is the one the next operation reaches.
//
// Operations are awaited by the web API layer with the request's open session first and the
// acting user's id; the caller owns the session. The operations built so far are listed by
// `operations()`, which the route table test holds against the routes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/models/models.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "orvek_core/system_admin/external_connector_manager.h"

namespace orvek_core::controller {
class CoreController;
struct ComputeStats;
enum class CrudAction : std::uint8_t;
}
namespace orvek_core::common::import_export {
class LegacyConverter;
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
  // `source`, the peer's address, shares the password hashing fairly among sources.
  Awaitable<std::shared_ptr<oc::models::BuiltinUser>> authenticate(Session& session, std::string username,
                                                                   std::string password, bool key_auth,
                                                                   std::string source = {});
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

  // ---- labs: lists, tiles, information, topology and creation (frontdesk_labs.cpp)
  // Every operation checks its right first; a refusal is the role manager's InvalidUserRole.
  // Replies are records built for the call (the caller may change them).
  // The ids of the labs the user may see, in the database's order; show_all widens the list
  // only for administrators (is_admin is asked only then).
  Awaitable<Dict> get_lab_list(Session& session, std::optional<std::string> user_id, bool show_all = false);
  // {"lab_tiles": {lab id: tile}} in list order. A lab removed between the listing and its
  // tile is left out; any other failure of one tile fails the whole call.
  Awaitable<Dict> populate_lab_tiles(Session& session, std::optional<std::string> user_id);
  // The lab information (groups narrowed for non-administrators) plus "topology", the
  // simplified lab.
  Awaitable<Dict> get_lab_tile(Session& session, std::string lab_id, std::optional<std::string> user_id);
  Awaitable<Dict> get_lab_info(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // The topology without states; exclude_configurations is handed on unchanged, null included.
  Awaitable<Dict> get_lab_topology(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                   std::optional<bool> exclude_configurations = std::nullopt);
  // The same with its nodes as copies (the same rights check): built and written off the loop.
  Awaitable<oc::controller::LabTopologyCopy> copy_lab_topology(Session& session, std::string lab_id,
                                                               std::optional<std::string> user_id,
                                                               std::optional<bool> exclude_configurations);
  // The entries of `groups` ({"id", "permission"}) whose group the acting user belongs to, in
  // order; asks user_groups for the user's own groups (GET_OWN_INFO) even for an empty list.
  Awaitable<Dict> user_groups_with_access(Session& session, std::optional<std::string> user_id, Dict groups);
  // {"read_only": false, "read_write": true}
  static Dict lab_group_permission_map();
  // Rewrites data["groups"] (lab group entries) in place into [[group id, may write], ...]
  // once every entry is checked; nothing when the key is absent. Who may share a lab with a
  // group is the role manager's rule: for a new lab (`lab_id` absent) an administrator or a
  // member of each group; for a lab, a holder of MODIFY_GROUPS on it who is a member of each
  // group, or an administrator. GroupNotFound for an unknown group, KeyError naming
  // "permission" for a word other than "read_only" and "read_write" (letter case counts).
  Awaitable<void> _parse_group_data(Session& session, std::optional<std::string> user_id, Dict& data,
                                    std::optional<std::string> lab_id = std::nullopt);
  // Creates a lab from "title", "description", "notes", "owner" and "groups" of `data` (any other
  // key is a KeyError: the REST schema refuses it first). "owner" defaults to the acting user and
  // may name another user only for an administrator; "title" defaults to `title`. Replies the
  // new lab's information with every group, for administrators and others alike.
  Awaitable<Dict> create_new_lab(Session& session, std::string title, std::optional<std::string> user_id,
                                 Dict data);
  // ---- console and screen keys (frontdesk_keys.cpp)
  // The console key of serial line `line` of the node; CONSOLE right on `lab_id` with the node.
  // NodeNotFound, or InvalidSerialDeviceNumber for a line the node's deployment lacks.
  Awaitable<std::string> get_node_console_key(Session& session, std::string lab_id, std::string node_id,
                                              std::int64_t line, std::optional<std::string> user_id);
  // The last `lines` lines of the node's serial line `line`, as its host keeps them; "" when the
  // host is not registered or not synced. CONSOLE right on `lab_id` with the node.
  Awaitable<std::string> get_node_console_log(Session& session, std::string lab_id, std::string node_id,
                                              std::int64_t line, std::int64_t lines,
                                              std::optional<std::string> user_id);
  // The screen key of the node's deployment, or nothing when it has none; VNC right.
  Awaitable<std::optional<std::string>> get_node_vnc_key(Session& session, std::string lab_id, std::string node_id,
                                                         std::optional<std::string> user_id);
  // The controller's key maps of every host, filtered by the labs the user may access; an
  // administrator asking with `show_all` gets the whole map (is_admin is asked only then).
  Awaitable<Dict> get_all_console_keys(Session& session, std::optional<std::string> user_id, bool show_all = false);
  Awaitable<Dict> get_all_vnc_keys(Session& session, std::optional<std::string> user_id, bool show_all = false);

  // ---- captures of links (frontdesk_captures.cpp)
  Awaitable<std::string> get_link_capture_key(Session& session, std::string lab_id, std::string link_id,
                                              std::optional<std::string> user_id);
  // `bpfilter` at most kMaxBpfilterBytes and compiling as a filter of Ethernet frames; the
  // limits within 0..kMaxCaptureLimit. ValueError naming the field otherwise, before the
  // controller is asked.
  Awaitable<void> start_lab_link_capture(Session& session, std::string lab_id, std::string link_id,
                                         std::optional<std::string> user_id, std::string bpfilter = "",
                                         std::int64_t maxpackets = 0, std::int64_t maxtime = 0);
  Awaitable<void> stop_lab_link_capture(Session& session, std::string lab_id, std::string link_id,
                                        std::optional<std::string> user_id);
  static constexpr std::size_t kMaxBpfilterBytes = 4096;
  static constexpr std::int64_t kMaxCaptureLimit = 2147483647;

  // ---- system information, telemetry, definitions for the user interface, archive and
  // feedback (frontdesk_system.cpp)
  // No session, no user, no right: anyone may ask.
  Dict get_system_information() const;
  // Opens a session of its own (db_session_cls), closed on every way out.
  Awaitable<Dict> get_system_upgradeable();
  Awaitable<Dict> get_telemetry_events(Session& session, std::optional<std::string> user_id);
  Awaitable<Dict> get_diagnostic_event_data(Session& session, std::optional<std::string> user_id);
  Awaitable<Dict> get_ui_transformed_node_definitions(Session& session, std::optional<std::string> user_id);

  // ---- node definitions, image definitions and the drop folder (frontdesk_definitions.cpp)
  // Each checks its NodeDefinitionRoles right first: ACCESS for schemas and exports, CREATE for
  // creation and for listing and moving drop-folder files, MODIFY for updates and read-only
  // switches, DELETE for removals. A change goes to the manager first and is then written as the
  // definition's file; when the write fails the manager is put back as it was and the error
  // goes on, so the manager never holds what its file does not. A removal refuses a definition
  // in use (NodeDefinitionInUse / ImageDefinitionInUse), then removes the file, then the entry.
  Awaitable<Dict> get_node_definition_schema(Session& session, std::optional<std::string> user_id);
  // The dictionary (`to_json`) or the definition text (a string).
  Awaitable<Dict> export_node_definition(Session& session, std::string def_id, bool to_json,
                                         std::optional<std::string> user_id);
  Awaitable<Dict> export_node_definition_list(Session& session, std::optional<std::string> user_id);
  // Sets data["general"]["read_only"] to false in the caller's map (TypeError naming "general"
  // when there is no such section) before the manager takes it.
  Awaitable<void> create_node_definition(Session& session, Dict& data, std::optional<std::string> user_id);
  // The manager finds the definition by data["id"]; the file written is `def_id`'s.
  Awaitable<void> update_node_definition(Session& session, std::string def_id, Dict data,
                                         std::optional<std::string> user_id);
  // The dictionary handed to the manager, with the new flag. NodeDefinitionInvalid for a
  // virtual definition, whatever the flag asked for.
  Awaitable<Dict> update_node_definition_read_only(Session& session, std::string def_id, bool read_only,
                                                   std::optional<std::string> user_id);
  Awaitable<void> remove_node_definition(Session& session, std::string def_id, std::optional<std::string> user_id);
  Awaitable<Dict> get_image_definition_schema(Session& session, std::optional<std::string> user_id);
  Awaitable<Dict> export_image_definition(Session& session, std::string def_id, bool to_json,
                                          std::optional<std::string> user_id);
  // The image definitions of node definition `def_id`.
  Awaitable<Dict> export_image_definitions_for_nd_id(Session& session, std::string def_id,
                                                     std::optional<std::string> user_id);
  Awaitable<Dict> export_image_definition_list(Session& session, std::optional<std::string> user_id);
  // Sets data["read_only"] to false in the caller's map, registers the definition, validates its
  // disk images and writes its file (moving its disk images out of the drop folder). A failed
  // validation takes it out of the manager again ("Failed to validate image definition %s: %s");
  // a failed write also removes its file ("Failed to persist image definition %s: %s").
  Awaitable<void> create_image_definition(Session& session, Dict& data, std::optional<std::string> user_id);
  // No rights check: the step of creation that inspects the definition's disk images.
  // ImageDefinitionInvalid for an unsupported format (any of the three) or a boot disk image
  // (the first) larger than the boot disk size: the image definition's, else its node
  // definition's; 0 or none means no size limit. A disk image is inspected in the drop folder,
  // or, when it is not there, in the definition's image folder (moved into place beforehand).
  Awaitable<void> _validate_image_definition(std::string def_id);
  // The manager finds the definition by data["id"].
  Awaitable<void> update_image_definition(Session& session, Dict data, std::optional<std::string> user_id);
  Awaitable<Dict> update_image_definition_read_only(Session& session, std::string def_id, bool read_only,
                                                    std::optional<std::string> user_id);
  Awaitable<void> remove_image_definition(Session& session, std::string def_id, std::optional<std::string> user_id);
  // The core driver's list of waiting files, unchanged.
  Awaitable<std::vector<std::string>> image_definition_dropfolder_list(Session& session,
                                                                       std::optional<std::string> user_id);
  // `name` null: the core driver's default folder.
  Awaitable<void> move_uploaded_disk_image(Session& session, std::string source, std::optional<std::string> name,
                                           std::optional<std::string> user_id);
  Awaitable<void> image_definition_dropfolder_remove(Session& session, std::string filename,
                                                     std::optional<std::string> user_id);

  // {"users": {username: [lab topology, ...]}, "node_definitions": [...], "image_definitions":
  // [...]}: every user with the labs they may access (documents made as the acting user), then
  // the definitions that are not read-only.
  Awaitable<Dict> system_archive(Session& session, std::optional<std::string> user_id);
  // The same archive written piece by piece to `sink` as JSON text, lab by lab: no whole
  // archive is held. A lab's document is made once and kept for the later users who share it,
  // until its last use, while the kept documents total at most `archive_kept_bytes`; past that
  // it is made again when next needed. The acting user's document of a lab is the same for
  // every listing user.
  using TextSink = std::function<Awaitable<void>(std::string_view)>;
  Awaitable<void> system_archive_text(Session& session, std::optional<std::string> user_id, TextSink sink);
  std::size_t archive_kept_bytes = 32 * 1024 * 1024;
  // Hands the record, unchanged, to the central admin manager's remarkbox; the delivery runs in
  // the background and its outcome never reaches this caller.
  Awaitable<void> submit_feedback(Session& session, Dict feedback, std::optional<std::string> user_id);

  // ---- statistics, health and diagnostics of the whole system (frontdesk_system.cpp)
  // STATISTICS right first; the controller's record of every host's statistics as it built it.
  Awaitable<oc::controller::ComputeStats> get_system_stats(Session& session, std::optional<std::string> user_id);
  // STATISTICS right first. {"valid", "computes": {compute id: the host's own report},
  // "admission": {compute id: {"hostname", "admission_state", "valid"}}, "controller":
  // {"database", "disk", ...}}: the registered hosts' reports as the controller gathers them,
  // then the central admin manager's view of every stored host and of the controller machine.
  // "valid" is false when a host reports false, a stored host is not READY, or the
  // controller's part is not valid; a host's malformed report is its LLDError.
  Awaitable<Dict> system_health(Session& session, std::optional<std::string> user_id);
  // Without a user: a caller inside the system (no rights check; the machine's details
  // included). With one: the DIAGNOSTICS right first. The reply holds, by part name, the
  // controller's parts ("computes", "node_launch_queue", "labs", "lab_events", "services") and
  // "system" (the central admin manager's counts and health); `diag_key` selects the one part of
  // that name (exact text), and a name of no part selects nothing: an empty object.
  Awaitable<Dict> get_diagnostics(Session& session, std::optional<std::string> user_id,
                                  std::optional<std::string> diag_key = std::nullopt);
  // The part names `get_diagnostics` knows, in reply order.
  static const std::vector<std::string_view>& diagnostics_parts();

  // The lab's simulation statistics {"links", "nodes"}, or null while it is DEFINED_ON_CORE.
  Awaitable<Dict> get_simulation_stats(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // {"interfaces", "links", "nodes"}: element id -> state name.
  Awaitable<Dict> get_lab_element_state(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // "DEFINED_ON_CORE", "STOPPED" or "STARTED".
  Awaitable<std::string> get_lab_state(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // Looks the lab up before the MODIFY check (an unknown lab is LabNotFound for anybody), then
  // applies "title", "description", "notes", "owner" and "groups" of `data` (other keys are
  // ignored). "owner" is a right of administrators and of the lab's current owner alone
  // (InvalidUserRole naming "owner" otherwise). Replies the lab's information, groups narrowed
  // for non-administrators. Nothing is committed here.
  Awaitable<Dict> update_lab(Session& session, std::string lab_id, std::optional<std::string> user_id, Dict data);

  // ---- lab run control and removal (frontdesk_labs.cpp): one right checked first (SIMULATE for
  // start and stop, MODIFY for wipe and bootstrap, DELETE for removal), then the controller's
  // work; no error is caught.
  Awaitable<void> allocate_and_start_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  Awaitable<void> stop_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // CannotWipeLab for a lab that is not stopped; an already wiped lab is left alone.
  Awaitable<void> wipe_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  Awaitable<void> bootstrap_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // The central admin manager updates the lab's users first; CannotRemoveLab for a lab that is
  // not wiped. The removal is in the session only: a caller that does not commit keeps the lab.
  Awaitable<void> remove_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);

  // ---- nodes, interfaces and links of a lab (frontdesk_elements.cpp)
  // Each checks the lab right with the element's id, so an element of another lab is its own
  // not-found error. Reads need ACCESS, start/stop/wipe SIMULATE, edits and removal MODIFY.
  // Lists are ids, or records `with_data`.
  Awaitable<Dict> get_lab_node_list(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                    bool with_data, std::optional<bool> operational,
                                    std::optional<bool> exclude_configurations);
  // The records of get_lab_node_list `with_data` (the same rights check), shared read-only: a
  // large lab's list is built from them and written off the loop, and an unchanged lab's
  // records are not copied again (CoreController::lab_node_records).
  Awaitable<std::shared_ptr<const oc::controller::NodeRecordList>> lab_node_records(
      Session& session, std::string lab_id, std::optional<std::string> user_id, std::optional<bool> operational,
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

  // ---- node creation, interface slots and edits, convergence, extraction, events, metadata,
  // testbed (frontdesk_elements.cpp)
  // Takes "node_definition" out of `data` (KeyError naming it when absent); "label" is
  // required; a key "lab_id", "node_type" or "populate_interfaces" is a TypeError before the
  // controller acts. "pinned_compute_id", null included, needs an administrator as
  // set_lab_node_data does. The controller creates and commits; the reply is the new node's
  // record (operational false).
  Awaitable<Dict> create_lab_node(Session& session, std::string lab_id, Dict& data, std::optional<std::string> user_id,
                                  bool populate_interfaces = false);
  // The records (operational false) of the node's physical interfaces of slots 0..desired_slot,
  // creating the missing ones; `data` ("mac_address") goes to the interface of that slot. A
  // slot beyond the node definition's interfaces is a ValueError naming "slot", and a MAC
  // address is checked before anything is created.
  Awaitable<Dict> create_lab_interface_up_to_slot(Session& session, std::string lab_id, std::string node_id,
                                                  std::int64_t desired_slot, std::optional<std::string> user_id,
                                                  Dict data);
  // The interface's record after the change (operational false).
  Awaitable<Dict> set_lab_interface_data(Session& session, std::string lab_id, std::string interface_id, Dict data,
                                         std::optional<std::string> user_id);
  // The controller's answer unchanged; NodeNotFound / LinkNotFound without a state handler.
  Awaitable<bool> converged_lab_handler(Session& session, std::string lab_id, std::optional<std::string> user_id);
  Awaitable<bool> converged_node_handler(Session& session, std::string lab_id, std::string node_id,
                                         std::optional<std::string> user_id);
  Awaitable<bool> converged_link_handler(Session& session, std::string lab_id, std::string link_id,
                                         std::optional<std::string> user_id);
  // The running configuration of a BOOTED node, kept as its configuration (not committed).
  Awaitable<std::string> extract_node_config(Session& session, std::string lab_id, std::string node_id,
                                             std::optional<std::string> user_id);
  // Every node of the system as its record; the system right DIAGNOSTICS.
  Awaitable<Dict> get_node_list(Session& session, std::optional<std::string> user_id,
                                std::optional<bool> operational = std::nullopt,
                                std::optional<bool> exclude_configurations = std::nullopt);
  // The lab's stored change events, oldest first, in their dictionary form; LabNotFound when the
  // controller keeps no tracker for the lab (the database is not read).
  Awaitable<Dict> get_lab_events(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // The same list as JSON text, written to `sink` an event at a time: a long history is never
  // held as one reply.
  Awaitable<void> lab_events_text(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                  TextSink sink);
  // "notes", "title", "description", each only when given, through the controller's lab update
  // (one CHANGE event each); nothing given changes nothing. Nothing is committed here.
  Awaitable<void> save_lab_metadata(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                    std::optional<std::string> notes, std::optional<std::string> title,
                                    std::optional<std::string> description);
  // The lab's testbed document as YAML text, naming `host`:`port` as its terminal server. The
  // caller validates both; ACCESS is enough.
  Awaitable<std::string> get_qatra_testbed(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                           std::string host, int port);

  // ---- topology import and sample labs (frontdesk_import.cpp): CREATE (and SAMPLE_LABS for the
  // samples) checked first with no lab. Replies {"id", "warnings"}: a user MAC address another
  // interface holds is dropped with a warning, and so is a node's pinned compute host when the
  // acting user is not an administrator (pinning a node is theirs alone).
  Awaitable<Dict> import_topology(Session& session, std::optional<std::string> user_id, Dict topology,
                                  std::optional<std::string> title);
  // The same on the caller's document, which is changed in place (its links brought to one form,
  // the owner and title set, pins dropped) and left to the caller: a large document can then be
  // freed off the loop. Given a `writer` (an executor for blocking work that is not controller
  // state), the new lab's rows are written to the file there while the loop goes on.
  Awaitable<Dict> import_topology_document(Session& session, std::optional<std::string> user_id, Dict& topology,
                                           std::optional<std::string> title,
                                           std::optional<boost::asio::any_io_executor> writer = std::nullopt);
  // The converter's document with a new "lab" section (description, notes, owner, title); the
  // warnings are the converter's, then the creator's.
  Awaitable<Dict> import_legacy_topology(Session& session, std::optional<std::string> user_id, std::string topology,
                                         std::string title);
  Awaitable<Dict> get_sample_lab_list(Session& session, std::optional<std::string> user_id);
  // The new lab's id.
  Awaitable<std::string> load_sample_lab(Session& session, std::string lab_name, std::optional<std::string> user_id);
  // Builds the legacy converter for a text; the one converter there is unless a test sets another.
  std::function<std::unique_ptr<oc::common::import_export::LegacyConverter>(std::string)> legacy_converter;
  // The lab notes of a legacy import: a notes heading, the notes, and (with warnings) a warnings
  // heading and the warnings, each entry as "- " and its text; cut to kMaxLegacyNotesCharacters
  // characters at a UTF-8 character boundary.
  static std::string legacy_notes_text(const std::vector<std::string>& notes, const std::vector<std::string>& warnings);
  static constexpr std::size_t kMaxLegacyNotesCharacters = 32768;

  // ---- groups and lab sharing (frontdesk_groups.cpp): the session first, the acting user
  // second. Nothing is caught; who may do what is the role manager's rule.
  // Every group of the service, in its order, for an administrator; anyone else gets the groups
  // whose "members" hold their id, in one pass with no call per group. Refuses nobody.
  Awaitable<Dict> group_list(Session& session, std::optional<std::string> user_id);
  // GROUP_MEMBER on the group (administrators too, through the role manager), then the service.
  Awaitable<std::shared_ptr<oc::models::Group>> group_get(Session& session, std::optional<std::string> user_id,
                                                          std::string group_id);
  Awaitable<Dict> group_labs_list(Session& session, std::optional<std::string> user_id, std::string group_id);
  Awaitable<Dict> group_members_list(Session& session, std::optional<std::string> user_id, std::string group_id);
  // CREATE checked against group_data["name"] (KeyError naming "name" before the check). The
  // "labs" entries ({"id": lab id, "permission"}) reach the service as a source of lab
  // permission pairs that looks a lab up only when the service takes its entry, so a bad entry
  // fails inside the service's create. The USER_GROUP event CREATE follows the change.
  Awaitable<std::shared_ptr<oc::models::Group>> group_create(Session& session, std::optional<std::string> user_id,
                                                             Dict group_data);
  // UPDATE checked against the id; every "labs" entry is turned into its pair before the
  // service is asked, and without "labs" the group's labs stay. The event UPDATE follows.
  Awaitable<std::shared_ptr<oc::models::Group>> group_update(Session& session, std::optional<std::string> user_id,
                                                             std::string group_id, Dict group_data);
  // DELETE checked against the id; the service's record of the group, its DELETE event, then the
  // removal, whose result is the reply.
  Awaitable<Dict> group_delete(Session& session, std::optional<std::string> user_id, std::string group_id);
  // One USER_GROUP event: "action", then the "id", "members" and "labs" of the group's map form,
  // in the map's order; handed to the telemetry manager, whose failure reaches the caller.
  void _emit_group_telemetry_event(const oc::models::Group& group, oc::controller::CrudAction action);
  // ACCESS on the lab; the lab's group entries for an administrator, else those of the user's
  // own groups, in the lab's order.
  Awaitable<Dict> lab_groups(Session& session, std::optional<std::string> user_id, std::string lab_id);
  // The lab first (LabNotFound before any right), MODIFY_GROUPS on it, GROUP_MEMBER for every
  // entry's group, then each group and the acting user's record; the rewrite replaces every
  // share for a user whose record is an administrator's, else only the shares of the user's own
  // groups. The reply is what lab_groups gives afterwards.
  Awaitable<Dict> lab_groups_modify(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                    Dict new_groups_obj_list);
  // ---- lab extras (frontdesk_lab_extras.cpp): node tags and lookups, resource pools and
  // connector mappings, the download, the lab page, capture status and link conditions, and
  // annotations. Each awaits its one lab check first (with the element's id where one is named);
  // nothing is caught, and only set_lab_connector_mappings commits the session.
  // Tag changes need MODIFY; the controller's TagDuplicate, TagNotFound and port-tag ValueError
  // reach the caller with the node's tags unchanged.
  Awaitable<void> add_node_tag(Session& session, std::string lab_id, std::string node_id, std::string tag,
                               std::optional<std::string> user_id);
  Awaitable<void> remove_node_tag(Session& session, std::string lab_id, std::string node_id, std::string tag,
                                  std::optional<std::string> user_id);
  // The first node in the lab's order whose label is exactly `label`, or nothing.
  Awaitable<std::optional<std::string>> get_node_by_label(Session& session, std::string lab_id, std::string label,
                                                          std::optional<std::string> user_id);
  // The nodes carrying exactly `tag` (case and separator count), in the lab's order.
  Awaitable<std::vector<std::string>> find_nodes_by_tag(Session& session, std::string lab_id, std::string tag,
                                                        std::optional<std::string> user_id);
  // The pools the lab's placed nodes draw on, each once, ascending.
  Awaitable<std::vector<std::string>> get_lab_resource_pools(Session& session, std::string lab_id,
                                                             std::optional<std::string> user_id);
  using ConnectorMappings = std::vector<std::shared_ptr<oc::models::ExternalConnectorMapping>>;
  Awaitable<ConnectorMappings> get_lab_connector_mappings(Session& session, std::string lab_id,
                                                          std::optional<std::string> user_id);
  // Applies the specs ({"key", "device_name"}) all or nothing, commits the caller's session and
  // replies the stored mappings. A refused spec commits nothing, the valid ones before it
  // included.
  Awaitable<ConnectorMappings> set_lab_connector_mappings(Session& session, std::string lab_id,
                                                          std::optional<std::string> user_id, Dict data);
  // The lab's download form as YAML text: no owner, positional element ids.
  Awaitable<std::string> download_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // The same in two steps (the same rights check): the copy, taken on the loop, and its text,
  // which reads nothing else and so may be written off the loop.
  Awaitable<oc::controller::LabTopologyCopy> copy_lab_download(Session& session, std::string lab_id,
                                                               std::optional<std::string> user_id);
  static std::string download_text(oc::controller::LabTopologyCopy copy);
  // {"topology", "health", "system_information", "simplified_node_definitions",
  // "compiled_image_definitions"}; lab ACCESS, then node definition ACCESS; one USER_ACTIVITY
  // telemetry event ("action", "user_id", "lab_id", "lab_owner_id") once everything is read.
  Awaitable<Dict> populate_lab_handler(Session& session, std::optional<std::string> user_id, std::string lab_id);
  // CAPTURE right; LinkNotRunning for a link that is not started (the host is not asked).
  Awaitable<Dict> status_link_capture(Session& session, std::string lab_id, std::string link_id,
                                      std::optional<std::string> user_id);
  // The stored conditions, plus "operational" (the host's) when `operational`.
  Awaitable<Dict> get_link_condition(Session& session, std::string lab_id, std::string link_id,
                                     std::optional<std::string> user_id, bool operational = true);
  // Merges `data` into the stored conditions ("enabled" false removes them on the host) and
  // replies as get_link_condition.
  Awaitable<Dict> set_link_condition(Session& session, std::string lab_id, std::string link_id,
                                     std::optional<std::string> user_id, Dict data, bool operational = true);
  Awaitable<void> delete_link_condition(Session& session, std::string lab_id, std::string link_id,
                                        std::optional<std::string> user_id);
  // Annotations: the acting user right after the session. Replies are the records' map forms.
  Awaitable<Dict> create_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                    Dict data);
  Awaitable<Dict> list_annotations(Session& session, std::optional<std::string> user_id, std::string lab_id);
  Awaitable<Dict> get_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                 std::string annotation_id);
  // InvalidAnnotationParameter "Annotation type can not be changed" for another "type".
  Awaitable<Dict> update_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                    std::string annotation_id, Dict data);
  Awaitable<void> delete_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                    std::string annotation_id);
  Awaitable<Dict> list_smart_annotations(Session& session, std::optional<std::string> user_id, std::string lab_id);
  Awaitable<Dict> get_smart_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                       std::string smart_annotation_id);
  Awaitable<Dict> update_smart_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                          std::string smart_annotation_id, Dict data);

  // ---- resource pools, external connectors and system notices (frontdesk_admin.cpp)
  // Only InvalidUserRole is caught, and only in the pool and notice views, where a refused
  // system right falls back to the acting user's own pool or notices.
  using PoolPtr = std::shared_ptr<oc::models::ResourcePool>;
  using NoticePtr = std::shared_ptr<oc::models::Notice>;
  // `is_system_role`: the reply is the RESOURCE_POOL holder's view, not the own-pool fallback.
  struct PoolsView {
    bool is_system_role = false;
    std::vector<PoolPtr> pools;
  };
  struct PoolView {
    bool is_system_role = false;
    PoolPtr pool;
  };
  // `shared`: the "shared" value taken from the request (true when it had none).
  struct CreatedPools {
    Dict shared;
    std::vector<PoolPtr> pools;
  };
  // `for_user_id`: absent for the view of all notices, else the user whose notices these are.
  struct NoticesView {
    std::optional<std::string> for_user_id;
    std::vector<NoticePtr> notices;
  };
  struct NoticeView {
    std::optional<std::string> for_user_id;
    NoticePtr notice;
  };
  Awaitable<PoolsView> list_resource_pools(Session& session, std::optional<std::string> user_id);
  Awaitable<PoolView> get_resource_pool(Session& session, std::string resource_pool_id,
                                        std::optional<std::string> user_id);
  // One usage map per pool of the view that is no template, in the view's order.
  Awaitable<Dict> list_resource_pool_usage(Session& session, std::optional<std::string> user_id);
  Awaitable<Dict> get_resource_pool_usage(Session& session, std::string resource_pool_id,
                                          std::optional<std::string> user_id);
  // GET_OWN_INFO, then the user's own pool; null when the user has none.
  Awaitable<PoolPtr> get_user_resource_pool(Session& session, std::optional<std::string> user_id);
  Awaitable<PoolsView> _list_resource_pools(Session& session, std::optional<std::string> user_id);
  // Without RESOURCE_POOL only the user's own pool is served, whatever `template_` says.
  Awaitable<PoolView> _get_resource_pool(Session& session, std::string resource_pool_id,
                                         std::optional<std::string> user_id,
                                         std::optional<bool> template_ = std::nullopt);
  // Takes "shared" out of `data` (the caller's map loses it): true or missing makes one pool,
  // anything else the manager's shared set.
  Awaitable<CreatedPools> create_resource_pool(Session& session, Dict& data, std::optional<std::string> user_id);
  Awaitable<PoolPtr> update_resource_pool(Session& session, std::string resource_pool_id, Dict data,
                                          std::optional<std::string> user_id);
  // Every node placed in the pool gets a CHANGE event in its lab's tracker after the removal;
  // each of those trackers is looked up first, so a lab without one (LabNotFound) fails the
  // removal before anything changes.
  Awaitable<void> delete_resource_pool(Session& session, std::string resource_pool_id,
                                       std::optional<std::string> user_id);
  // One RESOURCE_POOL event listing `pools`; the telemetry manager's failure reaches the caller.
  void _emit_resource_pool_telemetry_event(const std::vector<PoolPtr>& pools, oc::controller::CrudAction action);
  // The same from entries taken earlier (a removal reads its pool before the rows change).
  void _emit_resource_pool_telemetry_entries(Dict entries, oc::controller::CrudAction action);
  // Reads need SystemRoles ACCESS, changes EXTERNAL_CONNECTOR; the acting user comes second.
  Awaitable<std::vector<oc::system_admin::ExternalConnectorStateTuple>> list_external_connectors(
      Session& session, std::optional<std::string> user_id);
  // Only "push_configured_state" of `data` is read (true when missing, null passed as null).
  Awaitable<std::vector<oc::system_admin::ExternalConnectorStateTuple>> sync_external_connectors(
      Session& session, std::optional<std::string> user_id, Dict data);
  Awaitable<oc::system_admin::ExternalConnectorStateTuple> get_external_connector(
      Session& session, std::optional<std::string> user_id, std::string connector_id);
  Awaitable<oc::system_admin::ExternalConnectorStateTuple> update_external_connector(
      Session& session, std::optional<std::string> user_id, std::string connector_id, Dict data);
  Awaitable<oc::system_admin::ExternalConnectorStateTuple> delete_external_connector(
      Session& session, std::optional<std::string> user_id, std::string connector_id);
  Awaitable<NoticesView> list_system_notices(Session& session, std::optional<std::string> user_id);
  Awaitable<NoticeView> get_system_notice(Session& session, std::string notice_id, std::optional<std::string> user_id);
  Awaitable<NoticePtr> create_system_notice(Session& session, Dict data, std::optional<std::string> user_id);
  // "acknowledged" present and not null: the acting user's acknowledgement within their view
  // (no SYSTEM_NOTICE needed), the other keys unused; else an edit of the whole map.
  Awaitable<NoticeView> update_system_notice(Session& session, std::string notice_id, Dict data,
                                             std::optional<std::string> user_id);
  Awaitable<void> delete_system_notice(Session& session, std::string notice_id, std::optional<std::string> user_id);
  // SYSTEM_NOTICE: every notice; else GET_OWN_INFO: the user's own view.
  Awaitable<NoticesView> _check_system_notice_role(Session& session, std::optional<std::string> user_id,
                                                   std::optional<std::string> notice_id = std::nullopt);
  // One NOTICE_STATE_CHANGE event: "action", "notice_id", "level".
  void _emit_notice_telemetry_event(const oc::models::Notice& notice, oc::controller::CrudAction notice_action);

  // Names of the operations a route serves (auth_init runs once at start and heartbeat on
  // every tick, from no route).
  static const std::vector<std::string_view>& operations();

 private:
  // The undo of a failed image definition write: its file (none is fine), then its entry.
  Awaitable<void> _delete_def_on_failure(std::string def_id);

  oc::event_stream::EventRouter* _event_router = nullptr;
  oc::db::DbHandler* _db_handler;
};

}  // namespace frontdesk
