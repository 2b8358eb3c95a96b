// Which definitions the nodes of every lab use, for the removals that must refuse them.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::controller::utils {

node_definitions::DefinitionsInUse summarize_definitions_in_use(
    db::Session& session, const node_definitions::NodeDefinitionManager& nd_manager) {
  node_definitions::DefinitionsInUse in_use;
  // The nodes of a lab still being imported count: a removal now would leave them without.
  for (const auto& node : session.all_with_private<models::Node>()) {
    in_use.node_definitions.insert(node->node_definition());
    const auto* deployment = node->deployment();
    if (deployment == nullptr) continue;
    // The image the node was defined with, whatever its node definition's default is now.
    if (const auto& recorded = deployment->image_definition(); recorded && !recorded->empty()) {
      in_use.image_definitions.insert(*recorded);
      continue;
    }
    // Without a record (a node defined with no image, or stored before deployments recorded
    // one) the image the node resolves now is the best guess; refusing a removal is the safe
    // side. Virtual nodes run no image; the launch resolves none for them.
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
