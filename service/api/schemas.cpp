/*
 * Compiles JSON Schema texts once, checks documents against them and turns the validator's list of
 * errors into one short line that names the faulty place. The registry keeps each schema in two
 * forms: valijson's decides pass or fail, and the JSON is walked afterwards to word the message. A
 * failed `check` picks the deepest error, reduces valijson's place notation to plain keys and
 * builds a pointer from them. The parse functions at the end work without the registry and answer
 * bad text with HttpError 400.
 */
#include "service/api/schemas.h"

#include <algorithm>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "orvek_core/node_definitions/schemas.h"
#include "service/api/api_error.h"

namespace service::api {

// Generated from service/api/schemas/*.json at configure time.
const std::map<std::string, std::string>& builtin_schema_texts();

// Defined here so that the header needs no valijson. `schema` does the validating; `json` stays
// beside it because the messages look up types and limits there.
struct SchemaRegistry::Compiled {
  nlohmann::json json;
  valijson::Schema schema;
};

SchemaRegistry::SchemaRegistry(const std::map<std::string, std::string>& texts) {
  for (const auto& [name, text] : texts) {
    auto c = std::make_unique<Compiled>();
    // Both steps share one try, so text that is not JSON and JSON that is no usable schema fail
    // alike, with the schema's name in front. One bad text stops the whole construction.
    try {
      c->json = nlohmann::json::parse(text);
      valijson::SchemaParser parser;
      valijson::adapters::NlohmannJsonAdapter adapter(c->json);
      parser.populateSchema(adapter, c->schema);
    } catch (const std::exception& e) {
      throw std::invalid_argument("schema " + name + ": " + e.what());
    }
    schemas_.emplace(name, std::move(c));
  }
}

// Has to stand where `Compiled` is complete, since destroying the map's unique_ptrs deletes
// objects of that type.
SchemaRegistry::~SchemaRegistry() = default;

namespace {

// A definition body is checked against the definition component's own schema, the one it checks
// every definition with; only an example body is added for the reference.
std::string definition_schema_text(nlohmann::json schema, nlohmann::json example) {
  schema["examples"] = nlohmann::json::array({std::move(example)});
  return schema.dump();
}

std::map<std::string, std::string> all_schema_texts() {
  std::map<std::string, std::string> texts = builtin_schema_texts();
  // Dumping and parsing again gives a plain nlohmann::json whatever JSON type the component
  // returns. In the braces, a list made up of pairs that start with a string becomes an object and
  // other lists become arrays, so `physical` holds ["eth0", "eth1"].
  texts["node_definition"] = definition_schema_text(
      nlohmann::json::parse(orvek_core::node_definitions::get_nd_schema().dump()),
      {{"id", "server"},
       {"general", {{"nature", "server"}, {"read_only", false}}},
       {"ui", {{"label", "Server"}, {"label_prefix", "server-"}, {"icon", "server"}}},
       {"device", {{"interfaces", {{"physical", {"eth0", "eth1"}}}}}},
       {"sim", {{"driver", "server"}, {"domain_driver", "kvm"}, {"ram", 512}, {"boot_disk_size", 8}}}});
  texts["image_definition"] = definition_schema_text(
      nlohmann::json::parse(orvek_core::node_definitions::get_image_def_schema().dump()),
      {{"id", "server-1"},
       {"node_definition_id", "server"},
       {"label", "Server 1"},
       {"disk_image_filename", "server-1.qcow2"},
       {"boot_disk_size", 8}});
  return texts;
}

}  // namespace

const std::map<std::string, std::string>& SchemaRegistry::builtin_texts() {
  static const std::map<std::string, std::string> texts = all_schema_texts();
  return texts;
}

const SchemaRegistry& SchemaRegistry::builtin() {
  // Compiled on the first call and shared from then on; the language makes that first call
  // thread-safe. A schema that does not compile throws from here.
  static const SchemaRegistry registry(builtin_texts());
  return registry;
}

bool SchemaRegistry::has(std::string_view name) const { return schemas_.find(name) != schemas_.end(); }

std::vector<std::string> SchemaRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : schemas_) out.push_back(n);
  return out;
}

// The reference stays good as long as the registry does, as nothing is removed after construction.
const nlohmann::json& SchemaRegistry::schema(std::string_view name) const {
  auto it = schemas_.find(name);
  if (it == schemas_.end()) throw std::out_of_range("no schema " + std::string(name));
  return it->second->json;
}

namespace {

// valijson names a place as {"<root>", "[title]", "[2]"}.
std::vector<std::string> segments(const std::vector<std::string>& context) {
  std::vector<std::string> out;
  for (const auto& part : context) {
    if (part == "<root>") continue;
    // Takes off one pair of brackets, so a key that itself reads "[a]" and arrives as "[[a]]"
    // keeps its own. The size test keeps front() and back() off an empty string.
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']')
      out.push_back(part.substr(1, part.size() - 2));
    else
      out.push_back(part);
  }
  return out;
}

std::string escape_pointer(const std::string& s) {
  std::string out;
  for (char ch : s) {
    // One pass over the characters, so the '~' of an escape is not escaped again: "a/b~c" becomes
    // "a~1b~0c".
    if (ch == '~') out += "~0";
    else if (ch == '/') out += "~1";
    else out += ch;
  }
  return out;
}

// The JSON pointer of the place; the whole document reads "/".
std::string pointer(const std::vector<std::string>& segs) {
  if (segs.empty()) return "/";
  std::string out;
  for (const auto& s : segs) out += "/" + escape_pointer(s);
  return out;
}

// The schema node that governs the place `segs` names (null when none can be told).
const nlohmann::json* schema_at(const nlohmann::json& root, const std::vector<std::string>& segs) {
  const nlohmann::json* node = &root;
  // A declared property comes first, then the schema of array items, then that of undeclared keys.
  // For {"tags", "2"} the walk goes from the root to `properties.tags` and on to its `items`,
  // whatever the index. `$ref` and combinators such as `allOf` are not followed.
  for (const auto& s : segs) {
    if (!node->is_object()) return nullptr;
    if (auto p = node->find("properties"); p != node->end() && p->contains(s)) {
      node = &(*p)[s];
    } else if (auto items = node->find("items"); items != node->end() && items->is_object()) {
      node = &*items;
    } else if (auto ap = node->find("additionalProperties"); ap != node->end() && ap->is_object()) {
      node = &*ap;
    } else {
      return nullptr;
    }
  }
  return node;
}

std::string expected_type(const nlohmann::json* node) {
  if (node == nullptr || !node->contains("type")) return "another type";
  const auto& t = (*node)["type"];
  if (t.is_string()) return t.get<std::string>();
  std::string out;
  // A list of types reads as alternatives: ["string", "null"] gives "string or null".
  for (const auto& one : t) {
    if (!out.empty()) out += " or ";
    out += one.get<std::string>();
  }
  return out;
}

// The quoted name at the end of a valijson message ("... 'name'.").
std::string quoted_tail(const std::string& text) {
  auto end = text.rfind('\'');
  // A quote at 0 has no partner before it, and `end - 1` would wrap round to npos and search the
  // whole string.
  if (end == std::string::npos || end == 0) return {};
  auto begin = text.rfind('\'', end - 1);
  if (begin == std::string::npos) return {};
  return text.substr(begin + 1, end - begin - 1);
}

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Tells the errors apart by valijson's own wording, so these texts must match the library's
// messages. Anything unmatched is passed on with just its final full stop cut.
std::string describe(const nlohmann::json& root, std::vector<std::string> segs, const std::string& text) {
  const nlohmann::json* node = schema_at(root, segs);
  if (starts_with(text, "Value type not permitted")) return pointer(segs) + ": expected " + expected_type(node);
  if (starts_with(text, "Missing required property")) {
    // The error is placed at the object that lacks the key, so the key is added to point at the
    // field: no segments and 'username' give "/username".
    segs.push_back(quoted_tail(text));
    return pointer(segs) + ": required key missing";
  }
  if (starts_with(text, "Object contains a property that could not be validated")) {
    segs.push_back(quoted_tail(text));
    return pointer(segs) + ": unknown key";
  }
  // The limit is read from the schema, not from the message: `maximum` 10 gives "must be at most
  // 10". Without that keyword the library's wording is used below.
  if (node != nullptr) {
    if (text.find("less than") != std::string::npos && node->contains("maximum"))
      return pointer(segs) + ": must be at most " + (*node)["maximum"].dump();
    if (text.find("greater than") != std::string::npos && node->contains("minimum"))
      return pointer(segs) + ": must be at least " + (*node)["minimum"].dump();
  }
  std::string rule = text;
  if (!rule.empty() && rule.back() == '.') rule.pop_back();
  return pointer(segs) + ": " + rule;
}

}  // namespace

std::optional<std::string> SchemaRegistry::check(std::string_view name, const nlohmann::json& doc) const {
  auto it = schemas_.find(name);
  if (it == schemas_.end()) throw std::out_of_range("no schema " + std::string(name));
  // Strong types means no conversion: the string "5" does not pass for a number.
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(doc);
  // Given `results`, valijson goes on collecting errors instead of stopping at the first.
  if (validator.validate(it->second->schema, adapter, &results)) return std::nullopt;
  // The deepest error names the field most precisely; valijson adds a line per enclosing object
  // ("Failed to validate against schema associated with property name ...") after it.
  valijson::ValidationResults::Error error;
  std::vector<std::string> best_segs;
  std::string best_text = "invalid";
  bool first = true;
  // Every key missing from one object is named at once, so that a client fixes them in one go.
  std::vector<std::pair<std::vector<std::string>, std::string>> missing;
  while (results.popError(error)) {
    auto segs = segments(error.context);
    bool wrapper = starts_with(error.description, "Failed to validate against schema");
    // Copies `segs`, so it has to come before the move below.
    if (starts_with(error.description, "Missing required property"))
      missing.emplace_back(segs, quoted_tail(error.description));
    // The first error is taken whatever it is, so there is something to report; a later one must
    // be strictly deeper and no wrapper line. At equal depth the earlier one stays.
    if (first || (!wrapper && segs.size() > best_segs.size())) {
      best_segs = std::move(segs);
      best_text = error.description;
      first = false;
    }
  }
  if (starts_with(best_text, "Missing required property")) {
    std::vector<std::string> keys;
    for (const auto& [segs, key] : missing)
      if (segs == best_segs && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // With `best_segs` {"user"} and the keys name and email the answer is "/user/email,
    // /user/name: required keys missing". A single key goes through `describe` instead.
    if (keys.size() > 1) {
      std::sort(keys.begin(), keys.end());
      std::string text;
      for (const auto& key : keys) {
        auto where = best_segs;
        where.push_back(key);
        text += (text.empty() ? "" : ", ") + pointer(where);
      }
      return text + ": required keys missing";
    }
  }
  return describe(it->second->json, best_segs, best_text);
}

namespace {

template <class Json>
Json parse_with_depth(std::string_view text, int max_depth) {
  typename Json::parser_callback_t guard = [max_depth](int depth, nlohmann::json::parse_event_t event,
                                                       Json&) {
    // The outermost container arrives at depth 0, so `max_depth` counts nested containers: with 1,
    // `[1]` passes and `[[1]]` is refused. Throwing ends the parse there, before the rest is read.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw HttpError(400, "/: nesting deeper than " + std::to_string(max_depth));
    return true;
  };
  // The lexer takes a NUL byte for the end of the input, so a document followed by one and by
  // anything at all would pass; a NUL is never part of a JSON text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    throw HttpError(400, "/: not valid JSON: NUL byte at offset " + std::to_string(nul));
  try {
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number too large for a double ("1e999") is refused as out of range.
    throw HttpError(400, std::string("/: not valid JSON: ") + e.what());
  }
}

}  // namespace

nlohmann::json parse_bounded(std::string_view text, int max_depth) {
  return parse_with_depth<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_bounded_ordered(std::string_view text, int max_depth) {
  return parse_with_depth<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace service::api
