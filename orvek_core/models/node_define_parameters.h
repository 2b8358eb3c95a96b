#pragma once
// NodeDefineParameters: what a node is defined from on a compute host, in memory only. The
// resource properties start as the node's own values (or, where the node leaves one unset, its
// definition's) and go into the deployment that create_deployment makes. Header only: the
// models library does not link the node definitions, whose types appear here by pointer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/models/models.h"

namespace orvek_core::node_definitions {
class NodeDefinition;
class ImageDefinition;
}  // namespace orvek_core::node_definitions

namespace orvek_drivers {
class BaseLldAccessor;
}

namespace orvek_core::models {

class NodeDefineParameters {
 public:
  using Value = std::optional<std::int64_t>;

  NodeDefineParameters(Node& node_,
                       std::shared_ptr<const node_definitions::NodeDefinition> node_definition_,
                       std::shared_ptr<const node_definitions::ImageDefinition> image_definition_,
                       bool is_simulated_)
      : node(node_),
        node_definition(std::move(node_definition_)),
        image_definition(std::move(image_definition_)),
        is_simulated(is_simulated_) {}

  Node& node;
  std::shared_ptr<const node_definitions::NodeDefinition> node_definition;
  // Null for nodes that are not simulated (no image).
  std::shared_ptr<const node_definitions::ImageDefinition> image_definition;
  Value ram;
  Value cpus;
  Value cpu_limit;
  Value data_volume;
  // 0 means unset.
  Value boot_disk_size;
  bool is_simulated;
  // The host chosen for the node; set by host selection.
  std::shared_ptr<orvek_drivers::BaseLldAccessor> compute;

  // The inheritable properties by name; KeyError for any other name.
  Value get(std::string_view name) const { return const_cast<NodeDefineParameters*>(this)->slot(name); }
  void set(std::string_view name, Value value) { slot(name) = value; }

  // A new deployment of the node on `host` carrying the properties; the node's deployment()
  // is this one afterwards (a former one is dropped as an orphan).
  NodeDeployment& create_deployment(ComputeHost& host) {
    auto deployment = make<NodeDeployment>();
    deployment->set_compute(&host);
    deployment->set_is_simulated(is_simulated);
    deployment->set_cpus(cpus);
    deployment->set_cpu_limit(cpu_limit);
    deployment->set_ram(ram);
    deployment->set_boot_disk_size(boot_disk_size);
    node.set_deployment(deployment);
    return *node.deployment();
  }

 private:
  Value& slot(std::string_view name) {
    if (name == "ram") return ram;
    if (name == "cpus") return cpus;
    if (name == "cpu_limit") return cpu_limit;
    if (name == "data_volume") return data_volume;
    if (name == "boot_disk_size") return boot_disk_size;
    throw common::KeyError(std::string(name));
  }
};

}  // namespace orvek_core::models
