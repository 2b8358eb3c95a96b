#pragma once
// One node definition: what kind of node it describes, how the user interface shows it, the
// interfaces, console and boot signs of its nodes, the resources they get, and how a node's
// configuration and parameters follow the definition.
//
// A definition is built from its dictionary form (read from its YAML file or sent by a client)
// and keeps that dictionary for export; building it checks the schema and the rules the schema
// cannot say, and a refusal is NodeDefinitionInvalid naming the field.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace orvek_core::models {
class Node;
}

namespace orvek_core::node_definitions {

// Properties a node, its image definition and its node definition may each set; for a node the
// node's own value counts where the definition's `ui` flag allows it, then the image
// definition's where the `image` flag allows it, then the node definition's.
const std::vector<std::string>& INHERITABLE_PROPERTIES();

// The simulation data of a definition, one member per inheritable property (absent: not set)
// plus the drivers.
struct SimDataSimplified {
  std::string driver;         // the node kind on the compute host ("router", "linux", ...)
  std::string domain_driver;  // "kvm", "lxc", "jev" or "none"
  std::optional<std::int64_t> ram;             // MiB
  std::optional<std::int64_t> cpus;
  std::optional<std::int64_t> cpu_limit;       // percent
  std::optional<std::int64_t> data_volume;     // GB
  std::optional<std::int64_t> boot_disk_size;  // GB
  bool video = false;
  std::int64_t serial_ports = 0;

  // The value of an inheritable property by name; std::out_of_range for another name.
  std::optional<std::int64_t> get(std::string_view property) const;
  Dict asdict() const;
};

// Which sources may override the definition's value of each inheritable property.
struct InheritedFields {
  std::map<std::string, bool, std::less<>> ui;     // the node's own value counts
  std::map<std::string, bool, std::less<>> image;  // the image definition's value counts
  Dict asdict() const;
};

// The plan of a node's physical interfaces. It is first shown every existing physical
// interface (`check`), then asked for more (`add`), then hands out the fields of each interface
// to create (`complete`): every requested slot, every slot below it, and the definition's
// minimum count, with the definition's label for each slot. Slots are list positions: slot n is
// the n-th physical interface.
class NodeDefinitionInterfaceList {
 public:
  NodeDefinitionInterfaceList(std::string definition_id, std::vector<std::string> labels,
                              std::int64_t min_count, bool allow_custom_mac);

  // Registers an existing interface. InvalidInterfaceParameter when the slot is not the next
  // one in order, lies beyond the definition's interfaces, or the label is not the slot's.
  void check(std::optional<std::int64_t> slot, std::string_view label);
  // Asks for one more interface. Keys: "slot" (chosen here and written back when absent),
  // "label" (must be the slot's label), "mac_address" (when the definition allows it).
  // InvalidInterfaceParameter for a taken or unavailable slot, a wrong label or another key.
  void add(Dict& fields);
  // The node has an interface at this slot (existing or requested).
  bool contains(std::int64_t slot) const;
  // Fields of every interface to create now, in slot order: {"slot", "label", "type"} and the
  // requested "mac_address". Calling it again gives nothing more.
  std::vector<Dict> complete();

  std::int64_t existing_count() const noexcept { return existing_; }
  std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(labels_.size()); }

 private:
  std::string definition_id_;
  std::vector<std::string> labels_;
  std::int64_t min_count_;
  bool allow_custom_mac_;
  std::int64_t existing_ = 0;
  std::map<std::int64_t, Dict> requested_;
  bool completed_ = false;
};

class NodeDefinition {
 public:
  // Checks and builds. NodeDefinitionInvalid("<field>: <what is wrong>") on a refusal.
  static std::shared_ptr<const NodeDefinition> from_dict(Dict data);

  const std::string& id() const noexcept { return id_; }
  // The dictionary form (what export and the file hold); `general.read_only` always present.
  const Dict& data() const noexcept { return data_; }
  bool read_only() const;
  const std::string& nature() const noexcept { return nature_; }
  bool is_virtual() const noexcept;

  // Default parameters of its nodes: parameter name -> default value.
  Dict parameters() const;
  SimDataSimplified get_driver_sim_data_simplified() const;
  const InheritedFields& inherited_fields() const noexcept { return inherited_; }
  // The names among `fields`' keys that a node of this definition may not set: inheritable
  // properties whose `ui` flag is off (a null value, which resets, is allowed), and an image
  // definition for a definition that runs no image.
  std::vector<std::string> filter_node_inherited_properties(const Dict& fields) const;

  bool has_loopback_zero() const noexcept { return has_loopback_zero_; }
  const std::string& loopback_zero_id() const noexcept { return loopback_zero_id_; }
  std::int64_t default_interface_count() const noexcept { return default_count_; }
  const std::vector<std::string>& physical_interface_labels() const noexcept { return labels_; }
  bool allow_custom_mac() const noexcept { return allow_custom_mac_; }
  NodeDefinitionInterfaceList physical_interface_list() const;

  bool has_configuration_provisioning() const noexcept { return !config_files_.empty(); }
  bool has_config_extraction() const noexcept { return has_config_extraction_; }
  // Lines whose appearance on the first serial console means the node has booted; empty: its
  // boot is not watched. Seconds after which the boot counts as complete anyway.
  const std::vector<std::string>& boot_completed() const noexcept { return boot_completed_; }
  std::int64_t boot_timeout() const noexcept { return boot_timeout_; }
  // The image definition to use when a node names none; empty when not set.
  const std::string& default_image_definition() const noexcept { return default_image_; }
  // Test-automation data of the definition (the `testbed` section); null when absent.
  Dict testbed() const;

  // Brings the node's parameters in line with the definition: declared parameters keep the
  // node's value or take the default, undeclared ones are dropped.
  void sync_parameters(models::Node& node) const;
  // Applies a configuration value to the node. `value` is null or an empty dictionary (keep
  // what the node has, create missing files from the defaults), a text (the main file), a
  // {"name", "content"} dictionary (one file), or a list of those (every file: unlisted ones
  // return to their defaults). `image_configuration` is the image definition's default: a text
  // for the main file or a list of {"name", "content"}. An external connector's value is its
  // connector key. A definition without provisioning ignores the value. ValueError for a file
  // the definition does not have, or one it marks as not editable.
  void sync_configuration(models::Node& node, const Dict& value,
                          const Dict& image_configuration = nullptr) const;

  // The user interface's simplified form.
  Dict ui_form(const std::vector<std::string>& image_definition_ids) const;

 private:
  struct ConfigFile {
    std::string name;
    bool editable = true;
    std::string content;
  };
  NodeDefinition() = default;
  std::string file_default(const ConfigFile& f, const Dict& image_configuration, bool main) const;

  Dict data_;
  std::string id_;
  std::string nature_;
  std::string domain_driver_;
  InheritedFields inherited_;
  bool has_loopback_zero_ = false;
  std::string loopback_zero_id_;
  std::int64_t default_count_ = 0;
  std::int64_t min_count_ = 0;
  std::vector<std::string> labels_;
  bool allow_custom_mac_ = true;
  std::vector<ConfigFile> config_files_;
  bool has_config_extraction_ = false;
  std::vector<std::string> boot_completed_;
  std::int64_t boot_timeout_ = 600;
  std::string default_image_;
};

using NodeDefinitionPtr = std::shared_ptr<const NodeDefinition>;

}  // namespace orvek_core::node_definitions
