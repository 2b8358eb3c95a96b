/*
 * Tells by id whether a node definition is virtual, using a fixed set of two ids that is built
 * once, on first use.
 */
#include "orvek_core/node_definitions/models.h"

namespace orvek_core::node_definitions {

const std::set<std::string, std::less<>>& VIRTUAL_NODES() {
  static const std::set<std::string, std::less<>> ids{std::string(UNMANAGED_SWITCH),
                                                      std::string(EXTERNAL_CONNECTOR)};
  return ids;
}

bool is_virtual_node(std::string_view node_definition_id) {
  return VIRTUAL_NODES().contains(node_definition_id);
}

}  // namespace orvek_core::node_definitions
