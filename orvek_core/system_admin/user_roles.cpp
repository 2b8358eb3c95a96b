/*
 * Decides whether a user may carry out an operation, reading accounts, labs and groups through the
 * caller's session and changing none of them. A check that grants simply returns; one that refuses
 * throws, so callers must await it before they act. For lab rights, the user's standing towards
 * the lab is first reduced to one LabRelation, and a pure function then says whether that relation
 * holds the wanted role. The other role checks let administrators through and then name the few
 * roles open to everyone else. Synchronous helpers carry the shared decisions for code that is not
 * a coroutine.
 */
#include "orvek_core/system_admin/user_roles.h"

#include <algorithm>

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

// The text ends up in refusal messages. The views point at string literals, so they stay valid for
// the whole run. As in the overloads below, the switch has no default, which lets a compiler warn
// when an enumerator is added without a text.
std::string_view to_text(LabRoles r) noexcept {
  switch (r) {
    case LabRoles::ACCESS: return "ACCESS";
    case LabRoles::MODIFY: return "MODIFY";
    case LabRoles::SIMULATE: return "SIMULATE";
    case LabRoles::CONSOLE: return "CONSOLE";
    case LabRoles::VNC: return "VNC";
    case LabRoles::CAPTURE: return "CAPTURE";
    case LabRoles::DELETE: return "DELETE";
    case LabRoles::MODIFY_GROUPS: return "MODIFY_GROUPS";
    case LabRoles::CREATE: return "CREATE";
    case LabRoles::SAMPLE_LABS: return "SAMPLE_LABS";
  }
  // Reached only by a value outside the named enumerators, such as one made by a cast.
  return "?";
}

std::string_view to_text(SystemRoles r) noexcept {
  switch (r) {
    case SystemRoles::ACCESS: return "ACCESS";
    case SystemRoles::AUTH_CONFIG: return "AUTH_CONFIG";
    case SystemRoles::WEB_SESSION_TIMEOUT: return "WEB_SESSION_TIMEOUT";
    case SystemRoles::TELEMETRY_CONFIG: return "TELEMETRY_CONFIG";
    case SystemRoles::MAINTENANCE_CONFIG: return "MAINTENANCE_CONFIG";
    case SystemRoles::STATISTICS: return "STATISTICS";
    case SystemRoles::DIAGNOSTICS: return "DIAGNOSTICS";
    case SystemRoles::TELEMETRY_DATA: return "TELEMETRY_DATA";
    case SystemRoles::SYSTEM_EXPORT: return "SYSTEM_EXPORT";
    case SystemRoles::FEEDBACK: return "FEEDBACK";
    case SystemRoles::EXTERNAL_CONNECTOR: return "EXTERNAL_CONNECTOR";
    case SystemRoles::RESOURCE_POOL: return "RESOURCE_POOL";
    case SystemRoles::SYSTEM_NOTICE: return "SYSTEM_NOTICE";
  }
  return "?";
}

std::string_view to_text(UserManagementRoles r) noexcept {
  switch (r) {
    case UserManagementRoles::CREATE: return "CREATE";
    case UserManagementRoles::DELETE: return "DELETE";
    case UserManagementRoles::CHANGE_OWN_PASSWORD: return "CHANGE_OWN_PASSWORD";
    case UserManagementRoles::CHANGE_OTHER_PASSWORD: return "CHANGE_OTHER_PASSWORD";
    case UserManagementRoles::CHANGE_USER_ROLE: return "CHANGE_USER_ROLE";
    case UserManagementRoles::CHANGE_USERNAME: return "CHANGE_USERNAME";
    case UserManagementRoles::CHANGE_RESOURCE_POOL: return "CHANGE_RESOURCE_POOL";
    case UserManagementRoles::GET_OWN_INFO: return "GET_OWN_INFO";
    case UserManagementRoles::GET_OTHER_INFO: return "GET_OTHER_INFO";
  }
  return "?";
}

std::string_view to_text(GroupManagementRoles r) noexcept {
  switch (r) {
    case GroupManagementRoles::CREATE: return "CREATE";
    case GroupManagementRoles::UPDATE: return "UPDATE";
    case GroupManagementRoles::DELETE: return "DELETE";
    case GroupManagementRoles::GROUP_MEMBER: return "GROUP_MEMBER";
  }
  return "?";
}

std::string_view to_text(NodeDefinitionRoles r) noexcept {
  switch (r) {
    case NodeDefinitionRoles::ACCESS: return "ACCESS";
    case NodeDefinitionRoles::CREATE: return "CREATE";
    case NodeDefinitionRoles::MODIFY: return "MODIFY";
    case NodeDefinitionRoles::DELETE: return "DELETE";
  }
  return "?";
}

// Unlike the role texts, these are not the enumerator names: kGroupReadWrite becomes "group
// read_write".
std::string_view to_text(LabRelation r) noexcept {
  switch (r) {
    case LabRelation::kAdministrator: return "administrator";
    case LabRelation::kOwner: return "owner";
    case LabRelation::kGroupReadWrite: return "group read_write";
    case LabRelation::kGroupReadOnly: return "group read_only";
    case LabRelation::kNone: return "none";
  }
  return "?";
}

// Looks at the two values alone, without a session, so the caller must have worked out the
// relation first.
bool lab_role_granted(LabRelation relation, LabRoles role) noexcept {
  switch (relation) {
    case LabRelation::kAdministrator:
    case LabRelation::kOwner:
      return true;
    case LabRelation::kGroupReadWrite:
      switch (role) {
        case LabRoles::ACCESS:
        case LabRoles::MODIFY:
        case LabRoles::SIMULATE:
        case LabRoles::CONSOLE:
        case LabRoles::VNC:
        case LabRoles::CAPTURE:
          return true;
        // DELETE, MODIFY_GROUPS, CREATE and SAMPLE_LABS end here. A role added to the enum later
        // is also refused to groups until it is listed above.
        default:
          return false;
      }
    case LabRelation::kGroupReadOnly:
      return role == LabRoles::ACCESS;
    case LabRelation::kNone:
      return false;
  }
  return false;
}

namespace {

// A missing or unknown acting user is a refusal, not a UserNotFound; that error is kept for the
// accounts an operation is aimed at. Callers can use the result without a null test.
std::shared_ptr<m::BuiltinUser> acting_user(Session& session, const std::optional<std::string>& user_id) {
  if (!user_id) throw InvalidUserRole("no acting user");
  auto user = session.get<m::BuiltinUser>(*user_id);
  if (!user) throw InvalidUserRole("unknown user " + *user_id);
  return user;
}

// Walks the user's own memberships and compares group ids, so the group itself need not be loaded.
bool is_member(const m::BuiltinUser& user, const std::string& group_id) {
  for (const auto& mem : user.memberships()) {
    if (mem->group_id() == group_id) return true;
  }
  return false;
}

// Being noreturn, it lets callers go on to dereference what they have just tested without an else
// branch. For "lab" and "MODIFY" the message reads "User does not have lab role MODIFY".
[[noreturn]] void refuse(std::string_view what, std::string_view role) {
  throw InvalidUserRole("User does not have " + std::string(what) + " role " + std::string(role));
}

// The element must exist and belong to the lab; otherwise its own not-found error naming the id.
void check_element(Session& session, const std::string& lab_id, const LabElement& e) {
  // A missing row and a row of another lab both give false, so the caller gets the same not-found
  // error for either. The parameter is auto because each kind loads a different model type.
  auto belongs = [&](auto row) { return row && row->lab_id() == lab_id; };
  if (e.kind == "node_id") {
    if (!belongs(session.get<m::Node>(e.id))) throw common::NodeNotFound(e.id);
  } else if (e.kind == "interface_id" || e.kind == "interface_id2") {
    if (!belongs(session.get<m::Interface>(e.id))) throw common::InterfaceNotFound(e.id);
  } else if (e.kind == "link_id") {
    if (!belongs(session.get<m::Link>(e.id))) throw common::LinkNotFound(e.id);
  } else if (e.kind == "annotation_id") {
    if (!belongs(session.get<m::Annotation>(e.id))) throw common::AnnotationNotFound(e.id);
  } else if (e.kind == "smart_annotation_id") {
    if (!belongs(session.get<m::SmartAnnotation>(e.id))) throw common::SmartAnnotationNotFound(e.id);
  } else {
    // An unknown keyword is a mistake in the calling code, so it is reported as a TypeError and
    // not as a refusal or a missing element.
    throw common::TypeError("unknown element keyword " + e.kind);
  }
}

}  // namespace

// Tests run from the strongest relation down, so an administrator who also owns the lab counts as
// administrator. Ownership is decided by address: the user passed in must be the very object the
// lab points to, not a copy. A lab with a null owner matches nobody.
LabRelation UserRoleManager::relation(const m::BuiltinUser& user, const m::Lab& lab) {
  if (user.admin()) return LabRelation::kAdministrator;
  if (lab.owner() == &user) return LabRelation::kOwner;
  LabRelation best = LabRelation::kNone;
  for (const auto& assoc : lab.groups_assoc()) {
    if (!assoc->group() || !is_member(user, assoc->group_id())) continue;
    // Nothing below ownership beats write, so the search can stop here, while a read-only share is
    // only remembered. A user in G1 with read and G2 with write gets kGroupReadOnly from G1, then
    // returns kGroupReadWrite at G2.
    if (assoc->write()) return LabRelation::kGroupReadWrite;
    best = LabRelation::kGroupReadOnly;
  }
  return best;
}

// Answers false for an absent or unknown user where acting_user would throw, so it suits questions
// and not checks.
bool UserRoleManager::admin_now(Session& session, const std::optional<std::string>& user_id) {
  if (!user_id) return false;
  auto user = session.get<m::BuiltinUser>(*user_id);
  return user && user->admin();
}

Awaitable<void> UserRoleManager::check_lab_permission(Session& session, std::optional<std::string> user_id,
                                                      std::optional<std::string> lab_id, LabRoles role,
                                                      std::optional<LabElement> element) {
  auto user = acting_user(session, user_id);
  // These two roles concern no existing lab, so a known user is enough; a lab id or element passed
  // along is ignored.
  if (role == LabRoles::CREATE || role == LabRoles::SAMPLE_LABS) co_return;
  // For the remaining roles a missing lab id is refused even to an administrator.
  if (!lab_id) refuse("lab", to_text(role));
  auto lab = session.get<m::Lab>(*lab_id);
  if (!lab) {
    // An administrator may learn that the lab does not exist; anyone else is refused alike for
    // labs that exist and labs that do not.
    if (user->admin()) throw common::LabNotFound(*lab_id);
    refuse("lab", to_text(role));
  }
  if (!lab_role_granted(relation(*user, *lab), role)) refuse("lab", to_text(role));
  // The element is looked up only after the right is granted, so a user without it is refused
  // before learning whether the element exists.
  if (element) check_element(session, *lab_id, *element);
}

Awaitable<void> UserRoleManager::check_system_permissions(Session& session, std::optional<std::string> user_id,
                                                          SystemRoles role) {
  auto user = acting_user(session, user_id);
  if (user->admin()) co_return;
  if (role == SystemRoles::ACCESS || role == SystemRoles::STATISTICS || role == SystemRoles::FEEDBACK) co_return;
  refuse("system", to_text(role));
}

Awaitable<void> UserRoleManager::check_user_management_permissions(Session& session,
                                                                   std::optional<std::string> user_id,
                                                                   UserManagementRoles role) {
  auto user = acting_user(session, user_id);
  if (user->admin()) co_return;
  // No target account is passed in, so the caller must compare the ids and choose between the OWN
  // and OTHER roles itself.
  if (role == UserManagementRoles::GET_OWN_INFO || role == UserManagementRoles::CHANGE_OWN_PASSWORD) co_return;
  refuse("user management", to_text(role));
}

Awaitable<void> UserRoleManager::check_group_management_permissions(Session& session,
                                                                    std::optional<std::string> user_id,
                                                                    std::string group, GroupManagementRoles role) {
  auto user = acting_user(session, user_id);
  if (user->admin()) co_return;
  // The group argument is compared as an id, and only for GROUP_MEMBER. The name passed for CREATE
  // is therefore never looked up.
  if (role == GroupManagementRoles::GROUP_MEMBER && is_member(*user, group)) co_return;
  refuse("group management", to_text(role));
}

Awaitable<void> UserRoleManager::check_node_definition_role(Session& session, std::optional<std::string> user_id,
                                                            NodeDefinitionRoles role) {
  auto user = acting_user(session, user_id);
  if (user->admin() || role == NodeDefinitionRoles::ACCESS) co_return;
  refuse("node definition", to_text(role));
}

// Covers only the limits on who can be removed. Whether the acting user holds the DELETE right is
// not tested here and needs check_user_management_permissions as well.
Awaitable<void> UserRoleManager::check_can_delete_user(Session& session, std::string user_id_to_remove,
                                                       std::optional<std::string> user_id) {
  if (user_id && *user_id == user_id_to_remove) throw InvalidUserRole("Users cannot delete themselves");
  auto target = session.get<m::BuiltinUser>(user_id_to_remove);
  if (!target) throw UserNotFound(user_id_to_remove);
  if (target->admin()) {
    // Administrators are counted only when the target is one. With two of them the deletion passes
    // and leaves one; with one it is refused.
    auto admins = session.filter<m::BuiltinUser>([](const m::BuiltinUser& u) { return u.admin(); });
    if (admins.size() <= 1) throw InvalidUserRole("The last administrator cannot be deleted");
  }
  co_return;
}

// Compares the ids only, so an absent acting user passes and the right to change roles has to be
// checked separately.
void UserRoleManager::check_can_update_roles(const std::string& user_id_to_change,
                                             const std::optional<std::string>& user_id) {
  if (user_id && *user_id == user_id_to_change) throw InvalidUserRole("Users cannot change their own role");
}

Awaitable<void> UserRoleManager::check_can_change_lab_owner(Session& session, std::optional<std::string> user_id,
                                                            std::string lab_id, std::string new_owner_id) {
  auto user = acting_user(session, user_id);
  auto lab = session.get<m::Lab>(lab_id);
  if (!lab) {
    if (user->admin()) throw common::LabNotFound(lab_id);
    // Changing the owner has no LabRoles member, so the text is given directly and the relation is
    // tested below in place of a role.
    refuse("lab", "CHANGE_OWNER");
  }
  auto rel = relation(*user, *lab);
  if (rel != LabRelation::kAdministrator && rel != LabRelation::kOwner) refuse("lab", "CHANGE_OWNER");
  // The new owner is looked up last, so a user who may not hand over the lab is refused whether or
  // not that account exists.
  if (!session.get<m::BuiltinUser>(new_owner_id)) throw UserNotFound(new_owner_id);
  co_return;
}

Awaitable<void> UserRoleManager::check_can_share_lab_with_group(Session& session, std::optional<std::string> user_id,
                                                                std::string lab_id, std::string group_id) {
  co_await check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY_GROUPS);
  // The lab check throws for an absent or unknown user, which is why the id and the user are
  // dereferenced here without a test.
  auto user = session.get<m::BuiltinUser>(*user_id);
  if (!session.get<m::Group>(group_id)) {
    // Only an administrator is told that the group does not exist. Others get the same refusal as
    // for a group they do not belong to, so group ids are not revealed.
    if (user->admin()) throw GroupNotFound(group_id);
    refuse("group", "GROUP_MEMBER");
  }
  check_share_with_group(*user, *session.get<m::Group>(group_id));
}

void UserRoleManager::check_share_with_group(const m::BuiltinUser& user, const m::Group& group) {
  if (!user.admin() && !is_member(user, group.id())) refuse("group", "GROUP_MEMBER");
}

Awaitable<std::shared_ptr<m::BuiltinUser>> SysadminDriver::get_user(Session& session, std::string user_id) {
  auto user = session.get<m::BuiltinUser>(user_id);
  if (!user) throw UserNotFound(user_id);
  co_return user;
}

Awaitable<std::shared_ptr<m::Group>> SysadminDriver::get_group(Session& session, std::string group_id) {
  auto group = session.get<m::Group>(group_id);
  if (!group) throw GroupNotFound(group_id);
  co_return group;
}

Awaitable<bool> UserRoleManager::is_admin(Session& session, std::optional<std::string> user_id) {
  co_return admin_now(session, user_id);
}

// An absent or unknown user gets an empty set, not an error. The set also merges repeats: a lab
// that is owned and shared through two groups appears once.
Awaitable<std::unordered_set<std::string>> UserRoleManager::user_labs_with_access(Session& session,
                                                                                 std::optional<std::string> user_id) {
  std::unordered_set<std::string> out;
  if (!user_id) co_return out;
  auto user = session.get<m::BuiltinUser>(*user_id);
  if (!user) co_return out;
  if (user->admin()) {
    for (const auto& lab : session.all<m::Lab>()) out.insert(lab->id());
    co_return out;
  }
  // Owned labs are taken only if the session sees them. For shares below, the session is asked
  // about the association, not the lab.
  for (const auto& lab : user->labs()) {
    if (session.sees(*lab)) out.insert(lab->id());
  }
  for (const auto& mem : user->memberships()) {
    if (!mem->group()) continue;
    // The write flag plays no part, because a read-only share already grants ACCESS.
    for (const auto& assoc : mem->group()->lab_associations()) {
      if (assoc->lab() && session.sees(*assoc)) out.insert(assoc->lab_id());
    }
  }
  co_return out;
}

}  // namespace orvek_core::system_admin
