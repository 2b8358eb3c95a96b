// Node definitions, image definitions and the drop folder over real HTTP against the running
// controllerd, on the shipped definitions: the definition files follow every change, and a
// refused request (bad body, definition in use, name that is no plain name) leaves the database,
// the definitions folder and the drop folder as they were. The rights rows of these routes run
// in accounts_test.cpp.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "tests/support/folder_state.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_suite.h"

namespace {

namespace fs = std::filesystem;
using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;
using tests::support::ServiceOptions;
using tests::support::SharedServiceSuite;
using tests::support::folder_state;

class DefinitionRoutes : public SharedServiceSuite<DefinitionRoutes> {
 public:
  static ServiceOptions Options() {
    return {.binary = CONTROLLERD_BIN, .principals = true, .definitions = ORVEK_SHIPPED_DEFINITIONS};
  }

 protected:
  static Reply call(const std::string& method, const std::string& target, const std::string& body = {},
                    Principal who = Principal::kAdministrator) {
    return call_as(who, method, target, body);
  }
  static fs::path state() { return svc_->state_dir(); }
  static fs::path drop() { return state() / "dropfolder"; }
  // What a refused request must leave alone.
  struct Snapshot {
    std::string database;
    std::map<std::string, std::string> definitions, images, dropped;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot snapshot() {
    return {svc_->DatabaseDigest(), folder_state(state() / "definitions"), folder_state(state() / "images"),
            folder_state(drop())};
  }
  static Dict json_of(const Reply& r) { return Dict::parse(r.body); }
  static Dict node_definition(const std::string& id) {
    auto r = call("GET", "/api/v0/node_definitions/" + id + "?json=true");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json_of(r) : Dict();
  }
  static void qemu_image(const std::string& name, const std::string& format, const std::string& size) {
    const std::string cmd = "qemu-img create -q -f " + format + " " + (drop() / name).string() + " " + size +
                            " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  }

};

TEST_F(DefinitionRoutes, NodeDefinitionsFollowTheirFiles) {
  // The text form is YAML, the JSON form a document.
  auto text = call("GET", "/api/v0/node_definitions/vrouter");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.content_type.rfind("text/yaml", 0), 0u) << text.content_type;
  EXPECT_NE(text.body.find("id: vrouter"), std::string::npos) << text.body;
  Dict router = node_definition("vrouter");
  EXPECT_EQ(router["id"], "vrouter");
  EXPECT_EQ(call("GET", "/api/v0/node_definitions/no_such?json=true").status, 404);

  // Creation: never read-only, stored as a file that holds the definition's text.
  Dict mine = node_definition("linux_server");
  mine["id"] = "http_server";
  mine["general"]["read_only"] = true;
  mine.erase("default_image_definition");
  auto made = call("POST", "/api/v0/node_definitions", mine.dump());
  ASSERT_EQ(made.status, 204) << made.body;
  EXPECT_EQ(node_definition("http_server")["general"]["read_only"], false);
  const fs::path file = state() / "definitions/node_definitions/http_server.yaml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(folder_state(file.parent_path()).at("http_server.yaml"),
            call("GET", "/api/v0/node_definitions/http_server").body);

  // Refused bodies name the field and change nothing.
  struct Bad {
    const char* name;
    std::string method, target, body;
    long status;
    std::string names;
  };
  Dict unknown_key = mine;
  unknown_key["colour"] = "red";
  Dict bad_flag = mine;
  bad_flag["general"]["read_only"] = "yes";
  Dict path_id = mine;
  path_id["id"] = "../evil";
  Dict too_many = mine;
  too_many["device"]["interfaces"]["default_count"] = 99;
  Dict renamed = mine;
  renamed["id"] = "other_server";
  const Bad cases[] = {
      {"unknown key", "POST", "/api/v0/node_definitions", unknown_key.dump(), 400, "/colour"},
      {"wrong type", "POST", "/api/v0/node_definitions", bad_flag.dump(), 400, "/general/read_only"},
      {"id with a path", "POST", "/api/v0/node_definitions", path_id.dump(), 400, "/id"},
      {"refused by the manager", "POST", "/api/v0/node_definitions", too_many.dump(), 400,
       "device.interfaces.default_count"},
      {"id taken", "POST", "/api/v0/node_definitions", mine.dump(), 400, "http_server"},
      {"not JSON", "POST", "/api/v0/node_definitions", "{\"id\": ", 400, "JSON"},
      {"update of another id", "PUT", "/api/v0/node_definitions/http_server", renamed.dump(), 400, "/id"},
      {"update of an unknown one", "PUT", "/api/v0/node_definitions/other_server", renamed.dump(), 404,
       "other_server"},
      {"flag not a boolean", "PUT", "/api/v0/node_definitions/http_server/read_only", "\"yes\"", 400, "/"},
      {"virtual, to true", "PUT", "/api/v0/node_definitions/unmanaged_switch/read_only", "true", 400,
       "Node definition unmanaged_switch can not be modified"},
      {"virtual, to false", "PUT", "/api/v0/node_definitions/external_connector/read_only", "false", 400,
       "Node definition external_connector can not be modified"},
      // router-1 of the shared lab is of vrouter: in use though never started.
      {"in use", "DELETE", "/api/v0/node_definitions/vrouter", "", 400, "vrouter"},
      {"unknown", "DELETE", "/api/v0/node_definitions/no_such", "", 404, "no_such"},
      {"no plain name", "DELETE", "/api/v0/node_definitions/..%2Fsecrets", "", 400, "not a plain name"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.name);
    const Snapshot before = snapshot();
    const Dict list = json_of(call("GET", "/api/v0/node_definitions"));
    auto r = call(b.method, b.target, b.body);
    EXPECT_EQ(r.status, b.status) << r.body;
    EXPECT_NE(r.body.find(b.names), std::string::npos) << r.body;
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(json_of(call("GET", "/api/v0/node_definitions")), list);
  }

  // Update and read-only switch, each written to the file.
  mine["ui"]["label"] = "Served over HTTP";
  ASSERT_EQ(call("PUT", "/api/v0/node_definitions/http_server", mine.dump()).status, 204);
  EXPECT_NE(folder_state(file.parent_path()).at("http_server.yaml").find("Served over HTTP"), std::string::npos);
  auto switched = call("PUT", "/api/v0/node_definitions/http_server/read_only", "true");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(json_of(switched)["general"]["read_only"], true);
  EXPECT_EQ(json_of(switched), node_definition("http_server"));
  // A read-only definition takes no update until it is switched back.
  EXPECT_EQ(call("PUT", "/api/v0/node_definitions/http_server", mine.dump()).status, 400);
  ASSERT_EQ(call("PUT", "/api/v0/node_definitions/http_server/read_only", "false").status, 200);

  // Removal of one that no node names: the file goes with it.
  EXPECT_EQ(call("DELETE", "/api/v0/node_definitions/http_server").status, 204);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("GET", "/api/v0/node_definitions/http_server").status, 404);
  // Every user reads; only administrators change.
  EXPECT_EQ(call("GET", "/api/v0/node_definitions", "", Principal::kOtherUser).status, 200);
  EXPECT_EQ(call("POST", "/api/v0/node_definitions", mine.dump(), Principal::kOwner).status, 403);
}

TEST_F(DefinitionRoutes, ImageDefinitionsAndTheDropFolder) {
  qemu_image("server-disk.qcow2", "qcow2", "64M");
  qemu_image("other-disk.vdi", "vdi", "1M");
  qemu_image("a-first.raw", "raw", "1M");
  // Listing: sorted, and the right to create (not only to read).
  auto listed = call("GET", "/api/v0/list_image_definition_drop_folder");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json_of(listed), (Dict{"a-first.raw", "other-disk.vdi", "server-disk.qcow2"}));
  EXPECT_EQ(call("GET", "/api/v0/list_image_definition_drop_folder", "", Principal::kOtherUser).status, 403);

  // A format outside the supported ones: refused with the list of those, nothing kept.
  const Dict vdi{{"id", "server-vdi"}, {"node_definition_id", "linux_server"}, {"label", "vdi"},
                 {"disk_image_filename", "other-disk.vdi"}};
  Snapshot before = snapshot();
  auto refused = call("POST", "/api/v0/image_definitions", vdi.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Disk image 'other-disk.vdi' format 'vdi' is not supported, or not an actual image "
                              "file. Supported formats are: qcow2, raw"),
            std::string::npos)
      << refused.body;
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(call("GET", "/api/v0/image_definitions/server-vdi").status, 404);
  // An unknown node definition, and a body the schema refuses.
  Dict orphan = vdi;
  orphan["id"] = "orphan";
  orphan["node_definition_id"] = "no_such";
  orphan.erase("disk_image_filename");
  EXPECT_EQ(call("POST", "/api/v0/image_definitions", orphan.dump()).status, 404);
  Dict bad_name = vdi;
  bad_name["disk_image_filename"] = "../other-disk.vdi";
  auto bad = call("POST", "/api/v0/image_definitions", bad_name.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("/disk_image_filename"), std::string::npos) << bad.body;
  EXPECT_TRUE(snapshot() == before);

  // Accepted: never read-only, its disk image moved out of the drop folder into its folder.
  const Dict server{{"id", "server-http"}, {"node_definition_id", "linux_server"}, {"label", "served"},
                    {"disk_image_filename", "server-disk.qcow2"}, {"boot_disk_size", 1}, {"read_only", true}};
  ASSERT_EQ(call("POST", "/api/v0/image_definitions", server.dump()).status, 204);
  EXPECT_TRUE(fs::exists(state() / "images/server-http/server-disk.qcow2"));
  EXPECT_FALSE(fs::exists(drop() / "server-disk.qcow2"));
  EXPECT_TRUE(fs::exists(state() / "definitions/image_definitions/server-http.yaml"));
  auto got = call("GET", "/api/v0/image_definitions/server-http?json=true");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json_of(got)["read_only"], false);
  auto of_node = json_of(call("GET", "/api/v0/node_definitions/linux_server/image_definitions"));
  bool listed_there = false;
  for (const auto& d : of_node) listed_there |= d["id"] == "server-http";
  EXPECT_TRUE(listed_there) << of_node.dump();

  // Update by the body's id, then the flag.
  Dict changed = json_of(got);
  changed["label"] = "served again";
  ASSERT_EQ(call("PUT", "/api/v0/image_definitions", changed.dump()).status, 204);
  EXPECT_EQ(json_of(call("GET", "/api/v0/image_definitions/server-http?json=true"))["label"], "served again");
  auto flagged = call("PUT", "/api/v0/image_definitions/server-http/read_only", "true");
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  EXPECT_EQ(json_of(flagged)["read_only"], true);
  EXPECT_EQ(call("GET", "/api/v0/image_definitions/server-http").content_type.rfind("text/yaml", 0), 0u);

  // Only deployments use image definitions: the shared lab's idle router leaves its default
  // image definition free to go, file first.
  EXPECT_EQ(call("DELETE", "/api/v0/image_definitions/vrouter-1-0").status, 204);
  EXPECT_FALSE(fs::exists(state() / "definitions/image_definitions/vrouter-1-0.yaml"));
  EXPECT_EQ(call("DELETE", "/api/v0/image_definitions/server-http").status, 204);
  EXPECT_EQ(call("DELETE", "/api/v0/image_definitions/server-http").status, 404);

  // Moves: a name that is no plain name is refused and nothing moves; a null name takes the
  // file's own name without its extension.
  for (const char* name : {"../escaped", "a/b", ".."}) {
    SCOPED_TRACE(name);
    before = snapshot();
    auto r = call("POST", "/api/v0/image_definition_drop_folder/a-first.raw/move", Dict{{"name", name}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(snapshot() == before);
  }
  for (const char* source : {"..%2Fcontroller.db", "%2E%2E", "a%2Fb"}) {
    SCOPED_TRACE(source);
    before = snapshot();
    auto r = call("POST", std::string("/api/v0/image_definition_drop_folder/") + source + "/move", "{}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(call("DELETE", std::string("/api/v0/image_definition_drop_folder/") + source).status, 400);
    EXPECT_TRUE(snapshot() == before);
  }
  ASSERT_EQ(call("POST", "/api/v0/image_definition_drop_folder/a-first.raw/move", R"({"name": null})").status, 204);
  EXPECT_TRUE(fs::exists(state() / "images/a-first/a-first.raw"));
  EXPECT_EQ(call("POST", "/api/v0/image_definition_drop_folder/a-first.raw/move", "{}").status, 404);
  // Removal.
  EXPECT_EQ(call("DELETE", "/api/v0/image_definition_drop_folder/other-disk.vdi", "", Principal::kOwner).status, 403);
  EXPECT_EQ(call("DELETE", "/api/v0/image_definition_drop_folder/other-disk.vdi").status, 204);
  EXPECT_EQ(call("DELETE", "/api/v0/image_definition_drop_folder/other-disk.vdi").status, 404);
  EXPECT_EQ(json_of(call("GET", "/api/v0/list_image_definition_drop_folder")), Dict::array());
}

// What an administrator meets when a disk image is not where it is looked for, or an upload is
// not a disk image: the reply says where it looked, or what the file is; nothing changes.
TEST_F(DefinitionRoutes, MissingAndUnusableUploadsSayWhy) {
  const Dict absent{{"id", "server-gone"}, {"node_definition_id", "linux_server"}, {"label", "gone"},
                    {"disk_image_filename", "absent.qcow2"}};
  Snapshot before = snapshot();
  auto r = call("POST", "/api/v0/image_definitions", absent.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r)["description"], "reference platform image 'absent.qcow2' not found (looked for " +
                                           (drop() / "absent.qcow2").string() + " and " +
                                           (state() / "images/server-gone/absent.qcow2").string() + ")")
      << r.body;
  EXPECT_TRUE(snapshot() == before);

  std::ofstream(drop() / "notes.qcow2") << "not an image\n";
  std::ofstream(drop() / "empty.raw").flush();
  qemu_image("other.vdi", "vdi", "1M");
  struct Case {
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {"notes.qcow2", "Uploaded file 'notes.qcow2' is not a qcow2 disk image but raw"},
      {"empty.raw", "Uploaded file 'empty.raw' is an empty disk image"},
      {"other.vdi", "Uploaded file 'other.vdi' is not a disk image of a supported format (vdi)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    before = snapshot();
    r = call("POST", "/api/v0/image_definition_drop_folder/" + c.file + "/move", "{}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["description"], c.says) << r.body;
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(call("DELETE", "/api/v0/image_definition_drop_folder/" + c.file).status, 204);
  }
  r = call("POST", "/api/v0/image_definition_drop_folder/gone.qcow2/move", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r)["description"],
            "reference platform image 'gone.qcow2' not found (looked for " + (drop() / "gone.qcow2").string() + ")");
}

}  // namespace
