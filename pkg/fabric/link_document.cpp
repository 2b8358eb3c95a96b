/*
 * Turns the JSON form of a link into a draft with an id, a name and two validated ports, and
 * checks ports already made. UnmarshalLink decodes the whole document before judging it, passing
 * each side through UnmarshalPort, which fits the config to the driver's field table. Only then
 * does it check the id and the members a caller may not set, and hand both port documents to the
 * make callback. Errors travel back as text, and the first one ends the work.
 */
#include "pkg/fabric/link_document.h"

#include <fmt/format.h>

#include <limits>

#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"

namespace pkg::fabric {

namespace {

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Builds the text for a value of the wrong kind. Numbers show their value, other kinds only their
// name: 1.5 for the drops counter gives "cannot decode number 1.5 into field stats.drops of type
// int".
std::string TypeError(const nlohmann::json& v, const std::string& field, const char* want) {
  std::string what = v.is_number() ? std::string("number ") + v.dump() : KindName(v);
  return fmt::format("cannot decode {} into field {} of type {}", what, field, want);
}

// Reads an integer the way a 64-bit signed field takes it: a whole JSON number within range.
Error ReadInt(const nlohmann::json& v, const std::string& field, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // The JSON parser stores non-negative whole numbers as unsigned, so a plain 5 comes through here
  // and negative ones through the branch above. 9223372036854775808 is one past the signed maximum
  // and is refused, as are fractions.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return TypeError(v, field, "int");
}

Error ReadString(const nlohmann::json& v, const std::string& field, std::string& out) {
  // Null counts as absent: out keeps what the caller put there, and no error is given.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return std::nullopt;
}

}  // namespace

Error UnmarshalPort(const nlohmann::json& j, PortDocument& out) {
  // A null port is accepted here and leaves an empty document; UnmarshalLink meets it later, when
  // it asks for the driver object.
  if (j.is_null()) {
    out = PortDocument{};
    return std::nullopt;
  }
  if (!j.is_object()) return TypeError(j, "port", "port");
  out = PortDocument{};
  if (auto it = j.find("driver"); it != j.end()) {
    if (auto err = ReadString(*it, "port.driver", out.driver)) return err;
  }
  const auto* fields = ConfigFieldsFor(out.driver);
  if (!fields) return "unknown driver";

  Error err;
  auto it = j.find("config");
  if (it == j.end() || it->is_null()) {
    err = "unexpected end of JSON input";
  } else if (!it->is_object()) {
    err = TypeError(*it, out.driver + "Config", "object");
  } else {
    // Walking the driver's table rather than the document gives out.config an entry for each
    // listed field, 0 or empty text when absent or null, while keys the table does not list are
    // passed over.
    for (const auto& f : *fields) {
      auto v = it->find(f.key);
      std::string field = out.driver + "Config." + f.key;
      if (f.kind == FieldKind::kInt) {
        std::int64_t n = 0;
        if (v != it->end() && !v->is_null()) err = ReadInt(*v, field, n);
        out.config[f.key] = n;
      } else {
        std::string s;
        if (v != it->end()) err = ReadString(*v, field, s);
        out.config[f.key] = s;
      }
      if (err) break;
    }
  }
  // A half-filled config is not handed back: it becomes an empty object, though the driver name
  // stays.
  if (err) {
    pkg::kit::log::Error("port config error: {}", *err);
    out.config = nlohmann::ordered_json::object();
  }
  return err;
}

Error ValidatePort(const PortHandler* port) {
  if (!port) return "no port config specified";
  if (auto err = port->validate()) {
    pkg::kit::log::Error("{}", *err);
    return err;
  }
  return std::nullopt;
}

Error ValidateLink(const PortHandler* left, const PortHandler* right) {
  if (auto err = ValidatePort(left)) return err;
  return ValidatePort(right);
}

Error UnmarshalLink(const nlohmann::json& j, LinkDraft& draft, const PortMaker& make) {
  if (!j.is_object()) return TypeError(j, "link", "fabricLink");

  // Decode every key of the document first; a decoding error ends the reading.
  std::string idText = draft.id;
  std::string name;
  bool running = false;
  std::int64_t stats[5] = {0, 0, 0, 0, 0};
  PortDocument left, right;

  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return TypeError(*it, "fabricLink.id", "string");
    idText = it->get<std::string>();
  }
  if (auto it = j.find("name"); it != j.end()) {
    if (auto err = ReadString(*it, "fabricLink.name", name)) return err;
  }
  if (auto it = j.find("left"); it != j.end()) {
    if (auto err = UnmarshalPort(*it, left)) return err;
  }
  if (auto it = j.find("right"); it != j.end()) {
    if (auto err = UnmarshalPort(*it, right)) return err;
  }
  if (auto it = j.find("running"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return TypeError(*it, "fabricLink.running", "bool");
    running = it->get<bool>();
  }
  for (const char* key : {"created", "modified"}) {
    // A time stamp is written by the fabric only; it has no reading form.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      return TypeError(*it, std::string("fabricLink.") + key, "JSONTime");
    }
  }
  if (auto it = j.find("stats"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "fabricLink.stats", "stats");
    static const char* kKeys[5] = {"readbytes", "readpackets", "writebytes", "writepackets", "drops"};
    for (int i = 0; i < 5; ++i) {
      auto v = it->find(kKeys[i]);
      if (v == it->end() || v->is_null()) continue;
      if (auto err = ReadInt(*v, std::string("stats.") + kKeys[i], stats[i])) return err;
    }
  }

  // Judged after decoding, so a document with both a malformed port and a bad id reports the port.
  auto id = pkg::kit::Uuid::Parse(idText);
  if (!id || id->Version() < 1 || id->Version() > 5) return "'id' must be a valid UUID";
  draft.id = id->String();
  draft.name = name;
  if (running) return "can't specify running, use start/stop";
  // All zeros pass; a single non-zero counter, such as drops 3, is refused.
  for (auto s : stats) {
    if (s != 0) return "can't specify create time fields or stats";
  }

  // An absent port has no driver name: it cannot be made.
  for (auto [doc, slot] : {std::pair{&left, &draft.left}, std::pair{&right, &draft.right}}) {
    // The left port is moved into the draft before the right one is made, so a failure on the
    // right leaves the left in place.
    PortResult r = make(*doc);
    if (r.err) return r.err;
    if (!r.port) return "unknown driver";
    if (auto err = r.port->validate()) return err;
    *slot = std::move(r.port);
  }
  return std::nullopt;
}

}  // namespace pkg::fabric
