// The route table of the controller service: every REST and internal path, what guards it, which
// operation it serves and how its request is checked. The router and the rights-case rows are
// generated from here; nothing else registers a route.
#include "frontdesk/frontdesk.h"
#include "service/api/admin_routes.h"
#include "service/api/definition_routes.h"
#include "service/api/element_routes.h"
#include "service/api/group_routes.h"
#include "service/api/import_routes.h"
#include "service/api/lab_extra_routes.h"
#include "service/api/lab_bindings.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/user_roles.h"
#include "service/api/api_error.h"
#include "service/api/route_table.h"
#include "service/api/system_bindings.h"
#include "service/api/user_bindings.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;
namespace b = bindings;
using P = Principal;

// Token check only: the pipeline has authenticated the caller by the time this runs.
Awaitable<Dict> authok(Call&) { co_return Dict("OK"); }

Awaitable<Dict> get_consoles_for_ttyplex(Call& c) {
  std::optional<std::string> compute_id;
  if (auto it = c.query.find("cid"); it != c.query.end()) compute_id = it->second.get<std::string>();
  co_return co_await c.frontdesk->get_consoles_for_ttyplex(c.session, compute_id);
}

// One console line: its own line end is dropped; a line feed inside it means more than one
// line, which the boot progress monitor is never handed. A carriage return inside stays (a
// terminal's progress output rewrites its line with one).
Awaitable<Dict> put_console_line(Call& c) {
  std::string line = std::move(c.text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.find('\n') != std::string::npos) throw HttpError(400, "body: expected one line");
  co_await c.frontdesk->put_console_line(c.query.at("uuid").get<std::string>(), std::move(line));
  co_return Dict();
}

// pktsplit relies on the status alone: 200 allows the read, anything else refuses it. A key no
// link carries is refused like a key of a lab the user may not capture on, so the answer tells
// nobody which capture keys exist.
Awaitable<Dict> pcap_auth_check(Call& c) {
  try {
    co_await c.frontdesk->pcap_auth_check(c.session, c.user_id, c.query.at("ckey").get<std::string>());
  } catch (const orvek_core::common::LinkNotFound&) {
    throw orvek_core::system_admin::InvalidUserRole("User does not have lab role CAPTURE");
  }
  co_return Dict();
}

Awaitable<Dict> stop_pcap(Call& c) {
  co_await c.frontdesk->stop_pcap(c.session, c.query.at("ckey").get<std::string>());
  co_return Dict();
}

}  // namespace

std::string_view to_text(Principal p) noexcept {
  switch (p) {
    case Principal::kOwner: return "owner";
    case Principal::kGroupReadOnly: return "group member read-only";
    case Principal::kGroupReadWrite: return "group member read-write";
    case Principal::kOtherUser: return "other user";
    case Principal::kAdministrator: return "administrator";
    case Principal::kNoToken: return "no token";
    case Principal::kExpiredToken: return "expired token";
    case Principal::kLoopbackPeer: return "loopback peer";
    case Principal::kSocketPeer: return "unix socket peer";
    case Principal::kComputeSecretPeer: return "compute secret peer";
  }
  return "?";
}

const std::vector<RouteSpec>& routes() {
  static const std::vector<RouteSpec> table = [] {
  std::vector<RouteSpec> t = {
      {.method = http::verb::get,
       .path = "/api/v0/authok",
       .auth = Auth::kUser,
       .operation = "",
       .call = authok,
       .reply = ReplyKind::kJsonString},
      {.method = http::verb::get,
       .path = "/api/internal/consoles",
       .auth = Auth::kInternal,
       .operation = "get_consoles_for_ttyplex",
       .call = get_consoles_for_ttyplex,
       .query = {{.name = "cid", .type = QT::kUuid}}},
      {.method = http::verb::post,
       .path = "/api/internal/console_progress",
       .auth = Auth::kInternal,
       .operation = "put_console_line",
       .call = put_console_line,
       .query = {{.name = "uuid", .type = QT::kUuid, .required = true}},
       .body = BodyKind::kText,
       .reply = ReplyKind::kNoContent,
       .body_cap = kConsoleProgressBodyCap},
      // ---- stored captures: pktsplit asks whether a user may read one, and reports one ended
      {.method = http::verb::get, .path = "/api/internal/authcheck/pcap", .auth = Auth::kInternalUser,
       .operation = "pcap_auth_check", .call = pcap_auth_check,
       .query = {{.name = "ckey", .type = QT::kUuid, .required = true}}},
      {.method = http::verb::delete_, .path = "/api/internal/pcap", .auth = Auth::kInternal,
       .operation = "stop_pcap", .call = stop_pcap,
       .query = {{.name = "ckey", .type = QT::kUuid, .required = true}}, .reply = ReplyKind::kNoContent},
      // ---- labs: lists, tiles, information, topology, creation
      {.method = http::verb::get, .path = "/api/v0/labs", .operation = "get_lab_list", .call = b::get_lab_list,
       .query = {{.name = "show_all", .type = QT::kBool, .fallback = false}}, .large_reply = true},
      {.method = http::verb::post, .path = "/api/v0/labs", .operation = "create_new_lab", .call = b::create_new_lab,
       .query = {{.name = "title", .type = QT::kText}}, .body = BodyKind::kJson, .body_schema = "lab"},
      {.method = http::verb::get, .path = "/api/v0/populate_lab_tiles", .operation = "populate_lab_tiles",
       .call = b::populate_lab_tiles, .large_reply = true},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/tile", .operation = "get_lab_tile",
       .call = b::get_lab_tile},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}", .operation = "get_lab_info",
       .call = b::get_lab_info},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/topology", .operation = "get_lab_topology",
       .call = b::get_lab_topology, .query = {{.name = "exclude_configurations", .type = QT::kBool}},
       .large_reply = true},
      // ---- console and screen keys of running nodes
      {.method = http::verb::get, .path = "/api/v0/keys/console", .operation = "get_all_console_keys",
       .call = b::all_console_keys, .query = {{.name = "show_all", .type = QT::kBool, .fallback = false}}},
      {.method = http::verb::get, .path = "/api/v0/keys/vnc", .operation = "get_all_vnc_keys",
       .call = b::all_vnc_keys, .query = {{.name = "show_all", .type = QT::kBool, .fallback = false}}},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/nodes/{node_id}/keys/console",
       .operation = "get_node_console_key", .call = b::node_console_key,
       .query = {{.name = "line", .type = QT::kInt, .required = true, .min = 0, .max = 7}},
       .reply = ReplyKind::kJsonString},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/nodes/{node_id}/keys/vnc",
       .operation = "get_node_vnc_key", .call = b::node_vnc_key, .reply = ReplyKind::kJsonString},
      // Console history: bounded, since the host is asked for that many lines.
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/nodes/{node_id}/consoles/{line}/log",
       .operation = "get_node_console_log", .call = b::node_console_log,
       .query = {{.name = "lines", .type = QT::kInt, .required = true, .min = 1, .max = 10000}},
       .reply = ReplyKind::kJsonString},
      // ---- captures of links
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/links/{link_id}/capture/key",
       .operation = "get_link_capture_key", .call = b::link_capture_key, .reply = ReplyKind::kJsonString},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/links/{link_id}/capture/start",
       .operation = "start_lab_link_capture", .call = b::start_link_capture, .body = BodyKind::kJson,
       .body_schema = "capture_start", .reply = ReplyKind::kNoContent, .body_cap = 8 * 1024},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/links/{link_id}/capture/stop",
       .operation = "stop_lab_link_capture", .call = b::stop_link_capture, .reply = ReplyKind::kNoContent},
      // ---- the system as a whole
      {.method = http::verb::get, .path = "/api/v0/system_information", .auth = Auth::kNone,
       .operation = "get_system_information", .call = b::system_information},
      {.method = http::verb::get, .path = "/api/v0/system/upgradeable", .operation = "get_system_upgradeable",
       .call = b::system_upgradeable},
      {.method = http::verb::get, .path = "/api/v0/telemetry/events", .operation = "get_telemetry_events",
       .call = b::telemetry_events},
      {.method = http::verb::get, .path = "/api/v0/diagnostic_event_data", .operation = "get_diagnostic_event_data",
       .call = b::diagnostic_event_data},
      {.method = http::verb::get, .path = "/api/v0/simplified_node_definitions",
       .operation = "get_ui_transformed_node_definitions", .call = b::simplified_node_definitions},
      {.method = http::verb::get, .path = "/api/v0/system_archive", .operation = "system_archive",
       .call = b::system_archive, .reply = ReplyKind::kJsonStream},
      {.method = http::verb::post, .path = "/api/v0/feedback", .operation = "submit_feedback",
       .call = b::submit_feedback, .body = BodyKind::kJson, .body_schema = "feedback",
       .reply = ReplyKind::kNoContent, .body_cap = 32 * 1024},
      // ---- statistics, health and diagnostics of the whole system; the system's own daemons
      // read the diagnostics on the internal paths, without a user
      {.method = http::verb::get, .path = "/api/v0/system_stats", .operation = "get_system_stats",
       .call = b::system_stats},
      {.method = http::verb::get, .path = "/api/v0/system_health", .operation = "system_health",
       .call = b::system_health},
      {.method = http::verb::get, .path = "/api/v0/diagnostics", .operation = "get_diagnostics",
       .call = b::diagnostics},
      {.method = http::verb::get, .path = "/api/v0/diagnostics/{diag_key}", .operation = "get_diagnostics",
       .call = b::diagnostics},
      {.method = http::verb::get, .path = "/api/internal/diagnostics", .auth = Auth::kInternal,
       .operation = "get_diagnostics", .call = b::internal_diagnostics},
      {.method = http::verb::get, .path = "/api/internal/diagnostics/{diag_key}", .auth = Auth::kInternal,
       .operation = "get_diagnostics", .call = b::internal_diagnostics},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/state", .operation = "get_lab_state",
       .call = b::get_lab_state, .reply = ReplyKind::kJsonString},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/element_state", .operation = "get_lab_element_state",
       .call = b::get_lab_element_state},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/simulation_stats",
       .operation = "get_simulation_stats", .call = b::get_simulation_stats},
      // ---- labs: update, run control and removal
      {.method = http::verb::patch, .path = "/api/v0/labs/{lab_id}", .operation = "update_lab", .call = b::update_lab,
       .body = BodyKind::kJson, .body_schema = "lab"},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/start", .operation = "allocate_and_start_lab",
       .call = b::start_lab, .reply = ReplyKind::kNoContent},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/stop", .operation = "stop_lab", .call = b::stop_lab,
       .reply = ReplyKind::kNoContent},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/wipe", .operation = "wipe_lab", .call = b::wipe_lab,
       .reply = ReplyKind::kNoContent},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/bootstrap", .operation = "bootstrap_lab",
       .call = b::bootstrap_lab, .reply = ReplyKind::kNoContent},
      {.method = http::verb::delete_, .path = "/api/v0/labs/{lab_id}", .operation = "remove_lab",
       .call = b::remove_lab, .reply = ReplyKind::kNoContent},
      // ---- logins
      {.method = http::verb::post, .path = "/api/v0/auth_extended", .auth = Auth::kNone, .operation = "authenticate",
       .call = b::auth_extended, .body = BodyKind::kJson, .body_schema = "auth_extended", .body_cap = 16 * 1024},
      {.method = http::verb::post, .path = "/api/v0/authenticate", .auth = Auth::kNone, .operation = "authenticate",
       .call = b::authenticate, .body = BodyKind::kJson, .body_schema = "auth_extended",
       .reply = ReplyKind::kJsonString, .body_cap = 16 * 1024},
      {.method = http::verb::delete_, .path = "/api/v0/logout", .operation = "user_logout", .call = b::logout,
       .reply = ReplyKind::kNoContent},
      // The SSH service's key checks answer logins: its unix socket only. "check" answers whether
      // an offered key is the user's; the bare path issues the token, once the service has
      // verified the client's signature.
      {.method = http::verb::post, .path = "/api/internal/sshauth", .auth = Auth::kInternalSocket,
       .operation = "authenticate", .call = b::sshauth, .body = BodyKind::kJson, .body_schema = "sshauth",
       .body_cap = 32 * 1024},
      {.method = http::verb::post, .path = "/api/internal/sshauth/check", .auth = Auth::kInternalSocket,
       .operation = "authenticate", .call = b::sshauth_check, .body = BodyKind::kJson, .body_schema = "sshauth",
       .body_cap = 32 * 1024},
      // ---- user accounts
      {.method = http::verb::get, .path = "/api/v0/users", .operation = "user_list", .call = b::user_list},
      {.method = http::verb::post, .path = "/api/v0/users", .operation = "create_user", .call = b::create_user,
       .body = BodyKind::kJson, .body_schema = "user_create"},
      {.method = http::verb::get, .path = "/api/v0/users/{user_id}", .operation = "get_user_info",
       .call = b::get_user_info},
      {.method = http::verb::patch, .path = "/api/v0/users/{user_id}", .operation = "update_user",
       .call = b::update_user, .body = BodyKind::kJson, .body_schema = "user_update"},
      {.method = http::verb::delete_, .path = "/api/v0/users/{user_id}", .operation = "delete_user",
       .call = b::delete_user, .reply = ReplyKind::kNoContent},
      {.method = http::verb::get, .path = "/api/v0/users/{user_id}/groups", .operation = "user_groups",
       .call = b::user_groups},
      {.method = http::verb::delete_, .path = "/api/v0/users/{user_id}/sessions", .operation = "clear_user_session",
       .call = b::clear_user_session, .reply = ReplyKind::kNoContent},
      {.method = http::verb::get, .path = "/api/v0/user_id/{username}", .operation = "get_user_id",
       .call = b::get_user_id, .reply = ReplyKind::kJsonString},
      {.method = http::verb::get, .path = "/api/v0/group_id/{group_name}", .operation = "get_group_id",
       .call = b::get_group_id, .reply = ReplyKind::kJsonString},
      // ---- authentication configuration (local accounts only)
      {.method = http::verb::get, .path = "/api/v0/system/auth/config", .operation = "get_auth_config",
       .call = b::get_auth_config},
      {.method = http::verb::put, .path = "/api/v0/system/auth/config", .operation = "set_auth_config",
       .call = b::set_auth_config, .body = BodyKind::kJson, .body_schema = "auth_config",
       .reply = ReplyKind::kNoContent},
      {.method = http::verb::post, .path = "/api/v0/system/auth/test", .operation = "test_auth_config",
       .call = b::test_auth_config, .body = BodyKind::kJson, .body_schema = "auth_test"},
      {.method = http::verb::get, .path = "/api/v0/system/auth/groups", .operation = "get_ldap_groups",
       .call = b::get_ldap_groups, .query = {{.name = "filter", .type = QT::kText}}},
      {.method = http::verb::put, .path = "/api/v0/system/auth/refresh", .operation = "ldap_group_refresh",
       .call = b::ldap_group_refresh, .reply = ReplyKind::kNoContent},
      // ---- system settings
      {.method = http::verb::get, .path = "/api/v0/web_session_timeout", .operation = "get_jwt_lifetime",
       .call = b::get_jwt_lifetime},
      {.method = http::verb::put, .path = "/api/v0/web_session_timeout", .operation = "set_jwt_lifetime",
       .call = b::set_jwt_lifetime, .body = BodyKind::kJson, .body_schema = "web_session_timeout",
       .reply = ReplyKind::kNoContent, .body_cap = 1024},
      {.method = http::verb::get, .path = "/api/v0/telemetry", .operation = "get_opt_in", .call = b::get_opt_in},
      {.method = http::verb::put, .path = "/api/v0/telemetry", .operation = "set_opt_in", .call = b::set_opt_in,
       .body = BodyKind::kJson, .body_schema = "telemetry_opt_in", .body_cap = 1024},
      {.method = http::verb::get, .path = "/api/v0/system/maintenance_mode", .operation = "get_maintenance_mode",
       .call = b::get_maintenance_mode},
      {.method = http::verb::patch, .path = "/api/v0/system/maintenance_mode", .operation = "set_maintenance_mode",
       .call = b::set_maintenance_mode, .body = BodyKind::kJson, .body_schema = "maintenance_mode",
       .body_cap = 4 * 1024},
  };
  // Nodes, interfaces and links of a lab.
  for (auto& r : element_routes()) t.push_back(std::move(r));
  // Node definitions, image definitions and the drop folder.
  for (auto& r : definition_routes()) t.push_back(std::move(r));
  // Topology import and sample labs.
  for (auto& r : import_routes()) t.push_back(std::move(r));
  // Groups and lab sharing.
  for (auto& r : group_routes()) t.push_back(std::move(r));
  // Node tags and lookups, pools and connector mappings, download, lab page, link conditions,
  // annotations.
  for (auto& r : lab_extra_routes()) t.push_back(std::move(r));
  // Resource pools, external connectors and system notices.
  for (auto& r : admin_routes()) t.push_back(std::move(r));
  return t;
  }();
  return table;
}

void add_principal_rows(std::vector<RightsRow>& rows, const PrincipalStatuses& s) {
  rows.push_back({s.route, P::kOwner, s.owner});
  rows.push_back({s.route, P::kGroupReadOnly, s.ro});
  rows.push_back({s.route, P::kGroupReadWrite, s.rw});
  rows.push_back({s.route, P::kOtherUser, s.other});
  rows.push_back({s.route, P::kAdministrator, s.admin});
  rows.push_back({s.route, P::kNoToken, 401});
  rows.push_back({s.route, P::kExpiredToken, 401});
}

static std::vector<RightsRow> make_rights_rows() {
  std::vector<RightsRow> rows = {
      {"GET /api/v0/authok", Principal::kOwner, 200},
      {"GET /api/v0/authok", Principal::kOtherUser, 200},
      {"GET /api/v0/authok", Principal::kAdministrator, 200},
      {"GET /api/v0/authok", Principal::kNoToken, 401},
      {"GET /api/v0/authok", Principal::kExpiredToken, 401},
      // {ckey} is the capture key of a link of the shared lab; only holders of the capture right
      // on that lab (owner, read-write member, administrator) may read its capture. pktsplit asks
      // on the unix socket, passing the user's token on; a loopback peer is refused before its
      // token is looked at.
      {"GET /api/internal/authcheck/pcap", Principal::kOwner, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kGroupReadOnly, 403},
      {"GET /api/internal/authcheck/pcap", Principal::kGroupReadWrite, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kOtherUser, 403},
      {"GET /api/internal/authcheck/pcap", Principal::kAdministrator, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kNoToken, 401},
      {"GET /api/internal/authcheck/pcap", Principal::kExpiredToken, 401},
      {"GET /api/internal/authcheck/pcap", Principal::kLoopbackPeer, 403},
      // The compute secret lets the peer through but is no user's token.
      {"GET /api/internal/authcheck/pcap", Principal::kComputeSecretPeer, 401},
  };
  // Rows of user routes, by what each principal gets (owner, read-only, read-write, other,
  // administrator); no token and an expired token always get 401. Targets named by {user_id} are
  // the read-only member's account, {username} and {group_name} exist.
  static const PrincipalStatuses user_routes[] = {
      {"GET /api/v0/users", 200, 200, 200, 200, 200},
      {"POST /api/v0/users", 403, 403, 403, 403, 200},
      {"GET /api/v0/users/{user_id}", 403, 200, 403, 403, 200},
      {"PATCH /api/v0/users/{user_id}", 403, 200, 403, 403, 200},
      {"GET /api/v0/users/{user_id}/groups", 403, 200, 403, 403, 200},
      {"GET /api/v0/user_id/{username}", 200, 200, 200, 200, 200},
      {"GET /api/v0/group_id/{group_name}", 200, 200, 200, 200, 200},
      {"GET /api/v0/system/auth/config", 403, 403, 403, 403, 200},
      {"PUT /api/v0/system/auth/config", 403, 403, 403, 403, 204},
      {"POST /api/v0/system/auth/test", 403, 403, 403, 403, 200},
      {"GET /api/v0/system/auth/groups", 403, 403, 403, 403, 200},
      {"PUT /api/v0/system/auth/refresh", 403, 403, 403, 403, 204},
      {"GET /api/v0/web_session_timeout", 200, 200, 200, 200, 200},
      {"PUT /api/v0/web_session_timeout", 403, 403, 403, 403, 204},
      {"GET /api/v0/telemetry", 200, 200, 200, 200, 200},
      {"PUT /api/v0/telemetry", 403, 403, 403, 403, 200},
      {"GET /api/v0/system/maintenance_mode", 200, 200, 200, 200, 200},
      {"PATCH /api/v0/system/maintenance_mode", 403, 403, 403, 403, 200},
      // Key maps are filtered, never refused; {node_id} and {link_id} belong to the shared lab.
      {"GET /api/v0/keys/console", 200, 200, 200, 200, 200},
      {"GET /api/v0/keys/vnc", 200, 200, 200, 200, 200},
      // The node is not running: past the rights check its console key is a 400, its screen key
      // a 404 (no deployment).
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/keys/console", 400, 403, 400, 403, 400},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/keys/vnc", 404, 403, 404, 403, 404},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/consoles/{line}/log", 400, 403, 400, 403, 400},
      {"GET /api/v0/labs/{lab_id}/links/{link_id}/capture/key", 200, 403, 200, 403, 200},
      // The link is not started: a start is a conflict, a stop does nothing.
      {"PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/start", 409, 403, 409, 403, 409},
      {"PUT /api/v0/labs/{lab_id}/links/{link_id}/capture/stop", 204, 403, 204, 403, 204},
      {"GET /api/v0/system/upgradeable", 200, 200, 200, 200, 200},
      {"GET /api/v0/telemetry/events", 403, 403, 403, 403, 200},
      {"GET /api/v0/diagnostic_event_data", 403, 403, 403, 403, 200},
      {"GET /api/v0/simplified_node_definitions", 200, 200, 200, 200, 200},
      {"GET /api/v0/system_archive", 403, 403, 403, 403, 200},
      // The service's settings file names no messaging service: accepted, delivered nowhere.
      {"POST /api/v0/feedback", 204, 204, 204, 204, 204},
      // Statistics and health: every user; diagnostics: administrators ({diag_key} is "labs").
      {"GET /api/v0/system_stats", 200, 200, 200, 200, 200},
      {"GET /api/v0/system_health", 200, 200, 200, 200, 200},
      {"GET /api/v0/diagnostics", 403, 403, 403, 403, 200},
      {"GET /api/v0/diagnostics/{diag_key}", 403, 403, 403, 403, 200},
      // These end logins or accounts: the harness runs them last, on an account of their own.
      {"DELETE /api/v0/users/{user_id}/sessions", 403, 403, 403, 403, 204},
      {"DELETE /api/v0/users/{user_id}", 403, 403, 403, 403, 204},
  };
  // The daemons' internal paths: the unix socket and the compute secret pass, loopback alone
  // does not. Diagnostics read the "labs" part.
  static const std::pair<const char*, unsigned> daemon_routes[] = {
      {"GET /api/internal/consoles", 200},
      {"POST /api/internal/console_progress", 204},
      {"DELETE /api/internal/pcap", 204},
      {"GET /api/internal/diagnostics", 200},
      {"GET /api/internal/diagnostics/{diag_key}", 200},
  };
  for (const auto& [route, status] : daemon_routes) {
    rows.push_back({route, P::kLoopbackPeer, 403});
    rows.push_back({route, P::kSocketPeer, status});
    rows.push_back({route, P::kComputeSecretPeer, status});
  }
  for (const auto& u : user_routes) add_principal_rows(rows, u);
  // Rows of lab routes, as above; {lab_id} is the owner's lab, shared read-only with the
  // read-only member's group and read-write with the read-write member's group.
  static const PrincipalStatuses lab_routes[] = {
      {"GET /api/v0/labs", 200, 200, 200, 200, 200},
      {"POST /api/v0/labs", 200, 200, 200, 200, 200},
      {"GET /api/v0/populate_lab_tiles", 200, 200, 200, 200, 200},
      {"GET /api/v0/labs/{lab_id}/tile", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/topology", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/state", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/element_state", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/simulation_stats", 200, 200, 200, 403, 200},
      // Changing a lab is MODIFY (read-write members included); the body renames it only.
      {"PATCH /api/v0/labs/{lab_id}", 200, 403, 200, 403, 200},
      // Start and stop need SIMULATE, wipe and bootstrap MODIFY: held by the owner, the
      // read-write member and administrators alike. The lab has no nodes, so none changes it.
      {"PUT /api/v0/labs/{lab_id}/start", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/stop", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/wipe", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/bootstrap", 204, 403, 204, 403, 204},
      // Removal needs DELETE, which no group share gives; each row runs on a lab of its own.
      {"DELETE /api/v0/labs/{lab_id}", 204, 403, 403, 403, 204},
  };
  for (const auto& u : lab_routes) add_principal_rows(rows, u);
  add_definition_rights_rows(rows);
  rows.push_back({"GET /api/v0/system_information", P::kNoToken, 200});
  add_element_rights_rows(rows);
  // Topology import and sample labs.
  add_import_rights_rows(rows);
  // Groups and lab sharing.
  add_group_rights_rows(rows);
  add_lab_extra_rights_rows(rows);
  // Resource pools, external connectors and system notices.
  add_admin_rights_rows(rows);
  rows.push_back({"POST /api/v0/auth_extended", P::kNoToken, 200});
  rows.push_back({"POST /api/v0/authenticate", P::kNoToken, 200});
  // The key logins answer on the unix socket only: neither loopback nor the compute secret.
  for (const char* route : {"POST /api/internal/sshauth", "POST /api/internal/sshauth/check"}) {
    rows.push_back({route, P::kLoopbackPeer, 403});
    rows.push_back({route, P::kComputeSecretPeer, 403});
  }
  // Logging out ends the caller's own token; run last.
  rows.push_back({"DELETE /api/v0/logout", P::kNoToken, 401});
  rows.push_back({"DELETE /api/v0/logout", P::kExpiredToken, 401});
  rows.push_back({"DELETE /api/v0/logout", P::kOtherUser, 204});
  return rows;
}

const std::vector<RightsRow>& rights_rows() {
  static const std::vector<RightsRow> rows = make_rights_rows();
  return rows;
}

}  // namespace service::api
