// Console and screen keys of running nodes, for users: one node's key under the lab's console or
// screen right, and the key maps of every host filtered by the labs the user may access.
#include <unordered_set>

#include "frontdesk/frontdesk.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace lab_utils = oc::controller::lab_utils;
namespace controller_utils = oc::controller::utils;

namespace {

// The controller's map when an administrator asks for all labs, else a new map of the entries
// whose lab the user may access, in the controller's order. The map is taken before the role
// manager is asked, so the reply shows the nodes that ran when the call began.
Awaitable<Dict> keys_for_user(sa::UserRoleManager& roles, Session& session, const std::optional<std::string>& user_id,
                              bool show_all, Dict all) {
  if (show_all && co_await roles.is_admin(session, user_id)) co_return all;
  const std::unordered_set<std::string> labs = co_await roles.user_labs_with_access(session, user_id);
  Dict out = Dict::object();
  for (auto& [key, entry] : all.items()) {
    auto lab = entry.find("lab_id");
    if (lab == entry.end() || !lab->is_string()) continue;
    if (labs.contains(lab->get<std::string>())) out[key] = std::move(entry);
  }
  co_return out;
}

}  // namespace

Awaitable<std::string> Frontdesk::get_node_console_key(Session& session, std::string lab_id, std::string node_id,
                                                       std::int64_t line, std::optional<std::string> user_id) {
  // Built before the co_await: GCC 12 copies an aggregate made inside one bytewise.
  sa::LabElement element{"node_id", node_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, sa::LabRoles::CONSOLE, element);
  auto node = lab_utils::get_node(session, node_id);
  co_return controller_utils::get_node_console_key(*node, line);
}

Awaitable<std::string> Frontdesk::get_node_console_log(Session& session, std::string lab_id, std::string node_id,
                                                       std::int64_t line, std::int64_t lines,
                                                       std::optional<std::string> user_id) {
  sa::LabElement element{"node_id", node_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, sa::LabRoles::CONSOLE, element);
  co_return co_await core_controller->get_node_console_logs(session, std::move(node_id), line, lines);
}

Awaitable<std::optional<std::string>> Frontdesk::get_node_vnc_key(Session& session, std::string lab_id,
                                                                  std::string node_id,
                                                                  std::optional<std::string> user_id) {
  // Built before the co_await: GCC 12 copies an aggregate made inside one bytewise.
  sa::LabElement element{"node_id", node_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, sa::LabRoles::VNC, element);
  co_return lab_utils::get_node_vnc_key(session, node_id);
}

Awaitable<Dict> Frontdesk::get_all_console_keys(Session& session, std::optional<std::string> user_id, bool show_all) {
  Dict all = core_controller->get_all_console_keys(session);
  co_return co_await keys_for_user(*_user_role_manager(), session, user_id, show_all, std::move(all));
}

Awaitable<Dict> Frontdesk::get_all_vnc_keys(Session& session, std::optional<std::string> user_id, bool show_all) {
  Dict all = core_controller->get_all_vnc_keys(session);
  co_return co_await keys_for_user(*_user_role_manager(), session, user_id, show_all, std::move(all));
}

}  // namespace frontdesk
