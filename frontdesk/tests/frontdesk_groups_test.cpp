// Group queries, group changes and lab sharing of the Frontdesk over the real rules, the real user
// management and a real database file. The role manager, the user management and the telemetry
// manager write every call into one log, so the tests read the order across all three.
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace m = orvek_core::models;
namespace sa = orvek_core::system_admin;
using oc::Dict;
using sa::testing::run;
using Calls = std::vector<std::string>;

// Each override writes its log line before it defers to the real rule, so a refused check still
// leaves its line. The tests rely on this: a log that ends at a check shows that nothing after the
// refusal was called.
class GroupRecordingRoles : public sa::UserRoleManager {
 public:
  // The one log of the fixture. The user management and the telemetry manager hold pointers to
  // this vector, which is why tests clear it through roles_ before they compare an exact sequence.
  Calls calls;
  // When set, is_admin answers this instead of the user record.
  std::optional<bool> admin_answer;

  // Only the role is logged, not the lab or the element, so "lab ACCESS" reads the same whichever
  // lab was asked about.
  oc::common::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                                   std::optional<std::string> lab, sa::LabRoles r,
                                                   std::optional<sa::LabElement> e) override {
    calls.push_back("lab " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, e);
  }
  oc::common::Awaitable<void> check_user_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                sa::UserManagementRoles r) override {
    calls.push_back("user " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_user_management_permissions(s, u, r);
  }
  // The last word of the log line is whatever the Frontdesk passes as the group. That is the id
  // for an existing group but the name for a creation, as in "group CREATE ops".
  oc::common::Awaitable<void> check_group_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                 std::string g, sa::GroupManagementRoles r) override {
    calls.push_back("group " + std::string(sa::to_text(r)) + " " + g);
    co_await UserRoleManager::check_group_management_permissions(s, u, g, r);
  }
  // The real rule runs even when admin_answer is set, and only its result is replaced. Setting the
  // answer apart from the user record lets a test tell which of the two a Frontdesk method
  // follows.
  oc::common::Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    calls.push_back("is admin");
    const bool real = co_await UserRoleManager::is_admin(s, u);
    co_return admin_answer.value_or(real);
  }
};

// The real user management; each group call is logged, and each pair the service takes from a
// "labs" source is logged as "take <lab title> <flag>".
class RecordingGroups : public sa::UserManagement {
 public:
  using UserManagement::UserManagement;
  // Null until SetUp points it at the log of the role manager. Every group call writes through it
  // without a check, so it must be set before the first one.
  Calls* calls = nullptr;

  oc::common::Awaitable<Dict> group_list(oc::db::Session& s) override {
    calls->push_back("service group_list");
    co_return co_await UserManagement::group_list(s);
  }
  oc::common::Awaitable<std::shared_ptr<m::Group>> group_get(oc::db::Session& s, std::string id) override {
    calls->push_back("service group_get");
    co_return co_await UserManagement::group_get(s, id);
  }
  oc::common::Awaitable<Dict> group_labs_list(oc::db::Session& s, std::string id) override {
    calls->push_back("service group_labs_list");
    co_return co_await UserManagement::group_labs_list(s, id);
  }
  oc::common::Awaitable<Dict> group_members_list(oc::db::Session& s, std::string id) override {
    calls->push_back("service group_members_list");
    co_return co_await UserManagement::group_members_list(s, id);
  }
  // The line is logged before the real create runs, and labs_text only looks at whether a source
  // is present. Any "take" line therefore follows this one, written while the real service pulls
  // from the source.
  oc::common::Awaitable<std::shared_ptr<m::Group>> group_create(oc::db::Session& s, sa::GroupData data) override {
    calls->push_back("service group_create" + labs_text(data));
    co_return co_await UserManagement::group_create(s, watched(std::move(data)));
  }
  oc::common::Awaitable<std::shared_ptr<m::Group>> group_update(oc::db::Session& s, std::string id,
                                                                sa::GroupData data) override {
    calls->push_back("service group_update" + labs_text(data));
    co_return co_await UserManagement::group_update(s, id, watched(std::move(data)));
  }
  // The result of the real removal is dropped and a reply of its own shape is returned, so the
  // delete test can see that the Frontdesk hands the service's reply on unchanged.
  oc::common::Awaitable<Dict> group_delete(oc::db::Session& s, std::string id) override {
    calls->push_back("service group_delete");
    co_await UserManagement::group_delete(s, id);
    co_return Dict{{"removed", id}};
  }

 private:
  // Tells whether a source was given, not whether it yields anything: a source that ends at once
  // still logs " labs". For an update the difference matters, since no source keeps the shares and
  // an empty one removes them.
  static std::string labs_text(const sa::GroupData& data) { return data.labs ? " labs" : " no labs"; }
  // Wraps the source so that each pair is logged as it is pulled. An absent source is passed on as
  // absent. A pair is logged only after the inner source has returned it, so an entry that throws
  // leaves no "take" line, and neither does the end of the list. With a good lab b followed by a
  // bad entry the log stops at "take lab b true".
  sa::GroupData watched(sa::GroupData data) {
    if (!data.labs) return data;
    data.labs = [this, source = std::move(*data.labs)]() -> std::optional<sa::LabPermissionPair> {
      auto pair = source();
      if (pair) calls->push_back("take " + pair->first->title() + (pair->second ? " true" : " false"));
      return pair;
    };
    return data;
  }
};

// Events are recorded and not passed on to the base manager. The reference cast throws on an event
// that is not a TelemetryEvent, so an unexpected kind fails the test instead of being skipped.
class RecordingTelemetry : public sa::TelemetryManager {
 public:
  Calls* calls = nullptr;
  // Grows over the whole test, since clearing the call log does not touch it. Size checks
  // therefore count every event since SetUp.
  std::vector<Dict> data;
  void handle_telemetry_event(const oc::common::BaseEvent& event) override {
    const auto& t = dynamic_cast<const oc::controller::TelemetryEvent&>(event);
    calls->push_back("telemetry " + std::string(oc::controller::value(t.category)));
    data.push_back(t.data);
  }
};

class FrontdeskGroups : public frontdesk::testing::FrontdeskFixture<GroupRecordingRoles> {
 protected:
  // The base SetUp puts the plain user management into cam_, so the recording managers must be set
  // after it or they would be overwritten. The log pointers are filled in before the managers can
  // be reached through cam_.
  void SetUp() override {
    FrontdeskFixture::SetUp();
    groups_.calls = &roles_.calls;
    telemetry_.calls = &roles_.calls;
    cam_.user_management = &groups_;
    cam_.telemetry_manager = &telemetry_;
  }
  // Keeps the order in which the Dict iterates. The order expected of an event, "action", "id",
  // "members", "labs", is not alphabetical, so these comparisons also hold the order in which the
  // keys were put in.
  std::vector<std::string> keys(const Dict& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d.items()) out.push_back(k);
    return out;
  }
  // Both directions of sharing use this form: the id is a lab's in a group's "labs" and a group's
  // in the list of a lab's groups.
  Dict entry(const std::string& id, const char* permission) { return Dict{{"id", id}, {"permission", permission}}; }
  // Asks as the administrator to get the unfiltered list, which holds only while admin_answer is
  // not false. The call goes through the recorded checks too, so clear the log after it, before
  // comparing a sequence.
  Dict lab_a_groups() { return oc::Dict(run(fd_->lab_groups(s(), p_.admin->id(), p_.lab_a->id()))); }

  RecordingGroups groups_{hasher_};
  RecordingTelemetry telemetry_;
};

TEST_F(FrontdeskGroups, QueriesFilterTheListAndCheckMembershipOfOneGroup) {
  // Taken straight from the service as the baseline for the Frontdesk's filtering. "readers" comes
  // first, so all[0] is the group the reader belongs to. This call is logged as well, and the loop
  // clears it away.
  const Dict all = run(groups_.group_list(s()));
  ASSERT_EQ(all.size(), 2u);
  const std::string readers = p_.readers->id();
  struct Case {
    std::string name;
    std::function<Dict()> op;
    Calls calls;
    std::optional<Dict> reply;  // none: refused
  };
  // The logs show two orders. The list query fetches every group first and then asks whether the
  // user is an administrator to decide on filtering. A query for one group checks GROUP_MEMBER
  // first and reaches the service only if that passes.
  const Case cases[] = {
      {"administrator in no group sees every group in the service's order",
       [&] { return run(fd_->group_list(s(), p_.admin->id())); }, {"service group_list", "is admin"}, all},
      {"a member sees exactly their groups, with every key",
       [&] { return run(fd_->group_list(s(), p_.reader->id())); }, {"service group_list", "is admin"},
       Dict::array({all[0]})},
      {"a user in no group gets an empty list", [&] { return run(fd_->group_list(s(), p_.other->id())); },
       {"service group_list", "is admin"}, Dict::array()},
      {"a member reads the group", [&] { return run(fd_->group_get(s(), p_.reader->id(), readers))->as_dict(); },
       {"group GROUP_MEMBER " + readers, "service group_get"}, all[0]},
      {"an administrator is checked too",
       [&] { return run(fd_->group_members_list(s(), p_.admin->id(), readers)); },
       {"group GROUP_MEMBER " + readers, "service group_members_list"}, Dict::array({p_.reader->id()})},
      {"a member reads the labs", [&] { return run(fd_->group_labs_list(s(), p_.reader->id(), readers)); },
       {"group GROUP_MEMBER " + readers, "service group_labs_list"}, Dict::array({p_.lab_a->id()})},
      {"a refused check asks no service", [&] { return run(fd_->group_labs_list(s(), p_.writer->id(), readers)); },
       {"group GROUP_MEMBER " + readers}, std::nullopt},
      {"nor for the record", [&] { return run(fd_->group_get(s(), p_.owner->id(), readers))->as_dict(); },
       {"group GROUP_MEMBER " + readers}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles_.calls.clear();
    if (c.reply) {
      EXPECT_EQ(c.op(), *c.reply);
    } else {
      EXPECT_THROW(c.op(), sa::InvalidUserRole);
    }
    // Compared after the refusals too, and as a whole, so an extra call fails the case just as a
    // missing one does.
    EXPECT_EQ(roles_.calls, c.calls);
  }
}

TEST_F(FrontdeskGroups, CreateHandsTheServiceALazySourceAndRecordsTheChange) {
  const std::string admin = p_.admin->id();
  auto made = run(fd_->group_create(
      s(), admin,
      Dict{{"name", "ops"}, {"members", Dict::array({p_.other->id()})},
           {"labs", Dict::array({entry(p_.lab_b->id(), "read_only"), entry(p_.lab_a->id(), "read_write")})}}));
  // The "take" lines come after the service line, which shows that the entries are turned into
  // pairs only while the service runs. They keep the order given, lab b before lab a, with
  // "read_only" as false and "read_write" as true. The event comes last, once the group exists.
  EXPECT_EQ(roles_.calls, (Calls{"group CREATE ops", "service group_create labs", "take lab b false",
                                 "take lab a true", "telemetry user_group"}));
  ASSERT_EQ(telemetry_.data.size(), 1u);
  const Dict event = telemetry_.data.back();
  EXPECT_EQ(keys(event), (std::vector<std::string>{"action", "id", "members", "labs"}));
  EXPECT_EQ(event["action"], "create");
  const Dict form = made->as_dict();
  EXPECT_EQ(event["id"], form["id"]);
  EXPECT_EQ(event["members"], form["members"]);
  EXPECT_EQ(event["labs"], form["labs"]);

  // Without "labs" the service still gets a source, which is empty.
  roles_.calls.clear();
  auto bare = run(fd_->group_create(s(), admin, Dict{{"name", "bare"}}));
  EXPECT_EQ(roles_.calls, (Calls{"group CREATE bare", "service group_create labs", "telemetry user_group"}));
  EXPECT_EQ(bare->as_dict()["labs"], Dict::array());

  // A bad entry is found only when the service takes it: inside the service's create.
  struct Bad {
    const char* name;
    Dict entry;
    Calls tail;
  };
  const std::string unknown_lab = "7d6c5b4a-3f2e-4d1c-8b0a-9f8e7d6c5b4a";
  // Each bad entry is placed second, behind a good one for lab b. The service has then taken one
  // pair before the failure, which is what tells lazy conversion from a check of the whole list up
  // front.
  const Bad bad[] = {
      {"permission word", entry(p_.lab_a->id(), "write"), {}},
      {"no permission", Dict{{"id", p_.lab_a->id()}}, {}},
      {"no id", Dict{{"permission", "read_only"}}, {}},
      {"unknown lab", entry(unknown_lab, "read_only"), {}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    roles_.calls.clear();
    Dict data{{"name", std::string("bad ") + b.name},
              {"labs", Dict::array({entry(p_.lab_b->id(), "read_write"), b.entry})}};
    // The entries fail with different exception types, so the loop accepts any of them; the types
    // for an unknown permission word and an unknown lab are pinned below.
    EXPECT_ANY_THROW(run(fd_->group_create(s(), admin, data)));
    EXPECT_EQ(roles_.calls, (Calls{"group CREATE bad " + std::string(b.name), "service group_create labs",
                                   "take lab b true"}));
  }
  EXPECT_THROW(run(fd_->group_create(s(), admin, Dict{{"name", "w"}, {"labs", Dict::array({entry(p_.lab_a->id(), "write")})}})),
               oc::common::KeyError);
  EXPECT_THROW(run(fd_->group_create(s(), admin, Dict{{"name", "u"}, {"labs", Dict::array({entry(unknown_lab, "read_only")})}})),
               oc::common::LabNotFound);

  // The check is against the name; without a name nothing is checked; a refusal makes no call.
  roles_.calls.clear();
  EXPECT_THROW(run(fd_->group_create(s(), admin, Dict{{"labs", Dict::array()}})), oc::common::KeyError);
  EXPECT_THROW(run(fd_->group_create(s(), p_.reader->id(), Dict{{"name", "mine"}})), sa::InvalidUserRole);
  EXPECT_EQ(roles_.calls, (Calls{"group CREATE mine"}));
  // Two events for the two groups made, "ops" and "bare". None of the failed or refused creations
  // added one.
  EXPECT_EQ(telemetry_.data.size(), 2u);
}

// An update differs from a creation in when entries are converted: here all of them are resolved
// before the service is called, so a bad one stops the update before it starts. The service still
// pulls the finished pairs one at a time, which is why "take" lines appear in both.
TEST_F(FrontdeskGroups, UpdateLooksEveryLabUpBeforeTheService) {
  const std::string admin = p_.admin->id(), readers = p_.readers->id();
  struct Case {
    std::string name;
    Dict data;
    Calls calls;
    Dict labs_after;
  };
  const Dict lab_a_ro = Dict::array({entry(p_.lab_a->id(), "read_only")});
  // The cases run in this order on the same group and each builds on the shares the last one left.
  // The first expects lab a as "read_only" from the shared principals, so it would fail if it came
  // after the case that empties the list.
  const Case cases[] = {
      {"without labs the service gets no labs and the shares stay", Dict{{"description", "d"}},
       {"group UPDATE " + readers, "service group_update no labs", "telemetry user_group"}, lab_a_ro},
      {"pairs carry the lab record and the flag",
       Dict{{"labs", Dict::array({entry(p_.lab_b->id(), "read_write"), entry(p_.lab_a->id(), "read_only")})}},
       {"group UPDATE " + readers, "service group_update labs", "take lab b true", "take lab a false",
        "telemetry user_group"},
       Dict::array({entry(p_.lab_b->id(), "read_write"), entry(p_.lab_a->id(), "read_only")})},
      {"an empty list empties them", Dict{{"labs", Dict::array()}},
       {"group UPDATE " + readers, "service group_update labs", "telemetry user_group"}, Dict::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles_.calls.clear();
    auto g = run(fd_->group_update(s(), admin, readers, c.data));
    EXPECT_EQ(roles_.calls, c.calls);
    EXPECT_EQ(g->as_dict()["labs"], c.labs_after);
    EXPECT_EQ(telemetry_.data.back()["action"], "update");
    EXPECT_EQ(keys(telemetry_.data.back()), (std::vector<std::string>{"action", "id", "members", "labs"}));
  }
  // A bad entry fails before the service is asked.
  for (const Dict& bad : {entry(p_.lab_a->id(), "write"), Dict{{"id", p_.lab_a->id()}},
                          entry("7d6c5b4a-3f2e-4d1c-8b0a-9f8e7d6c5b4a", "read_only")}) {
    roles_.calls.clear();
    EXPECT_ANY_THROW(run(fd_->group_update(s(), admin, readers, Dict{{"labs", Dict::array({bad})}})));
    // Only the check is logged. Had the entry been converted lazily, as in a creation, "service
    // group_update labs" would stand here too.
    EXPECT_EQ(roles_.calls, (Calls{"group UPDATE " + readers})) << bad.dump();
  }
  roles_.calls.clear();
  // The reader is a member of this group, but membership does not give the right to update it.
  EXPECT_THROW(run(fd_->group_update(s(), p_.reader->id(), readers, Dict{{"name", "mine"}})), sa::InvalidUserRole);
  EXPECT_EQ(roles_.calls, (Calls{"group UPDATE " + readers}));
}

TEST_F(FrontdeskGroups, DeleteEmitsTheStateReadBeforeTheRemoval) {
  const std::string writers = p_.writers->id();
  EXPECT_THROW(run(fd_->group_delete(s(), p_.writer->id(), writers)), sa::InvalidUserRole);
  EXPECT_TRUE(telemetry_.data.empty());
  roles_.calls.clear();
  const Dict reply = run(fd_->group_delete(s(), p_.admin->id(), writers));
  EXPECT_EQ(reply, (Dict{{"removed", writers}}));
  // The group is read and its event emitted while the group still exists, because the event
  // carries members and labs that could not be read after the removal. The event thus precedes the
  // deletion, unlike in a creation, where it follows the service call.
  EXPECT_EQ(roles_.calls, (Calls{"group DELETE " + writers, "service group_get", "telemetry user_group",
                                 "service group_delete"}));
  ASSERT_EQ(telemetry_.data.size(), 1u);
  EXPECT_EQ(telemetry_.data[0], (Dict{{"action", "delete"},
                                     {"id", writers},
                                     {"members", Dict::array({p_.writer->id()})},
                                     {"labs", Dict::array({entry(p_.lab_a->id(), "read_write")})}}));
  EXPECT_EQ(s().get<m::Group>(writers), nullptr);
  // An unknown group fails at the service's lookup: no event, no removal.
  roles_.calls.clear();
  // The same id a second time: the administrator's rights check passes though the group is gone,
  // and the service's lookup is what fails.
  EXPECT_THROW(run(fd_->group_delete(s(), p_.admin->id(), writers)), sa::GroupNotFound);
  EXPECT_EQ(roles_.calls, (Calls{"group DELETE " + writers, "service group_get"}));
}

TEST_F(FrontdeskGroups, LabGroupsAreAllForAnAdministratorAndOwnForOthers) {
  const Dict both = Dict::array({entry(p_.readers->id(), "read_only"), entry(p_.writers->id(), "read_write")});
  struct Case {
    std::string name;
    std::string user;
    Calls calls;
    std::optional<Dict> reply;
  };
  // Anyone but an administrator causes one more check, GET_OWN_INFO, before the list is cut down
  // to their own groups. The owner may access the lab without being in a group, so the answer is
  // an empty list and not a refusal. The other user stops at the first check.
  const Case cases[] = {
      {"administrator", p_.admin->id(), {"lab ACCESS", "is admin"}, both},
      {"member", p_.reader->id(), {"lab ACCESS", "is admin", "user GET_OWN_INFO"},
       Dict::array({entry(p_.readers->id(), "read_only")})},
      {"owner in none of the lab's groups", p_.owner->id(), {"lab ACCESS", "is admin", "user GET_OWN_INFO"},
       Dict::array()},
      {"other user", p_.other->id(), {"lab ACCESS"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles_.calls.clear();
    if (c.reply) {
      EXPECT_EQ(run(fd_->lab_groups(s(), c.user, p_.lab_a->id())), *c.reply);
    } else {
      EXPECT_THROW(run(fd_->lab_groups(s(), c.user, p_.lab_a->id())), sa::InvalidUserRole);
    }
    EXPECT_EQ(roles_.calls, c.calls);
  }
}

TEST_F(FrontdeskGroups, SharingRewritesOnlyWhatTheUserMayChange) {
  // The owner joins "readers"; the lab stays shared with "writers", a group the owner is not in.
  auto mem = m::make<m::GroupMember>();
  mem->set_group(p_.readers);
  mem->set_user(p_.owner);
  // Added without a commit; the Frontdesk calls below are given this same session.
  s().add(mem);
  const std::string lab = p_.lab_a->id(), owner = p_.owner->id(), admin = p_.admin->id();
  const Dict writers_rw = entry(p_.writers->id(), "read_write");

  // An empty rewrite by the owner removes the share with "readers" only; the reply is filtered.
  EXPECT_EQ(run(fd_->lab_groups_modify(s(), owner, lab, Dict::array())), Dict::array());
  EXPECT_EQ(lab_a_groups(), Dict::array({writers_rw}));
  // Naming their own group "read_write" leaves the foreign share alone.
  roles_.calls.clear();
  EXPECT_EQ(run(fd_->lab_groups_modify(s(), owner, lab, Dict::array({entry(p_.readers->id(), "read_write")}))),
            Dict::array({entry(p_.readers->id(), "read_write")}));
  // The group named in the entry is checked for membership before the change. The last two lines
  // belong to the reply, which is filtered for a plain user in the same way as in lab_groups.
  EXPECT_EQ(roles_.calls, (Calls{"lab MODIFY_GROUPS", "group GROUP_MEMBER " + p_.readers->id(), "is admin",
                                 "user GET_OWN_INFO"}));
  // "writers" now comes first: the share with "readers" was removed and made anew, while the one
  // with "writers" was never touched.
  EXPECT_EQ(lab_a_groups(), Dict::array({writers_rw, entry(p_.readers->id(), "read_write")}));

  // "write" is no permission word: nothing changes.
  const Dict before = lab_a_groups();
  EXPECT_THROW(run(fd_->lab_groups_modify(s(), admin, lab, Dict::array({entry(p_.writers->id(), "write")}))),
               oc::common::KeyError);
  EXPECT_EQ(lab_a_groups(), before);
  // Every entry is checked before any group is looked up: an unknown group after the checks.
  roles_.calls.clear();
  const std::string unknown = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
  // The unknown group stands first on purpose. If each entry were checked and looked up in turn,
  // the failure would come before the check for "writers", and that line would be missing from the
  // log.
  EXPECT_THROW(run(fd_->lab_groups_modify(s(), admin, lab, Dict::array({entry(unknown, "read_only"), writers_rw}))),
               sa::GroupNotFound);
  EXPECT_EQ(roles_.calls, (Calls{"lab MODIFY_GROUPS", "group GROUP_MEMBER " + unknown,
                                 "group GROUP_MEMBER " + p_.writers->id()}));
  // A plain user gets the same refusal for a lab that does not exist as for someone else's, so
  // the answer does not tell which ids are taken; an administrator learns that it is unknown.
  std::vector<std::string> refusals;
  // The id that was an unknown group above serves here as an unknown lab. The texts of both
  // refusals are compared, so a message that named the lab would fail the test.
  for (const std::string& target : {unknown, lab}) {
    roles_.calls.clear();
    try {
      run(fd_->lab_groups_modify(s(), p_.other->id(), target, Dict::array()));
      ADD_FAILURE() << target << " was changed";
    } catch (const sa::InvalidUserRole& e) {
      refusals.push_back(e.str());
    }
    EXPECT_EQ(roles_.calls, (Calls{"lab MODIFY_GROUPS"})) << target;
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], refusals[1]);
  EXPECT_THROW(run(fd_->lab_groups_modify(s(), admin, unknown, Dict::array())), oc::common::LabNotFound);
  // A member of the lab's group without MODIFY_GROUPS is refused before any group check.
  roles_.calls.clear();
  // The writer's group has "read_write" on this lab, which still does not allow changing whom it
  // is shared with.
  EXPECT_THROW(run(fd_->lab_groups_modify(s(), p_.writer->id(), lab, Dict::array({writers_rw}))), sa::InvalidUserRole);
  EXPECT_EQ(roles_.calls, (Calls{"lab MODIFY_GROUPS"}));

  // An administrator's empty rewrite removes every share.
  EXPECT_EQ(run(fd_->lab_groups_modify(s(), admin, lab, Dict::array())), Dict::array());
  EXPECT_EQ(lab_a_groups(), Dict::array());
}

TEST_F(FrontdeskGroups, RewriteFollowsTheUserRecordAndTheReplyIsAdmin) {
  const std::string lab = p_.lab_a->id();
  const Dict writers_rw = entry(p_.writers->id(), "read_write");
  // The owner's record is no administrator's, but the role manager says it is: the rewrite keeps
  // the shares of groups the owner is not in, and the reply is unfiltered.
  roles_.admin_answer = true;
  // The owner is in no group here, so the empty rewrite finds no share it may remove, and both
  // come back in the reply.
  EXPECT_EQ(run(fd_->lab_groups_modify(s(), p_.owner->id(), lab, Dict::array())),
            Dict::array({entry(p_.readers->id(), "read_only"), writers_rw}));
  // The administrator's record is, but the role manager says no: every share goes, and the reply
  // is filtered to the administrator's own groups (none).
  roles_.admin_answer = false;
  // The rewrite names only "writers", so the share with "readers" is dropped and "writers" is
  // kept. The reply is empty all the same, because the administrator is in neither group.
  EXPECT_EQ(run(fd_->lab_groups_modify(s(), p_.admin->id(), lab, Dict::array({writers_rw}))), Dict::array());
  // Must come before the last check: lab_a_groups asks as the administrator, and with the answer
  // still false it would get a filtered, empty list.
  roles_.admin_answer.reset();
  EXPECT_EQ(lab_a_groups(), Dict::array({writers_rw}));
}

// The map is changed in both ways that could leak: an existing flag is flipped and a new word is
// added. If calls shared one map, "write" would become a valid permission word and "read_only"
// would grant writing for every later call.
TEST(FrontdeskPermissionMap, EachCallGivesItsOwnMap) {
  Dict first = frontdesk::Frontdesk::lab_group_permission_map();
  first["read_only"] = true;
  first["write"] = true;
  EXPECT_EQ(frontdesk::Frontdesk::lab_group_permission_map(), (Dict{{"read_only", false}, {"read_write", true}}));
}

}  // namespace
