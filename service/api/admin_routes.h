#pragma once
// Routes of resource pools and their usage, external connectors and system notices
// (admin_routes.cpp); routes.cpp joins them to the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> admin_routes();
// Rows of those routes. {resource_pool_id} is the read-only member's own pool, {connector_id} a
// configured connector and {notice_id} an enabled notice; each removal row comes after every
// other row of its kind, so the earlier rows still find what they name.
void add_admin_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
