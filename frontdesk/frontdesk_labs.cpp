// Labs: lists, tiles, information, states, topology, creation, update, run control and removal.
// Every operation but the update checks the acting user's right through the role manager before
// it reads anything; none translates an error of its callees, and replies are records built for
// the call.
#include <unordered_set>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace lab_utils = oc::controller::lab_utils;
using sa::GroupManagementRoles;
using sa::LabRoles;
using sa::SystemRoles;

namespace {

const oc::common::Logger& labs_log() {
  static const auto& log = oc::common::get_logger("frontdesk.frontdesk");
  return log;
}

// The fields a lab request may carry; anything else would reach the lab model as a field.
bool labs_request_key(const std::string& key) {
  // create_new_lab throws a KeyError for a key outside this list, so a new request field has to be
  // added here before creation accepts it.
  return key == "title" || key == "description" || key == "notes" || key == "owner" || key == "groups";
}

// Returns a reference into data, valid only while that entry stays unchanged; callers that keep
// the text copy it. A value of another type, null included, becomes a TypeError naming the key,
// while a missing key already throws from at().
const std::string& labs_text_field(const Dict& data, const char* key) {
  const Dict& value = data.at(key);
  if (!value.is_string()) throw oc::common::TypeError(std::string(key) + ": expected text");
  return value.get_ref<const std::string&>();
}

}  // namespace

// The flag is true for read-write sharing. _parse_group_data looks permission names up here, so a
// name missing from the map is refused there.
Dict Frontdesk::lab_group_permission_map() { return Dict{{"read_only", false}, {"read_write", true}}; }

// show_all takes effect for administrators only: another user who sets it falls through to the
// filtered list instead of being refused. Both ways keep the order of get_lab_id_list. With ids a,
// b, c and access to c and a, the reply is a, c.
Awaitable<Dict> Frontdesk::get_lab_list(Session& session, std::optional<std::string> user_id, bool show_all) {
  labs_log().debug("Getting lab list");
  std::vector<std::string> ids = lab_utils::get_lab_id_list(session);
  Dict out = Dict::array();
  auto* roles = _user_role_manager();
  if (show_all) {
    const bool admin = co_await roles->is_admin(session, user_id);
    if (admin) {
      for (auto& id : ids) out.push_back(std::move(id));
      co_return out;
    }
  }
  // One pass over the list with a hashed membership test: linear in the number of labs.
  const std::unordered_set<std::string> access = co_await roles->user_labs_with_access(session, user_id);
  for (auto& id : ids) {
    if (access.contains(id)) out.push_back(std::move(id));
  }
  co_return out;
}

// Asking get_lab_list with show_all gives administrators the tiles of all labs and other users
// those of the labs they can access. The reply maps lab ids to tiles, and that map stays empty
// when there are no labs.
Awaitable<Dict> Frontdesk::populate_lab_tiles(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, SystemRoles::STATISTICS);
  labs_log().debug("Getting lab list");
  Dict tiles = Dict::object();
  Dict ids = co_await get_lab_list(session, user_id, true);
  for (const auto& entry : ids) {
    const std::string lab_id = entry.get<std::string>();
    std::exception_ptr failure;
    try {
      Dict tile = co_await get_lab_tile(session, lab_id, user_id);
      tiles[lab_id] = std::move(tile);
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancellation has to leave the loop before the lab is looked up: if the lab happened to be
    // gone too, the cancellation would be taken for a vanished lab and the loop would carry on.
    oc::common::rethrow_if_cancellation(failure);
    // A lab removed by another request while the tiles were built is refused (non-administrators)
    // or not found (administrators) by its tile: leave it out rather than fail every user's page.
    // Any other failure, a refusal of a lab that still exists included, fails the whole call.
    if (session.get<oc::models::Lab>(lab_id) != nullptr) std::rethrow_exception(failure);
    labs_log().debug("Lab %s went away while its tile was built", lab_id);
  }
  Dict out = Dict::object();
  out["lab_tiles"] = std::move(tiles);
  co_return out;
}

// A tile is the record of get_lab_info plus the simplified topology; the groups are therefore
// narrowed for non-administrators here as well.
Awaitable<Dict> Frontdesk::get_lab_tile(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict tile = co_await get_lab_info(session, lab_id, user_id);
  tile["topology"] = core_controller->get_simplified_lab(*lab);
  co_return tile;
}

// Administrators get the lab's groups in full; for others the list is cut down to the groups they
// belong to, so a member does not learn from it which other groups share the lab. The narrowing
// works on the record built for this reply.
Awaitable<Dict> Frontdesk::get_lab_info(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  auto* roles = _user_role_manager();
  co_await roles->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict info = core_controller->extract_lab_info(*lab);
  const bool admin = co_await roles->is_admin(session, user_id);
  if (!admin) {
    Dict narrowed = co_await user_groups_with_access(session, user_id, std::move(info["groups"]));
    info["groups"] = std::move(narrowed);
  }
  co_return info;
}

Awaitable<Dict> Frontdesk::get_lab_topology(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                            std::optional<bool> exclude_configurations) {
  co_return (co_await copy_lab_topology(session, std::move(lab_id), std::move(user_id), exclude_configurations)).dict();
}

Awaitable<oc::controller::LabTopologyCopy> Frontdesk::copy_lab_topology(Session& session, std::string lab_id,
                                                                        std::optional<std::string> user_id,
                                                                        std::optional<bool> exclude_configurations) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  labs_log().debug("Getting topology of lab %s", lab_id);
  co_return core_controller->copy_lab_as_dict(session, lab_id, exclude_configurations);
}

// Filters group records down to those whose id is among the user's own groups, keeping their
// order. For groups g1, g2, g3 and a user in g3 and g1, the reply holds g1 and g3. A record
// without a text id is dropped, and something other than a list gives an empty list.
Awaitable<Dict> Frontdesk::user_groups_with_access(Session& session, std::optional<std::string> user_id,
                                                   Dict groups) {
  const std::string own_id = user_id.value_or(std::string());
  // Passing the same id as target and as acting user makes user_groups ask for GET_OWN_INFO. A
  // refusal there fails this call too.
  Dict own_groups = co_await user_groups(session, own_id, user_id);
  std::unordered_set<std::string> member_of;
  for (const auto& g : own_groups) {
    if (g.is_string()) member_of.insert(g.get<std::string>());
  }
  Dict out = Dict::array();
  if (!groups.is_array()) co_return out;
  for (auto& entry : groups) {
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && member_of.contains(id->get_ref<const std::string&>()))
      out.push_back(std::move(entry));
  }
  co_return out;
}

// Checks the requested groups and rewrites them in place, from records to pairs of id and flag:
// {"id": "g1", "permission": "read_write"} becomes ["g1", true]. Without a groups key nothing is
// checked or changed, so an update that leaves sharing alone needs no MODIFY_GROUPS.
Awaitable<void> Frontdesk::_parse_group_data(Session& session, std::optional<std::string> user_id, Dict& data,
                                             std::optional<std::string> lab_id) {
  auto it = data.find("groups");
  if (it == data.end()) co_return;
  if (!it->is_array()) throw oc::common::TypeError("groups: expected a list");
  auto* roles = _user_role_manager();
  // Changing a lab's sharing at all, even to nothing, is a right on that lab.
  if (lab_id) co_await roles->check_lab_permission(session, user_id, *lab_id, LabRoles::MODIFY_GROUPS);
  const Dict permission_map = lab_group_permission_map();
  // The pairs are collected apart from data and stored after the last entry has passed, so a
  // refused entry leaves the request as it came and the iterator stays valid through the loop.
  Dict pairs = Dict::array();
  for (const auto& entry : *it) {
    if (!entry.is_object()) throw oc::common::TypeError("groups: expected a list of {\"id\", \"permission\"}");
    const std::string group_id = labs_text_field(entry, "id");
    const std::string permission = labs_text_field(entry, "permission");
    // Sharing with a group: its members and administrators (the role manager's rule).
    co_await roles->check_group_management_permissions(session, user_id, group_id,
                                                       GroupManagementRoles::GROUP_MEMBER);
    if (session.get<oc::models::Group>(group_id) == nullptr) throw sa::GroupNotFound(group_id);
    auto flag = permission_map.find(permission);
    if (flag == permission_map.end()) throw oc::common::KeyError("permission: " + permission);
    pairs.push_back(Dict::array({group_id, flag->get<bool>()}));
  }
  data["groups"] = std::move(pairs);
}

// The title argument is a fallback: a title in data wins, so title "A" with data title "B" creates
// "B". The owner defaults to the acting user. The CREATE right is asked for without a lab id, as
// there is no lab yet.
Awaitable<Dict> Frontdesk::create_new_lab(Session& session, std::string title, std::optional<std::string> user_id,
                                          Dict data) {
  auto* roles = _user_role_manager();
  co_await roles->check_lab_permission(session, user_id, std::nullopt, LabRoles::CREATE);
  if (!data.is_object()) throw oc::common::TypeError("lab data: expected a map");
  for (const auto& [key, _] : data.items()) {
    if (!labs_request_key(key)) throw oc::common::KeyError(key);
  }
  // No lab id is passed, so the MODIFY_GROUPS check is skipped for a lab still to be made; the
  // right on the named groups is checked all the same.
  co_await _parse_group_data(session, user_id, data);
  if (data.contains("owner")) {
    const std::string owner = labs_text_field(data, "owner");
    // Only an administrator makes a lab for somebody else.
    if (owner != user_id.value_or(std::string())) {
      const bool admin = co_await roles->is_admin(session, user_id);
      if (!admin) throw sa::InvalidUserRole("owner: only administrators create labs owned by another user");
      if (session.get<oc::models::BuiltinUser>(owner) == nullptr) throw sa::UserNotFound(owner);
    }
  } else {
    data["owner"] = user_id.value_or(std::string());
  }
  if (!data.contains("title")) data["title"] = std::move(title);
  // Called for its check alone: a title taken from data may be of another type, and has to be
  // refused before create_lab receives the map.
  labs_text_field(data, "title");
  // create_lab commits the new lab, its groups and its tracker together.
  auto lab = core_controller->create_lab(session, std::move(data));
  session.expire(*lab, {"groups_assoc"});
  co_return core_controller->extract_lab_info(*lab);
}

Awaitable<Dict> Frontdesk::get_simulation_stats(Session& session, std::string lab_id,
                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  co_return core_controller->get_lab_simulation_stats(session, lab_id);
}

Awaitable<Dict> Frontdesk::get_lab_element_state(Session& session, std::string lab_id,
                                                 std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  co_return core_controller->get_lab_element_state(session, lab_id);
}

Awaitable<std::string> Frontdesk::get_lab_state(Session& session, std::string lab_id,
                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  co_return core_controller->get_lab_state(*lab);
}

// MODIFY covers the update as such; groups in data need MODIFY_GROUPS as well, and an owner needs
// the caller to be the current owner or an administrator. These checks are done before the
// controller changes the lab, so a refusal here leaves it as it was.
Awaitable<Dict> Frontdesk::update_lab(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                      Dict data) {
  auto* roles = _user_role_manager();
  // The rights check comes first, so that a lab of someone else's answers as one that does not exist.
  co_await roles->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  auto lab = lab_utils::get_lab(session, lab_id);
  if (!data.is_object()) throw oc::common::TypeError("lab data: expected a map");
  co_await _parse_group_data(session, user_id, data, lab_id);
  // MODIFY is held by read-write members too: handing the lab over, or taking it, is left to
  // its current owner and to administrators.
  if (data.contains("owner") && lab->owner_id() != user_id.value_or(std::string())) {
    const bool admin = co_await roles->is_admin(session, user_id);
    if (!admin) throw sa::InvalidUserRole("owner: only the lab's owner or an administrator changes it");
  }
  // The local holds on to the user object while its raw pointer is passed on; the pointer is null
  // when no user is given or the id has no stored user.
  auto acting = user_id ? session.get<oc::models::BuiltinUser>(*user_id) : nullptr;
  core_controller->update_lab(session, *lab, acting.get(), data);
  session.expire(*lab, {"groups_assoc"});
  Dict info = core_controller->extract_lab_info(*lab);
  const bool admin = co_await roles->is_admin(session, user_id);
  if (!admin) {
    Dict narrowed = co_await user_groups_with_access(session, user_id, std::move(info["groups"]));
    info["groups"] = std::move(narrowed);
  }
  co_return info;
}

// Starting and stopping need SIMULATE, while wiping and bootstrapping need MODIFY. The user id
// goes on to the controller here, unlike in stop_lab.
Awaitable<void> Frontdesk::allocate_and_start_lab(Session& session, std::string lab_id,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE);
  labs_log().debug("Starting lab %s", lab_id);
  co_await core_controller->start_lab(session, lab_id, user_id);
}

Awaitable<void> Frontdesk::stop_lab(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE);
  co_await core_controller->stop_lab(session, lab_id);
}

Awaitable<void> Frontdesk::wipe_lab(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  labs_log().debug("Wiping lab %s", lab_id);
  co_await core_controller->wipe_lab(session, lab_id);
}

Awaitable<void> Frontdesk::bootstrap_lab(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  // A plain call without co_await, unlike start, stop and wipe, so this coroutine does not suspend
  // here.
  core_controller->bootstrap_lab(session, lab_id);
}

Awaitable<void> Frontdesk::remove_lab(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::DELETE);
  // Runs before the removal, while the lab is still there: if it throws, the controller is not
  // asked to remove the lab.
  co_await central_admin_manager->update_lab_users(session, lab_id);
  co_await core_controller->remove_lab(session, lab_id);
}

}  // namespace frontdesk
