#include "pkg/fabric/schema.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <cstring>
#include <map>

namespace pkg::fabric {

const char kLinkSchemaId[] = "https://schemas.orvek.invalid/fabric/link.json";
const char kConditionSchemaId[] = "https://schemas.orvek.invalid/fabric/condition.json";
namespace {
constexpr char kJoinedSchemaId[] = "https://schemas.orvek.invalid/fabric/document.json";
}

// The udp host and mux destination accept IPv4 text or IPv6-like text of the form
// ^([a-f0-9:]+:+)+[a-f0-9]+(%[a-z0-9]+){0,1}$. That expression is checked by the "ipv6-text"
// format below rather than by "pattern": the standard library's backtracking matcher recurses
// per input character, and a body of up to 1 MiB must not be able to exhaust the stack.
const char kLinkSchemaJSON[] = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://schemas.orvek.invalid/fabric/link.json",
  "title": "fabric link",
  "type": "object",
  "additionalProperties": false,
  "required": ["name", "left", "right"],
  "properties": {
    "id": {"type": "string", "format": "uuid"},
    "name": {"type": "string"},
    "left": {"$ref": "#/definitions/connector"},
    "right": {"$ref": "#/definitions/connector"},
    "created": {"type": "string", "format": "date-time"},
    "modified": {"type": "string", "format": "date-time"},
    "state": {"type": "boolean"},
    "stats": {
      "type": "object",
      "required": ["drops", "readbytes", "readpackets", "writebytes", "writepackets"],
      "properties": {
        "drops": {"type": "integer", "format": "int64"},
        "readbytes": {"type": "integer", "format": "int32"},
        "readpackets": {"type": "integer", "format": "int64"},
        "writebytes": {"type": "integer", "format": "int64"},
        "writepackets": {"type": "integer", "format": "int64"}
      }
    },
    "condition": {"$ref": "https://schemas.orvek.invalid/fabric/condition.json"}
  },
  "definitions": {
    "host": {
      "anyOf": [
        {"type": "string", "format": "ipv4"},
        {"type": "string", "format": "ipv6-text",
         "description": "^([a-f0-9:]+:+)+[a-f0-9]+(%[a-z0-9]+){0,1}$"}
      ]
    },
    "udpport": {"type": "integer", "format": "int32", "minimum": 1025, "maximum": 65535},
    "devicecfg": {
      "type": "object",
      "required": ["device", "macaddress"],
      "properties": {"device": {"type": "string"}, "macaddress": {"type": "string"}}
    },
    "connector": {
      "type": "object",
      "required": ["driver", "config"],
      "properties": {
        "driver": {"enum": ["rawsocket", "ethernet", "udp", "uds", "tap", "mux", "unixgram"]}
      },
      "allOf": [
        {"if": {"properties": {"driver": {"const": "rawsocket"}}},
         "then": {"properties": {"config": {"$ref": "#/definitions/devicecfg"}}}},
        {"if": {"properties": {"driver": {"const": "ethernet"}}},
         "then": {"properties": {"config": {"$ref": "#/definitions/devicecfg"}}}},
        {"if": {"properties": {"driver": {"const": "tap"}}},
         "then": {"properties": {"config": {
           "type": "object",
           "required": ["name", "bridge"],
           "properties": {
             "name": {"type": "string", "description": "the TAP device to create"},
             "bridge": {"type": "string", "description": "the bridge to put it in"}
           }}}}},
        {"if": {"properties": {"driver": {"const": "udp"}}},
         "then": {"properties": {"config": {
           "type": "object",
           "required": ["host", "lport", "rport"],
           "properties": {
             "host": {"$ref": "#/definitions/host"},
             "lport": {"$ref": "#/definitions/udpport"},
             "rport": {"$ref": "#/definitions/udpport"}
           }}}}},
        {"if": {"properties": {"driver": {"const": "uds"}}},
         "then": {"properties": {"config": {
           "type": "object",
           "required": ["socket_path"],
           "properties": {
             "socket_path": {"type": "string", "minLength": 1, "maxLength": 100},
             "fabric_path": {"type": "string", "minLength": 1, "maxLength": 100}
           }}}}},
        {"if": {"properties": {"driver": {"const": "mux"}}},
         "then": {"properties": {"config": {
           "type": "object",
           "required": ["destination"],
           "properties": {"destination": {"$ref": "#/definitions/host"}}}}}}
      ]
    }
  }
})JSON";

const char kConditionSchemaJSON[] = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://schemas.orvek.invalid/fabric/condition.json",
  "title": "fabric link condition",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "bandwidth": {"type": "integer", "format": "uint64", "minimum": 0, "maximum": 10000000,
                  "description": "rate limit in kbit/s, 0 for none"},
    "latency": {"type": "integer", "format": "int32", "minimum": 0, "maximum": 10000,
                "description": "added delay in ms"},
    "delay_corr": {"type": "number", "minimum": 0, "maximum": 100,
                   "description": "delay correlation in percent"},
    "limit": {"type": "integer", "format": "uint32", "minimum": 0, "maximum": 10000,
              "description": "queue limit in packets, 0 for 1000"},
    "loss": {"type": "number", "minimum": 0, "maximum": 100,
             "description": "loss probability in percent"},
    "loss_corr": {"type": "number", "minimum": 0, "maximum": 100,
                  "description": "loss correlation in percent"},
    "gap": {"type": "integer", "format": "uint32", "minimum": 0, "maximum": 10000,
            "description": "reordering gap in packets"},
    "duplicate": {"type": "number", "minimum": 0, "maximum": 100,
                  "description": "duplication probability in percent"},
    "duplicate_corr": {"type": "number", "minimum": 0, "maximum": 100,
                       "description": "duplication correlation in percent"},
    "jitter": {"type": "integer", "format": "uint32", "minimum": 0, "maximum": 10000,
               "description": "delay variation in ms"},
    "reorder_prob": {"type": "number", "minimum": 0, "maximum": 100,
                     "description": "reordering probability in percent"},
    "reorder_corr": {"type": "number", "minimum": 0, "maximum": 100,
                     "description": "reordering correlation in percent"},
    "corrupt_prob": {"type": "number", "minimum": 0, "maximum": 100,
                     "description": "corruption probability in percent"},
    "corrupt_corr": {"type": "number", "minimum": 0, "maximum": 100,
                     "description": "corruption correlation in percent"}
  }
})JSON";

namespace {

constexpr char kJoinedSchemaJSON[] = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://schemas.orvek.invalid/fabric/document.json",
  "anyOf": [
    {"$ref": "https://schemas.orvek.invalid/fabric/condition.json"},
    {"$ref": "https://schemas.orvek.invalid/fabric/link.json"}
  ]
})JSON";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsHexAnyCase(char c) { return IsHex(c) || (c >= 'A' && c <= 'F'); }

bool IsUuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexAnyCase(s[i])) return false;
  }
  return true;
}

bool IsIPv4Text(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// ^([a-f0-9:]+:+)+[a-f0-9]+(%[a-z0-9]+){0,1}$ in one linear pass: the address part is made of
// [a-f0-9:], ends in a hexadecimal digit, and its last colon is not its first character; an
// optional zone of [a-z0-9]+ follows a single "%".
bool IsIPv6Text(const std::string& s) {
  size_t pct = s.find('%');
  std::string_view addr(s.data(), pct == std::string::npos ? s.size() : pct);
  if (pct != std::string::npos) {
    std::string_view zone(s.data() + pct + 1, s.size() - pct - 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
  }
  if (addr.empty() || !IsHex(addr.back())) return false;
  size_t lastColon = std::string_view::npos;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (addr[i] == ':') {
      lastColon = i;
    } else if (!IsHex(addr[i])) {
      return false;
    }
  }
  return lastColon != std::string_view::npos && lastColon >= 1;
}

// The formats the built-in validator leaves unchecked.
class FormatCheck : public valijson::constraints::PolyConstraint {
 public:
  explicit FormatCheck(std::string format) : format_(std::move(format)) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;  // "type" reports other kinds
    std::string s = target.asString();
    bool ok = true;
    const char* what = nullptr;
    if (format_ == "uuid") {
      ok = IsUuidText(s);
      what = "String should be a valid uuid";
    } else if (format_ == "ipv4") {
      ok = IsIPv4Text(s);
      what = "String should be a valid ipv4 address";
    } else if (format_ == "ipv6-text") {
      ok = IsIPv6Text(s);
      what = "String does not match pattern ^([a-f0-9:]+:+)+[a-f0-9]+(%[a-z0-9]+){0,1}$";
    }
    if (!ok && results) results->pushError(context, what);
    return ok;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) FormatCheck(format_); }
  size_t sizeOf() const override { return sizeof(FormatCheck); }
  std::string format_;
};

class FormatBuilder : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new FormatCheck(value.maybeString() ? value.asString() : std::string());
  }
};

std::string JoinContext(const std::vector<std::string>& context) {
  // valijson gives "<root>", then "[key]" or "[index]" per level.
  std::string path;
  for (const auto& c : context) {
    if (c == "<root>") {
      path = "(root)";
      continue;
    }
    std::string part = c;
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      part = part.substr(1, part.size() - 2);
      if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    }
    path = path == "(root)" ? part : path + "." + part;
  }
  return path.empty() ? "(root)" : path;
}

}  // namespace

std::string ParserMessage(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

LinkValidator::LinkValidator() = default;
LinkValidator::~LinkValidator() = default;

std::unique_ptr<LinkValidator> LinkValidator::Load(Error& err) {
  std::map<std::string, nlohmann::json> docs;
  try {
    docs[kLinkSchemaId] = nlohmann::json::parse(kLinkSchemaJSON);
    docs[kConditionSchemaId] = nlohmann::json::parse(kConditionSchemaJSON);
  } catch (const std::exception& e) {
    err = "can't add schemas: " + ParserMessage(e);
    return nullptr;
  }
  std::unique_ptr<LinkValidator> v(new LinkValidator());
  v->schema_ = std::make_unique<valijson::Schema>();
  try {
    nlohmann::json joined = nlohmann::json::parse(kJoinedSchemaJSON);
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.addConstraintBuilder("format", new FormatBuilder());
    valijson::adapters::NlohmannJsonAdapter adapter(joined);
    auto fetch = [&docs](const std::string& uri) -> const nlohmann::json* {
      auto it = docs.find(uri);
      if (it == docs.end()) return nullptr;
      return new nlohmann::json(it->second);
    };
    auto release = [](const nlohmann::json* d) { delete d; };
    parser.populateSchema(adapter, *v->schema_, fetch, release);
  } catch (const std::exception& e) {
    err = e.what();
    return nullptr;
  }
  (void)kJoinedSchemaId;
  return v;
}

LinkValidator::Outcome LinkValidator::check(std::string_view text) const {
  Outcome out;
  try {
    out.document = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    out.parseError = ParserMessage(e);
    return out;
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(out.document);
  try {
    if (!validator.validate(*schema_, target, &results)) {
      valijson::ValidationResults::Error e;
      while (results.popError(e)) {
        out.errors.push_back(JoinContext(e.context) + ": " + e.description);
      }
      if (out.errors.empty()) out.errors.push_back("(root): does not validate");
    }
  } catch (const std::exception& e) {
    out.errors.push_back(std::string("(root): ") + e.what());
  }
  return out;
}

}  // namespace pkg::fabric
