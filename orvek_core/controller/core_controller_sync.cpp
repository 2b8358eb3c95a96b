// Reconciliation with one compute host: the host's report of the nodes it holds is taken as the
// truth for that host's nodes. Also the forced disconnection of every node of a set of hosts.
#include <algorithm>
#include <map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/api_request.h"
#include "orvek_core/controller/utils.h"
#include "orvek_drivers/lld/constants.h"

namespace orvek_core::controller {

namespace {

// Marks a host as being reconciled for the lifetime of the object.
class SyncHostGuard {
 public:
  SyncHostGuard(std::set<std::string>& hosts, std::string id) : hosts_(hosts), id_(std::move(id)) {
    hosts_.insert(id_);
  }
  ~SyncHostGuard() { hosts_.erase(id_); }
  SyncHostGuard(const SyncHostGuard&) = delete;
  SyncHostGuard& operator=(const SyncHostGuard&) = delete;

 private:
  std::set<std::string>& hosts_;
  std::string id_;
};

}  // namespace

void CoreController::_refuse_busy_compute(const std::string& compute_id) {
  if (!_computes_in_sync.contains(compute_id)) return;
  // Two passes over the same nodes and links would interleave at every host call.
  core_log().warning("Compute %s is already being synced", compute_id);
  throw common::ComputeNotReady(compute_id);
}

Awaitable<void> CoreController::enforce_state_consistency(std::string compute_id) {
  core_log().debug("Starting sync for compute %s", compute_id);
  // Held for the whole run: a removal of the host meanwhile cannot free it under the sync.
  std::shared_ptr<orvek_drivers::BaseLldAccessor> compute =
      _get_synced_compute_ptr(compute_id, false);
  if (!compute->readiness().can_sync) throw common::ComputeNotReady(compute_id);
  _refuse_busy_compute(compute_id);
  SyncHostGuard guard(_computes_in_sync, compute_id);

  core_log().debug("Starting fabric sync for compute %s", compute_id);
  const orvek_drivers::NodeStateReport node_states = co_await compute->reset_compute();
  {
    Session session = db_session_cls()();
    core_log().debug("Starting node sync for compute %s", compute_id);
    auto nodes = lab_utils::get_nodes_by_compute_id(session, compute_id);
    std::vector<models::Link*> links;
    std::set<std::string> link_ids;
    for (const auto& node : nodes) {
      if (!node->is_external_connector())
        co_await _set_node_consistency_state(*node, node_states, compute);
      for (models::Link* link : node->links())
        if (link_ids.insert(link->id()).second) links.push_back(link);
    }
    core_log().debug("Starting link sync for compute %s", compute_id);
    LinkSyncRun run;
    for (models::Link* link : links) co_await _set_link_consistency_state(session, *link, run);
    // A restarted link can take a new capture key without committing; the session must not
    // roll that back while the host runs the link under it, so any change is made durable.
    if (session.has_changes()) session.commit();
  }
  core_log().debug("Starting console sync for compute %s", compute_id);
  co_await compute->sync();
  core_log().debug("Completed sync for compute %s", compute_id);
}

Awaitable<void> CoreController::_set_link_consistency_state(Session& session, models::Link& link,
                                                            LinkSyncRun& run) {
  const LinkComputes computes = _get_computes_for_link(link, false);
  const std::shared_ptr<orvek_drivers::BaseLldAccessor> first =
      computes.empty() ? nullptr : computes.front();
  try {
    co_await _stop_link_capture(link, first, !run.skip_capture_deletes);
  } catch (...) {
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to stop link capture for %s: (%s) %s", link.id(),
                       common::py_exception_name(e), e);
      // With the capture service unreachable every later delete would wait out its whole
      // time-out: one sync over thousands of links would take hours.
      auto* api = dynamic_cast<const ApiRequestError*>(&e);
      if (api != nullptr && api->status() == 0 && !run.skip_capture_deletes) {
        run.skip_capture_deletes = true;
        core_log().warning("Capture service unreachable; later links of this sync keep their "
                           "captures at it");
      }
    });
  }
  co_await utils::stop_link_on_computes(computes, link);
  co_await utils::undefine_link_on_computes(computes, link);
  _force_link_transition(link, LinkState::DEFINED_ON_CORE);
  co_await _start_link(session, link, computes);
}

Awaitable<void> CoreController::disconnect_nodes(std::set<std::string> compute_ids) {
  // Checked before any node is touched, so a refusal leaves everything as it was.
  for (const auto& id : compute_ids) _refuse_busy_compute(id);
  Session session = db_session_cls()();
  std::vector<models::Lab*> labs;
  std::set<std::string> lab_ids;
  for (const auto& id : compute_ids) {
    for (const auto& node : lab_utils::get_nodes_by_compute_id(session, id)) {
      _force_node_transition(*node, NodeState::DISCONNECTED);
      models::Lab* lab = node->lab();
      if (lab_ids.insert(lab->id()).second) labs.push_back(lab);
    }
  }
  for (models::Lab* lab : labs) _update_lab_state(*lab, false);
  co_return;
}

Awaitable<void> CoreController::_set_node_consistency_state(
    models::Node& node, const orvek_drivers::NodeStateReport& node_states,
    std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  const std::string node_id = node.id();
  const std::string key =
      node.is_unmanaged_switch() ? orvek_drivers::short_bridge_id(node_id) : node_id;
  const auto found = node_states.find(key);
  const NodeState reported = found == node_states.end() ? NodeState::DEFINED_ON_CORE : found->second;
  core_log().debug("Node %s libvirt state: %s", node_id, common::state_name(reported));

  if (reported == NodeState::BOOTED) {
    co_await _restore_node(node);
    _force_node_transition(node, NodeState::BOOTED);
  } else if (reported == NodeState::STOPPED) {
    co_await _stop_node_services(node);
    _force_node_transition(node, NodeState::STOPPED);
  } else {
    core_log().error("Consistency check failed for %s in %s", node_id, common::state_name(reported));
    compute->consistency_result().missing_nodes.insert(node_id);
    const bool wiped = co_await _wipe_missing_node(node, compute, false);
    // The host reported the node gone: its identifiers and deployment are freed even when the
    // host refused the undefine, else nothing would ever free them (a wipe refuses a node that
    // reads DEFINED_ON_CORE). A domain the host still holds is an orphan at the next sync.
    if (!wiped && node.compute_id() == compute->id()) _wipe_node_controller_data(node);
    _force_node_transition(node, NodeState::DEFINED_ON_CORE);
    co_return;
  }
  compute->consistency_result().orphaned_vms.erase(key);
}

Awaitable<bool> CoreController::_wipe_missing_node(
    models::Node& node, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute, bool need_stop) {
  orvek_drivers::AbstractNodeHandler& handler =
      compute->node_handlers().get_node_handler(node.node_definition());
  const std::string node_id = node.id();
  const std::string compute_id = compute->id();
  core_log().warning("Removing data for node %s that is missing/orphaned on compute host %s, stop %s",
                     node_id, compute_id, need_stop ? "True" : "False");
  const bool compute_matches = node.compute_id() == compute_id;
  try {
    if (need_stop) co_await handler.stop(node);
    if (compute_matches) {
      co_await _stop_node_services(node);
      co_await _wipe_node_links(node);
    }
    co_await handler.undefine(node);
    if (compute_matches) _wipe_node_controller_data(node);
    co_return true;
  } catch (...) {
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to undefine node %s: (%s: %s)", node_id,
                       common::py_exception_name(e), e);
    });
  }
  co_return false;
}

}  // namespace orvek_core::controller
