// Choosing a compute host for a node being defined: the eligible hosts are gathered and ordered
// by load once per queue pass; each node then takes its pinned host, the connector host, or the
// first eligible host with room.
#include <algorithm>
#include <unordered_map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// "host refusal." entries joined by single spaces, in the order given.
std::string launch_refusal_message(const std::vector<std::pair<std::string, std::string>>& errors) {
  // An empty list gives an empty string. Two entries, "h1" with "is full" and "h2" with "is off",
  // give "h1 is full. h2 is off.".
  std::string out;
  for (const auto& [host, text] : errors) {
    if (!out.empty()) out += ' ';
    out += host + " " + text + ".";
  }
  return out;
}

}  // namespace

// Rebuilds the list that the rest of the queue pass draws on. A host that cannot start nodes and
// gives no reason lands in neither list, which keeps the error count below the host count and so
// turns a refusal into a wait.
Awaitable<bool> CoreController::_fetch_eligible_computes(Session& session) {
  _eligible_computes.clear();
  if (_computes.empty()) throw common::NoComputeAvailableFatal::no_hosts();
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& compute : _computes) {
    if (compute->can_start_nodes())
      _eligible_computes.push_back(compute);
    else if (auto reason = compute->node_start_error())
      errors.emplace_back(compute->hostname(), *reason);
  }
  co_return _check_eligible_computes(session, errors);
}

bool CoreController::_check_eligible_computes(
    Session& session, const std::vector<std::pair<std::string, std::string>>& errors) {
  // One usable host is enough: refusals gathered from the others are then dropped unreported.
  if (!_eligible_computes.empty()) {
    _sort_eligible_by_least_load(session);
    return true;
  }
  // Fatal when each registered host gave a reason. With three hosts and two reasons the result is
  // false instead, and the queue waits for a later pass.
  if (!errors.empty() && errors.size() == _computes.size())
    throw common::NoComputeAvailableFatal(launch_refusal_message(errors));
  return false;
}

// Load is the sum of the CPUs of the deployments on a host, whether or not their nodes run. The
// order is fixed here for the pass: nodes defined later in the same pass do not change it.
void CoreController::_sort_eligible_by_least_load(Session& session) {
  std::unordered_map<std::string, std::int64_t> computes_by_load;
  for (const auto& node : lab_utils::get_all_defined_nodes(session)) {
    const models::NodeDeployment* deployment = node->deployment();
    if (deployment == nullptr) continue;
    computes_by_load[deployment->compute_id()] += deployment->cpus().value_or(0);
  }
  auto load = [&](const std::shared_ptr<orvek_drivers::BaseLldAccessor>& compute) {
    auto it = computes_by_load.find(compute->id());
    return it == computes_by_load.end() ? std::int64_t{0} : it->second;
  };
  // The sort is stable, so hosts of equal load keep their registry order: A, B, C with loads 4, 0,
  // 4 become B, A, C.
  std::stable_sort(_eligible_computes.begin(), _eligible_computes.end(),
                   [&](const auto& a, const auto& b) { return load(a) < load(b); });
}

// Returns a host with room or throws NoComputeAvailable, after passing the case to a launch event
// or the waiting-time check. _launch_define_node relies on that and adds no event of its own for
// this exception.
Awaitable<std::shared_ptr<orvek_drivers::BaseLldAccessor>>
CoreController::_get_eligible_compute_for_node(models::NodeDefineParameters& parameters) {
  models::Node& node = parameters.node;
  const std::string pinned = node.pinned_compute_id().value_or("");
  std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>> candidates;
  // A pinned node has its one host as candidate and never falls back to the eligible list.
  if (!pinned.empty()) {
    auto compute = _get_synced_compute_ptr(pinned, false);
    if (auto reason = compute->node_start_error()) {
      co_await _handle_launch_event(node, "Pinned compute host is not available",
                                    compute->hostname() + " " + *reason);
      throw common::NoComputeAvailable();
    }
    candidates.push_back(std::move(compute));
  } else {
    candidates = _eligible_computes;
  }
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& compute : candidates) {
    // A stabilizing host is skipped without an error entry, so the node waits for it rather than
    // being refused.
    if (compute->is_stabilizing()) continue;
    auto& statistics = compute->statistics_manager();
    if (!statistics.check_sufficient_hardware(parameters)) {
      errors.emplace_back(compute->hostname(), "has insufficient total HW resources");
      continue;
    }
    // Too little free capacity leaves no entry, because it can pass; too little total hardware,
    // above, does not pass by waiting.
    if (statistics.check_sufficient_resources(parameters)) co_return compute;
  }
  // A final refusal needs an entry from each candidate. One host too small and one merely busy
  // give 1 against 2, so the node goes to the waiting-time check, as it does when there are no
  // candidates.
  if (!errors.empty() && errors.size() == candidates.size())
    co_await _handle_launch_event(node, std::string(NO_COMPUTE_HOST_MSG),
                                  launch_refusal_message(errors));
  else
    co_await _check_queued_time(node);
  throw common::NoComputeAvailable();
}

Awaitable<void> CoreController::_assign_node_to_compute(models::NodeDefineParameters& parameters) {
  models::Node& node = parameters.node;
  if (parameters.is_simulated) {
    auto compute = co_await _get_eligible_compute_for_node(parameters);
    const bool pinned = !node.pinned_compute_id().value_or("").empty();
    core_log().info("Assigned node the %s to %s compute host %s", node.id(),
                    pinned ? "pinned" : "least-loaded", compute->id());
    parameters.compute = std::move(compute);
    co_return;
  }
  auto connector = get_connector_compute_ptr(false);
  std::optional<std::string> refusal;
  // An empty reason still sets `refusal`, so a host that refuses without saying why is not taken
  // as willing.
  if (!connector->can_start_connectors())
    refusal = connector->connector_start_error().value_or("");
  else if (!connector->is_synced())
    refusal = "is not synced";
  if (!refusal) {
    parameters.compute = std::move(connector);
    co_return;
  }
  co_await _handle_launch_event(node, "Compute host cannot start connectors",
                                connector->hostname() + " " + *refusal);
  throw common::NoComputeAvailable();
}

}  // namespace orvek_core::controller
