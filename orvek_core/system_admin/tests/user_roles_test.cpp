/*
 * Asks the role manager about a fixed set of users and compares its answers with tables and single
 * cases. The owner holds lab A, the reader and the writer reach it through their groups, other
 * owns lab B, and the administrator passes the rights checks for both. A refusal is the exception
 * InvalidUserRole, which small helpers turn into false; a missing row is a different exception and
 * passes through them. The checks read through the fixture's session, so rows a test adds there
 * count in the next check. One test adds a second session to show when a new lab becomes visible.
 */
#include <gtest/gtest.h>

#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

using namespace orvek_core::system_admin;
using namespace orvek_core::system_admin::testing;
namespace common = orvek_core::common;

class RolesTest : public ::testing::Test {
 protected:
  orvek_core::db::testing::TempDir dir;
  orvek_core::db::DbHandler db{dir.file("controller.db")};
  orvek_core::db::Session session = db.db_session_cls()();
  Principals p = make_principals(session);
  UserRoleManager roles;

  // Just InvalidUserRole counts as a refusal. A lab that is not found throws another type, which
  // leaves this helper and fails the test instead of reading as false.
  bool lab_ok(const std::shared_ptr<m::BuiltinUser>& u, const std::string& lab_id, LabRoles role) {
    try {
      run(roles.check_lab_permission(session, u->id(), lab_id, role));
      return true;
    } catch (const InvalidUserRole&) {
      return false;
    }
  }
};

TEST_F(RolesTest, LabRightsByPrincipalAndRole) {
  // Expected grants on lab A, per role: owner, reader, writer, other, admin.
  struct Row {
    LabRoles role;
    bool owner, reader, writer, other, admin;
  };
  // Read by column, the reader has ACCESS alone, and the writer has all but DELETE and
  // MODIFY_GROUPS, which stay with the owner and the administrator. So write access to a shared
  // lab gives no right to remove it or to share it on.
  const Row rows[] = {
      {LabRoles::ACCESS, true, true, true, false, true},
      {LabRoles::MODIFY, true, false, true, false, true},
      {LabRoles::SIMULATE, true, false, true, false, true},
      {LabRoles::CONSOLE, true, false, true, false, true},
      {LabRoles::VNC, true, false, true, false, true},
      {LabRoles::CAPTURE, true, false, true, false, true},
      {LabRoles::DELETE, true, false, false, false, true},
      {LabRoles::MODIFY_GROUPS, true, false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(to_text(r.role)));
    EXPECT_EQ(lab_ok(p.owner, p.lab_a->id(), r.role), r.owner);
    EXPECT_EQ(lab_ok(p.reader, p.lab_a->id(), r.role), r.reader);
    EXPECT_EQ(lab_ok(p.writer, p.lab_a->id(), r.role), r.writer);
    EXPECT_EQ(lab_ok(p.other, p.lab_a->id(), r.role), r.other);
    EXPECT_EQ(lab_ok(p.admin, p.lab_a->id(), r.role), r.admin);
    // Lab B is shared with no group: only its owner (other) and the administrator.
    EXPECT_FALSE(lab_ok(p.reader, p.lab_b->id(), r.role));
    EXPECT_FALSE(lab_ok(p.writer, p.lab_b->id(), r.role));
    EXPECT_FALSE(lab_ok(p.owner, p.lab_b->id(), r.role));
    EXPECT_TRUE(lab_ok(p.other, p.lab_b->id(), r.role));
  }
  // Without a lab: everybody may create and see samples.
  for (auto role : {LabRoles::CREATE, LabRoles::SAMPLE_LABS})
    EXPECT_NO_THROW(run(roles.check_lab_permission(session, p.reader->id(), std::nullopt, role)));
  // A user that is no longer there, or none at all, holds nothing.
  EXPECT_THROW(run(roles.check_lab_permission(session, std::nullopt, p.lab_a->id(), LabRoles::ACCESS)), InvalidUserRole);
  EXPECT_THROW(run(roles.check_lab_permission(session, "00000000-0000-4000-8000-000000000001", p.lab_a->id(),
                                              LabRoles::ACCESS)),
               InvalidUserRole);
}

TEST_F(RolesTest, UnknownLabIsRefusedForUsersAndNotFoundForAdministrators) {
  const std::string nolab = "00000000-0000-4000-8000-00000000abcd";
  // An ordinary user gets the same exception type for a lab that does not exist as for one that is
  // closed to them, so the type does not tell which ids are in use. The administrator passes the
  // rights check and so reaches the lookup that reports the missing lab.
  EXPECT_THROW(run(roles.check_lab_permission(session, p.owner->id(), nolab, LabRoles::ACCESS)), InvalidUserRole);
  EXPECT_THROW(run(roles.check_lab_permission(session, p.admin->id(), nolab, LabRoles::ACCESS)), common::LabNotFound);
}

TEST_F(RolesTest, ElementMustBelongToTheNamedLab) {
  struct Case {
    std::string kind, id;
    bool ok;
  };
  const std::string none = "00000000-0000-4000-8000-0000000000ff";
  // The names ending in _a lie in lab A and those ending in _b outside it; none is an id without a
  // row. Belonging elsewhere and not existing end in the same kind of error.
  const Case cases[] = {
      {"node_id", p.node_a->id(), true},        {"node_id", p.node_b->id(), false},
      {"node_id", none, false},                 {"interface_id", p.iface_a->id(), true},
      {"interface_id2", p.iface_b->id(), false}, {"link_id", p.link_a->id(), true},
      {"link_id", p.link_b->id(), false},       {"annotation_id", p.note_b->id(), false},
      {"smart_annotation_id", none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id);
    auto call = [&] {
      // Asked as the administrator, who is not refused for rights on lab A, so the outcome depends
      // on the element alone.
      run(roles.check_lab_permission(session, p.admin->id(), p.lab_a->id(), LabRoles::ACCESS, LabElement{c.kind, c.id}));
    };
    if (c.ok) {
      EXPECT_NO_THROW(call());
    } else {
      try {
        call();
        ADD_FAILURE() << "granted";
      } catch (const common::NotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find(c.id), std::string::npos) << e.what();
      }
    }
  }
  // The right is decided before the element: a stranger learns nothing about the element.
  EXPECT_THROW(run(roles.check_lab_permission(session, p.reader->id(), p.lab_b->id(), LabRoles::ACCESS,
                                              LabElement{"node_id", none})),
               InvalidUserRole);
}

TEST_F(RolesTest, SystemUserGroupAndDefinitionRights) {
  auto sys = [&](const std::shared_ptr<m::BuiltinUser>& u, SystemRoles r) {
    try {
      run(roles.check_system_permissions(session, u->id(), r));
      return true;
    } catch (const InvalidUserRole&) {
      return false;
    }
  };
  for (auto r : {SystemRoles::ACCESS, SystemRoles::STATISTICS, SystemRoles::FEEDBACK}) EXPECT_TRUE(sys(p.other, r));
  for (auto r : {SystemRoles::AUTH_CONFIG, SystemRoles::WEB_SESSION_TIMEOUT, SystemRoles::SYSTEM_NOTICE,
                 SystemRoles::RESOURCE_POOL, SystemRoles::DIAGNOSTICS}) {
    EXPECT_FALSE(sys(p.owner, r)) << to_text(r);
    EXPECT_TRUE(sys(p.admin, r)) << to_text(r);
  }
  auto um = [&](const std::shared_ptr<m::BuiltinUser>& u, UserManagementRoles r) {
    try {
      run(roles.check_user_management_permissions(session, u->id(), r));
      return true;
    } catch (const InvalidUserRole&) {
      return false;
    }
  };
  EXPECT_TRUE(um(p.other, UserManagementRoles::GET_OWN_INFO));
  EXPECT_TRUE(um(p.other, UserManagementRoles::CHANGE_OWN_PASSWORD));
  for (auto r : {UserManagementRoles::CREATE, UserManagementRoles::GET_OTHER_INFO, UserManagementRoles::CHANGE_USER_ROLE,
                 UserManagementRoles::CHANGE_OTHER_PASSWORD}) {
    EXPECT_FALSE(um(p.owner, r)) << to_text(r);
    EXPECT_TRUE(um(p.admin, r)) << to_text(r);
  }
  // Membership is checked per group: the same reader passes for the readers and is refused for the
  // writers. It gives no right to change the group either, as the UPDATE case shows.
  EXPECT_NO_THROW(run(roles.check_group_management_permissions(session, p.reader->id(), p.readers->id(),
                                                               GroupManagementRoles::GROUP_MEMBER)));
  EXPECT_THROW(run(roles.check_group_management_permissions(session, p.reader->id(), p.writers->id(),
                                                            GroupManagementRoles::GROUP_MEMBER)),
               InvalidUserRole);
  EXPECT_THROW(run(roles.check_group_management_permissions(session, p.reader->id(), p.readers->id(),
                                                            GroupManagementRoles::UPDATE)),
               InvalidUserRole);
  EXPECT_NO_THROW(run(roles.check_node_definition_role(session, p.other->id(), NodeDefinitionRoles::ACCESS)));
  EXPECT_THROW(run(roles.check_node_definition_role(session, p.other->id(), NodeDefinitionRoles::CREATE)),
               InvalidUserRole);
  EXPECT_TRUE(run(roles.is_admin(session, p.admin->id())));
  EXPECT_FALSE(run(roles.is_admin(session, p.owner->id())));
}

// A lab another request is still making (an import keeps its rows private) is in its owner's
// and its groups' lists of rows already, but in nobody's labs until it is committed.
TEST_F(RolesTest, ALabStillBeingMadeIsInNoOnesLabsUntilCommitted) {
  session.commit();
  auto maker = db.db_session_cls()();
  maker.keep_new_rows_private();
  auto lab = m::make<m::Lab>();
  lab->set_title("being imported");
  lab->set_owner(p.other);
  maker.add(lab);
  // This row is never passed to add(): its links to the lab and the group are enough, as the
  // reader gains the lab after the commit.
  auto assoc = m::make<m::LabGroupAssociation>();
  assoc->set_group(p.readers);
  assoc->set_lab(lab);
  session.resume();
  const auto labs_of = [&](const std::shared_ptr<m::BuiltinUser>& u) { return run(roles.user_labs_with_access(session, u->id())); };
  // user_dict builds its list of labs without the role manager, so it is checked on its own; both
  // have to leave out the unfinished lab.
  const auto dict_labs = [&](const std::shared_ptr<m::BuiltinUser>& u) { return UserManagement::user_dict(*u)["labs"].dump(); };
  EXPECT_EQ(labs_of(p.other), (std::unordered_set<std::string>{p.lab_b->id()}));
  EXPECT_EQ(labs_of(p.reader), (std::unordered_set<std::string>{p.lab_a->id()}));
  // Two and not three: even the administrator does not see the lab before its commit.
  EXPECT_EQ(labs_of(p.admin).size(), 2u);
  EXPECT_EQ(dict_labs(p.other), "[\"" + p.lab_b->id() + "\"]");
  maker.commit();
  // The same session sees the lab without being reopened; the commit of the other one is enough.
  EXPECT_EQ(labs_of(p.other), (std::unordered_set<std::string>{p.lab_b->id(), lab->id()}));
  EXPECT_EQ(labs_of(p.reader), (std::unordered_set<std::string>{p.lab_a->id(), lab->id()}));
  EXPECT_EQ(labs_of(p.admin).size(), 3u);
  // A comparison of text, so it also pins the order: the older lab first.
  EXPECT_EQ(dict_labs(p.other), "[\"" + p.lab_b->id() + "\",\"" + lab->id() + "\"]");
}

TEST_F(RolesTest, LabsWithAccessAndOwnerAndSharingRules) {
  auto labs = run(roles.user_labs_with_access(session, p.reader->id()));
  EXPECT_EQ(labs, (std::unordered_set<std::string>{p.lab_a->id()}));
  EXPECT_EQ(run(roles.user_labs_with_access(session, p.admin->id())).size(), 2u);
  EXPECT_EQ(run(roles.user_labs_with_access(session, p.other->id())), (std::unordered_set<std::string>{p.lab_b->id()}));

  // These calls check and change nothing, so the owner is still p.owner in the cases below.
  EXPECT_NO_THROW(run(roles.check_can_change_lab_owner(session, p.owner->id(), p.lab_a->id(), p.other->id())));
  EXPECT_NO_THROW(run(roles.check_can_change_lab_owner(session, p.admin->id(), p.lab_a->id(), p.other->id())));
  EXPECT_THROW(run(roles.check_can_change_lab_owner(session, p.writer->id(), p.lab_a->id(), p.writer->id())),
               InvalidUserRole);
  EXPECT_THROW(run(roles.check_can_change_lab_owner(session, p.owner->id(), p.lab_a->id(),
                                                    "00000000-0000-4000-8000-000000000042")),
               UserNotFound);

  // The owner shares only with groups they belong to; the administrator with any group.
  EXPECT_THROW(run(roles.check_can_share_lab_with_group(session, p.owner->id(), p.lab_a->id(), p.readers->id())),
               InvalidUserRole);
  EXPECT_NO_THROW(run(roles.check_can_share_lab_with_group(session, p.admin->id(), p.lab_a->id(), p.readers->id())));
  auto mem = m::make<m::GroupMember>();
  mem->set_group(p.readers);
  mem->set_user(p.owner);
  // This membership is the one thing that differs from the owner's refused call above; the same
  // call now passes. It needs no commit, as the check reads through the same session.
  session.add(mem);
  EXPECT_NO_THROW(run(roles.check_can_share_lab_with_group(session, p.owner->id(), p.lab_a->id(), p.readers->id())));
  // A writer of the group still lacks MODIFY_GROUPS on the lab.
  EXPECT_THROW(run(roles.check_can_share_lab_with_group(session, p.writer->id(), p.lab_a->id(), p.writers->id())),
               InvalidUserRole);
}

TEST_F(RolesTest, SelfAndLastAdministratorRules) {
  // The first id is the account to delete, the second the one who asks. Deleting oneself is
  // refused, even for an administrator.
  EXPECT_THROW(run(roles.check_can_delete_user(session, p.admin->id(), p.admin->id())), InvalidUserRole);
  EXPECT_THROW(run(roles.check_can_delete_user(session, p.admin->id(), p.owner->id())), InvalidUserRole);  // last admin
  EXPECT_NO_THROW(run(roles.check_can_delete_user(session, p.owner->id(), p.admin->id())));
  EXPECT_THROW(run(roles.check_can_delete_user(session, "00000000-0000-4000-8000-000000000042", p.admin->id())),
               UserNotFound);
  // With a second administrator the first may go, since one would remain.
  auto second = add_user(session, "admin2", true);
  EXPECT_NO_THROW(run(roles.check_can_delete_user(session, p.admin->id(), second->id())));
  // Works from the two ids and takes no session, so it is a plain call without run(). An
  // administrator cannot change their own role, and a second administrator makes no difference.
  EXPECT_THROW(roles.check_can_update_roles(p.admin->id(), p.admin->id()), InvalidUserRole);
  EXPECT_NO_THROW(roles.check_can_update_roles(p.owner->id(), p.admin->id()));
}

}  // namespace
