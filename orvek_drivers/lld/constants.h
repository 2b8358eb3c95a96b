#pragma once
// Names shared by the controller and the compute hosts' drivers.
//
// A host keeps an unmanaged switch as a bridge whose name must fit a Linux interface name
// (15 characters), so it cannot carry the whole node id: it is UMS_PREFIX followed by the start
// of the id (`short_bridge_id`). The controller turns such a key back into its node by matching
// the rest against the beginning of node ids.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_core/common/json.h"

namespace orvek_drivers {

inline constexpr std::string_view UMS_PREFIX = "ums-";
// Longest Linux interface name.
inline constexpr std::size_t kMaxBridgeNameLength = 15;

// UMS_PREFIX + as many leading characters of the node id as fit in kMaxBridgeNameLength.
std::string short_bridge_id(std::string_view node_id);

// One bridge device of the connector host as its last connector sync reported it.
struct ExternalConnectorState {
  bool exists = false;
  std::optional<std::string> label;
  // {"exists", "label"}
  orvek_core::Dict as_dict() const;
  bool operator==(const ExternalConnectorState&) const = default;
};
// Device name -> state.
using ExternalConnectorStates = std::map<std::string, ExternalConnectorState>;

}  // namespace orvek_drivers
