/*
 * Turns a node's state log into run times, hides its configuration texts, merges its parameters
 * and keeps the table that joins connector keys to bridge devices. A connector node stores only a
 * key as its configuration; the lab's mapping rows lead from that key to a connector and so to a
 * device name. A new lab gets its rows from the connectors' tags, single nodes add or drop rows,
 * and a list of specs edits them in bulk: snapshot first, then validation, then changes. Rows are
 * changed in memory or through the session, and no function here commits.
 */
#include "orvek_core/controller/utils.h"
#include "orvek_core/controller/utils_log.h"

#include <map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/timeutil.h"

namespace orvek_core::controller::utils {
Dict summarize_node_times(NodeStateLog& logs, std::int64_t now) {
  using common::NodeState;
  // The latest run: the newest entry when it is STOPPED, and everything after the STOPPED
  // entry before it; for a state met more than once the oldest entry counts.
  std::map<NodeState, std::int64_t> run;
  std::optional<std::int64_t> stopped;
  // A closing STOPPED entry must come off first, or the loop below would stop at once and find an
  // empty run. The STOPPED entry before the run stays in the log.
  if (!logs.empty() && logs.back().state == NodeState::STOPPED) {
    stopped = logs.back().timestamp;
    logs.pop_back();
  }
  while (!logs.empty() && logs.back().state != NodeState::STOPPED) {
    // The walk goes from newest to oldest, so each overwrite leaves the older timestamp.
    run[logs.back().state] = logs.back().timestamp;
    logs.pop_back();
  }
  const std::int64_t end = stopped.value_or(now);
  Dict out = Dict::object();
  out["QUEUED"] = 0;
  out["STARTED"] = 0;
  out["BOOTED"] = 0;
  // With QUEUED at 100, STARTED at 130, BOOTED at 150 and STOPPED at 200, the result is QUEUED 30,
  // STARTED 70 and BOOTED 50. STARTED and BOOTED both run to the end, so they overlap.
  if (auto it = run.find(NodeState::STARTED); it != run.end()) out["STARTED"] = end - it->second;
  if (auto it = run.find(NodeState::BOOTED); it != run.end()) out["BOOTED"] = end - it->second;
  if (auto it = run.find(NodeState::QUEUED); it != run.end()) {
    auto s = run.find(NodeState::STARTED);
    out["QUEUED"] = (s != run.end() ? s->second : now) - it->second;
  }
  return out;
}

Dict summarize_node_times(NodeStateLog& logs) {
  return summarize_node_times(logs, common::epoch_seconds_whole());
}

Dict anonymize_configuration(const models::Node& node, Dict d) {
  Dict list = Dict::array();
  for (const auto& c : node.configs()) {
    std::string text = "<";
    text += c->altered() ? "altered" : "default";
    text += " ";
    if (c->content()) {
      // Characters, not bytes: count the code points of the UTF-8 text.
      std::size_t n = 0;
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. A two-byte letter such as
      // C3 A9 therefore adds 1.
      for (unsigned char ch : *c->content()) n += (ch & 0xC0) != 0x80;
      text += "length " + std::to_string(n);
    } else {
      text += "null";
    }
    text += ">";
    Dict entry = Dict::object();
    entry[c->name()] = text;
    list.push_back(std::move(entry));
  }
  d["configuration"] = std::move(list);
  return d;
}

bool map_external_connector(models::Node& node) {
  // The node must belong to a lab: the pointer is used without a check.
  models::Lab* lab = node.lab();
  std::string key = node.configuration().value_or("");
  bool found = false;
  // Row by row, the key before the device name: the first row that matches either way decides.
  for (const auto& m : lab->connector_mappings()) {
    if (m->key() == key) {
      found = true;
      break;
    }
    auto device = m->device_name();
    if (device && *device == key) {
      utils_log().info("External connector %s is mapped to device %s, using: %s", node.id(), *device,
                 m->key());
      // The node was configured with a device name; from here on it carries the mapping's key,
      // which is what the other functions compare with.
      key = m->key();
      found = true;
      break;
    }
  }
  bool created = false;
  if (!found) {
    // The new row gets no connector, so the key exists in the lab but leads to no device until a
    // connector is set.
    auto mapping = models::make<models::ExternalConnectorMapping>();
    mapping->set_key(key);
    mapping->set_lab(lab);
    utils_log().info("External connector %s created new mapping %s", node.id(), key);
    created = true;
  }
  node.set_configuration(key);
  // The key is held in two places, the node and its configuration file if it has one, and both
  // must agree.
  if (auto* file = node.configuration_file()) file->set_content(key);
  return created;
}

bool unmap_external_connector(models::Node& node, const std::string& key) {
  if (key.empty()) return false;
  models::Lab* lab = node.lab();
  std::shared_ptr<models::ExternalConnectorMapping> mapping;
  for (const auto& m : lab->connector_mappings())
    if (m->key() == key) {
      mapping = m;
      break;
    }
  // A row that points at a connector is kept even when no node uses it; only rows without one are
  // dropped here.
  if (!mapping || mapping->connector() != nullptr) return false;
  // The given node counts too while it is in the lab's list with this key, so its configuration
  // has to change before the call. A node without a configuration never equals the key.
  for (const auto& n : lab->nodes())
    if (n->is_external_connector() && n->configuration() == key) return false;
  utils_log().info("Removing mapping %s in lab %s", key, lab->id());
  mapping->set_lab(nullptr);
  return true;
}

void create_lab_connector_mappings(db::Session& session, models::Lab& lab,
                                   const models::BuiltinUser* user) {
  const models::ResourcePool* pool = user ? user->resource_pool() : nullptr;
  auto allowed = [&](const models::ExternalConnector& c) {
    // No user, no pool or a pool without a bridge list all mean no restriction.
    return pool == nullptr || !pool->allowed_bridges() || pool->allows_bridge(c.device_name());
  };
  // The map sorts by key, so the order in which tags were first met is kept separately and decides
  // the order in which rows are created.
  std::vector<std::string> order;
  std::map<std::string, models::ExternalConnector*> chosen;
  for (const auto& c : session.all<models::ExternalConnector>()) {
    std::vector<std::string> keys = c->tags();
    // A connector without tags is still reachable, under its own device name.
    if (keys.empty()) keys.push_back(c->device_name());
    for (const auto& tag : keys) {
      auto it = chosen.find(tag);
      // The first connector with a tag holds it, and gives way only if it is not allowed and the
      // newcomer is. With A not allowed, then B and C allowed, all tagged alike, B replaces A and
      // C changes nothing.
      if (it == chosen.end()) {
        utils_log().debug("Added new tag %s for connector %s", tag, c->device_name());
        chosen[tag] = c.get();
        order.push_back(tag);
      } else if (!allowed(*c)) {
        utils_log().debug("Not replacing tag %s for connector %s because not allowed", tag, c->device_name());
      } else if (allowed(*it->second)) {
        utils_log().debug("Not replacing tag %s for connector %s because old allowed", tag,
                    c->device_name());
      } else {
        utils_log().debug("Replaced tag %s for connector %s", tag, c->device_name());
        it->second = c.get();
      }
    }
  }
  for (const auto& key : order) {
    auto mapping = models::make<models::ExternalConnectorMapping>();
    mapping->set_key(key);
    mapping->set_connector(chosen[key]);
    mapping->set_lab(&lab);
  }
  utils_log().debug("Lab %s initialized with %d EC mappings", lab.id(), static_cast<std::int64_t>(order.size()));
}

UsedMappingKeys _used_mapping_keys(const models::Lab& lab) {
  UsedMappingKeys used;
  for (const auto& node : lab.nodes()) {
    if (!node->is_external_connector()) continue;
    // The lookup inserts false for a new key, so presence means that some node uses the key and
    // the value means that one of them is deployed. One deployed node is enough, whatever the
    // order.
    bool& deployed = used[node->configuration().value_or("")];
    deployed = deployed || node->deployment() != nullptr;
  }
  return used;
}

namespace {
// The text of an entry that must be present and may be null.
std::optional<std::string> spec_text(const Dict& item, const char* key) {
  // A missing entry is an error while null is a valid value with its own meaning, so the two must
  // stay apart.
  if (!item.is_object() || !item.contains(key)) throw common::KeyError(key);
  const Dict& v = item[key];
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw common::TypeError(std::string("mapping ") + key + " must be a text or null");
  return v.get<std::string>();
}
}  // namespace

void _validate_lab_connector_mappings(const Dict& specs, bool raise_exc,
                                      const ConnectorsByDevice& connectors,
                                      const UsedMappingKeys& used_keys) {
  if (!specs.is_array()) throw common::TypeError("mapping specs must be a list");
  for (const auto& item : specs) {
    const auto device_name = spec_text(item, "device_name");
    const auto key = spec_text(item, "key");
    // This comes after both reads on purpose: the shape of each item is checked even when the
    // caller wants no errors about running nodes or unknown devices.
    if (!raise_exc) continue;
    if (key) {
      auto used = used_keys.find(*key);
      if (used != used_keys.end() && used->second)
        throw common::ExternalConnectorExists::running_nodes(*key);
    }
    if (device_name && !connectors.contains(*device_name))
      throw common::ExternalConnectorNotFound(*device_name);
  }
}

void _delete_connector_mapping(
    db::Session& session,
    const std::map<std::string, std::shared_ptr<models::ExternalConnectorMapping>>& mappings,
    const UsedMappingKeys& used_keys, const models::ExternalConnector* connector) {
  // Any use protects a row, deployed or not. The walk is over the caller's map, not the lab's own
  // list, so deleting does not disturb it.
  for (const auto& [key, row] : mappings)
    if (!used_keys.contains(key) && row->connector() == connector) session.delete_(*row);
}

void update_lab_connector_mappings(db::Session& session, models::Lab& lab, const Dict& specs,
                                   bool raise_exc) {
  ConnectorsByDevice connectors;
  for (const auto& c : session.all<models::ExternalConnector>()) connectors[c->device_name()] = c.get();
  // Taken once: rows an item creates or deletes do not change what later items see.
  std::map<std::string, std::shared_ptr<models::ExternalConnectorMapping>> mappings;
  for (const auto& m : lab.connector_mappings()) mappings[m->key()] = m;
  const UsedMappingKeys used_keys = _used_mapping_keys(lab);
  // Has to run before the loop below, so that a bad last item cannot leave earlier items applied.
  _validate_lab_connector_mappings(specs, raise_exc, connectors, used_keys);
  for (const auto& item : specs) {
    const auto device_name = spec_text(item, "device_name");
    const auto key = spec_text(item, "key");
    models::ExternalConnector* connector = nullptr;
    if (device_name) {
      auto it = connectors.find(*device_name);
      if (it != connectors.end()) connector = it->second;
    }
    // An item without a key addresses rows by their connector and may delete several of them.
    if (!key) {
      _delete_connector_mapping(session, mappings, used_keys, connector);
      continue;
    }
    auto current = mappings.find(*key);
    if (current == mappings.end()) {
      if (device_name) {
        auto mapping = models::make<models::ExternalConnectorMapping>();
        mapping->set_key(*key);
        mapping->set_connector(connector);
        mapping->set_lab(&lab);
      }
    } else if (!device_name && !used_keys.contains(*key)) {
      // A null device for a key that no node uses removes the row.
      session.delete_(*current->second);
    } else {
      // Either a device was given, or nodes still use the key. In the second case the connector is
      // null: the row stays for those nodes but becomes unmapped.
      current->second->set_connector(connector);
    }
  }
}

std::string get_external_connector_device_name(const models::Node& node) {
  const std::string config = node.configuration().value_or("");
  std::optional<std::string> device_name;
  // The loop does not stop at a match, so a later row with the same key but no device resets the
  // name and leads to the error below. A node without a lab ends there too.
  if (const models::Lab* lab = node.lab())
    for (const auto& m : lab->connector_mappings())
      if (m->key() == config) device_name = m->device_name();
  if (!device_name) throw common::InvalidExternalConnectorConfig::unmapped_key(config);
  return *device_name;
}

void update_params(models::Node& node, const Dict& params, const Dict& defaults, bool altered) {
  Dict next = node.parameters().is_object() ? node.parameters() : Dict::object();
  if (defaults.is_object())
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
      if (!next.contains(it.key())) next[it.key()] = it.value();
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) {
      // A default filled in just above is not the node's own choice: a given value replaces it.
      const bool own = node.parameters().is_object() && node.parameters().contains(it.key());
      // For a node holding {a: 1}, defaults {a: 0, b: 0} and params {a: 5, b: 7}, the result is
      // {a: 1, b: 7} without altered and {a: 5, b: 7} with it.
      if (altered || !own) next[it.key()] = it.value();
    }
  // Stored only now, because the loop above asks the node's parameters what it held before the
  // call.
  node.set_parameters(std::move(next));
}

}  // namespace orvek_core::controller::utils
