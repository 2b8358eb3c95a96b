#pragma once
// The compute hosts as the external connector manager sees them: the bridge devices of every
// connected connector host are the reported devices of a connector sync, and a configured
// connector that no host has is pushed to each of them. A full sync (no compute id) also hands
// the reported devices to the controller, which checks external-connector nodes against them.
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/system_admin/external_connector_manager.h"

namespace service {

// `compute_id`: that host alone (nothing when it is not a connected connector host). A host's
// failure to answer fails the sync.
orvek_core::common::Awaitable<std::vector<orvek_core::system_admin::ReportedDevice>> report_connector_bridges(
    orvek_core::controller::CoreController& controller, std::optional<std::string> compute_id);

orvek_core::common::Awaitable<void> push_connector_bridge(orvek_core::controller::CoreController& controller,
                                                          const orvek_core::models::ExternalConnector& connector);

// Installs both on the manager.
void connect_connector_hosts(orvek_core::system_admin::ExternalConnectorManager& manager,
                             orvek_core::controller::CoreController& controller);

}  // namespace service
