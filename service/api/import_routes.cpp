// Topology import (a document as JSON or YAML, or a legacy text) and the sample labs. A document
// body is capped before it is read (kTopologyBodyCap) and then read off the loop, within the
// parse gate's memory and the reader's own bounds, so a body made to expand (YAML aliases nested
// in aliases) is refused with 400 after a bounded amount of work, and meanwhile the loop serves
// everyone else.
#include "service/api/import_routes.h"

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/import_export/import_export.h"

namespace service::api {

namespace {

using QT = QuerySpec::Type;

std::optional<std::string> import_title(const Call& c) {
  auto it = c.query.find("title");
  if (it == c.query.end()) return std::nullopt;
  return it->second.get<std::string>();
}

// Read off the loop: a large or hostile document holds up nobody but itself.
Dict read_topology(std::string_view text) {
  namespace ie = orvek_core::common::import_export;
  return ie::link_topology_patch(ie::parse_topology_text(text));
}

// The document stays in the call: the pipeline frees a large one off the loop. The new lab's
// rows are written to the file on the parse pool, where the loop does not wait for the disk.
Awaitable<Dict> import_topology(Call& c) {
  std::optional<boost::asio::any_io_executor> writer;
  if (c.blocking) writer = c.blocking;
  co_return co_await c.frontdesk->import_topology_document(c.session, c.user_id, c.body, import_title(c),
                                                           std::move(writer));
}

Awaitable<Dict> import_legacy_topology(Call& c) {
  co_return co_await c.frontdesk->import_legacy_topology(c.session, c.user_id, std::move(c.text),
                                                         import_title(c).value_or(""));
}

Awaitable<Dict> sample_lab_list(Call& c) { co_return co_await c.frontdesk->get_sample_lab_list(c.session, c.user_id); }

Awaitable<Dict> load_sample_lab(Call& c) {
  co_return co_await c.frontdesk->load_sample_lab(c.session, c.path_param("lab_name"), c.user_id);
}

}  // namespace

std::vector<RouteSpec> import_routes() {
  return {
      {.method = http::verb::post, .path = "/api/v0/import", .operation = "import_topology", .call = import_topology,
       .query = {{.name = "title", .type = QT::kText}}, .body = BodyKind::kText, .body_cap = kTopologyBodyCap, .read_text = read_topology},
      {.method = http::verb::post, .path = "/api/v0/import/legacy", .operation = "import_legacy_topology",
       .call = import_legacy_topology, .query = {{.name = "title", .type = QT::kText, .required = true}},
       .body = BodyKind::kText, .body_cap = kTopologyBodyCap},
      {.method = http::verb::get, .path = "/api/v0/sample/labs", .operation = "get_sample_lab_list",
       .call = sample_lab_list},
      {.method = http::verb::put, .path = "/api/v0/sample/labs/{lab_name}", .operation = "load_sample_lab",
       .call = load_sample_lab, .reply = ReplyKind::kJsonString},
  };
}

void add_import_rights_rows(std::vector<RightsRow>& rows) {
  static const PrincipalStatuses statuses[] = {
      {"POST /api/v0/import", 200, 200, 200, 200, 200},
      // Past the rights check the legacy converter refuses every text: no legacy format yet.
      {"POST /api/v0/import/legacy", 501, 501, 501, 501, 501},
      {"GET /api/v0/sample/labs", 200, 200, 200, 200, 200},
      {"PUT /api/v0/sample/labs/{lab_name}", 200, 200, 200, 200, 200},
  };
  for (const auto& s : statuses) add_principal_rows(rows, s);
}

}  // namespace service::api
