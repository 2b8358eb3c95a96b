// The route table of the controller service: every REST and internal path, what guards it, which
// operation it serves and how its request is checked. The router and the rights-case rows are
// generated from here; nothing else registers a route.
#include "frontdesk/frontdesk.h"
#include "service/api/route_table.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;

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
  static const std::vector<RouteSpec> table = {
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
  };
  return table;
}

const std::vector<RightsRow>& rights_rows() {
  static const std::vector<RightsRow> rows = {
      {"GET /api/v0/authok", Principal::kOwner, 200},
      {"GET /api/v0/authok", Principal::kOtherUser, 200},
      {"GET /api/v0/authok", Principal::kAdministrator, 200},
      {"GET /api/v0/authok", Principal::kNoToken, 401},
      {"GET /api/v0/authok", Principal::kExpiredToken, 401},
      {"GET /api/internal/consoles", Principal::kLoopbackPeer, 200},
      {"POST /api/internal/console_progress", Principal::kLoopbackPeer, 204},
  };
  return rows;
}

}  // namespace service::api
