// Lab extras over real HTTP against the running controllerd: tag and annotation changes by each
// holder of the right on elements of their own, bad bodies refused with the database unchanged,
// the replies' forms, and elements of another lab under this lab's path. The rights rows of
// every route run in accounts_test.cpp.
#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_suite.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using service::api::RightsRow;
using tests::support::ServiceFixture;
using tests::support::ServiceOptions;
using tests::support::SharedServiceSuite;
namespace m = orvek_core::models;
using Ids = std::map<std::string, std::string>;

// A node per principal that may change the shared lab, and a bridge to map.
void seed_extras(orvek_core::db::Session& s, Ids& ids) {
  // at() throws if the shared lab has no entry yet, so this seed has to run after the one that
  // creates it.
  auto lab = s.get<m::Lab>(ids.at("lab_id"));
  for (const char* p : {"owner", "writer", "admin"}) {
    auto node = m::make<m::Node>();
    node->set_lab(lab.get());
    node->set_label(std::string(p) + "-node");
    node->set_node_definition("vrouter");
    s.add(node);
    // Stored as "owner.node", "writer.node" and "admin.node", the names the tests pass to id().
    ids[std::string(p) + ".node"] = node->id();
  }
  auto bridge = m::make<m::ExternalConnector>();
  // Mappings refer to a connector by its device name, so its id isn't recorded. The label set next
  // comes back in the mapping replies.
  bridge->set_device_name("bridge0");
  bridge->set_label(std::string("outside"));
  s.add(bridge);
}

// The tests name elements by their seed names, which id() turns into database ids, and build their
// targets on lab_path(). Where a test changes the seeded lab's tags or conditions, it takes them
// away again, because other tests here expect them absent.
class LabExtraRoutes : public SharedServiceSuite<LabExtraRoutes> {
 public:
  static ServiceOptions Options() { return {.binary = CONTROLLERD_BIN, .principals = true, .seed = seed_extras}; }

 protected:
  // A misspelt name throws here, before any request with a wrong path is sent.
  static std::string id(const std::string& name) { return svc_->Ids().at(name); }
  static std::string lab_path() { return "/api/v0/labs/" + id("lab_id"); }
  static Reply call(Principal p, const std::string& method, const std::string& target, const std::string& body = {}) {
    return call_as(p, method, target, body);
  }
  // Callers compare two counts taken around a request, so reading the events must not add one
  // itself.
  static std::size_t event_count() {
    auto r = call(Principal::kOwner, "GET", lab_path() + "/events");
    EXPECT_EQ(r.status, 200) << r.body;
    return Dict::parse(r.body).size();
  }

};

// Tags and annotations by each holder of the right, on their own node and annotation.
TEST_F(LabExtraRoutes, ChangingRoutesSucceedForHoldersOfTheRight) {
  // The second value of each pair is the prefix seed_extras used, so the group's read-write member
  // finds its node under "writer.node".
  for (auto [p, name] : {std::pair{Principal::kOwner, "owner"}, std::pair{Principal::kGroupReadWrite, "writer"},
                         std::pair{Principal::kAdministrator, "admin"}}) {
    const std::string node = id(std::string(name) + ".node");
    const std::string tag = std::string("site/") + name;  // travels as %2F
    // A plain slash would split the tag into two path segments. For the owner the path ends in
    // "tags/site%2Fowner", while the stored tag and the error text have "site/owner".
    const std::string tag_path = lab_path() + "/nodes/" + node + "/tags/site%2F" + name;
    EXPECT_EQ(call(p, "PUT", tag_path).status, 204) << name;
    auto found = call(p, "GET", lab_path() + "/find_all/node/tag/site%2F" + name);
    // The tag holds the principal's name, so just this round's node can match, whatever the other
    // rounds did.
    EXPECT_EQ(Dict::parse(found.body), Dict::array({node})) << found.body;
    // The same tag in another case is a duplicate.
    auto duplicate = call(p, "PUT", lab_path() + "/nodes/" + node + "/tags/SITE%2F" + name);
    EXPECT_EQ(duplicate.status, 400) << duplicate.body;
    EXPECT_EQ(call(p, "DELETE", tag_path).status, 204) << name;
    // The repeated DELETE proves that the first one took the tag away. Its error has to show the
    // decoded tag, not the escaped form from the path.
    auto missing = call(p, "DELETE", tag_path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Tag '" + tag + "' not found on node " + node), std::string::npos) << missing.body;
    // A search without a match is an empty array with no error.
    EXPECT_EQ(Dict::parse(call(p, "GET", lab_path() + "/find_all/node/tag/site%2F" + name).body), Dict::array());

    auto made = call(p, "POST", lab_path() + "/annotations",
                     Dict{{"type", "rectangle"}, {"x1", 1.5}, {"y1", 2}, {"border_color", "#123456"}}.dump());
    // The lines below need the new id from this body. A failure ends the whole test, so the
    // remaining principals are not tried.
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string note = Dict::parse(made.body).at("id");
    EXPECT_EQ(Dict::parse(made.body).at("border_color"), "#123456");
    EXPECT_EQ(call(p, "DELETE", lab_path() + "/annotations/" + note).status, 204);
    // Fetching the deleted annotation shows that the 204 stood for a real removal.
    EXPECT_EQ(call(p, "GET", lab_path() + "/annotations/" + note).status, 404);
  }
}

// Bad bodies and refused changes: a clear error naming what was wrong, the database as it was
// and no lab event.
TEST_F(LabExtraRoutes, RefusedChangesLeaveTheDatabaseAndEventsAlone) {
  // These elements exist in the shared lab, so a refusal below comes from the request's tag or
  // body and not from a missing element.
  const std::string node = id("owner.node"), link = id("link_id"), note = id("annotation_id");
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string names;  // in the error text
  };
  // Two of the mapping cases put a valid spec for bridge0 before the bad one: if specs were stored
  // one by one, "uplink" would stay behind and change the digest. The condition cases show that
  // values are not converted: "5" is no number, 1.5 is no whole number and 1 is no boolean. In the
  // case naming a lab, the raw string ends just after an opening quote, so the id is joined in and
  // the JSON closed by hand.
  const Case cases[] = {
      {"port tag out of range", "PUT", "/nodes/" + node + "/tags/serial:1", "", 400, "serial:1"},
      {"unknown bridge after a good spec", "PUT", "/connector_mappings",
       R"([{"key": "uplink", "device_name": "bridge0"}, {"key": "spare", "device_name": "bridge9"}])", 404, "bridge9"},
      {"spec without device_name", "PUT", "/connector_mappings",
       R"([{"key": "uplink", "device_name": "bridge0"}, {"key": "spare"}])", 400, "device_name"},
      {"spec with another key", "PUT", "/connector_mappings", R"([{"key": "a", "device_name": null, "x": 1}])", 400,
       "x"},
      {"latency out of range", "PATCH", "/links/" + link + "/condition", R"({"latency": 10001})", 400, "latency"},
      {"loss of the wrong type", "PATCH", "/links/" + link + "/condition", R"({"loss": "5"})", 400, "loss"},
      {"jitter as a fraction", "PATCH", "/links/" + link + "/condition", R"({"jitter": 1.5})", 400, "jitter"},
      {"enabled not a boolean", "PATCH", "/links/" + link + "/condition", R"({"enabled": 1})", 400, "enabled"},
      {"condition key of no kind", "PATCH", "/links/" + link + "/condition", R"({"delay": 5})", 400, "delay"},
      {"annotation type change", "PATCH", "/annotations/" + note, R"({"type": "line"})", 400,
       "Annotation type can not be changed"},
      {"annotation naming a lab", "POST", "/annotations", R"({"type": "text", "lab_id": ")" + id("other_lab_id") + "\"}",
       400, "lab_id"},
      {"annotation without a type", "POST", "/annotations", R"({"x1": 1})", 400, "type"},
      {"annotation field of another type", "PATCH", "/annotations/" + note, R"({"z_index": "top"})", 400, "z_index"},
      {"smart annotation field unknown", "PATCH", "/smart_annotations/" + id("smart_annotation_id"),
       R"({"colour": "red"})", 400, "colour"},
  };
  for (const Case& t : cases) {
    // Both values are read anew for each case, so a change is reported under the case that made
    // it.
    const std::string digest = svc_->DatabaseDigest();
    const std::size_t events = event_count();
    // The owner may make these changes, so the status tells of the request's content and not of a
    // missing right.
    auto r = call(Principal::kOwner, t.method, lab_path() + t.path, t.body);
    EXPECT_EQ(r.status, t.status) << t.what << ": " << r.body;
    EXPECT_NE(r.body.find(t.names), std::string::npos) << t.what << ": " << r.body;
    EXPECT_EQ(svc_->DatabaseDigest(), digest) << t.what;
    EXPECT_EQ(event_count(), events) << t.what;
  }
  // The stored conditions are still none.
  auto conditions = call(Principal::kOwner, "GET", lab_path() + "/links/" + link + "/condition?operational=false");
  // With operational=false the reply has no "operational" key, so an empty object means that
  // nothing is stored.
  EXPECT_EQ(Dict::parse(conditions.body), Dict::object()) << conditions.body;
}

TEST_F(LabExtraRoutes, RepliesInTheFormsTheirClientsRead) {
  const Principal owner = Principal::kOwner;
  // Lookups: a JSON string or null.
  EXPECT_EQ(Dict::parse(call(owner, "GET", lab_path() + "/find/node/label/router-1").body), id("node_id"));
  // Labels are matched by case: "Router-1" doesn't find router-1. The JSON null of the reply
  // equals a default-constructed Dict.
  EXPECT_EQ(Dict::parse(call(owner, "GET", lab_path() + "/find/node/label/Router-1").body), Dict());
  // The label lookup replies with a quoted id, so substr(1, 36) drops the opening quote and keeps
  // the 36 characters of the UUID.
  EXPECT_EQ(Dict::parse(call(owner, "GET", lab_path() + "/find_all/node/tag/rights").body),
            Dict::array({call(owner, "GET", lab_path() + "/find/node/label/router-2").body.substr(1, 36)}));
  EXPECT_EQ(Dict::parse(call(owner, "GET", lab_path() + "/resource_pools").body), Dict::array());

  // Mappings in their dictionary form, stored by the change itself.
  auto set = call(Principal::kGroupReadWrite, "PUT", lab_path() + "/connector_mappings",
                  R"([{"key": "uplink", "device_name": "bridge0"}])");
  ASSERT_EQ(set.status, 200) << set.body;
  // The request sent only the key and the device name. "outside" is the label of the seeded
  // connector, which the server fills in along with "allowed".
  const Dict mapping = {{"key", "uplink"}, {"device_name", "bridge0"}, {"label", "outside"}, {"allowed", true}};
  EXPECT_EQ(Dict::parse(set.body), Dict::array({mapping}));
  // Reading the mappings back as another member shows that they were stored and not just echoed by
  // the PUT.
  EXPECT_EQ(Dict::parse(call(Principal::kGroupReadOnly, "GET", lab_path() + "/connector_mappings").body),
            Dict::array({mapping}));

  // The download: YAML text without the owner or the elements' ids.
  auto yaml = call(owner, "GET", lab_path() + "/download");
  ASSERT_EQ(yaml.status, 200) << yaml.body;
  EXPECT_NE(yaml.content_type.find("text/yaml"), std::string::npos) << yaml.content_type;
  // "user:owner" is looked up like the others, so the owner's id is what must be missing from the
  // text.
  for (const char* name : {"user:owner", "lab_id", "node_id", "link_id", "annotation_id", "smart_annotation_id"})
    EXPECT_EQ(yaml.body.find(id(name)), std::string::npos) << name;
  // Without this an empty download would pass the loop above.
  EXPECT_NE(yaml.body.find("router-1"), std::string::npos);

  // The page bundle, for a member who holds no statistics right.
  auto page = call(Principal::kGroupReadOnly, "GET", lab_path() + "/page");
  ASSERT_EQ(page.status, 200) << page.body;
  const Dict bundle = Dict::parse(page.body);
  std::vector<std::string> keys;
  // The order is checked as well: the expected keys are not alphabetical, so they match only if
  // the reply has them in this order and Dict keeps it.
  for (const auto& [k, _] : bundle.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"topology", "health", "system_information", "simplified_node_definitions",
                                            "compiled_image_definitions"}));
  // The topology gives the owner as a user id, not as a name.
  EXPECT_EQ(bundle["topology"]["lab"]["owner"], id("user:owner"));

  // Capture status of a stopped link: a conflict past the check.
  EXPECT_EQ(call(owner, "GET", lab_path() + "/links/" + id("link_id") + "/capture/status").status, 409);
  // Conditions: merged, "operational" unless asked away; removal then reads {}.
  const std::string condition = lab_path() + "/links/" + id("link_id") + "/condition";
  // The first change starts from no stored conditions, so the reply holds just these two values
  // and an empty "operational".
  EXPECT_EQ(Dict::parse(call(owner, "PATCH", condition, R"({"latency": 20, "loss": 0.5})").body),
            (Dict{{"latency", 20}, {"loss", 0.5}, {"operational", Dict::object()}}));
  // Names only "enabled", yet latency 20 and loss 0.5 from the request before must still be there,
  // so these two requests can't change places.
  EXPECT_EQ(Dict::parse(call(owner, "PATCH", condition + "?operational=false", R"({"enabled": false})").body),
            (Dict{{"latency", 20}, {"loss", 0.5}, {"enabled", false}}));
  // This also puts the link back as it was: RefusedChangesLeaveTheDatabaseAndEventsAlone expects
  // it without stored conditions.
  EXPECT_EQ(call(owner, "DELETE", condition).status, 204);
  EXPECT_EQ(Dict::parse(call(owner, "GET", condition + "?operational=false").body), Dict::object());

  // Annotations and smart annotations in their map forms.
  auto notes = Dict::parse(call(owner, "GET", lab_path() + "/annotations").body);
  // Has to stop the test when the list is empty, since the next line reads its first element.
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0]["id"], id("annotation_id"));
  auto smart = Dict::parse(call(owner, "GET", lab_path() + "/smart_annotations/" + id("smart_annotation_id")).body);
  EXPECT_EQ(smart["tag"], "rights");
}

// Elements of the second lab named under the shared lab's path: the element's own not-found for
// every principal that passes the lab check, and nothing changes.
TEST_F(LabExtraRoutes, ElementsOfAnotherLabAreNotFound) {
  // A copy in which the element ids point into the second lab while "lab_id" still names the
  // shared one. A route filled from it asks for, say, the second lab's link under the shared lab's
  // path.
  auto ids = svc_->Ids();
  ids["node_id"] = ids.at("other_node_id");
  ids["link_id"] = ids.at("other_link_id");
  ids["annotation_id"] = ids.at("other_annotation_id");
  ids["smart_annotation_id"] = ids.at("other_smart_annotation_id");
  // Fills the {tag} part of the tag routes.
  ids["tag"] = "second";
  const std::vector<Principal> readers = {Principal::kOwner, Principal::kGroupReadOnly, Principal::kGroupReadWrite,
                                          Principal::kAdministrator};
  // The read-only member is left out, because its changes would be refused for the missing right
  // before the element's 404 could show.
  const std::vector<Principal> writers = {Principal::kOwner, Principal::kGroupReadWrite, Principal::kAdministrator};
  // Each row holds a route template, a principal and the expected status. There are 3 routes for 4
  // readers, 7 for 3 writers and 1 for 3 principals, 36 rows in all.
  std::vector<RightsRow> rows;
  for (const char* route : {"GET /api/v0/labs/{lab_id}/links/{link_id}/condition",
                            "GET /api/v0/labs/{lab_id}/annotations/{annotation_id}",
                            "GET /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}"})
    for (Principal p : readers) rows.push_back({route, p, 404});
  for (const char* route : {"PUT /api/v0/labs/{lab_id}/nodes/{node_id}/tags/{tag}",
                            "DELETE /api/v0/labs/{lab_id}/nodes/{node_id}/tags/{tag}",
                            "PATCH /api/v0/labs/{lab_id}/links/{link_id}/condition",
                            "DELETE /api/v0/labs/{lab_id}/links/{link_id}/condition",
                            "PATCH /api/v0/labs/{lab_id}/annotations/{annotation_id}",
                            "DELETE /api/v0/labs/{lab_id}/annotations/{annotation_id}",
                            "PATCH /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}"})
    for (Principal p : writers) rows.push_back({route, p, 404});
  // A GET, but run with the three principals of the writers and not with the read-only member.
  for (Principal p : {Principal::kOwner, Principal::kGroupReadWrite, Principal::kAdministrator})
    rows.push_back({"GET /api/v0/labs/{lab_id}/links/{link_id}/capture/status", p, 404});
  // The keys must equal the route text of the rows exactly. The bodies are well formed, so a 400
  // for the body can't take the place of the 404.
  const std::map<std::string, std::string> bodies = {
      {"PATCH /api/v0/labs/{lab_id}/links/{link_id}/condition", R"({"latency": 5})"},
      {"PATCH /api/v0/labs/{lab_id}/annotations/{annotation_id}", R"({"text_content": "x"})"},
      {"PATCH /api/v0/labs/{lab_id}/smart_annotations/{smart_annotation_id}", R"({"label": "x"})"}};
  const std::string digest = svc_->DatabaseDigest();
  for (const auto& o : svc_->RunRightsRows(rows, ids, bodies)) {
    const std::string what = o.row.route + " as " + std::string(to_text(o.row.principal));
    EXPECT_EQ(o.status, 404) << what << ": " << o.detail;
    // Checked for each row, so a failure names the route and the principal that changed something.
    EXPECT_TRUE(o.unchanged) << what;
  }
  // Compares the state before the first row with that after the last, over the whole run.
  EXPECT_EQ(svc_->DatabaseDigest(), digest);
}

}  // namespace
