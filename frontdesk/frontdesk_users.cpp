// User accounts, sessions and lookups. Every right is the role manager's; the accounts are the
// user management's.
#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
using sa::GroupManagementRoles;
using sa::UserManagementRoles;

namespace {

// Looked up on the first call and kept in a function-local static, whose initialization the
// language makes thread-safe. The lab operations use the same logger name.
const oc::common::Logger& users_log() {
  static const auto& log = oc::common::get_logger("frontdesk.frontdesk");
  return log;
}

}  // namespace

// Takes the password out of the caller's map and hands it over separately, so the fields passed to
// the user management no longer contain it. user_data is a reference: the caller's map has lost
// its password afterwards, even when a later check throws. The username stays in the map and is
// passed on its own as well.
Awaitable<std::shared_ptr<oc::models::BuiltinUser>> Frontdesk::create_user(Session& session, Dict& user_data,
                                                                           std::optional<std::string> user_id) {
  auto* roles = _user_role_manager();
  co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CREATE);
  // Making an administrator is a role change as well.
  if (user_data.contains("admin"))
    co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_USER_ROLE);
  auto pw = user_data.find("password");
  if (pw == user_data.end()) throw oc::common::KeyError("password");
  // Copied before the erase, which invalidates pw. The username is looked up after the erase, so
  // no iterator is held across it.
  Dict password = *pw;
  user_data.erase("password");
  auto name = user_data.find("username");
  if (name == user_data.end()) throw oc::common::KeyError("username");
  if (!password.is_string() || !name->is_string()) throw oc::common::TypeError("username and password must be text");
  std::string username = name->get<std::string>();
  co_return co_await user_management()->create_user(session, username, password.get<std::string>(), user_data);
}

// Collects the rights first and writes last. Editing another account needs CHANGE_OTHER_PASSWORD
// even when no password is sent, and the keys admin, groups, password, username and resource_pool
// bring checks of their own. A missing acting user counts as somebody else. For a user who changes
// just their own username, CHANGE_USERNAME is the one right asked for.
Awaitable<std::shared_ptr<oc::models::BuiltinUser>> Frontdesk::update_user(Session& session,
                                                                           std::string user_id_to_change,
                                                                           Dict user_data,
                                                                           std::optional<std::string> user_id) {
  auto* roles = _user_role_manager();
  const bool own = user_id && *user_id == user_id_to_change;
  if (!own) co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_OTHER_PASSWORD);
  if (user_data.contains("admin")) {
    co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_USER_ROLE);
    roles->check_can_update_roles(user_id_to_change, user_id);
  }
  if (auto g = user_data.find("groups"); g != user_data.end() && g->is_array()) {
    for (const auto& entry : *g) {
      // A named local: GCC destroys the temporaries of a conditional inside a co_await twice.
      std::string group = entry.is_string() ? entry.get<std::string>() : entry.dump();
      // Each listed group needs the UPDATE right, whether or not the user is in it already. An
      // entry that is not text is checked under its JSON form, so the number 5 is looked up as
      // "5".
      co_await roles->check_group_management_permissions(session, user_id, group, GroupManagementRoles::UPDATE);
    }
  }
  // Every check comes before the password is touched, so a refusal further down changes nothing;
  // the password and the fields are then committed together by the caller's session.
  std::optional<std::pair<std::string, std::string>> password;
  if (auto p = user_data.find("password"); p != user_data.end()) {
    if (!p->is_object()) throw oc::common::TypeError("password: expected a map");
    // A missing key or a value that is not text is passed on as an empty string instead of raising
    // an error here.
    auto text = [&](const char* key) {
      auto it = p->find(key);
      return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    password.emplace(text("old_password"), text("new_password"));
    if (own) {
      // Logged before the right is checked, so attempts refused by that check leave a trace as
      // well; the passwords themselves are not in the message.
      users_log().warning("Password change initiated by user %s", user_id.value_or(""));
      co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_OWN_PASSWORD);
    } else {
      users_log().warning("Administrative password change of %s initiated by user %s", user_id_to_change,
                          user_id.value_or(""));
      co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_OTHER_PASSWORD);
    }
  }
  if (user_data.contains("username"))
    co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_USERNAME);
  if (user_data.contains("resource_pool"))
    co_await roles->check_user_management_permissions(session, user_id, UserManagementRoles::CHANGE_RESOURCE_POOL);
  if (password) {
    // Users changing their own password have the old one passed along; for another account, an old
    // password sent in the request is ignored.
    if (own) {
      co_await user_management()->change_password(session, user_id_to_change, password->first, password->second);
    } else {
      co_await user_management()->set_password(session, user_id_to_change, password->second);
    }
  }
  co_return co_await user_management()->update_user(session, user_id_to_change, std::move(user_data));
}

// Two checks have to pass: the general DELETE right, then one on this pair of target and acting
// user. Either refusal ends the call before the account is deleted.
Awaitable<void> Frontdesk::delete_user(Session& session, std::string user_id_to_remove,
                                       std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_user_management_permissions(session, user_id, UserManagementRoles::DELETE);
  co_await _user_role_manager()->check_can_delete_user(session, user_id_to_remove, user_id);
  co_await user_management()->delete_user(session, user_id_to_remove);
}

// Administrators get the full records; other users are not refused but get id and username alone.
// The reduced list is built up from these two keys, so a field added to the records later stays
// hidden from them.
Awaitable<Dict> Frontdesk::user_list(Session& session, std::optional<std::string> user_id) {
  Dict users = co_await user_management()->get_user_list(session);
  if (co_await _user_role_manager()->is_admin(session, user_id)) co_return users;
  Dict reduced = Dict::array();
  for (const auto& u : users) {
    Dict entry = Dict::object();
    entry["id"] = u.at("id");
    entry["username"] = u.at("username");
    reduced.push_back(std::move(entry));
  }
  co_return reduced;
}

Awaitable<Dict> Frontdesk::get_user_info(Session& session, std::string user_id_to_get,
                                         std::optional<std::string> user_id) {
  // False without an acting user, so the call then needs GET_OTHER_INFO.
  const bool own = user_id && *user_id == user_id_to_get;
  co_await _user_role_manager()->check_user_management_permissions(
      session, user_id, own ? UserManagementRoles::GET_OWN_INFO : UserManagementRoles::GET_OTHER_INFO);
  co_return co_await user_management()->get_user_info(session, user_id_to_get);
}

Awaitable<std::string> Frontdesk::get_user_id(Session& session, std::string username) {
  co_return co_await user_management()->get_user_id(session, std::move(username));
}

Awaitable<void> Frontdesk::clear_user_session(Session& session, std::string user_id) {
  co_await user_management()->clear_user_session(session, std::move(user_id));
}

// The token is removed first, so an error there leaves without reporting a logout. The event's
// user_id is null when no user is given.
Awaitable<void> Frontdesk::user_logout(Session& session, std::string token_value, std::optional<std::string> user_id) {
  co_await user_management()->remove_token(session, std::move(token_value));
  namespace ctl = oc::controller;
  Dict data = Dict::object();
  data["action"] = std::string(ctl::value(ctl::UserAction::LOG_OUT));
  data["user_id"] = user_id ? Dict(*user_id) : Dict();
  // No telemetry manager in a setup without one: the logout itself is done.
  if (auto* telemetry = telemetry_manager())
    telemetry->handle_telemetry_event(ctl::TelemetryEvent(ctl::TelemetryEventCategory::USER_ACTIVITY, std::move(data)));
}

Awaitable<std::string> Frontdesk::get_group_id(Session& session, std::string group_name) {
  co_return co_await user_management()->get_group_id(session, std::move(group_name));
}

// Follows the own-or-other rule of get_user_info. user_groups_with_access depends on the reply
// listing group ids as text: other entries are ignored there.
Awaitable<Dict> Frontdesk::user_groups(Session& session, std::string user_id_to_get,
                                       std::optional<std::string> user_id) {
  const bool own = user_id && *user_id == user_id_to_get;
  co_await _user_role_manager()->check_user_management_permissions(
      session, user_id, own ? UserManagementRoles::GET_OWN_INFO : UserManagementRoles::GET_OTHER_INFO);
  co_return co_await user_management()->user_groups(session, std::move(user_id_to_get));
}

}  // namespace frontdesk
