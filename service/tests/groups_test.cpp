// Group and lab sharing routes over real HTTP against the running controllerd, with the principals
// of the service fixture (whose groups are made over these routes) and users and groups of the
// tests' own, made over REST as the administrator.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "tests/support/service_fixture.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;

// One controllerd process serves the whole suite, so its database carries over from one test to
// the next. Both tests expect the group list to be exactly readers then writers, so a test that
// makes a group has to delete it again, and one that rewrites the lab's sharing has to put both
// groups back. Users made along the way stay, so a name given to make_user can't be used twice in
// the suite.
class GroupsOverRest : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this function, leaving svc_ null. On success release() hands
  // the fixture to the raw pointer, and TearDownTestSuite becomes responsible for deleting it.
  static void SetUpTestSuite() {
    auto started = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
    ASSERT_TRUE(started) << started.error;
    svc_ = started.fixture.release();
  }
  // Deleting a null svc_ does nothing, so this also holds when the start failed.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // The text is kept beside the parsed body so that a failed check can print what the service
  // really sent, even when it isn't JSON.
  struct Reply {
    long status = 0;
    Dict body;
    std::string text;
  };
  // Parsing runs with exceptions off: a reply that isn't JSON, such as the empty one to a 204,
  // gives a discarded value instead of ending the test. The transport check is an EXPECT because
  // ASSERT can't be used in a function that returns a value.
  static Reply call(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = {}) {
    auto r = svc_->Call(method, path, token, body);
    EXPECT_TRUE(r.ok()) << r.error;
    return {r.response.status, Dict::parse(r.response.body, nullptr, false), r.response.body};
  }
  static std::string token(Principal p) { return *svc_->Token(p); }
  // A name the fixture doesn't know throws from at(), so a misspelling can't slip into a path as
  // an empty id.
  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  // The same shape serves both directions: the id is a lab's inside a group's "labs" and a group's
  // inside a lab's sharing list. The permission isn't checked here, which lets the bad input test
  // send "write".
  static Dict entry(const std::string& of, const char* permission) {
    return Dict{{"id", of}, {"permission", permission}};
  }
  // The order of the reply is kept, so comparing the result with a list checks the sorting as well
  // as the content.
  static std::vector<std::string> names(const Dict& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["name"]);
    return out;
  }
  // A user made over REST, logged in; returns {id, token}.
  static std::pair<std::string, std::string> make_user(const std::string& name) {
    const std::string password = name + "-pw-6b1e";
    auto made = call("POST", "/api/v0/users", token(Principal::kAdministrator),
                     Dict{{"username", name}, {"password", password}}.dump());
    EXPECT_EQ(made.status, 200) << made.text;
    // The login goes out without a token, and the token it returns is what later calls use to act
    // as this user.
    auto login = call("POST", "/api/v0/auth_extended", "", Dict{{"username", name}, {"password", password}}.dump());
    EXPECT_EQ(login.status, 200) << login.text;
    return {made.body["id"], login.body["token"]};
  }

  static ServiceFixture* svc_;
};

ServiceFixture* GroupsOverRest::svc_ = nullptr;

// The steps build on each other and must stay in this order: a status expected later depends on
// the sharing and membership left by the requests before it.
TEST_F(GroupsOverRest, ListsAreFilteredAndGroupsShareLabs) {
  const std::string admin = token(Principal::kAdministrator);
  const std::string lab = id("lab_id");
  auto all = call("GET", "/api/v0/groups", admin);
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(names(all.body), (std::vector<std::string>{"readers", "writers"}));
  auto own = call("GET", "/api/v0/groups", token(Principal::kGroupReadOnly));
  ASSERT_EQ(own.body.size(), 1u);
  // The member's single group must equal the administrator's first entry in full, so filtering
  // drops groups but doesn't trim the fields of those that remain.
  EXPECT_EQ(own.body[0], all.body[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : own.body[0].items()) keys.push_back(k);
  // Comparing lists fixes the order of the keys too, so a reordered or added field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "members", "labs"}));
  EXPECT_EQ(own.body[0]["labs"], Dict::array({entry(lab, "read_only")}));
  EXPECT_EQ(own.body[0]["members"], Dict::array({id("user:" + std::string(to_text(Principal::kGroupReadOnly)))}));
  // A user in no group gets an empty list with no refusal.
  EXPECT_EQ(call("GET", "/api/v0/groups", token(Principal::kOtherUser)).body, Dict::array());
  // This route answers with bare lab ids, unlike the group's own "labs", whose entries carry a
  // permission.
  EXPECT_EQ(call("GET", "/api/v0/groups/" + id("readers_id") + "/labs", token(Principal::kGroupReadOnly)).body,
            Dict::array({lab}));

  // Two users of the test's own in a new group that shares the lab read-write: they reach the lab,
  // see the group, and lose the lab when the administrator rewrites the lab's groups without it.
  auto [carol, carol_token] = make_user("carol");
  auto [dave, dave_token] = make_user("dave");
  // The refusal before the group exists is what proves that the later 200 comes from the group.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 403);
  auto team = call("POST", "/api/v0/groups", admin,
                   Dict{{"name", "team"}, {"description", "two of them"}, {"members", Dict::array({carol, dave})},
                        {"labs", Dict::array({entry(lab, "read_write")})}}
                       .dump());
  // The steps below need this group's id, so the test stops here if it wasn't made.
  ASSERT_EQ(team.status, 200) << team.text;
  const std::string team_id = team.body["id"];
  EXPECT_EQ(team.body["members"], Dict::array({carol, dave}));
  EXPECT_EQ(names(call("GET", "/api/v0/groups", carol_token).body), std::vector<std::string>{"team"});
  EXPECT_EQ(call("GET", "/api/v0/groups/" + team_id + "/members", dave_token).body, Dict::array({carol, dave}));
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 200);
  // A member sees the lab's groups narrowed to their own.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab + "/groups", carol_token).body,
            Dict::array({entry(team_id, "read_write")}));
  // The three are readers, writers and the new team; the same request by carol gave just one.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab + "/groups", admin).body.size(), 3u);
  // Renamed and narrowed to one member.
  auto changed = call("PATCH", "/api/v0/groups/" + team_id, admin,
                      Dict{{"name", "pair"}, {"members", Dict::array({carol})}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.text;
  // The PATCH sent no "labs", and the sharing is still there: a field left out keeps its value,
  // while "members" replaced the whole list.
  EXPECT_EQ(changed.body["labs"], Dict::array({entry(lab, "read_write")}));
  EXPECT_EQ(call("GET", "/api/v0/groups", dave_token).body, Dict::array());
  // The member taken out of the group loses the lab at once; the one kept still reaches it.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, dave_token).status, 403);
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 200);
  // PUT replaces the lab's whole list, so leaving the team out is what withdraws it. Naming the
  // other two also restores the sharing that the rest of the suite relies on.
  auto rewrite = call("PUT", "/api/v0/labs/" + lab + "/groups", admin,
                      Dict::array({entry(id("readers_id"), "read_only"), entry(id("writers_id"), "read_write")}).dump());
  ASSERT_EQ(rewrite.status, 200) << rewrite.text;
  EXPECT_EQ(rewrite.body, Dict::array({entry(id("readers_id"), "read_only"), entry(id("writers_id"), "read_write")}));
  // Carol is still a member of the group at this point; only the group's link to the lab is gone.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 403);
  EXPECT_EQ(call("DELETE", "/api/v0/groups/" + team_id, admin).status, 204);
  EXPECT_EQ(call("GET", "/api/v0/groups/" + team_id, admin).status, 404);
  // A group that shares the lab again, then is deleted: its member loses the lab with it.
  auto again = call("POST", "/api/v0/groups", admin,
                    Dict{{"name", "again"}, {"members", Dict::array({carol})}, {"labs", Dict::array({entry(lab, "read_only")})}}
                        .dump());
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 200);
  EXPECT_EQ(call("DELETE", "/api/v0/groups/" + again.body["id"].get<std::string>(), admin).status, 204);
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, carol_token).status, 403);
  // Deleting the group also removed its entry from the lab's list, leaving the two written by the
  // PUT above.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab + "/groups", admin).body,
            Dict::array({entry(id("readers_id"), "read_only"), entry(id("writers_id"), "read_write")}));
}

// Since a refused request must leave the database as it was, the cases don't affect each other and
// can reuse the same group and lab.
TEST_F(GroupsOverRest, BadInputIsRefusedClearlyAndLosesNothing) {
  const std::string admin = token(Principal::kAdministrator);
  const std::string lab = id("lab_id"), readers = id("readers_id");
  // It is well formed but belongs to nothing, so requests reach the lookup and get 404, not a
  // format error.
  const std::string unknown = "5c4b3a29-1807-4f6e-9d5c-4b3a29180706";
  // The name is valid and not taken, so the labs are the only thing the service can object to.
  auto with_labs = [&](Dict labs) { return Dict{{"name", "bad one"}, {"labs", std::move(labs)}}.dump(); };
  struct Case {
    std::string method, path, token, body;
    long status;
    // A piece of text the reply must contain: the field, id, name or missing right that caused the
    // refusal.
    std::string in_body;
  };
  // Malformed input gives 400, a missing right 403, an id that isn't found 404 and a name already
  // taken 409. The PATCH that empties the members and also names an unknown lab matters most: its
  // first half is valid, so the unchanged digest shows that it wasn't kept.
  const Case cases[] = {
      {"POST", "/api/v0/groups", admin, with_labs(Dict::array({Dict{{"permission", "read_only"}}})), 400, "id"},
      {"POST", "/api/v0/groups", admin, with_labs(Dict::array({Dict{{"id", lab}}})), 400, "permission"},
      {"POST", "/api/v0/groups", admin, with_labs(Dict::array({entry(lab, "write")})), 400, "permission"},
      // The unknown lab is found while the service reads the entries: the request fails whole.
      {"POST", "/api/v0/groups", admin, with_labs(Dict::array({entry(lab, "read_only"), entry(unknown, "read_only")})),
       404, unknown},
      {"POST", "/api/v0/groups", admin, Dict{{"name", "readers"}}.dump(), 409, "readers"},
      {"POST", "/api/v0/groups", admin, "", 400, ""},
      {"POST", "/api/v0/groups", admin, "{}", 400, "name"},
      {"POST", "/api/v0/groups", admin, Dict{{"name", 5}}.dump(), 400, "name"},
      {"POST", "/api/v0/groups", admin, Dict{{"name", "x"}, {"members", "carol"}}.dump(), 400, "members"},
      {"POST", "/api/v0/groups", admin, Dict{{"name", "x"}, {"colour", "red"}}.dump(), 400, "colour"},
      {"POST", "/api/v0/groups", admin, Dict{{"name", "x"}, {"members", Dict::array({unknown})}}.dump(), 404, unknown},
      {"POST", "/api/v0/groups", token(Principal::kOwner), Dict{{"name", "x"}}.dump(), 403, "CREATE"},
      {"PATCH", "/api/v0/groups/" + readers, admin, Dict{{"name", "writers"}}.dump(), 409, "writers"},
      {"PATCH", "/api/v0/groups/" + readers, admin,
       Dict{{"members", Dict::array()}, {"labs", Dict::array({entry(unknown, "read_only")})}}.dump(), 404, unknown},
      {"PATCH", "/api/v0/groups/" + unknown, admin, "{}", 404, unknown},
      {"PATCH", "/api/v0/groups/" + readers, admin, Dict{{"labs", "all"}}.dump(), 400, "labs"},
      {"DELETE", "/api/v0/groups/" + unknown, admin, "", 404, unknown},
      {"GET", "/api/v0/groups/" + unknown, admin, "", 404, unknown},
      {"GET", "/api/v0/groups/" + readers, token(Principal::kGroupReadWrite), "", 403, "GROUP_MEMBER"},
      {"PUT", "/api/v0/labs/" + lab + "/groups", admin, Dict::array({entry(readers, "write")}).dump(), 400, "permission"},
      {"PUT", "/api/v0/labs/" + lab + "/groups", admin, Dict::array({Dict{{"id", readers}}}).dump(), 400, "permission"},
      {"PUT", "/api/v0/labs/" + lab + "/groups", admin, Dict::array({entry(unknown, "read_only")}).dump(), 404, unknown},
      {"PUT", "/api/v0/labs/" + lab + "/groups", admin, entry(readers, "read_only").dump(), 400, ""},
      // A plain user is refused alike for a lab that does not exist and for someone else's; an
      // administrator learns that it does not exist.
      {"PUT", "/api/v0/labs/" + unknown + "/groups", token(Principal::kOtherUser), "[]", 403, "MODIFY_GROUPS"},
      {"PUT", "/api/v0/labs/" + lab + "/groups", token(Principal::kOtherUser), "[]", 403, "MODIFY_GROUPS"},
      {"PUT", "/api/v0/labs/" + unknown + "/groups", admin, "[]", 404, unknown},
      // A member naming their group without the right to change the lab's sharing.
      {"PUT", "/api/v0/labs/" + lab + "/groups", token(Principal::kGroupReadWrite),
       Dict::array({entry(id("writers_id"), "read_write")}).dump(), 403, "MODIFY_GROUPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Taken anew for each case, so a change is blamed on the request that made it.
    const std::string before = svc_->DatabaseDigest();
    auto r = call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    // The error body repeats the HTTP status as a number in "code", and the two must agree.
    EXPECT_EQ(r.body["code"], c.status) << r.text;
    EXPECT_NE(r.text.find(c.in_body), std::string::npos) << r.text;
    EXPECT_EQ(svc_->DatabaseDigest(), before);
  }
  // The service still answers after the refusals, and neither "bad one" nor "x" was left behind as
  // a group.
  EXPECT_EQ(names(call("GET", "/api/v0/groups", admin).body), (std::vector<std::string>{"readers", "writers"}));
}

}  // namespace
