#pragma once
// Dictionary forms of the controller database's rows, as lab records and lab events carry them.
// Each call builds a new dictionary that holds copies of the row's values.
#include "orvek_core/common/json.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {

// {"id", "title", "description", "notes", "owner", "created", "modified"}
Dict lab_topology_dict(const models::Lab& lab);
// {"id", "lab_id", "label", "x", "y", "node_definition", "image_definition", "tags",
//  "configuration" (unless excluded), "parameters", "cpus", "cpu_limit", "ram",
//  "boot_disk_size", "data_volume", "hide_links", "pinned_compute_id"}
Dict node_row_dict(const models::Node& node, bool exclude_configurations);
// {"id", "lab_id", "node", "label", "slot", "type", "mac_address", "is_connected"}
Dict interface_row_dict(const models::Interface& interface);
// {"id", "lab_id", "interface_a", "interface_b", "node_a", "node_b", "label",
//  "link_capture_key"}
Dict link_row_dict(const models::Link& link);
// {"id", "lab_id", "tag", "label", "is_on", ..., "z_index", "fill_color", "border_color", ...}
Dict smart_annotation_dict(const models::SmartAnnotation& annotation);
// {"id", "hostname", "server_address", "is_connector", "is_simulator", "admission_state"}
Dict compute_host_dict(const models::ComputeHost& host);
// The node's configuration files, [{"name", "content"}, ...], in their order.
Dict configuration_files(const models::Node& node);

}  // namespace orvek_core::controller
