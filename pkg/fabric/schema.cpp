/*
 * Decides whether a JSON text is an acceptable link or condition document and, if not, describes
 * the faults in a bounded list of lines. Load parses the embedded schemas, renames their format
 * keywords so that the checks written here handle them, and compiles three: link, condition and
 * one that accepts either. check first asks the combined schema for a plain yes or no; only a
 * refused document is validated again, against the one schema it resembles, so that its faults are
 * not mixed with those of the other. Report then groups, filters and orders what the validator
 * found.
 */
#include "pkg/fabric/schema.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace pkg::fabric {

// Both identifiers are also the keys under which Load files the parsed schemas, so they must match
// the "$id" and "$ref" texts inside the schemas exactly; otherwise a reference finds no document.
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

// Nothing is required here, so an empty object is a valid condition, while an unknown key is
// refused. The limits come from minimum and maximum alone, because FormatCheck lets the integer
// formats pass. A property added here also belongs in the key list of LooksLikeCondition, or a
// faulty document holding just that key is reported against the link schema.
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

// One matching branch is enough, so this schema answers whether a document is acceptable but not
// which kind it is.
constexpr char kJoinedSchemaJSON[] = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://schemas.orvek.invalid/fabric/document.json",
  "anyOf": [
    {"$ref": "https://schemas.orvek.invalid/fabric/condition.json"},
    {"$ref": "https://schemas.orvek.invalid/fabric/link.json"}
  ]
})JSON";

// Lower case only, because the IPv6 expression allows no capitals; UUIDs go through the any-case
// variant instead.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsHexAnyCase(char c) { return IsHex(c) || (c >= 'A' && c <= 'F'); }

// Checks the shape alone: 32 hexadecimal digits and 4 dashes make the 36 characters. The version
// and variant digits are not looked at.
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
    // At most four digits are read per part, so value stays at or below 9999 and cannot overflow
    // however long the input is; the fourth digit is read only so that the length test below
    // refuses the part.
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // A dot after the fourth part is refused here; a trailing dot after an earlier one is refused
    // in the next round, which finds no digits.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// ^([a-f0-9:]+:+)+[a-f0-9]+(%[a-z0-9]+){0,1}$ in one linear pass: the address part is made of
// [a-f0-9:], ends in a hexadecimal digit, and its last colon is not its first character; an
// optional zone of [a-z0-9]+ follows a single "%".
bool IsIPv6Text(const std::string& s) {
  // The split is at the first "%"; a second one would fall into the zone, where it is not an
  // allowed character.
  size_t pct = s.find('%');
  std::string_view addr(s.data(), pct == std::string::npos ? s.size() : pct);
  if (pct != std::string::npos) {
    std::string_view zone(s.data() + pct + 1, s.size() - pct - 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
  }
  // This refuses a text such as "fe80::", which ends in a colon.
  if (addr.empty() || !IsHex(addr.back())) return false;
  size_t lastColon = std::string_view::npos;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (addr[i] == ':') {
      lastColon = i;
    } else if (!IsHex(addr[i])) {
      return false;
    }
  }
  // "::1" has its last colon at index 1 and passes; ":1" has it at index 0 and "abc" has none, so
  // both fail. Only the expression is checked, not the number of groups: "1:2" passes too.
  return lastColon != std::string_view::npos && lastColon >= 1;
}

// Reads exactly n digits from position at, checking the length first so that a short text is
// refused and never read past its end. On failure value may hold a partial number, so callers use
// it only after true.
bool Digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 date-time: YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm), "T" and "Z" in either case,
// the day within its month (29 February in leap years only). One linear pass.
bool IsDateTimeText(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test stands before the fixed positions are indexed. The shortest valid text, such as
  // "2024-02-29T10:00:00Z", has 20 characters, so index 19 used further down exists as well.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  // February is listed with 29 days and the leap-year test below takes the last one away where
  // needed: 2000 and 2024 have it, 1900 and 2023 do not.
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Second 60 is let through for leap seconds, at any hour and minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  size_t i = 19;
  // A fraction needs at least one digit after the dot but may have any number of them; the digits
  // are skipped and not converted, so nothing can overflow.
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  int oh = 0, om = 0;
  // An offset such as "+02:30" is six characters and must end the text. The length test comes
  // before s[i + 3] is read, which keeps that index inside the text.
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && Digits(s, i + 1, 2, oh) && s[i + 3] == ':' &&
         Digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

// Every "format" of the schemas is checked here: the parser is given the schemas with their
// format keywords renamed (see kOwnFormat), so valijson's own format check, which casts any value
// to text and cannot cast a non-empty list or object, never runs.
class FormatCheck : public valijson::constraints::PolyConstraint {
 public:
  explicit FormatCheck(std::string format) : format_(std::move(format)) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;  // "type" reports other kinds
    std::string s = target.asString();
    bool ok = true;
    // Stays null only for formats that are not checked, and for those ok stays true, so pushError
    // is not reached with a null text.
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
    } else if (format_ == "date-time") {
      ok = IsDateTimeText(s);
      what = "String should be a valid date-time";
    }
    // Any other format (the integer widths) is an annotation.
    if (!ok && results) results->pushError(context, what);
    return ok;
  }

 private:
  // Builds the copy in memory the caller provides, sized by sizeOf; both must name this very
  // class, or the copy would not fit its buffer.
  Constraint* cloneInto(void* ptr) const override { return new (ptr) FormatCheck(format_); }
  size_t sizeOf() const override { return sizeof(FormatCheck); }
  std::string format_;
};

class FormatBuilder : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    // A keyword whose value is not text gives an empty format name, which matches none of the
    // checks and so accepts every value.
    return new FormatCheck(value.maybeString() ? value.asString() : std::string());
  }
};

// The keyword our format check is registered under.
constexpr char kOwnFormat[] = "x-orvek-format";

// Renames every format keyword (a "format" key with a text value: a property named "format" has a
// schema, an object, as its value) in a schema document. Literal values are left as they are.
void RenameFormats(nlohmann::json& node) {
  if (node.is_array()) {
    for (auto& e : node) RenameFormats(e);
    return;
  }
  if (!node.is_object()) return;
  // The key is replaced before the loop below starts, because erasing and inserting during the
  // iteration would disturb it. The value is moved out first, since erase invalidates the
  // iterator.
  if (auto it = node.find("format"); it != node.end() && it->is_string()) {
    nlohmann::json value = std::move(*it);
    node.erase(it);
    node[kOwnFormat] = std::move(value);
  }
  for (auto& [key, value] : node.items()) {
    // Data under these keys is compared or shown as it stands; renaming a "format" key inside it
    // would change which documents match.
    if (key == "const" || key == "enum" || key == "default" || key == "examples") continue;
    RenameFormats(value);
  }
}

std::string JoinContext(const std::vector<std::string>& context) {
  // valijson gives "<root>", then "[key]" or "[index]" per level.
  std::string path;
  // The levels "<root>", "[left]", "[config]" become "(root)", then "left", then "left.config":
  // the first real level replaces the root marker instead of being appended to it.
  for (const auto& c : context) {
    if (c == "<root>") {
      path = "(root)";
      continue;
    }
    std::string part = c;
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      part = part.substr(1, part.size() - 2);
      // Quotes around a key inside the brackets are dropped as well, so both spellings give the
      // same path.
      if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    }
    path = path == "(root)" ? part : path + "." + part;
  }
  return path.empty() ? "(root)" : path;
}

}  // namespace

// Removes the bracketed exception name that nlohmann puts before its messages, up to and including
// "] ". A message without such a prefix comes back whole.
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

// Returns null with err set when a schema cannot be parsed or compiled; on success err is left
// untouched.
std::unique_ptr<LinkValidator> LinkValidator::Load(Error& err) {
  std::map<std::string, nlohmann::json> docs;
  try {
    docs[kLinkSchemaId] = nlohmann::json::parse(kLinkSchemaJSON);
    docs[kConditionSchemaId] = nlohmann::json::parse(kConditionSchemaJSON);
    // The renaming is done on the stored documents, so a schema reached through a reference has
    // its formats renamed just like one compiled directly.
    for (auto& [id, doc] : docs) RenameFormats(doc);
  } catch (const std::exception& e) {
    err = "can't add schemas: " + ParserMessage(e);
    return nullptr;
  }
  std::unique_ptr<LinkValidator> v(new LinkValidator());
  v->schema_ = std::make_unique<valijson::Schema>();
  v->link_ = std::make_unique<valijson::Schema>();
  v->condition_ = std::make_unique<valijson::Schema>();
  // Hands the parser its own heap copy of a referenced schema, which release deletes after use;
  // docs itself keeps its entries for the later compilations. An unknown identifier gives null.
  auto fetch = [&docs](const std::string& uri) -> const nlohmann::json* {
    auto it = docs.find(uri);
    if (it == docs.end()) return nullptr;
    return new nlohmann::json(it->second);
  };
  auto release = [](const nlohmann::json* d) { delete d; };
  auto compile = [&](const nlohmann::json& doc, valijson::Schema& into) {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    // The parser takes ownership of the builder, so each compilation needs a new one.
    parser.addConstraintBuilder(kOwnFormat, new FormatBuilder());
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    parser.populateSchema(adapter, into, fetch, release);
  };
  try {
    nlohmann::json joined = nlohmann::json::parse(kJoinedSchemaJSON);
    RenameFormats(joined);
    compile(joined, *v->schema_);
    compile(docs[kLinkSchemaId], *v->link_);
    compile(docs[kConditionSchemaId], *v->condition_);
  } catch (const std::exception& e) {
    err = e.what();
    return nullptr;
  }
  (void)kJoinedSchemaId;
  return v;
}

namespace {

// Wrappers name no fault of their own: the faults of the fields inside them are listed instead.
bool IsWrapper(const std::string& description) { return description.rfind("Failed to validate against", 0) == 0; }

// Cuts text to at most max bytes without splitting a UTF-8 sequence, marking the cut.
std::string Bounded(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Leaves three bytes for the dots, so max must be at least 3. With max 10 the cut starts at 7;
  // if a two-byte character occupies bytes 6 and 7, it moves back to 6 and the result has 9 bytes.
  std::size_t cut = max - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// True only for a strict prefix: the root is an ancestor of "left", but no path is an ancestor of
// itself.
bool IsAncestor(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Applies separately to the faults and to the wrappers of a field.
constexpr std::size_t kMaxFaultsPerField = 4;

// Empties results while grouping its errors by path, so it can be called only once per validation.
// Fields are searched linearly, in the order in which they were first reported.
std::vector<std::string> Report(valijson::ValidationResults& results) {
  struct Field {
    std::vector<std::string> context;
    std::vector<std::string> faults;    // distinct, as reported
    std::vector<std::string> wrappers;  // used only when nothing more specific is known
  };
  std::vector<Field> fields;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.context == e.context; });
    // insert may move the vector's storage, so the iterator is taken from its return value.
    if (it == fields.end()) it = fields.insert(fields.end(), Field{e.context, {}, {}});
    auto& list = IsWrapper(e.description) ? it->wrappers : it->faults;
    // A few descriptions fill a bounded line; a body with many unknown keys has one per key.
    if (list.size() < kMaxFaultsPerField && std::find(list.begin(), list.end(), e.description) == list.end()) {
      list.push_back(e.description);
    }
  }
  // A field that only wraps faults of fields below it is not listed itself.
  std::vector<Field> listed;
  for (const auto& f : fields) {
    // If "left" has only a wrapper and a field below it has an entry, "left" is left out. A
    // wrapper with nothing below it stays, because it is then the only trace of the fault.
    bool wrapsOnly = f.faults.empty() && std::any_of(fields.begin(), fields.end(), [&](const Field& g) {
                       return IsAncestor(f.context, g.context);
                     });
    if (!wrapsOnly) listed.push_back(f);
  }
  fields = std::move(listed);
  // Deeper fields come first, so the most specific ones survive the limit on lines; the stable
  // sort keeps fields of equal depth in reported order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.context.size() > b.context.size(); });
  std::vector<std::string> lines;
  for (const auto& f : fields) {
    // The closing line comes on top of the limit, so a report can hold kMaxErrorLines + 1 lines.
    // With two fields too many it reads "(and 2 more fields)".
    if (lines.size() == kMaxErrorLines) {
      lines.push_back(fmt::format("(and {} more fields)", fields.size() - kMaxErrorLines));
      break;
    }
    // Wrappers are shown only for a field without a fault of its own.
    const auto& what = f.faults.empty() ? f.wrappers : f.faults;
    std::string line = JoinContext(f.context) + ": ";
    for (std::size_t i = 0; i < what.size(); ++i) {
      std::string_view d = what[i];
      if (i + 1 < what.size() && !d.empty() && d.back() == '.') d.remove_suffix(1);  // "a; b." not "a.; b."
      if (i) line += "; ";
      line += d;
    }
    lines.push_back(Bounded(std::move(line), kMaxErrorLine));
  }
  return lines;
}

// Which of the two schemas a document that fails both was meant for.
bool LooksLikeCondition(const nlohmann::json& doc) {
  static const char* const kLinkKeys[] = {"id", "name", "left", "right", "created", "modified", "state", "stats",
                                          "condition"};
  static const char* const kConditionKeys[] = {
      "bandwidth", "latency", "delay_corr", "limit",        "loss",         "loss_corr",    "gap",
      "duplicate", "duplicate_corr", "jitter", "reorder_prob", "reorder_corr", "corrupt_prob", "corrupt_corr"};
  // Anything that is not an object is judged as a link, and so is an object with no known key at
  // all.
  if (!doc.is_object()) return false;
  // One link key outweighs any number of condition keys: {"latency": 20000} is reported as a
  // condition, {"latency": 20000, "name": "a"} as a link. The list repeats the property names of
  // the link schema and has to follow them.
  for (const char* k : kLinkKeys) {
    if (doc.contains(k)) return false;
  }
  for (const char* k : kConditionKeys) {
    if (doc.contains(k)) return true;
  }
  return false;
}

}  // namespace

// There are three outcomes: parseError is set when the text is not JSON, errors is filled when the
// document is refused, and both stay empty when it is accepted. The parsed document is returned in
// the last two cases.
LinkValidator::Outcome LinkValidator::check(std::string_view text) const {
  Outcome out;
  try {
    out.document = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    out.parseError = ParserMessage(e);
    return out;
  }
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter target(out.document);
  try {
    // No results are collected here, so an accepted document costs one pass and no error texts;
    // the detailed pass runs only after a refusal.
    if (validator.validate(*schema_, target, nullptr)) return out;
    valijson::ValidationResults results;
    const valijson::Schema& meant = LooksLikeCondition(out.document) ? *condition_ : *link_;
    (void)validator.validate(meant, target, &results);
    out.errors = Report(results);
    // An empty list would read as acceptance, so a refusal for which no line was produced still
    // gets one.
    if (out.errors.empty()) out.errors.push_back("(root): does not validate");
  } catch (const std::exception& e) {
    // Whatever the validator cannot handle is still a refusal of the document, never a crash.
    out.errors = {Bounded(std::string("(root): ") + e.what(), kMaxErrorLine)};
  }
  return out;
}

}  // namespace pkg::fabric
