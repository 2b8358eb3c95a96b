#pragma once
// External connectors: the bridge devices that labs' external-connector nodes map to. The rows
// are the configuration; the operational state comes from the compute hosts, which report the
// devices they have through `reported_devices` (the host accessor plugs in here; none: nothing is
// reported). States are kept in memory and refreshed by sync_states.
//
// sync_states, by push_configured_state:
//   true   configured connectors no host reports are handed to `push_device` (when set) to be made,
//          and the hosts are asked again, so that the states show what the pushes made;
//   false  reported devices that are not configured become connectors (the hosts' state is adopted);
//   null   states are refreshed only; neither side changes.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::system_admin {

// One device a compute host reports.
struct ReportedDevice {
  std::string device_name;
  std::string compute_id;
  bool up = false;
  // The host's name for the device; an adopted connector takes it (none: the device name).
  std::optional<std::string> label;
};

// A connector with its operational state.
struct ExternalConnectorStateTuple {
  std::shared_ptr<models::ExternalConnector> connector;
  // {"state": "up" | "down" | "missing" | "unknown", "computes": [ids]}
  Dict operational;

  Dict as_dict() const;
};

class ExternalConnectorManager {
 public:
  using Reporter = std::function<common::Awaitable<std::vector<ReportedDevice>>(db::Session&, std::optional<std::string>)>;
  using Pusher = std::function<common::Awaitable<void>(db::Session&, const models::ExternalConnector&)>;

  Reporter reported_devices;
  Pusher push_device;

  std::vector<ExternalConnectorStateTuple> get_all_connectors(db::Session& session) const;
  // ExternalConnectorNotFound for an unknown id.
  ExternalConnectorStateTuple get_connector(db::Session& session, const std::string& connector_id) const;
  common::Awaitable<void> sync_states(db::Session& session, std::optional<std::string> compute_id,
                                      Dict push_configured_state);
  // data: "label" (text or null), "tags" (list of texts); InvalidAccountData names a refused field.
  common::Awaitable<ExternalConnectorStateTuple> update_connector(db::Session& session, std::string connector_id,
                                                                  Dict data);
  // Labs' mappings to the connector lose their connector. ConnectorInUse while an external
  // connector node deployed on a compute host is mapped to it.
  common::Awaitable<ExternalConnectorStateTuple> delete_connector(db::Session& session, std::string connector_id);

 private:
  ExternalConnectorStateTuple tuple(const std::shared_ptr<models::ExternalConnector>& c) const;
  // Device name -> operational state, from the last sync.
  std::map<std::string, Dict> states_;
};

}  // namespace orvek_core::system_admin
