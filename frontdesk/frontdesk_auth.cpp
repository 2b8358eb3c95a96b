// Logins and the authentication configuration: each forwards to the user management; the five
// configuration operations first check SystemRoles.AUTH_CONFIG.
#include "frontdesk/frontdesk.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

using oc::system_admin::SystemRoles;

// Runs on a session of its own, made here from db_session_cls, because the caller passes none. The
// session lives in this coroutine's frame, so it outlasts the awaited call.
Awaitable<void> Frontdesk::auth_init() {
  Session session = db_session_cls()();
  co_await user_management()->auth_init(session);
}

Awaitable<std::shared_ptr<oc::models::BuiltinUser>> Frontdesk::authenticate(Session& session, std::string username,
                                                                            std::string password, bool key_auth,
                                                                            std::string source) {
  // key_auth alone picks the path: true goes to auth_using_ssh, false to authenticate. Both take
  // the same arguments, and as only one branch runs, moving the strings in each is fine.
  if (key_auth)
    co_return co_await user_management()->auth_using_ssh(session, std::move(username), std::move(password),
                                                         std::move(source));
  co_return co_await user_management()->authenticate(session, std::move(username), std::move(password),
                                                     std::move(source));
}

Awaitable<Dict> Frontdesk::get_auth_config(Session& session, std::optional<std::string> user_id) {
  // The result of the check is not looked at, so a refusal takes effect only by throwing. The
  // check must therefore be awaited before the export starts.
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::AUTH_CONFIG);
  co_return co_await user_management()->auth_config_export(session);
}

Awaitable<void> Frontdesk::set_auth_config(Session& session, std::optional<std::string> user_id, Dict config) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::AUTH_CONFIG);
  co_await user_management()->auth_config_import(session, std::move(config));
}

Awaitable<Dict> Frontdesk::test_auth_config(Session& session, std::optional<std::string> user_id, Dict test_data) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::AUTH_CONFIG);
  // The session serves the permission check only; the test itself gets nothing but test_data.
  co_return co_await user_management()->auth_config_test(std::move(test_data));
}

Awaitable<Dict> Frontdesk::get_ldap_groups(Session& session, std::optional<std::string> user_id,
                                           std::optional<std::string> search_filter) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::AUTH_CONFIG);
  // An unset search_filter is passed on unset, leaving its meaning to the user management.
  co_return co_await user_management()->group_ldap_get(session, std::move(search_filter));
}

Awaitable<void> Frontdesk::ldap_group_refresh(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::AUTH_CONFIG);
  // Returns only once the refresh has finished, so its failures reach the caller.
  co_await user_management()->group_ldap_refresh(session);
}

}  // namespace frontdesk
