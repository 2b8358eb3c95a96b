/*
 * Flattens one host's diagnostics record into a dictionary, converting the nested records through
 * their own as_dict and assigning the other fields directly.
 */
#include "orvek_drivers/lld/compute_diagnostics.h"

namespace orvek_drivers {

Dict ComputeDiagnostics::asdict() const {
  Dict d = Dict::object();
  d["low_level_driver"] = low_level_driver;
  d["identifier"] = identifier;
  d["host_address"] = host_address;
  d["hostname"] = hostname;
  d["link_driver"] = link_driver;
  d["kvm_vmx_enabled"] = kvm_vmx_enabled;
  d["readiness"] = readiness.as_dict();
  d["is_controller"] = is_controller;
  d["is_connector"] = is_connector;
  d["is_simulator"] = is_simulator;
  d["lld_consistency"] = lld_consistency.as_dict();
  d["nodes"] = nodes;
  d["links"] = links;
  d["interfaces"] = interfaces;
  d["fabric"] = fabric;
  d["system_stats"] = system_stats.as_dict();
  // The state goes out as text rather than as the enum's number, so a reader needs no knowledge of
  // ComputeState.
  d["admission_state"] = std::string(models::to_text(admission_state));
  return d;
}

}  // namespace orvek_drivers
