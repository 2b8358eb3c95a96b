// Node definitions, image definitions and the drop folder. Definition ids and file names are text
// (never *_id parameters, which the pipeline reads as UUID text): the core driver refuses one
// that is not a plain name with a ValueError (400) before any file is touched. A definition body
// is checked against the definition component's own schema.
#include "service/api/definition_routes.h"

#include "frontdesk/frontdesk.h"
#include "service/api/api_error.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;

const std::string& definition(const Call& c) { return c.path_param("definition"); }
bool json_form(const Call& c) { return c.query_or("json", false).get<bool>(); }

Awaitable<Dict> nd_schema(Call& c) { co_return co_await c.frontdesk->get_node_definition_schema(c.session, c.user_id); }
Awaitable<Dict> nd_list(Call& c) { co_return co_await c.frontdesk->export_node_definition_list(c.session, c.user_id); }
Awaitable<Dict> nd_get(Call& c) {
  co_return co_await c.frontdesk->export_node_definition(c.session, definition(c), json_form(c), c.user_id);
}
Awaitable<Dict> nd_create(Call& c) {
  co_await c.frontdesk->create_node_definition(c.session, c.body, c.user_id);
  co_return Dict();
}
// The manager changes the definition the body names and the file written is the path's: the two
// must be one.
Awaitable<Dict> nd_update(Call& c) {
  if (c.body.value("id", std::string()) != definition(c))
    throw HttpError(400, "/id: does not match the node definition of the path");
  co_await c.frontdesk->update_node_definition(c.session, definition(c), std::move(c.body), c.user_id);
  co_return Dict();
}
Awaitable<Dict> nd_read_only(Call& c) {
  co_return co_await c.frontdesk->update_node_definition_read_only(c.session, definition(c), c.body.get<bool>(),
                                                                   c.user_id);
}
Awaitable<Dict> nd_remove(Call& c) {
  co_await c.frontdesk->remove_node_definition(c.session, definition(c), c.user_id);
  co_return Dict();
}
Awaitable<Dict> nd_images(Call& c) {
  co_return co_await c.frontdesk->export_image_definitions_for_nd_id(c.session, definition(c), c.user_id);
}

Awaitable<Dict> image_schema(Call& c) {
  co_return co_await c.frontdesk->get_image_definition_schema(c.session, c.user_id);
}
Awaitable<Dict> image_list(Call& c) {
  co_return co_await c.frontdesk->export_image_definition_list(c.session, c.user_id);
}
Awaitable<Dict> image_get(Call& c) {
  co_return co_await c.frontdesk->export_image_definition(c.session, definition(c), json_form(c), c.user_id);
}
Awaitable<Dict> image_create(Call& c) {
  co_await c.frontdesk->create_image_definition(c.session, c.body, c.user_id);
  co_return Dict();
}
Awaitable<Dict> image_update(Call& c) {
  co_await c.frontdesk->update_image_definition(c.session, std::move(c.body), c.user_id);
  co_return Dict();
}
Awaitable<Dict> image_read_only(Call& c) {
  co_return co_await c.frontdesk->update_image_definition_read_only(c.session, definition(c), c.body.get<bool>(),
                                                                    c.user_id);
}
Awaitable<Dict> image_remove(Call& c) {
  co_await c.frontdesk->remove_image_definition(c.session, definition(c), c.user_id);
  co_return Dict();
}

Awaitable<Dict> drop_list(Call& c) {
  co_return Dict(co_await c.frontdesk->image_definition_dropfolder_list(c.session, c.user_id));
}
Awaitable<Dict> drop_move(Call& c) {
  std::optional<std::string> name;
  if (auto it = c.body.find("name"); it != c.body.end() && it->is_string()) name = it->get<std::string>();
  co_await c.frontdesk->move_uploaded_disk_image(c.session, c.path_param("source"), std::move(name), c.user_id);
  co_return Dict();
}
Awaitable<Dict> drop_remove(Call& c) {
  co_await c.frontdesk->image_definition_dropfolder_remove(c.session, c.path_param("filename"), c.user_id);
  co_return Dict();
}

}  // namespace

std::vector<RouteSpec> definition_routes() {
  const auto get = http::verb::get, post = http::verb::post, put = http::verb::put, del = http::verb::delete_;
  const std::string nd = "/api/v0/node_definitions", image = "/api/v0/image_definitions";
  // One definition as its text (YAML), or as a JSON document with json=true.
  const QuerySpec json = {.name = "json", .type = QT::kBool};
  return {
      {.method = get, .path = "/api/v0/node_definition_schema", .operation = "get_node_definition_schema",
       .call = nd_schema},
      {.method = get, .path = nd, .operation = "export_node_definition_list", .call = nd_list},
      {.method = post, .path = nd, .operation = "create_node_definition", .call = nd_create, .body = BodyKind::kJson,
       .body_schema = "node_definition", .reply = ReplyKind::kNoContent},
      {.method = get, .path = nd + "/{definition}", .operation = "export_node_definition", .call = nd_get,
       .query = {json}, .reply = ReplyKind::kYamlText},
      {.method = put, .path = nd + "/{definition}", .operation = "update_node_definition", .call = nd_update,
       .body = BodyKind::kJson, .body_schema = "node_definition", .reply = ReplyKind::kNoContent},
      {.method = del, .path = nd + "/{definition}", .operation = "remove_node_definition", .call = nd_remove,
       .reply = ReplyKind::kNoContent},
      {.method = put, .path = nd + "/{definition}/read_only", .operation = "update_node_definition_read_only",
       .call = nd_read_only, .body = BodyKind::kJson, .body_schema = "definition_read_only", .body_cap = 1024},
      {.method = get, .path = nd + "/{definition}/image_definitions",
       .operation = "export_image_definitions_for_nd_id", .call = nd_images},
      {.method = get, .path = "/api/v0/image_definition_schema", .operation = "get_image_definition_schema",
       .call = image_schema},
      {.method = get, .path = image, .operation = "export_image_definition_list", .call = image_list},
      {.method = post, .path = image, .operation = "create_image_definition", .call = image_create,
       .body = BodyKind::kJson, .body_schema = "image_definition", .reply = ReplyKind::kNoContent},
      // The body's "id" names the definition to change.
      {.method = put, .path = image, .operation = "update_image_definition", .call = image_update,
       .body = BodyKind::kJson, .body_schema = "image_definition", .reply = ReplyKind::kNoContent},
      {.method = get, .path = image + "/{definition}", .operation = "export_image_definition", .call = image_get,
       .query = {json}, .reply = ReplyKind::kYamlText},
      {.method = del, .path = image + "/{definition}", .operation = "remove_image_definition", .call = image_remove,
       .reply = ReplyKind::kNoContent},
      {.method = put, .path = image + "/{definition}/read_only", .operation = "update_image_definition_read_only",
       .call = image_read_only, .body = BodyKind::kJson, .body_schema = "definition_read_only", .body_cap = 1024},
      {.method = get, .path = "/api/v0/list_image_definition_drop_folder",
       .operation = "image_definition_dropfolder_list", .call = drop_list},
      {.method = post, .path = "/api/v0/image_definition_drop_folder/{source}/move",
       .operation = "move_uploaded_disk_image", .call = drop_move, .body = BodyKind::kJson,
       .body_schema = "dropfolder_move", .reply = ReplyKind::kNoContent, .body_cap = 4 * 1024},
      {.method = del, .path = "/api/v0/image_definition_drop_folder/{filename}",
       .operation = "image_definition_dropfolder_remove", .call = drop_remove, .reply = ReplyKind::kNoContent},
  };
}

void add_definition_rights_rows(std::vector<RightsRow>& rows) {
  // Owner, read-only member, read-write member, other user, administrator: reads need ACCESS,
  // which every user holds; the rest needs CREATE, MODIFY or DELETE, which only administrators
  // hold. The rows run in this order: the administrator's creations come before the reads and
  // changes of what they made, and the removals last (the image definition before its node
  // definition). The drop folder is empty: past the check, a file to move or remove is not there.
  static const PrincipalStatuses statuses[] = {
      {"GET /api/v0/node_definition_schema", 200, 200, 200, 200, 200},
      {"GET /api/v0/image_definition_schema", 200, 200, 200, 200, 200},
      {"POST /api/v0/node_definitions", 403, 403, 403, 403, 204},
      {"GET /api/v0/node_definitions", 200, 200, 200, 200, 200},
      {"GET /api/v0/node_definitions/{definition}", 200, 200, 200, 200, 200},
      {"PUT /api/v0/node_definitions/{definition}", 403, 403, 403, 403, 204},
      {"PUT /api/v0/node_definitions/{definition}/read_only", 403, 403, 403, 403, 200},
      {"POST /api/v0/image_definitions", 403, 403, 403, 403, 204},
      {"GET /api/v0/image_definitions", 200, 200, 200, 200, 200},
      {"GET /api/v0/image_definitions/{definition}", 200, 200, 200, 200, 200},
      {"GET /api/v0/node_definitions/{definition}/image_definitions", 200, 200, 200, 200, 200},
      {"PUT /api/v0/image_definitions", 403, 403, 403, 403, 204},
      {"PUT /api/v0/image_definitions/{definition}/read_only", 403, 403, 403, 403, 200},
      {"DELETE /api/v0/image_definitions/{definition}", 403, 403, 403, 403, 204},
      {"DELETE /api/v0/node_definitions/{definition}", 403, 403, 403, 403, 204},
      {"GET /api/v0/list_image_definition_drop_folder", 403, 403, 403, 403, 200},
      {"POST /api/v0/image_definition_drop_folder/{source}/move", 403, 403, 403, 403, 404},
      {"DELETE /api/v0/image_definition_drop_folder/{filename}", 403, 403, 403, 403, 404},
  };
  for (const auto& s : statuses) add_principal_rows(rows, s);
}

}  // namespace service::api
