/*
 * Builds the bridge name of a node and the dictionary form of a connector's state.
 */
#include "orvek_drivers/lld/constants.h"

namespace orvek_drivers {

std::string short_bridge_id(std::string_view node_id) {
  std::string out(UMS_PREFIX);
  // 15 - 4 leaves 11 characters; substr stops at the end of a shorter id.
  out.append(node_id.substr(0, kMaxBridgeNameLength - UMS_PREFIX.size()));
  return out;
}

orvek_core::Dict ExternalConnectorState::as_dict() const {
  orvek_core::Dict d = orvek_core::Dict::object();
  d["exists"] = exists;
  d["label"] = label ? orvek_core::Dict(*label) : orvek_core::Dict(nullptr);
  return d;
}

}  // namespace orvek_drivers
