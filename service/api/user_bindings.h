/*
 * Declares the coroutine handlers for logins, accounts, groups, authentication settings and a few
 * system-wide switches. Each takes the request as a `Call` and answers with a Dict. The login
 * handlers check the password or key first and issue a token only when that succeeds.
 */
#pragma once
// Bindings of the login, account and authentication configuration routes (routes.cpp holds the
// table that names them).
#include "service/api/route_table.h"

namespace service::api::bindings {

Awaitable<Dict> auth_extended(Call& c);
Awaitable<Dict> authenticate(Call& c);
Awaitable<Dict> logout(Call& c);
Awaitable<Dict> sshauth(Call& c);
// A refused key does not throw: the reply carries status 403 in its body, and 200 when the key
// matches.
Awaitable<Dict> sshauth_check(Call& c);
Awaitable<Dict> user_list(Call& c);
Awaitable<Dict> create_user(Call& c);
Awaitable<Dict> get_user_info(Call& c);
Awaitable<Dict> update_user(Call& c);
Awaitable<Dict> delete_user(Call& c);
Awaitable<Dict> user_groups(Call& c);
Awaitable<Dict> clear_user_session(Call& c);
Awaitable<Dict> get_user_id(Call& c);
Awaitable<Dict> get_group_id(Call& c);
Awaitable<Dict> get_auth_config(Call& c);
Awaitable<Dict> set_auth_config(Call& c);
Awaitable<Dict> test_auth_config(Call& c);
Awaitable<Dict> get_ldap_groups(Call& c);
Awaitable<Dict> ldap_group_refresh(Call& c);
Awaitable<Dict> get_jwt_lifetime(Call& c);
Awaitable<Dict> set_jwt_lifetime(Call& c);
Awaitable<Dict> get_opt_in(Call& c);
Awaitable<Dict> set_opt_in(Call& c);
Awaitable<Dict> get_maintenance_mode(Call& c);
Awaitable<Dict> set_maintenance_mode(Call& c);

}  // namespace service::api::bindings
