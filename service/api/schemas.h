#pragma once
// Request body schemas (JSON Schema draft 7), compiled once. A failed check names the JSON
// pointer of the field and the rule it broke: "/title: expected string",
// "/username: required key missing", "/colour: unknown key", "/count: must be at most 10".
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace service::api {

class SchemaRegistry {
 public:
  // Schema name -> schema text. A text that is not a valid schema throws std::invalid_argument
  // naming the schema.
  explicit SchemaRegistry(const std::map<std::string, std::string>& texts);
  ~SchemaRegistry();
  SchemaRegistry(const SchemaRegistry&) = delete;
  SchemaRegistry& operator=(const SchemaRegistry&) = delete;

  // The schemas of service/api/schemas, built into the program, and the definition components'
  // own schemas as "node_definition" and "image_definition".
  static const SchemaRegistry& builtin();
  static const std::map<std::string, std::string>& builtin_texts();

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  const nlohmann::json& schema(std::string_view name) const;
  // Nothing when `doc` passes; otherwise the first fault, most precise place first.
  std::optional<std::string> check(std::string_view name, const nlohmann::json& doc) const;

 private:
  struct Compiled;
  std::map<std::string, std::unique_ptr<Compiled>, std::less<>> schemas_;
};

// Parses JSON text refusing nesting deeper than `max_depth`; throws HttpError 400 with the
// parser's reason.
nlohmann::json parse_bounded(std::string_view text, int max_depth = 64);
// The same, keeping the key order of the text.
nlohmann::ordered_json parse_bounded_ordered(std::string_view text, int max_depth = 64);

}  // namespace service::api
