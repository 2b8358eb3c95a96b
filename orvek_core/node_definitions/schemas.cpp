/*
 * Builds the two schema documents in code, compiles them on first use, and checks definitions
 * against the compiled form. The builder functions return plain JSON, which CompiledSchema keeps
 * beside the valijson schema made from it, so what is served and what is enforced come from one
 * source. A check turns the definition into plain JSON, runs the validator, and reduces its queue
 * of errors to the single one that lies deepest. Rules that compare two fields are not expressed
 * here.
 */
#include "orvek_core/node_definitions/schemas.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <exception>
#include <memory>

namespace orvek_core::node_definitions {

namespace {

// Ids and file names: a letter or digit first, then letters, digits, "_", "-" and "."; never a
// path. The same rule keeps definition files inside their folder.
constexpr const char* kIdPattern = "^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$";
// Differs from the id rule by also allowing "+" and by a limit of 128 characters instead of 64.
// With no slash in the set and no dot in front, "vrouter-1.0.qcow2" passes while "../etc/passwd"
// does not.
constexpr const char* kFilePattern = "^[A-Za-z0-9][A-Za-z0-9_.+-]{0,127}$";

// Gives an integer field that may also be null. The bounds apply to numbers only, so null passes
// whatever they are: optional_int(1, 128) takes null, 1 and 128, and refuses 0 and 129. Without a
// maximum the upper end is open.
nlohmann::json optional_int(std::int64_t minimum, std::optional<std::int64_t> maximum = {}) {
  // nlohmann reads a brace list as an object only when each element is a pair that starts with a
  // string. So the inner list of two plain strings becomes an array, and the outer one an object.
  // The larger literals below depend on the same rule.
  nlohmann::json j = {{"type", {"integer", "null"}}, {"minimum", minimum}};
  if (maximum) j["maximum"] = *maximum;
  return j;
}

nlohmann::json inheritable_flags() {
  nlohmann::json props = nlohmann::json::object();
  // These names must stay in step with the integer fields under "sim" and with those at the top
  // level of an image definition. Because unknown keys are refused, a property added there but not
  // here could not be given a flag.
  for (const char* name : {"ram", "cpus", "cpu_limit", "data_volume", "boot_disk_size"})
    props[name] = {{"type", "boolean"}};
  return {{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
}

// Shared by both schemas, so an image definition can carry the same test-automation keys as its
// node definition. No key is required, which lets either side give only some of them.
nlohmann::json testbed_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"use_in_testbed", {{"type", "boolean"}}},
            {"os", {{"type", "string"}}},
            {"device_type", {{"type", "string"}}},
            {"model", {{"type", "string"}}},
            {"series", {{"type", "string"}}},
            {"username", {{"type", "string"}}},
            {"password", {{"type", "string"}}}}}};
}

// The fixed sections refuse unknown keys, so a misspelt name is reported instead of being ignored;
// "parameters" is the exception and takes any object. Nothing here relates one field to another: a
// min_count of 5 with two physical labels passes this schema.
nlohmann::json build_nd_schema() {
  // Only the name is required, so a file entry may leave out its content and its editable flag.
  // The file entries of an image definition are stricter and need both name and content.
  nlohmann::json file = {
      {"type", "object"},
      {"required", {"name"}},
      {"additionalProperties", false},
      {"properties",
       {{"name", {{"type", "string"}, {"pattern", kFilePattern}}},
        {"editable", {{"type", "boolean"}}},
        {"content", {{"type", "string"}}}}}};
  return {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "Node definition"},
      {"type", "object"},
      {"required", {"id", "general", "ui", "device", "sim"}},
      {"additionalProperties", false},
      {"properties",
       {{"id", {{"type", "string"}, {"pattern", kIdPattern}}},
        {"general",
         {{"type", "object"},
          {"required", {"nature"}},
          {"additionalProperties", false},
          {"properties",
           {{"description", {{"type", "string"}}},
            {"nature",
             {{"enum",
               {"router", "switch", "server", "host", "firewall", "cloud",
                "external_connector", "unmanaged_switch"}}}},
            {"read_only", {{"type", "boolean"}}}}}}},
        {"ui",
         {{"type", "object"},
          {"required", {"label", "label_prefix", "icon"}},
          {"additionalProperties", false},
          {"properties",
           {{"label", {{"type", "string"}, {"minLength", 1}}},
            {"label_prefix", {{"type", "string"}}},
            {"icon",
             {{"enum",
               {"router", "switch", "server", "host", "firewall", "cloud", "connector",
                "hub"}}}},
            {"visible", {{"type", "boolean"}}},
            {"description", {{"type", "string"}}},
            {"group", {{"type", "string"}}}}}}},
        {"device",
         {{"type", "object"},
          {"required", {"interfaces"}},
          {"additionalProperties", false},
          {"properties",
           {{"interfaces",
             {{"type", "object"},
              {"required", {"physical"}},
              {"additionalProperties", false},
              {"properties",
               {{"physical",
                 {{"type", "array"},
                  {"items", {{"type", "string"}, {"minLength", 1}}},
                  {"uniqueItems", true}}},
                {"has_loopback_zero", {{"type", "boolean"}}},
                {"loopback_zero_id", {{"type", "string"}, {"minLength", 1}}},
                {"default_count", {{"type", "integer"}, {"minimum", 0}}},
                {"min_count", {{"type", "integer"}, {"minimum", 0}}},
                {"serial_ports", {{"type", "integer"}, {"minimum", 0}, {"maximum", 4}}},
                {"allow_custom_mac", {{"type", "boolean"}}}}}}}}}}},
        {"sim",
         {{"type", "object"},
          {"required", {"driver", "domain_driver"}},
          {"additionalProperties", false},
          {"properties",
           {{"driver", {{"type", "string"}, {"minLength", 1}}},
            {"domain_driver", {{"enum", {"kvm", "lxc", "jev", "none"}}}},
            {"ram", optional_int(1)},
            {"cpus", optional_int(1, 128)},
            {"cpu_limit", optional_int(20, 100)},
            {"data_volume", optional_int(0)},
            {"boot_disk_size", optional_int(0)},
            {"video", {{"type", "boolean"}}}}}}},
        {"boot",
         {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"timeout", {{"type", "integer"}, {"minimum", 1}}},
            {"completed",
             {{"type", "array"}, {"items", {{"type", "string"}, {"minLength", 1}}}}}}}}},
        {"inherited",
         {{"type", "object"},
          {"additionalProperties", false},
          {"properties", {{"ui", inheritable_flags()}, {"image", inheritable_flags()}}}}},
        {"configuration",
         {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"provisioning",
             {{"type", "object"},
              {"required", {"files"}},
              {"additionalProperties", false},
              {"properties",
               {{"files", {{"type", "array"}, {"minItems", 1}, {"items", file}}}}}}},
            {"extraction", {{"type", "boolean"}}}}}}},
        {"parameters", {{"type", "object"}}},
        {"testbed", testbed_schema()},
        {"default_image_definition", {{"type", {"string", "null"}}, {"pattern", kIdPattern}}}}}};
}

// Resource values sit at the top level here, not under a "sim" section. The "configuration" value
// may be a text, a list or null; "items" is applied to lists only, so a plain text is not held to
// the name and content rule.
nlohmann::json build_image_def_schema() {
  // Null means no such disk. The pattern is tested on strings only, so it does not get in the way
  // of null.
  nlohmann::json file_name = {{"type", {"string", "null"}}, {"pattern", kFilePattern}};
  return {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "Image definition"},
      {"type", "object"},
      {"required", {"id", "node_definition_id", "label"}},
      {"additionalProperties", false},
      {"properties",
       {{"id", {{"type", "string"}, {"pattern", kIdPattern}}},
        {"node_definition_id", {{"type", "string"}, {"pattern", kIdPattern}}},
        {"label", {{"type", "string"}, {"minLength", 1}}},
        {"description", {{"type", "string"}}},
        {"read_only", {{"type", "boolean"}}},
        {"disk_subfolder", {{"type", "string"}, {"pattern", kIdPattern}}},
        {"disk_image_filename", file_name},
        {"disk_image_filename_2", file_name},
        {"disk_image_filename_3", file_name},
        {"ram", optional_int(1)},
        {"cpus", optional_int(1, 128)},
        {"cpu_limit", optional_int(20, 100)},
        {"data_volume", optional_int(0)},
        {"boot_disk_size", optional_int(0)},
        {"configuration",
         {{"type", {"string", "array", "null"}},
          {"items",
           {{"type", "object"},
            {"required", {"name", "content"}},
            {"additionalProperties", false},
            {"properties",
             {{"name", {{"type", "string"}, {"pattern", kFilePattern}}},
              {"content", {{"type", "string"}}}}}}}}},
        {"testbed", testbed_schema()}}}};
}

// Members are set up in declaration order, so the JSON is in place before the constructor body
// parses it into the schema.
struct CompiledSchema {
  nlohmann::json json;
  valijson::Schema schema;
  explicit CompiledSchema(nlohmann::json j) : json(std::move(j)) {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(json);
    parser.populateSchema(adapter, schema);
  }
};

// The first call builds both schemas, whichever kind is asked for. Initialisation of
// function-local statics is thread-safe, and afterwards callers share the same constant objects.
const CompiledSchema& compiled(SchemaKind kind) {
  static const CompiledSchema nd(build_nd_schema());
  static const CompiledSchema image(build_image_def_schema());
  return kind == SchemaKind::kNodeDefinition ? nd : image;
}

// valijson names the place as {"<root>", "[general]", "[read_only]"} or "[2]" for list items.
std::string dotted(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& part : context) {
    // The root marker is dropped, so a fault of the whole document gives an empty path.
    if (part == "<root>") continue;
    std::string name = part;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    // Quotes are removed after the brackets because they would sit inside them: ["ram"] becomes
    // "ram" and then ram. The size test keeps a lone quote mark from counting as a pair.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    if (!out.empty()) out += ".";
    out += name;
  }
  // For example, "<root>", "[device]", "[interfaces]", "[physical]", "[2]" gives
  // device.interfaces.physical.2.
  return out;
}

}  // namespace

// The trip through text gives the caller an independent Dict, so changing it cannot alter the
// schema used for checks.
Dict get_nd_schema() { return Dict::parse(compiled(SchemaKind::kNodeDefinition).json.dump()); }

Dict get_image_def_schema() {
  return Dict::parse(compiled(SchemaKind::kImageDefinition).json.dump());
}

// The replace handler turns invalid UTF-8 into the replacement character in the checked copy,
// where the default handler would throw. That matters because the conversion runs before the try
// block, so an exception from it would reach the caller.
std::optional<SchemaFault> check_schema(SchemaKind kind, const Dict& definition) {
  // valijson's adapter reads nlohmann::json; key order does not matter for the check.
  const nlohmann::json doc = nlohmann::json::parse(
      definition.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Strong types switch off conversion between types: the string "true" does not pass as a
  // boolean, nor "4" as an integer.
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(doc);
  try {
    // Passing a results object makes valijson go on collecting errors instead of stopping at the
    // first, which the search for the deepest one needs.
    if (validator.validate(compiled(kind).schema, adapter, &results)) return std::nullopt;
  } catch (const std::exception& e) {
    // valijson throws on a value it cannot check at all; that is a fault of the definition.
    return SchemaFault{"", e.what()};
  }
  // The deepest error names the field most precisely; valijson reports the enclosing objects
  // ("Failed to validate against schema associated with property name ...") after it.
  valijson::ValidationResults::Error error;
  // Stays in force only if validation fails without leaving an error in the queue.
  SchemaFault best{"", "invalid"};
  std::size_t depth = 0;
  bool first = true;
  while (results.popError(error)) {
    // The first error replaces the placeholder even when its context is empty; after that only a
    // strictly deeper one wins, so among equals the earliest stays. With contexts of 3, 2 and 1
    // parts for a bad general.read_only, the 3-part one is kept.
    if (first || error.context.size() > depth) {
      best = SchemaFault{dotted(error.context), error.description};
      depth = error.context.size();
      first = false;
    }
  }
  return best;
}

}  // namespace orvek_core::node_definitions
