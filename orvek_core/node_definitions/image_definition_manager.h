#pragma once
// Image definitions: which disk images a node of a node definition boots from, with the
// resources and default configuration that the images bring. The manager holds them by id.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace orvek_core::node_definitions {

class ImageDefinition {
 public:
  // Checks and builds; ImageDefinitionInvalid("<field>: <what is wrong>") on a refusal.
  static std::shared_ptr<const ImageDefinition> from_dict(Dict data);

  const std::string& id() const noexcept { return id_; }
  const std::string& node_definition_id() const noexcept { return node_definition_id_; }
  // The dictionary form; `read_only` always present.
  const Dict& data() const noexcept { return data_; }
  bool read_only() const;
  // The folder of its disk images in the image store (default: the id).
  std::string disk_subfolder() const;
  std::optional<std::string> disk_image_filename() const { return text("disk_image_filename"); }
  std::optional<std::string> disk_image_filename_2() const { return text("disk_image_filename_2"); }
  std::optional<std::string> disk_image_filename_3() const { return text("disk_image_filename_3"); }
  // The boot disk as a path relative to the image store ("<subfolder>/<file>"); none without.
  std::optional<std::string> disk_image() const;
  // Inheritable properties this image sets (absent: not set).
  std::optional<std::int64_t> boot_disk_size() const { return integer("boot_disk_size"); }
  std::optional<std::int64_t> get(std::string_view property) const { return integer(property); }
  // Default configuration: a text for the main file, a list of {"name", "content"}, or null.
  Dict configuration() const;
  Dict testbed() const;

  // Image definitions are the same when their ids are.
  friend bool operator==(const ImageDefinition& a, const ImageDefinition& b) {
    return a.id_ == b.id_;
  }

 private:
  ImageDefinition() = default;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  Dict data_;
  std::string id_;
  std::string node_definition_id_;
};

using ImageDefinitionPtr = std::shared_ptr<const ImageDefinition>;

class ImageDefinitionManager {
 public:
  // `node_definition_exists` tells whether a node definition id is held; an image definition
  // of an unknown node definition is refused.
  explicit ImageDefinitionManager(std::function<bool(std::string_view)> node_definition_exists);

  // Holds a new definition. ImageDefinitionInvalid for a refused or already held definition,
  // NodeDefinitionNotFound for an unknown node definition.
  void add_definition(const Dict& data);
  // Replaces the definition that `data["id"]` names. A read-only definition changes only with
  // `read_only_update` (the switch of its flag); ImageDefinitionNotFound for an unknown id.
  void update_definition(const Dict& data, bool read_only_update = false);
  void remove_definition(std::string_view id);

  // The dictionary form (`to_json` true) or the definition text (false or absent, a JSON
  // text value). ImageDefinitionNotFound for an unknown id.
  Dict export_definition(std::string_view id, std::optional<bool> to_json = std::nullopt) const;
  Dict export_definition_dict(std::string_view id) const;
  std::string export_definition_text(std::string_view id) const;
  // Every definition's dictionary, in id order; without the read-only ones when
  // `include_ro` is false.
  Dict export_list(bool include_ro = true) const;

  ImageDefinitionPtr get_image_definition(std::string_view id) const;
  bool contains(std::string_view id) const { return defs_.find(id) != defs_.end(); }
  // The definitions of one node definition, in id order.
  std::vector<ImageDefinitionPtr> get_image_definitions_for_nd(std::string_view nd_id) const;
  std::vector<std::string> ids() const;

  // Holds a definition without checking its node definition (loading, before every node
  // definition is known); ImageDefinitionInvalid when it is refused.
  void put_loaded(ImageDefinitionPtr def);

 private:
  std::function<bool(std::string_view)> nd_exists_;
  std::map<std::string, ImageDefinitionPtr, std::less<>> defs_;
};

}  // namespace orvek_core::node_definitions
