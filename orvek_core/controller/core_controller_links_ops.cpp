// Link creation and removal, a link's start and stop on a user's request, and the walks over the
// links of one node that node start, stop and wipe make.
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// The node's links as owning pointers: a link removed while the walk waits on a host stays
// valid until the walk has passed it.
std::vector<std::shared_ptr<models::Link>> node_links_held(const models::Node& node) {
  // The copy also keeps the walk independent of node.links(), which may change while a host call
  // is awaited.
  std::vector<std::shared_ptr<models::Link>> out;
  for (models::Link* link : node.links())
    out.push_back(std::static_pointer_cast<models::Link>(link->shared_from_this()));
  // shared_from_this shares ownership with the existing pointers, so no second owner is made.
  return out;
}

// A link of another lab is reported as not found, just like an unknown id, so the reply does not
// reveal that it exists. Without a lab_id the link is accepted from whichever lab it is in.
std::shared_ptr<models::Link> link_in_lab(Session& session, const std::string& link_id,
                                          const std::optional<std::string>& lab_id) {
  auto link = lab_utils::get_link(session, link_id);
  if (lab_id && link->lab_id() != *lab_id) throw common::LinkNotFound(link_id);
  return link;
}

// The text must have three placeholders, filled in this order: link id, exception name, exception.
// Levels other than info and warning are logged as errors.
void log_link_walk_failure(common::LogLevel level, std::string_view text, const std::string& link_id,
                           const std::exception& e) {
  const std::string name = common::py_exception_name(e);
  if (level == common::LogLevel::kInfo)
    core_log().info(text, link_id, name, e);
  else if (level == common::LogLevel::kWarning)
    core_log().warning(text, link_id, name, e);
  else
    core_log().error(text, link_id, name, e);
}

}  // namespace

// ---- creation and removal -----------------------------------------------------------------------

std::shared_ptr<models::Link> CoreController::add_physical_link(Session& session, models::Lab& lab,
                                                                models::Interface& interface_a,
                                                                models::Interface& interface_b) {
  // An interface of another lab would join two labs' topologies: it is not found in this one.
  for (const models::Interface* interface : {&interface_a, &interface_b})
    if (interface->lab_id() != lab.id()) throw common::InterfaceNotFound(interface->id());
  // Both interfaces are checked before anything is created. For one that is both connected and not
  // physical, the connected error is the one raised.
  for (const models::Interface* interface : {&interface_a, &interface_b}) {
    if (interface->is_connected())
      throw common::InterfaceConnectedError::connected(interface->id(), lab.id());
    if (!interface->is_physical())
      throw common::LinkCreationError::non_physical(interface->id(), lab.id());
  }
  // Catches two interfaces of one node and also the same interface given twice, because the node
  // ids are equal in both cases.
  if (interface_a.node_id() == interface_b.node_id())
    throw common::LinkCreationError::same_node(interface_a.id(), interface_b.id(),
                                               interface_a.node_id(), lab.id());
  const auto node_label = [](const models::Interface& i) {
    // An interface without a node gives an empty name instead of a null access.
    return i.node() ? i.node()->label() : std::string();
  };
  // Nodes r1 and r2 with interfaces eth0 and eth1 give "r1-eth0<->r2-eth1".
  std::string label = node_label(interface_a) + "-" + interface_a.label() + "<->" +
                      node_label(interface_b) + "-" + interface_b.label();
  return _create_link(session, lab, interface_a, interface_b, std::move(label));
}

Awaitable<std::shared_ptr<models::Link>> CoreController::create_link(Session& session,
                                                                     const std::string& lab_id,
                                                                     const std::string& src_int_id,
                                                                     const std::string& dst_int_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  auto interface_a = lab_utils::get_interface(session, src_int_id);
  auto interface_b = lab_utils::get_interface(session, dst_int_id);
  auto link = add_physical_link(session, *lab, *interface_a, *interface_b);
  // Committed before a host is contacted, so the link exists in the database even when its start
  // is refused or fails.
  session.commit();
  const LinkComputes computes = _get_computes_for_link(*link, false);
  co_await _start_link(session, *link, computes);
  co_return link;
}

Awaitable<void> CoreController::remove_link(Session& session, const std::string& link_id,
                                            std::optional<std::string> lab_id) {
  auto link = link_in_lab(session, link_id, lab_id);
  const LinkComputes computes = _get_computes_for_link(*link, false);
  // With raise_exc set, a pending link or a host failure throws here and the link's record is
  // kept. A link that is not started passes without error.
  co_await _stop_link(*link, computes, true);
  // Does nothing unless the link is stopped, so a link that never started, or that the stop has
  // already wiped, goes straight to removal.
  co_await _wipe_link(*link, computes);
  _remove_link(session, *link);
}

void CoreController::set_link_data(const std::string&, const std::string&, const Dict&) {
  throw common::NotImplementedError();
}

// ---- start and stop of one link ---------------------------------------------------------------

Awaitable<void> CoreController::start_link(Session& session, const std::string& link_id,
                                           std::optional<std::string> lab_id) {
  auto link = link_in_lab(session, link_id, lab_id);
  const LinkComputes computes = _get_computes_for_link(*link);
  co_await _start_link(session, *link, computes, true);
}

Awaitable<void> CoreController::stop_link(Session& session, const std::string& link_id,
                                          std::optional<std::string> lab_id) {
  auto link = link_in_lab(session, link_id, lab_id);
  LinkComputes computes;
  try {
    computes = _get_computes_for_link(*link);
  } catch (const common::NodeNotRunning&) {
    // An end that is not running leaves nothing to stop, so the request counts as fulfilled. The
    // lookup is inside the try for this reason, while errors of the stop itself reach the caller.
    co_return;
  }
  co_await _stop_link(*link, computes, true);
}

// ---- the links of one node --------------------------------------------------------------------

Awaitable<void> CoreController::_start_node_links(Session& session, models::Node& node) {
  // One link at a time, with the host lookup inside the try, so that the failures listed here cost
  // only the link concerned and the walk goes on. Links that cannot be started at present are
  // noted at info level; a host that fails is a warning. Exceptions of other types end the walk,
  // and the links after it are not tried.
  for (const auto& link : node_links_held(node)) {
    try {
      const LinkComputes computes = _get_computes_for_link(*link);
      co_await _start_link(session, *link, computes);
    } catch (const common::ComputeNotFound& e) {
      log_link_walk_failure(common::LogLevel::kInfo, "Skipping start of link %s: (%s) %s", link->id(), e);
    } catch (const common::ComputeNotSynced& e) {
      log_link_walk_failure(common::LogLevel::kInfo, "Skipping start of link %s: (%s) %s", link->id(), e);
    } catch (const common::NodeNotRunning& e) {
      log_link_walk_failure(common::LogLevel::kInfo, "Skipping start of link %s: (%s) %s", link->id(), e);
    } catch (const common::LLDError& e) {
      log_link_walk_failure(common::LogLevel::kWarning, "Unable to start link %s: (%s) %s", link->id(), e);
    }
  }
}

namespace {
// The failures a stop or wipe walk logs and passes over; anything else ends the walk.
template <class Body>
Awaitable<void> link_walk_step(Body body, std::string_view text, const std::string& link_id) {
  const auto logged = [&](const common::Error& e) {
    log_link_walk_failure(common::LogLevel::kError, text, link_id, e);
  };
  try {
    co_await body();
  } catch (const common::ComputeNotFound& e) {
    logged(e);
  } catch (const common::ComputeNotSynced& e) {
    logged(e);
  } catch (const common::InterfaceNotFound& e) {
    logged(e);
  } catch (const common::LinkNotFound& e) {
    logged(e);
  } catch (const common::LLDError& e) {
    logged(e);
  } catch (const common::NodeNotFound& e) {
    logged(e);
  }
}
}  // namespace

Awaitable<void> CoreController::_stop_node_links(models::Node& node) {
  // The links are stopped in sequence, each step finishing before the next begins. The lookup is
  // part of the step, so a link whose hosts cannot be found is logged and passed over.
  for (const auto& link : node_links_held(node)) {
    co_await link_walk_step(
        [&]() -> Awaitable<void> {
          const LinkComputes computes = _get_computes_for_link(*link, false);
          co_await _stop_link(*link, computes);
        },
        "Unable to stop link %s: (%s) %s", link->id());
  }
}

Awaitable<void> CoreController::_wipe_node_links(models::Node& node) {
  // _wipe_link passes over links that are not stopped or are in transition, so the node's links
  // should be stopped before this walk for it to take effect.
  for (const auto& link : node_links_held(node)) {
    co_await link_walk_step(
        [&]() -> Awaitable<void> {
          const LinkComputes computes = _get_computes_for_link(*link, false);
          co_await _wipe_link(*link, computes);
        },
        "Unable to wipe link %s: (%s) %s", link->id());
  }
}

}  // namespace orvek_core::controller
