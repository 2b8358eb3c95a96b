// Resource pools (/api/v0/resource_pools, /api/v0/resource_pool_usage and a user's own pool),
// external connectors (/api/v0/system/external_connectors) and system notices
// (/api/v0/system/notices). Records go out in their managers' map forms; the views' pairs go out
// as objects: {"is_system_role", "pools"} or {"is_system_role", "pool"}, {"shared", "pools"} for a
// creation, {"for_user_id", "notices"} or {"for_user_id", "notice"} for the notice views.
#include "service/api/admin_routes.h"

#include "frontdesk/frontdesk.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/user_roles.h"

namespace service::api {

namespace {

namespace sa = orvek_core::system_admin;
using frontdesk::Frontdesk;

// A null pointer is allowed and gives a default Dict, so a view without a pool still has its
// "pool" key.
Dict pool_form(const Frontdesk::PoolPtr& pool) { return pool ? sa::ResourcePoolManager::pool_dict(*pool) : Dict(); }

// Starting from Dict::array() makes an empty vector go out as an empty list, not as a default
// Dict. A null pool keeps its place in the list.
Dict pool_list(const std::vector<Frontdesk::PoolPtr>& pools) {
  Dict out = Dict::array();
  for (const auto& p : pools) out.push_back(pool_form(p));
  return out;
}

Dict connector_list(const std::vector<sa::ExternalConnectorStateTuple>& connectors) {
  Dict out = Dict::array();
  for (const auto& c : connectors) out.push_back(c.as_dict());
  return out;
}

// Without a user the key stays in the reply with a default Dict as its value.
Dict view_user(const std::optional<std::string>& for_user_id) { return for_user_id ? Dict(*for_user_id) : Dict(); }

// The names in these three helpers must match the {placeholders} in the paths of admin_routes();
// renaming one means renaming both.
const std::string& pool_id(const Call& c) { return c.path_param("resource_pool_id"); }
const std::string& connector_id(const Call& c) { return c.path_param("connector_id"); }
const std::string& notice_id(const Call& c) { return c.path_param("notice_id"); }

// Like the other handlers, this holds the Call by reference across co_await, so the caller must
// keep the Call alive until the coroutine has finished.
Awaitable<Dict> list_resource_pools(Call& c) {
  auto view = co_await c.frontdesk->list_resource_pools(c.session, c.user_id);
  co_return Dict{{"is_system_role", view.is_system_role}, {"pools", pool_list(view.pools)}};
}

// One creation can yield several pools, so the reply carries a list even when only one was made.
Awaitable<Dict> create_resource_pool(Call& c) {
  auto made = co_await c.frontdesk->create_resource_pool(c.session, c.body, c.user_id);
  co_return Dict{{"shared", made.shared}, {"pools", pool_list(made.pools)}};
}

Awaitable<Dict> get_resource_pool(Call& c) {
  auto view = co_await c.frontdesk->get_resource_pool(c.session, pool_id(c), c.user_id);
  co_return Dict{{"is_system_role", view.is_system_role}, {"pool", pool_form(view.pool)}};
}

// The body is moved out, so c.body must not be read after this call. Taking the pool id in the
// same argument list is fine in whatever order the arguments are evaluated, as it comes from the
// path and not from the body.
Awaitable<Dict> update_resource_pool(Call& c) {
  co_return pool_form(co_await c.frontdesk->update_resource_pool(c.session, pool_id(c), std::move(c.body), c.user_id));
}

// The route is declared kNoContent, so the Dict returned here is only a placeholder to satisfy the
// handler's signature.
Awaitable<Dict> delete_resource_pool(Call& c) {
  co_await c.frontdesk->delete_resource_pool(c.session, pool_id(c), c.user_id);
  co_return Dict();
}

// Usage comes from the front desk already in reply form, so neither this handler nor the next one
// converts or wraps it.
Awaitable<Dict> list_resource_pool_usage(Call& c) {
  co_return co_await c.frontdesk->list_resource_pool_usage(c.session, c.user_id);
}

Awaitable<Dict> get_resource_pool_usage(Call& c) {
  co_return co_await c.frontdesk->get_resource_pool_usage(c.session, pool_id(c), c.user_id);
}

// The operation serves the acting user alone and takes no target: any other id is refused
// rather than answered with the caller's own pool.
Awaitable<Dict> get_user_resource_pool(Call& c) {
  // The missing user is tested first, so *c.user_id is never read from an empty optional. For
  // example, user "u1" asking for /users/u2/resource_pool ends here, before the front desk is
  // called.
  if (!c.user_id || c.path_param("user_id") != *c.user_id)
    throw sa::InvalidUserRole("a user's resource pool is served to that user only");
  co_return pool_form(co_await c.frontdesk->get_user_resource_pool(c.session, c.user_id));
}

// In the connector calls the user id comes right after the session, ahead of the connector id or
// body; the single-pool and notice calls take it last. Keep this in mind when copying a handler.
Awaitable<Dict> list_external_connectors(Call& c) {
  co_return connector_list(co_await c.frontdesk->list_external_connectors(c.session, c.user_id));
}

// Answers with a list of connectors in the same form as the GET on this path, so a client can read
// both replies alike.
Awaitable<Dict> sync_external_connectors(Call& c) {
  co_return connector_list(co_await c.frontdesk->sync_external_connectors(c.session, c.user_id, std::move(c.body)));
}

// The parentheses are needed: a member call binds tighter than co_await, so without them as_dict()
// would be applied to the awaitable instead of its result.
Awaitable<Dict> get_external_connector(Call& c) {
  co_return (co_await c.frontdesk->get_external_connector(c.session, c.user_id, connector_id(c))).as_dict();
}

Awaitable<Dict> update_external_connector(Call& c) {
  co_return (co_await c.frontdesk->update_external_connector(c.session, c.user_id, connector_id(c), std::move(c.body)))
      .as_dict();
}

// Unlike the removal of a pool or a notice, this one answers with a connector record, so its route
// leaves the reply kind unset and its rights row expects 200, not 204.
Awaitable<Dict> delete_external_connector(Call& c) {
  co_return (co_await c.frontdesk->delete_external_connector(c.session, c.user_id, connector_id(c))).as_dict();
}

// Each notice is formed for the view's user, the same id that goes out as "for_user_id". The
// pointers are dereferenced unchecked, so the view must not hold a null notice.
Awaitable<Dict> list_system_notices(Call& c) {
  auto view = co_await c.frontdesk->list_system_notices(c.session, c.user_id);
  Dict notices = Dict::array();
  for (const auto& n : view.notices) notices.push_back(sa::SystemNoticeManager::notice_dict(*n, view.for_user_id));
  co_return Dict{{"for_user_id", view_user(view.for_user_id)}, {"notices", std::move(notices)}};
}

// Shared by the single read and the update so that both reply alike. view.notice must not be null,
// whereas pool_form accepts a null pool. Callers pass a temporary, which lives until the whole
// co_return expression is done.
Dict notice_view(const Frontdesk::NoticeView& view) {
  return Dict{{"for_user_id", view_user(view.for_user_id)},
                 {"notice", sa::SystemNoticeManager::notice_dict(*view.notice, view.for_user_id)}};
}

Awaitable<Dict> get_system_notice(Call& c) {
  co_return notice_view(co_await c.frontdesk->get_system_notice(c.session, notice_id(c), c.user_id));
}

// The new notice is formed for no particular user and goes out bare, without the "for_user_id"
// wrapper that reading or updating it gives.
Awaitable<Dict> create_system_notice(Call& c) {
  auto notice = co_await c.frontdesk->create_system_notice(c.session, std::move(c.body), c.user_id);
  co_return sa::SystemNoticeManager::notice_dict(*notice, std::nullopt);
}

Awaitable<Dict> update_system_notice(Call& c) {
  co_return notice_view(
      co_await c.frontdesk->update_system_notice(c.session, notice_id(c), std::move(c.body), c.user_id));
}

Awaitable<Dict> delete_system_notice(Call& c) {
  co_await c.frontdesk->delete_system_notice(c.session, notice_id(c), c.user_id);
  co_return Dict();
}

}  // namespace

// A route ties a verb and path to a handler above. Those that take a body set both the JSON kind
// and a schema name; the GET and DELETE routes set neither and keep the defaults. Designated
// initialisers have to follow the order in which RouteSpec declares its fields.
std::vector<RouteSpec> admin_routes() {
  using v = http::verb;
  return {
      {.method = v::get, .path = "/api/v0/resource_pools", .operation = "list_resource_pools",
       .call = list_resource_pools},
      {.method = v::post, .path = "/api/v0/resource_pools", .operation = "create_resource_pool",
       .call = create_resource_pool, .body = BodyKind::kJson, .body_schema = "resource_pool_create"},
      {.method = v::get, .path = "/api/v0/resource_pools/{resource_pool_id}", .operation = "get_resource_pool",
       .call = get_resource_pool},
      {.method = v::patch, .path = "/api/v0/resource_pools/{resource_pool_id}", .operation = "update_resource_pool",
       .call = update_resource_pool, .body = BodyKind::kJson, .body_schema = "resource_pool_update"},
      {.method = v::delete_, .path = "/api/v0/resource_pools/{resource_pool_id}",
       .operation = "delete_resource_pool", .call = delete_resource_pool, .reply = ReplyKind::kNoContent},
      {.method = v::get, .path = "/api/v0/resource_pool_usage", .operation = "list_resource_pool_usage",
       .call = list_resource_pool_usage},
      {.method = v::get, .path = "/api/v0/resource_pool_usage/{resource_pool_id}",
       .operation = "get_resource_pool_usage", .call = get_resource_pool_usage},
      {.method = v::get, .path = "/api/v0/users/{user_id}/resource_pool", .operation = "get_user_resource_pool",
       .call = get_user_resource_pool},
      {.method = v::get, .path = "/api/v0/system/external_connectors", .operation = "list_external_connectors",
       .call = list_external_connectors},
      {.method = v::put, .path = "/api/v0/system/external_connectors", .operation = "sync_external_connectors",
       .call = sync_external_connectors, .body = BodyKind::kJson, .body_schema = "external_connectors_sync"},
      {.method = v::get, .path = "/api/v0/system/external_connectors/{connector_id}",
       .operation = "get_external_connector", .call = get_external_connector},
      {.method = v::patch, .path = "/api/v0/system/external_connectors/{connector_id}",
       .operation = "update_external_connector", .call = update_external_connector, .body = BodyKind::kJson,
       .body_schema = "external_connector_update"},
      {.method = v::delete_, .path = "/api/v0/system/external_connectors/{connector_id}",
       .operation = "delete_external_connector", .call = delete_external_connector},
      {.method = v::get, .path = "/api/v0/system/notices", .operation = "list_system_notices",
       .call = list_system_notices},
      {.method = v::post, .path = "/api/v0/system/notices", .operation = "create_system_notice",
       .call = create_system_notice, .body = BodyKind::kJson, .body_schema = "notice_create"},
      {.method = v::get, .path = "/api/v0/system/notices/{notice_id}", .operation = "get_system_notice",
       .call = get_system_notice},
      {.method = v::patch, .path = "/api/v0/system/notices/{notice_id}", .operation = "update_system_notice",
       .call = update_system_notice, .body = BodyKind::kJson, .body_schema = "notice_update"},
      {.method = v::delete_, .path = "/api/v0/system/notices/{notice_id}", .operation = "delete_system_notice",
       .call = delete_system_notice, .reply = ReplyKind::kNoContent},
  };
}

// There is one row for each route of admin_routes(), named by its verb and path, so a new route
// needs a row here too. The five numbers are the statuses expected for five principals: in 403,
// 200, 403, 403, 200 the second is the read-only member, and the last is the one allowed to make
// changes.
void add_admin_rights_rows(std::vector<RightsRow>& rows) {
  static const PrincipalStatuses statuses[] = {
      // Pool views fall back to the user's own pool (GET_OWN_INFO, held by every user): the lists
      // are never refused, a single pool is served to the read-only member, whose pool it is.
      {"GET /api/v0/resource_pools", 200, 200, 200, 200, 200},
      {"GET /api/v0/resource_pools/{resource_pool_id}", 403, 200, 403, 403, 200},
      {"GET /api/v0/resource_pool_usage", 200, 200, 200, 200, 200},
      {"GET /api/v0/resource_pool_usage/{resource_pool_id}", 403, 200, 403, 403, 200},
      // {user_id} is the read-only member: only that user is served, administrators included.
      {"GET /api/v0/users/{user_id}/resource_pool", 403, 200, 403, 403, 403},
      {"POST /api/v0/resource_pools", 403, 403, 403, 403, 200},
      {"PATCH /api/v0/resource_pools/{resource_pool_id}", 403, 403, 403, 403, 200},
      // Reading connectors is SystemRoles ACCESS (every user); changing them EXTERNAL_CONNECTOR.
      {"GET /api/v0/system/external_connectors", 200, 200, 200, 200, 200},
      {"GET /api/v0/system/external_connectors/{connector_id}", 200, 200, 200, 200, 200},
      {"PUT /api/v0/system/external_connectors", 403, 403, 403, 403, 200},
      {"PATCH /api/v0/system/external_connectors/{connector_id}", 403, 403, 403, 403, 200},
      // Every user sees the enabled notices; the body of the change row is an edit, not an
      // acknowledgement, so it needs SYSTEM_NOTICE.
      {"GET /api/v0/system/notices", 200, 200, 200, 200, 200},
      {"GET /api/v0/system/notices/{notice_id}", 200, 200, 200, 200, 200},
      {"POST /api/v0/system/notices", 403, 403, 403, 403, 200},
      {"PATCH /api/v0/system/notices/{notice_id}", 403, 403, 403, 403, 200},
      // Removals last.
      {"DELETE /api/v0/resource_pools/{resource_pool_id}", 403, 403, 403, 403, 204},
      {"DELETE /api/v0/system/external_connectors/{connector_id}", 403, 403, 403, 403, 200},
      {"DELETE /api/v0/system/notices/{notice_id}", 403, 403, 403, 403, 204},
  };
  // Rows are handed over in table order, which is what keeps the removals behind the rows that
  // still need their targets.
  for (const auto& s : statuses) add_principal_rows(rows, s);
}

}  // namespace service::api
