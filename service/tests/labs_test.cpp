// Lab routes over real HTTP against the running controllerd: lists, tiles, information,
// topology and creation, with the seven principals of the service fixture.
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
void seed_router_lab(orvek_core::db::Session& s, const std::string& owner_id, const std::string& title) {
  auto owner = s.get<m::BuiltinUser>(owner_id);
  auto lab = m::make<m::Lab>();
  lab->set_title(title);
  lab->set_owner(owner);
  s.add(lab);
  std::vector<std::shared_ptr<m::Interface>> ends;
  for (const char* label : {"router-1", "router-2"}) {
    auto node = m::make<m::Node>();
    node->set_label(label);
    node->set_node_definition("router");
    node->set_lab(lab);
    s.add(node);
    auto iface = m::make<m::Interface>();
    iface->set_label("eth0");
    iface->set_slot(0);
    iface->set_lab(lab);
    iface->set_node(node);
    s.add(iface);
    ends.push_back(iface);
  }
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  link->set_interface_a(ends[0]);
  link->set_interface_b(ends[1]);
  s.add(link);
}

// "private lab" for the reads, "run lab" for run control.
void seed_small_labs(orvek_core::db::Session& s, const std::map<std::string, std::string>& ids) {
  seed_router_lab(s, ids.at("user:owner"), "private lab");
  seed_router_lab(s, ids.at("user:owner"), "run lab");
}

class LabsOverRest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true, .seed = seed_small_labs});
    ASSERT_TRUE(started) << started.error;
    svc_ = started.fixture.release();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  static std::string token(Principal p) { return *svc_->Token(p); }
  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  static std::string user(Principal p) { return id("user:" + std::string(to_text(p))); }

  struct Reply {
    long status = 0;
    Dict body;
    std::string text;
  };
  static Reply call(const std::string& method, const std::string& target, Principal p, const std::string& body = {}) {
    auto r = svc_->Call(method, target, token(p), body);
    Reply out;
    if (!r.ok()) {
      out.text = r.error;
      return out;
    }
    out.status = r.response.status;
    out.text = r.response.body;
    out.body = Dict::parse(out.text, nullptr, false);
    return out;
  }
  static std::vector<std::string> lab_list(Principal p, const std::string& query = "") {
    auto r = call("GET", "/api/v0/labs" + query, p);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_array() ? r.body.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // The id of the owner's lab with that title.
  static std::string owner_lab(const std::string& title) {
    for (const auto& l : lab_list(Principal::kOwner))
      if (call("GET", "/api/v0/labs/" + l, Principal::kOwner).body.value("lab_title", "") == title) return l;
    return {};
  }
  static std::vector<std::string> group_ids(const Dict& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.at("id"));
    return out;
  }

  static ServiceFixture* svc_;
};

ServiceFixture* LabsOverRest::svc_ = nullptr;

TEST_F(LabsOverRest, ListsFollowAccessAndShowAllWidensOnlyForAdministrators) {
  const std::string shared = id("lab_id");
  const std::vector<std::string> all = lab_list(Principal::kAdministrator, "?show_all=True");
  ASSERT_GE(all.size(), 2u);
  ASSERT_NE(std::find(all.begin(), all.end(), shared), all.end());
  const std::string private_lab = owner_lab("private lab");
  ASSERT_FALSE(private_lab.empty());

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
    for (const std::string query : {"", "?show_all=false", "?show_all=True", "?show_all=true"}) {
      auto list = lab_list(c.who, query);
      auto has = [&](const std::string& l) { return std::find(list.begin(), list.end(), l) != list.end(); };
      EXPECT_EQ(has(shared), c.sees_shared) << who << query;
      EXPECT_EQ(has(private_lab), c.sees_private) << who << query;
      // Always in the order of the full list.
      std::vector<std::string> in_order;
      for (const auto& l : all)
        if (has(l)) in_order.push_back(l);
      EXPECT_EQ(list, in_order) << who << query;
    }
  }
  EXPECT_EQ(call("GET", "/api/v0/labs?show_all=maybe", Principal::kOwner).status, 400);
}

// The information record, the tile and the tile page: keys in order, groups narrowed to the
// caller's own groups for everybody but administrators.
TEST_F(LabsOverRest, InformationAndTilesNarrowGroupsForNonAdministrators) {
  const std::string lab = id("lab_id");
  const std::vector<std::string> info_keys = {"state",          "created",        "modified",   "lab_title",
                                              "lab_description", "lab_notes",      "owner",      "owner_username",
                                              "owner_fullname", "node_count",     "link_count", "id",
                                              "groups"};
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
    Dict topology = tile.body["topology"];
    tile.body.erase("topology");
    EXPECT_EQ(tile.body, info.body) << who << ": a tile is the information plus the topology";
    EXPECT_EQ(topology.size(), 4u);
    EXPECT_EQ(topology["links"].size(), 1u);
    EXPECT_EQ(topology["links"][0].size(), 4u) << "simplified link: id, node_a, node_b, state";

    auto page = call("GET", "/api/v0/populate_lab_tiles", c.who);
    ASSERT_EQ(page.status, 200) << who << page.text;
    ASSERT_EQ(page.body.size(), 1u);
    Dict in_page = page.body["lab_tiles"][lab];
    EXPECT_EQ(group_ids(in_page["groups"]), c.groups) << who;
    // Tile keys follow the lab list.
    std::vector<std::string> tile_keys;
    for (const auto& [k, _] : page.body["lab_tiles"].items()) tile_keys.push_back(k);
    EXPECT_EQ(tile_keys, lab_list(c.who, "?show_all=true")) << who;
  }
  // A user without access gets no lab from the tile page and is refused the lab's own records.
  auto other_page = call("GET", "/api/v0/populate_lab_tiles", Principal::kOtherUser);
  EXPECT_FALSE(other_page.body["lab_tiles"].contains(lab));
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

TEST_F(LabsOverRest, TopologyHandsOnExcludeConfigurations) {
  const std::string private_lab = owner_lab("private lab");
  ASSERT_FALSE(private_lab.empty());
  struct Case {
    std::string query;
    bool configurations;
  };
  const Case cases[] = {{"", true}, {"?exclude_configurations=false", true}, {"?exclude_configurations=true", false}};
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v0/labs/" + private_lab + "/topology" + c.query, Principal::kOwner);
    ASSERT_EQ(r.status, 200) << c.query << r.text;
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "smart_annotations", "nodes", "links", "lab"}));
    ASSERT_EQ(r.body["nodes"].size(), 2u);
    for (const auto& node : r.body["nodes"]) {
      EXPECT_EQ(node.contains("configuration"), c.configurations) << c.query;
      EXPECT_FALSE(node.contains("state")) << "no states in the topology";
      EXPECT_EQ(node["interfaces"].size(), 1u);
    }
    EXPECT_EQ(r.body["links"].size(), 1u);
  }
  EXPECT_EQ(call("GET", "/api/v0/labs/" + private_lab + "/topology?exclude_configurations=1", Principal::kOwner).status,
            400);
}

// Creation: defaults, the owner rule, sharing groups, and every refusal leaving the database as
// it was.
TEST_F(LabsOverRest, CreationDefaultsOwnerRuleGroupsAndRefusals) {
  const std::string readers = id("readers_id");
  const std::string writers = id("writers_id");
  const std::string unknown = "00000000-0000-4000-8000-0000000fe0fe";
  auto group = [](const std::string& g, const std::string& permission) {
    return Dict{{"id", g}, {"permission", permission}};
  };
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
    const std::string before = svc_->DatabaseDigest();
    auto r = call("POST", "/api/v0/labs" + c.query, c.who, c.body.dump());
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status != 200) {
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
  EXPECT_EQ(made.body["groups"].size(), 2u);
  const std::string lab = made.body["id"];
  auto own = call("GET", "/api/v0/labs/" + lab, Principal::kGroupReadOnly);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(group_ids(own.body["groups"]), std::vector<std::string>{id("readers_id")});
  // The read-write member reaches the lab through the group share.
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab, Principal::kGroupReadWrite).status, 200);
}

// The keys the terminal-server menu and the desktop tool read, decoded strictly: a missing key
// or one of another type fails the decode (a null description reads as empty, as theirs do).
struct ClientLab {
  std::string state, created, lab_title, lab_description, owner, id;
  std::int64_t node_count = -1, link_count = -1;
};
void from_json(const nlohmann::json& j, ClientLab& l) {
  j.at("state").get_to(l.state);
  j.at("created").get_to(l.created);
  j.at("lab_title").get_to(l.lab_title);
  if (!j.at("lab_description").is_null()) j.at("lab_description").get_to(l.lab_description);
  j.at("owner").get_to(l.owner);
  j.at("id").get_to(l.id);
  j.at("node_count").get_to(l.node_count);
  j.at("link_count").get_to(l.link_count);
}

TEST_F(LabsOverRest, ApiClientReadsListAndLabKeys) {
  pkg::apiclient::APIClient client("reader", svc_->Password(Principal::kGroupReadOnly), svc_->base_url(), false);
  std::vector<std::string> list;
  ASSERT_FALSE(client.Do("GET", "labs", list));
  ASSERT_NE(std::find(list.begin(), list.end(), id("lab_id")), list.end());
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
  EXPECT_EQ(shared.lab_title, "rights lab");
  EXPECT_EQ(shared.state, "DEFINED_ON_CORE");
  EXPECT_EQ(shared.owner, user(Principal::kOwner));
  EXPECT_EQ(shared.link_count, 1);
}

}  // namespace
