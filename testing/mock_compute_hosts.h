#pragma once
// The compute host rows of the mock mode: host i (1..computes) has the id
// 00000000-0000-4000-a000-<i in 12 lower-case hex digits>, the address ::i for a single host and
// fe80::i for several, the host name mock-compute-i; host 1 is the one connector host and is
// simulated only with `controller_sim`, every further host is simulated; all are READY.
//
// The rows are new and stored nowhere. Their addresses are names only: a simulated host is
// never dialled (the link-local ones have no zone and could not be), so several mock hosts share
// one machine.
#include <memory>
#include <vector>

#include "orvek_core/models/models.h"
#include "testing/mock_settings.h"

namespace orvek_testing {

// std::invalid_argument when `computes` is not an integer or `controller_sim` not a flag.
std::vector<std::shared_ptr<orvek_core::models::ComputeHost>> mock_compute_hosts(const MockSettings& mock_settings);

}  // namespace orvek_testing
