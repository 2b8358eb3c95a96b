#pragma once
// ResourceUsage: what the nodes placed in one resource pool use now, and whether one more node
// may start there. Header only (the models library does not link the exception module).
//
// Limits that check_node_start applies, each only when the pool sets it:
//   allowed_cpus        processors; compared in hundredths with the sum of cpus x cpu_limit of
//                       the started nodes plus the new node's
//   allowed_ram         the deployments' ram unit (MiB), started nodes plus the new node
//   allowed_disk_space  GB of boot disks of every deployment in the pool (started or not) plus
//                       the new node's, unless its deployment is in the pool already
//   licenses            number of started nodes, the new one included
// A refusal is ResourcePoolDenied naming the pool, the limit and what the start would need.
// An unset cpus counts 0 and an unset cpu_limit 100 (the whole processors).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/models/models.h"

namespace orvek_core::models {

// Hundredths of processors a deployment takes while it runs.
inline std::int64_t deployment_cpu_hundredths(const NodeDeployment& deployment) {
  return deployment.cpus().value_or(0) * deployment.cpu_limit().value_or(100);
}

// ResourcePoolDenied unless the pool allows the bridge device.
inline void check_allows_bridge(const ResourcePool& pool, std::string_view device_name) {
  if (!pool.allows_bridge(device_name))
    throw common::ResourcePoolDenied("Resource pool " + pool.label() + " does not allow bridge " +
                                     std::string(device_name));
}

struct ResourceUsage {
  const ResourcePool* pool = nullptr;
  std::int64_t cpus = 0;        // hundredths of processors
  std::int64_t ram = 0;
  std::int64_t disk_space = 0;  // GB
  std::int64_t nodes = 0;       // started nodes counted in cpus and ram
  std::vector<std::string> external_connectors;

  void check_node_start(const Node& node) const {
    if (pool == nullptr) return;
    const NodeDeployment* d = node.deployment();
    const std::int64_t add_cpus = d != nullptr ? deployment_cpu_hundredths(*d) : 0;
    const std::int64_t add_ram = d != nullptr ? d->ram().value_or(0) : 0;
    const std::int64_t add_disk =
        d != nullptr && d->resource_pool() != pool ? d->boot_disk_size().value_or(0) : 0;
    auto refuse = [&](std::string_view what, std::int64_t allowed, std::int64_t needed) {
      throw common::ResourcePoolDenied("Resource pool " + pool->label() + " allows " +
                                       std::to_string(allowed) + " " + std::string(what) +
                                       "; starting node " + node.id() + " needs " +
                                       std::to_string(needed));
    };
    if (auto allowed = pool->allowed_cpus(); allowed && cpus + add_cpus > *allowed * 100)
      refuse("CPU hundredths", *allowed * 100, cpus + add_cpus);
    if (auto allowed = pool->allowed_ram(); allowed && ram + add_ram > *allowed)
      refuse("MiB of RAM", *allowed, ram + add_ram);
    if (auto allowed = pool->allowed_disk_space(); allowed && disk_space + add_disk > *allowed)
      refuse("GB of disk", *allowed, disk_space + add_disk);
    if (auto allowed = pool->licenses(); allowed && nodes + 1 > *allowed)
      refuse("running nodes", *allowed, nodes + 1);
  }

  Dict as_dict() const {
    Dict d = Dict::object();
    d["id"] = pool != nullptr ? Dict(pool->id()) : Dict();
    d["cpus"] = cpus;
    d["ram"] = ram;
    d["disk_space"] = disk_space;
    d["nodes"] = nodes;
    d["external_connectors"] = external_connectors;
    return d;
  }
};

}  // namespace orvek_core::models
