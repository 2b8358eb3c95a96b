// The token lifetime, the telemetry opt-in and the maintenance mode: reads take no user; changes
// check one system right first, then go to the central admin manager.
#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

using oc::system_admin::SystemRoles;

Awaitable<std::int64_t> Frontdesk::get_jwt_lifetime(Session& session) {
  co_return co_await central_admin_manager->get_jwt_lifetime(session);
}

// The right is checked before the manager is called, so a refusal leaves the lifetime as it was.
// new_timeout is passed on as given.
Awaitable<void> Frontdesk::set_jwt_lifetime(Session& session, std::optional<std::string> user_id,
                                            std::int64_t new_timeout) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::WEB_SESSION_TIMEOUT);
  co_await central_admin_manager->set_jwt_lifetime(session, new_timeout);
}

Awaitable<Dict> Frontdesk::get_opt_in(Session& session) { co_return co_await central_admin_manager->get_opt_in(session); }

Awaitable<Dict> Frontdesk::set_opt_in(Session& session, std::optional<std::string> user_id, Dict opt_in) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::TELEMETRY_CONFIG);
  // find() on something other than a map yields end() rather than throwing, so a wrong type and a
  // missing key both end in the same KeyError below.
  auto it = opt_in.find("opt_in");
  if (!opt_in.is_object() || it == opt_in.end()) throw oc::common::KeyError("opt_in");
  // Only the value under opt_in goes on, and other keys of the request are dropped: {"opt_in":
  // true, "x": 1} hands over true.
  Dict value = *it;
  co_return co_await central_admin_manager->set_opt_in(session, std::move(value));
}

Awaitable<Dict> Frontdesk::get_maintenance_mode(Session& session) {
  co_return co_await central_admin_manager->get_maintenance_mode(session);
}

// Unlike in set_opt_in, the request is handed on whole, and the reply is the manager's answer to
// the change.
Awaitable<Dict> Frontdesk::set_maintenance_mode(Session& session, std::optional<std::string> user_id, Dict spec) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::MAINTENANCE_CONFIG);
  co_return co_await central_admin_manager->set_maintenance_mode(session, std::move(spec));
}

}  // namespace frontdesk
