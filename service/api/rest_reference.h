#pragma once
// The REST reference (docs/rest.md) written from the route table itself: every route's method
// and path, its path and query parameters with their types and defaults, the keys of its body
// schema, who may call it (the rights rows the accounts test walks) and what it answers. A
// route added to the table is in the reference at the next regeneration; a test holds the
// committed file equal to what the table gives.
#include <map>
#include <string>
#include <vector>

#include "service/api/route_table.h"

namespace service::api {

// The whole Markdown document. `schema_texts`: schema name -> JSON Schema text, whose key order
// the document keeps.
std::string rest_reference(const std::vector<RouteSpec>& table, const std::vector<RightsRow>& rows,
                           const std::map<std::string, std::string>& schema_texts);

// The document of the production table, rights rows and built-in schemas.
std::string rest_reference();

}  // namespace service::api
