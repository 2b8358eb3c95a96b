#pragma once
// Routes of groups and of a lab's sharing with groups (group_routes.cpp); routes.cpp joins them
// to the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> group_routes();
// Rows of the group and sharing routes. {group_id} is the group "readers" (the read-only
// member's), {lab_id} the shared lab; the removal rows run last, on a group of their own.
void add_group_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
