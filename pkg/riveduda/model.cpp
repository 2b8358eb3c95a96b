/*
 * Converts lab, node and device records between the controller's JSON, the in-memory LabMap and
 * the YAML labs file. The JSON decoders give absent or null members a default but insist on a
 * known state. LabsYaml and DecodeLabsYaml are a pair: the keys and device names one writes are
 * those the other looks up, so a change to a field has to be made in both. The functions keep no
 * mutable state between calls.
 */
#include "pkg/riveduda/model.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <stdexcept>

namespace pkg::riveduda {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kLabStates = {"DEFINED_ON_CORE", "STOPPED", "STARTED"};
constexpr std::array<std::string_view, 5> kNodeStates = {"DEFINED_ON_CORE", "STOPPED", "STARTED",
                                                         "QUEUED", "BOOTED"};

template <class T>
T Member(const json& j, const char* key, T fallback = {}) {
  // Missing and null both give the fallback. A value of the wrong kind, such as a number where a
  // string is wanted, makes get throw.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string("cannot decode ") + what + " from " + j.dump());
}

// `lab` picks the list to check against: "QUEUED" passes for a node and throws for a lab. A
// missing state is handled as JSON null, so the error text then ends in "null".
std::string State(const json& j, bool lab) {
  auto it = j.find("state");
  const json raw = it == j.end() ? json() : *it;
  if (raw.is_string()) {
    const std::string s = raw.get<std::string>();
    if (lab ? IsLabState(s) : IsNodeState(s)) return s;
  }
  throw std::runtime_error(std::string(lab ? "can't Unmarshal lab state " : "can't Unmarshal nodeState ") +
                           raw.dump());
}

// Well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    // `lo` and `hi` bound the first continuation byte; the later ones take 80 to BF. The narrower
    // bounds after E0 and F0 shut out overlong forms, after ED surrogates, and after F4 anything
    // past U+10FFFF. For example ED A0 80, which would be U+D800, fails because A0 is above 9F.
    // Two-byte leads start at C2, since C0 and C1 could encode nothing but ASCII.
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut short by the end of the text is invalid.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string DeviceName(int kind) {
  if (kind >= 0 && kind < kSerialLines) return "serial" + std::to_string(kind);
  if (kind == kVncDevice) return "vnc";
  // ParseDeviceName refuses this text, so a kind has to be 0 to 8 for a written labs file to be
  // readable again.
  return "<unknown>";
}

std::optional<int> ParseDeviceName(std::string_view name) {
  if (name == "vnc") return kVncDevice;
  // The exact length keeps out "serial" and "serial10". The '7' is kSerialLines - 1 written out,
  // so the two have to change together.
  if (name.size() == 7 && name.substr(0, 6) == "serial" && name[6] >= '0' && name[6] <= '7')
    return name[6] - '0';
  return std::nullopt;
}

bool IsLabState(std::string_view s) {
  for (auto v : kLabStates)
    if (v == s) return true;
  return false;
}
bool IsNodeState(std::string_view s) {
  for (auto v : kNodeStates)
    if (v == s) return true;
  return false;
}
// A QUEUED node does not count as running.
bool IsRunningNodeState(std::string_view s) { return s == "BOOTED" || s == "STARTED"; }

NodeDefinition DecodeNodeDefinition(const json& j) {
  RequireObject(j, "node definition");
  NodeDefinition d;
  d.id = Member<std::string>(j, "id");
  // Each level is checked to be an object before it is searched, so a definition without
  // "interfaces" keeps 0 serial ports and one without "sim" has no VNC.
  if (auto dev = j.find("device"); dev != j.end() && dev->is_object())
    if (auto ifs = dev->find("interfaces"); ifs != dev->end() && ifs->is_object())
      d.serial_ports = Member<int64_t>(*ifs, "serial_ports");
  if (auto sim = j.find("sim"); sim != j.end() && sim->is_object())
    d.has_vnc = Member<bool>(*sim, "vnc");
  return d;
}

SimplifiedNode DecodeSimplifiedNode(const json& j) {
  RequireObject(j, "node");
  SimplifiedNode n;
  // The state is the one member without a default: a reply that lacks it is refused, while other
  // absent members end up empty or 0.
  n.state = State(j, false);
  n.id = Member<std::string>(j, "id");
  n.label = Member<std::string>(j, "label");
  n.node_definition = Member<std::string>(j, "node_definition");
  n.x = Member<double>(j, "x");
  n.y = Member<double>(j, "y");
  return n;
}

LabDetail DecodeLab(const json& j) {
  RequireObject(j, "lab");
  LabDetail l;
  // `nodes` and `enabled` are not read from the reply; they keep an empty map and false until a
  // caller fills them.
  l.state = State(j, true);
  l.id = Member<std::string>(j, "id");
  l.created = Member<std::string>(j, "created");
  l.lab_title = Member<std::string>(j, "lab_title");
  l.lab_description = Member<std::string>(j, "lab_description");
  l.node_count = Member<int64_t>(j, "node_count");
  l.link_count = Member<int64_t>(j, "link_count");
  return l;
}

std::vector<std::string> DecodeIdList(const json& j) {
  // A null reply counts as an empty list, not as an error.
  if (j.is_null()) return {};
  return j.get<std::vector<std::string>>();
}

std::string LabsYaml(const LabMap& labs) {
  YAML::Emitter out;
  auto text = [&](const std::string& s) {
    // The manipulator holds for the next scalar alone, so empty values come out as "" and the
    // emitter picks the style of the others.
    if (s.empty()) out << YAML::DoubleQuoted;
    out << s;
  };
  if (labs.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
  }
  out << YAML::BeginMap;
  // The maps yield lab and node ids in sorted order, but the keys inside a record are sorted just
  // by the order of these statements. A new key has to go in at its alphabetical place; node_count
  // precedes nodes because '_' sorts below 's'.
  for (const auto& [lab_id, lab] : labs) {
    out << YAML::Key << lab_id << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "created" << YAML::Value;
    text(lab.created);
    out << YAML::Key << "enabled" << YAML::Value << lab.enabled;
    out << YAML::Key << "id" << YAML::Value;
    text(lab.id);
    out << YAML::Key << "lab_description" << YAML::Value;
    text(lab.lab_description);
    out << YAML::Key << "lab_title" << YAML::Value;
    text(lab.lab_title);
    out << YAML::Key << "link_count" << YAML::Value << lab.link_count;
    out << YAML::Key << "node_count" << YAML::Value << lab.node_count;
    out << YAML::Key << "nodes" << YAML::Value;
    // Flow applies to the next collection alone: an empty map prints as {} and an empty device
    // list as [], while filled ones keep block style.
    if (lab.nodes.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [node_id, node] : lab.nodes) {
      // A node's id is written as its key and nowhere else; DecodeLabsYaml takes it back from
      // there.
      out << YAML::Key << node_id << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "devices" << YAML::Value;
      if (node.devices.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const DeviceInfo& d : node.devices) {
        out << YAML::BeginMap;
        out << YAML::Key << "enabled" << YAML::Value << d.enabled;
        out << YAML::Key << "listen_port" << YAML::Value << d.listen_port;
        out << YAML::Key << "name" << YAML::Value << DeviceName(d.kind);
        out << YAML::Key << "running" << YAML::Value << d.running;
        out << YAML::Key << "status" << YAML::Value;
        text(d.status);
        out << YAML::EndMap;
      }
      out << YAML::EndSeq;
      out << YAML::Key << "label" << YAML::Value;
      text(node.label);
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
    out << YAML::Key << "state" << YAML::Value;
    text(lab.state);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

LabMap DecodeLabsYaml(std::string_view text) {
  LabMap labs;
  // Everything the file holds came from JSON replies, which are UTF-8; bytes that are not would
  // be written back differently, so such a file is refused whole.
  if (!ValidUtf8(text)) throw std::runtime_error("the labs file is not valid UTF-8 text");
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // An empty file loads as null and means no labs.
    if (!root || root.IsNull()) return labs;
    if (!root.IsMap()) throw std::runtime_error("the labs file is not a mapping of lab ids");
    // A missing key and a null value both read as the empty string.
    auto str = [](const YAML::Node& m, const char* key) {
      const YAML::Node n = m[key];
      return n && !n.IsNull() ? n.as<std::string>() : std::string();
    };
    for (const auto& entry : root) {
      const std::string lab_id = entry.first.as<std::string>();
      const YAML::Node& l = entry.second;
      if (!l.IsMap()) throw std::runtime_error("lab " + lab_id + " is not a mapping");
      LabDetail lab;
      lab.created = str(l, "created");
      lab.lab_title = str(l, "lab_title");
      lab.lab_description = str(l, "lab_description");
      lab.id = str(l, "id");
      lab.state = str(l, "state");
      // Unlike the JSON decoder, this accepts a lab with no state; one that is present must still
      // be a known name.
      if (!lab.state.empty() && !IsLabState(lab.state))
        throw std::runtime_error("can't Unmarshal lab state \"" + lab.state + "\"");
      // An absent number or flag keeps the record's default. One that does not convert throws a
      // YAML exception, which the handler below rewraps.
      if (l["node_count"]) lab.node_count = l["node_count"].as<int64_t>();
      if (l["link_count"]) lab.link_count = l["link_count"].as<int64_t>();
      if (l["enabled"]) lab.enabled = l["enabled"].as<bool>();
      if (const YAML::Node nodes = l["nodes"]; nodes && !nodes.IsNull()) {
        for (const auto& ne : nodes) {
          NodeInfo node;
          node.id = ne.first.as<std::string>();
          node.label = str(ne.second, "label");
          if (const YAML::Node devs = ne.second["devices"]; devs && !devs.IsNull()) {
            for (const auto& d : devs) {
              DeviceInfo dev;
              // A device without a name reads as "" and is refused too, so one bad device fails
              // the whole file.
              const auto kind = ParseDeviceName(str(d, "name"));
              if (!kind) throw std::runtime_error("illegal device name or number");
              dev.kind = *kind;
              dev.status = str(d, "status");
              if (d["listen_port"]) dev.listen_port = d["listen_port"].as<int64_t>();
              if (d["running"]) dev.running = d["running"].as<bool>();
              if (d["enabled"]) dev.enabled = d["enabled"].as<bool>();
              node.devices.push_back(std::move(dev));
            }
          }
          // With a repeated id the first entry stays, because emplace does not overwrite; the same
          // holds for labs below.
          lab.nodes.emplace(node.id, std::move(node));
        }
      }
      labs.emplace(lab_id, std::move(lab));
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("yaml: ") + e.what());
  }
  return labs;
}

}  // namespace pkg::riveduda
