// One link operation carried to the hosts of the link's ends.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/controller/utils_log.h"

namespace orvek_core::controller::utils {
namespace {
// Logs "<text>" with the link id, the host id, the failure's class name and text; rethrows a
// cancellation, and a failure that is no std::exception as it is.
void log_host_failure(std::string_view text, const models::Link& link,
                      const orvek_drivers::BaseLldAccessor& compute, const std::exception_ptr& e) {
  common::rethrow_if_cancellation(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    utils_log().error(text, link.id(), compute.id(), common::py_exception_name(ex), ex);
  }
}

std::optional<std::string> without_zone(const std::string& address) {
  return address.substr(0, address.find('%'));
}
}  // namespace

common::Awaitable<void> define_link_on_computes(const models::Link& link,
                                                const LinkComputes& computes) {
  for (std::size_t p = 0; p < computes.size(); ++p) {
    const auto& compute = computes[p];
    std::optional<std::string> remote;
    if (computes.size() > 1) remote = without_zone(computes[1 - p]->server_address());
    std::exception_ptr failure;
    try {
      co_await compute->link_handler().define(link, std::move(remote));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    log_host_failure("Unable to define link %s on compute host %s: (%s) %s", link, *compute,
                     failure);
    // Every host of the list, the failing one and those not reached included: the rollback's
    // own failures are logged there and never replace this one.
    co_await undefine_link_on_computes(computes, link);
    std::rethrow_exception(failure);
  }
}

common::Awaitable<std::exception_ptr> stop_link_on_computes(const LinkComputes& computes,
                                                            const models::Link& link) {
  std::exception_ptr last;
  for (const auto& compute : computes) {
    if (!compute) continue;
    std::exception_ptr failure;
    try {
      co_await compute->link_handler().stop(link);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    log_host_failure("Unable to stop link %s on compute host %s: (%s) %s", link, *compute, failure);
    last = failure;
  }
  co_return last;
}

common::Awaitable<void> undefine_link_on_computes(const LinkComputes& computes,
                                                  const models::Link& link) {
  for (const auto& compute : computes) {
    if (!compute) continue;
    std::exception_ptr failure;
    try {
      co_await compute->link_handler().undefine(link);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      log_host_failure("Unable to wipe link %s on compute host %s: (%s) %s", link, *compute,
                       failure);
  }
}

}  // namespace orvek_core::controller::utils
