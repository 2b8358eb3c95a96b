// Adding a node to a lab with its default interfaces, fetching a booted node's running
// configuration, and whether a link has settled.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

std::shared_ptr<models::Node> CoreController::create_node(
    Session& session, const std::string& lab_id, const std::string& node_type,
    const std::string& label, Dict fields, bool populate_interfaces,
    std::optional<node_definitions::NodeDefinitionInterfaceList> interface_list) {
  auto lab = lab_utils::get_lab(session, lab_id);
  lab_utils::check_node_label_unique(lab->nodes(), label);
  // The stored tag column is read by the port translation daemon: a new node's tags pass what
  // an edit of its tags passes, before anything is made. Absent or null: no tags.
  if (fields.is_object()) {
    if (auto it = fields.find("tags"); it != fields.end()) {
      if (it->is_null()) {
        fields.erase(it);
      } else {
        Dict stored = Dict::array();
        for (auto& tag : _checked_node_tags(session, lab.get(), "", {}, *it))
          stored.push_back(std::move(tag));
        *it = std::move(stored);
      }
    }
  }
  auto node = add_physical_node(session, *lab, node_type, label, populate_interfaces,
                                std::move(interface_list), std::move(fields));
  session.commit();
  return node;
}

std::shared_ptr<models::Node> CoreController::add_physical_node(
    Session& session, models::Lab& lab, const std::string& node_definition_id,
    const std::string& label, bool populate_interfaces,
    std::optional<node_definitions::NodeDefinitionInterfaceList> interface_list, Dict fields) {
  auto definition = nd_manager->get_definition(node_definition_id);
  if (!fields.is_object()) fields = Dict::object();
  fields["label"] = label;
  auto node = _create_node(session, lab, *definition, std::move(fields));
  if (definition->has_loopback_zero()) {
    // Made before the physical interfaces so that it is the node's first one.
    _create_interface(session, lab, *node,
                      Dict{{"label", definition->loopback_zero_id()},
                           {"type", "loopback"},
                           {"slot", nullptr}});
  }
  if (interface_list) {
    // A prepared list is used as it stands: the populate flag no longer applies.
    for (const Dict& attributes : interface_list->complete())
      _create_interface(session, lab, *node, attributes);
  } else if (populate_interfaces) {
    const std::int64_t highest_slot = definition->default_interface_count() - 1;
    _creating_interfaces(session, *node, [&](node_definitions::NodeDefinitionInterfaceList& list) {
      // A definition without default interfaces asks for none; the list still adds its minimum.
      if (highest_slot < 0) return;
      Dict request{{"slot", highest_slot}};
      list.add(request);
    });
  }
  return node;
}

Awaitable<std::string> CoreController::extract_node_config(Session& session, std::string lab_id,
                                                           std::string node_id) {
  auto node = lab_utils::get_node(session, node_id);
  // The caller's rights were checked on `lab_id`: a node of another lab is not found there.
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  auto definition = nd_manager->get_definition(node->node_definition());
  if (!_is_node_booted(node->id())) {
    core_log().warning("Unable to extract configuration on node that isn't booted, %s/%s", lab_id,
                       node_id);
    throw common::ConfigExtractionNotPossible(node->label());
  }
  if (!definition->has_config_extraction())
    throw common::ConfigExtractionNotSupported(definition->id());
  Dict qatra_data = nd_manager->get_qatra_data(node->image_definition(), *definition);
  std::string configuration =
      co_await config_extract_manager->extract_node_config(*node, std::move(qatra_data));
  _set_node_configuration(*node, Dict(configuration));
  co_return configuration;
}

bool CoreController::has_link_converged(const std::string& link_id) {
  return !_is_link_pending(link_id);
}

}  // namespace orvek_core::controller
