/*
 * Turns the lab map and the configuration into JSON and back. Decoding parses the whole body, then
 * walks it with small readers that check one member's type and copy it into a fresh or copied
 * record. A reader that meets a bad value throws DecodeFailure, which unwinds to the public decode
 * function and becomes its returned text. The target is assigned only after the walk has finished,
 * so a failure midway leaves it as it was.
 */
#include "pkg/riveduda/api_codec.h"

#include <cstdint>
#include <stdexcept>

namespace pkg::riveduda {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decoding failures carry the path of the member that failed ("lab \"l1\": node \"n1\": ...").
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Joins path and reason, e.g. where `lab "l1": device 0` and what `enabled: want true or false,
// got string`. An empty path adds no prefix, which suits top-level members.
[[noreturn]] void FailAt(const std::string& where, const std::string& what) {
  throw DecodeFailure(where.empty() ? what : where + ": " + what);
}

std::string TypeText(const json& v) { return v.type_name(); }

// Each reader leaves the target alone when the member is absent or null.
void ReadText(const json& obj, const char* key, std::string& out, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // Reports the JSON type and not the value, since the configuration's password is read through
  // here too.
  if (!it->is_string()) FailAt(where, std::string(key) + ": want a text, got " + TypeText(*it));
  out = it->get<std::string>();
}

void ReadBool(const json& obj, const char* key, bool& out, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) FailAt(where, std::string(key) + ": want true or false, got " + TypeText(*it));
  out = it->get<bool>();
}

// Accepts whole numbers only: 1.0 is stored as a floating-point number and fails, as does a
// literal too large for 64 bits.
void ReadInt(const json& obj, const char* key, int64_t& out, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here
    // intact and would turn negative in the cast below. Negative numbers skip this branch.
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      FailAt(where, std::string(key) + ": " + it->dump() + " is out of range");
    out = static_cast<int64_t>(it->get<uint64_t>());
    return;
  }
  if (!it->is_number_integer()) FailAt(where, std::string(key) + ": want a whole number, got " + it->dump());
  out = it->get<int64_t>();
}

void ReadPort(const json& obj, const char* key, int64_t& out, const std::string& where) {
  auto it = obj.find(key);
  // Needed although ReadInt makes the same test: without it an absent member would leave v at 0
  // and overwrite the caller's port with it.
  if (it == obj.end() || it->is_null()) return;
  // Read into a local first, so an out-of-range number never reaches the target.
  int64_t v = 0;
  ReadInt(obj, key, v, where);
  if (v < 0 || v > 65535) FailAt(where, std::string(key) + ": " + std::to_string(v) + " is not a port (0..65535)");
  out = v;
}

void ExpectObject(const json& v, const std::string& where) {
  if (!v.is_object()) FailAt(where, "want an object, got " + TypeText(v));
}

// A null entry gives a default device, so a list such as [null, {...}] still decodes to two
// devices and the positions stay the same.
DeviceInfo DecodeDevice(const json& d, const std::string& where) {
  DeviceInfo dev;
  if (d.is_null()) return dev;
  ExpectObject(d, where);
  if (auto it = d.find("name"); it != d.end() && !it->is_null()) {
    // A name of another type becomes nullopt and so takes the same error as an unknown name;
    // get<std::string>() on it would throw an exception that the decode functions do not catch.
    const auto kind = it->is_string() ? ParseDeviceName(it->get<std::string>()) : std::nullopt;
    if (!kind) FailAt(where, "illegal device name or number");
    dev.kind = *kind;
  }
  ReadPort(d, "listen_port", dev.listen_port, where);
  ReadBool(d, "enabled", dev.enabled, where);
  return dev;
}

// The id comes from the key in the nodes object, not from a member of the node.
NodeInfo DecodeNode(const std::string& id, const json& n, const std::string& where) {
  NodeInfo node;
  node.id = id;
  if (n.is_null()) return node;
  ExpectObject(n, where);
  ReadText(n, "label", node.label, where);
  if (auto it = n.find("devices"); it != n.end() && !it->is_null()) {
    if (!it->is_array()) FailAt(where, "devices: want a list, got " + TypeText(*it));
    for (size_t i = 0; i < it->size(); ++i)
      node.devices.push_back(DecodeDevice((*it)[i], where + ": device " + std::to_string(i)));
  }
  return node;
}

// Unlike a node, a lab takes its id from its own "id" member; the key it is stored under only goes
// into the error path.
LabDetail DecodeLabRecord(const json& l, const std::string& where) {
  LabDetail lab;
  if (l.is_null()) return lab;
  ExpectObject(l, where);
  if (auto it = l.find("nodes"); it != l.end() && !it->is_null()) {
    ExpectObject(*it, where + ": nodes");
    for (const auto& [id, n] : it->items())
      lab.nodes.emplace(id, DecodeNode(id, n, where + ": node \"" + id + "\""));
  }
  ReadText(l, "created", lab.created, where);
  ReadText(l, "lab_title", lab.lab_title, where);
  ReadText(l, "lab_description", lab.lab_description, where);
  ReadText(l, "id", lab.id, where);
  if (auto it = l.find("state"); it != l.end() && !it->is_null()) {
    // The empty text is what the list sends for a lab read from a file without a state.
    if (!it->is_string() || !(it->get<std::string>().empty() || IsLabState(it->get<std::string>())))
      FailAt(where, "can't Unmarshal lab state " + it->dump());
    lab.state = it->get<std::string>();
  }
  ReadInt(l, "node_count", lab.node_count, where);
  ReadInt(l, "link_count", lab.link_count, where);
  ReadBool(l, "enabled", lab.enabled, where);
  return lab;
}

// `quote_input`: whether the parser's message may quote the text near the fault; a body that
// holds a password only gets the position.
json ParseBody(std::string_view body, bool quote_input) {
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so its handler has to come first or the byte
    // position would be lost.
    if (!quote_input) throw DecodeFailure("invalid JSON at byte " + std::to_string(e.byte));
    throw DecodeFailure(e.what());
  } catch (const json::exception& e) {
    // Reached by parser errors other than syntax, such as the number 1e999, which overflows a
    // double. That message quotes the number, so it is dropped as well when quoting is off.
    throw DecodeFailure(quote_input ? e.what() : "invalid JSON");
  }
}

}  // namespace

ordered_json LabsJson(const LabMap& labs) {
  // Starting from object() makes an empty map come out as {} and not null; the nodes and devices
  // containers below do the same.
  ordered_json out = ordered_json::object();
  for (const auto& [lab_id, lab] : labs) {
    ordered_json nodes = ordered_json::object();
    for (const auto& [node_id, node] : lab.nodes) {
      ordered_json devices = ordered_json::array();
      for (const DeviceInfo& d : node.devices) {
        devices.push_back({{"status", d.status},
                           {"name", DeviceName(d.kind)},
                           {"listen_port", d.listen_port},
                           {"running", d.running},
                           {"enabled", d.enabled}});
      }
      nodes[node_id] = {{"label", node.label}, {"devices", std::move(devices)}};
    }
    out[lab_id] = {{"nodes", std::move(nodes)},
                   {"created", lab.created},
                   {"lab_title", lab.lab_title},
                   {"lab_description", lab.lab_description},
                   {"id", lab.id},
                   {"state", lab.state},
                   {"node_count", lab.node_count},
                   {"link_count", lab.link_count},
                   {"enabled", lab.enabled}};
  }
  return out;
}

std::string DecodeLabsJson(std::string_view body, LabMap* out) {
  try {
    const json root = ParseBody(body, true);
    LabMap labs;
    // A null body skips the walk, so *out is replaced by an empty map rather than kept.
    if (!root.is_null()) {
      ExpectObject(root, "lab map");
      for (const auto& [id, l] : root.items()) labs.emplace(id, DecodeLabRecord(l, "lab \"" + id + "\""));
    }
    *out = std::move(labs);
    return {};
  } catch (const DecodeFailure& e) {
    return e.what();
  }
}

// A page may post this document back unchanged: the password key is missing from it, so
// DecodeConfigJson keeps the stored password.
ordered_json ConfigJson(const Config& c) {
  return {{"username", c.username},
          {"controller", c.controller},
          {"listen_address", c.listen_address},
          {"lab_config_name", c.lab_config_name},
          {"ui_server_port", c.ui_server_port},
          {"console_start_port", c.console_start_port},
          {"vnc_start_port", c.vnc_start_port},
          {"populate_all", c.populate_all},
          {"verify_tls", c.verify_tls},
          {"extra_lf", c.extra_lf}};
}

std::string DecodeConfigJson(std::string_view body, Config* c) {
  try {
    const json root = ParseBody(body, false);
    // Works on a copy. If username is valid and vnc_start_port is 70000, the new name is in next
    // only and is discarded with it.
    Config next = *c;
    if (!root.is_null()) {
      ExpectObject(root, "configuration");
      // Empty, so messages start with the key: "vnc_start_port: 70000 is not a port (0..65535)".
      const std::string where;
      ReadText(root, "username", next.username, where);
      ReadText(root, "password", next.password, where);
      ReadText(root, "controller", next.controller, where);
      ReadText(root, "listen_address", next.listen_address, where);
      ReadText(root, "lab_config_name", next.lab_config_name, where);
      ReadPort(root, "ui_server_port", next.ui_server_port, where);
      ReadPort(root, "console_start_port", next.console_start_port, where);
      ReadPort(root, "vnc_start_port", next.vnc_start_port, where);
      ReadBool(root, "populate_all", next.populate_all, where);
      ReadBool(root, "verify_tls", next.verify_tls, where);
      ReadBool(root, "extra_lf", next.extra_lf, where);
    }
    *c = std::move(next);
    return {};
  } catch (const DecodeFailure& e) {
    return e.what();
  }
}

}  // namespace pkg::riveduda
