// Which definitions the nodes of every lab use, for the removals that must refuse them.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::controller::utils {

node_definitions::DefinitionsInUse summarize_definitions_in_use(
    db::Session& session, const node_definitions::NodeDefinitionManager& nd_manager) {
  node_definitions::DefinitionsInUse in_use;
  for (const auto& node : lab_utils::get_all_nodes(session)) {
    in_use.node_definitions.insert(node->node_definition());
    if (node->deployment() == nullptr) continue;
    // Virtual nodes run no image; the launch resolves none for them.
    if (node_definitions::is_virtual_node(node->node_definition())) continue;
    const auto& named = node->image_definition();
    if (named && !named->empty()) {
      in_use.image_definitions.insert(*named);
      continue;
    }
    try {
      in_use.image_definitions.insert(
          nd_manager.get_resolved_image_definition(std::nullopt, node->node_definition())->id());
    } catch (const common::NodeDefinitionNotFound&) {
    } catch (const common::ImageDefinitionNotFound&) {
    }
  }
  return in_use;
}

}  // namespace orvek_core::controller::utils
