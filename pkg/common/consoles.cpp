/*
 * Translates the console directory between its structs and JSON. Decoding runs from
 * DecodeConsoles() through the two from_json() overloads to small readers, one for each kind of
 * value. Wrong types and bad UUIDs end in Fail(), whose exception DecodeConsoles() turns into an
 * error string. Each from_json() fills a local value and moves it out at the end, so a throw
 * leaves the caller's object as it was.
 */
#include "pkg/common/consoles.h"

#include <fmt/format.h>

namespace pkg::common {

namespace {

using json = nlohmann::json;

// Using the JSON library's own exception type lets the one catch in DecodeConsoles() cover these
// checks as well as syntax errors.
[[noreturn]] void Fail(const std::string& what) { throw json::other_error::create(501, what, nullptr); }

std::string TypeName(const json& v) { return v.type_name(); }

pkg::kit::Uuid UuidFrom(std::string_view text, std::string_view field) {
  auto u = pkg::kit::Uuid::Parse(text);
  if (!u) Fail(fmt::format("invalid UUID \"{}\" in \"{}\"", std::string(text), field));
  return *u;
}

void ReadUuid(const json& j, const char* key, pkg::kit::Uuid& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // A null is not skipped here as it is in ReadText() and ReadInt(); it fails this string test.
  if (!it->is_string()) {
    Fail(fmt::format("cannot read {} as a UUID in \"{}\"", TypeName(*it), key));
  }
  out = UuidFrom(it->get_ref<const std::string&>(), key);
}

void ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) Fail(fmt::format("cannot read {} as text in \"{}\"", TypeName(*it), key));
  out = it->get<std::string>();
}

void ReadInt(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    // The library holds large positive numbers as unsigned, and the conversion below would turn
    // 9223372036854775808 into a negative value. A number such as 1.5 is no integer at all and
    // reaches the last Fail().
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      Fail(fmt::format("number out of range in \"{}\"", key));
    }
    out = it->get<std::int64_t>();
    return;
  }
  Fail(fmt::format("cannot read {} as an integer in \"{}\"", TypeName(*it), key));
}

void ReadMap(const json& j, const char* key, std::map<pkg::kit::Uuid, Console>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) Fail(fmt::format("cannot read {} as a map in \"{}\"", TypeName(*it), key));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_object() && !v.is_null()) {
      Fail(fmt::format("cannot read {} as a console in \"{}\"", TypeName(v), key));
    }
    Console c;
    if (v.is_object()) from_json(v, c);
    // A null entry still gets a default Console under its key. If two spellings parse to the same
    // UUID, the one read last wins.
    out[UuidFrom(k, key)] = std::move(c);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Console& c) {
  j = nlohmann::ordered_json::object();
  j["node_id"] = c.NodeID.String();
  j["compute_id"] = c.ComputeID.String();
  j["compute_address"] = c.Address;
  j["lab_id"] = c.LabID.String();
  j["label"] = c.Label;
  j["line"] = c.Line;
  j["driver"] = c.Driver;
}

void to_json(nlohmann::ordered_json& j, const Consoles& c) {
  j = nlohmann::ordered_json::object();
  auto& serial = j["serial_consoles"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.SerialConsoles) serial[k.String()] = v;
  // ordered_json keeps its members in a vector, so adding this key may move the earlier one. The
  // serial reference must be filled before this line and not used after it.
  auto& vnc = j["vnc_consoles"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.VNCConsoles) vnc[k.String()] = v;
}

void from_json(const nlohmann::json& j, Console& c) {
  if (!j.is_object()) Fail(fmt::format("cannot read {} as a console", TypeName(j)));
  Console out;
  ReadUuid(j, "node_id", out.NodeID);
  ReadUuid(j, "compute_id", out.ComputeID);
  ReadText(j, "compute_address", out.Address);
  ReadUuid(j, "lab_id", out.LabID);
  ReadText(j, "label", out.Label);
  ReadInt(j, "line", out.Line);
  ReadText(j, "driver", out.Driver);
  c = std::move(out);
}

void from_json(const nlohmann::json& j, Consoles& c) {
  if (!j.is_object()) Fail(fmt::format("cannot read {} as the console directory", TypeName(j)));
  Consoles out;
  ReadMap(j, "serial_consoles", out.SerialConsoles);
  ReadMap(j, "vnc_consoles", out.VNCConsoles);
  c = std::move(out);
}

// On failure, out keeps its earlier content; on success, error is not touched.
bool DecodeConsoles(std::string_view body, Consoles& out, std::string& error) {
  try {
    auto j = nlohmann::json::parse(body);
    from_json(j, out);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace pkg::common
