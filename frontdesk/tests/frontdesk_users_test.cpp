// The login and account operations of the Frontdesk over the real role manager and user
// management on a real database file.
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
using oc::Dict;
using sa::testing::run;

// The real rules, with every check recorded in the order it is made.
class RecordingRoles : public sa::UserRoleManager {
 public:
  // Grows with every check, including those of earlier calls, so a test that compares it has to
  // clear it first.
  std::vector<std::string> calls;
  oc::common::Awaitable<void> check_system_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                       sa::SystemRoles r) override {
    // Recorded before the real check runs, so a check that refuses by throwing leaves its entry
    // too.
    calls.push_back("system " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_system_permissions(s, u, r);
  }
  oc::common::Awaitable<void> check_user_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                sa::UserManagementRoles r) override {
    calls.push_back("user " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_user_management_permissions(s, u, r);
  }
  oc::common::Awaitable<void> check_group_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                 std::string g, sa::GroupManagementRoles r) override {
    // The group id is not recorded: checks on two different groups leave two equal "group UPDATE"
    // entries.
    calls.push_back("group " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_group_management_permissions(s, u, g, r);
  }
  void check_can_update_roles(const std::string& target, const std::optional<std::string>& u) override {
    calls.push_back("can update roles");
    UserRoleManager::check_can_update_roles(target, u);
  }
  // A base check that asked is_admin itself would be recorded here as well. The expected lists
  // that hold a "user" entry and no "is admin" therefore also pin down that it does not.
  oc::common::Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    calls.push_back("is admin");
    co_return co_await UserRoleManager::is_admin(s, u);
  }
};

// Runs the Frontdesk with RecordingRoles as its role manager, so the tests get the real decisions
// and can read afterwards, in roles_.calls, which checks led to them.
class FrontdeskUsers : public frontdesk::testing::FrontdeskFixture<RecordingRoles> {
 protected:
  // The principals come after the controller, each with a password of its own.
  void SetUp() override {
    open_database();
    make_controller();
    // cam_ takes plain pointers; both managers belong to the fixture and so last for the whole
    // test.
    cam_.user_management = &um_;
    cam_.telemetry_manager = &telemetry_;
    make_frontdesk();
    add_principals();
    // The password follows from the name: owner gets "pw-owner", reader gets "pw-reader". The
    // tests below write these out literally, so a change of the pattern has to be made there too.
    for (auto* u : {&p_.owner, &p_.reader, &p_.writer, &p_.other, &p_.admin})
      (*u)->set_password_hash(hasher_.hash_now("pw-" + (*u)->username()));
    session_->commit();
  }

  sa::TelemetryManager telemetry_;
};

TEST_F(FrontdeskUsers, PasswordAndKeyPathsStayApart) {
  // Gives the owner a key next to the password, so that each secret can also be tried on the path
  // meant for the other.
  run(um_.update_user(s(), p_.owner->id(), Dict{{"pubkey", "ssh-ed25519 AAAAkey"}}));
  struct Case {
    std::string username, secret;
    bool key_auth;
    bool found;
  };
  const Case cases[] = {
      {"owner", "pw-owner", false, true},
      {"owner", "pw-owner", true, false},            // a password is no key
      {"owner", "ssh-ed25519 AAAAkey", true, true},
      {"owner", "ssh-ed25519 AAAAkey", false, false},  // a key is no password
      {"nobody", "pw-owner", false, false},
      {"owner", "wrong", false, false},
  };
  for (const auto& c : cases) {
    // A refused login is a null user and not an exception, for an unknown name just as for a wrong
    // secret.
    auto user = run(fd_->authenticate(s(), c.username, c.secret, c.key_auth));
    EXPECT_EQ(user != nullptr, c.found) << c.username << " " << c.secret << " key=" << c.key_auth;
  }
}

TEST_F(FrontdeskUsers, AuthConfigNeedsTheRightAndTakesLocalOnly) {
  EXPECT_THROW(run(fd_->get_auth_config(s(), p_.owner->id())), sa::InvalidUserRole);
  // The data would be acceptable here, so the error can only come from the missing right; three
  // lines down the right is there and the method is what gets refused.
  EXPECT_THROW(run(fd_->set_auth_config(s(), p_.owner->id(), Dict{{"method", "local"}})), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->get_ldap_groups(s(), p_.owner->id(), std::nullopt)), sa::InvalidUserRole);
  EXPECT_EQ(run(fd_->get_auth_config(s(), p_.admin->id())), (Dict{{"method", "local"}}));
  EXPECT_THROW(run(fd_->set_auth_config(s(), p_.admin->id(), Dict{{"method", "ldap"}})), sa::InvalidAccountData);
  // With local accounts the answer is an empty array even when a filter is given, and the refresh
  // and the initialisation only have to pass without an error.
  EXPECT_EQ(run(fd_->get_ldap_groups(s(), p_.admin->id(), "cn=*")), Dict::array());
  EXPECT_NO_THROW(run(fd_->ldap_group_refresh(s(), p_.admin->id())));
  EXPECT_NO_THROW(run(fd_->auth_init()));
}

TEST_F(FrontdeskUsers, CreateUserTakesThePasswordOutAndGuardsTheAdminFlag) {
  Dict data{{"username", "newbie"}, {"password", "pw-newbie"}, {"fullname", "New"}};
  auto u = run(fd_->create_user(s(), data, p_.admin->id()));
  // create_user works on the caller's own map: it removes the password from it and leaves the
  // username in place.
  EXPECT_FALSE(data.contains("password"));
  EXPECT_TRUE(data.contains("username"));
  EXPECT_EQ(u->fullname(), "New");
  EXPECT_FALSE(u->admin());

  Dict by_user{{"username", "x1"}, {"password", "pw"}};
  EXPECT_THROW(run(fd_->create_user(s(), by_user, p_.owner->id())), sa::InvalidUserRole);
  Dict no_password{{"username", "x2"}};
  EXPECT_THROW(run(fd_->create_user(s(), no_password, p_.admin->id())), oc::common::KeyError);
  Dict no_name{{"password", "pw"}};
  EXPECT_THROW(run(fd_->create_user(s(), no_name, p_.admin->id())), oc::common::KeyError);
  // The missing name is noticed only after the password has been taken out, so a failed call does
  // not leave the password in the map either.
  EXPECT_FALSE(no_name.contains("password"));
  // A ready-made hash is refused even from an administrator and even beside a proper password, so
  // a hash cannot be planted through this call.
  Dict stored_hash{{"username", "x3"}, {"password", "pw"}, {"password_hash", "$argon2id$forged"}};
  EXPECT_THROW(run(fd_->create_user(s(), stored_hash, p_.admin->id())), sa::InvalidAccountData);
}

TEST_F(FrontdeskUsers, UpdateUserChecksEverythingBeforeChangingAnything) {
  // Has to exist before the first update and live to the end, since the log checks at the bottom
  // read what all the calls above wrote.
  oc::common::LogCapture logs;
  struct Case {
    std::string name;
    std::function<std::string()> target;
    std::function<std::string()> actor;
    Dict data;
    bool granted;
  };
  // Two rows are easy to misread. Naming another account needs a right even if the map is empty
  // and nothing would change. The admin flag is refused for one's own account even when it repeats
  // the present value, as with the administrator sending true.
  const Case cases[] = {
      {"own empty map", [&] { return p_.owner->id(); }, [&] { return p_.owner->id(); }, Dict::object(), true},
      {"other's empty map", [&] { return p_.reader->id(); }, [&] { return p_.owner->id(); }, Dict::object(), false},
      {"own fullname", [&] { return p_.owner->id(); }, [&] { return p_.owner->id(); }, Dict{{"fullname", "O"}}, true},
      {"own admin flag", [&] { return p_.owner->id(); }, [&] { return p_.owner->id(); }, Dict{{"admin", false}}, false},
      {"admin's own admin flag", [&] { return p_.admin->id(); }, [&] { return p_.admin->id(); }, Dict{{"admin", true}}, false},
      {"own username", [&] { return p_.owner->id(); }, [&] { return p_.owner->id(); }, Dict{{"username", "o2"}}, false},
      {"own resource pool", [&] { return p_.owner->id(); }, [&] { return p_.owner->id(); }, Dict{{"resource_pool", nullptr}}, false},
      {"own groups", [&] { return p_.reader->id(); }, [&] { return p_.reader->id(); },
       Dict{{"groups", Dict::array({p_.readers->id()})}}, false},
      {"admin renames other", [&] { return p_.owner->id(); }, [&] { return p_.admin->id(); }, Dict{{"username", "o3"}}, true},
  };
  // Both directions are covered: a call that returns must have been granted, and one that throws
  // InvalidUserRole must not. An exception of another type leaves the loop and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(fd_->update_user(s(), c.target(), c.data, c.actor()));
      EXPECT_TRUE(c.granted);
    } catch (const sa::InvalidUserRole&) {
      EXPECT_FALSE(c.granted);
    }
  }
  s().commit();

  // A password change that a later check refuses leaves the old password working.
  const std::string before = *p_.reader->password_hash();
  // The password part would pass alone, since the old password is right; the username is what the
  // reader may not change. An unchanged hash therefore shows that no part is applied until all
  // parts are checked.
  Dict refused{{"password", Dict{{"old_password", "pw-reader"}, {"new_password", "changed"}}}, {"username", "r2"}};
  EXPECT_THROW(run(fd_->update_user(s(), p_.reader->id(), refused, p_.reader->id())), sa::InvalidUserRole);
  EXPECT_EQ(*p_.reader->password_hash(), before);
  // The warning is there although the update was refused, so it reports the attempt and not a
  // completed change.
  EXPECT_TRUE(logs.has(oc::common::LogLevel::kWarning, "Password change initiated by user " + p_.reader->id()));

  // Own change needs the old password; an administrator's change of another account does not.
  Dict own{{"password", Dict{{"old_password", "pw-reader"}, {"new_password", "pw-reader-2"}}}};
  auto u = run(fd_->update_user(s(), p_.reader->id(), own, p_.reader->id()));
  EXPECT_NE(run(um_.authenticate(s(), "reader", "pw-reader-2")), nullptr);
  Dict admin_sets{{"password", Dict{{"new_password", "pw-reader-3"}}}};
  run(fd_->update_user(s(), p_.reader->id(), admin_sets, p_.admin->id()));
  EXPECT_NE(run(um_.authenticate(s(), "reader", "pw-reader-3")), nullptr);
  EXPECT_TRUE(logs.has(oc::common::LogLevel::kWarning, "Administrative password change of " + p_.reader->id() +
                                                            " initiated by user " + p_.admin->id()));
  // "pw-reader" is the start of the old password and of "pw-reader-2" and "pw-reader-3", so one
  // search covers all three.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("pw-reader"), std::string::npos) << line;
}

TEST_F(FrontdeskUsers, ChecksAreMadeInTheirOrder) {
  using Calls = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void()> op;
    Calls calls;
  };
  // Ids are taken once because the rows use them throughout; the rename to "reader2" further down
  // leaves them valid.
  const std::string reader = p_.reader->id(), admin = p_.admin->id();
  // The rows run for real against one database, so each one sees the changes of those before it,
  // and they cannot be reordered freely.
  const Case cases[] = {
      {"own account, empty map", [&] { run(fd_->update_user(s(), reader, Dict::object(), reader)); }, {}},
      {"other account, empty map", [&] { run(fd_->update_user(s(), reader, Dict::object(), admin)); },
       {"user CHANGE_OTHER_PASSWORD"}},
      {"other's password: the other-password check twice",
       [&] { run(fd_->update_user(s(), reader, Dict{{"password", Dict{{"new_password", "pw-r2"}}}}, admin)); },
       {"user CHANGE_OTHER_PASSWORD", "user CHANGE_OTHER_PASSWORD"}},
      {"own password",
       [&] {
         // The old password is the one the administrator set in the row before; with "pw-reader"
         // this call would be refused.
         run(fd_->update_user(s(), reader, Dict{{"password", Dict{{"old_password", "pw-r2"}, {"new_password", "pw-r3"}}}},
                              reader));
       },
       {"user CHANGE_OWN_PASSWORD"}},
      {"admin flag", [&] { run(fd_->update_user(s(), reader, Dict{{"admin", false}}, admin)); },
       {"user CHANGE_OTHER_PASSWORD", "user CHANGE_USER_ROLE", "can update roles"}},
      {"groups, name and pool",
       [&] {
         // Each group in the new list is checked, including "readers", to which the reader already
         // belongs, hence two entries. Groups being left are not: the later row with an empty list
         // takes the reader out of both and records nothing.
         run(fd_->update_user(s(), reader,
                              Dict{{"groups", Dict::array({p_.readers->id(), p_.writers->id()})},
                                   {"username", "reader2"},
                                   {"resource_pool", nullptr}},
                              admin));
       },
       {"user CHANGE_OTHER_PASSWORD", "group UPDATE", "group UPDATE", "user CHANGE_USERNAME",
        "user CHANGE_RESOURCE_POOL"}},
      {"empty group list checks no group", [&] { run(fd_->update_user(s(), reader, Dict{{"groups", Dict::array()}}, reader)); },
       {}},
      {"own info", [&] { run(fd_->get_user_info(s(), reader, reader)); }, {"user GET_OWN_INFO"}},
      {"other's groups as administrator", [&] { run(fd_->user_groups(s(), reader, admin)); }, {"user GET_OTHER_INFO"}},
      {"own groups as administrator", [&] { run(fd_->user_groups(s(), admin, admin)); }, {"user GET_OWN_INFO"}},
      {"user list", [&] { run(fd_->user_list(s(), reader)); }, {"is admin"}},
      {"lookups check nothing",
       [&] {
         // These four take no acting user, so there is nobody whose rights could be checked; a
         // login in particular comes before any user is known.
         run(fd_->get_user_id(s(), "other"));
         run(fd_->get_group_id(s(), "readers"));
         run(fd_->clear_user_session(s(), reader));
         run(fd_->authenticate(s(), "other", "pw-other", false));
       },
       {}},
      {"auth config", [&] { run(fd_->get_auth_config(s(), admin)); }, {"system AUTH_CONFIG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the entries of the previous row, so the list below holds only what this operation
    // caused.
    roles_.calls.clear();
    c.op();
    // Compares whole lists, so a check that is repeated, missing or made in another order fails
    // the row.
    EXPECT_EQ(roles_.calls, c.calls);
  }
}

TEST_F(FrontdeskUsers, ListsInfoGroupsAndLookups) {
  Dict full = run(fd_->user_list(s(), p_.admin->id()));
  Dict reduced = run(fd_->user_list(s(), p_.reader->id()));
  ASSERT_EQ(full.size(), reduced.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    // The same index must mean the same user in both lists, so the order may not depend on who
    // asks. Exact equality also makes any field beyond these two fail for a reader.
    EXPECT_EQ(reduced[i], (Dict{{"id", full[i]["id"]}, {"username", full[i]["username"]}}));
    EXPECT_EQ(reduced[i].begin().key(), "id");
  }
  EXPECT_EQ(run(fd_->get_user_info(s(), p_.reader->id(), p_.reader->id()))["username"], "reader");
  EXPECT_THROW(run(fd_->get_user_info(s(), p_.writer->id(), p_.reader->id())), sa::InvalidUserRole);
  // Groups come back as ids, not names.
  EXPECT_EQ(run(fd_->user_groups(s(), p_.reader->id(), p_.reader->id())), Dict::array({p_.readers->id()}));
  // The same unknown id gives two different errors. The right is checked before the account is
  // looked up, so the reader gets the role error and cannot tell whether the id exists; only the
  // administrator is told that it does not.
  EXPECT_THROW(run(fd_->user_groups(s(), "00000000-0000-4000-8000-000000000077", p_.reader->id())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->user_groups(s(), "00000000-0000-4000-8000-000000000077", p_.admin->id())), sa::UserNotFound);
  EXPECT_EQ(run(fd_->get_user_id(s(), "writer")), p_.writer->id());
  EXPECT_EQ(run(fd_->get_group_id(s(), "writers")), p_.writers->id());
  EXPECT_THROW(run(fd_->get_group_id(s(), "nope")), sa::GroupNotFound);
}

TEST_F(FrontdeskUsers, DeleteAndLogout) {
  EXPECT_THROW(run(fd_->delete_user(s(), p_.reader->id(), p_.owner->id())), sa::InvalidUserRole);
  // An administrator may delete others, as the next call shows, but not the account it is acting
  // with.
  EXPECT_THROW(run(fd_->delete_user(s(), p_.admin->id(), p_.admin->id())), sa::InvalidUserRole);
  run(fd_->delete_user(s(), p_.reader->id(), p_.admin->id()));
  EXPECT_EQ(s().get<oc::models::BuiltinUser>(p_.reader->id()), nullptr);

  const std::string t = um_.issue_token(s(), *p_.writer);
  run(fd_->user_logout(s(), t, p_.writer->id()));
  EXPECT_EQ(um_.resolve_token(s(), t), std::nullopt);
  // One USER_ACTIVITY event per logout, "action" then "user_id" (the argument, not the token's owner).
  run(fd_->user_logout(s(), "no-such-token", p_.other->id()));
  // One event from the writer's logout and one from the unknown token, which is accepted without
  // an error. The deletions above add none.
  ASSERT_EQ(telemetry_.size(), 2u);
  Dict last = telemetry_.events().back();
  EXPECT_EQ(last["category"], "user_activity");
  EXPECT_EQ(last["data"], (Dict{{"action", "log_out"}, {"user_id", p_.other->id()}}));
  EXPECT_EQ(last["data"].begin().key(), "action");
}

TEST_F(FrontdeskUsers, SettingsReadFreelyAndChangeWithTheirRight) {
  // The getters of this test take no user id and so ask for no right; before anything is set, the
  // default is returned.
  EXPECT_EQ(run(fd_->get_jwt_lifetime(s())), sa::kDefaultTokenLifetime);
  EXPECT_THROW(run(fd_->set_jwt_lifetime(s(), p_.owner->id(), 600)), sa::InvalidUserRole);
  run(fd_->set_jwt_lifetime(s(), p_.admin->id(), 600));
  EXPECT_EQ(run(fd_->get_jwt_lifetime(s())), 600);

  // Only the value under "opt_in" reaches the manager; other keys make no difference.
  EXPECT_EQ(run(fd_->set_opt_in(s(), p_.admin->id(), Dict{{"opt_in", true}, {"extra", 1}})), (Dict{{"opt_in", true}}));
  EXPECT_EQ(run(fd_->set_opt_in(s(), p_.admin->id(), Dict{{"opt_in", true}})), (Dict{{"opt_in", true}}));
  // A map without "opt_in" is an error even for an administrator, instead of being taken as no
  // change.
  EXPECT_THROW(run(fd_->set_opt_in(s(), p_.admin->id(), Dict{{"other", true}})), oc::common::KeyError);
  EXPECT_THROW(run(fd_->set_opt_in(s(), p_.owner->id(), Dict{{"opt_in", false}})), sa::InvalidUserRole);
  // Still true after the owner's attempt to set false, so the refused call stored nothing.
  EXPECT_EQ(run(fd_->get_opt_in(s())), (Dict{{"opt_in", true}}));

  EXPECT_THROW(run(fd_->set_maintenance_mode(s(), p_.writer->id(), Dict{{"maintenance_mode", true}})),
               sa::InvalidUserRole);
  // The writer's refused call asked for true; reading false shows that the right is checked before
  // the value is stored.
  EXPECT_EQ(run(fd_->get_maintenance_mode(s()))["maintenance_mode"], false);
  // The setter answers with the new state under the same key the getter uses.
  EXPECT_EQ(run(fd_->set_maintenance_mode(s(), p_.admin->id(), Dict{{"maintenance_mode", true}}))["maintenance_mode"],
            true);
}

}  // namespace
