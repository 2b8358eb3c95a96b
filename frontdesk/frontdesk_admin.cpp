// Resource pools and their usage, external connectors and system notices. The pool and notice
// views fall back to the acting user's own pool or notices when the system-wide right is refused;
// that refusal is the only error caught here. Changes are reported to the telemetry manager after
// the manager has made them, so a failing hand-off fails the request and its session keeps nothing.
#include <exception>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/models/resource_usage.h"
#include "orvek_core/system_admin/external_connector_manager.h"
#include "orvek_core/system_admin/resource_pool_manager.h"
#include "orvek_core/system_admin/system_notice_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace ctl = oc::controller;
namespace m = oc::models;
using sa::SystemRoles;
using sa::UserManagementRoles;

namespace {

// A present value counts by its truth, as a request's "shared" flag does.
bool truthy(const Dict& v) {
  if (v.is_null()) return false;
  // Each value is read only after its type is known, so a request that sends an unexpected kind
  // gets an answer and not a type error. 0 and 0.0 count as false, 2 and -1 as true.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// An unset limit becomes null and not 0, so a telemetry reader can tell "no value" from a limit of
// zero.
Dict optional_number(const std::optional<std::int64_t>& v) { return v ? Dict(*v) : Dict(); }

// Copies the pool's ids and limits into plain values and keeps no reference to the pool. The entry
// therefore stays usable once the pool is gone, which delete_resource_pool relies on.
Dict pool_telemetry_entry(const m::ResourcePool& pool) {
  Dict entry = Dict::object();
  entry["pool_id"] = pool.id();
  entry["template_id"] = pool.template_pool() != nullptr ? Dict(pool.template_pool_id()) : Dict();
  // This field has two shapes: what allowed_bridges() holds, or the text "allow all" when
  // bridges() tests false. The numeric limits below use null for the unset case instead.
  entry["allowed_bridges"] = pool.bridges() ? Dict(*pool.allowed_bridges()) : Dict("allow all");
  entry["allowed_cpus"] = optional_number(pool.allowed_cpus());
  entry["allowed_disk_space"] = optional_number(pool.allowed_disk_space());
  entry["allowed_ram"] = optional_number(pool.allowed_ram());
  Dict users = Dict::array();
  for (const auto& user : pool.users()) users.push_back(user->id());
  entry["users"] = std::move(users);
  return entry;
}

}  // namespace

// ---- resource pool views

Awaitable<Frontdesk::PoolPtr> Frontdesk::get_user_resource_pool(Session& session, std::optional<std::string> user_id) {
  auto* roles = _user_role_manager();
  // The check comes before the load, so a refused caller leaves with the check's exception and no
  // user is read.
  co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::GET_OWN_INFO);
  auto user = co_await roles->sysadmin_driver.get_user(session, user_id.value_or(""));
  m::ResourcePool* pool = user->resource_pool();
  if (pool == nullptr) co_return nullptr;
  // The user is a local and hands out a raw pointer, so the pool is turned into a shared owner
  // before the user is released. This needs a pool that a shared_ptr already owns;
  // shared_from_this throws otherwise.
  co_return std::static_pointer_cast<m::ResourcePool>(pool->shared_from_this());
}

// The result carries is_system_role so that a caller can tell a full list from the fallback list,
// which holds at most one pool.
Awaitable<Frontdesk::PoolsView> Frontdesk::_list_resource_pools(Session& session, std::optional<std::string> user_id) {
  PoolsView view;
  // A coroutine may not co_await inside a catch handler. The handler therefore only notes the
  // refusal, and the fallback, which has to await, runs after the try block.
  bool refused = false;
  try {
    co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::RESOURCE_POOL);
    view.pools = _resource_pool_manager()->get_all_pools(session);
    view.is_system_role = true;
  } catch (const sa::InvalidUserRole&) {
    refused = true;
  }
  if (refused) {
    view.pools.clear();
    // A user without a pool gets an empty list here, not an error.
    if (auto own = co_await get_user_resource_pool(session, user_id)) view.pools.push_back(std::move(own));
  }
  co_return view;
}

Awaitable<Frontdesk::PoolView> Frontdesk::_get_resource_pool(Session& session, std::string resource_pool_id,
                                                             std::optional<std::string> user_id,
                                                             std::optional<bool> template_) {
  PoolView view;
  // Keeps the refusal itself and not just a flag, because the fallback may have to throw it again
  // after the handler has ended.
  std::exception_ptr refusal;
  try {
    co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::RESOURCE_POOL);
    // template_ is passed on only here; the fallback compares nothing but the pool id.
    view.pool = _resource_pool_manager()->get_pool(session, resource_pool_id, template_);
    view.is_system_role = true;
  } catch (const sa::InvalidUserRole&) {
    refusal = std::current_exception();
  }
  if (refusal) {
    view.pool = co_await get_user_resource_pool(session, user_id);
    // The null test must come first, as id() is read through the pointer. A user whose own pool is
    // "a" and who asks for "b" gets the original role refusal, and so does a user with no pool.
    // The answer does not reveal whether "b" exists.
    if (!view.pool || view.pool->id() != resource_pool_id) std::rethrow_exception(refusal);
  }
  co_return view;
}

Awaitable<Frontdesk::PoolsView> Frontdesk::list_resource_pools(Session& session, std::optional<std::string> user_id) {
  co_return co_await _list_resource_pools(session, std::move(user_id));
}

Awaitable<Frontdesk::PoolView> Frontdesk::get_resource_pool(Session& session, std::string resource_pool_id,
                                                            std::optional<std::string> user_id) {
  // template_ is left at its declared default, whereas get_resource_pool_usage passes false.
  co_return co_await _get_resource_pool(session, std::move(resource_pool_id), std::move(user_id));
}

Awaitable<Dict> Frontdesk::list_resource_pool_usage(Session& session, std::optional<std::string> user_id) {
  PoolsView view = co_await _list_resource_pools(session, std::move(user_id));
  Dict out = Dict::array();
  for (const auto& pool : view.pools) {
    // Template pools get no usage entry, so the result can be shorter than the pool list: three
    // pools of which one is a template give two entries.
    if (pool->is_template()) continue;
    out.push_back(core_controller->get_resource_usage(*pool).as_dict());
  }
  co_return out;
}

Awaitable<Dict> Frontdesk::get_resource_pool_usage(Session& session, std::string resource_pool_id,
                                                   std::optional<std::string> user_id) {
  PoolView view = co_await _get_resource_pool(session, std::move(resource_pool_id), std::move(user_id), false);
  // The dereference counts on _get_resource_pool: its fallback throws when there is no matching
  // pool and so never returns null from that path. A change there must keep this.
  co_return core_controller->get_resource_usage(*view.pool).as_dict();
}

// ---- resource pool changes

Awaitable<Frontdesk::CreatedPools> Frontdesk::create_resource_pool(Session& session, Dict& data,
                                                                   std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::RESOURCE_POOL);
  // A request without "shared" is treated as shared, so it creates a single pool.
  CreatedPools created{.shared = Dict(true), .pools = {}};
  if (data.is_object()) {
    if (auto it = data.find("shared"); it != data.end()) {
      // The value is moved out before the erase, which invalidates the iterator. The key is
      // removed from the caller's own data, since data is a reference, and so the manager is not
      // handed "shared" as a pool field.
      created.shared = std::move(*it);
      data.erase("shared");
    }
  }
  auto* pools = _resource_pool_manager();
  // The flag picks the manager call, but the caller gets back the value as it was sent. With
  // "shared": 0 the request goes to create_pools and the result still holds 0, not false.
  if (truthy(created.shared)) {
    created.pools.push_back(co_await pools->create_pool(session, data));
  } else {
    created.pools = co_await pools->create_pools(session, data);
  }
  // Pools made by one request are reported together in one event, not one event per pool.
  _emit_resource_pool_telemetry_event(created.pools, ctl::CrudAction::CREATE);
  co_return created;
}

Awaitable<Frontdesk::PoolPtr> Frontdesk::update_resource_pool(Session& session, std::string resource_pool_id,
                                                              Dict data, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::RESOURCE_POOL);
  auto pool = _resource_pool_manager()->update_pool(session, resource_pool_id, std::move(data));
  // The entry is built from the pool the manager returned, so it describes the limits after the
  // update.
  _emit_resource_pool_telemetry_event({pool}, ctl::CrudAction::UPDATE);
  co_return pool;
}

Awaitable<void> Frontdesk::delete_resource_pool(Session& session, std::string resource_pool_id,
                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::RESOURCE_POOL);
  // Collected before the deletion, because the list is needed twice: for the tracker check just
  // below and for the node events at the end.
  auto nodes = ctl::lab_utils::get_nodes_by_resource_pool_id(session, resource_pool_id);
  // The events go to in-memory trackers, which a failed request does not take back: every
  // tracker must be there before the first change, or a lab without one would leave the labs
  // before it with events of a removal that was never committed.
  for (const auto& node : nodes) core_controller->_get_lab_event_tracker(node->lab_id());
  // Read before the manager detaches the pool's users.
  Dict entries = Dict::array();
  // An unknown id leaves the entries empty here and raises nothing; how to treat it is left to
  // delete_pool. If that call throws, neither telemetry nor node events go out.
  if (auto existing = session.get<m::ResourcePool>(resource_pool_id)) entries.push_back(pool_telemetry_entry(*existing));
  auto pool = _resource_pool_manager()->delete_pool(session, resource_pool_id);
  _emit_resource_pool_telemetry_entries(std::move(entries), ctl::CrudAction::DELETE);
  // The node events receive the removed pool as a raw pointer, so the local shared pointer must
  // live until this loop is done.
  for (const auto& node : nodes) core_controller->send_node_resource_pool_change_event(*node, nullptr, pool.get());
}

// For changes where the pool can still be read afterwards. Deletion builds its entries earlier and
// calls the function below directly.
void Frontdesk::_emit_resource_pool_telemetry_event(const std::vector<PoolPtr>& pools, ctl::CrudAction action) {
  Dict entries = Dict::array();
  for (const auto& pool : pools) entries.push_back(pool_telemetry_entry(*pool));
  _emit_resource_pool_telemetry_entries(std::move(entries), action);
}

// Wraps the entries as one event with an "action" and a "pools" array, the same shape for create,
// update and delete.
void Frontdesk::_emit_resource_pool_telemetry_entries(Dict entries, ctl::CrudAction action) {
  Dict data = Dict::object();
  data["action"] = ctl::value(action);
  data["pools"] = std::move(entries);
  // A setup without a telemetry manager has nowhere to record the change; the change stands.
  if (auto* telemetry = telemetry_manager())
    telemetry->handle_telemetry_event(ctl::TelemetryEvent(ctl::TelemetryEventCategory::RESOURCE_POOL, std::move(data)));
}

// ---- external connectors

Awaitable<std::vector<sa::ExternalConnectorStateTuple>> Frontdesk::list_external_connectors(
    Session& session, std::optional<std::string> user_id) {
  // Reading connectors asks for the ACCESS role, while the methods that sync, update or delete
  // them ask for EXTERNAL_CONNECTOR.
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::ACCESS);
  co_return _external_connector_manager()->get_all_connectors(session);
}

Awaitable<std::vector<sa::ExternalConnectorStateTuple>> Frontdesk::sync_external_connectors(
    Session& session, std::optional<std::string> user_id, Dict data) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::EXTERNAL_CONNECTOR);
  // Defaults to true when the key is absent. A value that is present goes to the manager exactly
  // as sent, without the truth test used for "shared".
  Dict push_configured_state(true);
  if (data.is_object()) {
    if (auto it = data.find("push_configured_state"); it != data.end()) push_configured_state = *it;
  }
  auto* connectors = _external_connector_manager();
  co_await connectors->sync_states(session, std::nullopt, std::move(push_configured_state));
  // Read after the sync has finished, so the caller sees the connectors as the sync left them.
  co_return connectors->get_all_connectors(session);
}

Awaitable<sa::ExternalConnectorStateTuple> Frontdesk::get_external_connector(Session& session,
                                                                             std::optional<std::string> user_id,
                                                                             std::string connector_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::ACCESS);
  co_return _external_connector_manager()->get_connector(session, connector_id);
}

Awaitable<sa::ExternalConnectorStateTuple> Frontdesk::update_external_connector(Session& session,
                                                                                std::optional<std::string> user_id,
                                                                                std::string connector_id, Dict data) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::EXTERNAL_CONNECTOR);
  co_return co_await _external_connector_manager()->update_connector(session, std::move(connector_id), std::move(data));
}

Awaitable<sa::ExternalConnectorStateTuple> Frontdesk::delete_external_connector(Session& session,
                                                                                std::optional<std::string> user_id,
                                                                                std::string connector_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::EXTERNAL_CONNECTOR);
  co_return co_await _external_connector_manager()->delete_connector(session, std::move(connector_id));
}

// ---- system notices

Awaitable<Frontdesk::NoticesView> Frontdesk::_check_system_notice_role(Session& session,
                                                                       std::optional<std::string> user_id,
                                                                       std::optional<std::string> notice_id) {
  // Shared by the list and single-notice views. for_user_id stays unset when the system-wide check
  // passes.
  NoticesView view;
  auto* roles = _user_role_manager();
  // As with the pools, the second check has to be awaited and so cannot run inside the catch
  // handler.
  bool refused = false;
  try {
    co_await roles->check_system_permissions(session, user_id, SystemRoles::SYSTEM_NOTICE);
  } catch (const sa::InvalidUserRole&) {
    refused = true;
  }
  if (refused) {
    // A refusal from this second check is not caught. It ends the request before any notice is
    // read.
    co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::GET_OWN_INFO);
    view.for_user_id = user_id;
  }
  view.notices = _system_notice_manager()->get_all_notices(session, view.for_user_id, std::move(notice_id));
  co_return view;
}

Awaitable<Frontdesk::NoticesView> Frontdesk::list_system_notices(Session& session, std::optional<std::string> user_id) {
  co_return co_await _check_system_notice_role(session, std::move(user_id));
}

Awaitable<Frontdesk::NoticeView> Frontdesk::get_system_notice(Session& session, std::string notice_id,
                                                              std::optional<std::string> user_id) {
  // notice_id is passed as a copy because the error text below still needs it.
  NoticesView view = co_await _check_system_notice_role(session, std::move(user_id), notice_id);
  // A notice outside the acting user's view and one that does not exist end in the same error, so
  // the caller cannot tell them apart.
  if (view.notices.empty()) throw oc::common::IndexError("no notice " + notice_id + " in the view");
  co_return NoticeView{.for_user_id = std::move(view.for_user_id), .notice = std::move(view.notices.front())};
}

Awaitable<Frontdesk::NoticePtr> Frontdesk::create_system_notice(Session& session, Dict data,
                                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::SYSTEM_NOTICE);
  auto notice = co_await _system_notice_manager()->create_notice(session, std::move(data));
  _emit_notice_telemetry_event(*notice, ctl::CrudAction::CREATE);
  co_return notice;
}

Awaitable<Frontdesk::NoticeView> Frontdesk::update_system_notice(Session& session, std::string notice_id, Dict data,
                                                                 std::optional<std::string> user_id) {
  // Decides between two kinds of update. An absent or null "acknowledged" means an edit of the
  // notice, which needs the system-wide role. Any other value, false included, means an
  // acknowledgement, and then the other fields in data are not applied: {"acknowledged": false,
  // "level": ...} leaves the level as it was sent unused.
  Dict acknowledged;
  if (data.is_object()) {
    if (auto it = data.find("acknowledged"); it != data.end()) acknowledged = *it;
  }
  NoticeView view;
  if (acknowledged.is_null()) {
    co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::SYSTEM_NOTICE);
    view.notice = co_await _system_notice_manager()->update_notice(session, std::move(notice_id), std::move(data));
  } else {
    // This goes through the view rules, so a user without the system-wide role can acknowledge a
    // notice in their own view, and one outside it throws before anything changes. user_id is
    // copied because the next call needs it too.
    view = co_await get_system_notice(session, std::move(notice_id), user_id);
    // The acknowledgement is the acting user's own, also when the view is every notice.
    view.notice = _system_notice_manager()->update_acknowledged(view.notice, acknowledged, user_id.value_or(""));
  }
  // Both branches have set view.notice by now, so an acknowledgement is reported as an UPDATE just
  // like an edit.
  _emit_notice_telemetry_event(*view.notice, ctl::CrudAction::UPDATE);
  co_return view;
}

Awaitable<void> Frontdesk::delete_system_notice(Session& session, std::string notice_id,
                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::SYSTEM_NOTICE);
  auto notice = _system_notice_manager()->delete_notice(session, std::move(notice_id));
  // The id and level come from the notice object that delete_notice hands back, so nothing is
  // looked up again after the removal.
  _emit_notice_telemetry_event(*notice, ctl::CrudAction::DELETE);
}

void Frontdesk::_emit_notice_telemetry_event(const m::Notice& notice, ctl::CrudAction notice_action) {
  Dict data = Dict::object();
  data["action"] = ctl::value(notice_action);
  data["notice_id"] = notice.id();
  data["level"] = notice.level();
  // Without a telemetry manager the event is dropped and the caller carries on as usual.
  if (auto* telemetry = telemetry_manager())
    telemetry->handle_telemetry_event(
        ctl::TelemetryEvent(ctl::TelemetryEventCategory::NOTICE_STATE_CHANGE, std::move(data)));
}

}  // namespace frontdesk
