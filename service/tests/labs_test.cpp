// Lab routes over real HTTP against the running controllerd: lists, tiles, information, states,
// topology, creation, update, run control and removal, with the principals of the service fixture.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "pkg/apiclient/apiclient.h"
#include "tests/support/service_fixture.h"

namespace {

namespace m = orvek_core::models;
using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;

// A lab of the owner's with two routers joined by one link, not shared with anybody.
void seed_router_lab(orvek_core::db::Session& s, const std::string& owner_id, const std::string& title,
                     const char* definition = "router") {
  // The owner must already be stored under this id. The lab, nodes, interfaces and link are all
  // added to the caller's session, and nothing is committed here.
  auto owner = s.get<m::BuiltinUser>(owner_id);
  auto lab = m::make<m::Lab>();
  lab->set_title(title);
  lab->set_owner(owner);
  s.add(lab);
  // Filled in label order, so ends[0] belongs to router-1 and ends[1] to router-2. The link is
  // built from these two after the loop.
  std::vector<std::shared_ptr<m::Interface>> ends;
  for (const char* label : {"router-1", "router-2"}) {
    auto node = m::make<m::Node>();
    node->set_label(label);
    node->set_node_definition(definition);
    node->set_lab(lab);
    s.add(node);
    auto iface = m::make<m::Interface>();
    iface->set_label("eth0");
    // Both interfaces carry label eth0 and slot 0, which do not clash because each hangs on its
    // own node.
    iface->set_slot(0);
    iface->set_lab(lab);
    iface->set_node(node);
    s.add(iface);
    ends.push_back(iface);
  }
  // The link comes last because it needs both ends. The lab then holds two nodes, two interfaces
  // and one link, and the topology and state tests assert exactly these counts, so a change here
  // must be carried over to them.
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  link->set_interface_a(ends[0]);
  link->set_interface_b(ends[1]);
  s.add(link);
}

// "private lab" for the reads, "run lab" for run control.
void seed_small_labs(orvek_core::db::Session& s, const std::map<std::string, std::string>& ids) {
  // The titles are how the tests find these labs again through owner_lab, so they must stay unique
  // among the labs the owner can see. The map's at() throws if the fixture has no such user.
  seed_router_lab(s, ids.at("user:owner"), "private lab");
  // A definition the service loads: the run lab is started.
  seed_router_lab(s, ids.at("user:owner"), "run lab", "vrouter");
}

// All tests of this suite talk to one controllerd process and one database, held in svc_. Labs
// that one test creates stay for the tests after it, so list checks look for particular labs or
// compare two lists instead of expecting a fixed number. Tests reach a lab through a fixture id, a
// seeded title or the id in a creation reply.
class LabsOverRest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not per test, so the service is started and
  // seeded a single time.
  static void SetUpTestSuite() {
    auto started = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                         .principals = true,
                                         .seed = seed_small_labs,
                                         .definitions = ORVEK_SHIPPED_DEFINITIONS});
    ASSERT_TRUE(started) << started.error;
    // Ownership passes from the start result to the raw static pointer. TearDownTestSuite must
    // delete it, since the result object goes out of scope here.
    svc_ = started.fixture.release();
  }
  static void TearDownTestSuite() {
    // Ends the lifetime begun by the release in SetUpTestSuite; after this no helper may be
    // called, as they all go through svc_.
    delete svc_;
    svc_ = nullptr;
  }

  static std::string token(Principal p) { return *svc_->Token(p); }
  // A name the fixture does not know throws here, so a misspelt key fails the test instead of
  // sending an empty id to the service.
  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  // User ids share the map with the other fixture ids and are kept apart by the "user:" prefix, as
  // in "user:owner".
  static std::string user(Principal p) { return id("user:" + std::string(to_text(p))); }

  // The outcome of one request. A status of 0 means that no HTTP reply arrived, so a comparison
  // with a real status code fails and text then holds the transport error to print.
  struct Reply {
    long status = 0;
    Dict body;
    std::string text;
  };
  // Sends one request with the principal's token and never asserts, so each test decides which
  // status it expects. The raw text is kept beside the parsed body for use in failure messages.
  static Reply call(const std::string& method, const std::string& target, Principal p, const std::string& body = {}) {
    auto r = svc_->Call(method, target, token(p), body);
    Reply out;
    if (!r.ok()) {
      out.text = r.error;
      return out;
    }
    out.status = r.response.status;
    out.text = r.response.body;
    // Parsing with exceptions switched off turns a body that is not JSON, such as the empty one of
    // a 204, into a discarded value instead of throwing. Tests should therefore check the status
    // before they index into the body.
    out.body = Dict::parse(out.text, nullptr, false);
    return out;
  }
  static std::vector<std::string> lab_list(Principal p, const std::string& query = "") {
    auto r = call("GET", "/api/v0/labs" + query, p);
    // An EXPECT, because the fatal ASSERT form returns void and cannot be used in a function with
    // a result. A refused request is reported here, and the caller goes on with an empty list.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_array() ? r.body.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // The id of the owner's lab with that title.
  static std::string owner_lab(const std::string& title) {
    // Asks for each listed lab in turn and returns the first whose title matches. With no match
    // the result is an empty string, which callers must check first: an empty id would turn a
    // lab's path into that of the lab list.
    for (const auto& l : lab_list(Principal::kOwner))
      if (call("GET", "/api/v0/labs/" + l, Principal::kOwner).body.value("lab_title", "") == title) return l;
    return {};
  }
  static std::vector<std::string> group_ids(const Dict& groups) {
    // Keeps the order of the reply. Tests that do not care about order sort the result themselves.
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.at("id"));
    return out;
  }

  // Null outside the span between SetUpTestSuite and TearDownTestSuite; owned by the suite.
  static ServiceFixture* svc_;
};

ServiceFixture* LabsOverRest::svc_ = nullptr;

// Each principal's list is checked for two labs, one shared with both groups and one shared with
// nobody, under every spelling of the query.
TEST_F(LabsOverRest, ListsFollowAccessAndShowAllWidensOnlyForAdministrators) {
  const std::string shared = id("lab_id");
  // The administrator's full list is the reference for both content and order. It stays valid
  // through the test because nothing below creates or removes a lab.
  const std::vector<std::string> all = lab_list(Principal::kAdministrator, "?show_all=True");
  // A lower bound, since tests that ran earlier may have left labs of their own.
  ASSERT_GE(all.size(), 2u);
  ASSERT_NE(std::find(all.begin(), all.end(), shared), all.end());
  const std::string private_lab = owner_lab("private lab");
  ASSERT_FALSE(private_lab.empty());

  // The expectations do not depend on the query: the administrator row expects both labs even with
  // show_all=false, and for the other principals show_all=true must not reveal the private lab.
  struct Case {
    Principal who;
    bool sees_shared, sees_private;
  };
  const Case cases[] = {
      {Principal::kOwner, true, true},          {Principal::kGroupReadOnly, true, false},
      {Principal::kGroupReadWrite, true, false}, {Principal::kOtherUser, false, false},
      {Principal::kAdministrator, true, true},
  };
  for (const auto& c : cases) {
    const std::string who(to_text(c.who));
    // No parameter, false, and both capitalisations of true are accepted spellings.
    for (const std::string query : {"", "?show_all=false", "?show_all=True", "?show_all=true"}) {
      auto list = lab_list(c.who, query);
      auto has = [&](const std::string& l) { return std::find(list.begin(), list.end(), l) != list.end(); };
      EXPECT_EQ(has(shared), c.sees_shared) << who << query;
      EXPECT_EQ(has(private_lab), c.sees_private) << who << query;
      // Always in the order of the full list.
      std::vector<std::string> in_order;
      // Rebuilds the expected list by filtering the full one. If all is a, b, c and the reply is
      // c, a, the filter yields a, c and the comparison fails. A duplicate, or a lab missing from
      // the full list, makes the two differ as well.
      for (const auto& l : all)
        if (has(l)) in_order.push_back(l);
      EXPECT_EQ(list, in_order) << who << query;
    }
  }
  // A value that is no boolean is refused rather than read as false.
  EXPECT_EQ(call("GET", "/api/v0/labs?show_all=maybe", Principal::kOwner).status, 400);
}

// The information record, the tile and the tile page: keys in order, groups narrowed to the
// caller's own groups for everybody but administrators.
TEST_F(LabsOverRest, InformationAndTilesNarrowGroupsForNonAdministrators) {
  const std::string lab = id("lab_id");
  // Compared as a sequence, so a moved key fails just like a missing or extra one. The order is
  // not alphabetical, which means the check relies on Dict keeping keys in the order of the reply.
  const std::vector<std::string> info_keys = {"state",          "created",        "modified",   "lab_title",
                                              "lab_description", "lab_notes",      "owner",      "owner_username",
                                              "owner_fullname", "node_count",     "link_count", "id",
                                              "groups"};
  // The groups expected for this caller, in reply order, in the information record, the tile and
  // the tile page alike.
  struct Case {
    Principal who;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {Principal::kOwner, {}},  // a member of neither group
      {Principal::kGroupReadOnly, {id("readers_id")}},
      {Principal::kGroupReadWrite, {id("writers_id")}},
      {Principal::kAdministrator, {id("readers_id"), id("writers_id")}},
  };
  for (const auto& c : cases) {
    const std::string who(to_text(c.who));
    auto info = call("GET", "/api/v0/labs/" + lab, c.who);
    ASSERT_EQ(info.status, 200) << who << info.text;
    std::vector<std::string> keys;
    for (const auto& [k, _] : info.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, info_keys) << who;
    EXPECT_EQ(info.body["id"], lab);
    EXPECT_EQ(info.body["state"], "DEFINED_ON_CORE");
    EXPECT_EQ(info.body["owner"], user(Principal::kOwner));
    EXPECT_EQ(info.body["owner_username"], "owner");
    EXPECT_EQ(group_ids(info.body["groups"]), c.groups) << who;

    auto tile = call("GET", "/api/v0/labs/" + lab + "/tile", c.who);
    ASSERT_EQ(tile.status, 200) << who << tile.text;
    // The topology is copied out before it is erased, so that what remains of the tile can be
    // compared with the whole information record in one step.
    Dict topology = tile.body["topology"];
    tile.body.erase("topology");
    EXPECT_EQ(tile.body, info.body) << who << ": a tile is the information plus the topology";
    EXPECT_EQ(topology.size(), 4u);
    EXPECT_EQ(topology["links"].size(), 1u);
    EXPECT_EQ(topology["links"][0].size(), 4u) << "simplified link: id, node_a, node_b, state";

    auto page = call("GET", "/api/v0/populate_lab_tiles", c.who);
    ASSERT_EQ(page.status, 200) << who << page.text;
    // The page is an object with the single key lab_tiles, which maps lab ids to tiles.
    ASSERT_EQ(page.body.size(), 1u);
    Dict in_page = page.body["lab_tiles"][lab];
    EXPECT_EQ(group_ids(in_page["groups"]), c.groups) << who;
    // Tile keys follow the lab list.
    std::vector<std::string> tile_keys;
    for (const auto& [k, _] : page.body["lab_tiles"].items()) tile_keys.push_back(k);
    // The page takes no show_all parameter but must match the list requested with show_all=true,
    // in content and in order.
    EXPECT_EQ(tile_keys, lab_list(c.who, "?show_all=true")) << who;
  }
  // A user without access gets no lab from the tile page and is refused the lab's own records.
  auto other_page = call("GET", "/api/v0/populate_lab_tiles", Principal::kOtherUser);
  EXPECT_FALSE(other_page.body["lab_tiles"].contains(lab));
  // The empty path is the information record itself, so all three reads of a lab are held to the
  // same access rule.
  for (const std::string path : {"", "/tile", "/topology"}) {
    auto r = call("GET", "/api/v0/labs/" + lab + path, Principal::kOtherUser);
    EXPECT_EQ(r.status, 403) << path;
    // A lab id that names no lab: refused alike for a non-administrator, not found for an
    // administrator.
    const std::string unknown = "/api/v0/labs/00000000-0000-4000-8000-00000000abcd" + path;
    EXPECT_EQ(call("GET", unknown, Principal::kOwner).status, 403) << path;
    EXPECT_EQ(call("GET", unknown, Principal::kAdministrator).status, 404) << path;
  }
}

// Uses the private lab because its content is fixed by seed_router_lab: two nodes with one
// interface each, and one link.
TEST_F(LabsOverRest, TopologyHandsOnExcludeConfigurations) {
  const std::string private_lab = owner_lab("private lab");
  ASSERT_FALSE(private_lab.empty());
  struct Case {
    std::string query;
    bool configurations;
  };
  // Leaving the parameter out must behave like false, so configurations are included unless the
  // caller asks otherwise.
  const Case cases[] = {{"", true}, {"?exclude_configurations=false", true}, {"?exclude_configurations=true", false}};
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v0/labs/" + private_lab + "/topology" + c.query, Principal::kOwner);
    ASSERT_EQ(r.status, 200) << c.query << r.text;
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "smart_annotations", "nodes", "links", "lab"}));
    ASSERT_EQ(r.body["nodes"].size(), 2u);
    for (const auto& node : r.body["nodes"]) {
      // The key itself has to be absent when configurations are excluded; an empty or null value
      // would still fail.
      EXPECT_EQ(node.contains("configuration"), c.configurations) << c.query;
      EXPECT_FALSE(node.contains("state")) << "no states in the topology";
      EXPECT_EQ(node["interfaces"].size(), 1u);
    }
    EXPECT_EQ(r.body["links"].size(), 1u);
  }
  // The number 1 does not count as true here and is answered with 400.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + private_lab + "/topology?exclude_configurations=1", Principal::kOwner).status,
            400);
}

// Creation: defaults, the owner rule, sharing groups, and every refusal leaving the database as
// it was.
TEST_F(LabsOverRest, CreationDefaultsOwnerRuleGroupsAndRefusals) {
  const std::string readers = id("readers_id");
  const std::string writers = id("writers_id");
  // Well formed as an id but belonging to no user and no group. It passes the body check and fails
  // at the lookup, hence 404 in the table, while the owner text "owner" is not an id at all and
  // gives 400.
  const std::string unknown = "00000000-0000-4000-8000-0000000fe0fe";
  // Passes the permission through unchecked, so that a row can also send a misspelt one such as
  // "Read_Only".
  auto group = [](const std::string& g, const std::string& permission) {
    return Dict{{"id", g}, {"permission", permission}};
  };
  // Refusal rows stop after text and leave owner and groups empty, which is harmless because those
  // two are read after a success and at no other time.
  struct Case {
    std::string name;
    Principal who;
    std::string query;
    Dict body;
    long status;
    std::string text;  // in the error description, or the expected title
    std::string owner;  // the expected owner (principal's user id) on success
    std::vector<std::string> groups;
  };
  // The accepted rows fix the precedence of titles: the body's title beats the query's, and an
  // empty string counts as a title given. They also show the sharing rule: a member may share with
  // its own group at either permission, while naming a group it does not belong to is refused with
  // 403 unless the caller is an administrator.
  const std::vector<Case> cases = {
      {"query title", Principal::kOtherUser, "?title=from%20query", Dict::object(), 200, "from query",
       user(Principal::kOtherUser), {}},
      {"body title wins", Principal::kOtherUser, "?title=unused", Dict{{"title", "router pair"}}, 200, "router pair",
       user(Principal::kOtherUser), {}},
      {"empty title stays", Principal::kOtherUser, "", Dict{{"title", ""}}, 200, "", user(Principal::kOtherUser), {}},
      {"own owner", Principal::kGroupReadOnly, "", Dict{{"title", "mine"}, {"owner", user(Principal::kGroupReadOnly)}},
       200, "mine", user(Principal::kGroupReadOnly), {}},
      {"administrator names owner", Principal::kAdministrator, "",
       Dict{{"title", "given"}, {"owner", user(Principal::kGroupReadOnly)},
            {"groups", Dict::array({group(readers, "read_only"), group(writers, "read_write")})}},
       200, "given", user(Principal::kGroupReadOnly), {readers, writers}},
      {"member shares", Principal::kGroupReadOnly, "", Dict{{"title", "shared"}, {"groups", Dict::array({group(readers, "read_write")})}},
       200, "shared", user(Principal::kGroupReadOnly), {readers}},
      {"empty groups", Principal::kOtherUser, "", Dict{{"title", "alone"}, {"groups", Dict::array()}}, 200, "alone",
       user(Principal::kOtherUser), {}},
      // refusals
      {"other owner", Principal::kGroupReadWrite, "", Dict{{"owner", user(Principal::kOtherUser)}}, 403, "owner"},
      {"unknown owner", Principal::kAdministrator, "", Dict{{"owner", unknown}}, 404, unknown},
      {"owner not an id", Principal::kAdministrator, "", Dict{{"owner", "owner"}}, 400, "/owner"},
      {"not a member", Principal::kGroupReadOnly, "", Dict{{"groups", Dict::array({group(writers, "read_only")})}}, 403,
       "GROUP_MEMBER"},
      {"unknown group", Principal::kAdministrator, "", Dict{{"groups", Dict::array({group(unknown, "read_only")})}},
       404, unknown},
      {"permission case", Principal::kAdministrator, "",
       Dict{{"groups", Dict::array({group(readers, "Read_Only")})}}, 400, "/groups/0/permission"},
      {"permission missing", Principal::kAdministrator, "", Dict{{"groups", Dict::array({Dict{{"id", readers}}})}}, 400,
       "/groups/0/permission"},
      {"unknown key", Principal::kOwner, "", Dict{{"title", "x"}, {"colour", "red"}}, 400, "/colour: unknown key"},
      {"id assigned", Principal::kOwner, "", Dict{{"id", unknown}}, 400, "/id: unknown key"},
      {"created assigned", Principal::kOwner, "", Dict{{"created", "2020-01-01T00:00:00"}}, 400, "/created"},
      {"null title", Principal::kOwner, "", Dict{{"title", nullptr}}, 400, "/title"},
      {"title too long", Principal::kOwner, "", Dict{{"title", std::string(257, 't')}}, 400, "/title"},
      {"notes too long", Principal::kOwner, "", Dict{{"notes", std::string(65537, 'n')}}, 400, "/notes"},
      {"no token", Principal::kNoToken, "", Dict::object(), 401, ""},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because every successful case before this one has added a lab to
    // the database.
    const std::string before = svc_->DatabaseDigest();
    auto r = call("POST", "/api/v0/labs" + c.query, c.who, c.body.dump());
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status != 200) {
      // An empty text is found in any description, so the row without a token in effect checks the
      // status and the unchanged database.
      EXPECT_NE(r.body.value("description", "").find(c.text), std::string::npos) << c.name << ": " << r.text;
      EXPECT_EQ(svc_->DatabaseDigest(), before) << c.name << " changed the database";
      continue;
    }
    EXPECT_EQ(r.body["lab_title"], c.text) << c.name;
    EXPECT_EQ(r.body["owner"], c.owner) << c.name;
    EXPECT_EQ(r.body["state"], "DEFINED_ON_CORE") << c.name;
    EXPECT_EQ(r.body["node_count"], 0) << c.name;
    // The creation reply lists every group of the new lab.
    auto got = group_ids(r.body["groups"]);
    // Both sides are sorted, so the order of the groups in the creation reply is left open.
    std::sort(got.begin(), got.end());
    auto want = c.groups;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    // The lab reads back the same, through its owner.
    Principal owner_p = c.owner == user(Principal::kGroupReadOnly) ? Principal::kGroupReadOnly : c.who;
    auto back = call("GET", "/api/v0/labs/" + r.body["id"].get<std::string>(), owner_p);
    EXPECT_EQ(back.status, 200) << c.name;
    EXPECT_EQ(back.body["lab_title"], c.text) << c.name;
  }
  // Without any title the lab is named after the time it was made.
  auto r = call("POST", "/api/v0/labs", Principal::kOtherUser, "{}");
  ASSERT_EQ(r.status, 200) << r.text;
  // A search with rfind from position 0 can match at the very start and nowhere else, which makes
  // it a prefix test. The rest of the title varies with the time and is not compared.
  EXPECT_EQ(r.body["lab_title"].get<std::string>().rfind("Lab at ", 0), 0u) << r.text;
}

// The administrator's view of a lab made for the read-only member lists both groups; the
// member's own view only the member's group.
TEST_F(LabsOverRest, CreationReplyIsNotNarrowedButTheOwnersViewIs) {
  Dict body{{"title", "handed over"},
            {"owner", user(Principal::kGroupReadOnly)},
            {"groups", Dict::array({Dict{{"id", id("readers_id")}, {"permission", "read_only"}},
                                    Dict{{"id", id("writers_id")}, {"permission", "read_write"}}})}};
  auto made = call("POST", "/api/v0/labs", Principal::kAdministrator, body.dump());
  ASSERT_EQ(made.status, 200) << made.text;
  // The administrator's creation reply shows both groups, which proves they were stored before the
  // narrowed view is looked at below.
  EXPECT_EQ(made.body["groups"].size(), 2u);
  const std::string lab = made.body["id"];
  auto own = call("GET", "/api/v0/labs/" + lab, Principal::kGroupReadOnly);
  ASSERT_EQ(own.status, 200);
  // Owning the lab does not widen the view: the read-only member owns it and still sees no group
  // but its own.
  EXPECT_EQ(group_ids(own.body["groups"]), std::vector<std::string>{id("readers_id")});
  // The read-write member reaches the lab through the group share.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, Principal::kGroupReadWrite).status, 200);
}

// States of a lab that was never started: every element DEFINED_ON_CORE, no statistics; a lab
// without elements has empty maps.
TEST_F(LabsOverRest, StatesOfALabDefinedOnCore) {
  const std::string private_lab = owner_lab("private lab");
  ASSERT_FALSE(private_lab.empty());
  // Made here rather than seeded, so that it surely has no nodes, interfaces or links.
  auto empty = call("POST", "/api/v0/labs", Principal::kOwner, Dict{{"title", "empty"}}.dump());
  ASSERT_EQ(empty.status, 200) << empty.text;
  const std::string empty_lab = empty.body["id"];
  // The number of entries expected in each map of the element_state reply.
  struct Case {
    std::string lab;
    std::size_t interfaces, links, nodes;
  };
  // The seeded lab has one interface per node and one link between them, hence 2, 1 and 2.
  for (const Case& c : {Case{private_lab, 2, 1, 2}, Case{empty_lab, 0, 0, 0}}) {
    auto state = call("GET", "/api/v0/labs/" + c.lab + "/state", Principal::kOwner);
    ASSERT_EQ(state.status, 200) << state.text;
    EXPECT_EQ(state.body, "DEFINED_ON_CORE");
    auto stats = call("GET", "/api/v0/labs/" + c.lab + "/simulation_stats", Principal::kOwner);
    ASSERT_EQ(stats.status, 200) << stats.text;
    // Passes on a literal JSON null. An empty or malformed body parses to a discarded value, for
    // which is_null is false, so the two are not confused.
    EXPECT_TRUE(stats.body.is_null()) << stats.text;
    auto elements = call("GET", "/api/v0/labs/" + c.lab + "/element_state", Principal::kOwner);
    ASSERT_EQ(elements.status, 200) << elements.text;
    std::vector<std::string> keys;
    for (const auto& [k, _] : elements.body.items()) keys.push_back(k);
    // All three maps must be present, in this order, even for the lab without elements.
    EXPECT_EQ(keys, (std::vector<std::string>{"interfaces", "links", "nodes"}));
    EXPECT_EQ(elements.body["interfaces"].size(), c.interfaces);
    EXPECT_EQ(elements.body["links"].size(), c.links);
    EXPECT_EQ(elements.body["nodes"].size(), c.nodes);
    for (const auto& [_, kind] : elements.body.items())
      for (const auto& [id, st] : kind.items()) EXPECT_EQ(st, "DEFINED_ON_CORE") << id;
  }
  // The nodes' ids are those of the topology.
  auto topology = call("GET", "/api/v0/labs/" + private_lab + "/topology", Principal::kOwner);
  auto elements = call("GET", "/api/v0/labs/" + private_lab + "/element_state", Principal::kOwner);
  // Together with the node count checked above, this ties the keys of the state map to real node
  // ids and not to labels.
  for (const auto& node : topology.body["nodes"]) EXPECT_TRUE(elements.body["nodes"].contains(node["id"]));
  // Unknown lab: refused for a non-administrator, not found for an administrator.
  for (const std::string path : {"/state", "/element_state", "/simulation_stats"}) {
    const std::string unknown = "/api/v0/labs/00000000-0000-4000-8000-00000000abcd" + path;
    EXPECT_EQ(call("GET", unknown, Principal::kOwner).status, 403) << path;
    EXPECT_EQ(call("GET", unknown, Principal::kAdministrator).status, 404) << path;
  }
}

// A started lab is neither wiped nor removed, and a refused removal changes nothing; once stopped
// and wiped it goes, with its nodes.
TEST_F(LabsOverRest, RunControlGuardsWipeAndRemoval) {
  // This test removes the run lab at its end, so no other test in the suite may depend on that
  // lab.
  const std::string lab = owner_lab("run lab");
  ASSERT_FALSE(lab.empty());
  const std::string base = "/api/v0/labs/" + lab;
  // Asks the service again at each call, so every check sees the state after the request before
  // it.
  auto state = [&] { return call("GET", base + "/state", Principal::kOwner).body; };
  auto boot = call("PUT", base + "/bootstrap", Principal::kOwner);
  EXPECT_EQ(boot.status, 204) << boot.text;
  // An ASSERT, because all the refusals below make sense only for a lab that is really started.
  ASSERT_EQ(call("PUT", base + "/start", Principal::kOwner).status, 204);
  ASSERT_EQ(state(), "STARTED");
  auto elements = call("GET", base + "/element_state", Principal::kOwner).body;
  // Read straight after the start: the lab already counts as STARTED while its nodes are still
  // waiting as QUEUED.
  for (const auto& [id, st] : elements["nodes"].items()) EXPECT_EQ(st, "QUEUED") << id;

  struct Refusal {
    std::string method, path, text;
  };
  // The two messages name different conditions: a wipe requires a stopped lab, a removal a wiped
  // one. Both must quote the lab id and the present state.
  const Refusal refusals[] = {
      {"PUT", "/wipe", "Lab " + lab + " is not stopped, but in state STARTED"},
      {"DELETE", "", "Lab " + lab + " is not wiped, but in state STARTED"},
  };
  for (const auto& r : refusals) {
    // The digest is taken before each refused request, and the state is asked again afterwards, so
    // neither the stored rows nor the reported state may move.
    const std::string before = svc_->DatabaseDigest();
    auto reply = call(r.method, base + r.path, Principal::kOwner);
    EXPECT_EQ(reply.status, 409) << r.method << r.path << ": " << reply.text;
    EXPECT_NE(reply.body.value("description", "").find(r.text), std::string::npos) << reply.text;
    EXPECT_EQ(svc_->DatabaseDigest(), before) << r.method << r.path << " changed the database";
    EXPECT_EQ(state(), "STARTED") << r.method << r.path;
  }
  // A read-write member may run the lab but not remove it.
  EXPECT_EQ(call("DELETE", base, Principal::kGroupReadWrite).status, 403);

  // Stop, wipe and remove must follow in this order, since each step is refused until the one
  // before it has been done.
  ASSERT_EQ(call("PUT", base + "/stop", Principal::kOwner).status, 204);
  // Claims no particular state after the stop, just that the lab has left STARTED.
  EXPECT_NE(state(), "STARTED");
  ASSERT_EQ(call("PUT", base + "/wipe", Principal::kOwner).status, 204);
  EXPECT_EQ(state(), "DEFINED_ON_CORE");
  // Wiping a wiped lab is no error.
  EXPECT_EQ(call("PUT", base + "/wipe", Principal::kOwner).status, 204);
  ASSERT_EQ(call("DELETE", base, Principal::kOwner).status, 204);
  // Asked as the administrator, because other users get 403 for an id that names no lab and could
  // not tell a removed lab from a forbidden one.
  EXPECT_EQ(call("GET", base, Principal::kAdministrator).status, 404);
  const auto left = lab_list(Principal::kAdministrator, "?show_all=true");
  EXPECT_EQ(std::find(left.begin(), left.end(), lab), left.end());
  // Removing twice is an error, unlike wiping twice: the second removal finds no lab.
  EXPECT_EQ(call("DELETE", base, Principal::kAdministrator).status, 404);
}

// Update: same body schema as creation, groups narrowed in the reply for non-administrators, the
// owner changed only by the owner or an administrator, and refusals changing nothing.
TEST_F(LabsOverRest, UpdateAppliesFieldsOwnerRuleAndGroups) {
  const std::string readers = id("readers_id");
  const std::string writers = id("writers_id");
  auto shared_with_both = Dict::array({Dict{{"id", readers}, {"permission", "read_only"}},
                                       Dict{{"id", writers}, {"permission", "read_write"}}});
  // A lab of the owner's shared with both groups, made afresh for each case.
  auto make_lab = [&] {
    // Created by the administrator, who may name another user as owner and share with any group.
    // The owner belongs to neither group and so could not set up this sharing itself.
    Dict body{{"title", "to change"}, {"owner", user(Principal::kOwner)}, {"groups", shared_with_both}};
    auto made = call("POST", "/api/v0/labs", Principal::kAdministrator, body.dump());
    EXPECT_EQ(made.status, 200) << made.text;
    // If the creation failed the result is an empty string, which the loop below turns into a
    // fatal failure naming the case.
    return made.body.value("id", std::string());
  };
  // reply_groups and stored_groups differ because the PATCH reply is narrowed to the caller's
  // groups, while the stored ones are read back by the administrator. In the "texts" row the
  // read-write member sees the writers alone, yet both groups are still on the lab.
  struct Case {
    std::string name;
    Principal who;
    Dict body;
    long status;
    std::string text;  // in the error description
    std::string owner;  // expected owner after a success
    std::vector<std::string> reply_groups;  // "groups" of the reply
    std::vector<std::string> stored_groups;  // every group of the lab afterwards
  };
  const std::string owner = user(Principal::kOwner);
  // A groups list replaces sharing as far as the caller's reach goes: an empty list from the
  // administrator removes both groups, the same list from the owner removes none. A null is
  // accepted for notes but not for title. An unknown owner gives 400 here, whereas creation
  // answers 404.
  const std::vector<Case> cases = {
      {"texts", Principal::kGroupReadWrite,
       Dict{{"title", "renamed"}, {"description", "two routers"}, {"notes", nullptr}}, 200, "", owner, {writers},
       {readers, writers}},
      {"no groups key keeps them", Principal::kOwner, Dict{{"title", "renamed"}}, 200, "", owner, {},
       {readers, writers}},
      {"administrator empties groups", Principal::kAdministrator, Dict{{"groups", Dict::array()}}, 200, "", owner,
       {}, {}},
      // The owner belongs to neither group, so its empty list takes none away.
      {"owner empties only its own", Principal::kOwner, Dict{{"groups", Dict::array()}}, 200, "", owner, {},
       {readers, writers}},
      {"owner hands over", Principal::kOwner, Dict{{"owner", user(Principal::kOtherUser)}}, 200, "",
       user(Principal::kOtherUser), {}, {readers, writers}},
      {"administrator hands over", Principal::kAdministrator, Dict{{"owner", user(Principal::kGroupReadWrite)}}, 200,
       "", user(Principal::kGroupReadWrite), {readers, writers}, {readers, writers}},
      {"owner keeps itself", Principal::kOwner, Dict{{"owner", owner}}, 200, "", owner, {}, {readers, writers}},
      // refusals
      {"member takes it", Principal::kGroupReadWrite,
       Dict{{"title", "taken"}, {"owner", user(Principal::kGroupReadWrite)}}, 403, "owner"},
      {"member gives it away", Principal::kGroupReadWrite, Dict{{"owner", user(Principal::kOtherUser)}}, 403, "owner"},
      {"member changes sharing", Principal::kGroupReadWrite, Dict{{"title", "x"}, {"groups", Dict::array()}}, 403,
       "MODIFY_GROUPS"},
      {"read-only member", Principal::kGroupReadOnly, Dict{{"title", "x"}}, 403, "MODIFY"},
      {"other user", Principal::kOtherUser, Dict{{"title", "x"}}, 403, ""},
      {"unknown key", Principal::kOwner, Dict{{"title", "x"}, {"state", "STARTED"}}, 400, "/state: unknown key"},
      {"permission case", Principal::kOwner,
       Dict{{"title", "x"}, {"groups", Dict::array({Dict{{"id", readers}, {"permission", "READ_ONLY"}}})}}, 400,
       "/groups/0/permission"},
      {"null title", Principal::kOwner, Dict{{"title", nullptr}}, 400, "/title"},
      {"unknown owner", Principal::kAdministrator, Dict{{"owner", "00000000-0000-4000-8000-0000000fe0fe"}}, 400,
       "Unknown user"},
      {"no token", Principal::kNoToken, Dict{{"title", "x"}}, 401, ""},
  };
  for (const auto& c : cases) {
    const std::string lab = make_lab();
    ASSERT_FALSE(lab.empty()) << c.name;
    // Taken after make_lab, so that the new lab is part of the reference and any difference comes
    // from the PATCH.
    const std::string before = svc_->DatabaseDigest();
    auto r = call("PATCH", "/api/v0/labs/" + lab, c.who, c.body.dump());
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.text;
    // The administrator can still read the lab after it has changed hands and sees its groups
    // without narrowing.
    auto stored = call("GET", "/api/v0/labs/" + lab, Principal::kAdministrator).body;
    if (c.status != 200) {
      EXPECT_NE(r.body.value("description", "").find(c.text), std::string::npos) << c.name << ": " << r.text;
      EXPECT_EQ(svc_->DatabaseDigest(), before) << c.name << " changed the database";
      // Many refused bodies also carry a valid title. Finding the old one shows that a body with
      // one bad part is refused whole and not applied in part.
      EXPECT_EQ(stored["lab_title"], "to change") << c.name;
      continue;
    }
    EXPECT_EQ(r.body["owner"], c.owner) << c.name;
    EXPECT_EQ(stored["owner"], c.owner) << c.name;
    // Fields are compared when the case sent them, so a row need not spell out what it leaves
    // alone.
    if (c.body.contains("title")) {
      EXPECT_EQ(stored["lab_title"], c.body["title"]) << c.name;
    }
    if (c.body.contains("description")) {
      EXPECT_EQ(stored["lab_description"], c.body["description"]) << c.name;
    }
    // Takes its argument by value, so it can sort a temporary and leaves the expectations in the
    // table untouched.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(group_ids(r.body["groups"])), sorted(c.reply_groups)) << c.name;
    EXPECT_EQ(sorted(group_ids(stored["groups"])), sorted(c.stored_groups)) << c.name;
  }
  // The rights check comes before the lookup, so a user cannot tell an unknown lab from another
  // user's; only an administrator learns that it does not exist.
  const std::string unknown = "/api/v0/labs/00000000-0000-4000-8000-00000000abcd";
  // This request and the next must give the same status, one for an id that names no lab and one
  // for a lab that exists but belongs to somebody else.
  EXPECT_EQ(call("PATCH", unknown, Principal::kOtherUser, Dict{{"title", "x"}}.dump()).status, 403);
  EXPECT_EQ(call("PATCH", "/api/v0/labs/" + make_lab(), Principal::kOtherUser,
                 Dict{{"title", "x"}}.dump())
                .status,
            403);
  EXPECT_EQ(call("PATCH", unknown, Principal::kAdministrator, Dict{{"title", "x"}}.dump()).status, 404);
}

// The keys the terminal-server menu and the desktop tool read, decoded strictly: a missing key
// or one of another type fails the decode (a null description reads as empty, as theirs do).
struct ClientLab {
  std::string state, created, lab_title, lab_description, owner, id;
  // Starting at -1 makes a count that was never filled in fail the checks for at least zero
  // further down.
  std::int64_t node_count = -1, link_count = -1;
};
// The JSON library finds this function by argument-dependent lookup, so it must stay in the same
// namespace as ClientLab. Both at() and get_to() throw, the first on a missing key and the second
// on a wrong type.
void from_json(const nlohmann::json& j, ClientLab& l) {
  j.at("state").get_to(l.state);
  j.at("created").get_to(l.created);
  j.at("lab_title").get_to(l.lab_title);
  // The key must be present even when its value is null; in that case the member keeps its empty
  // string.
  if (!j.at("lab_description").is_null()) j.at("lab_description").get_to(l.lab_description);
  j.at("owner").get_to(l.owner);
  j.at("id").get_to(l.id);
  j.at("node_count").get_to(l.node_count);
  j.at("link_count").get_to(l.link_count);
}

// Goes through the API client with a user name and password instead of the fixture's token and
// call helper, so the client's own decoding of replies is covered too.
TEST_F(LabsOverRest, ApiClientReadsListAndLabKeys) {
  pkg::apiclient::APIClient client("reader", svc_->Password(Principal::kGroupReadOnly), svc_->base_url(), false);
  std::vector<std::string> list;
  // Do fills its last argument and returns something that tests true on failure, hence the
  // ASSERT_FALSE around each call.
  ASSERT_FALSE(client.Do("GET", "labs", list));
  ASSERT_NE(std::find(list.begin(), list.end(), id("lab_id")), list.end());
  // Every lab the reader can see is decoded, including those left behind by other tests, so labs
  // with and without elements must all fit ClientLab.
  for (const auto& lab_id : list) {
    ClientLab lab;
    ASSERT_FALSE(client.Do("GET", "labs/" + lab_id, lab)) << lab_id;
    EXPECT_EQ(lab.id, lab_id);
    EXPECT_FALSE(lab.created.empty());
    EXPECT_GE(lab.node_count, 0);
    EXPECT_GE(lab.link_count, 0);
  }
  ClientLab shared;
  ASSERT_FALSE(client.Do("GET", "labs/" + id("lab_id"), shared));
  // These values belong to the fixture's own shared lab, not to the labs seeded in this suite, and
  // no test here may change them.
  EXPECT_EQ(shared.lab_title, "rights lab");
  EXPECT_EQ(shared.state, "DEFINED_ON_CORE");
  EXPECT_EQ(shared.owner, user(Principal::kOwner));
  EXPECT_EQ(shared.link_count, 1);
}

}  // namespace
