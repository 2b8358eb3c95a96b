#pragma once
// Routes of node definitions, image definitions and the drop folder of uploaded disk images
// (definition_routes.cpp); routes.cpp joins them to the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> definition_routes();
// Rows of the definition routes: every user reads definitions; creating, changing and removing
// them, and the drop folder, are the administrators'. {definition} names a node definition and
// an image definition that the administrator's creation rows make, which its removal rows end.
void add_definition_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
