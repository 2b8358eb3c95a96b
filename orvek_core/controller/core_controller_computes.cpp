/*
 * Keeps the controller's registry of compute host accessors, `_computes`, in step with the stored
 * host rows and answers lookups in it. Registration stores or updates the row first, then makes or
 * updates the accessor; a new accessor enters the registry, joins the event router and is
 * announced by an event. Admission changes go to the row, then the accessor, and removal undoes
 * the registry entry and the router link. Lookups by host id serve nodes and links, which may
 * demand a synced host or accept one that is not.
 */
#include <algorithm>

#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

using models::ComputeState;
using orvek_drivers::BaseLldAccessor;

namespace {
std::string state_text(ComputeState s) { return std::string(models::to_text(s)); }

// Registration asks this before it touches the database, so a controller without a factory does
// not store a row that it could give no accessor.
void require_factory(const LldFactory& factory) {
  if (!factory) throw common::InvalidCompute("no compute host accessor factory");
}
}  // namespace

void CoreController::_emit(common::EventPtr event) { event_handler_->emit(std::move(event)); }

// ---- registration -------------------------------------------------------------------------------

void CoreController::init_computes() {
  // Gives each stored host an accessor unless it already has one, and enforces a single connector
  // on the way. If rows A and B are both marked as connector, A, being first, keeps the mark; B
  // loses it and is still initialised as an ordinary host.
  require_factory(_lld_factory);
  Session session = db_session_cls()();
  std::shared_ptr<models::ComputeHost> connector;
  for (const auto& row : lab_utils::get_all_computes(session)) {
    if (row->is_connector()) {
      if (!connector) {
        connector = row;
      } else {
        core_log().error("Compute host %s cannot be a connector, %s already is", row->id(),
                         connector->id());
        // The mark is cleared before _init_compute sees the row, so the accessor is made from the
        // corrected record.
        row->set_is_connector(false);
        session.commit();
      }
    }
    // Makes a repeated call harmless: a second accessor for the same id would join the router
    // again and be hidden behind the first in each lookup.
    const bool known = std::any_of(_computes.begin(), _computes.end(),
                                   [&](const auto& c) { return c->id() == row->id(); });
    if (known) {
      core_log().warning("Compute host %s already has an accessor, not initialising it again",
                         row->id());
      continue;
    }
    _init_compute(*row);
  }
}

// Makes the accessor and wires it in. The checks that can refuse it come before the first change,
// so a refused accessor leaves the registry and the router untouched.
void CoreController::_init_compute(const models::ComputeHost& compute_host) {
  require_factory(_lld_factory);
  std::shared_ptr<BaseLldAccessor> compute = _lld_factory(compute_host);
  if (!compute)
    throw common::InvalidCompute("no compute host accessor made for " + compute_host.id());
  // The outlet joined to its own router would deliver every passed-on event back for ever.
  if (compute->event_transmitter() == event_transmitter())
    throw common::RuntimeError("compute host accessor uses the controller's own transmitter");
  _computes.push_back(compute);
  // A new accessor knows nothing of the host yet: the next reconciliation pass takes it up.
  _computes_reconciled.erase(compute->id());
  event_router.add_downstream(compute->event_transmitter());
  // Sent last, when the accessor can already be found by id and its transmitter is joined to the
  // router.
  _emit(common::LldEvent(compute->id(), common::LldEventTypes::REGISTERED));
}

// Handles both a host seen for the first time and one that comes back. For a known host the
// refusals come first, then the row is updated and committed, and then the accessor is updated or
// made.
Awaitable<void> CoreController::register_compute(Session& session,
                                                 std::shared_ptr<models::ComputeHost> compute_host) {
  require_factory(_lld_factory);
  std::shared_ptr<models::ComputeHost> stored;
  // Not finding the host is the normal case for a new one, so the exception only leaves `stored`
  // null. The new registration is awaited after the handler because C++ does not allow co_await
  // inside a catch block.
  try {
    stored = lab_utils::get_compute(session, compute_host->id());
  } catch (const common::ComputeNotFound&) {
  }
  if (!stored) {
    co_await _register_new_compute(session, std::move(compute_host));
    co_return;
  }
  // The very row of the graph: nothing to compare or hand on. A detached record with equal
  // fields still goes through the steps below.
  if (stored == compute_host) co_return;
  // A host marked for removal cannot slip back in by registering again; it has to be removed
  // first.
  if (stored->admission_state() == ComputeState::UNREGISTERED)
    throw common::InvalidCompute::unregistered();
  if (stored->is_connector() != compute_host->is_connector())
    throw common::InvalidCompute::connector_status_change();
  // The connector is exempt: its simulator flag may change and is taken over below.
  if (stored->is_simulator() != compute_host->is_simulator() && !stored->is_connector())
    throw common::InvalidCompute::simulator_status_change();
  // A row whose accessor could not be made gets one below: the same one-connector rule as for
  // a new host (another connector may have registered meanwhile).
  if (stored->is_connector() &&
      std::any_of(_computes.begin(), _computes.end(),
                  [&](const auto& c) { return c->is_connector() && c->id() != stored->id(); }))
    throw common::InvalidCompute::controller_already_registered();
  // Address, hostname and simulator flag go from the incoming record to the stored row. The
  // admission state goes the other way, so a host that registers again cannot change its own
  // admission.
  stored->set_server_address(compute_host->server_address());
  stored->set_hostname(compute_host->hostname());
  stored->set_is_simulator(compute_host->is_simulator());
  compute_host->set_admission_state(stored->admission_state());
  // Committed before the accessor is touched. If making one fails, the row stays and the next
  // registration lands in the branch for a missing accessor.
  session.commit();
  const bool has_accessor = std::any_of(_computes.begin(), _computes.end(),
                                        [&](const auto& c) { return c->id() == stored->id(); });
  // A row stored by a registration whose accessor could not be made: give it one now rather
  // than failing every later registration of the host.
  if (has_accessor)
    _update_compute(*stored);
  else
    _init_compute(*stored);
  core_log().info("Registered existing compute host %s (%s) at %s state %s",
                  compute_host->hostname(), compute_host->id(), compute_host->server_address(),
                  state_text(compute_host->admission_state()));
}

Awaitable<void> CoreController::_register_new_compute(
    Session& session, std::shared_ptr<models::ComputeHost> compute_host) {
  // Connectors are looked for among the accessors, hostnames among the stored rows. A hostname is
  // therefore taken even if its host has no accessor at the moment.
  if (compute_host->is_connector() &&
      std::any_of(_computes.begin(), _computes.end(), [](const auto& c) { return c->is_connector(); }))
    throw common::InvalidCompute::controller_already_registered();
  for (const auto& row : lab_utils::get_all_computes(session))
    if (row->hostname() == compute_host->hostname())
      throw common::InvalidCompute::hostname_taken(row->hostname(), row->id());
  session.add(compute_host);
  // The row is stored before the accessor is made. If _init_compute throws, the host is known from
  // then on, and a later registration takes the path for existing hosts.
  session.commit();
  _init_compute(*compute_host);
  core_log().info("Registered new compute host %s (%s) at %s state %s", compute_host->hostname(),
                  compute_host->id(), compute_host->server_address(),
                  state_text(compute_host->admission_state()));
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

// ---- admission changes and removal -------------------------------------------------------------

Awaitable<void> CoreController::update_compute(models::ComputeHost& compute_host, const Dict& data) {
  // Only the admission state is read; other keys in the data are ignored.
  if (!data.is_object() || !data.contains("admission_state"))
    throw common::KeyError("admission_state");
  const Dict& value = data["admission_state"];
  // A value that is not text and a text that names no state both leave this empty and end in the
  // same error.
  std::optional<ComputeState> new_state;
  if (value.is_string()) new_state = models::compute_state_from_text(value.get<std::string>());
  if (!new_state) throw common::invalid_enum_value(common::to_pyarg(value), "ComputeState");

  const ComputeState old_state = compute_host.admission_state();
  // Asking for the current state is no error: it returns without touching the accessor and without
  // an event.
  if (old_state == *new_state) co_return;
  // An empty reason means the change is allowed. No state can be reached from UNREGISTERED, and
  // entering it is refused for the connector and for a host that still has deployments. With 3 of
  // them the text reads "host has 3 deployed lab nodes requiring wiping".
  std::string reason;
  if (old_state == ComputeState::UNREGISTERED) {
    reason = "compute host is already unregistered for removal";
  } else if (*new_state == ComputeState::UNREGISTERED) {
    if (compute_host.is_connector())
      reason = "controller host cannot be unregistered for removal";
    else if (!compute_host.deployments().empty())
      reason = "host has " + std::to_string(compute_host.deployments().size()) +
               " deployed lab nodes requiring wiping";
  }
  if (!reason.empty()) {
    // Built once so that the log and the caller get the same text.
    auto refusal = common::InvalidCompute::state_change_refused(compute_host.id(),
                                                                state_text(*new_state), reason);
    core_log().error("%s", refusal.str());
    throw refusal;
  }
  // Found before anything changes: a host without accessor leaves the caller's row untouched.
  // Held across the stop below, so a removal meanwhile cannot free it.
  std::shared_ptr<BaseLldAccessor> compute = _get_synced_compute_ptr(compute_host.id(), false);
  core_log().info("Compute host %s/%s state change from %s to %s", compute_host.id(),
                  compute_host.hostname(), state_text(old_state), state_text(*new_state));
  // The accessor learns the new state before it is stopped, and it is stopped only if that state
  // forbids a connection and one is open. This method commits nothing.
  compute_host.set_admission_state(*new_state);
  compute->update(compute_host);
  if (!models::can_connect(*new_state) && compute->is_connected()) co_await compute->stop();
  // The event goes out after the stop has finished, so listeners hear of the change once the
  // connection work is done.
  Dict change = Dict::object();
  change["old_state"] = state_text(old_state);
  change["new_state"] = state_text(*new_state);
  _emit(common::LldEvent(compute->id(), common::LldEventTypes::STATE_CHANGED, std::move(change)));
}

// Drops the accessor of a host that update_compute has already moved to UNREGISTERED. The database
// row is not deleted here.
Awaitable<void> CoreController::remove_compute(const models::ComputeHost& compute_host) {
  if (compute_host.admission_state() != ComputeState::UNREGISTERED)
    throw common::InvalidCompute::removal_refused(compute_host.id(),
                                                  state_text(compute_host.admission_state()));
  // This shared pointer keeps the accessor alive past the erase below, as the event after it still
  // reads the id. The search for the erase cannot miss, since the pointer was just taken from the
  // same vector.
  std::shared_ptr<BaseLldAccessor> compute = _get_synced_compute_ptr(compute_host.id(), false);
  event_router.del_downstream(compute->event_transmitter());
  _computes.erase(std::find(_computes.begin(), _computes.end(), compute));
  _emit(common::LldEvent(compute->id(), common::LldEventTypes::REMOVED));
  co_return;
}

// Passes the row's current values to the existing accessor; a host without one raises
// ComputeNotFound.
BaseLldAccessor& CoreController::_update_compute(const models::ComputeHost& compute_host) {
  auto& compute = _get_compute(compute_host.id());
  compute.update(compute_host);
  return compute;
}

// ---- lookups ------------------------------------------------------------------------------------

std::shared_ptr<BaseLldAccessor> CoreController::_get_synced_compute_ptr(std::string_view compute_id,
                                                                         bool synced) {
  // Returns shared ownership, for callers that hold the accessor across a suspension or in a list.
  // An unknown id and a host that is known but not synced raise different exceptions.
  for (const auto& compute : _computes) {
    if (compute->id() != compute_id) continue;
    if (synced && !compute->is_synced()) throw common::ComputeNotSynced(std::string(compute_id));
    return compute;
  }
  throw common::ComputeNotFound(std::string(compute_id));
}

// The same search without ownership. The reference is only good while something else, normally the
// registry, holds the accessor, so do not keep it across a co_await.
BaseLldAccessor& CoreController::_get_synced_compute(std::string_view compute_id, bool synced) {
  for (const auto& compute : _computes) {
    if (compute->id() != compute_id) continue;
    if (synced && !compute->is_synced()) throw common::ComputeNotSynced(std::string(compute_id));
    return *compute;
  }
  throw common::ComputeNotFound(std::string(compute_id));
}

BaseLldAccessor& CoreController::_get_compute(std::string_view compute_id) {
  return _get_synced_compute(compute_id, false);
}

// Joins the stored fields with two live ones from the accessor, so it throws ComputeNotFound for a
// row that has no accessor yet.
Dict CoreController::get_compute_as_dict(const models::ComputeHost& compute_host) {
  Dict d = compute_host_dict(compute_host);
  auto& compute = _get_compute(compute_host.id());
  d["is_connected"] = compute.is_connected();
  d["is_synced"] = compute.is_synced();
  return d;
}

// Finds the host first and then, among that host's handlers, the one for the node's definition.
orvek_drivers::AbstractNodeHandler& CoreController::_get_node_handler(const models::Node& node,
                                                                     bool synced) {
  auto compute_id = node.compute_id();
  auto& compute = _get_synced_compute(compute_id.value_or(""), synced);
  return compute.node_handlers().get_node_handler(node.node_definition());
}

// Takes the first connector in the registry, relying on registration to admit only one. If that
// one is not synced the call throws rather than looking further.
std::shared_ptr<BaseLldAccessor> CoreController::get_connector_compute_ptr(bool synced) {
  for (const auto& compute : _computes) {
    if (!compute->is_connector()) continue;
    if (synced && !compute->is_synced()) throw common::ComputeNotSynced(compute->id());
    return compute;
  }
  throw common::ComputeNotFound();
}

// Adds the host of one link end to the list. False means that the host is already there because
// both ends share it; true means that an entry was added, which may be null.
bool CoreController::_add_compute_for_link_node(const models::Link& link, bool synced,
                                                const models::Node& node,
                                                LinkComputes& compute_list) {
  std::optional<std::string> compute_id = node.compute_id();
  // A node without a host is an error only if synced hosts are demanded. Otherwise a null entry
  // takes its place, so callers must expect null.
  if (!compute_id) {
    if (synced)
      throw common::NodeNotRunning("Link " + link.id() + " node " + node.id() + " is not running");
    compute_list.push_back(nullptr);
    return true;
  }
  std::shared_ptr<BaseLldAccessor> compute = _get_synced_compute_ptr(*compute_id, synced);
  if (std::find(compute_list.begin(), compute_list.end(), compute) != compute_list.end())
    return false;
  // With `synced` set, the lookup above has already thrown for a host that is not synced, so the
  // connection is tested only in the lenient case.
  if (synced || compute->is_connected()) {
    compute_list.push_back(std::move(compute));
  } else {
    core_log().warning("Link %s cannot be handled on disconnected compute host %s", link.id(),
                       *compute_id);
    compute_list.push_back(nullptr);
  }
  return true;
}

// Lists the hosts a link touches, end A before end B. Ends on connected hosts h1 and h2 give two
// entries, both ends on h1 give one. If A has no host and B is on h1, the lenient call gives null
// and h1. With `first` only end A is looked at.
LinkComputes CoreController::_get_computes_for_link(const models::Link& link, bool synced,
                                                    bool first) {
  LinkComputes computes;
  computes.reserve(2);
  for (const models::Interface* interface : {link.interface_a(), link.interface_b()}) {
    if (interface == nullptr) {
      core_log().error("Missing interface for link %s", link.id());
      throw common::InterfaceNotFound(link.id());
    }
    const models::Node* node = interface->node();
    if (node == nullptr) throw common::NodeNotFound(interface->node_id());
    if (!_add_compute_for_link_node(link, synced, *node, computes)) break;
    if (first) break;
  }
  return computes;
}

// ---- external connectors ------------------------------------------------------------------------

const orvek_drivers::ExternalConnectorState& CoreController::get_ext_conn_state(
    const models::Node& ext_conn) const {
  const std::string device_name = utils::get_external_connector_device_name(ext_conn);
  auto it = _ext_conn_states.find(device_name);
  // An entry marked as no longer existing is treated like a missing one, so callers get only
  // states of devices that are present.
  if (it == _ext_conn_states.end() || !it->second.exists)
    throw common::InvalidExternalConnectorConfig::device_not_found(
        ext_conn.configuration().value_or(""), device_name);
  // The reference points into the controller's map and lasts only as long as that entry does.
  return it->second;
}

void CoreController::update_lab_connector_mappings(Session& session, models::Lab& lab,
                                                   const Dict& specs, bool raise_exc) {
  utils::update_lab_connector_mappings(session, lab, specs, raise_exc);
  // Stored after the update, so an update that throws leaves no event behind.
  _get_lab_event_tracker(lab.id()).store_event(
      {.event_type = LabEventType::CHANGE, .element_type = LabEventElementType::CONNECTOR_MAPPING});
}

}  // namespace orvek_core::controller
