#pragma once
// Routes of the nodes, interfaces and links of a lab (element_routes.cpp); routes.cpp joins them
// to the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> element_routes();
// Rows for the fixture's shared lab: {node_id} and {interface_id} name a node and an interface
// of it, {link_id} its link.
void add_element_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
