// Topology import and the sample labs over real HTTP against the running controllerd: a lab's
// topology imported back (as JSON and as YAML) gives an equal lab, and bad bodies (a YAML alias
// bomb among them) are refused with their status and change nothing. The rights rows of these
// routes run in accounts_test.cpp.
#include <gtest/gtest.h>

#include <map>

#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/common/json.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_suite.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;
using tests::support::ServiceOptions;
using tests::support::SharedServiceSuite;

class ImportRoutes : public SharedServiceSuite<ImportRoutes> {
 public:
  static ServiceOptions Options() {
    // Imported nodes are checked against these definitions, as the 404 for no-such-definition
    // below shows, so the sample labs need the real set.
    return {.binary = CONTROLLERD_BIN, .principals = true, .definitions = ORVEK_SHIPPED_DEFINITIONS};
  }

 protected:
  static Reply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return call_as(Principal::kOwner, method, target, body);
  }

  // The topology with database ids replaced by what they name (node and interface labels), and
  // the lab's times dropped: what two labs built alike have in common.
  static Dict comparable_topology(const std::string& lab_id) {
    // Read as the owner, the principal that also loads and imports the labs.
    const Reply r = call("GET", "/api/v0/labs/" + lab_id + "/topology");
    // Not an ASSERT, because those work only in functions that return void.
    EXPECT_EQ(r.status, 200) << r.body;
    Dict t = Dict::parse(r.body);
    // Maps an id to its readable name. It has to be filled from all the nodes before the links are
    // rewritten, since a link may join any two of them.
    std::map<std::string, std::string> names;
    for (Dict& node : t["nodes"]) {
      names[node["id"]] = node["label"];
      node.erase("id");
      node.erase("lab_id");
      for (Dict& iface : node["interfaces"]) {
        // Two nodes may both have an interface of the same label, so the node's label goes in
        // front, as in "router-1/eth0".
        names[iface["id"]] = node["label"].get<std::string>() + "/" + iface["label"].get<std::string>();
        iface.erase("id");
      }
    }
    for (Dict& link : t["links"]) {
      link.erase("id");
      // at() throws for an end that is neither a listed node nor a listed interface, so a dangling
      // link fails the test and can't compare equal.
      for (const char* end : {"node_a", "node_b", "interface_a", "interface_b"}) link[end] = names.at(link[end]);
    }
    // Only the ids go; the other fields and the order of the arrays stay part of the comparison.
    for (Dict& a : t["annotations"]) a.erase("id");
    for (Dict& a : t["smart_annotations"]) a.erase("id");
    t["lab"].erase("created");
    t["lab"].erase("modified");
    return t;
  }

};

TEST_F(ImportRoutes, ATopologyImportsBackAsJsonAndAsYaml) {
  const Reply list = call("GET", "/api/v0/sample/labs");
  ASSERT_EQ(list.status, 200) << list.body;
  const Dict samples = Dict::parse(list.body);
  // two_routers is only looked for in the list; the other two are also loaded and imported below.
  for (const char* name : {"routed_switch", "switched_servers", "two_routers"})
    EXPECT_TRUE(samples.contains(name)) << list.body;

  for (const char* name : {"routed_switch", "switched_servers"}) {
    const Reply loaded = call("PUT", std::string("/api/v0/sample/labs/") + name);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    // This reply is a bare JSON string holding the new lab's id, while the import's reply is an
    // object with "id" and "warnings".
    const std::string source = Dict::parse(loaded.body).get<std::string>();
    const Dict expected = comparable_topology(source);
    EXPECT_EQ(expected["lab"]["title"], samples[name]["title"]);
    const Reply exported = call("GET", "/api/v0/labs/" + source + "/topology");
    // The YAML is made here from the exported JSON, so both bodies describe the same lab and must
    // give the same result.
    const std::string as_yaml =
        orvek_core::common::import_export::topology_to_yaml(Dict::parse(exported.body));
    for (const std::string& body : {exported.body, as_yaml}) {
      const Reply imported = call("POST", "/api/v0/import", body);
      ASSERT_EQ(imported.status, 200) << imported.body;
      const Dict reply = Dict::parse(imported.body);
      EXPECT_EQ(reply["warnings"], Dict::array()) << name;
      // The title is compared too, so an import beside its source lab must keep the title
      // unchanged. Dumping with an indent puts each value on its own line, which makes a mismatch
      // readable.
      EXPECT_EQ(comparable_topology(reply["id"]).dump(1), expected.dump(1)) << name;
    }
  }
  // A title in the query names the new lab.
  const Reply titled = call("POST", "/api/v0/import?title=renamed", "lab: {title: from the body}\n");
  ASSERT_EQ(titled.status, 200) << titled.body;
  EXPECT_EQ(comparable_topology(Dict::parse(titled.body)["id"])["lab"]["title"], "renamed");
}

TEST_F(ImportRoutes, BadBodiesAreRefusedAndChangeNothing) {
  // Each level lists the one below ten times. a0 holds 10 items, a1 stands for 100 and a12 for
  // 10^13, from a text of less than a kilobyte.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 12; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + below;
    // Starts at 1 because the first alias is already written; level 1 becomes "a1: &a1 [*a0, *a0,
    // ...]" with ten aliases.
    for (int k = 1; k < 10; ++k) bomb += ", " + below;
    bomb += "]\n";
  }
  // `says` is a piece of text the error body must contain, so a case can't pass with the right
  // status for the wrong reason.
  const struct {
    const char* name;
    std::string target;
    std::string body;
    long status;
    const char* says;
  } cases[] = {
      {"nested alias bomb", "/api/v0/import", bomb, 400, "aliases copy more than"},
      {"yaml syntax", "/api/v0/import", "lab: [unclosed\n", 400, "line "},
      {"json syntax", "/api/v0/import", "{\"lab\": ", 400, "not valid JSON"},
      {"empty body", "/api/v0/import", "", 400, "empty document"},
      {"no lab section", "/api/v0/import", "nodes: []\n", 400, "lab"},
      {"over the body cap", "/api/v0/import", std::string(16 * 1024 * 1024 + 1, ' '), 413, "large"},
      {"unknown definition", "/api/v0/import",
       "lab: {title: t}\nnodes:\n  - {id: n0, label: router-1, node_definition: no-such-definition}\n", 404,
       "no-such-definition"},
      {"legacy", "/api/v0/import/legacy?title=old", "legacy text", 501, "no legacy format"},
      {"legacy without title", "/api/v0/import/legacy", "legacy text", 400, "title"},
      {"unknown sample", "/api/v0/sample/labs/no-such-sample", "", 404, "no-such-sample"},
  };
  for (const auto& c : cases) {
    const std::string before = svc_->DatabaseDigest();
    // The method hangs on the case's name, so renaming "unknown sample" would turn its PUT into a
    // POST.
    const Reply r = call(std::string(c.name) == "unknown sample" ? "PUT" : "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body.substr(0, 300);
    // This matters most for the unknown definition: its lab section is valid and only the node is
    // refused, so a lab stored early would show up here.
    EXPECT_EQ(svc_->DatabaseDigest(), before) << c.name;
  }
}

}  // namespace
