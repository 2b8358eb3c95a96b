// What the controller reads from its compute hosts for diagnostics, consoles and addresses.
#include <cctype>
#include <fstream>
#include <unordered_map>

#include "orvek_core/common/settings.h"

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/controller/utils_log.h"

namespace orvek_core::controller::utils {
namespace {
// "[a, b]" of a set, as the consistency warnings print it.
std::string listed(const std::set<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    // More than the opening bracket means an id is already there, so a comma is due. An empty set
    // gives [] and the ids a and b give ['a', 'b'].
    if (out.size() > 1) out += ", ";
    out += "'" + id + "'";
  }
  return out + "]";
}

// Returns a reference into the record, so the record must outlive its use. An entry that is
// present but null is accepted, and a record that is not an object counts as lacking the key.
const Dict& required(const Dict& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw common::KeyError(key);
  return record[key];
}

// The controller's form of a MAC address (six lower-case hex pairs joined by colons), or none.
std::optional<std::string> mac_key(const std::string& text) {
  // Six pairs and five colons make 17 characters.
  if (text.size() != 17) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(out[i]);
    // Colons belong at positions 2, 5, 8, 11 and 14, and every other position must be a hex digit.
    // AA:BB:CC:00:11:22 becomes aa:bb:cc:00:11:22, while the same address with dashes gives none.
    if (i % 3 == 2) {
      if (ch != ':') return std::nullopt;
    } else {
      if (!std::isxdigit(ch)) return std::nullopt;
      out[i] = static_cast<char>(std::tolower(ch));
    }
  }
  return out;
}

// `position` indexes `merged` by MAC: a key lookup in the ordered map walks it, which made a
// merge of thousands of MACs cost MACs x MACs.
void merge_entry(Dict& merged, std::unordered_map<std::string, std::size_t>& position,
                 const std::string& bridge, const std::string& mac, const Dict& record) {
  auto key = mac_key(mac);
  if (!key) {
    utils_log().warning("Dropping learnt address key %r of bridge %s: not a MAC address", mac, bridge);
    return;
  }
  // The object's underlying list of pairs is used directly, so `merged` must already be an object.
  // Its entries may only be appended or overwritten in place; erasing or reordering them would
  // make the stored positions wrong.
  auto& entries = *merged.get_ptr<Dict::object_t*>();
  // The current size is the index a new entry will get. For a known MAC the old index is kept, and
  // the record there is replaced.
  const auto [at, added] = position.try_emplace(*key, entries.size());
  if (added)
    entries.emplace_back(std::move(*key), record);
  else
    (entries.begin() + static_cast<std::ptrdiff_t>(at->second))->second = record;
}
}  // namespace

namespace {
std::optional<std::string> read_secret(const char* name) {
  const std::filesystem::path path = common::settings().base_dir / "secrets" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested: 65536 bytes are accepted, and a 65537th shows that
  // the file is too large without reading the rest.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here, so
  // only the bad flag is tested.
  if (in.bad()) return std::nullopt;  // a directory in its place, an I/O error
  // Cuts off the zero bytes that the read did not fill; otherwise every file would look too large.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) {
    utils_log().warning("Ignoring %s: larger than %d bytes", path.string(),
                  static_cast<std::int64_t>(kMaxSecretFileBytes));
    return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Covers an empty file as well as one with only whitespace.
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}
}  // namespace

std::optional<std::string> get_compute_secret() { return read_secret("compute_secret"); }
std::optional<std::string> get_compute_ssh_pubkey() { return read_secret("ssh_admin_key.pub"); }

models::ResourcePool* get_resource_pool_for_user(db::Session& session, std::string_view user_id) {
  auto user = session.get<models::BuiltinUser>(user_id);
  return user ? user->resource_pool() : nullptr;
}

orvek_drivers::ConsistencyResult& format_consistency_result(orvek_drivers::BaseLldAccessor& compute) {
  // Bound by reference and returned as such, so the caller must not use the result after the
  // accessor is gone.
  auto& result = compute.consistency_result();
  if (!result.missing_nodes.empty())
    utils_log().warning("Missing nodes from compute host %s: %s", compute.id(), listed(result.missing_nodes));
  if (!result.orphaned_vms.empty())
    utils_log().warning("Orphaned nodes on compute host %s: %s", compute.id(), listed(result.orphaned_vms));
  return result;
}

Dict extract_fabric_diagnostics(const Dict& fabric_stats) {
  Dict out = Dict::array();
  if (!fabric_stats.is_array()) throw common::TypeError("fabric link list must be a list");
  for (const auto& link : fabric_stats) {
    Dict d = Dict::object();
    d["id"] = required(link, "id");
    d["name"] = required(link, "name");
    // The driver sits one level down, in the record of each side. A side that is not an object
    // fails with the key driver, and one bad record abandons the whole list.
    d["left_driver"] = required(required(link, "left"), "driver");
    d["right_driver"] = required(required(link, "right"), "driver");
    d["running"] = required(link, "running");
    out.push_back(std::move(d));
  }
  return out;
}

std::string get_node_console_key(const models::Node& node, std::int64_t line) {
  if (const models::NodeDeployment* deployment = node.deployment())
    for (const auto& dev : deployment->serial_devices())
      if (dev->device_number() == line) {
        if (dev->console_key()) return *dev->console_key();
        // The first device with this number decides. Without a key it leads to the same error as
        // an unknown line.
        break;
      }
  throw common::InvalidSerialDeviceNumber::for_line(node.lab_id(), node.id(), line);
}

common::Awaitable<Dict> get_snooped_bridges(std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  Dict merged = Dict::object();
  // Belongs to `merged` and lives as long as it does, across all bridges; that is how a later
  // bridge finds and replaces an earlier one's record.
  std::unordered_map<std::string, std::size_t> position;
  const std::vector<std::string> bridges = co_await compute->list_snooped_connectors();
  for (const auto& bridge : bridges) {
    Dict answer = co_await compute->get_layer3_addresses(bridge);
    // Hosts may answer with a map or with a list of pairs, and both end in the same merge. Any
    // other answer, null included, throws and discards what earlier bridges gave.
    if (answer.is_object()) {
      for (auto it = answer.begin(); it != answer.end(); ++it) merge_entry(merged, position, bridge, it.key(), it.value());
    } else if (answer.is_array()) {
      for (const auto& pair : answer) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
          throw common::LLDError("Learnt addresses of bridge " + bridge + " are not MAC address pairs");
        merge_entry(merged, position, bridge, pair[0].get<std::string>(), pair[1]);
      }
    } else {
      throw common::LLDError("Learnt addresses of bridge " + bridge + " are not a MAC address map");
    }
    utils_log().debug("Response for bridge %s: %s", bridge, answer.dump());
  }
  co_return merged;
}

Dict get_node_layer3_addresses(const models::Node& node, const Dict& query_bridges) {
  Dict interfaces = Dict::object();
  for (const auto& iface : node.physical_interfaces()) {
    const models::NetworkDevice* device = iface->deployment();
    if (device == nullptr) {
      utils_log().warning("Interface %s of node %s has no deployment record, skipping its addresses",
                    iface->id(), node.id());
      continue;
    }
    const auto& mac = device->mac_address();
    // An interface with a deployment record but no address yet is left out without a warning.
    if (!mac || mac->empty()) continue;
    Dict record = Dict::object();
    // The match is exact. Keys from get_snooped_bridges are lower-case with colons, so the stored
    // address must have that form to be found.
    if (query_bridges.is_object() && query_bridges.contains(*mac)) record = query_bridges[*mac];
    Dict entry = Dict::object();
    entry["id"] = iface->id();
    entry["label"] = iface->label();
    // An interface about which nothing was learnt is still listed, with empty ip4 and ip6 lists,
    // so readers find both entries in every record.
    entry["ip4"] = record.is_object() && record.contains("ip4") ? record["ip4"] : Dict::array();
    entry["ip6"] = record.is_object() && record.contains("ip6") ? record["ip6"] : Dict::array();
    // Keyed by MAC: if two interfaces share an address, the later one remains.
    interfaces[*mac] = std::move(entry);
  }
  Dict out = Dict::object();
  out["name"] = node.label();
  out["interfaces"] = std::move(interfaces);
  return out;
}

}  // namespace orvek_core::controller::utils
