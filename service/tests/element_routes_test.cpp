// Nodes, interfaces and links of a lab over real HTTP against the running controllerd: the
// changing routes' successes on elements of their own, elements of another lab under this lab's
// path, and the replies' forms. The rights rows of every route run in accounts_test.cpp.
#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "tests/support/service_fixture.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;
namespace m = orvek_core::models;
using Ids = std::map<std::string, std::string>;

// Two nodes with one interface each and a link between them, in `lab`; ids under
// "<prefix>node_a", "<prefix>node_b", "<prefix>iface_a", "<prefix>iface_b", "<prefix>link".
void seed_pair(orvek_core::db::Session& s, m::Lab* lab, const std::string& prefix, Ids& ids) {
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  for (const char* end : {"a", "b"}) {
    auto node = m::make<m::Node>();
    node->set_lab(lab);
    node->set_label(prefix + "router-" + end);
    node->set_node_definition("vrouter");
    s.add(node);
    auto iface = m::make<m::Interface>();
    iface->set_lab(lab);
    iface->set_node(node.get());
    iface->set_label("eth0");
    iface->set_slot(0);
    s.add(iface);
    if (std::string(end) == "a") {
      link->set_interface_a(iface.get());
    } else {
      link->set_interface_b(iface.get());
    }
    ids[prefix + "node_" + end] = node->id();
    ids[prefix + "iface_" + end] = iface->id();
  }
  s.add(link);
  ids[prefix + "link"] = link->id();
}

// Elements for each principal that may change the shared lab, and a second lab of the same
// owner, not shared with anybody.
void seed_elements(orvek_core::db::Session& s, Ids& ids) {
  auto lab = s.get<m::Lab>(ids.at("lab_id"));
  for (const char* p : {"owner.", "writer.", "admin."}) seed_pair(s, lab.get(), p, ids);
  auto other = m::make<m::Lab>();
  other->set_title("second lab");
  other->set_owner(lab->owner());
  s.add(other);
  ids["lab2_id"] = other->id();
  seed_pair(s, other.get(), "lab2.", ids);
}

class ElementRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true, .seed = seed_elements});
    ASSERT_TRUE(started) << started.error;
    svc_ = std::move(started.fixture);
  }
  static void TearDownTestSuite() { svc_.reset(); }

  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  static std::string lab_path() { return "/api/v0/labs/" + id("lab_id"); }
  struct Reply {
    long status = 0;
    std::string body;
  };
  static Reply call(Principal p, const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = svc_->Call(method, target, *svc_->Token(p), body);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << r.error;
    return {r.ok() ? r.response.status : 0, r.ok() ? r.response.body : ""};
  }

  static std::unique_ptr<ServiceFixture> svc_;
};
std::unique_ptr<ServiceFixture> ElementRoutes::svc_;

// Start, stop, wipe and removal by each holder of the right, on that holder's own elements,
// in the order a user takes them; a removed element is gone afterwards.
TEST_F(ElementRoutes, ChangingRoutesSucceedForHoldersOfTheRight) {
  struct Step {
    const char* method;
    std::string path;  // after the lab path; "{x}" names an id suffix of the principal's prefix
    long status;
  };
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
  const std::pair<Principal, std::string> holders[] = {
      {Principal::kOwner, "owner."}, {Principal::kGroupReadWrite, "writer."}, {Principal::kAdministrator, "admin."}};
  for (const auto& [p, prefix] : holders) {
    for (const auto& st : steps) {
      std::string path = st.path;
      auto open = path.find('{');
      auto close = path.find('}');
      path.replace(open, close - open + 1, id(prefix + path.substr(open + 1, close - open - 1)));
      auto r = call(p, st.method, lab_path() + path);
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
  const std::string node = "/nodes/" + id("lab2.node_a"), iface = "/interfaces/" + id("lab2.iface_a"),
                    link = "/links/" + id("lab2.link");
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
  EXPECT_EQ(simple_link["node_a"], id("node_id"));

  auto state = call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes/" + id("node_id") + "/state");
  EXPECT_EQ(Dict::parse(state.body), (Dict{{"state", "DEFINED_ON_CORE"}}));
  auto iface_state = Dict::parse(
      call(Principal::kGroupReadOnly, "GET", lab_path() + "/interfaces/" + id("interface_id") + "/state").body);
  EXPECT_EQ(keys(iface_state), (std::vector<std::string>{"label", "state"}));
  EXPECT_EQ(iface_state["label"], "eth0");

  // Lists: ids, or records with data=true; a node record says how far it booted.
  auto ids = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes").body);
  auto records = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes?data=true").body);
  ASSERT_TRUE(ids.is_array());
  ASSERT_EQ(ids.size(), records.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(records[i]["id"], ids[i]);
    EXPECT_EQ(records[i]["boot_progress"], "Not running");
  }
  auto iface_ids = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/nodes/" + id("node_id") + "/interfaces").body);
  EXPECT_EQ(iface_ids, Dict::array({id("interface_id")}));
  auto links = Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/links?data=true").body);
  bool found = false;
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
  EXPECT_EQ(call(Principal::kOwner, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 403);
  EXPECT_EQ(call(Principal::kGroupReadWrite, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 403);
  EXPECT_EQ(svc_->DatabaseDigest(), before);
  EXPECT_EQ(call(Principal::kAdministrator, "PATCH", node, R"({"x": 77, "pinned_compute_id": null})").status, 204);
  EXPECT_EQ(call(Principal::kOwner, "PATCH", node, R"({"y": -30, "label": "router-1b"})").status, 204);
  auto record = Dict::parse(call(Principal::kOwner, "GET", node).body);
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
  const std::string node_b =
      Dict::parse(call(Principal::kOwner, "GET", lab_path() + "/links/" + id("link_id") + "?simplified=true").body)["node_b"];
  auto create_iface = [&](const std::string& node, const std::string& extra) {
    return call(Principal::kGroupReadWrite, "POST", lab_path() + "/interfaces",
                R"({"node": ")" + node + "\"" + extra + "}");
  };
  auto a = create_iface(id("node_id"), "");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = create_iface(node_b, "");
  ASSERT_EQ(b.status, 200) << b.body;
  auto ia = Dict::parse(a.body), ib = Dict::parse(b.body);
  EXPECT_EQ(ia["node"], id("node_id"));
  EXPECT_FALSE(ia.contains("operational")) << a.body;
  EXPECT_TRUE(ia.contains("state")) << a.body;

  const std::string before = svc_->DatabaseDigest();
  struct Refused {
    const char* what;
    std::string path, body;
    long status;
  };
  const std::string links = lab_path() + "/links", ifaces = lab_path() + "/interfaces";
  auto link_body = [](const Dict& s, const Dict& d) {
    return Dict{{"src_int", s.get<std::string>()}, {"dst_int", d.get<std::string>()}}.dump();
  };
  const Refused refused[] = {
      {"malformed address", ifaces, R"({"node": ")" + id("node_id") + R"(", "mac_address": "zz:zz"})", 400},
      {"node of another lab", ifaces, R"({"node": ")" + id("lab2.node_b") + R"("})", 404},
      {"unknown key", ifaces, R"({"node": ")" + id("node_id") + R"(", "slot": 9})", 400},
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

  auto link = call(Principal::kOwner, "POST", links, link_body(ia["id"], ib["id"]));
  ASSERT_EQ(link.status, 200) << link.body;
  auto record = Dict::parse(link.body);
  EXPECT_EQ(record["interface_a"], ia["id"]);
  EXPECT_EQ(record["interface_b"], ib["id"]);
  EXPECT_EQ(call(Principal::kGroupReadOnly, "GET", links + "/" + record["id"].get<std::string>()).status, 200);
}

}  // namespace
