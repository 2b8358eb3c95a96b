/*
 * Decides from the placement of a link's end nodes whether its interfaces need UDP endpoints:
 * hosts h1 and h2 give both, h1 twice gives none.
 */
#include "orvek_core/controller/fabric.h"

namespace orvek_core::controller::fabric {

std::vector<models::Interface*> inter_compute_required_udp_interfaces(const models::Link& link) {
  models::Interface* a = link.interface_a();
  models::Interface* b = link.interface_b();
  if (!a || !b || !a->node() || !b->node()) return {};
  const auto host_a = a->node()->compute_id();
  const auto host_b = b->node()->compute_id();
  if (!host_a || !host_b || *host_a == *host_b) return {};
  return {a, b};
}

}  // namespace orvek_core::controller::fabric
