// Lab extras under /api/v0/labs/{lab_id}/: each binding hands the path's ids to one Frontdesk
// operation, which checks the lab right (with the element's id where the path names one). Tags
// and labels are text, percent-decoded by the router, so a tag holding "/" travels as %2F.
#include "service/api/lab_extra_routes.h"

#include "frontdesk/frontdesk.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/models/models.h"
#include "service/api/api_error.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;
using P = Principal;

// These helpers hand on the reference path_param gives instead of a copy, so the result is for use
// while the call lives. The names they ask for must match the placeholders in the route paths
// below: renaming {link_id} there means changing link() here.
const std::string& lab(const Call& c) { return c.path_param("lab_id"); }
const std::string& node(const Call& c) { return c.path_param("node_id"); }
const std::string& link(const Call& c) { return c.path_param("link_id"); }
const std::string& annotation(const Call& c) { return c.path_param("annotation_id"); }
const std::string& smart_annotation(const Call& c) { return c.path_param("smart_annotation_id"); }
// The default lives here, not in the query spec: a request without the parameter counts as
// operational=true, and only an explicit false turns it off.
bool operational(const Call& c) { return c.query_or("operational", true).get<bool>(); }

// Tag changes have no result to show; the empty Dict goes with the kNoContent reply set in the
// table. Lab id, node id and tag are all strings, so swapping two of them would still compile.
Awaitable<Dict> tag_add(Call& c) {
  co_await c.frontdesk->add_node_tag(c.session, lab(c), node(c), c.path_param("tag"), c.user_id);
  co_return Dict();
}
Awaitable<Dict> tag_remove(Call& c) {
  co_await c.frontdesk->remove_node_tag(c.session, lab(c), node(c), c.path_param("tag"), c.user_id);
  co_return Dict();
}
Awaitable<Dict> find_by_label(Call& c) {
  auto id = co_await c.frontdesk->get_node_by_label(c.session, lab(c), c.path_param("label"), c.user_id);
  // No node with that label is not an error here: the empty optional becomes an empty Dict, which
  // is written as null.
  co_return id ? Dict(*id) : Dict();
}
Awaitable<Dict> find_by_tag(Call& c) {
  // The result is wrapped whole, so the reply is the list itself and not an object around it.
  co_return Dict(co_await c.frontdesk->find_nodes_by_tag(c.session, lab(c), c.path_param("tag"), c.user_id));
}
Awaitable<Dict> resource_pools(Call& c) {
  co_return Dict(co_await c.frontdesk->get_lab_resource_pools(c.session, lab(c), c.user_id));
}

// The mappings' dictionary form, "allowed" telling whether the acting user's pool lets the
// mapped bridge be used, as the lab page shows them.
Dict mapping_dicts(Call& c, const frontdesk::Frontdesk::ConnectorMappings& mappings) {
  // Stays empty when there is no acting user, no database handler, no such user or no resource
  // pool for the user. connector_mapping_dict then gets no list of bridges at all, which is a
  // different input from a pool's own list.
  std::optional<std::vector<std::string>> allowed;
  if (c.user_id && c.frontdesk->db_handler() != nullptr) {
    // The user is looked up once, before the loop, so every mapping of one reply is judged against
    // the same pool.
    auto user = c.frontdesk->db_handler()->get_user_by_id(c.session, *c.user_id);
    if (user && user->resource_pool()) allowed = user->resource_pool()->allowed_bridges();
  }
  // Starts as an array so that a lab without mappings replies with an empty list; a plain Dict()
  // would be null.
  Dict out = Dict::array();
  // Each mapping is dereferenced unchecked, so the Frontdesk must not return null entries.
  for (const auto& m : mappings) out.push_back(orvek_core::controller::connector_mapping_dict(*m, allowed));
  return out;
}
Awaitable<Dict> mappings_get(Call& c) {
  auto mappings = co_await c.frontdesk->get_lab_connector_mappings(c.session, lab(c), c.user_id);
  co_return mapping_dicts(c, mappings);
}
// Replies with the mappings the change itself returned, in the same form as mappings_get, so no
// second read is needed and "allowed" is worked out the same way for both.
Awaitable<Dict> mappings_set(Call& c) {
  auto mappings = co_await c.frontdesk->set_lab_connector_mappings(c.session, lab(c), c.user_id, std::move(c.body));
  co_return mapping_dicts(c, mappings);
}

// The YAML text grows with the lab: the lab is copied here, its text written off the loop.
Awaitable<Dict> download(Call& c) {
  // Everything that needs the session happens in this awaited step, the user's access to the lab
  // included; what follows works on the copy alone.
  auto copy = co_await c.frontdesk->copy_lab_download(c.session, lab(c), c.user_id);
  // The copy is moved into the closure and out again when the text is written, so the function can
  // run only once. It must not capture c or the session, since it runs off the loop.
  c.render = [copy = std::move(copy)]() mutable { return frontdesk::Frontdesk::download_text(std::move(copy)); };
  co_return Dict();
}
// Here, as in the annotation operations below, the user id comes before the lab id; the tag, link
// and mapping operations take the lab first and the user last or near the end.
Awaitable<Dict> page(Call& c) { co_return co_await c.frontdesk->populate_lab_handler(c.session, c.user_id, lab(c)); }

Awaitable<Dict> capture_status(Call& c) {
  co_return co_await c.frontdesk->status_link_capture(c.session, lab(c), link(c), c.user_id);
}
Awaitable<Dict> condition_get(Call& c) {
  co_return co_await c.frontdesk->get_link_condition(c.session, lab(c), link(c), c.user_id, operational(c));
}
// operational(c) reads only the query, so it does not matter that the body is moved in the same
// argument list.
Awaitable<Dict> condition_set(Call& c) {
  co_return co_await c.frontdesk->set_link_condition(c.session, lab(c), link(c), c.user_id, std::move(c.body),
                                                     operational(c));
}
// Takes no operational flag, and its route declares no such parameter, unlike reading and setting
// the condition.
Awaitable<Dict> condition_delete(Call& c) {
  co_await c.frontdesk->delete_link_condition(c.session, lab(c), link(c), c.user_id);
  co_return Dict();
}

Awaitable<Dict> annotations_list(Call& c) { co_return co_await c.frontdesk->list_annotations(c.session, c.user_id, lab(c)); }
Awaitable<Dict> annotation_create(Call& c) {
  co_return co_await c.frontdesk->create_annotation(c.session, c.user_id, lab(c), std::move(c.body));
}
// Lab id and annotation id have the same type, so the compiler would not notice them swapped; the
// lab comes first in each of these operations.
Awaitable<Dict> annotation_get(Call& c) {
  co_return co_await c.frontdesk->get_annotation(c.session, c.user_id, lab(c), annotation(c));
}
Awaitable<Dict> annotation_update(Call& c) {
  co_return co_await c.frontdesk->update_annotation(c.session, c.user_id, lab(c), annotation(c), std::move(c.body));
}
// The result, if there is one, is dropped: the route answers with no content.
Awaitable<Dict> annotation_delete(Call& c) {
  co_await c.frontdesk->delete_annotation(c.session, c.user_id, lab(c), annotation(c));
  co_return Dict();
}
// Smart annotations can be listed, read and updated through these bindings; there is no binding
// that creates or deletes one.
Awaitable<Dict> smart_list(Call& c) {
  co_return co_await c.frontdesk->list_smart_annotations(c.session, c.user_id, lab(c));
}
Awaitable<Dict> smart_get(Call& c) {
  co_return co_await c.frontdesk->get_smart_annotation(c.session, c.user_id, lab(c), smart_annotation(c));
}
Awaitable<Dict> smart_update(Call& c) {
  co_return co_await c.frontdesk->update_smart_annotation(c.session, c.user_id, lab(c), smart_annotation(c),
                                                          std::move(c.body));
}

}  // namespace

// Builds the table that ties each method and path to a binding above. The reply kind has to fit
// what the binding returns: kNoContent goes with those that give an empty Dict, kYamlText with
// download, whose text comes from render.
std::vector<RouteSpec> lab_extra_routes() {
  // Short names keep the rows readable; "delete" is a C++ keyword, hence del and the library's
  // delete_.
  const auto get = http::verb::get, post = http::verb::post, put = http::verb::put, patch = http::verb::patch,
             del = http::verb::delete_;
  // Joined to each suffix, so base + "/annotations" becomes "/api/v0/labs/{lab_id}/annotations".
  // The rights rows below spell such paths out in full and must be changed along with it.
  const std::string base = "/api/v0/labs/{lab_id}";
  // Shared by the GET and the PATCH of a link condition, so both accept the same parameter. It is
  // not marked required, which leaves the absent case to operational().
  const QuerySpec operational_spec = {.name = "operational", .type = QT::kBool};
  // Annotation bodies are a record's handful of fields.
  constexpr std::size_t kAnnotationBodyCap = 64 * 1024;
  // The designated fields must keep the order in which RouteSpec declares them, or the row does
  // not compile. The caps set here come to 65536 bytes for annotation bodies and 16384 for a link
  // condition; connector_mappings sets none and takes the default of RouteSpec.
  return {
      // ---- node tags and lookups
      {.method = put, .path = base + "/nodes/{node_id}/tags/{tag}", .operation = "add_node_tag", .call = tag_add,
       .reply = ReplyKind::kNoContent},
      {.method = del, .path = base + "/nodes/{node_id}/tags/{tag}", .operation = "remove_node_tag",
       .call = tag_remove, .reply = ReplyKind::kNoContent},
      // The node's id as a JSON string, or null.
      {.method = get, .path = base + "/find/node/label/{label}", .operation = "get_node_by_label",
       .call = find_by_label},
      {.method = get, .path = base + "/find_all/node/tag/{tag}", .operation = "find_nodes_by_tag",
       .call = find_by_tag},
      // ---- resource pools, connector mappings, download
      {.method = get, .path = base + "/resource_pools", .operation = "get_lab_resource_pools",
       .call = resource_pools},
      {.method = get, .path = base + "/connector_mappings", .operation = "get_lab_connector_mappings",
       .call = mappings_get},
      {.method = put, .path = base + "/connector_mappings", .operation = "set_lab_connector_mappings",
       .call = mappings_set, .body = BodyKind::kJson, .body_schema = "connector_mappings"},
      {.method = get, .path = base + "/download", .operation = "download_lab", .call = download,
       .reply = ReplyKind::kYamlText},
      // ---- the lab page, capture status, link conditions
      {.method = get, .path = base + "/page", .operation = "populate_lab_handler", .call = page, .large_reply = true},
      {.method = get, .path = base + "/links/{link_id}/capture/status", .operation = "status_link_capture",
       .call = capture_status},
      {.method = get, .path = base + "/links/{link_id}/condition", .operation = "get_link_condition",
       .call = condition_get, .query = {operational_spec}},
      {.method = patch, .path = base + "/links/{link_id}/condition", .operation = "set_link_condition",
       .call = condition_set, .query = {operational_spec}, .body = BodyKind::kJson,
       .body_schema = "link_condition", .body_cap = 16 * 1024},
      {.method = del, .path = base + "/links/{link_id}/condition", .operation = "delete_link_condition",
       .call = condition_delete, .reply = ReplyKind::kNoContent},
      // ---- annotations and smart annotations
      {.method = get, .path = base + "/annotations", .operation = "list_annotations", .call = annotations_list},
      {.method = post, .path = base + "/annotations", .operation = "create_annotation", .call = annotation_create,
       .body = BodyKind::kJson, .body_schema = "annotation_create", .body_cap = kAnnotationBodyCap},
      {.method = get, .path = base + "/annotations/{annotation_id}", .operation = "get_annotation",
       .call = annotation_get},
      {.method = patch, .path = base + "/annotations/{annotation_id}", .operation = "update_annotation",
       .call = annotation_update, .body = BodyKind::kJson, .body_schema = "annotation_update",
       .body_cap = kAnnotationBodyCap},
      {.method = del, .path = base + "/annotations/{annotation_id}", .operation = "delete_annotation",
       .call = annotation_delete, .reply = ReplyKind::kNoContent},
      {.method = get, .path = base + "/smart_annotations", .operation = "list_smart_annotations", .call = smart_list},
      {.method = get, .path = base + "/smart_annotations/{smart_annotation_id}", .operation = "get_smart_annotation",
       .call = smart_get},
      {.method = patch, .path = base + "/smart_annotations/{smart_annotation_id}",
       .operation = "update_smart_annotation", .call = smart_update, .body = BodyKind::kJson,
       .body_schema = "smart_annotation_update", .body_cap = kAnnotationBodyCap},
  };
}

// Together the two lists below cover each route of lab_extra_routes(): 18 in the status table and
// 3 in changing_routes. A new route needs an entry in one of them, in the second if its success
// would alter what other rows rely on.
void add_lab_extra_rights_rows(std::vector<RightsRow>& rows) {
  // Owner, read-only member, read-write member, other user, administrator: reads need ACCESS,
  // changes MODIFY (not the read-only member), the capture status CAPTURE.
  static const PrincipalStatuses statuses[] = {
      {"GET /api/v0/labs/{lab_id}/find/node/label/{label}", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/find_all/node/tag/{tag}", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/resource_pools", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/connector_mappings", 200, 200, 200, 403, 200},
      // An empty list: no mapping changes, the change event is stored all the same.
      {"PUT /api/v0/labs/{lab_id}/connector_mappings", 200, 403, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/download", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/page", 200, 200, 200, 403, 200},
      // The link never started: past the check its capture status is a conflict.
      {"GET /api/v0/labs/{lab_id}/links/{link_id}/capture/status", 409, 403, 409, 403, 409},
      {"GET /api/v0/labs/{lab_id}/links/{link_id}/condition", 200, 200, 200, 403, 200},
      {"PATCH /api/v0/labs/{lab_id}/links/{link_id}/condition", 200, 403, 200, 403, 200},
      {"DELETE /api/v0/labs/{lab_id}/links/{link_id}/condition", 204, 403, 204, 403, 204},
      {"GET /api/v0/labs/{lab_id}/annotations", 200, 200, 200, 403, 200},
      {"POST /api/v0/labs/{lab_id}/annotations", 200, 403, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/annotations/{annotation_id}", 200, 200, 200, 403, 200},
      {"PATCH /api/v0/labs/{lab_id}/annotations/{annotation_id}", 200, 403, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/smart_annotations", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}", 200, 200, 200, 403, 200},
      {"PATCH /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}", 200, 403, 200, 403, 200},
  };
  // Appended before the refusals below, so the rows keep the order of the table.
  for (const auto& s : statuses) add_principal_rows(rows, s);
  // Routes that take the shared node's tags or the shared annotation away: here only the
  // refusals, which must leave everything as it was; their successes run in the lab extra
  // routes test, on what that test makes.
  static const char* const changing_routes[] = {
      "PUT /api/v0/labs/{lab_id}/nodes/{node_id}/tags/{tag}",
      "DELETE /api/v0/labs/{lab_id}/nodes/{node_id}/tags/{tag}",
      "DELETE /api/v0/labs/{lab_id}/annotations/{annotation_id}",
  };
  // Three routes with four refused callers each add 12 rows. The owner, the read-write member and
  // the administrator are left out because they would succeed and so change the shared lab.
  for (const char* route : changing_routes) {
    // Signed-in callers without the MODIFY right get 403: the read-only member can see the lab but
    // not change it, the other user can do neither.
    rows.push_back({route, P::kGroupReadOnly, 403});
    rows.push_back({route, P::kOtherUser, 403});
    // Without a valid token there is no user whose rights could be checked, so the answer is 401,
    // not 403.
    rows.push_back({route, P::kNoToken, 401});
    rows.push_back({route, P::kExpiredToken, 401});
  }
}

}  // namespace service::api
