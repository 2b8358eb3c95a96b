/*
 * Turns a lab into a dictionary and writes that dictionary as YAML, in two separate steps. The
 * first walks the nodes, drops those without usable qatra data, and gives each remaining one a
 * device entry and a topology entry under its label. The second recurses through the result,
 * sorting the keys of every map and quoting texts that could read back as another type, so the
 * order in which keys are added while building never shows in the output. Calls share nothing here
 * but the logger.
 */
#include "orvek_core/controller/qatra_testbed.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"

namespace orvek_core::controller::qatra_testbed {

namespace {

const common::Logger& testbed_log() {
  static const common::Logger& l = common::get_logger("orvek_core.controller.qatra_testbed");
  return l;
}

// Decides by value, not by presence: 0, 0.0, false, "" and an empty array or object all count as
// unset. A non-empty text is set whatever it says, so "0" and "false" pass.
bool is_set(const Dict& v) {
  switch (v.type()) {
    case Dict::value_t::null:
      return false;
    case Dict::value_t::boolean:
      return v.get<bool>();
    case Dict::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Dict::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Dict::value_t::number_float:
      return v.get<double>() != 0.0;
    case Dict::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();
  }
}

// A missing key comes back as null, which `is_set` takes as unset, so callers need no separate
// presence check.
Dict field(const Dict& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? Dict(nullptr) : *it;
}

// The KeyError is not caught in the building or writing step, so one interface of another type
// stops the whole document.
std::string interface_type(const std::string& type) {
  if (type == "physical") return "ethernet";
  if (type == "loopback") return "loopback";
  throw common::KeyError(type);
}

// A plain scalar that YAML readers (1.1 rules included) would resolve to a boolean, null or
// number; quoting a harmless text too costs nothing, so anything number-like is quoted.
bool reads_as_other_type(const std::string& s) {
  // The comparison is exact, so only these spellings match; "yEs" stays plain.
  static constexpr std::array<std::string_view, 22> kWords = {
      "y",   "Y",   "yes", "Yes", "YES", "n",     "N",     "no",    "No",    "NO",    "true",
      "True", "TRUE", "false", "False", "FALSE", "on",    "On",    "ON",    "off",   "Off", "OFF"};
  if (std::find(kWords.begin(), kWords.end(), s) != kWords.end()) return true;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  // An empty plain scalar reads as null. This test must also stay ahead of `front()`, which needs
  // at least one character.
  if (s.empty()) return true;
  const char c = s.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void emit(YAML::Emitter& out, const Dict& v) {
  switch (v.type()) {
    case Dict::value_t::object: {
      // Sorts pointers to the keys instead of copies; they stay valid because `v` is not changed
      // during the walk. The order is by character code, so "r10" comes before "r2".
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out << YAML::BeginMap;
      for (const std::string* k : keys) {
        out << YAML::Key;
        // Keys need the same care as values: a node labelled "1" or "no" would otherwise read back
        // as a number or a boolean. The quoting applies to the next scalar only.
        if (reads_as_other_type(*k)) out << YAML::DoubleQuoted;
        out << *k << YAML::Value;
        emit(out, v.at(*k));
      }
      out << YAML::EndMap;
      return;
    }
    case Dict::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) emit(out, e);
      out << YAML::EndSeq;
      return;
    case Dict::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (reads_as_other_type(s)) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case Dict::value_t::boolean:
      out << v.get<bool>();
      return;
    // Numbers go out unquoted and so keep their type: a port of 22 reads back as a number, while
    // the text "22" is quoted.
    case Dict::value_t::number_integer:
      out << v.get<std::int64_t>();
      return;
    case Dict::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      return;
    case Dict::value_t::number_float:
      out << v.get<double>();
      return;
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

// An unset value leaves `device` untouched, so the key is absent rather than null.
void set_qatra_definition(const Dict& definition, Dict& device, const std::string& device_attr) {
  if (is_set(definition)) device[device_attr] = definition;
}

Dict generate_qatra_testbed_structure(const models::Lab& lab,
                                      const node_definitions::NodeDefinitionManager& node_definition_manager,
                                      const HostPort& hostport) {
  const std::string name = lab.title().empty() ? lab.id() : lab.title();
  Dict doc = Dict::object();
  doc["testbed"] = Dict{{"name", name}};

  Dict devices = Dict::object();
  // The credentials are fixed texts; `hostport` supplies only the address and port.
  devices["terminal_server"] = Dict{
      {"os", "linux"},
      {"type", "server"},
      {"credentials", Dict{{"default", Dict{{"username", "fill_this"}, {"password", "fill_this"}}}}},
      {"connections", Dict{{"cli", Dict{{"protocol", "ssh"}, {"ip", hostport.host}, {"port", hostport.port}}}}}};
  Dict topology = Dict::object();

  for (const auto& node : lab.nodes()) {
    const std::string& label = node->label();
    const std::string& nd_id = node->node_definition();
    auto definition = node_definition_manager.get_definition(nd_id);
    Dict data = node_definition_manager.get_qatra_data(node->image_definition(), *definition);
    // Both filters run before anything is stored, so a skipped node appears in neither `devices`
    // nor `topology`.
    if (data.is_null()) {
      testbed_log().info("Skipping node %s, as no qatra definition for %s", label, nd_id);
      continue;
    }
    if (!is_set(field(data, "use_in_testbed"))) {
      testbed_log().info("Skipping node %s, as marked to not use for qatra %s", label, nd_id);
      continue;
    }
    Dict device = Dict::object();
    // "os" and "type" are stored even when null, unlike the optional keys below.
    device["os"] = field(data, "os");
    device["type"] = field(data, "device_type");
    set_qatra_definition(field(data, "model"), device, "model");
    set_qatra_definition(field(data, "series"), device, "platform");
    Dict credentials = Dict::object();
    set_qatra_definition(field(data, "username"), credentials, "username");
    set_qatra_definition(field(data, "password"), credentials, "password");
    device["credentials"] = Dict{{"default", std::move(credentials)}};
    // For a lab titled "Campus" and a node "r1" this gives "open /Campus/r1/0".
    const std::string command = "open /" + lab.title() + "/" + label + "/0";
    device["connections"] =
        Dict{{"defaults", Dict{{"class", "ravelink.Ravelink"}}},
             {"a", Dict{{"protocol", "telnet"}, {"proxy", "terminal_server"}, {"command", command}}}};
    devices[label] = std::move(device);

    Dict interfaces = Dict::object();
    for (const auto& interface : node->interfaces()) {
      Dict entry = Dict::object();
      // An interface without a link gets no "link" key at all; two interfaces on the same link
      // carry the same id.
      if (const models::Link* link = interface->link(); link != nullptr) entry["link"] = link->id();
      entry["type"] = interface_type(interface->type());
      interfaces[interface->label()] = std::move(entry);
    }
    topology[label] = Dict{{"interfaces", std::move(interfaces)}};
  }
  doc["devices"] = std::move(devices);
  doc["topology"] = std::move(topology);
  return doc;
}

std::string generate_qatra_testbed(const models::Lab& lab,
                                   const node_definitions::NodeDefinitionManager& node_definition_manager,
                                   const HostPort& hostport) {
  Dict doc = generate_qatra_testbed_structure(lab, node_definition_manager, hostport);
  YAML::Emitter out;
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, doc);
  // The emitter records an error instead of throwing, so its state must be checked before the text
  // is used.
  if (!out.good()) throw common::RuntimeError("testbed document: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace orvek_core::controller::qatra_testbed
