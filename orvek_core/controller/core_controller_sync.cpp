// Reconciliation with one compute host: the host's report of the nodes it holds is taken as the
// truth for that host's nodes. Also the forced disconnection of every node of a set of hosts.
#include <algorithm>
#include <cctype>
#include <map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/api_request.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/db/sqlite.h"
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

// The node's domain kind in lower case ("kvm", "jev", ...): as its define recorded it on the
// deployment, else as its definition names it; "" when neither is known.
std::string sync_domain_driver(const models::Node& node,
                               const node_definitions::NodeDefinitionManager* definitions) {
  const models::NodeDeployment* deployment = node.deployment();
  if (deployment != nullptr && deployment->libvirt_domain_driver()) {
    std::string out = *deployment->libvirt_domain_driver();
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }
  if (definitions != nullptr && definitions->contains(node.node_definition()))
    return definitions->get_definition(node.node_definition())
        ->get_driver_sim_data_simplified()
        .domain_driver;
  return "";
}

// False once a request served while the sync waited has removed the row (pending or stored).
bool sync_row_present(const models::RowBase& row) {
  return row.attached() && row.row_state() != models::RowState::deleted;
}

// The node's links held: a link removed while the sync waits stays valid memory until passed.
std::vector<std::shared_ptr<models::Link>> sync_links_held(const models::Node& node) {
  std::vector<std::shared_ptr<models::Link>> out;
  for (models::Link* link : node.links())
    out.push_back(std::static_pointer_cast<models::Link>(link->shared_from_this()));
  return out;
}

// The interface at the other end of the interface's link, or null.
models::Interface* sync_link_peer(const models::Interface* interface) {
  if (interface == nullptr) return nullptr;
  const models::Link* link = interface->link();
  if (link == nullptr) return nullptr;
  return link->interface_a() == interface ? link->interface_b() : link->interface_a();
}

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
    std::vector<std::shared_ptr<models::Link>> links;
    std::set<std::string> link_ids;
    for (const auto& node : nodes) {
      if (!sync_row_present(*node)) continue;
      if (!node->is_external_connector())
        co_await _set_node_consistency_state(*node, node_states, compute, &session);
      if (!sync_row_present(*node)) continue;
      for (auto& link : sync_links_held(*node))
        if (link_ids.insert(link->id()).second) links.push_back(std::move(link));
    }
    core_log().debug("Starting orphan sync for compute %s", compute_id);
    co_await _remove_known_orphans(session, node_states, compute);
    if (compute->is_connector()) {
      core_log().debug("Starting connector sync for compute %s", compute_id);
      co_await _set_controller_ext_conn_consistency(session);
      core_log().debug("Starting leasehound sync for compute %s", compute_id);
      co_await _set_controller_mac_address_consistency(session, compute);
    }
    core_log().debug("Starting link sync for compute %s", compute_id);
    LinkSyncRun run;
    for (const auto& link : links) {
      if (!sync_row_present(*link)) continue;
      co_await _set_link_consistency_state(session, *link, run);
    }
    // A restarted link can take a new capture key without committing; the session must not
    // roll that back while the host runs the link under it, so any change is made durable.
    if (session.has_changes()) session.commit();
  }
  core_log().debug("Starting console sync for compute %s", compute_id);
  co_await compute->sync();
  core_log().debug("Completed sync for compute %s", compute_id);
}

Awaitable<void> CoreController::sync_connected_computes() {
  std::vector<Awaitable<void>> syncs;
  std::vector<std::string> ids;
  // A snapshot: the registry may change while the hosts are reconciled.
  const auto computes = _computes;
  for (const auto& compute : computes) {
    const std::string id = compute->id();
    if (!compute->is_connected()) {
      _computes_reconciled.erase(id);
      continue;
    }
    if (_computes_reconciled.contains(id) || _computes_in_sync.contains(id)) continue;
    if (!compute->readiness().can_sync) continue;
    core_log().info("Compute host %s connected, reconciling its nodes", id);
    ids.push_back(id);
    syncs.push_back(enforce_state_consistency(id));
  }
  if (syncs.empty()) co_return;
  auto outcomes = co_await common::gather(std::move(syncs));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].failed()) {
      _computes_reconciled.insert(ids[i]);
      continue;
    }
    if (outcomes[i].cancelled()) std::rethrow_exception(outcomes[i].error());
    try {
      std::rethrow_exception(outcomes[i].error());
    } catch (const std::exception& e) {
      core_log().error("Unable to reconcile compute host %s: (%s) %s", ids[i],
                       common::py_exception_name(e), e);
    }
  }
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
  // A removal served during any of these waits has taken the link off the hosts itself.
  if (!sync_row_present(link)) co_return;
  co_await utils::stop_link_on_computes(computes, link);
  if (!sync_row_present(link)) co_return;
  co_await utils::undefine_link_on_computes(computes, link);
  if (!sync_row_present(link)) co_return;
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
    std::shared_ptr<orvek_drivers::BaseLldAccessor> compute, Session* session) {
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
    const bool wiped = co_await _wipe_missing_node(node, compute, false, session);
    // The host reported the node gone: its identifiers and deployment are freed even when the
    // host refused the undefine, else nothing would ever free them (a wipe refuses a node that
    // reads DEFINED_ON_CORE). A domain the host still holds is an orphan at the next sync.
    if (!wiped && node.compute_id() == compute->id()) {
      if (session != nullptr) session->resume();
      _wipe_node_controller_data(node);
    }
    // An undefined domain is no longer the host's: left in the set, the orphan step would take
    // the node, now without deployment, for a stray and undefine it a second time.
    if (wiped) compute->consistency_result().orphaned_vms.erase(key);
    _force_node_transition(node, NodeState::DEFINED_ON_CORE);
    co_return;
  }
  if (!node.is_unmanaged_switch()) co_await _set_interface_consistency_state(node, compute);
  compute->consistency_result().orphaned_vms.erase(key);
  co_await _set_node_ext_conn_consistency(node);
}

Awaitable<void> CoreController::_set_interface_consistency_state(
    models::Node& node, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  const std::string node_id = node.id();
  const std::vector<std::shared_ptr<models::Interface>> interfaces = node.physical_interfaces();
  const InterfaceState base = _is_node_started(node_id) ? InterfaceState::STARTED : InterfaceState::STOPPED;
  for (const auto& interface : node.interfaces()) {
    if (interface->is_physical()) continue;
    core_log().debug("Interface %s nonphysical state: %s", interface->id(), common::state_name(base));
    if (_get_interface_state(interface->id()) != base) _force_interface_transition(*interface, base);
  }
  const std::string driver = sync_domain_driver(node, nd_manager);
  std::vector<InterfaceState> states;
  if (driver == "jev") {
    // The host keeps no per-interface state for these: they follow the node.
    states.assign(interfaces.size(), base);
  } else {
    states = co_await compute->get_interface_states(node_id, driver == "kvm");
  }
  if (states.size() != interfaces.size()) {
    core_log().error("Node %s has %s states for %s interfaces", node_id, states.size(),
                     interfaces.size());
    co_return;
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const models::Interface& interface = *interfaces[i];
    core_log().debug("Interface %s libvirt state: %s", interface.id(), common::state_name(states[i]));
    if (_get_interface_state(interface.id()) != states[i])
      _force_interface_transition(interface, states[i]);
  }
}

Awaitable<void> CoreController::_set_node_ext_conn_consistency(models::Node& node) {
  try {
    get_connector_compute_ptr(true);
  } catch (const common::ComputeNotFound&) {
    co_return;
  } catch (const common::ComputeNotSynced&) {
    co_return;
  }
  for (const auto& link : sync_links_held(node)) {
    if (!sync_row_present(*link)) continue;
    models::Node* node_a = link->node_a();
    models::Node* node_b = link->node_b();
    if (node_a != nullptr && node_a->is_external_connector())
      co_await _set_ext_conn_consistency_state(*node_a, link->interface_b());
    else if (node_b != nullptr && node_b->is_external_connector())
      co_await _set_ext_conn_consistency_state(*node_b, link->interface_a());
  }
}

Awaitable<void> CoreController::_set_ext_conn_consistency_state(models::Node& ext_conn,
                                                                models::Interface* other_int) {
  const std::string node_id = ext_conn.id();
  core_log().debug("External connector %s procedure...", node_id);
  bool bridge_exists = false;
  try {
    bridge_exists = get_ext_conn_state(ext_conn).exists;
  } catch (const common::InvalidExternalConnectorConfig& e) {
    core_log().warning("External connector %s is not mapped to existing bridge: %s", node_id, e);
  }
  // A start under way owns the node: the launch pass passes over a node forced out of QUEUED,
  // and the launch step over one whose start is no longer pending, so forcing either here
  // would drop the start in silence. The launch settles it (booted or refused with an event).
  if (_is_node_queued(node_id) || _is_node_pending_to_state(node_id, NodeState::STARTED)) {
    core_log().debug("External connector %s is being started; left to the launch", node_id);
    co_return;
  }
  NodeState state = NodeState::STOPPED;
  if (ext_conn.deployment() == nullptr) {
    state = NodeState::DEFINED_ON_CORE;
  } else if (bridge_exists && other_int != nullptr && _is_interface_started(other_int->id())) {
    core_log().debug("Opposite interface started - starting external connector...");
    state = NodeState::BOOTED;
  } else {
    if (other_int != nullptr)
      core_log().debug("Opposite interface %s is not started...", other_int->id());
    else
      core_log().debug("Opposite interface %s is not started...", "None");
    co_await _stop_node_services(ext_conn);
  }
  _force_node_transition(ext_conn, state);
}

Awaitable<void> CoreController::_set_controller_ext_conn_consistency(Session& session) {
  for (const auto& ext_conn : lab_utils::get_external_connectors(session)) {
    const auto& interfaces = ext_conn->interfaces();
    models::Interface* other_int = interfaces.empty() ? nullptr : sync_link_peer(interfaces.front().get());
    co_await _set_ext_conn_consistency_state(*ext_conn, other_int);
  }
}

Awaitable<void> CoreController::_remove_known_orphans(
    Session& session, const orvek_drivers::NodeStateReport& node_states,
    std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  const std::string compute_id = compute->id();
  const std::set<std::string>& orphaned = compute->consistency_result().orphaned_vms;
  const std::vector<std::string> keys(orphaned.begin(), orphaned.end());
  for (const std::string& key : keys) {
    std::shared_ptr<models::Node> node;
    try {
      node = lab_utils::get_node_by_name(session, key);
    } catch (const common::NodeNotFound&) {
      core_log().info("Orphan %s on compute host %s does not belong to any lab node", key, compute_id);
      continue;
    } catch (const db::MultipleResultsFound&) {
      // A short key that fits several nodes names none of them for sure; raising would end
      // every sync of this host for as long as the domain exists.
      core_log().info("Orphan %s on compute host %s does not belong to any lab node", key, compute_id);
      continue;
    }
    if (node->compute_id() == compute_id) {
      core_log().warning("Orphan %s on compute host %s belongs to that compute host", key, compute_id);
      continue;
    }
    const auto found = node_states.find(key);
    const NodeState reported = found == node_states.end() ? NodeState::DEFINED_ON_CORE : found->second;
    core_log().debug("Orphan %s on compute host %s state is %s", key, compute_id,
                     common::state_name(reported));
    co_await _wipe_missing_node(*node, compute, reported == NodeState::BOOTED, &session);
  }
}

Awaitable<void> CoreController::_set_controller_mac_address_consistency(
    Session& session, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  // The snooped map is keyed in lower case; a MAC stored in capitals is still held.
  std::set<std::string> stored;
  for (std::string mac : lab_utils::get_interface_mac_addresses(session)) {
    for (char& ch : mac) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    stored.insert(std::move(mac));
  }
  const Dict snooped = co_await utils::get_snooped_bridges(compute);
  std::vector<std::string> stale;
  if (snooped.is_object())
    for (const auto& [mac, data] : snooped.items())
      if (!stored.contains(mac)) stale.push_back(mac);
  if (stale.empty()) co_return;
  try {
    co_await compute->clear_layer3_addresses(std::move(stale));
  } catch (const common::LLDError& e) {
    core_log().error("Unable to clear stale L3 addresses: (%s) %s", common::py_exception_name(e), e);
  }
}

Awaitable<bool> CoreController::_wipe_missing_node(
    models::Node& node, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute, bool need_stop,
    Session* session) {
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
    // Other requests may have used their sessions meanwhile: the wipe belongs to this one.
    if (session != nullptr) session->resume();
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
