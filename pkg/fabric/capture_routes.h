#pragma once
// The route tables of /api/pcap (captures of a link) and /api/tc (its condition).
#include "pkg/fabric/capture.h"
#include "pkg/fabric/condition.h"
#include "pkg/net/router.h"

namespace pkg::fabric {

// pcapRoutes: fills router with the routes to mount under /api/pcap. captures outlives it.
void PcapRoutes(Captures& captures, pkg::net::Router& router);
// tcRoutes: the routes to mount under /api/tc. conditions outlives it.
void TcRoutes(Conditions& conditions, pkg::net::Router& router);

}  // namespace pkg::fabric
