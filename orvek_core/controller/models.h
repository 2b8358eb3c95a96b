#pragma once
// Dictionary forms of the controller database's rows, as lab records and lab events carry them.
// Each call builds a new dictionary that holds copies of the row's values; the key order of each
// form is part of the formats built from it.
//
// Two families: the `as_dict` forms (element records, lab events) and the topology forms (lab
// topology and its download). The topology forms carry no database id other than the element's
// own "id" and a link's endpoints, which the download rewrites: a downloaded file is kept and
// shared, so it must not leak the ids of the database it came from.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvek_core/common/events.h"
#include "orvek_core/common/json.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/models/models.h"
#include "orvek_drivers/lld/base_lld_accessor.h"
#include "orvek_drivers/lld/compute_diagnostics.h"

namespace orvek_core::controller {

// {"title", "description", "notes", "owner", "created", "modified"}; "owner" is the owner's id,
// or NULL_UUID when the owner row is gone; the times are datetime_to_str texts.
Dict lab_topology_dict(const models::Lab& lab);
// The lab's group shares: [{"id": group id, "permission": "read_write" | "read_only"}, ...] in
// the lab's order.
Dict lab_groups(const models::Lab& lab);
// A stored lab timestamp (epoch seconds) as datetime_to_str gives it.
std::string lab_time_text(double epoch_seconds);

// The node's as_dict form:
// {"id", "lab_id", "label", "x", "y", "node_definition", "image_definition", "tags",
//  "configuration" (unless excluded), "parameters", "cpus", "cpu_limit", "ram",
//  "boot_disk_size", "data_volume", "hide_links"}.
// With `extra` (the export form) "lab_id" is left out and "pinned_compute_id" is appended.
Dict node_row_dict(const models::Node& node, bool exclude_configurations, bool extra = false);

// The values node_row_dict reads, copied out of the rows: it holds nothing of the object
// graph, so the form can be built from it on another thread while the rows change (a large
// list is copied on the loop and built and written elsewhere). Copying is a fraction of
// building the dictionary.
struct NodeRowCopy {
  struct File {
    std::string name;
    std::optional<std::string> content;
  };
  bool extra = false;
  std::string id, lab_id, label, node_definition;
  std::int64_t x = 0, y = 0;
  std::optional<std::string> image_definition;
  std::vector<std::string> tags;
  std::optional<std::vector<File>> configuration;  // none: excluded
  Dict parameters;
  std::optional<std::int64_t> cpus, cpu_limit, ram, boot_disk_size, data_volume;
  bool hide_links = false;
  std::optional<std::string> pinned_compute_id;
};
NodeRowCopy copy_node_row(const models::Node& node, bool exclude_configurations, bool extra = false);
// The same dictionary as node_row_dict of the node the copy was taken of.
Dict node_row_dict(NodeRowCopy row);
// {"id", "lab_id", "node", "label", "slot", "type", "mac_address", "is_connected"}
Dict interface_row_dict(const models::Interface& interface);
// {"id", "label", "slot", "type", "mac_address"}
Dict interface_topology_dict(const models::Interface& interface);
// The values interface_topology_dict reads, copied out of the row (see NodeRowCopy).
struct InterfaceTopologyCopy {
  std::string id, label, type;
  std::optional<std::int64_t> slot;
  std::optional<std::string> mac_address;
};
InterfaceTopologyCopy copy_interface_topology(const models::Interface& interface);
Dict interface_topology_dict(InterfaceTopologyCopy interface);
// {"id", "lab_id", "interface_a", "interface_b", "node_a", "node_b", "label",
//  "link_capture_key", "conditioning"}
Dict link_row_dict(const models::Link& link);
// {"id", "node_a", "node_b", "interface_a", "interface_b", "conditioning"} and "label" when the
// link has one (also an empty one). "conditioning" is the stored conditioning, {} when none.
Dict link_topology_dict(const models::Link& link);
// {"id", "type", "x1", "y1", ...}: the keys of the annotation's type, see models.cpp.
Dict annotation_dict(const models::Annotation& annotation);
// {"id", "tag", "label", "is_on", "padding", "group_distance", "thickness", "tag_offset_x",
//  "tag_offset_y", "tag_size", "z_index", "fill_color", "border_color", "border_style"}
Dict smart_annotation_dict(const models::SmartAnnotation& annotation);
// The operational forms of a placed node and interface. No identity key of the element ("id",
// "lab_id", "node", "label"): the null-operational records merge these keys into the element's
// own record, where they must never replace the element's identity.
// {"compute_id", "resource_pool", "is_simulated", "cpus", "cpu_limit", "ram",
//  "boot_disk_size", "jev_app_id", "vnc_key", "serial_consoles"}
Dict node_deployment_dict(const models::NodeDeployment& deployment);
// The values node_deployment_dict reads, copied out of the rows (see NodeRowCopy).
struct NodeDeploymentCopy {
  struct Console {
    std::optional<std::string> console_key;
    std::int64_t device_number = 0;
  };
  std::optional<std::string> compute_id, resource_pool;
  bool is_simulated = false;
  std::optional<std::int64_t> cpus, cpu_limit, ram, boot_disk_size, jev_app_id;
  std::optional<std::string> vnc_key;
  std::vector<Console> serial_consoles;
};
NodeDeploymentCopy copy_node_deployment(const models::NodeDeployment& deployment);
Dict node_deployment_dict(NodeDeploymentCopy deployment);

// A node's record as the element routes show it: its row, its state and boot progress, and
// its placement where asked for (CoreController::copy_node_record takes it).
struct NodeRecordCopy {
  NodeRowCopy row;
  std::string_view state;  // a state's name, which lives as long as the program
  std::string_view boot_progress;
  // Why its last start was refused, while it has not been started again.
  std::optional<std::string> state_reason;
  std::optional<NodeDeploymentCopy> operational;
  // Operational asked neither way: the placement's keys are merged into the record as well.
  bool merge_operational = false;
};
Dict node_record_dict(NodeRecordCopy record);
// The records as a list, in their order.
Dict node_record_list_dict(std::vector<NodeRecordCopy> records);

// A lab's node records, taken once on the loop and then only read, by the loop and by reply
// writers on other threads at once: nothing in it changes after it is made but its text, which
// the first caller of text() writes and every later caller shares.
class NodeRecordList {
 public:
  using Writer = std::function<std::string(const Dict& list)>;
  explicit NodeRecordList(std::vector<NodeRecordCopy> records) : records_(std::move(records)) {}
  const std::vector<NodeRecordCopy>& records() const noexcept { return records_; }
  // node_record_list_dict of the records written by `write`: the first caller's `write` makes it,
  // once, and every caller gets that text (one writer per list: all its users pass the same).
  const std::string& text(const Writer& write) const;

 private:
  std::vector<NodeRecordCopy> records_;
  mutable std::once_flag written_;
  mutable std::string text_;
};

// A node of a lab's topology (CoreController::get_lab_as_dict): its row, its interfaces and,
// with the states, its state and placement.
struct TopologyNodeCopy {
  struct Interface {
    InterfaceTopologyCopy row;
    std::optional<std::string_view> state;  // with the states: a state's name
  };
  NodeRowCopy row;
  std::vector<Interface> interfaces;
  bool with_state = false;
  std::string_view state;
  std::optional<std::string> compute_id, pinned_compute_id, resource_pool;
};
Dict topology_nodes_dict(std::vector<TopologyNodeCopy> nodes);

// A lab's topology with its nodes still copies: `document` holds every other part in place and
// "nodes" as null; dict() puts the nodes in that place.
struct LabTopologyCopy {
  Dict document;
  std::vector<TopologyNodeCopy> nodes;
  Dict dict() &&;
};
// {"device_name", "device_number", "mac_address", "src_udp_port", "dst_udp_port"}
Dict network_device_dict(const models::NetworkDevice& device);
// {"key", "device_name", "label", "allowed"}: "label" is the connector's label (null when the
// key is unmapped); "allowed" tells whether the acting user's pool lets the mapped bridge be
// used: true when `allowed` is null (no pool limit), else whether the device is in the list.
Dict connector_mapping_dict(const models::ExternalConnectorMapping& mapping,
                            const std::optional<std::vector<std::string>>& allowed);
// {"id", "hostname", "server_address", "is_connector", "is_simulator", "admission_state"}
Dict compute_host_dict(const models::ComputeHost& host);
// The node's configuration files, [{"name", "content"}, ...], in their order.
Dict configuration_files(const models::Node& node);

// ---- diagnostics records of one lab's elements
// A map that keeps its first insertion order; assigning to a present key replaces the value in
// its place. Lookups are by hash, so a lab-sized record is built in linear time.
template <class V>
class OrderedRecordMap {
 public:
  void insert_or_assign(const std::string& key, V value) {
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh)
      entries_.emplace_back(key, std::move(value));
    else
      entries_[it->second].second = std::move(value);
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  // Keys are unique here, so entries are appended without the dictionary's per-key scan, into
  // room reserved up front: growing the dictionary's vector copies every value it holds.
  Dict asdict() const {
    Dict d = Dict::object();
    auto& items = d.get_ref<Dict::object_t&>();
    items.reserve(entries_.size());
    for (const auto& [k, v] : entries_) items.emplace_back(k, v.asdict());
    return d;
  }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct NodeDiagnostics {
  std::string label;
  std::string state;
  Dict state_times;  // state name -> whole seconds
  Dict asdict() const;  // {"label", "state", "state_times"}
};

struct LinkDiagnostics {
  std::string interface_a;
  std::string interface_b;
  std::string state;
  Dict asdict() const;  // {"interface_a", "interface_b", "state"}
};

struct InterfaceDiagnostics {
  std::string label;
  std::optional<std::int64_t> slot;  // null only for a row stored without one
  std::string state;
  std::string node;
  Dict asdict() const;  // {"label", "slot", "state", "node"}
};

struct LabDiagnostics {
  std::string created;
  bool allocated = false;
  OrderedRecordMap<NodeDiagnostics> nodes;
  OrderedRecordMap<LinkDiagnostics> links;
  OrderedRecordMap<InterfaceDiagnostics> interfaces;
  Dict asdict() const;  // {"created", "allocated", "nodes", "links", "interfaces"}
};

using LabDiagnosticsMap = OrderedRecordMap<LabDiagnostics>;

// ---- statistics of the compute hosts and the controller's diagnostics
// Values built afresh for each request; `asdict` leaves them unchanged and may be called again.

// One compute host's statistics.
struct ComputeInfo {
  std::string hostname;
  bool is_controller = false;
  orvek_drivers::SystemStats stats;
  Dict asdict() const;  // {"hostname", "is_controller", "stats"}
};

using AggregatedSystemStats = orvek_drivers::AggregatedSystemStats;

// Every registered compute host's statistics, their sum, and the controller machine's disk.
struct ComputeStats {
  OrderedRecordMap<ComputeInfo> computes;  // by compute id, in registry order
  AggregatedSystemStats all;
  std::optional<core_driver::DiskStats> controller_disk_stats;
  // {"computes": {id: ComputeInfo}, "all": {...}, "controller": {"disk": {...} or null}}
  Dict asdict() const;
};

// One lab's stored events. Only lab events (LabTrackedEvent) are written, each in its own form
// except that "data" and "previous" hold the event's anonymised copies where it has them.
struct LabEventList {
  std::vector<common::EventPtr> events;
  Dict asdict() const;  // [form of each LabTrackedEvent, in stored order]
};

// The controller's diagnostics. A request that selects one part leaves the others empty (maps,
// list) or null (flags).
struct ControllerDiagnostics {
  OrderedRecordMap<orvek_drivers::ComputeDiagnostics> computes;  // by compute id
  LabDiagnosticsMap labs;                                        // by lab id
  OrderedRecordMap<LabEventList> events;                         // by lab id
  Dict node_launch_queue = Dict::array();
  std::optional<bool> dispatcher_present;
  std::optional<bool> socktty_binary_present;
  // {"computes", "labs", "lab_events", "node_launch_queue",
  //  "services": {"dispatcher", "socktty"}}
  Dict asdict() const;
};

}  // namespace orvek_core::controller
