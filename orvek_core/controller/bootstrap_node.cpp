/*
 * Builds a node's default configuration text. The content comes from the first provisioning file
 * of the node definition, an image definition may replace it, and bootstrap_set_host_name then
 * puts the label in line by line. Nodes without such a configuration leave before the label is
 * checked, so their labels need not be host names.
 */
#include "orvek_core/controller/bootstrap_node.h"

#include <sstream>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::controller {

namespace {

bool bootstrap_is_host_name(const std::string& label) {
  if (label.empty() || label.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(label.front())) return false;
  for (char c : label)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// The value part of a "hostname" line replaced; false when the line is no such line.
bool bootstrap_set_host_name(std::string& line, const std::string& label) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, 8, "hostname") != 0) return false;
  std::size_t after = at + 8;
  if (after < line.size() && line[after] == ':') ++after;
  // A blank must follow, so neither "hostnames x" nor a bare "hostname" counts.
  if (after >= line.size() || (line[after] != ' ' && line[after] != '\t')) return false;
  const std::size_t value = line.find_first_not_of(" \t", after);
  // Keeps indent, keyword and blanks and replaces the rest of the line: with label r1, "hostname:
  // old x" becomes "hostname: r1".
  line = line.substr(0, value == std::string::npos ? line.size() : value) + label;
  return true;
}

}  // namespace

std::optional<Dict> bootstrap_node(const models::Node& node,
                                   const node_definitions::NodeDefinitionManager& nd_manager,
                                   [[maybe_unused]] const std::string& date) {
  if (node.is_unmanaged_switch() || node.is_external_connector()) return std::nullopt;
  auto definition = nd_manager.get_definition(node.node_definition());
  if (!definition->has_configuration_provisioning()) return std::nullopt;
  if (!bootstrap_is_host_name(node.label()))
    throw common::IndexError("label " + node.label() + " cannot be a host name");

  const Dict& main = definition->data().at("configuration").at("provisioning").at("files").at(0);
  const std::string main_name = main.value("name", std::string());
  std::string text = main.value("content", std::string());
  const Dict image = nd_manager.get_image_definition_configuration(node.image_definition(),
                                                                   node.node_definition());
  // A string replaces the whole text; in an array the entry with the main file's name does, the
  // last match winning. Any other form leaves the definition's content.
  if (image.is_string()) {
    text = image.get<std::string>();
  } else if (image.is_array()) {
    for (const auto& file : image)
      if (file.is_object() && file.value("name", std::string()) == main_name &&
          file.contains("content") && file["content"].is_string())
        text = file["content"].get<std::string>();
  }

  std::istringstream in(text);
  std::string out;
  std::string line;
  bool named = false;
  while (std::getline(in, line)) {
    // The call stands left of the || so that it runs for every line; the other way round, lines
    // after the first match would keep their old name.
    named = bootstrap_set_host_name(line, node.label()) || named;
    out += line + "\n";
  }
  if (!named) out += "hostname " + node.label() + "\n";
  return Dict(out);
}

}  // namespace orvek_core::controller
