#pragma once
// The node definition manager: holds the node definitions the system offers and, through its
// image definition manager, their image definitions.
//
// Definitions are loaded from a definitions folder:
//   <folder>/node_definitions/<id>.yaml     one node definition per file
//   <folder>/image_definitions/<id>.yaml    one image definition per file
// A file that cannot be read or is refused is skipped, reported with its path and the field at
// fault, and the others stay loaded. Changes made later through the manager are held in memory;
// the core driver writes them back as files.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/models.h"
#include "orvek_core/node_definitions/node_definition.h"
#include "orvek_core/node_definitions/schemas.h"

namespace orvek_core::node_definitions {

// Definition files larger than this are refused unread.
inline constexpr std::uintmax_t MAX_DEFINITION_FILE_BYTES = 1 << 20;

// One refused definition file: its path and "<field>: <what is wrong>".
struct LoadError {
  std::filesystem::path file;
  std::string message;
  std::string text() const { return file.string() + ": " + message; }
};

class NodeDefinitionManager {
 public:
  NodeDefinitionManager();
  NodeDefinitionManager(const NodeDefinitionManager&) = delete;
  NodeDefinitionManager& operator=(const NodeDefinitionManager&) = delete;

  // Loads every definition file of `folder` (missing subfolders hold nothing). Each refused
  // file is logged at error level and returned; definitions already held with the same id are
  // refused too.
  std::vector<LoadError> load_folder(const std::filesystem::path& folder);

  // ---- changes (plain calls) ----
  // NodeDefinitionInvalid for a refused definition or an id already held.
  void add_definition(const Dict& data);
  // Replaces the definition named by `data["id"]`. NodeDefinitionNotFound for an unknown id;
  // NodeDefinitionInvalid for a virtual definition, or a read-only one unless this is the
  // switch of its flag (`read_only_update`).
  void update_definition(const Dict& data, bool read_only_update = false);
  // NodeDefinitionNotFound for an unknown id; NodeDefinitionInvalid while image definitions
  // still belong to it (they would be left without their node definition).
  void remove_definition(std::string_view id);

  // ---- reads ----
  NodeDefinitionPtr get_definition(std::string_view nd_id) const;
  bool contains(std::string_view nd_id) const { return defs_.find(nd_id) != defs_.end(); }
  std::vector<std::string> ids() const;
  // The dictionary form (`to_json` true) or the definition text (false or absent).
  Dict export_definition(std::string_view id, std::optional<bool> to_json = std::nullopt) const;
  Dict export_definition_dict(std::string_view id) const;
  std::string export_definition_text(std::string_view id) const;
  // Every definition's dictionary in id order; without read-only ones when `include_ro` is
  // false.
  Dict export_definition_list(bool include_ro = true) const;
  // The node definitions the user interface offers (hidden ones left out), simplified; each
  // names its image definitions as compile_image_definitions_for_ui lists them.
  Dict transform_nds_for_ui() const;
  // The image definitions the user interface offers, per node definition it shows:
  // {node definition id: [{"id", "label", "description", "read_only"}, ...]}, both levels in id
  // order; a node definition without image definitions has an empty list.
  Dict compile_image_definitions_for_ui() const;

  // ---- image definitions of a node definition ----
  ImageDefinitionManager& image_definition_manager() noexcept { return *images_; }
  const ImageDefinitionManager& image_definition_manager() const noexcept { return *images_; }
  // NodeDefinitionNotFound for an unknown node definition.
  std::vector<ImageDefinitionPtr> get_image_definition_list_for_nd_id(std::string_view nd_id) const;
  Dict export_image_definition_list_for_nd_id(std::string_view nd_id) const;
  // The image definition a node runs: the one it names (which must belong to the node
  // definition), else the node definition's default, else its last image definition in id
  // order. ImageDefinitionNotFound when there is none.
  ImageDefinitionPtr get_resolved_image_definition(const std::optional<std::string>& image_def_id,
                                                   std::string_view nd_id) const;
  // The default configuration the resolved image definition brings; null when the node
  // definition has no image definition (or the image brings none).
  Dict get_image_definition_configuration(const std::optional<std::string>& image_def_id,
                                          std::string_view nd_id) const;
  // Test-automation data of an image definition and node definition pair: the node
  // definition's `testbed` section with the image definition's entries over it; null when
  // neither has one.
  Dict get_qatra_data(const std::optional<std::string>& image_def_id,
                      const NodeDefinition& node_definition) const;

 private:
  std::map<std::string, NodeDefinitionPtr, std::less<>> defs_;
  std::unique_ptr<ImageDefinitionManager> images_;
};

}  // namespace orvek_core::node_definitions
