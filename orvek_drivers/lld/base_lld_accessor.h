#pragma once
// The controller's accessor of one compute host's low-level driver.
//
// One `BaseLldAccessor` per registered compute host. Plain members read what the accessor last
// learnt from its host (flags, readiness, statistics, consistency results) and never wait;
// asynchronous members (`Awaitable`) talk to the host and run on the controller's
// single-threaded loop. A failure of the host's driver is an `LLDError` (errors.h); a host that
// cannot be reached is an `LLDConnectionError`.
//
// Rows (nodes, interfaces, links, labs) are passed by reference: they belong to the controller's
// object graph, which outlives every call.
//
// Handlers:
//   node_handlers().get_node_handler(definition)  the node handler for nodes of a definition:
//       undefine, define, start, stop, restore, set_interface_state (all asynchronous; returning
//       is success). An error of `start` may carry a message text (`Error::message`).
//   link_handler()   define (with the far host's address, or none for a link on one host),
//       start, stop, undefine.
//   statistics_manager()  the host's system statistics and its hardware and resource checks.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/common/states.h"
#include "orvek_core/event_stream/event_stream.h"
#include "orvek_drivers/lld/errors.h"

namespace orvek_core::models {
class ComputeHost;
class Interface;
class Lab;
class Link;
class Node;
class NodeDeployment;
// The in-memory record from which a node is defined on a host.
class NodeDefineParameters;
enum class ComputeState : std::uint8_t;
}  // namespace orvek_core::models

namespace orvek_core::node_definitions {
class NodeDefinition;
}

namespace orvek_drivers {

using orvek_core::Dict;
using orvek_core::common::Awaitable;
using orvek_core::common::InterfaceState;
using orvek_core::common::NodeState;
using orvek_core::event_stream::EventTransmitter;
namespace models = orvek_core::models;

// ---- records ------------------------------------------------------------------------------------

// Whether the host may be synchronised with the controller now, and why not.
struct Readiness {
  bool can_sync = false;
  std::optional<std::string> reason;
  Dict as_dict() const;  // {"can_sync", "reason"}
  bool operator==(const Readiness&) const = default;
};

// What the last reconciliation with the host left over: node ids the controller expected on the
// host and did not find, and host node keys that no node claimed. Reconciliation edits both.
struct ConsistencyResult {
  std::set<std::string> missing_nodes;
  std::set<std::string> orphaned_vms;
  Dict as_dict() const;  // {"missing_nodes": [...], "orphaned_vms": [...]} (sorted)
  bool operator==(const ConsistencyResult&) const = default;
};

struct CpuStats {
  std::int64_t count = 0;  // cores
  double percent = 0;      // load
  bool operator==(const CpuStats&) const = default;
};

// Free, used and total amounts of one resource (bytes).
struct UsageStats {
  std::int64_t free = 0;
  std::int64_t used = 0;
  std::int64_t total = 0;
  Dict as_dict() const;  // {"free", "used", "total"}
  bool operator==(const UsageStats&) const = default;
};
using DiskStats = UsageStats;

// One host's system statistics.
struct SystemStats {
  CpuStats cpu;
  UsageStats memory;
  UsageStats disk;
  // {"cpu": {"count", "percent"}, "memory": {...}, "disk": {...}}
  Dict as_dict() const;
  bool operator==(const SystemStats&) const = default;
};

// The statistics of all hosts together; the same members and form as one host's.
struct AggregatedSystemStats : SystemStats {};

// The host's node-state report: host node key -> BOOTED (running) or STOPPED (held stopped);
// a node that the host does not hold has no key.
using NodeStateReport = std::map<std::string, NodeState>;

// ---- handlers -----------------------------------------------------------------------------------

class AbstractNodeHandler {
 public:
  virtual ~AbstractNodeHandler() = default;
  // Removes whatever the host holds of the node.
  virtual Awaitable<void> undefine(const models::Node& node) = 0;
  // Defines the node on the host.
  virtual Awaitable<void> define(const models::NodeDefineParameters& parameters) = 0;
  // Completes when the host has started the node.
  virtual Awaitable<void> start(const models::Node& node) = 0;
  // Completes when the node is stopped on the host.
  virtual Awaitable<void> stop(const models::Node& node) = 0;
  // Takes control of a node that already runs on the host.
  virtual Awaitable<void> restore(const models::Node& node) = 0;
  // Brings one interface of the node up (STARTED) or down (STOPPED).
  virtual Awaitable<void> set_interface_state(const models::Node& node,
                                              const models::Interface& interface,
                                              InterfaceState state) = 0;
};

class NodeHandlerRegistry {
 public:
  virtual ~NodeHandlerRegistry() = default;
  // The handler for nodes of that node definition.
  virtual AbstractNodeHandler& get_node_handler(std::string_view node_definition) = 0;
};

class AbstractLinkHandler {
 public:
  virtual ~AbstractLinkHandler() = default;
  // `remote`: none for a link whose ends share this host, else the other host's address.
  virtual Awaitable<void> define(const models::Link& link, std::optional<std::string> remote) = 0;
  virtual Awaitable<void> start(const models::Link& link) = 0;
  virtual Awaitable<void> stop(const models::Link& link) = 0;
  virtual Awaitable<void> undefine(const models::Link& link) = 0;
};

class StatisticsManager {
 public:
  virtual ~StatisticsManager() = default;
  // Complete for every host, also before the host has sent statistics (zeros then).
  virtual const SystemStats& system_stats() const = 0;
  // Whether the host's total hardware can hold the node.
  virtual bool check_sufficient_hardware(const models::NodeDefineParameters& parameters) = 0;
  // Whether the host has room for the node now.
  virtual bool check_sufficient_resources(const models::NodeDefineParameters& parameters) = 0;
  virtual bool check_sufficient_resources(
      const models::NodeDeployment& deployment,
      const orvek_core::node_definitions::NodeDefinition& node_definition) = 0;
  // {"links": {link id: statistics}, "nodes": {node id: statistics}} for the lab's elements on
  // this host.
  virtual Dict prepare_simulation_stats(const models::Lab& lab) = 0;
};

// ---- accessor -----------------------------------------------------------------------------------

class BaseLldAccessor {
 public:
  virtual ~BaseLldAccessor() = default;
  BaseLldAccessor(const BaseLldAccessor&) = delete;
  BaseLldAccessor& operator=(const BaseLldAccessor&) = delete;

  // The compute host's id, equal to its row's.
  const std::string& id() const noexcept { return id_; }
  // The accessor's own transmitter, through which the host's events reach the controller's
  // router (source name "lld:<id>").
  EventTransmitter& event_transmitter() noexcept { return transmitter_; }

  // ---- descriptive values and flags (plain reads) ----
  virtual std::string hostname() const = 0;
  // The host's address, possibly with a "%" zone suffix.
  virtual std::string server_address() const = 0;
  virtual models::ComputeState admission_state() const = 0;
  virtual bool is_connected() const = 0;
  virtual bool is_synced() const = 0;
  virtual bool is_connector() const = 0;
  virtual bool is_controller() const = 0;
  virtual bool is_simulator() const = 0;
  virtual bool kvm_vmx_enabled() const = 0;
  // True: give the host no node now.
  virtual bool is_stabilizing() const = 0;
  // Whether the host takes new nodes, or connector nodes; else a reason (or none: no reason).
  virtual bool can_start_nodes() const = 0;
  virtual std::optional<std::string> node_start_error() const = 0;
  virtual bool can_start_connectors() const = 0;
  virtual std::optional<std::string> connector_start_error() const = 0;
  virtual const Readiness& readiness() const = 0;
  virtual ConsistencyResult& consistency_result() = 0;
  // The host's fabric link list as taken at the last reconciliation.
  virtual const Dict& fabric_consistency_result() const = 0;

  virtual StatisticsManager& statistics_manager() = 0;
  virtual NodeHandlerRegistry& node_handlers() = 0;
  virtual AbstractLinkHandler& link_handler() = 0;

  // ---- plain operations ----
  // The host's row changed (address, name, flags, admission state).
  virtual void update(const models::ComputeHost& compute_host) = 0;
  // Called after the host started a simulated node.
  virtual void reset_launch_offset() = 0;
  // {"valid": true, false or null, ...}
  virtual Dict get_compute_health() = 0;

  // ---- host calls ----
  // Once per heartbeat tick; keeps the connection and the flags current.
  virtual Awaitable<void> heartbeat() = 0;
  // Closes the host connection.
  virtual Awaitable<void> stop() = 0;
  // Resets the host's fabric and reports which nodes it holds.
  virtual Awaitable<NodeStateReport> reset_compute() = 0;
  // The host's console sync.
  virtual Awaitable<void> sync() = 0;
  // One state per physical interface of the node, in the node's interface order.
  virtual Awaitable<std::vector<InterfaceState>> get_interface_states(std::string node_id,
                                                                      bool is_kvm) = 0;
  virtual Awaitable<void> clear_layer3_addresses(std::vector<std::string> mac_addresses) = 0;
  virtual Awaitable<Dict> get_diagnostics() = 0;

  // Captures: any true value in the status means a capture runs.
  virtual Awaitable<Dict> status_link_capture(std::string link_id) = 0;
  virtual Awaitable<void> start_link_capture(std::string link_id, std::string link_capture_key,
                                             std::string bpfilter, std::int64_t maxpackets,
                                             std::int64_t maxtime) = 0;
  virtual Awaitable<void> start_link_pcapmux(std::string link_capture_key) = 0;
  virtual Awaitable<void> stop_link_pcapmux(std::string link_capture_key) = 0;
  virtual Awaitable<void> stop_link_capture(std::string link_id) = 0;

  // Link conditions (the conditioning without "enabled").
  virtual Awaitable<void> set_link_condition(std::string link_id, Dict data) = 0;
  virtual Awaitable<Dict> get_link_condition(std::string link_id) = 0;
  virtual Awaitable<void> delete_link_condition(std::string link_id) = 0;

  // Addresses learnt by the host's snooper: the watched bridges, and per bridge a map from MAC
  // address to its record ({"ip4": [...], "ip6": [...], ...}).
  virtual Awaitable<std::vector<std::string>> list_snooped_connectors() = 0;
  virtual Awaitable<Dict> get_layer3_addresses(std::string bridge) = 0;

  // The recent output of one serial console.
  virtual Awaitable<std::string> console_history(std::string console_key, std::int64_t lines) = 0;

  // Bridge devices of the host that external-connector nodes attach to, as the controller's
  // connector sync reads them and pushes its configured ones.
  struct Bridge {
    std::string device_name;
    std::optional<std::string> label;
    bool up = false;
    bool operator==(const Bridge&) const = default;
  };
  virtual Awaitable<std::vector<Bridge>> list_bridges() = 0;
  // Makes the bridge `device_name` on the host (an existing one keeps its device and takes the
  // label).
  virtual Awaitable<void> push_bridge(std::string device_name, std::optional<std::string> label) = 0;

 protected:
  explicit BaseLldAccessor(std::string id);

 private:
  std::string id_;
  EventTransmitter transmitter_;
};

}  // namespace orvek_drivers
