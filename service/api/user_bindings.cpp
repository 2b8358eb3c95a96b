#include "service/api/user_bindings.h"

#include <fmt/format.h>

#include "frontdesk/frontdesk.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"
#include "pkg/kit/log.h"
#include "service/api/api_error.h"
#include "service/api/peer_check.h"

namespace service::api::bindings {

namespace log = pkg::kit::log;
namespace sa = orvek_core::system_admin;

namespace {

// One line per refused login: the name (escaped) and the peer, never the password.
void log_failed_login(const Call& c, const std::string& username, std::string_view how) {
  log::Warning("{} login failed for user {:?} from {}", how, username, c.peer);
}

// Wrong password and unknown user answer alike.
[[noreturn]] void login_refused() { throw Unauthorized("Authentication failed"); }

Awaitable<std::shared_ptr<orvek_core::models::BuiltinUser>> password_login(Call& c) {
  std::string username = c.body.at("username").get<std::string>();
  std::string password = c.body.at("password").get<std::string>();
  auto user = co_await c.frontdesk->authenticate(c.session, username, std::move(password), false,
                                                 PeerCheck::address_of(c.peer));
  if (!user) {
    log_failed_login(c, username, "password");
    login_refused();
  }
  co_return user;
}

}  // namespace

Awaitable<Dict> auth_extended(Call& c) {
  auto user = co_await password_login(c);
  std::string token = c.frontdesk->user_management()->issue_token(c.session, *user);
  Dict out = Dict::object();
  out["id"] = user->id();
  out["username"] = user->username();
  out["token"] = std::move(token);
  out["admin"] = user->admin();
  co_return out;
}

Awaitable<Dict> authenticate(Call& c) {
  auto user = co_await password_login(c);
  co_return Dict(c.frontdesk->user_management()->issue_token(c.session, *user));
}

// Only the request's own token: nobody ends another user's login by naming its token.
Awaitable<Dict> logout(Call& c) {
  co_await c.frontdesk->user_logout(c.session, c.token, c.user_id);
  co_return Dict();
}

namespace {

// Both key questions of the SSH service. It passes on its client's address as "source", so that
// the login gate tells one SSH client's failures from another's as it does for passwords, and the
// log names that client rather than the socket.
Awaitable<std::shared_ptr<orvek_core::models::BuiltinUser>> key_login(Call& c, Dict& out) {
  std::string username = c.body.at("username").get<std::string>();
  std::string source = c.body.value("source", std::string());
  auto user =
      co_await c.frontdesk->authenticate(c.session, username, c.body.at("password").get<std::string>(), true, source);
  if (!user) {
    log::Warning("public-key login failed for user {:?} from {}", username, source.empty() ? c.peer : source);
    out["username"] = username;
    out["admin"] = false;
    out["user_id"] = "";
    co_return nullptr;
  }
  out["username"] = user->username();
  out["admin"] = user->admin();
  out["user_id"] = user->id();
  co_return user;
}

}  // namespace

// Whether the offered key is the user's: the answer to a client that only names a key. No token:
// anybody may know a public key.
Awaitable<Dict> sshauth_check(Call& c) {
  Dict out = Dict::object();
  auto user = co_await key_login(c, out);
  out["status"] = user ? 200 : 403;
  co_return out;
}

// The login with a key: asked only once the SSH service has checked the client's signature made
// with it.
Awaitable<Dict> sshauth(Call& c) {
  Dict out = Dict::object();
  auto user = co_await key_login(c, out);
  out["data"] = user ? c.frontdesk->user_management()->issue_token(c.session, *user) : std::string();
  out["status"] = user ? 200 : 403;
  co_return out;
}

Awaitable<Dict> user_list(Call& c) { co_return co_await c.frontdesk->user_list(c.session, c.user_id); }

Awaitable<Dict> create_user(Call& c) {
  auto user = co_await c.frontdesk->create_user(c.session, c.body, c.user_id);
  co_return sa::UserManagement::user_dict(*user);
}

Awaitable<Dict> get_user_info(Call& c) {
  co_return co_await c.frontdesk->get_user_info(c.session, c.path_param("user_id"), c.user_id);
}

Awaitable<Dict> update_user(Call& c) {
  auto user = co_await c.frontdesk->update_user(c.session, c.path_param("user_id"), c.body, c.user_id);
  co_return sa::UserManagement::user_dict(*user);
}

Awaitable<Dict> delete_user(Call& c) {
  co_await c.frontdesk->delete_user(c.session, c.path_param("user_id"), c.user_id);
  co_return Dict();
}

Awaitable<Dict> user_groups(Call& c) {
  co_return co_await c.frontdesk->user_groups(c.session, c.path_param("user_id"), c.user_id);
}

// One's own logins, or anybody's for an administrator.
Awaitable<Dict> clear_user_session(Call& c) {
  const std::string& target = c.path_param("user_id");
  if (c.user_id != target) {
    bool admin = co_await c.frontdesk->_user_role_manager()->is_admin(c.session, c.user_id);
    if (!admin) throw sa::InvalidUserRole("Only administrators end other users' sessions");
  }
  co_await c.frontdesk->clear_user_session(c.session, target);
  co_return Dict();
}

Awaitable<Dict> get_user_id(Call& c) { co_return Dict(co_await c.frontdesk->get_user_id(c.session, c.path_param("username"))); }

Awaitable<Dict> get_group_id(Call& c) {
  co_return Dict(co_await c.frontdesk->get_group_id(c.session, c.path_param("group_name")));
}

Awaitable<Dict> get_auth_config(Call& c) { co_return co_await c.frontdesk->get_auth_config(c.session, c.user_id); }

Awaitable<Dict> set_auth_config(Call& c) {
  co_await c.frontdesk->set_auth_config(c.session, c.user_id, c.body);
  co_return Dict();
}

Awaitable<Dict> test_auth_config(Call& c) {
  co_return co_await c.frontdesk->test_auth_config(c.session, c.user_id, c.body);
}

Awaitable<Dict> get_ldap_groups(Call& c) {
  std::optional<std::string> filter;
  if (auto it = c.query.find("filter"); it != c.query.end()) filter = it->second.get<std::string>();
  co_return co_await c.frontdesk->get_ldap_groups(c.session, c.user_id, filter);
}

Awaitable<Dict> ldap_group_refresh(Call& c) {
  co_await c.frontdesk->ldap_group_refresh(c.session, c.user_id);
  co_return Dict();
}

Awaitable<Dict> get_jwt_lifetime(Call& c) { co_return Dict(co_await c.frontdesk->get_jwt_lifetime(c.session)); }

Awaitable<Dict> set_jwt_lifetime(Call& c) {
  co_await c.frontdesk->set_jwt_lifetime(c.session, c.user_id, c.body.get<std::int64_t>());
  co_return Dict();
}

Awaitable<Dict> get_opt_in(Call& c) { co_return co_await c.frontdesk->get_opt_in(c.session); }

Awaitable<Dict> set_opt_in(Call& c) { co_return co_await c.frontdesk->set_opt_in(c.session, c.user_id, c.body); }

Awaitable<Dict> get_maintenance_mode(Call& c) { co_return co_await c.frontdesk->get_maintenance_mode(c.session); }

Awaitable<Dict> set_maintenance_mode(Call& c) {
  co_return co_await c.frontdesk->set_maintenance_mode(c.session, c.user_id, c.body);
}

}  // namespace service::api::bindings
