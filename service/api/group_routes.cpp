// Groups (/api/v0/groups) and the groups a lab is shared with (/api/v0/labs/{lab_id}/groups).
// A group replies in its map form: "id", "name", "description", "members" (user ids) and "labs"
// ({"id": lab id, "permission"}).
#include "service/api/group_routes.h"

#include "frontdesk/frontdesk.h"

namespace service::api {

namespace {

const std::string& group(const Call& c) { return c.path_param("group_id"); }

Awaitable<Dict> group_list(Call& c) { co_return co_await c.frontdesk->group_list(c.session, c.user_id); }

Awaitable<Dict> group_create(Call& c) {
  auto made = co_await c.frontdesk->group_create(c.session, c.user_id, std::move(c.body));
  co_return made->as_dict();
}

Awaitable<Dict> group_get(Call& c) {
  auto found = co_await c.frontdesk->group_get(c.session, c.user_id, group(c));
  co_return found->as_dict();
}

Awaitable<Dict> group_update(Call& c) {
  auto changed = co_await c.frontdesk->group_update(c.session, c.user_id, group(c), std::move(c.body));
  co_return changed->as_dict();
}

Awaitable<Dict> group_delete(Call& c) { co_return co_await c.frontdesk->group_delete(c.session, c.user_id, group(c)); }

Awaitable<Dict> group_labs(Call& c) { co_return co_await c.frontdesk->group_labs_list(c.session, c.user_id, group(c)); }

Awaitable<Dict> group_members(Call& c) {
  co_return co_await c.frontdesk->group_members_list(c.session, c.user_id, group(c));
}

Awaitable<Dict> lab_groups(Call& c) {
  co_return co_await c.frontdesk->lab_groups(c.session, c.user_id, c.path_param("lab_id"));
}

Awaitable<Dict> lab_groups_modify(Call& c) {
  co_return co_await c.frontdesk->lab_groups_modify(c.session, c.user_id, c.path_param("lab_id"), std::move(c.body));
}

}  // namespace

std::vector<RouteSpec> group_routes() {
  return {
      {.method = http::verb::get, .path = "/api/v0/groups", .operation = "group_list", .call = group_list},
      {.method = http::verb::post, .path = "/api/v0/groups", .operation = "group_create", .call = group_create,
       .body = BodyKind::kJson, .body_schema = "group_create"},
      {.method = http::verb::get, .path = "/api/v0/groups/{group_id}", .operation = "group_get", .call = group_get},
      {.method = http::verb::patch, .path = "/api/v0/groups/{group_id}", .operation = "group_update",
       .call = group_update, .body = BodyKind::kJson, .body_schema = "group_update"},
      {.method = http::verb::delete_, .path = "/api/v0/groups/{group_id}", .operation = "group_delete",
       .call = group_delete, .reply = ReplyKind::kNoContent},
      {.method = http::verb::get, .path = "/api/v0/groups/{group_id}/labs", .operation = "group_labs_list",
       .call = group_labs},
      {.method = http::verb::get, .path = "/api/v0/groups/{group_id}/members", .operation = "group_members_list",
       .call = group_members},
      {.method = http::verb::get, .path = "/api/v0/labs/{lab_id}/groups", .operation = "lab_groups",
       .call = lab_groups},
      {.method = http::verb::put, .path = "/api/v0/labs/{lab_id}/groups", .operation = "lab_groups_modify",
       .call = lab_groups_modify, .body = BodyKind::kJson, .body_schema = "lab_groups"},
  };
}

void add_group_rights_rows(std::vector<RightsRow>& rows) {
  static const PrincipalStatuses statuses[] = {
      // The list is filtered, never refused.
      {"GET /api/v0/groups", 200, 200, 200, 200, 200},
      {"POST /api/v0/groups", 403, 403, 403, 403, 200},
      // Reading one group: its members and administrators.
      {"GET /api/v0/groups/{group_id}", 403, 200, 403, 403, 200},
      {"GET /api/v0/groups/{group_id}/labs", 403, 200, 403, 403, 200},
      {"GET /api/v0/groups/{group_id}/members", 403, 200, 403, 403, 200},
      {"PATCH /api/v0/groups/{group_id}", 403, 403, 403, 403, 200},
      // Reading a lab's groups is ACCESS on the lab.
      {"GET /api/v0/labs/{lab_id}/groups", 200, 200, 200, 403, 200},
      // The body shares the lab with "readers" and "writers" as it is: MODIFY_GROUPS is the owner's
      // and administrators', and naming a group needs its membership, which the owner lacks.
      {"PUT /api/v0/labs/{lab_id}/groups", 403, 403, 403, 403, 200},
      {"DELETE /api/v0/groups/{group_id}", 403, 403, 403, 403, 204},
  };
  for (const auto& s : statuses) add_principal_rows(rows, s);
}

}  // namespace service::api
