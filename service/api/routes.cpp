// The route table of the controller service: every REST and internal path, what guards it, which
// operation it serves and how its request is checked. The router and the rights-case rows are
// generated from here; nothing else registers a route.
#include "frontdesk/frontdesk.h"
#include "service/api/element_routes.h"
#include "service/api/route_table.h"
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

Awaitable<Dict> put_console_line(Call& c) {
  co_await c.frontdesk->put_console_line(c.query.at("uuid").get<std::string>(), c.text);
  co_return Dict();
}

// pktsplit relies on the status alone: 200 allows the read, anything else refuses it.
Awaitable<Dict> pcap_auth_check(Call& c) {
  co_await c.frontdesk->pcap_auth_check(c.session, c.user_id, c.query.at("ckey").get<std::string>());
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
      // ---- logins
      {.method = http::verb::post, .path = "/api/v0/auth_extended", .auth = Auth::kNone, .operation = "authenticate",
       .call = b::auth_extended, .body = BodyKind::kJson, .body_schema = "auth_extended", .body_cap = 16 * 1024},
      {.method = http::verb::post, .path = "/api/v0/authenticate", .auth = Auth::kNone, .operation = "authenticate",
       .call = b::authenticate, .body = BodyKind::kJson, .body_schema = "auth_extended",
       .reply = ReplyKind::kJsonString, .body_cap = 16 * 1024},
      {.method = http::verb::delete_, .path = "/api/v0/logout", .operation = "user_logout", .call = b::logout,
       .reply = ReplyKind::kNoContent},
      {.method = http::verb::post, .path = "/api/internal/sshauth", .auth = Auth::kInternal,
       .operation = "authenticate", .call = b::sshauth, .body = BodyKind::kJson, .body_schema = "sshauth",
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
  return t;
  }();
  return table;
}

static std::vector<RightsRow> make_rights_rows() {
  std::vector<RightsRow> rows = {
      {"GET /api/v0/authok", Principal::kOwner, 200},
      {"GET /api/v0/authok", Principal::kOtherUser, 200},
      {"GET /api/v0/authok", Principal::kAdministrator, 200},
      {"GET /api/v0/authok", Principal::kNoToken, 401},
      {"GET /api/v0/authok", Principal::kExpiredToken, 401},
      {"GET /api/internal/consoles", Principal::kLoopbackPeer, 200},
      {"POST /api/internal/console_progress", Principal::kLoopbackPeer, 204},
      // {ckey} is the capture key of a link of the shared lab; only holders of the capture right
      // on that lab (owner, read-write member, administrator) may read its capture.
      {"GET /api/internal/authcheck/pcap", Principal::kOwner, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kGroupReadOnly, 403},
      {"GET /api/internal/authcheck/pcap", Principal::kGroupReadWrite, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kOtherUser, 403},
      {"GET /api/internal/authcheck/pcap", Principal::kAdministrator, 200},
      {"GET /api/internal/authcheck/pcap", Principal::kNoToken, 401},
      {"GET /api/internal/authcheck/pcap", Principal::kExpiredToken, 401},
      {"DELETE /api/internal/pcap", Principal::kLoopbackPeer, 204},
  };
  // Rows of user routes, by what each principal gets (owner, read-only, read-write, other,
  // administrator); no token and an expired token always get 401. Targets named by {user_id} are
  // the read-only member's account, {username} and {group_name} exist.
  struct UserRoute {
    const char* route;
    unsigned owner, ro, rw, other, admin;
  };
  static const UserRoute user_routes[] = {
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
      // These end logins or accounts: the harness runs them last, on an account of their own.
      {"DELETE /api/v0/users/{user_id}/sessions", 403, 403, 403, 403, 204},
      {"DELETE /api/v0/users/{user_id}", 403, 403, 403, 403, 204},
  };
  for (const auto& u : user_routes) {
    rows.push_back({u.route, P::kOwner, u.owner});
    rows.push_back({u.route, P::kGroupReadOnly, u.ro});
    rows.push_back({u.route, P::kGroupReadWrite, u.rw});
    rows.push_back({u.route, P::kOtherUser, u.other});
    rows.push_back({u.route, P::kAdministrator, u.admin});
    rows.push_back({u.route, P::kNoToken, 401});
    rows.push_back({u.route, P::kExpiredToken, 401});
  }
  add_element_rights_rows(rows);
  rows.push_back({"POST /api/v0/auth_extended", P::kNoToken, 200});
  rows.push_back({"POST /api/v0/authenticate", P::kNoToken, 200});
  rows.push_back({"POST /api/internal/sshauth", P::kLoopbackPeer, 200});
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
