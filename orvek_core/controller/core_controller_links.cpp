// One link on the compute hosts of its two ends: define, start, stop and wipe, each behind its
// guard, with the rollback of a start that fails on a host.
#include <algorithm>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/fabric.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

namespace {

using common::LinkStartStopStateError;

// Keeps a link in the controller's in-flight set from its start or stop guard until its
// transition begins (or the operation leaves earlier, by any way out).
class LinkInFlightMark {
 public:
  // The caller's guard must have found the id absent first: insert says nothing of a duplicate,
  // and the first of two marks to end would erase the id for both.
  LinkInFlightMark(std::unordered_set<std::string>& set, const std::string& id)
      : set_(&set), id_(id) {
    set_->insert(id_);
  }
  ~LinkInFlightMark() { release(); }
  // A copy would erase the id when it ends, while the original still counts on it.
  LinkInFlightMark(const LinkInFlightMark&) = delete;
  LinkInFlightMark& operator=(const LinkInFlightMark&) = delete;
  // May run before the destructor: the null pointer records that the id is already out, so the
  // destructor cannot erase an entry that a later operation has put in since.
  void release() {
    if (set_) set_->erase(id_);
    set_ = nullptr;
  }

 private:
  std::unordered_set<std::string>* set_;
  std::string id_;
};

std::string link_optional_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

// A link in transition is refused as well as a defined one, so a define cannot overlap a wipe that
// is still waiting on its hosts.
bool CoreController::_can_define_link(const std::string& link_id) {
  return !_is_link_defined(link_id) && !_is_link_pending(link_id);
}

// A missing interface or node throws whatever raise_exc says. Among the other refusals the first
// match wins, is logged, and is then thrown or returned as false, so the order of the tests
// decides which reason is reported. Nothing here awaits, so _start_link can set its in-flight mark
// on the answer without suspending in between.
bool CoreController::_can_start_link(const models::Link& link, const LinkComputes& computes,
                                     bool raise_exc) {
  const std::string& id = link.id();
  models::Interface* interface_a = link.interface_a();
  models::Interface* interface_b = link.interface_b();
  if (!interface_a || !interface_b) throw common::InterfaceNotFound(id);
  models::Node* node_a = interface_a->node();
  models::Node* node_b = interface_b->node();
  // With node_a present the absent node is node_b, so interface_b supplies the id; otherwise
  // interface_a does, also when both are absent.
  if (!node_a || !node_b) throw common::NodeNotFound(node_a ? interface_b->node_id() : interface_a->node_id());

  std::optional<LinkStartStopStateError> refusal;
  // One null host is enough to refuse the start. An empty list holds no null entry and passes this
  // test.
  if (std::any_of(computes.begin(), computes.end(), [](const auto& c) { return c == nullptr; })) {
    refusal = LinkStartStopStateError::unavailable_host(id);
  } else if (_is_link_pending(id) || _links_in_flight.contains(id)) {
    refusal = LinkStartStopStateError::pending(id, common::state_name(_get_link_state(id)));
  } else if (!_is_node_active(node_a->id())) {
    refusal = LinkStartStopStateError::node_not_running(id, interface_a->id(), node_a->id(),
                                                        node_a->node_definition());
  } else if (!_is_node_active(node_b->id())) {
    refusal = LinkStartStopStateError::node_not_running(id, interface_b->id(), node_b->id(),
                                                        node_b->node_definition());
  } else if (_is_node_pending(link.node_a()->id())) {
    refusal = LinkStartStopStateError::node_pending(id, interface_a->id(), node_a->id());
  } else if (_is_node_pending(node_b->id())) {
    refusal = LinkStartStopStateError::node_pending(id, interface_b->id(), node_b->id());
  } else if (node_a->is_external_connector() && node_b->is_external_connector() &&
             node_a->configuration() == node_b->configuration()) {
    // The configurations are compared as optionals: two connectors that both have none are equal
    // too, and the refusal then prints "None".
    refusal =
        LinkStartStopStateError::bridge_to_itself(id, link_optional_text(node_a->configuration()));
  }
  if (!refusal) return true;
  core_log().info("%s", refusal->str());
  if (raise_exc) throw *refusal;
  return false;
}

// A link that is not started gives a plain false even with raise_exc, so stopping it again is no
// error. Only a started link that is pending or in flight raises.
bool CoreController::_can_stop_link(const models::Link& link, bool raise_exc) {
  const std::string& id = link.id();
  if (!_is_link_started(id)) return false;
  if (!_is_link_pending(id) && !_links_in_flight.contains(id)) return true;
  auto refusal = LinkStartStopStateError::pending(id, common::state_name(_get_link_state(id)));
  core_log().info("%s", refusal.str());
  if (raise_exc) throw refusal;
  return false;
}

bool CoreController::_can_wipe_link(const std::string& link_id) {
  return _is_link_stopped(link_id) && !_is_link_pending(link_id);
}

// The result has three values: true when this call defined the link on its hosts, false when the
// guard found nothing to do, and none when a host failed and raise_exc is off. _start_link needs
// the difference, since it undoes only a definition of its own.
Awaitable<std::optional<bool>> CoreController::_define_link(Session& session, models::Link& link,
                                                            const LinkComputes& computes,
                                                            bool raise_exc) {
  if (!_can_define_link(link.id())) co_return false;
  // The key is made once and kept over later defines. Captures are started, stopped and deleted
  // under it, and the delete in _stop_link_capture accepts only a UUID.
  if (!link.link_capture_key() || link.link_capture_key()->empty())
    _set_link_capture_key(link, models::new_uuid());

  const auto interfaces = fabric::inter_compute_required_udp_interfaces(link);
  if (interfaces.empty()) {
    core_log().debug("No link %s interfaces require ports", link.id());
  } else {
    for (const models::Interface* interface : interfaces)
      if (!interface->deployment())
        throw common::RuntimeError("Interface " + interface->id() + " of link " + link.id() +
                                   " has no deployment record for its port");
    // A port this interface still holds from an earlier define is kept: taking a new one each
    // time would leak the old one on every failed start that is wiped and started again.
    struct PortTaken {
      models::NetworkDevice* device;
      // What the row held before, which may be no port at all; the rollback writes it back as it
      // was.
      std::optional<std::int64_t> previous;
      std::int64_t port;
      bool fresh;
    };
    std::vector<PortTaken> taken;
    try {
      for (models::Interface* interface : interfaces) {
        models::NetworkDevice* device = interface->deployment();
        const auto previous = device->dst_udp_port();
        // A port number on the row is reused only while the allocator still lists it. With 20001
        // stored and listed, 20001 stays and fresh is false; with 20001 stored but not listed,
        // next_udp_port supplies another and fresh is true.
        const bool keep = previous && _unique_id.has_udp_port(*previous);
        const std::int64_t port = keep ? *previous : _unique_id.next_udp_port();
        taken.push_back({device, previous, port, !keep});
        device->set_dst_udp_port(port);
        core_log().debug("Port %d required to link %s interface %s", port, link.id(),
                         interface->id());
      }
    } catch (...) {
      // Nothing of this define is kept: its fresh ports go back and the rows read as before.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        // Only fresh ports are returned. If the second interface fails after the first kept 20001
        // and it took 20002 itself, 20002 goes back and 20001 stays reserved.
        if (it->fresh) _unique_id.remove_udp_port(it->port);
        it->device->set_dst_udp_port(it->previous);
      }
      throw;
    }
    // The ports are committed before a host is contacted, so a define that fails on a host leaves
    // them on the rows for the next attempt to find and keep.
    session.commit();
  }

  bool lld_failed = false;
  try {
    co_await utils::define_link_on_computes(link, computes);
  } catch (const common::LLDError&) {
    if (raise_exc) throw;
    lld_failed = true;
  }
  if (lld_failed) co_return std::nullopt;
  co_return true;
}

Awaitable<void> CoreController::_start_link(Session& session, models::Link& link,
                                            const LinkComputes& computes, bool raise_exc) {
  const std::string id = link.id();
  if (_is_link_started(id)) co_return;
  if (!_can_start_link(link, computes, raise_exc)) co_return;
  // The define below waits on hosts while the link is not yet pending. Without the mark a second
  // start could pass the guard in that time.
  LinkInFlightMark in_flight(_links_in_flight, id);
  const std::optional<bool> defined = co_await _define_link(session, link, computes, raise_exc);
  if (!defined) co_return;
  // False means the link was defined before this start; a failed start then leaves that definition
  // on the hosts.
  const bool defined_here = *defined;
  _begin_link_transition(link, LinkState::STARTED);
  // Released only after the transition has begun, so there is no moment when the link is neither
  // in flight nor pending.
  in_flight.release();

  for (std::size_t idx = 0; idx < computes.size(); ++idx) {
    const auto& compute = computes[idx];
    // The failure is carried out of the handlers because the rollback awaits, and C++ allows no
    // co_await inside a catch block.
    std::exception_ptr failure;
    bool host_failure = false;
    try {
      co_await compute->link_handler().start(link);
    } catch (const common::LLDError&) {
      failure = std::current_exception();
      host_failure = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Whatever ended the start, the link must not stay pending: every later operation on it
    // would be refused for ever.
    if (_state_handlers.contains(id)) _fail_link_transition(id, LinkState::STARTED);
    // Cancellations and other errors that are not LLDError leave here, once the transition has
    // been failed; the rollback below serves host failures.
    if (!host_failure) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const common::LLDError& e) {
      core_log().error("Unable to start link %s on compute host %s: (%s) %s", id, compute->id(),
                       common::py_exception_name(e), e);
    }
    // Hosts are started in list order, so those before idx are the ones that succeeded. If the
    // second of two fails, idx is 1 and the list holds the first; if the first fails, it is empty.
    const LinkComputes started(computes.begin(), computes.begin() + static_cast<long>(idx));
    co_await utils::stop_link_on_computes(started, link);
    if (defined_here) {
      // The failed transition leaves a link this start defined in DEFINED_ON_CORE, which the
      // wipe guard refuses; it is still defined on its hosts, so undefine it there directly.
      if (_can_wipe_link(id))
        co_await _wipe_link(link, computes);
      else if (!_is_link_defined(id) && !_is_link_pending(id))
        co_await utils::undefine_link_on_computes(computes, link);
    }
    if (raise_exc) std::rethrow_exception(failure);
    co_return;
  }
  _complete_link_transition(link, LinkState::STARTED);

  // Conditions are applied only after the transition is complete, because _set_link_condition and
  // _delete_link_condition return without effect for a link that is not started.
  const Dict conditioning = link.get_conditioning();
  if (!conditioning.empty() && !computes.empty()) {
    auto first = computes.front();
    co_await _set_or_delete_link_condition(id, std::move(first), conditioning);
  }
}

Awaitable<void> CoreController::_stop_link(models::Link& link, const LinkComputes& computes,
                                           bool raise_exc) {
  const std::string id = link.id();
  if (!_can_stop_link(link, raise_exc)) co_return;
  LinkInFlightMark in_flight(_links_in_flight, id);
  try {
    // A missing first host is passed on as null, which _stop_link_capture logs and accepts. The
    // true argument also asks for the stored capture to be deleted, and a failure there is logged
    // so that the link can still be stopped.
    auto first = computes.empty() ? nullptr : computes.front();
    co_await _stop_link_capture(link, std::move(first), true);
  } catch (...) {
    common::on_failure([&](const std::exception& e) {
      core_log().error("Unable to stop link capture for link %s: (%s) %s", id,
                       common::py_exception_name(e), e);
    });
  }
  _begin_link_transition(link, LinkState::STOPPED);
  in_flight.release();

  std::exception_ptr failure;
  try {
    failure = co_await utils::stop_link_on_computes(computes, link);
  } catch (...) {
    // Only a cancellation gets here; the link must not stay pending.
    if (_state_handlers.contains(id)) _fail_link_transition(id, LinkState::STOPPED);
    throw;
  }
  // The link counts as stopped even when a host reported a failure. That state is what lets
  // _wipe_link through its guard to undefine the link on the hosts.
  _complete_link_transition(link, LinkState::STOPPED);
  if (!failure) co_return;
  co_await _wipe_link(link, computes);
  // Raised only after the wipe, so a caller that gets this error finds the wipe already attempted.
  if (raise_exc) std::rethrow_exception(failure);
}

Awaitable<void> CoreController::_wipe_link(models::Link& link, const LinkComputes& computes) {
  const std::string id = link.id();
  if (!_can_wipe_link(id)) co_return;
  _begin_link_transition(link, LinkState::DEFINED_ON_CORE);
  try {
    co_await utils::undefine_link_on_computes(computes, link);
  } catch (...) {
    // As with start and stop, a failed undefine must end the transition, or the guards would go on
    // refusing the link as pending.
    if (_state_handlers.contains(id)) _fail_link_transition(id, LinkState::DEFINED_ON_CORE);
    throw;
  }
  _complete_link_transition(link, LinkState::DEFINED_ON_CORE);
}

}  // namespace orvek_core::controller
