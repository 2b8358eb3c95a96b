#pragma once
// Utilities of the controller over rows it has already loaded: node state times, anonymised
// configurations and external-connector mappings of a lab.
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/controller/link_computes.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/models.h"
#include "orvek_core/state_machine/state_machine.h"

namespace orvek_core::node_definitions {
class NodeDefinitionManager;
}

namespace orvek_core::controller::utils {

using NodeStateLog = std::deque<state_machine::StateMachineLogEntry<common::NodeState>>;

// {"QUEUED", "STARTED", "BOOTED"}: whole seconds of the node's latest run, from its state log
// (consumed from the newest end). `now` is the current time in whole seconds.
Dict summarize_node_times(NodeStateLog& logs, std::int64_t now);
Dict summarize_node_times(NodeStateLog& logs);

// Sets d["configuration"] to one {name: "<altered|default length N>"} (or "<... null>") entry per
// configuration file of the node; no content is copied. Returns `d`.
Dict anonymize_configuration(const models::Node& node, Dict d = Dict::object());

// Writes `params` into the node's parameters over the definition's `defaults`. With `altered`
// the given values are the user's and replace what the node holds; without, they only fill
// parameters the node does not hold yet. Parameters the node holds and `params` does not name
// stay, as do names `defaults` does not declare (the definition's sync decides on those).
void update_params(models::Node& node, const Dict& params, const Dict& defaults, bool altered);

// Maps an external-connector node's key to a mapping of its lab (by key, else by device name),
// creating an unmapped one when none matches; writes the key into the node's configuration.
// True only when a mapping was created.
bool map_external_connector(models::Node& node);
// Drops the lab's mapping of `key` when no connector device holds it and no connector node of
// the lab uses it. True when it was dropped.
bool unmap_external_connector(models::Node& node, const std::string& key);
// Gives a new lab one mapping per external-connector key the user may use.
void create_lab_connector_mappings(db::Session& session, models::Lab& lab,
                                   const models::BuiltinUser* user);

// Keys of the lab's external-connector nodes -> whether a node with that key is deployed.
using UsedMappingKeys = std::map<std::string, bool>;
// Device name -> connector (of two with one name, the later).
using ConnectorsByDevice = std::map<std::string, models::ExternalConnector*>;

// Applies mapping specs, a list of {"key", "device_name"} (either null), in the session without
// committing. All items are checked before anything changes: a missing entry is KeyError
// (whatever `raise_exc`); with `raise_exc`, a key a deployed node uses is
// ExternalConnectorExists and an unknown device ExternalConnectorNotFound.
void update_lab_connector_mappings(db::Session& session, models::Lab& lab, const Dict& specs,
                                   bool raise_exc = true);
UsedMappingKeys _used_mapping_keys(const models::Lab& lab);
void _validate_lab_connector_mappings(const Dict& specs, bool raise_exc,
                                      const ConnectorsByDevice& connectors,
                                      const UsedMappingKeys& used_keys);
// Deletes the unused mappings (key not in `used_keys`) that point at `connector` (null: those
// without a connector).
void _delete_connector_mapping(
    db::Session& session,
    const std::map<std::string, std::shared_ptr<models::ExternalConnectorMapping>>& mappings,
    const UsedMappingKeys& used_keys, const models::ExternalConnector* connector);
// The bridge device the node's key is mapped to in its lab (the last mapping with the key
// decides); InvalidExternalConnectorConfig when it is unmapped.
std::string get_external_connector_device_name(const models::Node& node);

// ---- compute host secrets and user pools
// The stripped text of BASE_DIR/secrets/compute_secret (ssh_admin_key.pub), read on every
// call; none when the file cannot be read, holds only whitespace or is larger than
// kMaxSecretFileBytes. The content is never logged.
inline constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;
std::optional<std::string> get_compute_secret();
std::optional<std::string> get_compute_ssh_pubkey();
// The user's resource pool; null when the user has none or no user has that id.
models::ResourcePool* get_resource_pool_for_user(db::Session& session, std::string_view user_id);

// ---- compute host diagnostics, console keys, learnt addresses
// Logs what the host's last reconciliation left over (missing, then orphaned) and returns the
// host's own record.
orvek_drivers::ConsistencyResult& format_consistency_result(orvek_drivers::BaseLldAccessor& compute);
// One {"id", "name", "left_driver", "right_driver", "running"} per fabric link record, in order;
// KeyError when a record lacks one of them.
Dict extract_fabric_diagnostics(const Dict& fabric_stats);
// The stored console key of the node's serial line; InvalidSerialDeviceNumber ("<lab>/<node>
// port <line>") when the node is not deployed, has no such line, or the line has no key.
std::string get_node_console_key(const models::Node& node, std::int64_t line);

// The learnt addresses of every bridge the host's snooper watches, merged into one map keyed by
// lower-case MAC address (a later bridge's record wins). Keys that are no MAC are dropped with a
// warning; an answer that is neither a map nor a list of [mac, record] pairs is an LLDError
// naming the bridge. The accessor is held for the whole walk.
common::Awaitable<Dict> get_snooped_bridges(std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);
// {"name": label, "interfaces": {mac: {"id", "label", "ip4", "ip6"}}} over the node's physical
// interfaces that have a deployed MAC address; an interface without a deployment record is
// skipped with a warning.
Dict get_node_layer3_addresses(const models::Node& node, const Dict& query_bridges);

// ---- node tags (utils_tags.cpp)
// The tags to store for the node: every SEPARATOR in a tag replaced by "_"; two tags equal under
// full Unicode case folding are TagDuplicate(earlier, present); a tag another node of the lab
// carries (folded alike) takes that node's form; the order of the list is kept. An empty list
// is returned as it is, without reading the lab.
std::vector<std::string> process_tags(const models::Node& node, std::vector<std::string> tags);
// The same for the node with id `node_id` in `lab` (null: no lab), which need not exist yet: a
// node being created is normalised against every node of its lab.
std::vector<std::string> process_tags(const models::Lab* lab, std::string_view node_id,
                                      std::vector<std::string> tags);
// The tag folded with the default full case folding (UTF-16); malformed UTF-8 folds as U+FFFD.
std::u16string fold_tag(std::string_view tag);
// The stored tag column is parsed by the port translation daemon: a new tag must be non-empty
// valid UTF-8 of at most kMaxTagCharacters characters without control characters (ValueError).
inline constexpr std::size_t kMaxTagCharacters = 64;
void check_tag_text(std::string_view tag);
// The host port that the tag asks the port translation daemon to open ("serial:<port>[:<n>]",
// "vnc:<port>", "pat:[tcp:|udp:]<port>:<node port>", matched without regard to case), or none
// for any other tag. Values beyond any port come back as some number above 65535.
std::optional<std::uint64_t> tag_host_port(std::string_view tag);

// ---- one link operation on the hosts of its ends; hosts are asked one after another and only
// a cancellation escapes un-caught.
// Defines the link on each host (the far host's address, without a "%" zone, or none when
// one host holds both ends). On a failure the link is undefined on every host of the list and
// the failure is raised again.
common::Awaitable<void> define_link_on_computes(const models::Link& link,
                                                const LinkComputes& computes);
// Stops the link on each present host; the failure of the last host that failed, or null.
common::Awaitable<std::exception_ptr> stop_link_on_computes(const LinkComputes& computes,
                                                            const models::Link& link);
// Undefines the link on each present host; failures are only logged.
common::Awaitable<void> undefine_link_on_computes(const LinkComputes& computes,
                                                  const models::Link& link);

// ---- definitions in use (utils_definitions.cpp)
// The node definitions that any node of any lab names, deployed or not, and the image
// definitions that deployed nodes run. A deployment records no image definition, so a deployed
// node's is the one its launch resolved: the one the node names, else its node definition's
// default (`nd_manager` resolves it as the launch does). A deployed node whose image definition
// cannot be resolved (a virtual node, a definition no longer held) adds none.
node_definitions::DefinitionsInUse summarize_definitions_in_use(
    db::Session& session, const node_definitions::NodeDefinitionManager& nd_manager);

}  // namespace orvek_core::controller::utils
