#pragma once
// The HTTP API of the address learner under /api/snooper.
#include "pkg/net/router.h"
#include "pkg/snooper/snooper.h"

namespace pkg::snooper {

// Adds every route of the API; the snooper must outlive the router.
void AddRoutes(pkg::net::Router& router, Snooper& snooper);

}  // namespace pkg::snooper
