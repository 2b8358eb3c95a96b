#pragma once
// The route table of /api/pcap: capture start, state and stop of one link.
#include "pkg/fabric/capture.h"
#include "pkg/net/router.h"

namespace pkg::fabric {

// pcapRoutes: fills router with the routes to mount under /api/pcap. captures outlives it.
void PcapRoutes(Captures& captures, pkg::net::Router& router);

}  // namespace pkg::fabric
