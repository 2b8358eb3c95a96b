#pragma once
// Routes of what a lab's page reads and changes beside its elements (lab_extra_routes.cpp): node
// tags and lookups, resource pools and connector mappings, the download, the page bundle, a
// link's capture status and conditions, and annotations; routes.cpp joins them to the table.
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

std::vector<RouteSpec> lab_extra_routes();
// Rows for the fixture's shared lab: {node_id} and {link_id} name its never-started node and
// link, {annotation_id} and {smart_annotation_id} its annotation and smart annotation.
void add_lab_extra_rights_rows(std::vector<RightsRow>& rows);

}  // namespace service::api
