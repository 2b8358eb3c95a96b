#pragma once
// The user role manager: every right of every Frontdesk operation is decided here, from one
// table of rules (below), so no caller keeps a copy of its own.
//
// Rules:
//   administrator      every right, on every lab and group.
//   lab owner          every LabRoles member on the lab; may hand the lab to another user.
//   group "read_write" ACCESS, MODIFY, SIMULATE, CONSOLE, VNC, CAPTURE on the labs shared with the group.
//   group "read_only"  ACCESS on the labs shared with the group.
//   DELETE, MODIFY_GROUPS of a lab: owner and administrators only.
//   any user           LabRoles CREATE and SAMPLE_LABS (no lab); SystemRoles ACCESS, STATISTICS,
//                      FEEDBACK; NodeDefinitionRoles ACCESS; UserManagementRoles GET_OWN_INFO,
//                      CHANGE_OWN_PASSWORD; GroupManagementRoles GROUP_MEMBER on the user's groups.
//   everything else    administrators only.
// Sharing a lab with a group: administrators, or a user holding MODIFY_GROUPS on the lab who belongs
// to that group. Changing a lab's owner: the owner and administrators.
//
// A refusal raises InvalidUserRole (403). A lab id that names no lab is refused like a lab without
// the right for a non-administrator (so lab ids do not leak), and is LabNotFound (404) for an
// administrator. An element named with the lab check must belong to that lab, else its not-found
// error names the id.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::system_admin {

using common::Awaitable;
using db::Session;

class InvalidUserRole : public common::PermissionDenied {
 public:
  explicit InvalidUserRole(std::string message) : PermissionDenied({common::PyArg::string(std::move(message))}) {}
  std::string_view name() const noexcept override { return "InvalidUserRole"; }
};

enum class LabRoles { ACCESS, MODIFY, SIMULATE, CONSOLE, VNC, CAPTURE, DELETE, MODIFY_GROUPS, CREATE, SAMPLE_LABS };
enum class SystemRoles {
  ACCESS,
  AUTH_CONFIG,
  WEB_SESSION_TIMEOUT,
  TELEMETRY_CONFIG,
  MAINTENANCE_CONFIG,
  STATISTICS,
  DIAGNOSTICS,
  TELEMETRY_DATA,
  SYSTEM_EXPORT,
  FEEDBACK,
  EXTERNAL_CONNECTOR,
  RESOURCE_POOL,
  SYSTEM_NOTICE,
};
enum class UserManagementRoles {
  CREATE,
  DELETE,
  CHANGE_OWN_PASSWORD,
  CHANGE_OTHER_PASSWORD,
  CHANGE_USER_ROLE,
  CHANGE_USERNAME,
  CHANGE_RESOURCE_POOL,
  GET_OWN_INFO,
  GET_OTHER_INFO,
};
enum class GroupManagementRoles { CREATE, UPDATE, DELETE, GROUP_MEMBER };
enum class NodeDefinitionRoles { ACCESS, CREATE, MODIFY, DELETE };

std::string_view to_text(LabRoles r) noexcept;
std::string_view to_text(SystemRoles r) noexcept;
std::string_view to_text(UserManagementRoles r) noexcept;
std::string_view to_text(GroupManagementRoles r) noexcept;
std::string_view to_text(NodeDefinitionRoles r) noexcept;

// How a user stands to a lab, strongest first.
enum class LabRelation { kAdministrator, kOwner, kGroupReadWrite, kGroupReadOnly, kNone };
std::string_view to_text(LabRelation r) noexcept;
// The rules of the table above for lab rights: whether `relation` holds `role`.
bool lab_role_granted(LabRelation relation, LabRoles role) noexcept;

// An element named with a lab check; `kind` is the keyword: node_id, interface_id,
// interface_id2, link_id, annotation_id or smart_annotation_id.
struct LabElement {
  std::string kind;
  std::string id;
};

// Account and group records for the operations that act on them (lab sharing, resource pools);
// no right is checked here.
class SysadminDriver {
 public:
  // UserNotFound naming the id.
  Awaitable<std::shared_ptr<models::BuiltinUser>> get_user(Session& session, std::string user_id);
  // GroupNotFound naming the id.
  Awaitable<std::shared_ptr<models::Group>> get_group(Session& session, std::string group_id);
};

// The checks are virtual so that tests can record which checks an operation makes, in order.
class UserRoleManager {
 public:
  virtual ~UserRoleManager() = default;

  SysadminDriver sysadmin_driver;

  // Returns when granted; InvalidUserRole otherwise. `lab_id` absent only for CREATE and SAMPLE_LABS.
  virtual Awaitable<void> check_lab_permission(Session& session, std::optional<std::string> user_id,
                                       std::optional<std::string> lab_id, LabRoles role,
                                       std::optional<LabElement> element = std::nullopt);
  virtual Awaitable<void> check_system_permissions(Session& session, std::optional<std::string> user_id, SystemRoles role);
  virtual Awaitable<void> check_user_management_permissions(Session& session, std::optional<std::string> user_id,
                                                    UserManagementRoles role);
  // `group`: a group id or, for CREATE, the name of the group to be made.
  virtual Awaitable<void> check_group_management_permissions(Session& session, std::optional<std::string> user_id,
                                                     std::string group, GroupManagementRoles role);
  virtual Awaitable<void> check_node_definition_role(Session& session, std::optional<std::string> user_id,
                                             NodeDefinitionRoles role);
  // Refuses removing oneself and the last administrator; UserNotFound for an unknown account.
  virtual Awaitable<void> check_can_delete_user(Session& session, std::string user_id_to_remove,
                                        std::optional<std::string> user_id);
  // Refuses changing one's own administrator flag.
  virtual void check_can_update_roles(const std::string& user_id_to_change, const std::optional<std::string>& user_id);
  // Changing a lab's owner: the owner (to any existing user) and administrators.
  Awaitable<void> check_can_change_lab_owner(Session& session, std::optional<std::string> user_id,
                                             std::string lab_id, std::string new_owner_id);
  // The group half of sharing, for plain callers: administrators may name any group, anyone
  // else only a group they belong to (InvalidUserRole).
  static void check_share_with_group(const models::BuiltinUser& user, const models::Group& group);
  // Sharing a lab with a group: administrators, or a member of the group holding MODIFY_GROUPS.
  Awaitable<void> check_can_share_lab_with_group(Session& session, std::optional<std::string> user_id,
                                                 std::string lab_id, std::string group_id);
  virtual Awaitable<bool> is_admin(Session& session, std::optional<std::string> user_id);
  // The ids of the labs the user may access (owned or shared with one of the user's groups;
  // every lab for an administrator).
  virtual Awaitable<std::unordered_set<std::string>> user_labs_with_access(Session& session, std::optional<std::string> user_id);

  // Synchronous forms of the above, for code that is not a coroutine.
  static LabRelation relation(const models::BuiltinUser& user, const models::Lab& lab);
  static bool admin_now(Session& session, const std::optional<std::string>& user_id);
};

}  // namespace orvek_core::system_admin
