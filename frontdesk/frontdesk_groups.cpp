// Groups: their lists, changes and telemetry, and the sharing of one lab with groups. The rights
// are the role manager's and the groups the user management's; nothing here catches an error or
// touches the session beyond what its callees do.
#include <unordered_set>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace ctl = oc::controller;
namespace lab_utils = oc::controller::lab_utils;
using sa::GroupManagementRoles;
using sa::LabRoles;

namespace {

// The entry's text under `key`; KeyError naming the key when it is missing, TypeError when the
// entry is no map or the value no text.
const std::string& entry_text(const Dict& entry, const char* key) {
  if (!entry.is_object()) throw oc::common::TypeError("expected a map of \"id\" and \"permission\"");
  auto it = entry.find(key);
  if (it == entry.end()) throw oc::common::KeyError(key);
  if (!it->is_string()) throw oc::common::TypeError(std::string(key) + ": expected text");
  return it->get_ref<const std::string&>();
}

// The lab is looked up before the permission word is read, as the entry's order of checks.
sa::LabPermissionPair lab_permission_pair(Session& session, const Dict& entry) {
  auto lab = lab_utils::get_lab(session, entry_text(entry, "id"));
  const Dict permission_map = Frontdesk::lab_group_permission_map();
  const std::string& word = entry_text(entry, "permission");
  auto flag = permission_map.find(word);
  if (flag == permission_map.end()) throw oc::common::KeyError("permission: " + word);
  return {std::move(lab), flag->get<bool>()};
}

const Dict& entry_list(const Dict& labs, const char* what) {
  if (!labs.is_array()) throw oc::common::TypeError(std::string(what) + ": expected a list");
  return labs;
}

// The entries of the lab's groups the user belongs to, in the lab's order.
Dict own_entries(const Dict& groups, const Dict& own_group_ids) {
  std::unordered_set<std::string> mine;
  for (const auto& id : own_group_ids) {
    if (id.is_string()) mine.insert(id.get<std::string>());
  }
  Dict out = Dict::array();
  for (const auto& entry : groups) {
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && mine.contains(id->get_ref<const std::string&>()))
      out.push_back(entry);
  }
  return out;
}

}  // namespace

Awaitable<Dict> Frontdesk::group_list(Session& session, std::optional<std::string> user_id) {
  Dict groups = co_await user_management()->group_list(session);
  const bool admin = co_await _user_role_manager()->is_admin(session, user_id);
  if (admin) co_return groups;
  Dict out = Dict::array();
  if (!user_id) co_return out;
  for (auto& group : groups) {
    const Dict& members = group.at("members");
    for (const auto& member : members) {
      if (member.is_string() && member.get_ref<const std::string&>() == *user_id) {
        out.push_back(std::move(group));
        break;
      }
    }
  }
  co_return out;
}

Awaitable<std::shared_ptr<oc::models::Group>> Frontdesk::group_get(Session& session,
                                                                   std::optional<std::string> user_id,
                                                                   std::string group_id) {
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, group_id,
                                                                    GroupManagementRoles::GROUP_MEMBER);
  co_return co_await user_management()->group_get(session, std::move(group_id));
}

Awaitable<Dict> Frontdesk::group_labs_list(Session& session, std::optional<std::string> user_id,
                                           std::string group_id) {
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, group_id,
                                                                    GroupManagementRoles::GROUP_MEMBER);
  co_return co_await user_management()->group_labs_list(session, std::move(group_id));
}

Awaitable<Dict> Frontdesk::group_members_list(Session& session, std::optional<std::string> user_id,
                                              std::string group_id) {
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, group_id,
                                                                    GroupManagementRoles::GROUP_MEMBER);
  co_return co_await user_management()->group_members_list(session, std::move(group_id));
}

Awaitable<std::shared_ptr<oc::models::Group>> Frontdesk::group_create(Session& session,
                                                                      std::optional<std::string> user_id,
                                                                      Dict group_data) {
  if (!group_data.is_object()) throw oc::common::TypeError("group data: expected a map");
  const std::string name = entry_text(group_data, "name");
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, name,
                                                                    GroupManagementRoles::CREATE);
  sa::GroupData data;
  Dict entries = Dict::array();
  if (auto labs = group_data.find("labs"); labs != group_data.end()) {
    entry_list(*labs, "labs");
    entries = std::move(*labs);
    group_data.erase("labs");
  }
  data.fields = std::move(group_data);
  // Each entry becomes its pair only when the service takes it: an entry the service never
  // reaches is never looked up, and a bad one fails inside the service's create.
  data.labs = [&session, entries = std::move(entries), next = std::size_t{0}]() mutable
      -> std::optional<sa::LabPermissionPair> {
    if (next >= entries.size()) return std::nullopt;
    return lab_permission_pair(session, entries[next++]);
  };
  auto group = co_await user_management()->group_create(session, std::move(data));
  _emit_group_telemetry_event(*group, ctl::CrudAction::CREATE);
  co_return group;
}

Awaitable<std::shared_ptr<oc::models::Group>> Frontdesk::group_update(Session& session,
                                                                      std::optional<std::string> user_id,
                                                                      std::string group_id, Dict group_data) {
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, group_id,
                                                                    GroupManagementRoles::UPDATE);
  if (!group_data.is_object()) throw oc::common::TypeError("group data: expected a map");
  sa::GroupData data;
  if (auto labs = group_data.find("labs"); labs != group_data.end()) {
    std::vector<sa::LabPermissionPair> pairs;
    for (const auto& entry : entry_list(*labs, "labs")) pairs.push_back(lab_permission_pair(session, entry));
    group_data.erase("labs");
    data.labs = [pairs = std::move(pairs), next = std::size_t{0}]() mutable -> std::optional<sa::LabPermissionPair> {
      if (next >= pairs.size()) return std::nullopt;
      return pairs[next++];
    };
  }
  data.fields = std::move(group_data);
  auto group = co_await user_management()->group_update(session, std::move(group_id), std::move(data));
  _emit_group_telemetry_event(*group, ctl::CrudAction::UPDATE);
  co_return group;
}

Awaitable<Dict> Frontdesk::group_delete(Session& session, std::optional<std::string> user_id, std::string group_id) {
  co_await _user_role_manager()->check_group_management_permissions(session, user_id, group_id,
                                                                    GroupManagementRoles::DELETE);
  auto group = co_await user_management()->group_get(session, group_id);
  // Emitted before the removal, so the event carries the group as it was.
  _emit_group_telemetry_event(*group, ctl::CrudAction::DELETE);
  co_return co_await user_management()->group_delete(session, std::move(group_id));
}

void Frontdesk::_emit_group_telemetry_event(const oc::models::Group& group, ctl::CrudAction action) {
  Dict data = Dict::object();
  data["action"] = std::string(ctl::value(action));
  Dict form = group.as_dict();
  for (auto& [key, value] : form.items()) {
    if (key == "id" || key == "members" || key == "labs") data[key] = std::move(value);
  }
  // A setup without a telemetry manager has nowhere to record the change; the change stands.
  if (auto* telemetry = telemetry_manager())
    telemetry->handle_telemetry_event(ctl::TelemetryEvent(ctl::TelemetryEventCategory::USER_GROUP, std::move(data)));
}

Awaitable<Dict> Frontdesk::lab_groups(Session& session, std::optional<std::string> user_id, std::string lab_id) {
  auto* roles = _user_role_manager();
  co_await roles->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict groups = ctl::lab_groups(*lab);
  const bool admin = co_await roles->is_admin(session, user_id);
  if (admin) co_return groups;
  const std::string me = user_id.value_or(std::string());
  Dict own = co_await user_groups(session, me, user_id);
  co_return own_entries(groups, own);
}

Awaitable<Dict> Frontdesk::lab_groups_modify(Session& session, std::optional<std::string> user_id,
                                             std::string lab_id, Dict new_groups_obj_list) {
  auto* roles = _user_role_manager();
  // The rights check comes first, so that a lab of someone else's answers as one that does not
  // exist and the answer tells a plain user nothing about which ids are taken.
  co_await roles->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY_GROUPS);
  auto lab = lab_utils::get_lab(session, lab_id);
  const Dict& entries = entry_list(new_groups_obj_list, "groups");
  // Every group is checked before any is looked up or anything changes.
  for (const auto& entry : entries) {
    co_await roles->check_group_management_permissions(session, user_id, entry_text(entry, "id"),
                                                       GroupManagementRoles::GROUP_MEMBER);
  }
  std::vector<std::pair<std::shared_ptr<oc::models::Group>, bool>> pairs;
  pairs.reserve(entries.size());
  for (const auto& entry : entries) {
    auto group = co_await roles->sysadmin_driver.get_group(session, entry_text(entry, "id"));
    const Dict permission_map = lab_group_permission_map();
    const std::string& word = entry_text(entry, "permission");
    auto flag = permission_map.find(word);
    if (flag == permission_map.end()) throw oc::common::KeyError("permission: " + word);
    pairs.emplace_back(std::move(group), flag->get<bool>());
  }
  auto user = co_await roles->sysadmin_driver.get_user(session, user_id.value_or(std::string()));
  lab_utils::modify_lab_groups(session, *lab, *user, pairs);
  session.expire(*lab, {"groups_assoc"});
  Dict groups = ctl::lab_groups(*lab);
  const bool admin = co_await roles->is_admin(session, user_id);
  if (admin) co_return groups;
  Dict own = co_await user_groups(session, user_id.value_or(std::string()), user_id);
  co_return own_entries(groups, own);
}

}  // namespace frontdesk
