/*
 * Joins stored connector rows with operational states held in memory, using the device name as the
 * key. sync_states rebuilds those states from what the compute hosts report and, depending on its
 * flag, pushes missing devices to the hosts or adds rows for unknown ones. The other methods read
 * or change rows and attach whatever state the last sync left. The states are not stored, so after
 * a restart connectors show as unknown until a sync runs.
 */
#include "orvek_core/system_admin/external_connector_manager.h"

#include <algorithm>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

Dict ExternalConnectorStateTuple::as_dict() const {
  Dict out = Dict::object();
  out["id"] = connector->id();
  out["device_name"] = connector->device_name();
  // An unset label is written as JSON null, so the key is present either way.
  out["label"] = connector->label() ? Dict(*connector->label()) : Dict();
  out["tags"] = connector->tags();
  out["operational"] = operational;
  return out;
}

ExternalConnectorStateTuple ExternalConnectorManager::tuple(const std::shared_ptr<m::ExternalConnector>& c) const {
  auto it = states_.find(c->device_name());
  // "unknown" means no sync has recorded this device name. That differs from "missing", where a
  // sync ran and got no report of a configured device.
  return {c, it != states_.end() ? it->second : Dict{{"state", "unknown"}, {"computes", Dict::array()}}};
}

std::vector<ExternalConnectorStateTuple> ExternalConnectorManager::get_all_connectors(db::Session& session) const {
  auto rows = session.all<m::ExternalConnector>();
  // Sorting by device name gives callers the same order whatever order the rows arrive in.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->device_name() < b->device_name(); });
  std::vector<ExternalConnectorStateTuple> out;
  for (const auto& c : rows) out.push_back(tuple(c));
  return out;
}

ExternalConnectorStateTuple ExternalConnectorManager::get_connector(db::Session& session,
                                                                    const std::string& connector_id) const {
  auto c = session.get<m::ExternalConnector>(connector_id);
  if (!c) throw common::ExternalConnectorNotFound(connector_id);
  return tuple(c);
}

common::Awaitable<void> ExternalConnectorManager::sync_states(db::Session& session, std::optional<std::string> compute_id,
                                                              Dict push_configured_state) {
  // Checked before any host is asked, so a bad flag causes no queries, pushes or new rows.
  if (!push_configured_state.is_null() && !push_configured_state.is_boolean())
    throw InvalidAccountData("push_configured_state: expected true, false or null");
  std::vector<ReportedDevice> reported;
  std::map<std::string, Dict> fresh;
  std::map<std::string, std::optional<std::string>> labels;
  auto configured = session.all<m::ExternalConnector>();
  // Can run twice in one sync, so it starts by clearing the report and the states; otherwise the
  // second pass would list each compute host again. The labels are kept, and the first one seen
  // for a device stays.
  auto gather = [&]() -> common::Awaitable<void> {
    reported.clear();
    fresh.clear();
    if (reported_devices) reported = co_await reported_devices(session, compute_id);
    for (const auto& d : reported) {
      // A name seen for the first time gets a null entry, which is then set up as down. One host
      // reporting the device up is enough: reports from c1 (down) and c2 (up) give "up" with both
      // ids in "computes".
      auto& s = fresh[d.device_name];
      if (s.is_null()) s = Dict{{"state", "down"}, {"computes", Dict::array()}};
      s["computes"].push_back(d.compute_id);
      if (d.up) s["state"] = "up";
      if (d.label && !labels[d.device_name]) labels[d.device_name] = d.label;
    }
    for (const auto& c : configured) {
      if (!fresh.contains(c->device_name()))
        fresh[c->device_name()] = Dict{{"state", "missing"}, {"computes", Dict::array()}};
    }
  };
  co_await gather();
  if (push_configured_state.is_boolean() && push_configured_state.get<bool>()) {
    bool pushed = false;
    for (const auto& c : configured) {
      // Relies on gather having made an entry for each configured connector, including those
      // without a report.
      if (fresh[c->device_name()]["state"] == "missing" && push_device) {
        co_await push_device(session, *c);
        pushed = true;
      }
    }
    // Without a push the first report still holds, so the hosts are not asked twice.
    if (pushed) co_await gather();
  } else if (push_configured_state.is_boolean()) {
    // Device names are unique keys here, so a device reported by several hosts becomes one
    // connector. Configured names that are missing on the hosts also appear and are skipped as
    // known.
    for (const auto& [name, state] : fresh) {
      bool known = std::any_of(configured.begin(), configured.end(), [&name = name](const auto& c) { return c->device_name() == name; });
      if (known) continue;
      auto c = m::make<m::ExternalConnector>();
      c->set_device_name(name);
      c->set_label(labels[name].value_or(name));
      session.add(c);
    }
  }
  // A sync for one compute host keeps what the others reported last.
  if (compute_id) {
    for (auto& [name, state] : fresh) states_[name] = state;
  } else {
    // A sync over all hosts replaces the map, which drops devices that are neither reported nor
    // configured any longer.
    states_ = std::move(fresh);
  }
}

common::Awaitable<ExternalConnectorStateTuple> ExternalConnectorManager::update_connector(db::Session& session,
                                                                                         std::string connector_id,
                                                                                         Dict data) {
  auto c = session.get<m::ExternalConnector>(connector_id);
  if (!c) throw common::ExternalConnectorNotFound(connector_id);
  if (!data.is_object()) throw InvalidAccountData("connector: expected an object");
  for (const auto& [key, value] : data.items()) {
    if (key == "label") {
      // The limit counts bytes, not characters: 128 two-byte UTF-8 letters just fit.
      if (!value.is_null() && (!value.is_string() || value.get<std::string>().size() > 256))
        throw InvalidAccountData("label: text of at most 256 bytes or null");
      c->set_label(value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>()));
    } else if (key == "tags") {
      if (!value.is_array()) throw InvalidAccountData("tags: a list of texts");
      // Tags are collected first and set together, so a non-text element leaves the connector's
      // old tags in place. A valid list replaces them, and an empty one clears them.
      std::vector<std::string> tags;
      for (const auto& t : value) {
        if (!t.is_string()) throw InvalidAccountData("tags: a list of texts");
        tags.push_back(t.get<std::string>());
      }
      c->set_tags(std::move(tags));
    } else {
      throw InvalidAccountData(key + ": not a connector field");
    }
  }
  co_return tuple(c);
}

common::Awaitable<ExternalConnectorStateTuple> ExternalConnectorManager::delete_connector(db::Session& session,
                                                                                         std::string connector_id) {
  auto c = session.get<m::ExternalConnector>(connector_id);
  if (!c) throw common::ExternalConnectorNotFound(connector_id);
  // A deployed node holds its mapped device until it is wiped; without the connector its key
  // would be unmapped and the pool usage that counts it could not be read.
  for (const auto& mapping : c->mappings()) {
    const m::Lab* lab = mapping->lab();
    if (lab == nullptr) continue;
    for (const auto& node : lab->nodes()) {
      if (!node->is_external_connector() || node->deployment() == nullptr) continue;
      // The node's configuration names the mapping key it uses; a deployed node on a different key
      // does not block the deletion.
      if (node->configuration().value_or("") != mapping->key()) continue;
      // The first match ends the search, so the message names one node even when several hold the
      // device.
      throw ConnectorInUse("External connector " + c->device_name() + " is in use by node " + node->label() +
                           " (" + node->id() + ") of lab " + lab->id());
    }
  }
  // Built while the row still exists; its shared pointer keeps the connector object alive for the
  // caller after the deletion.
  ExternalConnectorStateTuple out = tuple(c);
  session.delete_(*c);
  co_return out;
}

}  // namespace orvek_core::system_admin
