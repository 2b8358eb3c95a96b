#pragma once
// Shared records of the node definitions package.
#include <set>
#include <string>
#include <string_view>

namespace orvek_core::node_definitions {

// Ids of the virtual node definitions: nodes of these kinds run no image and take no
// parameters, and their definitions can never be switched to writable or changed.
inline constexpr std::string_view UNMANAGED_SWITCH = "unmanaged_switch";
inline constexpr std::string_view EXTERNAL_CONNECTOR = "external_connector";
const std::set<std::string, std::less<>>& VIRTUAL_NODES();
bool is_virtual_node(std::string_view node_definition_id);

// The definitions that nodes use: node definition ids named by any node, image definition ids
// recorded by node deployments. Readers test membership.
struct DefinitionsInUse {
  std::set<std::string, std::less<>> node_definitions;
  std::set<std::string, std::less<>> image_definitions;
};

}  // namespace orvek_core::node_definitions
