// The group rows of the user management and the role manager's sysadmin driver, on a real
// database file with the principals of the rights rules.
#include <sodium.h>

#include <gtest/gtest.h>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace m = orvek_core::models;
using namespace orvek_core::system_admin;
using namespace orvek_core::system_admin::testing;
using orvek_core::Dict;

// Each test starts from its own database file with the principals committed, so a rollback in a
// test takes back that test's rows and leaves the principals. The members are declared in the
// order they depend on each other: the session is destroyed before the handler, and the handler
// before the directory that holds its file.
class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.emplace(db->db_session_cls()());
    p = make_principals(*session);
    session->commit();
  }
  orvek_core::db::Session& s() { return *session; }

  // A source over fixed pairs that counts how many the service took.
  LabPairSource pairs(std::vector<LabPermissionPair> list) {
    // The position lives in the closure, which is why the lambda is mutable; the count goes to the
    // fixture through this, so a source must not outlive the test. The final nullopt is not
    // counted. An empty list answers nullopt at the first pull, which is still a given source and
    // not the same as passing no labs.
    return [this, list = std::move(list), next = std::size_t{0}]() mutable -> std::optional<LabPermissionPair> {
      if (next >= list.size()) return std::nullopt;
      ++taken;
      return list[next++];
    };
  }

  orvek_core::db::testing::TempDir dir;
  std::unique_ptr<orvek_core::db::DbHandler> db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db"));
  PasswordHasher hasher{{.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN}};
  UserManagement um{hasher};
  std::optional<orvek_core::db::Session> session;
  Principals p;
  int taken = 0;
};

TEST_F(GroupsTest, CreateGivesTheMapFormWithMembersAndLabs) {
  // The member p.other is named twice and the expected list below holds it once, at its first
  // place. The labs go in as B then A and come out in that order, unsorted.
  GroupData data{.fields = Dict{{"name", "auditors"}, {"description", "read only"},
                                {"members", Dict::array({p.other->id(), p.owner->id(), p.other->id()})}},
                 .labs = pairs({{p.lab_b, false}, {p.lab_a, true}})};
  auto g = run(um.group_create(s(), std::move(data)));
  s().commit();
  EXPECT_EQ(taken, 2);
  Dict d = g->as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "members", "labs"}));
  EXPECT_EQ(d["name"], "auditors");
  EXPECT_EQ(d["description"], "read only");
  EXPECT_EQ(d["members"], Dict::array({p.other->id(), p.owner->id()}));
  EXPECT_EQ(d["labs"], Dict::array({Dict{{"id", p.lab_b->id()}, {"permission", "read_only"}},
                                    Dict{{"id", p.lab_a->id()}, {"permission", "read_write"}}}));
  EXPECT_EQ(run(um.group_labs_list(s(), g->id())), Dict::array({p.lab_b->id(), p.lab_a->id()}));
  EXPECT_EQ(run(um.group_members_list(s(), g->id())), Dict::array({p.other->id(), p.owner->id()}));
  EXPECT_EQ(run(um.get_group_id(s(), "auditors")), g->id());
  // The lab sees the share too.
  EXPECT_EQ(p.lab_b->groups_assoc().size(), 1u);
}

TEST_F(GroupsTest, ListIsEveryGroupByName) {
  run(um.group_create(s(), {.fields = Dict{{"name", "a-team"}}, .labs = std::nullopt}));
  Dict list = run(um.group_list(s()));
  std::vector<std::string> names;
  for (const auto& g : list) names.push_back(g["name"]);
  // The group made last comes first, so the order is by name and not by creation; readers and
  // writers come from the principals.
  EXPECT_EQ(names, (std::vector<std::string>{"a-team", "readers", "writers"}));
  EXPECT_EQ(list[1]["members"], Dict::array({p.reader->id()}));
}

TEST_F(GroupsTest, BadGroupDataIsRefusedNamingTheField) {
  struct Case {
    const char* name;
    Dict fields;
    std::string in_message;
  };
  // in_message is the field the error text has to mention, which tells a refusal for the intended
  // reason from one for another.
  const Case cases[] = {
      {"no name", Dict{{"description", "x"}}, "name"},
      {"empty name", Dict{{"name", ""}}, "name"},
      {"name not text", Dict{{"name", 5}}, "name"},
      {"control character", Dict{{"name", "a\nb"}}, "name"},
      {"unknown field", Dict{{"name", "x"}, {"admin", true}}, "admin"},
      {"members not a list", Dict{{"name", "x"}, {"members", "u"}}, "members"},
      {"description not text", Dict{{"name", "x"}, {"description", 1}}, "description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(um.group_create(s(), {.fields = c.fields, .labs = std::nullopt}));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidAccountData& e) {
      EXPECT_NE(e.str().find(c.in_message), std::string::npos) << e.str();
    }
    // Takes back whatever the refused create left in the session, so that one case does not
    // disturb the next and the count at the end stays at two.
    s().rollback();
  }
  EXPECT_THROW(run(um.group_create(s(), {.fields = Dict{{"name", "readers"}}, .labs = std::nullopt})), NameInUse);
  EXPECT_THROW(run(um.group_create(s(), {.fields = Dict{{"name", "x"}, {"members", Dict::array({"nobody"})}},
                                         .labs = std::nullopt})),
               UserNotFound);
  s().rollback();
  EXPECT_EQ(run(um.group_list(s())).size(), 2u);
}

TEST_F(GroupsTest, UpdateReplacesWhatItNamesOnly) {
  const std::string id = p.readers->id();
  // No labs: the shares stay; members are replaced.
  run(um.group_update(s(), id, {.fields = Dict{{"members", Dict::array({p.other->id()})}}, .labs = std::nullopt}));
  EXPECT_EQ(run(um.group_labs_list(s(), id)), Dict::array({p.lab_a->id()}));
  EXPECT_EQ(run(um.group_members_list(s(), id)), Dict::array({p.other->id()}));
  // Labs given: they replace every share; a lab named twice keeps one share with the last flag.
  run(um.group_update(s(), id, {.fields = Dict::object(), .labs = pairs({{p.lab_b, false}, {p.lab_b, true}})}));
  // Both pairs name lab B, first false and then true: one entry remains, read_write, and the share
  // on lab A checked above is gone.
  EXPECT_EQ(p.readers->as_dict()["labs"], Dict::array({Dict{{"id", p.lab_b->id()}, {"permission", "read_write"}}}));
  // An empty source clears them.
  run(um.group_update(s(), id, {.fields = Dict::object(), .labs = pairs({})}));
  EXPECT_EQ(run(um.group_labs_list(s(), id)), Dict::array());
  // Renaming keeps the name unique; its own name is no clash.
  EXPECT_THROW(run(um.group_update(s(), id, {.fields = Dict{{"name", "writers"}}, .labs = std::nullopt})), NameInUse);
  run(um.group_update(s(), id, {.fields = Dict{{"name", "readers"}, {"description", nullptr}}, .labs = std::nullopt}));
  EXPECT_EQ(p.readers->name(), "readers");
}

TEST_F(GroupsTest, AFaultOfTheSourceReachesTheCaller) {
  int pulls = 0;
  // The first pull yields a good pair and the second throws, so the fault hits while the labs are
  // half taken.
  LabPairSource failing = [&]() -> std::optional<LabPermissionPair> {
    if (++pulls == 2) throw orvek_core::common::LabNotFound("no-such-lab");
    return LabPermissionPair{p.lab_b, true};
  };
  EXPECT_THROW(run(um.group_create(s(), {.fields = Dict{{"name", "half"}}, .labs = failing})),
               orvek_core::common::LabNotFound);
  EXPECT_EQ(pulls, 2);
  // After a fault the caller has to roll back; then nothing of the half-made group is found by
  // name.
  s().rollback();
  EXPECT_THROW(run(um.get_group_id(s(), "half")), GroupNotFound);
}

TEST_F(GroupsTest, DeleteTakesMembershipsAndSharesButNotLabsOrUsers) {
  const std::string id = p.writers->id();
  EXPECT_EQ(run(um.group_delete(s(), id)), Dict());
  s().commit();
  EXPECT_EQ(s().get<m::Group>(id), nullptr);
  EXPECT_TRUE(p.writer->memberships().empty());
  // Lab A was shared with both groups, so exactly the readers' share must be left. This is an
  // ASSERT because front() on an empty list would be undefined.
  ASSERT_EQ(p.lab_a->groups_assoc().size(), 1u);
  EXPECT_EQ(p.lab_a->groups_assoc().front()->group_id(), p.readers->id());
  EXPECT_NE(s().get<m::BuiltinUser>(p.writer->id()), nullptr);
}

TEST_F(GroupsTest, UnknownGroupIsNotFoundEverywhere) {
  const std::string none = "0b8e4a2c-1d3f-4e5a-9b7c-6d8e0f1a2b3c";
  // Takes a callable and not a ready operation, so that making it and running it both happen
  // inside the try. Another exception type is not caught here and fails the test.
  auto expect_not_found = [&](auto op, const char* what) {
    try {
      run(op());
      ADD_FAILURE() << what << " accepted";
    } catch (const GroupNotFound& e) {
      EXPECT_NE(e.str().find(none), std::string::npos) << what;
    }
  };
  expect_not_found([&] { return um.group_get(s(), none); }, "get");
  expect_not_found([&] { return um.group_labs_list(s(), none); }, "labs");
  expect_not_found([&] { return um.group_members_list(s(), none); }, "members");
  expect_not_found([&] { return um.group_update(s(), none, {}); }, "update");
  expect_not_found([&] { return um.group_delete(s(), none); }, "delete");
  UserRoleManager roles;
  expect_not_found([&] { return roles.sysadmin_driver.get_group(s(), none); }, "driver");
  // The same id asked for as a user gives the user's error type, so callers can tell which kind
  // was missing.
  EXPECT_THROW(run(roles.sysadmin_driver.get_user(s(), none)), UserNotFound);
  // Equality here is of pointers: the driver returns the very object that the principals hold in
  // this session.
  EXPECT_EQ(run(roles.sysadmin_driver.get_user(s(), p.admin->id())), p.admin);
  EXPECT_EQ(run(roles.sysadmin_driver.get_group(s(), p.readers->id())), p.readers);
}

}  // namespace
