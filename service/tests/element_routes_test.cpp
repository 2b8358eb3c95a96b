// Nodes, interfaces and links of a lab over real HTTP against the running controllerd: the
// changing routes' successes on elements of their own, elements of another lab under this lab's
// path, and the replies' forms. The rights rows of every route run in accounts_test.cpp.
#include <set>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_suite.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;
using tests::support::ServiceOptions;
using tests::support::SharedServiceSuite;
namespace m = orvek_core::models;
using Ids = std::map<std::string, std::string>;

// Two nodes with one interface each and a link between them, in `lab`; ids under
// "<prefix>node_a", "<prefix>node_b", "<prefix>iface_a", "<prefix>iface_b", "<prefix>link".
void seed_pair(orvek_core::db::Session& s, m::Lab* lab, const std::string& prefix, Ids& ids) {
  // The link is made before the loop because each pass supplies one of its ends. It joins the
  // session after the loop, when both interfaces are set.
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  for (const char* end : {"a", "b"}) {
    auto node = m::make<m::Node>();
    node->set_lab(lab);
    // With prefix "owner." the two passes give the labels "owner.router-a" and "owner.router-b".
    // Node creation refuses a label already in use, so a new caller working on the same lab needs
    // a prefix of its own.
    node->set_label(prefix + "router-" + end);
    node->set_node_definition("vrouter");
    s.add(node);
    auto iface = m::make<m::Interface>();
    iface->set_lab(lab);
    // The interface refers to its node by raw pointer, so the node is made and added first in the
    // same pass.
    iface->set_node(node.get());
    iface->set_label("eth0");
    iface->set_slot(0);
    s.add(iface);
    // `end` is a C string. Wrapping it in std::string compares the text, where a plain == would
    // compare two pointers.
    if (std::string(end) == "a") {
      link->set_interface_a(iface.get());
    } else {
      link->set_interface_b(iface.get());
    }
    // For prefix "lab2." and end "a" the keys are "lab2.node_a" and "lab2.iface_a". Tests look ids
    // up by exactly these names, so changing the scheme here means changing the tables in the
    // tests.
    ids[prefix + "node_" + end] = node->id();
    ids[prefix + "iface_" + end] = iface->id();
  }
  s.add(link);
  ids[prefix + "link"] = link->id();
}

// Elements for each principal that may change the shared lab, and a second lab of the same
// owner, not shared with anybody.
void seed_elements(orvek_core::db::Session& s, Ids& ids) {
  // The shared lab must exist before this runs, with its id stored under "lab_id": at() throws
  // when the key is missing.
  auto lab = s.get<m::Lab>(ids.at("lab_id"));
  // These prefixes, trailing dot included, are repeated in the `holders` table of
  // ChangingRoutesSucceedForHoldersOfTheRight. Each principal gets a pair of its own because that
  // test deletes what it works on.
  for (const char* p : {"owner.", "writer.", "admin."}) seed_pair(s, lab.get(), p, ids);
  auto other = m::make<m::Lab>();
  other->set_title("second lab");
  // Both labs have the same owner, so when the owner reaches for a second-lab element through the
  // first lab's path, missing rights cannot be the reason for the refusal.
  other->set_owner(lab->owner());
  s.add(other);
  ids["lab2_id"] = other->id();
  seed_pair(s, other.get(), "lab2.", ids);
}

class ElementRoutes : public SharedServiceSuite<ElementRoutes> {
 public:
  // seed_elements fills the same id table that id() reads later, which is how tests learn the
  // generated ids.
  static ServiceOptions Options() { return {.binary = CONTROLLERD_BIN, .principals = true, .seed = seed_elements}; }

 protected:
  // at() throws for a name that was never seeded, so a misspelt name ends the test at once and
  // does not send a request with an empty id in its path.
  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  static std::string lab_path() { return "/api/v0/labs/" + id("lab_id"); }
  // The principal comes first and has no default, so each request in these tests states who makes
  // it. The body may be left out for routes that take none.
  static Reply call(Principal p, const std::string& method, const std::string& target, const std::string& body = {}) {
    return call_as(p, method, target, body);
  }

};

// Start, stop, wipe and removal by each holder of the right, on that holder's own elements,
// in the order a user takes them; a removed element is gone afterwards.
TEST_F(ElementRoutes, ChangingRoutesSucceedForHoldersOfTheRight) {
  struct Step {
    const char* method;
    std::string path;  // after the lab path; "{x}" names an id suffix of the principal's prefix
    long status;
  };
  // The order of the rows matters, since each row acts on what the earlier ones left. The link
  // goes before iface_b and node_a, so each DELETE of a link or interface still finds its target.
  // iface_a is never deleted directly: its closing 404 shows that removing node_a took its
  // interface along.
  const Step steps[] = {
      {"PUT", "/nodes/{node_a}/state/start", 204},
      {"GET", "/nodes/{node_a}/state", 200},
      {"PUT", "/nodes/{node_a}/state/stop", 204},
      // The right is granted; the controller refuses to start the interface or the link of a
      // node that does not run (409, not the rights refusal 403).
      {"PUT", "/interfaces/{iface_a}/state/start", 409},
      {"PUT", "/interfaces/{iface_a}/state/stop", 204},
      {"PUT", "/links/{link}/state/start", 409},
      {"PUT", "/links/{link}/state/stop", 204},
      {"PUT", "/nodes/{node_a}/wipe_disks", 204},
      {"DELETE", "/links/{link}", 204},
      {"GET", "/links/{link}", 404},
      {"DELETE", "/interfaces/{iface_b}", 204},
      {"GET", "/interfaces/{iface_b}", 404},
      {"DELETE", "/nodes/{node_a}", 204},
      {"GET", "/nodes/{node_a}", 404},
      {"GET", "/interfaces/{iface_a}", 404},
  };
  // The whole step table runs once per principal, and the prefix points it at that principal's own
  // pair. Sharing one pair would make the second principal meet 404 on elements the first had
  // removed.
  const std::pair<Principal, std::string> holders[] = {
      {Principal::kOwner, "owner."}, {Principal::kGroupReadWrite, "writer."}, {Principal::kAdministrator, "admin."}};
  for (const auto& [p, prefix] : holders) {
    for (const auto& st : steps) {
      std::string path = st.path;
      // Each path in the table has exactly one placeholder. A row without braces would make find()
      // return npos and break the arithmetic below.
      auto open = path.find('{');
      auto close = path.find('}');
      // Example: in "/nodes/{node_a}/state/start" open is 7 and close is 14. The name is the 6
      // characters from index 8, "node_a", and the 8 characters from index 7 are replaced by the
      // id stored under "owner.node_a" for the owner.
      path.replace(open, close - open + 1, id(prefix + path.substr(open + 1, close - open - 1)));
      auto r = call(p, st.method, lab_path() + path);
      // The message prints the path with its placeholder, which identifies the table row better
      // than a generated id. EXPECT lets the remaining steps run, so one early failure can bring
      // later ones with it.
      EXPECT_EQ(r.status, st.status) << to_text(p) << ": " << st.method << " " << st.path << ": " << r.body;
    }
  }
}

// An element of the owner's other lab named under this lab's path is not found, for every
// route that names an element, even though the caller may change both labs.
TEST_F(ElementRoutes, ElementOfAnotherLabIsNotFound) {
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string error;  // the element's own not-found error
  };
  // These fragments leave out the lab part, so the same string can be put under this lab's path,
  // where it must give 404, and under its own lab's path at the end, where it must give 200.
  const std::string node = "/nodes/" + id("lab2.node_a"), iface = "/interfaces/" + id("lab2.iface_a"),
                    link = "/links/" + id("lab2.link");
  // The link PATCH gets 404 here, while the same request on a link of this lab gets 501 in
  // EditsOfNodesAndLinks: finding the element in the lab comes before the answer that link data
  // cannot be changed.
  const Case cases[] = {
      {"GET", node, "", "NodeNotFound"},
      {"PATCH", node, R"({"x": 1})", "NodeNotFound"},
      {"DELETE", node, "", "NodeNotFound"},
      {"GET", node + "/state", "", "NodeNotFound"},
      {"PUT", node + "/state/start", "", "NodeNotFound"},
      {"PUT", node + "/state/stop", "", "NodeNotFound"},
      {"PUT", node + "/wipe_disks", "", "NodeNotFound"},
      {"PUT", node + "/config", "hostname x", "NodeNotFound"},
      {"PUT", node + "/image_definition", "null", "NodeNotFound"},
      {"GET", node + "/interfaces", "", "NodeNotFound"},
      {"GET", node + "/layer3_addresses", "", "NodeNotFound"},
      {"GET", iface, "", "InterfaceNotFound"},
      {"DELETE", iface, "", "InterfaceNotFound"},
      {"GET", iface + "/state", "", "InterfaceNotFound"},
      {"PUT", iface + "/state/start", "", "InterfaceNotFound"},
      {"PUT", iface + "/state/stop", "", "InterfaceNotFound"},
      {"GET", link, "", "LinkNotFound"},
      {"PATCH", link, R"({"label": "x"})", "LinkNotFound"},
      {"DELETE", link, "", "LinkNotFound"},
      {"PUT", link + "/state/start", "", "LinkNotFound"},
      {"PUT", link + "/state/stop", "", "LinkNotFound"},
  };
  // One digest around the whole table is enough, because no row may change anything. The table
  // holds removals, state changes and edits, so a request that acted on the second lab's element
  // before answering 404 would show here.
  const std::string before = svc_->DatabaseDigest();
  for (const auto& c : cases) {
    auto r = call(Principal::kOwner, c.method, lab_path() + c.path, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
  }
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  // The same elements under their own lab are there.
  EXPECT_EQ(call(Principal::kOwner, "GET", "/api/v0/labs/" + id("lab2_id") + node).status, 200);
}

TEST_F(ElementRoutes, RecordsListsAndStatesHaveTheirForms) {
  // The keys are collected in iteration order, so comparing the vectors checks the order of the
  // fields as well as their names. The expected lists are not alphabetical and hold only while
  // Dict keeps the order of the document.
  auto keys = [](const Dict& d) {
    std::vector<std::string> out;
    for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
    return out;
  };
  auto simple_node = Dict::parse(call(Principal::kGroupReadOnly, "GET",
                                      lab_path() + "/nodes/" + id("node_id") + "?simplified=true").body);
  EXPECT_EQ(keys(simple_node), (std::vector<std::string>{"id", "label", "x", "y", "node_definition",
                                                         "image_definition", "state", "cpus", "cpu_limit", "ram",
                                                         "data_volume", "boot_disk_size", "tags"}));
  auto simple_link =
      Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/links/" + id("link_id") + "?simplified=true").body);
  EXPECT_EQ(keys(simple_link), (std::vector<std::string>{"id", "node_a", "node_b", "state"}));
  // In the simplified form a link names the nodes at its ends, not the interfaces. The shared link
  // starts at the shared node.
  EXPECT_EQ(simple_link["node_a"], id("node_id"));

  auto state = call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes/" + id("node_id") + "/state");
  // The whole document is compared, so an additional key in a node's state reply would fail the
  // test.
  EXPECT_EQ(Dict::parse(state.body), (Dict{{"state", "DEFINED_ON_CORE"}}));
  auto iface_state = Dict::parse(
      call(Principal::kGroupReadOnly, "GET", lab_path() + "/interfaces/" + id("interface_id") + "/state").body);
  EXPECT_EQ(keys(iface_state), (std::vector<std::string>{"label", "state"}));
  EXPECT_EQ(iface_state["label"], "eth0");

  // Lists: ids, or records with data=true; a node record says how far it booted.
  auto ids = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes").body);
  auto records = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes?data=true").body);
  ASSERT_TRUE(ids.is_array());
  // Equal sizes are asserted, not just expected, because the loop below uses an index into `ids`
  // for `records` too.
  ASSERT_EQ(ids.size(), records.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Both forms of the list must come in the same order for this to hold, since the records are
    // matched to the ids by position.
    EXPECT_EQ(records[i]["id"], ids[i]);
    EXPECT_EQ(records[i]["boot_progress"], "Not running");
  }
  auto iface_ids = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes/" + id("node_id") + "/interfaces").body);
  EXPECT_EQ(iface_ids, Dict::array({id("interface_id")}));
  auto links = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/links?data=true").body);
  bool found = false;
  // The lab also holds the links that seed_elements made, so the shared link is searched for and
  // not assumed to be at a fixed position or alone.
  for (const auto& l : links) found |= l["id"] == id("link_id");
  EXPECT_TRUE(found) << links.dump();
  // A flag that is not a boolean is refused before any lookup.
  EXPECT_EQ(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes?data=maybe").status, 400);
}

TEST_F(ElementRoutes, EditsOfNodesAndLinks) {
  const std::string node = lab_path() + "/nodes/" + id("node_id");
  // Pinning to a compute host, also unpinning with null, is an administrator's decision; the
  // refusal applies none of the other keys.
  const std::string before = svc_->DatabaseDigest();
  // The harmless "x" is there to expose a partial edit: if it were applied before the pinning key
  // was refused, the digest below would differ.
  EXPECT_EQ(call(Principal::kOwner, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 403);
  EXPECT_EQ(call(Principal::kGroupReadWrite, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 403);
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  // The body is the one refused twice above, so the caller's role alone makes the difference. This
  // is also the request that sets x to 77.
  EXPECT_EQ(call(Principal::kAdministrator, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 204);
  EXPECT_EQ(call(Principal::kOwner, "PATCH", node, R"({"y": -30, "label": "router-1b"})").status, 204);
  auto record = Dict::parse(call(Principal::kOwner, "GET", node).body);
  // The owner's later edit gave y and label but not x, so finding 77 here shows that a PATCH
  // leaves the keys it does not name as they were.
  EXPECT_EQ(record["x"], 77);
  EXPECT_EQ(record["y"], -30);
  EXPECT_EQ(record["label"], "router-1b");
  // Keys outside the editable ones are refused by the body's schema.
  EXPECT_EQ(call(Principal::kOwner, "PATCH", node, R"({"node_definition": "vswitch"})").status, 400);
  // A link's data can never be changed: 501 with a description, never a server fault.
  auto link = call(Principal::kOwner, "PATCH", lab_path() + "/links/" + id("link_id"), R"({"label": "uplink"})");
  EXPECT_EQ(link.status, 501);
  EXPECT_TRUE(Dict::parse(link.body).contains("description")) << link.body;
}

// Creation answers the new element's record; a refused request creates nothing.
TEST_F(ElementRoutes, CreatedInterfacesAndLinksAndRefusedCreations) {
  // The id of the node at the link's far end is read from the simplified link record, whose node_a
  // is the shared node.
  const std::string node_b =
      Dict::parse(call(Principal::kOwner, "GET", lab_path() + "/links/" + id("link_id") + "?simplified=true").body)["node_b"];
  // `extra` is pasted in right after the node's value, so text that is not empty has to begin with
  // a comma. With an empty one the body is {"node": "<id>"}.
  auto create_iface = [&](const std::string& node, const std::string& extra) {
    return call(Principal::kGroupReadWrite, "POST", lab_path() + "/interfaces",
                R"({"node": ")" + node + "\"" + extra + "}");
  };
  // Two new interfaces on different nodes are needed: the first serves as the valid end in the
  // refused link requests, and both together make the link that succeeds at the end.
  auto a = create_iface(id("node_id"), "");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = create_iface(node_b, "");
  ASSERT_EQ(b.status, 200) << b.body;
  auto ia = Dict::parse(a.body), ib = Dict::parse(b.body);
  EXPECT_EQ(ia["node"], id("node_id"));
  EXPECT_FALSE(ia.contains("operational")) << a.body;
  EXPECT_TRUE(ia.contains("state")) << a.body;

  // Taken after the two creations above, which do change the database, so the comparison covers
  // the refused requests and nothing else.
  const std::string before = svc_->DatabaseDigest();
  struct Refused {
    const char* what;
    std::string path, body;
    long status;
  };
  const std::string links = lab_path() + "/links", ifaces = lab_path() + "/interfaces";
  // Both parameters are JSON values, so a field of a reply can be passed as it is, while a plain
  // id string has to be wrapped in Dict first. get<std::string>() throws when the value is not a
  // string.
  auto link_body = [](const Dict& s, const Dict& d) {
    return Dict{{"src_int", s.get<std::string>()}, {"dst_int", d.get<std::string>()}}.dump();
  };
  // A node or interface of another lab answers 404, as if it did not exist. A body or combination
  // that cannot be accepted answers 400.
  const Refused refused[] = {
      {"malformed address", ifaces, R"({"node": ")" + id("node_id") + R"(", "mac_address": "zz:zz"})", 400},
      {"node of another lab", ifaces, R"({"node": ")" + id("lab2.node_b") + R"("})", 404},
      {"unknown key", ifaces, R"({"node": ")" + id("node_id") + R"(", "label": "eth9"})", 400},
      {"same interface at both ends", links, link_body(ia["id"], ia["id"]), 400},
      {"interface of another lab", links, link_body(ia["id"], Dict(id("lab2.iface_a"))), 404},
      {"end already linked", links, link_body(ia["id"], Dict(id("interface_id"))), 400},
      {"address outside our range", ifaces, R"({"node": ")" + id("node_id") + R"(", "mac_address": "00:11:22:33:44:55"})", 400},
  };
  for (const auto& r : refused) {
    auto reply = call(Principal::kOwner, "POST", r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
  }
  EXPECT_EQ(svc_->DatabaseDigest(), before);

  // This uses the same source interface as the refused link requests. Had one of them left a link
  // behind, this end would already be taken and the request would be refused.
  auto link = call(Principal::kOwner, "POST", links, link_body(ia["id"], ib["id"]));
  ASSERT_EQ(link.status, 200) << link.body;
  auto record = Dict::parse(link.body);
  // The source of the request becomes interface_a and the destination interface_b. The ends are
  // not reordered.
  EXPECT_EQ(record["interface_a"], ia["id"]);
  EXPECT_EQ(record["interface_b"], ib["id"]);
  EXPECT_EQ(call(Principal::kGroupReadOnly, "GET", links + "/" + record["id"].get<std::string>()).status, 200);
}

}  // namespace

namespace {

// ---- node creation, interface slots and interface data

class ElementCreation : public ElementRoutes {
 protected:
  static Dict json(const ElementRoutes::Reply& r) { return Dict::parse(r.body); }
  // The order of the records is kept, so comparisons with the result check the order of the
  // interfaces too. A record whose label is missing or not a string makes the conversion throw.
  static std::vector<std::string> labels_of(const Dict& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["label"]);
    return out;
  }
};

TEST_F(ElementCreation, NodesAreCreatedByHoldersOfTheRightAsRecords) {
  // The nodes all go into the same lab, where a label can be used once, so each principal needs a
  // different one.
  const std::pair<Principal, std::string> holders[] = {
      {Principal::kOwner, "made-by-owner"}, {Principal::kGroupReadWrite, "made-by-writer"},
      {Principal::kAdministrator, "made-by-admin"}};
  for (const auto& [p, label] : holders) {
    Dict body{{"node_definition", "vrouter"}, {"label", label}, {"x", 120}, {"y", -60}, {"ram", 2048}};
    // Unpinning at creation is still a decision on compute hosts: administrators only.
    if (p == Principal::kAdministrator) body["pinned_compute_id"] = nullptr;
    auto r = call(p, "POST", lab_path() + "/nodes", body.dump());
    // Asserted, because the lines below read the reply as a node record and use its id in further
    // requests.
    ASSERT_EQ(r.status, 200) << to_text(p) << ": " << r.body;
    auto node = json(r);
    EXPECT_EQ(node["label"], label);
    EXPECT_EQ(node["node_definition"], "vrouter");
    EXPECT_EQ(node["x"], 120);
    EXPECT_EQ(node["ram"], 2048);
    // A created node is defined but not started, the same state that
    // RecordsListsAndStatesHaveTheirForms finds on the seeded node.
    EXPECT_EQ(node["state"], "DEFINED_ON_CORE");
    EXPECT_EQ(node["lab_id"], id("lab_id"));
    EXPECT_FALSE(node.contains("operational")) << r.body;
    // Without populate_interfaces only the definition's loopback is made.
    auto ifaces = json(call(p, "GET", lab_path() + "/nodes/" + node["id"].get<std::string>() + "/interfaces?data=true"));
    EXPECT_EQ(labels_of(ifaces), (std::vector<std::string>{"Loopback0"})) << ifaces.dump();
    // Reading the node as another member of the lab shows that it was stored and is visible to
    // others, not just echoed to its creator.
    EXPECT_EQ(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes/" + node["id"].get<std::string>()).status,
              200);
  }
  // populate_interfaces=true adds the definition's default interfaces after the loopback.
  auto populated = call(Principal::kOwner, "POST", lab_path() + "/nodes?populate_interfaces=true",
                        R"({"node_definition": "vrouter", "label": "made-populated"})");
  ASSERT_EQ(populated.status, 200) << populated.body;
  auto ifaces = json(call(Principal::kOwner, "GET",
                          lab_path() + "/nodes/" + json(populated)["id"].get<std::string>() + "/interfaces?data=true"));
  EXPECT_EQ(labels_of(ifaces), (std::vector<std::string>{"Loopback0", "eth0", "eth1", "eth2", "eth3"}));
}

// Every refusal leaves the database as it was: no node, no interface.
TEST_F(ElementCreation, RefusedNodeCreationsCreateNothing) {
  // The label is occupied by a node made here, so the "label in use" case does not depend on
  // another test. It must happen before the digest is taken.
  ASSERT_EQ(call(Principal::kOwner, "POST", lab_path() + "/nodes",
                 R"({"node_definition": "vrouter", "label": "taken-label"})").status,
            200);
  // `query` is appended to the nodes path, so it brings its own question mark. `in_reply` is text
  // that the reply must contain, which ties the refusal to its cause and not just to a status that
  // many causes share.
  struct Case {
    const char* what;
    Principal who;
    std::string query, body;
    long status;
    const char* in_reply;
  };
  // Rows that give a label use a fresh one, n1 to n11, apart from the row about the taken label,
  // so a clash of names cannot hide the cause under test. For pinning the presence of the key
  // decides, not its value: null from the owner and "c1" from the writer both give 403.
  const Case cases[] = {
      // The creation's own arguments cannot come in with the node's fields.
      {"lab_id key", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n1", "lab_id": ")" + id("lab2_id") + "\"}", 400, "lab_id"},
      {"node_type key", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n2", "node_type": "vswitch"})", 400, "node_type"},
      {"populate_interfaces key", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n3", "populate_interfaces": true})", 400, "populate_interfaces"},
      {"state key", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n4", "state": "BOOTED"})", 400, "state"},
      {"no definition", Principal::kOwner, "", R"({"label": "n5"})", 400, "node_definition"},
      {"no label", Principal::kOwner, "", R"({"node_definition": "vrouter"})", 400, "label"},
      {"unknown definition", Principal::kOwner, "", R"({"node_definition": "no-such-definition", "label": "n6"})", 404, "no-such-definition"},
      {"label in use", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "taken-label"})", 400, "taken-label"},
      {"pinned by the owner", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n7", "pinned_compute_id": null})", 403, "compute host"},
      {"pinned by a writer", Principal::kGroupReadWrite, "", R"({"node_definition": "vrouter", "label": "n8", "pinned_compute_id": "c1"})", 403, "compute host"},
      {"flag not boolean", Principal::kOwner, "?populate_interfaces=yes", R"({"node_definition": "vrouter", "label": "n9"})", 400, "populate_interfaces"},
      {"read-only member", Principal::kGroupReadOnly, "", R"({"node_definition": "vrouter", "label": "n10"})", 403, ""},
      {"ram out of range", Principal::kOwner, "", R"({"node_definition": "vrouter", "label": "n11", "ram": 0})", 400, "ram"},
  };
  // Compared once after the loop. If it differs, some row created something, and the rows have to
  // be run singly to find which.
  const std::string before = svc_->DatabaseDigest();
  for (const auto& c : cases) {
    auto r = call(c.who, "POST", lab_path() + "/nodes" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.in_reply), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(svc_->DatabaseDigest(), before);
}

TEST_F(ElementCreation, InterfacesUpToASlotAndInterfaceData) {
  auto made = call(Principal::kOwner, "POST", lab_path() + "/nodes", R"({"node_definition": "vrouter", "label": "slots"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string node = json(made)["id"];
  const std::string ifaces = lab_path() + "/interfaces";
  // `extra` follows the slot number directly and must start with a comma. slot_body(n, 1, R"(,
  // "mac_address": "a")") gives {"node": "<n>", "slot": 1, "mac_address": "a"}.
  auto slot_body = [&](const std::string& n, int slot, const std::string& extra = "") {
    return R"({"node": ")" + n + R"(", "slot": )" + std::to_string(slot) + extra + "}";
  };
  // The list is fetched anew on each call. Despite the name it includes the loopback, so a node
  // with slots 0 to 2 gives four labels.
  auto physical = [&] {
    auto all = json(call(Principal::kOwner, "GET", lab_path() + "/nodes/" + node + "/interfaces?data=true"));
    return labels_of(all);
  };

  // Slot 2 of a node without physical interfaces: slots 0 to 2 are made, all three replied.
  auto up_to_2 = call(Principal::kGroupReadWrite, "POST", ifaces, slot_body(node, 2));
  ASSERT_EQ(up_to_2.status, 200) << up_to_2.body;
  EXPECT_EQ(labels_of(json(up_to_2)), (std::vector<std::string>{"eth0", "eth1", "eth2"}));
  for (const auto& rec : json(up_to_2)) EXPECT_FALSE(rec.contains("operational")) << rec.dump();
  // An existing slot creates nothing and takes the address; slot 0 replies one record.
  auto slot_1 = call(Principal::kOwner, "POST", ifaces, slot_body(node, 1, R"(, "mac_address": "52:54:00:AB:CD:01")"));
  ASSERT_EQ(slot_1.status, 200) << slot_1.body;
  // A request for slot n replies the records of slots 0 to n, so slot 1 gives two. Asserted
  // because index 1 is read next.
  ASSERT_EQ(json(slot_1).size(), 2u);
  // The address was sent in capitals and comes back in lower case. It belongs to the requested
  // slot, which is the last record of the reply.
  EXPECT_EQ(json(slot_1)[1]["mac_address"], "52:54:00:ab:cd:01");
  EXPECT_EQ(json(call(Principal::kOwner, "POST", ifaces, slot_body(node, 0))).size(), 1u);
  // The last two requests named slots that already existed, so the list is the one the first
  // request left.
  EXPECT_EQ(physical(), (std::vector<std::string>{"Loopback0", "eth0", "eth1", "eth2"}));

  struct Refused {
    const char* what;
    std::string body;
    long status;
    const char* in_reply;
  };
  // The address rows ask for slot 15, which is valid but not made yet. The address is then the one
  // thing wrong, and a request that made slots 3 to 15 before checking it would be noticed below.
  // The "held by another interface" row relies on eth1 having received its address above.
  const Refused refused[] = {
      // The definition has 16 interfaces (slots 0 to 15).
      {"slot beyond the definition", slot_body(node, 16), 400, "slot"},
      {"slot far beyond", slot_body(node, 4000), 400, "slot"},
      {"negative slot", slot_body(node, -1), 400, "slot"},
      {"address outside our range", slot_body(node, 15, R"(, "mac_address": "00:11:22:33:44:55")"), 400, "00:11:22:33:44:55"},
      {"malformed address", slot_body(node, 15, R"(, "mac_address": "52:54:00:zz")"), 400, ""},
      {"address held by another interface", slot_body(node, 15, R"(, "mac_address": "52:54:00:ab:cd:01")"), 400, "in use"},
      {"node of another lab", slot_body(id("lab2.node_a"), 3), 404, ""},
  };
  const std::string before = svc_->DatabaseDigest();
  // Events are stored as elements are made, before any commit: a refusal must come first.
  const std::size_t events_before = json(call(Principal::kOwner, "GET", lab_path() + "/events")).size();
  for (const auto& r : refused) {
    auto reply = call(Principal::kOwner, "POST", ifaces, r.body);
    EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
    EXPECT_NE(reply.body.find(r.in_reply), std::string::npos) << r.what << ": " << reply.body;
  }
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  EXPECT_EQ(json(call(Principal::kOwner, "GET", lab_path() + "/events")).size(), events_before);
  // Four is the loopback plus eth0 to eth2, so none of the refused requests made an interface.
  EXPECT_EQ(physical().size(), 4u);
  // The last slot of the definition is still reachable after the refusals.
  auto last = call(Principal::kOwner, "POST", ifaces, slot_body(node, 15));
  ASSERT_EQ(last.status, 200) << last.body;
  // Slots 0 to 2 existed, so this request makes the thirteen slots 3 to 15 and replies all
  // sixteen, existing ones included. The index in the reply equals the slot number, hence eth15 at
  // 15.
  EXPECT_EQ(json(last).size(), 16u);
  EXPECT_EQ(json(last)[15]["label"], "eth15");

  // Interface data: the address lower-cased in the reply, "state" and no operational part.
  const std::string eth0 = json(up_to_2)[0]["id"];
  const std::string eth0_path = ifaces + "/" + eth0;
  auto set = call(Principal::kGroupReadWrite, "PATCH", eth0_path, R"({"mac_address": "52:54:00:AB:CD:02"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json(set)["mac_address"], "52:54:00:ab:cd:02");
  EXPECT_EQ(json(set)["state"], "DEFINED_ON_CORE");
  EXPECT_FALSE(json(set).contains("operational"));
  // Read back with a separate request, so the lower-case form is shown to be what was kept and not
  // just how the PATCH reply was written.
  EXPECT_EQ(json(call(Principal::kOwner, "GET", eth0_path))["mac_address"], "52:54:00:ab:cd:02");
  // A new digest is needed because setting the address changed the database. The rows below must
  // all leave this state, including the first one, which is accepted.
  const std::string after_set = svc_->DatabaseDigest();
  // The first row is a success: an empty object answers 200 with the current record, address
  // unchanged. The others use the address eth1 holds, one outside the range, and a key that is not
  // editable here.
  const Refused refused_data[] = {
      {"no change", "{}", 200, "52:54:00:ab:cd:02"},
      {"address of another interface", R"({"mac_address": "52:54:00:ab:cd:01"})", 400, "in use"},
      {"outside our range", R"({"mac_address": "00:11:22:33:44:55"})", 400, ""},
      {"unknown key", R"({"label": "eth9"})", 400, "label"},
  };
  for (const auto& r : refused_data) {
    auto reply = call(Principal::kOwner, "PATCH", eth0_path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
    EXPECT_NE(reply.body.find(r.in_reply), std::string::npos) << r.what << ": " << reply.body;
  }
  // Even an empty change to an interface of another lab gives 404, so the lab is checked before
  // the request counts as having nothing to do.
  EXPECT_EQ(call(Principal::kOwner, "PATCH", ifaces + "/" + id("lab2.iface_a"), "{}").status, 404);
  EXPECT_EQ(svc_->DatabaseDigest(), after_set);
  // Null takes the user address away again.
  auto cleared = call(Principal::kOwner, "PATCH", eth0_path, R"({"mac_address": null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(json(cleared)["mac_address"].is_null()) << cleared.body;
}

}  // namespace

namespace {

// ---- convergence, extraction, events, metadata, the system's node list, the testbed

class ElementReads : public ElementRoutes {};

TEST_F(ElementReads, ConvergenceAndExtractionOfANodeThatNeverRan) {
  const std::string node = lab_path() + "/nodes/" + id("node_id");
  // The lab, a node and a link have the same check, and `what` names the failing one in the
  // messages.
  const std::pair<std::string, std::string> converged[] = {
      {"lab", lab_path() + "/check_if_converged"},
      {"node", node + "/check_if_converged"},
      {"link", lab_path() + "/links/" + id("link_id") + "/check_if_converged"},
  };
  for (const auto& [what, path] : converged) {
    auto r = call(Principal::kGroupReadOnly, "GET", path);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    // The reply is a bare JSON boolean, compared as text. Elements that were never started count
    // as converged.
    EXPECT_EQ(r.body, "true") << what;
  }
  // Elements of another lab under this lab's path are not found.
  EXPECT_EQ(call(Principal::kOwner, "GET", lab_path() + "/nodes/" + id("lab2.node_a") + "/check_if_converged").status,
            404);
  EXPECT_EQ(call(Principal::kOwner, "GET", lab_path() + "/links/" + id("lab2.link") + "/check_if_converged").status,
            404);

  // Extraction needs a booted node: refused with the node's configuration left as it was.
  ASSERT_EQ(call(Principal::kOwner, "PUT", node + "/config", "hostname kept-router").status, 204);
  const std::string before = svc_->DatabaseDigest();
  auto refused = call(Principal::kGroupReadWrite, "PUT", node + "/extract_configuration");
  EXPECT_EQ(refused.status, 409) << refused.body;
  // The message names the node by its label, not by its id.
  EXPECT_EQ(Dict::parse(refused.body)["description"], "configuration extraction not possible on node 'router-1'")
      << refused.body;
  EXPECT_EQ(call(Principal::kOwner, "PUT", lab_path() + "/nodes/" + id("lab2.node_a") + "/extract_configuration").status,
            404);
  // Covers both refusals above: the node that is not booted and the node of the other lab.
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  auto record = Dict::parse(call(Principal::kOwner, "GET", node).body);
  // The configuration is searched in its serialised form, so the check does not depend on how the
  // field is structured.
  EXPECT_NE(record["configuration"].dump().find("hostname kept-router"), std::string::npos) << record.dump();
}

TEST_F(ElementReads, MetadataEventsAndTheSystemNodeList) {
  auto events = [&] { return Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/events").body); };
  // The lab may already have events, so later checks count from this number. The first new event
  // is at index `start`.
  const std::size_t start = events().size();
  ASSERT_EQ(call(Principal::kGroupReadWrite, "PATCH", lab_path() + "/metadata",
                 R"({"description": "edge routers", "title": "renamed lab"})").status,
            204);
  Dict all = events();
  ASSERT_EQ(all.size(), start + 2) << all.dump();
  // One PATCH with two keys stores two events, one for each field. The title comes first although
  // the body names the description first, so the order is not that of the request.
  EXPECT_EQ(all[start]["data"], (Dict{{"title", "renamed lab"}}));
  EXPECT_EQ(all[start + 1]["data"], (Dict{{"description", "edge routers"}}));
  EXPECT_EQ(all[start]["lab_id"], id("lab_id"));
  // Events carry a running number, and the two from the same request are consecutive.
  EXPECT_EQ(all[start + 1]["sequence"].get<int>(), all[start]["sequence"].get<int>() + 1);
  auto info = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path()).body);
  // The lab record calls the field lab_title, while the request and the event call it title.
  EXPECT_EQ(info["lab_title"], "renamed lab") << info.dump();

  const std::string before = svc_->DatabaseDigest();
  // The rows are a title that may not be null, an owner key that the metadata route does not take,
  // and a body that is an array and not an object.
  const std::pair<std::string, long> refused[] = {
      {R"({"title": null})", 400}, {R"({"owner": ")" + id("user:other user") + "\"}", 400}, {R"([])", 400}};
  for (const auto& [body, status] : refused)
    EXPECT_EQ(call(Principal::kOwner, "PATCH", lab_path() + "/metadata", body).status, status) << body;
  EXPECT_EQ(call(Principal::kGroupReadOnly, "PATCH", lab_path() + "/metadata", R"({"notes": "x"})").status, 403);
  // Nothing given changes nothing and stores no event.
  EXPECT_EQ(call(Principal::kOwner, "PATCH", lab_path() + "/metadata", "{}").status, 204);
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  // Still the two events of the successful PATCH: neither the refused requests nor the empty one
  // added any.
  EXPECT_EQ(events().size(), start + 2);

  // Every node of every lab, for the administrator alone.
  auto nodes = call(Principal::kAdministrator, "GET", "/api/v0/nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  std::set<std::string> ids;
  for (const auto& n : Dict::parse(nodes.body)) ids.insert(n["id"].get<std::string>());
  // One node each from the shared lab, the second lab and the seeded pairs. Membership is checked,
  // not the total, because the list covers the whole system.
  for (const char* name : {"node_id", "lab2.node_a", "owner.node_b"}) EXPECT_TRUE(ids.count(id(name))) << name;
  EXPECT_EQ(call(Principal::kOwner, "GET", "/api/v0/nodes").status, 403);
}

TEST_F(ElementReads, TestbedIsYamlForAValidatedTerminalServer) {
  // Goes to the service directly and not through call(), because the test reads the transport
  // error and the headers of the response. All requests made through it carry the read-only
  // member's token.
  auto testbed = [&](const std::string& query) {
    return svc_->Call("GET", lab_path() + "/testbed" + query, *svc_->Token(Principal::kGroupReadOnly));
  };
  auto r = testbed("?hostname=198.51.100.7&port=2222");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.response.status, 200) << r.response.body;
  // Just the first 9 characters, the length of "text/yaml", are compared, so a parameter such as a
  // charset may follow.
  EXPECT_EQ(r.response.Header("Content-Type").substr(0, 9), "text/yaml");
  EXPECT_NE(r.response.body.find("ip: \"198.51.100.7\""), std::string::npos) << r.response.body;
  EXPECT_NE(r.response.body.find("port: 2222"), std::string::npos) << r.response.body;
  EXPECT_NE(r.response.body.find("terminal_server"), std::string::npos) << r.response.body;
  // Defaults: the SSH port of this host.
  auto plain = testbed("");
  ASSERT_EQ(plain.response.status, 200) << plain.response.body;
  // The line break is part of the search text. Without it "port: 22" would also be found in "port:
  // 2222".
  EXPECT_NE(plain.response.body.find("port: 22\n"), std::string::npos) << plain.response.body;
  // A host name with dots and a dash, an IPv6 address, and both ends of the port range, 1 and
  // 65535, which count as valid themselves.
  for (const char* ok : {"?hostname=console-1.lab.test", "?hostname=2001:db8::7", "?port=65535", "?port=1"}) {
    EXPECT_EQ(testbed(ok).response.status, 200) << ok;
  }
  // Anything that is no host name or address, and ports outside 1..65535, never reach the
  // document: a line break or a colon-space would add keys of its own.
  const std::pair<const char*, const char*> refused[] = {
      {"?hostname=router%0Aextra:%20key", "hostname"},
      {"?hostname=a%20b", "hostname"},
      {"?hostname=", "hostname"},
      {"?hostname=-router", "hostname"},
      {"?hostname=router..lab", "hostname"},
      {"?hostname=%7B%7D", "hostname"},
      {"?port=0", "port"},
      {"?port=65536", "port"},
      {"?port=22x", "port"},
  };
  for (const auto& [query, field] : refused) {
    auto bad = testbed(query);
    EXPECT_EQ(bad.response.status, 400) << query << ": " << bad.response.body;
    // The reply has to name the offending parameter, so a hostname row refused over its port would
    // fail.
    EXPECT_NE(bad.response.body.find(field), std::string::npos) << query << ": " << bad.response.body;
  }
  // The route needs access to the lab: the read-only member is served above, while a user without
  // a share gets 403.
  EXPECT_EQ(svc_->Call("GET", lab_path() + "/testbed", *svc_->Token(Principal::kOtherUser)).response.status, 403);
}

}  // namespace
