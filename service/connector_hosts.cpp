/*
 * Collects the bridges of connected connector hosts, pushes a connector's bridge to them, and
 * installs both operations as callbacks on the connector manager. Hosts are asked one after
 * another, from a list taken beforehand.
 */
#include "service/connector_hosts.h"

#include <memory>

namespace service {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
using Accessors = std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>>;

namespace {

// Taken before the first host call: the registry may change while a host answers.
Accessors connector_hosts(oc::controller::CoreController& controller, const std::optional<std::string>& compute_id) {
  Accessors out;
  for (const auto& host : controller.get_computes()) {
    if (!host->is_connector() || !host->is_connected()) continue;
    if (compute_id && host->id() != *compute_id) continue;
    // The copied shared_ptr keeps the host object alive across the awaits, even if the registry
    // drops it.
    out.push_back(host);
  }
  return out;
}

}  // namespace

oc::common::Awaitable<std::vector<sa::ReportedDevice>> report_connector_bridges(
    oc::controller::CoreController& controller, std::optional<std::string> compute_id) {
  std::vector<sa::ReportedDevice> reported;
  orvek_drivers::ExternalConnectorStates states;
  for (const auto& host : connector_hosts(controller, compute_id)) {
    for (auto& bridge : co_await host->list_bridges()) {
      // Keyed by device name alone: if two hosts have the same bridge, the later label stays here,
      // while `reported` lists both.
      states[bridge.device_name] = orvek_drivers::ExternalConnectorState{.exists = true, .label = bridge.label};
      reported.push_back({.device_name = bridge.device_name, .compute_id = host->id(), .up = bridge.up,
                          .label = bridge.label});
    }
  }
  // One host's bridges must not replace the states of all. A host that throws ends the sync before
  // this, leaving the earlier states in place.
  if (!compute_id) controller.set_ext_conn_states(std::move(states));
  co_return reported;
}

oc::common::Awaitable<void> push_connector_bridge(oc::controller::CoreController& controller,
                                                  const oc::models::ExternalConnector& connector) {
  // Copied before the first await, so that each host gets the same values.
  const std::string device_name = connector.device_name();
  const std::optional<std::string> label = connector.label();
  for (const auto& host : connector_hosts(controller, std::nullopt)) co_await host->push_bridge(device_name, label);
}

void connect_connector_hosts(sa::ExternalConnectorManager& manager, oc::controller::CoreController& controller) {
  // Both callbacks hold the controller by reference, so it must outlive their use by the manager.
  manager.reported_devices = [&controller](oc::db::Session&, std::optional<std::string> compute_id) {
    return report_connector_bridges(controller, std::move(compute_id));
  };
  manager.push_device = [&controller](oc::db::Session&, const oc::models::ExternalConnector& connector) {
    return push_connector_bridge(controller, connector);
  };
}

}  // namespace service
