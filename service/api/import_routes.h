#pragma once
// Routes of topology import and the sample labs (import_routes.cpp); routes.cpp joins them to
// the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> import_routes();
// Rows of the import and sample routes: any signed-in user may create labs and load samples.
// {lab_name} is a sample whose definitions the service holds.
void add_import_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
