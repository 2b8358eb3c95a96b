/*
 * Builds the compute host rows of the mock mode from its settings. Both settings are checked for
 * their type before the first host is made, so a refused setting throws and no partial list
 * exists.
 */
#include "testing/mock_compute_hosts.h"

#include <fmt/format.h>

#include <stdexcept>

namespace orvek_testing {

namespace m = orvek_core::models;

std::vector<std::shared_ptr<m::ComputeHost>> mock_compute_hosts(const MockSettings& mock_settings) {
  const auto* computes = std::get_if<std::int64_t>(&mock_settings.computes);
  if (computes == nullptr)
    throw std::invalid_argument("mock settings: computes must be an integer, not " + describe(mock_settings.computes));
  const auto* controller_sim = std::get_if<bool>(&mock_settings.controller_sim);
  if (controller_sim == nullptr)
    throw std::invalid_argument("mock settings: controller_sim must be T or F, not " +
                                describe(mock_settings.controller_sim));
  const std::int64_t n = *computes;
  // The number goes into the address in decimal but into the id in hex: host 26 has fe80::26 and
  // an id ending in 1a.
  const char* address_template = n == 1 ? "::{}" : "fe80::{}";
  std::vector<std::shared_ptr<m::ComputeHost>> hosts;
  // A count of 0 or below never enters the loop and gives an empty list.
  for (std::int64_t i = 1; i <= n; ++i) {
    auto host = m::make_with_id<m::ComputeHost>(fmt::format("00000000-0000-4000-a000-{:012x}", i));
    // The template is chosen at run time, so fmt has to be told not to check it while compiling.
    host->set_server_address(fmt::format(fmt::runtime(address_template), i));
    host->set_hostname(fmt::format("mock-compute-{}", i));
    host->set_is_connector(i == 1);
    host->set_is_simulator(i == 1 ? *controller_sim : true);
    host->set_admission_state(m::ComputeState::READY);
    hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace orvek_testing
