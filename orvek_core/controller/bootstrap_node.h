#pragma once
// Our stand-in for the controller service's day-0 configuration generator.
#include <optional>
#include <string>

#include "orvek_core/common/json.h"
#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::controller {

// The node's main configuration file as its definition (or image definition) sets it by
// default, with the node's label as host name on every "hostname" line ("hostname x" and
// "hostname: x" forms; a "hostname <label>" line is added when there is none). None for a
// definition without configuration provisioning and for unmanaged switches and external
// connectors (their configuration is not a device's). IndexError for a label that is no host
// name (a letter, then at most 62 letters, digits or hyphens). `date` (the caller's
// "%Y-%m-%d %H:%M" text) is not written: the texts generated here carry no comment syntax of
// their own to put it in.
std::optional<Dict> bootstrap_node(const models::Node& node,
                                   const node_definitions::NodeDefinitionManager& nd_manager,
                                   const std::string& date);

}  // namespace orvek_core::controller
