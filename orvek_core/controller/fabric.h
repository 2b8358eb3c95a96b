#pragma once
// The controller's view of the host fabric: which interfaces of a link need a UDP endpoint.
#include <vector>

#include "orvek_core/models/models.h"

namespace orvek_core::controller::fabric {

// Both ends' interfaces, end A first, when the two end nodes are placed on different compute
// hosts (the link then crosses the network between them); none when both sit on one host or an
// end is not placed. A link with a missing interface or node needs none either: the host lookup
// refuses such a link before it gets here.
std::vector<models::Interface*> inter_compute_required_udp_interfaces(const models::Link& link);

}  // namespace orvek_core::controller::fabric
