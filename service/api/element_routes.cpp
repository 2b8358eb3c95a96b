// Nodes, interfaces and links under /api/v0/labs/{lab_id}/: each binding hands the path's ids to
// one Frontdesk operation, which checks the lab right with the element id.
#include "service/api/element_routes.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "frontdesk/frontdesk.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/system_admin/user_roles.h"
#include "service/api/api_error.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;
using P = Principal;

// A query flag has three states: absent gives nullopt, otherwise the value true or false. Handlers
// pass the optional on where the operation should be able to tell "not asked" from an explicit
// false. The value must hold a boolean, so `name` has to be one of the kBool parameters in the
// route's query list.
std::optional<bool> optional_flag(const Call& c, std::string_view name) {
  auto it = c.query.find(name);
  if (it == c.query.end()) return std::nullopt;
  return it->second.get<bool>();
}

// Folds an absent flag into false, so it fits only parameters where the two mean the same. Where
// absence means true, as for "operational" in el_node_list, use optional_flag with its own
// value_or.
bool flag(const Call& c, std::string_view name) { return optional_flag(c, name).value_or(false); }

// The names asked for by these four accessors must match the {placeholders} in the paths of
// element_routes(). They hand out references instead of copies, so the call has to outlive the
// operation that is being awaited with them.
const std::string& lab(const Call& c) { return c.path_param("lab_id"); }
const std::string& node(const Call& c) { return c.path_param("node_id"); }
const std::string& iface(const Call& c) { return c.path_param("interface_id"); }
const std::string& link(const Call& c) { return c.path_param("link_id"); }

// The right to change the lab (and, where the path names a node, that the node is one of the
// lab's), before a large body is read; the operation checks it again.
Awaitable<Dict> el_modify_right(Call& c) {
  // Stays empty when the path has no node: on POST .../nodes only the lab right is checked, while
  // on PATCH .../nodes/{node_id} the node id goes along and is checked with the lab.
  std::optional<orvek_core::system_admin::LabElement> element;
  if (c.path.contains("node_id")) element = orvek_core::system_admin::LabElement{"node_id", node(c)};
  // The awaited result is not looked at, so a refusal can stop the request only by being thrown.
  // This step grants nothing that the later operation could rely on.
  co_await c.frontdesk->_user_role_manager()->check_lab_permission(c.session, c.user_id, lab(c),
                                                                   orvek_core::system_admin::LabRoles::MODIFY, element);
  co_return Dict();
}

// Has two ways to answer: without "data" the operation's result is returned as an ordinary
// document; with it the reply comes from c.render_shared and the returned document is empty.
Awaitable<Dict> el_node_list(Call& c) {
  // Records default to their operational part when asked for data.
  const bool operational = optional_flag(c, "operational").value_or(true);
  // Both calls get the same `operational` value, already resolved to true when absent, whereas
  // "exclude_configurations" stays optional so that the operation sees whether it was given.
  if (!flag(c, "data")) {
    co_return co_await c.frontdesk->get_lab_node_list(c.session, lab(c), c.user_id, false, operational,
                                                      optional_flag(c, "exclude_configurations"));
  }
  // A lab's records grow with the lab: taken here once per change of the lab, written off the
  // loop once per list, and every reply is sent from that one text.
  auto records = co_await c.frontdesk->lab_node_records(c.session, lab(c), c.user_id, operational,
                                                       optional_flag(c, "exclude_configurations"));
  // The closure takes over the handle to the records because the string_view it returns points
  // into text they own. The view is good only while those records live, so the handle must not be
  // left behind in this coroutine's frame, which ends before the reply is rendered.
  c.render_shared = [records = std::move(records)]() -> std::string_view { return records->text(json_reply_text); };
  co_return Dict();
}
// "simplified" falls back to false here, while the other two flags travel as optionals:
// ?operational=false and no "operational" at all reach the operation as different arguments.
Awaitable<Dict> el_node_get(Call& c) {
  co_return co_await c.frontdesk->get_lab_node_json(c.session, lab(c), node(c), c.user_id, flag(c, "simplified"),
                                                    optional_flag(c, "operational"),
                                                    optional_flag(c, "exclude_configurations"));
}
Awaitable<Dict> el_node_state(Call& c) {
  co_return co_await c.frontdesk->get_lab_node_info(c.session, lab(c), node(c), c.user_id);
}
// As in el_node_get, only "data" has a default; an absent "operational" is left for the operation
// to interpret.
Awaitable<Dict> el_node_interfaces(Call& c) {
  co_return co_await c.frontdesk->get_node_interfaces(c.session, lab(c), node(c), c.user_id, flag(c, "data"),
                                                      optional_flag(c, "operational"));
}
Awaitable<Dict> el_node_layer3(Call& c) {
  co_return co_await c.frontdesk->get_lab_node_layer3_addresses(c.session, lab(c), node(c), c.user_id);
}
Awaitable<Dict> el_lab_layer3(Call& c) {
  co_return co_await c.frontdesk->get_lab_layer3_addresses(c.session, lab(c), c.user_id);
}
// Start, stop and wipe return the operation's result although their routes are kNoContent.
// Replacing it with an empty Dict, as the handlers that only change something do, would lose the
// "not allocated" answer.
Awaitable<Dict> el_node_start(Call& c) { co_return co_await c.frontdesk->start_node(c.session, lab(c), node(c), c.user_id); }
Awaitable<Dict> el_node_stop(Call& c) { co_return co_await c.frontdesk->stop_node(c.session, lab(c), node(c), c.user_id); }
Awaitable<Dict> el_node_wipe(Call& c) { co_return co_await c.frontdesk->wipe_node(c.session, lab(c), node(c), c.user_id); }
// The body can be large, so its route runs el_modify_right before the body is read. By the time
// this handler runs, c.body holds the parsed JSON document.
Awaitable<Dict> el_node_patch(Call& c) {
  co_await c.frontdesk->set_lab_node_data(c.session, lab(c), node(c), c.body, c.user_id);
  co_return Dict();
}
// This route's body kind is kText, so the configuration is taken from c.text as it stands and not
// from c.body, which the JSON routes use.
Awaitable<Dict> el_node_config(Call& c) {
  co_await c.frontdesk->set_lab_node_config(c.session, lab(c), node(c), c.text, c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_node_image_definition(Call& c) {
  std::optional<std::string> id;
  // A JSON string becomes the id. Another JSON value, such as null, leaves `id` empty, and the
  // operation is still called with nullopt. Which values get this far is up to the
  // "node_image_definition" schema.
  if (c.body.is_string()) id = c.body.get<std::string>();
  co_await c.frontdesk->set_lab_node_image_definition(c.session, lab(c), node(c), id, c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_node_delete(Call& c) {
  co_await c.frontdesk->remove_lab_node(c.session, lab(c), node(c), c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_iface_get(Call& c) {
  co_return co_await c.frontdesk->get_interface_info(c.session, lab(c), iface(c), c.user_id,
                                                     optional_flag(c, "operational"));
}
Awaitable<Dict> el_iface_state(Call& c) {
  co_return co_await c.frontdesk->get_lab_interface_info(c.session, lab(c), iface(c), c.user_id);
}
// Like the node handlers, interface start and stop pass the operation's result on, so that a
// non-null one can still be written by their kNoContent routes.
Awaitable<Dict> el_iface_start(Call& c) {
  co_return co_await c.frontdesk->start_lab_interface(c.session, lab(c), iface(c), c.user_id);
}
Awaitable<Dict> el_iface_stop(Call& c) {
  co_return co_await c.frontdesk->stop_lab_interface(c.session, lab(c), iface(c), c.user_id);
}
Awaitable<Dict> el_iface_delete(Call& c) {
  co_await c.frontdesk->remove_lab_interface(c.session, lab(c), iface(c), c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_link_list(Call& c) {
  co_return co_await c.frontdesk->get_lab_links(c.session, lab(c), c.user_id, flag(c, "data"));
}
Awaitable<Dict> el_link_get(Call& c) {
  co_return co_await c.frontdesk->get_lab_link_json(c.session, lab(c), link(c), c.user_id, flag(c, "simplified"));
}
// Unlike the node and interface handlers, link start and stop wait for the operation and then
// return an empty document, so a successful call has no result to report.
Awaitable<Dict> el_link_start(Call& c) {
  co_await c.frontdesk->start_lab_link(c.session, lab(c), link(c), c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_link_stop(Call& c) {
  co_await c.frontdesk->stop_lab_link(c.session, lab(c), link(c), c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_link_patch(Call& c) {
  co_await c.frontdesk->set_lab_link_data(c.session, lab(c), link(c), c.body, c.user_id);
  co_return Dict();
}
Awaitable<Dict> el_link_delete(Call& c) {
  co_await c.frontdesk->remove_lab_link(c.session, lab(c), link(c), c.user_id);
  co_return Dict();
}

// With "slot": the interfaces of slots 0 to that one (created where missing), as a list;
// without: one new interface in the next free slot.
Awaitable<Dict> el_iface_create(Call& c) {
  // The node comes from the body here, not from the path, so the `node` accessor cannot be used.
  // `at` throws when the key is missing instead of yielding an empty id.
  const std::string node_id = c.body.at("node").get<std::string>();
  // The presence of the key alone picks the branch, not its value, so "slot" must hold an integer
  // whenever it is given. With "slot": 3 the request covers slots 0, 1, 2 and 3, and the reply is
  // a list.
  if (auto slot = c.body.find("slot"); slot != c.body.end()) {
    Dict data = Dict::object();
    // Copied as it is, whatever its JSON type: {"slot": 3, "mac_address": null} passes on
    // {"mac_address": null}, and a body without the key passes on an empty object.
    if (auto it = c.body.find("mac_address"); it != c.body.end()) data["mac_address"] = *it;
    co_return co_await c.frontdesk->create_lab_interface_up_to_slot(c.session, lab(c), node_id,
                                                                    slot->get<std::int64_t>(), c.user_id, data);
  }
  std::optional<std::string> mac;
  // Without a slot only a string counts as an address: a missing key and an explicit null both
  // leave `mac` empty, so this branch does not tell them apart.
  if (auto it = c.body.find("mac_address"); it != c.body.end() && it->is_string()) mac = it->get<std::string>();
  co_return co_await c.frontdesk->create_lab_interface(c.session, lab(c), node_id, c.user_id, mac);
}
// The operation's result is the reply, so the route keeps the default reply kind and answers 200,
// where the node and link patches answer with no content on success.
Awaitable<Dict> el_iface_patch(Call& c) {
  co_return co_await c.frontdesk->set_lab_interface_data(c.session, lab(c), iface(c), c.body, c.user_id);
}
// "populate_interfaces" comes from the query and not from the body, so it is not part of what the
// "node_create" schema describes.
Awaitable<Dict> el_node_create(Call& c) {
  co_return co_await c.frontdesk->create_lab_node(c.session, lab(c), c.body, c.user_id,
                                                  flag(c, "populate_interfaces"));
}
// The three convergence handlers wrap the operation's own result in a Dict, since a route handler
// has to return a document.
Awaitable<Dict> el_lab_converged(Call& c) {
  co_return Dict(co_await c.frontdesk->converged_lab_handler(c.session, lab(c), c.user_id));
}
Awaitable<Dict> el_node_converged(Call& c) {
  co_return Dict(co_await c.frontdesk->converged_node_handler(c.session, lab(c), node(c), c.user_id));
}
Awaitable<Dict> el_link_converged(Call& c) {
  co_return Dict(co_await c.frontdesk->converged_link_handler(c.session, lab(c), link(c), c.user_id));
}
// Being allowed to extract is not enough: for a node that never booted the controller refuses, and
// the rights rows below expect 409 from every principal who holds the right.
Awaitable<Dict> el_node_extract(Call& c) {
  co_return Dict(co_await c.frontdesk->extract_node_config(c.session, lab(c), node(c), c.user_id));
}
// The path has no lab id, so there is no lab right to check and the operation receives only the
// user and the two optional flags.
Awaitable<Dict> el_all_nodes(Call& c) {
  co_return co_await c.frontdesk->get_node_list(c.session, c.user_id, optional_flag(c, "operational"),
                                               optional_flag(c, "exclude_configurations"));
}
// The operation writes the reply itself through c.write, which is why the route is a kJsonStream
// and the document returned here is empty.
Awaitable<Dict> el_lab_events(Call& c) {
  co_await c.frontdesk->lab_events_text(c.session, lab(c), c.user_id, c.write);
  co_return Dict();
}
Awaitable<Dict> el_lab_metadata(Call& c) {
  // Keeps a missing key apart from an empty text: {"title": ""} gives an empty title, with nullopt
  // for notes and description. A key that is present must hold a string.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (auto it = c.body.find(key); it != c.body.end()) return it->get<std::string>();
    return std::nullopt;
  };
  co_await c.frontdesk->save_lab_metadata(c.session, lab(c), c.user_id, text("notes"), text("title"),
                                          text("description"));
  co_return Dict();
}

// The terminal server's name ends up in a document the test framework connects by: a host
// name (letters, digits, hyphens; dot-separated labels) or an IPv4 or IPv6 address, nothing
// else.
bool testbed_host_valid(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form. An empty host is refused here,
  // before either of the two tests below.
  if (host.empty() || host.size() > 253) return false;
  boost::system::error_code ec;
  // The overload with an error code reports text that is no address without throwing, as that is
  // the normal case for a host name. Addresses have to be tried first: an IPv6 one contains
  // colons, which the label check below would refuse.
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  std::size_t label_start = 0;
  // Runs one step past the last character so that the end of the text closes the final label just
  // as a dot does. For "lab-1.example" the label "lab-1" is checked at i = 5 and "example" at i =
  // 13. The end test has to come before host[i] is read.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::string_view label = host.substr(label_start, i - label_start);
      // 63 is the DNS limit for one label. The empty test refuses a leading, doubled or trailing
      // dot: in "a..b" the second dot, at i = 2, closes a label that starts at 2 and has length 0.
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      label_start = i + 1;
      continue;
    }
    const char ch = host[i];
    // Spelled out as ASCII ranges, so the result does not depend on the locale, and bytes of
    // non-ASCII letters are refused, as are underscores and spaces. An internationalised name must
    // therefore arrive in its ASCII form.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The SSH service (the console server) runs on the controller host and listens on the SSH
// port unless told otherwise.
constexpr int kTestbedDefaultPort = 22;

std::string testbed_default_host() {
  // The buffer is zeroed and gethostname is told of one byte less than its size. The last byte
  // thus stays zero and the name is terminated even if it had to be cut.
  char name[256] = {};
  // A failed call and an empty name are treated alike, so the caller always gets a non-empty host.
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

Awaitable<Dict> el_lab_testbed(Call& c) {
  std::string host;
  // Only a missing parameter selects the controller's own name. One that is given but malformed,
  // an empty one included, is answered with 400 and not silently replaced by the default.
  if (auto it = c.query.find("hostname"); it != c.query.end()) {
    host = it->second.get<std::string>();
    if (!testbed_host_valid(host)) throw HttpError(400, "query hostname: expected a host name or an IP address");
  } else {
    host = testbed_default_host();
  }
  // The JSON integer is read as 64 bits and then narrowed. The route declares the range 1 to 65535
  // for this parameter, which fits an int; widening that range would call for another look at this
  // cast.
  const int port = static_cast<int>(c.query_or("port", kTestbedDefaultPort).get<std::int64_t>());
  co_return Dict(co_await c.frontdesk->get_qatra_testbed(c.session, lab(c), c.user_id, std::move(host), port));
}
Awaitable<Dict> el_link_create(Call& c) {
  // Both interface ids come from the body, and `at` throws if either is missing. Only the lab is
  // named by the path.
  co_return co_await c.frontdesk->create_lab_link(c.session, lab(c), c.body.at("src_int").get<std::string>(),
                                                  c.body.at("dst_int").get<std::string>(), c.user_id);
}

// Leaving out `fallback` declares a flag without a default, which suits the handlers that pass
// optional_flag on unchanged. Where a default is given, the handler applies the same one itself
// (true for "operational" in el_node_list, false wherever `flag` is used), so change both
// together.
QuerySpec bool_query(const char* name, Dict fallback = {}) {
  return {.name = name, .type = QT::kBool, .fallback = std::move(fallback)};
}

}  // namespace

// Each entry ties a method and path to a handler, and the two must agree: the path has to contain
// the placeholders the handler reads, `query` the flags it looks up, and `body` has to be kText
// for c.text or kJson for c.body. The three entries with kTopologyBodyCap also set el_modify_right
// as before_body, so a new route with a large body should do the same.
std::vector<RouteSpec> element_routes() {
  // Prefix of the routes that belong to one lab. The list of nodes across labs is the exception
  // and spells out its own path.
  const std::string base = "/api/v0/labs/{lab_id}";
  const auto get = http::verb::get, put = http::verb::put, patch = http::verb::patch, del = http::verb::delete_;
  // Start, stop and wipe answer 204, or 200 with the JSON string "not allocated" when the
  // element's compute host is gone (the pipeline writes a non-null result of a 204 route).
  return {
      {.method = get, .path = base + "/nodes", .operation = "get_lab_node_list", .call = el_node_list,
       .query = {bool_query("data", false), bool_query("operational", true), bool_query("exclude_configurations")},
       .large_reply = true},
      {.method = get, .path = base + "/nodes/{node_id}", .operation = "get_lab_node_json", .call = el_node_get,
       .query = {bool_query("simplified", false), bool_query("operational"), bool_query("exclude_configurations")}},
      {.method = patch, .path = base + "/nodes/{node_id}", .operation = "set_lab_node_data", .call = el_node_patch,
       .body = BodyKind::kJson, .body_schema = "node_update", .reply = ReplyKind::kNoContent,
       .body_cap = kTopologyBodyCap, .before_body = el_modify_right},
      {.method = del, .path = base + "/nodes/{node_id}", .operation = "remove_lab_node", .call = el_node_delete,
       .reply = ReplyKind::kNoContent},
      {.method = get, .path = base + "/nodes/{node_id}/state", .operation = "get_lab_node_info",
       .call = el_node_state},
      {.method = put, .path = base + "/nodes/{node_id}/state/start", .operation = "start_node",
       .call = el_node_start, .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/nodes/{node_id}/state/stop", .operation = "stop_node", .call = el_node_stop,
       .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/nodes/{node_id}/wipe_disks", .operation = "wipe_node", .call = el_node_wipe,
       .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/nodes/{node_id}/config", .operation = "set_lab_node_config",
       .call = el_node_config, .body = BodyKind::kText, .reply = ReplyKind::kNoContent,
       .body_cap = kTopologyBodyCap, .before_body = el_modify_right},
      {.method = put, .path = base + "/nodes/{node_id}/image_definition",
       .operation = "set_lab_node_image_definition", .call = el_node_image_definition, .body = BodyKind::kJson,
       .body_schema = "node_image_definition", .reply = ReplyKind::kNoContent, .body_cap = 4 * 1024},
      {.method = get, .path = base + "/nodes/{node_id}/layer3_addresses",
       .operation = "get_lab_node_layer3_addresses", .call = el_node_layer3},
      {.method = get, .path = base + "/nodes/{node_id}/interfaces", .operation = "get_node_interfaces",
       .call = el_node_interfaces, .query = {bool_query("data", false), bool_query("operational")}},
      {.method = get, .path = base + "/layer3_addresses", .operation = "get_lab_layer3_addresses",
       .call = el_lab_layer3},
      {.method = get, .path = base + "/interfaces/{interface_id}", .operation = "get_interface_info",
       .call = el_iface_get, .query = {bool_query("operational")}},
      {.method = del, .path = base + "/interfaces/{interface_id}", .operation = "remove_lab_interface",
       .call = el_iface_delete, .reply = ReplyKind::kNoContent},
      {.method = get, .path = base + "/interfaces/{interface_id}/state", .operation = "get_lab_interface_info",
       .call = el_iface_state},
      {.method = put, .path = base + "/interfaces/{interface_id}/state/start", .operation = "start_lab_interface",
       .call = el_iface_start, .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/interfaces/{interface_id}/state/stop", .operation = "stop_lab_interface",
       .call = el_iface_stop, .reply = ReplyKind::kNoContent},
      {.method = http::verb::post, .path = base + "/interfaces", .operation = "create_lab_interface",
       .call = el_iface_create, .body = BodyKind::kJson, .body_schema = "interface_create"},
      {.method = http::verb::post, .path = base + "/links", .operation = "create_lab_link", .call = el_link_create,
       .body = BodyKind::kJson, .body_schema = "link_create"},
      {.method = get, .path = base + "/links", .operation = "get_lab_links", .call = el_link_list,
       .query = {bool_query("data", false)}, .large_reply = true},
      {.method = get, .path = base + "/links/{link_id}", .operation = "get_lab_link_json", .call = el_link_get,
       .query = {bool_query("simplified", false)}},
      {.method = patch, .path = base + "/links/{link_id}", .operation = "set_lab_link_data", .call = el_link_patch,
       .body = BodyKind::kJson, .body_schema = "link_update", .reply = ReplyKind::kNoContent},
      {.method = del, .path = base + "/links/{link_id}", .operation = "remove_lab_link", .call = el_link_delete,
       .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/links/{link_id}/state/start", .operation = "start_lab_link",
       .call = el_link_start, .reply = ReplyKind::kNoContent},
      {.method = put, .path = base + "/links/{link_id}/state/stop", .operation = "stop_lab_link",
       .call = el_link_stop, .reply = ReplyKind::kNoContent},
      // ---- node creation, interface edits, convergence, extraction, events, metadata, testbed
      {.method = http::verb::post, .path = base + "/nodes", .operation = "create_lab_node", .call = el_node_create,
       .query = {bool_query("populate_interfaces", false)}, .body = BodyKind::kJson, .body_schema = "node_create",
       .body_cap = kTopologyBodyCap, .before_body = el_modify_right},
      {.method = patch, .path = base + "/interfaces/{interface_id}", .operation = "set_lab_interface_data",
       .call = el_iface_patch, .body = BodyKind::kJson, .body_schema = "interface_update"},
      {.method = get, .path = base + "/check_if_converged", .operation = "converged_lab_handler",
       .call = el_lab_converged},
      {.method = get, .path = base + "/nodes/{node_id}/check_if_converged", .operation = "converged_node_handler",
       .call = el_node_converged},
      {.method = get, .path = base + "/links/{link_id}/check_if_converged", .operation = "converged_link_handler",
       .call = el_link_converged},
      {.method = put, .path = base + "/nodes/{node_id}/extract_configuration", .operation = "extract_node_config",
       .call = el_node_extract},
      {.method = get, .path = "/api/v0/nodes", .operation = "get_node_list", .call = el_all_nodes,
       .query = {bool_query("operational"), bool_query("exclude_configurations")}},
      {.method = get, .path = base + "/events", .operation = "get_lab_events", .call = el_lab_events,
       .reply = ReplyKind::kJsonStream},
      {.method = patch, .path = base + "/metadata", .operation = "save_lab_metadata", .call = el_lab_metadata,
       .body = BodyKind::kJson, .body_schema = "lab_metadata", .reply = ReplyKind::kNoContent},
      {.method = get, .path = base + "/testbed", .operation = "get_qatra_testbed", .call = el_lab_testbed,
       .query = {{.name = "hostname", .type = QT::kText},
                 {.name = "port", .type = QT::kInt, .min = 1, .max = 65535, .fallback = kTestbedDefaultPort}},
       .reply = ReplyKind::kYamlText},
  };
}

// Appends the expected status of each listed route for each kind of caller. A route is named by
// its method and full path, written out by hand, so a path changed in element_routes() has to be
// changed here too.
void add_element_rights_rows(std::vector<RightsRow>& rows) {
  // By what each principal gets: owner, read-only member, read-write member, other user,
  // administrator; no token and an expired token always get 401. Reads need ACCESS, start/stop
  // SIMULATE, edits and removal MODIFY (owner, read-write member, administrator).
  static const PrincipalStatuses element_routes_rows[] = {
      {"GET /api/v0/labs/{lab_id}/nodes", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/state", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/interfaces", 200, 200, 200, 403, 200},
      // No connector host is registered: the compute host lookup fails (ComputeNotFound).
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/layer3_addresses", 404, 404, 404, 403, 404},
      {"GET /api/v0/labs/{lab_id}/layer3_addresses", 404, 404, 404, 403, 404},
      {"GET /api/v0/labs/{lab_id}/interfaces/{interface_id}", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/interfaces/{interface_id}/state", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/links", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/links/{link_id}", 200, 200, 200, 403, 200},
      // Stopping a node or interface that never ran changes nothing and succeeds.
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/state/stop", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/interfaces/{interface_id}/state/stop", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/links/{link_id}/state/stop", 204, 403, 204, 403, 204},
      {"PATCH /api/v0/labs/{lab_id}/nodes/{node_id}", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/config", 204, 403, 204, 403, 204},
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/image_definition", 204, 403, 204, 403, 204},
      {"PATCH /api/v0/labs/{lab_id}/links/{link_id}", 501, 403, 501, 403, 501},
      // Node creation's neighbours: reads need ACCESS, interface data and metadata MODIFY.
      {"GET /api/v0/labs/{lab_id}/check_if_converged", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/nodes/{node_id}/check_if_converged", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/links/{link_id}/check_if_converged", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/events", 200, 200, 200, 403, 200},
      {"GET /api/v0/labs/{lab_id}/testbed", 200, 200, 200, 403, 200},
      {"PATCH /api/v0/labs/{lab_id}/interfaces/{interface_id}", 200, 403, 200, 403, 200},
      {"PATCH /api/v0/labs/{lab_id}/metadata", 204, 403, 204, 403, 204},
      // The node never booted: the right is granted and the controller refuses (409).
      {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/extract_configuration", 409, 403, 409, 403, 409},
      // Every node of the system: the DIAGNOSTICS right of administrators, whatever labs a
      // user may reach.
      {"GET /api/v0/nodes", 403, 403, 403, 403, 200},
  };
  // These requests may succeed on the shared lab, so the table holds only routes that leave its
  // nodes, interfaces and links in existence for the rows that follow.
  for (const auto& u : element_routes_rows) add_principal_rows(rows, u);
  // Routes that start or remove the shared elements: here only the refusals, which must leave
  // everything as it was; their successes run on elements of their own (element routes test).
  static const char* const changing_routes[] = {
      "PUT /api/v0/labs/{lab_id}/nodes/{node_id}/state/start",
      "PUT /api/v0/labs/{lab_id}/nodes/{node_id}/wipe_disks",
      "PUT /api/v0/labs/{lab_id}/interfaces/{interface_id}/state/start",
      "PUT /api/v0/labs/{lab_id}/links/{link_id}/state/start",
      "DELETE /api/v0/labs/{lab_id}/nodes/{node_id}",
      "DELETE /api/v0/labs/{lab_id}/interfaces/{interface_id}",
      "DELETE /api/v0/labs/{lab_id}/links/{link_id}",
      "POST /api/v0/labs/{lab_id}/interfaces",
      "POST /api/v0/labs/{lab_id}/links",
      "POST /api/v0/labs/{lab_id}/nodes",
  };
  // Adds four rows per route, 40 for the ten routes. The owner, the read-write member and the
  // administrator are left out because their requests would pass the right check and act on the
  // shared elements. A known user without the right gets 403, a caller without a valid token 401.
  for (const char* route : changing_routes) {
    rows.push_back({route, P::kGroupReadOnly, 403});
    rows.push_back({route, P::kOtherUser, 403});
    rows.push_back({route, P::kNoToken, 401});
    rows.push_back({route, P::kExpiredToken, 401});
  }
}

}  // namespace service::api
