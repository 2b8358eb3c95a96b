#pragma once
// What the controller's diagnostics report of one compute host: the host's own diagnostics, its
// accessor's flags and records, and the database's view of the nodes placed there.
//
// A value built once per diagnostics request; `asdict` writes every field under its own name in
// declaration order, nested records in their own dictionary forms and the admission state as its
// name.
#include <string>

#include "orvek_core/common/json.h"
#include "orvek_drivers/lld/base_lld_accessor.h"
#include "orvek_core/models/models.h"

namespace orvek_drivers {

struct ComputeDiagnostics {
  Dict low_level_driver;  // what the host's own diagnostics call answered
  std::string identifier;  // the compute id
  std::string host_address;
  std::string hostname;
  std::string link_driver;
  bool kvm_vmx_enabled = false;
  Readiness readiness;
  bool is_controller = false;
  bool is_connector = false;
  bool is_simulator = false;
  ConsistencyResult lld_consistency;
  Dict nodes = Dict::object();       // node id -> node entry
  Dict links = Dict::object();       // link id -> link entry
  Dict interfaces = Dict::object();  // interface id -> interface entry
  Dict fabric = Dict::array();       // fabric link entries
  SystemStats system_stats;
  models::ComputeState admission_state{};

  // {"low_level_driver", "identifier", "host_address", "hostname", "link_driver",
  //  "kvm_vmx_enabled", "readiness", "is_controller", "is_connector", "is_simulator",
  //  "lld_consistency", "nodes", "links", "interfaces", "fabric", "system_stats",
  //  "admission_state"}
  Dict asdict() const;
};

}  // namespace orvek_drivers
