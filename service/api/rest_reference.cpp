#include "service/api/rest_reference.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "service/api/schemas.h"

namespace service::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUuidPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";

// A table cell: pipes would end the cell, line ends the row.
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "| a | b | |": one table row, an empty cell as "| |".
std::string row(std::initializer_list<std::string> cells) {
  std::string out = "|";
  for (const auto& c : cells) out += c.empty() ? " |" : " " + cell(c) + " |";
  return out + "\n";
}

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string bytes_text(std::size_t n) {
  if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return fmt::format("{} MiB", n / (1024 * 1024));
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} bytes", n);
}

std::string auth_text(Auth a) {
  switch (a) {
    case Auth::kNone: return "anybody, no token";
    case Auth::kUser: return "a user's bearer token";
    case Auth::kInternal: return "a daemon of the system (the unix socket, or the compute secret)";
    case Auth::kInternalUser: return "a daemon of the system on the unix socket passing on a user's bearer token";
    case Auth::kInternalSocket: return "a daemon of the system on the controller's unix socket only";
  }
  return "?";
}

std::string reply_text(ReplyKind k) {
  switch (k) {
    case ReplyKind::kJson: return "200 with a JSON document";
    case ReplyKind::kJsonString: return "200 with a JSON string";
    case ReplyKind::kNoContent: return "204, no body";
    case ReplyKind::kJsonText: return "200 with a JSON document";
    case ReplyKind::kYamlText: return "200 with YAML text (`text/yaml`)";
    case ReplyKind::kJsonStream: return "200 with a JSON document, sent in chunks as it is written";
  }
  return "?";
}

std::string query_type_text(const QuerySpec& q) {
  switch (q.type) {
    case QuerySpec::Type::kBool: return "boolean";
    case QuerySpec::Type::kUuid: return "UUID";
    case QuerySpec::Type::kText: return "text";
    case QuerySpec::Type::kInt: {
      const bool low = q.min != std::numeric_limits<std::int64_t>::min();
      const bool high = q.max != std::numeric_limits<std::int64_t>::max();
      if (low && high) return fmt::format("integer, {} to {}", q.min, q.max);
      if (low) return fmt::format("integer, at least {}", q.min);
      if (high) return fmt::format("integer, at most {}", q.max);
      return "integer";
    }
  }
  return "?";
}

std::vector<std::string> path_parameters(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = path.find('{'); at != std::string_view::npos; at = path.find('{', at + 1)) {
    auto end = path.find('}', at);
    if (end == std::string_view::npos) break;
    out.emplace_back(path.substr(at + 1, end - at - 1));
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- schema keys

std::string type_of(const Json& node) {
  if (!node.is_object()) return "any";
  if (auto e = node.find("enum"); e != node.end()) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < e->size(); ++i) out += (i ? ", " : "") + code((*e)[i].dump());
    return out;
  }
  for (const char* alt : {"oneOf", "anyOf"}) {
    if (auto a = node.find(alt); a != node.end() && a->is_array()) {
      std::string out;
      for (const auto& one : *a) out += (out.empty() ? "" : " or ") + type_of(one);
      return out;
    }
  }
  auto t = node.find("type");
  if (t == node.end()) return "any";
  std::vector<std::string> names;
  if (t->is_string()) {
    names.push_back(t->get<std::string>());
  } else {
    for (const auto& one : *t) names.push_back(one.get<std::string>());
  }
  std::string out;
  for (auto& name : names) {
    if (name == "string" && node.value("pattern", "") == kUuidPattern) name = "UUID text";
    if (name == "array") {
      if (auto items = node.find("items"); items != node.end() && items->is_object()) name = "array of " + type_of(*items);
    }
    out += (out.empty() ? "" : " or ") + name;
  }
  return out;
}

// The limits of one value, as a reader checks a body against them.
std::string rules_of(const Json& node) {
  if (!node.is_object()) return "";
  std::vector<std::string> rules;
  // What a value means (its unit, say) where the schema says so.
  if (auto d = node.find("description"); d != node.end() && d->is_string()) rules.push_back(d->get<std::string>());
  auto num = [&](const char* key) -> std::optional<std::string> {
    auto it = node.find(key);
    if (it == node.end()) return std::nullopt;
    return it->dump();
  };
  auto min_len = num("minLength"), max_len = num("maxLength");
  if (min_len && max_len) {
    rules.push_back(*min_len + " to " + *max_len + " characters");
  } else if (max_len) {
    rules.push_back("at most " + *max_len + " characters");
  } else if (min_len) {
    rules.push_back("at least " + *min_len + " characters");
  }
  auto lo = num("minimum"), hi = num("maximum");
  if (lo && hi) {
    rules.push_back("from " + *lo + " to " + *hi);
  } else if (hi) {
    rules.push_back("at most " + *hi);
  } else if (lo) {
    rules.push_back("at least " + *lo);
  }
  if (auto n = num("minItems")) rules.push_back("at least " + *n + " items");
  if (auto n = num("maxItems")) rules.push_back("at most " + *n + " items");
  if (auto n = num("maxProperties")) rules.push_back("at most " + *n + " keys");
  if (auto p = node.find("pattern"); p != node.end() && p->get<std::string>() != kUuidPattern)
    rules.push_back("matches " + code(p->get<std::string>()));
  if (auto d = node.find("default"); d != node.end()) rules.push_back("default " + code(d->dump()));
  if (node.value("additionalProperties", true) == false && node.contains("properties") && node.value("type", "") == "object")
    rules.push_back("no other keys");
  std::string out;
  for (const auto& r : rules) out += (out.empty() ? "" : "; ") + r;
  return out;
}

void key_rows(std::string& out, const Json& object, const std::string& prefix) {
  auto props = object.find("properties");
  if (props == object.end() || !props->is_object()) return;
  std::set<std::string> required;
  if (auto r = object.find("required"); r != object.end())
    for (const auto& k : *r) required.insert(k.get<std::string>());
  for (const auto& [key, node] : props->items()) {
    const std::string name = prefix + key;
    out += row({code(name), type_of(node), required.count(key) ? "yes" : "no", rules_of(node)});
    if (node.is_object() && node.contains("properties")) key_rows(out, node, name + ".");
    if (auto items = node.find("items"); node.is_object() && items != node.end() && items->is_object())
      key_rows(out, *items, name + "[].");
  }
}

// ---- one route

std::string route_section(const RouteSpec& r, const std::vector<RightsRow>& rows,
                          const std::map<std::string, std::string>& schemas) {
  std::string out = "#### " + code(r.key()) + "\n\n";
  if (!r.operation.empty()) out += "Operation " + code(r.operation) + ". ";
  out += "Caller: " + auth_text(r.auth) + ".\n\n";

  std::string params;
  for (const auto& name : path_parameters(r.path))
    params += row({code(name), "path", ends_with(name, "_id") ? "UUID" : "text", "yes", ""});
  for (const auto& q : r.query) {
    params += row({code(q.name), "query", query_type_text(q), q.required ? "yes" : "no",
                   q.fallback.is_null() ? "" : code(q.fallback.dump())});
  }
  if (!params.empty()) out += "| Parameter | In | Type | Required | Default |\n|---|---|---|---|---|\n" + params + "\n";

  switch (r.body) {
    case BodyKind::kNone:
      break;
    case BodyKind::kText:
      out += "Body: text, at most " + bytes_text(r.body_cap) + ".\n\n";
      break;
    case BodyKind::kJson: {
      out += "Body: JSON, schema " + code(r.body_schema);
      auto text = schemas.find(r.body_schema);
      if (text == schemas.end()) {
        out += " (unknown), at most " + bytes_text(r.body_cap) + ".\n\n";
        break;
      }
      const Json schema = Json::parse(text->second);
      if (auto title = schema.find("title"); title != schema.end()) out += " (" + title->get<std::string>() + ")";
      out += ", at most " + bytes_text(r.body_cap) + ".";
      if (schema.value("additionalProperties", true) == false) out += " Keys not listed are refused.";
      out += "\n\n";
      std::string keys;
      key_rows(keys, schema, "");
      if (!keys.empty()) out += "| Key | Type | Required | Rules |\n|---|---|---|---|\n" + keys + "\n";
      if (auto ex = schema.find("examples"); ex != schema.end() && ex->is_array() && !ex->empty())
        out += "Example: " + code(ex->front().dump()) + "\n\n";
      break;
    }
  }

  out += "Reply: " + reply_text(r.reply) + ".\n\n";

  std::string who;
  for (const auto& row : rows) {
    if (row.route != r.key()) continue;
    who += (who.empty() ? "" : ", ") + std::string(to_text(row.principal)) + " " + std::to_string(row.status);
  }
  if (!who.empty()) out += "Answers, as the rights test calls it: " + who + ".\n\n";
  return out;
}

// "/api/v0/labs/{lab_id}/nodes" -> "labs"; internal paths are one group of their own.
std::string group_of(const std::string& path) {
  for (std::string_view prefix : {"/api/v0/", "/api/internal/"}) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  }
  return path;
}

int method_rank(http::verb v) {
  switch (v) {
    case http::verb::get: return 0;
    case http::verb::post: return 1;
    case http::verb::put: return 2;
    case http::verb::patch: return 3;
    case http::verb::delete_: return 4;
    default: return 5;
  }
}

constexpr std::string_view kPreamble = R"(# REST reference of the controller service

<!-- Generated from the route table (service/api/routes.cpp and the *_routes.cpp files beside it)
and the request schemas (service/api/schemas/) by the rest_reference program; do not edit.
Regenerate with: cmake --build --preset test --target rest_reference_doc -->

`controllerd` serves these routes under `http://127.0.0.1:8001` as `scripts/run` starts it. Every
route of this page is generated from the table the service itself routes by, so what is here is
what the service checks.

- **Logging in**: `POST /api/v0/auth_extended` with `{"username": ..., "password": ...}` answers
  a document whose `token` goes into `Authorization: Bearer <token>` on every other call. A
  request without a valid token answers 401 with `WWW-Authenticate: Bearer` (with
  `error="invalid_token"` when a token was sent but is unknown or expired).
- **Errors** answer `{"description": ..., "code": <status>}`: 400 (a body, query or path value
  the route refuses; the description names the field, e.g. `/label: required key missing`), 401,
  403 (the user lacks the right), 404, 405 (with `Allow`), 409 (the element's state forbids it),
  413 (body over the route's cap), 500 (the description carries a request id; details are in the
  service's log only), 501, 503 (no compute host can do it now).
- **Bodies** are checked against the route's schema before anything runs; keys a schema does not
  list are refused. A failed request changes nothing.
- **Path parameters** whose name ends in `_id` are UUIDs (`8-4-4-4-12` hexadecimal text).
- **Resource units**: a resource pool's limits count `cpus` in whole processors, `ram` in MiB and
  `disk_space` in GB. A usage map (`/api/v0/resource_pool_usage`) counts `cpus` in hundredths of
  a processor (a node's processors times its `cpu_limit` percent: a pool of 1 is full at a usage
  of 100), `ram` in MiB and `disk_space` in GB.
- **Query parameters**: booleans are `true`/`false` (`True`/`False` too); a key not given takes
  the default shown, or, where none is shown, leaves the choice to the operation.
- **Who may call** is shown as the status each kind of caller gets in the rights test: the owner
  of a lab, members of groups the lab is shared with read-only or read-write, another user, an
  administrator, a caller without a token or with an expired one, and (internal paths) a caller
  over loopback TCP with nothing more, a daemon on the service's unix socket and a compute host
  presenting the compute secret. On an internal path a user's row is a daemon on the unix socket
  passing that user's token on.
- **Internal paths** (`/api/internal/...`) answer on the service's unix socket (`-internal-socket`,
  mode 0660, group `-internal-socket-group`) and to a peer that sends the compute secret
  (`secrets/compute_secret` of the state directory) as a bearer token. A loopback peer or a
  registered compute host's address alone is refused (403): any account of the host reaches
  loopback. They are for the system's own daemons; those beside the controller ask on the unix
  socket (their `-controller-socket` flag). The SSH service's key checks
  (`/api/internal/sshauth`) answer on the unix socket only.

)";

}  // namespace

std::string rest_reference(const std::vector<RouteSpec>& table, const std::vector<RightsRow>& rows,
                           const std::map<std::string, std::string>& schemas) {
  std::vector<const RouteSpec*> sorted;
  for (const auto& r : table) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const RouteSpec* a, const RouteSpec* b) {
    const bool ai = a->path.rfind("/api/internal/", 0) == 0, bi = b->path.rfind("/api/internal/", 0) == 0;
    if (ai != bi) return bi;
    if (a->path != b->path) return a->path < b->path;
    return method_rank(a->method) < method_rank(b->method);
  });

  std::string out(kPreamble);
  out += "## Routes\n\n| Route | Operation | Caller | Reply |\n|---|---|---|---|\n";
  for (const auto* r : sorted)
    out += row({code(r->key()), r->operation.empty() ? "" : code(r->operation), auth_text(r->auth), reply_text(r->reply)});
  out += "\n";

  std::string section, group;
  for (const auto* r : sorted) {
    const bool internal = r->path.rfind("/api/internal/", 0) == 0;
    const std::string this_section = internal ? "## Internal paths" : "## API";
    if (this_section != section) {
      section = this_section;
      group.clear();
      out += section + "\n\n";
    }
    if (group_of(r->path) != group) {
      group = group_of(r->path);
      out += "### " + group + "\n\n";
    }
    out += route_section(*r, rows, schemas);
  }
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
  return out;
}

std::string rest_reference() { return rest_reference(routes(), rights_rows(), SchemaRegistry::builtin_texts()); }

}  // namespace service::api
