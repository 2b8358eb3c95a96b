// Compute statistics and system health: read-only reports over the registered hosts, built
// from what each accessor holds at the moment of the call, without waiting.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"

namespace orvek_core::controller {

ComputeStats CoreController::get_compute_stats() {
  ComputeStats out;
  for (const auto& compute : _computes)
    out.computes.insert_or_assign(
        compute->id(), ComputeInfo{.hostname = compute->hostname(),
                                   .is_controller = compute->is_controller(),
                                   .stats = compute->statistics_manager().system_stats()});
  // Each host's load counts by its cores: the sum is the load over every core of the system.
  AggregatedSystemStats& all = out.all;
  for (const auto& [id, info] : out.computes) {
    const orvek_drivers::SystemStats& s = info.stats;
    all.cpu.percent += s.cpu.percent * static_cast<double>(s.cpu.count);
    all.cpu.count += s.cpu.count;
    for (auto [sum, host] : {std::pair{&all.memory, &s.memory}, std::pair{&all.disk, &s.disk}}) {
      sum->free += host->free;
      sum->used += host->used;
      sum->total += host->total;
    }
  }
  if (all.cpu.count > 0) all.cpu.percent /= static_cast<double>(all.cpu.count);
  out.controller_disk_stats = _core_driver->controller_disk_stats();
  return out;
}

Awaitable<Dict> CoreController::get_system_health() {
  Dict report = Dict::object();
  report["valid"] = nullptr;
  Dict healths = Dict::object();
  for (const auto& compute : _computes) {
    Dict health = compute->get_compute_health();
    // The report comes from the host: a malformed one names the host instead of failing deep
    // inside the dictionary library.
    const Dict* valid = health.is_object() && health.contains("valid") ? &health["valid"] : nullptr;
    if (valid == nullptr || !(valid->is_null() || valid->is_boolean()))
      throw common::LLDError("Health report of compute host " + compute->id() +
                             " has no \"valid\" flag of true, false or null");
    if (!valid->is_null() && (report["valid"].is_null() || !valid->get<bool>()))
      report["valid"] = *valid;
    healths[compute->id()] = std::move(health);
  }
  report["computes"] = std::move(healths);
  co_return report;
}

}  // namespace orvek_core::controller
