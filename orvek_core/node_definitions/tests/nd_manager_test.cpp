/*
 * Tests the definition manager against the shipped definitions: loading a folder and reporting its
 * bad files, adding, changing and removing definitions, choosing an image definition for a node,
 * and the forms made for the user interface. Most tests start from a new manager with the shipped
 * set loaded, so their changes do not reach one another. Tests that need bad files work on a
 * temporary copy of the folder. Many expected counts rest on six node definitions and four image
 * definitions being shipped, and must change with that set. The last test covers the served
 * schemas and needs no manager.
 */
#include "orvek_core/node_definitions/nd_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvek_core/common/logging.h"
#include "orvek_core/node_definitions/yaml_dict.h"

namespace orvek_core::node_definitions {
namespace {

namespace fs = std::filesystem;
using common::ImageDefinitionInvalid;
using common::ImageDefinitionNotFound;
using common::NodeDefinitionInvalid;
using common::NodeDefinitionNotFound;

// The build must define this macro as the path of the folder that holds the node_definitions and
// image_definitions subfolders.
const fs::path kShipped = ORVEK_SHIPPED_DEFINITIONS;

// Creates a folder of its own and deletes it with its contents when the object goes out of scope,
// also when a failed assertion ends the test early.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for several folders within one process.
    path_ = fs::temp_directory_path() /
            ("orvek_nd_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of its statement, and a load
// that follows sees the full text. An existing file is overwritten.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(NodeDefinitionManager, ShippedSetLoadsCompletely) {
  NodeDefinitionManager m;
  // Faults come back as a list, so each one is reported as its own failure instead of only the
  // first.
  auto errors = m.load_folder(kShipped);
  for (const auto& e : errors) ADD_FAILURE() << e.text();
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"external_connector", "jev_router", "linux_server",
                                               "unmanaged_switch", "vrouter", "vswitch"}));
  // Virtual kinds are looked up by id, so this also fails if one of them is not among the shipped
  // definitions.
  for (const auto& id : VIRTUAL_NODES()) EXPECT_TRUE(m.get_definition(id)->is_virtual()) << id;
  EXPECT_EQ(m.get_definition("jev_router")->get_driver_sim_data_simplified().domain_driver, "jev");
  EXPECT_EQ(m.image_definition_manager().ids().size(), 4u);
  // Every shipped definition's export text reads back to its dictionary.
  for (const auto& id : m.ids())
    EXPECT_EQ(from_yaml(m.export_definition_text(id)), m.export_definition_dict(id)) << id;
}

TEST(NodeDefinitionManager, BadFilesAreReportedByFileAndFieldAndTheRestLoads) {
  TempDir dir;
  fs::copy(kShipped, dir.path(), fs::copy_options::recursive);
  const auto nds = dir.path() / "node_definitions";
  const auto ids = dir.path() / "image_definitions";
  // A wrong type deep inside an otherwise good definition.
  std::ifstream in(nds / "vrouter.yaml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The count 15 is the length of "read_only: true", as 11 below is that of "id: vrouter". If the
  // shipped file no longer holds such a text, find gives npos and replace throws, so the test
  // fails instead of passing on unchanged input.
  text.replace(text.find("read_only: true"), 15, "read_only: perhaps");
  write(nds / "broken_router.yaml", [&] {
    std::string t = text;
    // The id is made to match the new file name, which leaves the read_only value as the fault to
    // be reported.
    t.replace(t.find("id: vrouter"), 11, "id: broken_router");
    return t;
  }());
  write(nds / "syntax.yaml", "id: syntax\ngeneral: [unclosed\n");
  // This file also lacks the required sections, yet the report expected below is about the id,
  // which differs from the file name.
  write(nds / "renamed.yaml", "id: other_name\n");
  // Has another extension and must be passed over silently: it is not among the five reported
  // files.
  write(nds / "notes.txt", "not a definition file");
  write(ids / "orphan.yaml",
        "id: orphan\nnode_definition_id: no_such_definition\nlabel: Orphan\n");
  // The file name contains slashes and starts with a dot, so the schema's file name pattern
  // refuses it.
  write(ids / "bad-disk.yaml",
        "id: bad-disk\nnode_definition_id: vrouter\nlabel: x\ndisk_image_filename: ../etc/passwd\n");

  NodeDefinitionManager m;
  // Must exist before the load, since it is there to catch the lines logged during it.
  common::LogCapture logs;
  auto errors = m.load_folder(dir.path());
  std::map<std::string, std::string> by_file;
  for (const auto& e : errors) by_file[e.file.filename().string()] = e.message;
  ASSERT_EQ(by_file.size(), 5u);
  // Calling rfind with position 0 can match only at the start, so a result of 0 means the message
  // begins with this field path.
  EXPECT_EQ(by_file["broken_router.yaml"].rfind("general.read_only: ", 0), 0u)
      << by_file["broken_router.yaml"];
  EXPECT_NE(by_file["syntax.yaml"].find("line "), std::string::npos) << by_file["syntax.yaml"];
  EXPECT_EQ(by_file["renamed.yaml"].rfind("id: ", 0), 0u) << by_file["renamed.yaml"];
  EXPECT_EQ(by_file["orphan.yaml"].rfind("node_definition_id: ", 0), 0u);
  EXPECT_EQ(by_file["bad-disk.yaml"].rfind("disk_image_filename: ", 0), 0u);
  // The log line names the file too.
  bool logged = false;
  for (const auto& msg : logs.messages(common::LogLevel::kError))
    logged |= msg.find("broken_router.yaml: general.read_only") != std::string::npos;
  EXPECT_TRUE(logged);
  // Everything else is loaded.
  EXPECT_EQ(m.ids().size(), 6u);
  EXPECT_FALSE(m.contains("broken_router"));
  EXPECT_EQ(m.image_definition_manager().ids().size(), 4u);
  // Loading the same folder again refuses the duplicates and keeps the first ones.
  auto again = m.load_folder(dir.path());
  // The five bad files fail as before, and the six node definitions and four image definitions
  // already held are now refused as duplicates, 15 in total.
  EXPECT_EQ(again.size(), 5u + 6u + 4u);
  EXPECT_EQ(m.ids().size(), 6u);
}

class ManagerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a partly loaded
  // set.
  void SetUp() override { ASSERT_TRUE(m.load_folder(kShipped).empty()); }
  // Gives a changeable definition under a new id. The default image definition is dropped because
  // an image definition names one node definition, and the shipped one names the original, not the
  // copy.
  Dict writable_copy(const std::string& from, const std::string& id) {
    Dict d = m.export_definition_dict(from);
    d["id"] = id;
    d["general"]["read_only"] = false;
    d.erase("default_image_definition");
    return d;
  }
  NodeDefinitionManager m;
};

TEST_F(ManagerTest, AddUpdateExportRemove) {
  Dict d = writable_copy("vrouter", "my_router");
  m.add_definition(d);
  EXPECT_THROW(m.add_definition(d), NodeDefinitionInvalid);  // held already
  // The second argument chooses the form: true gives the dictionary, while false or nothing gives
  // the text.
  EXPECT_EQ(m.export_definition("my_router", true)["general"]["read_only"], false);
  EXPECT_TRUE(m.export_definition("my_router").is_string());
  EXPECT_TRUE(m.export_definition("my_router", false).is_string());

  d["ui"]["label"] = "Mine";
  m.update_definition(d);
  EXPECT_EQ(m.get_definition("my_router")->data()["ui"]["label"], "Mine");

  // The list without read-only definitions holds only the new one.
  Dict writable = m.export_definition_list(false);
  // The shipped node definitions are all read-only, so the filtered list shrinks to one entry,
  // while the full one has 6 + 1 = 7.
  ASSERT_EQ(writable.size(), 1u);
  EXPECT_EQ(writable[0]["id"], "my_router");
  EXPECT_EQ(m.export_definition_list().size(), 7u);

  m.remove_definition("my_router");
  EXPECT_THROW(m.get_definition("my_router"), NodeDefinitionNotFound);
  EXPECT_THROW(m.remove_definition("my_router"), NodeDefinitionNotFound);
  // An update does not create: once the id is gone, the same dictionary is refused as not found.
  EXPECT_THROW(m.update_definition(d), NodeDefinitionNotFound);
}

TEST_F(ManagerTest, ReadOnlyAndVirtualDefinitionsResistChanges) {
  Dict d = m.export_definition_dict("vswitch");
  d["ui"]["label"] = "Changed";
  // The read-only state of the held definition blocks this; the next call passes only because of
  // its flag.
  EXPECT_THROW(m.update_definition(d), NodeDefinitionInvalid);
  d["general"]["read_only"] = false;
  m.update_definition(d, /*read_only_update=*/true);
  // The definition is now writable, so being read-only cannot be why its removal is refused at the
  // end of this test.
  EXPECT_FALSE(m.get_definition("vswitch")->read_only());

  Dict v = m.export_definition_dict("unmanaged_switch");
  v["general"]["read_only"] = false;
  try {
    // The flag that opened a read-only definition above does not help here: a virtual definition
    // stays fixed even when the new data says it is writable.
    m.update_definition(v, true);
    FAIL();
  } catch (const NodeDefinitionInvalid& e) {
    EXPECT_EQ(e.str(), "Node definition unmanaged_switch can not be modified");
  }
  // A node definition that still has image definitions stays.
  EXPECT_THROW(m.remove_definition("vswitch"), NodeDefinitionInvalid);
  EXPECT_TRUE(m.contains("vswitch"));
}

TEST_F(ManagerTest, ImageDefinitionsResolveAndBringConfiguration) {
  auto& images = m.image_definition_manager();
  // Named image: must belong to the node definition.
  EXPECT_EQ(m.get_resolved_image_definition("vrouter-1-0", "vrouter")->id(), "vrouter-1-0");
  try {
    m.get_resolved_image_definition("vswitch-1-0", "vrouter");
    FAIL();
  } catch (const ImageDefinitionNotFound& e) {
    EXPECT_EQ(e.str(), "Image definition vswitch-1-0 does not belong to node definition vrouter");
  }
  // No image named: the default, else the last one in id order.
  images.add_definition(Dict::parse(
      R"({"id": "vrouter-2-0", "node_definition_id": "vrouter", "label": "2.0"})"));
  // The newer vrouter-2-0 is last in id order, so getting vrouter-1-0 shows that the default goes
  // first.
  EXPECT_EQ(m.get_resolved_image_definition(std::nullopt, "vrouter")->id(), "vrouter-1-0");
  images.add_definition(Dict::parse(
      R"({"id": "vswitch-2-0", "node_definition_id": "vswitch", "label": "2.0"})"));
  // An empty name counts as no name. There is no default to use here, so the last id wins:
  // vswitch-2-0 comes after vswitch-1-0.
  EXPECT_EQ(m.get_resolved_image_definition("", "vswitch")->id(), "vswitch-2-0");
  // The two exceptions tell the cases apart: a known node definition without image definitions,
  // and an unknown node definition.
  EXPECT_THROW(m.get_resolved_image_definition(std::nullopt, "unmanaged_switch"),
               ImageDefinitionNotFound);
  EXPECT_THROW(m.get_resolved_image_definition(std::nullopt, "nope"), NodeDefinitionNotFound);

  EXPECT_EQ(m.get_image_definition_configuration(std::nullopt, "vrouter"), "hostname router\n");
  // Unlike resolving an image definition, asking for the configuration does not throw when there
  // is none to resolve; it gives null, as it does for an image definition without a configuration.
  EXPECT_TRUE(m.get_image_definition_configuration(std::nullopt, "unmanaged_switch").is_null());
  EXPECT_TRUE(m.get_image_definition_configuration("vswitch-1-0", "vswitch").is_null());
  EXPECT_THROW(m.get_image_definition_configuration(std::nullopt, "nope"), NodeDefinitionNotFound);

  auto server_images = m.export_image_definition_list_for_nd_id("linux_server");
  ASSERT_EQ(server_images.size(), 1u);
  EXPECT_EQ(server_images[0]["id"], "linux-server-12");
  auto rec = images.get_image_definition("vrouter-1-0");
  EXPECT_EQ(rec->disk_image(), "vrouter-1-0/vrouter-1.0.qcow2");
  EXPECT_EQ(rec->boot_disk_size(), 4);
  EXPECT_EQ(rec->disk_image_filename_2(), std::nullopt);
}

TEST_F(ManagerTest, ImageDefinitionChangesAndExports) {
  auto& images = m.image_definition_manager();
  Dict d = Dict::parse(
      R"({"id": "srv-13", "node_definition_id": "linux_server", "label": "13", "read_only": true})");
  images.add_definition(d);
  EXPECT_THROW(images.add_definition(d), ImageDefinitionInvalid);
  Dict orphan = Dict::parse(R"({"id": "o", "node_definition_id": "nope", "label": "o"})");
  // A missing node definition is reported as not found, not as an invalid image definition.
  EXPECT_THROW(images.add_definition(orphan), NodeDefinitionNotFound);
  d["label"] = "changed";
  EXPECT_THROW(images.update_definition(d), ImageDefinitionInvalid);  // read-only
  d["read_only"] = false;
  // Needs the flag because the held copy is still read-only; the new data then makes it writable.
  images.update_definition(d, true);
  EXPECT_EQ(images.export_definition("srv-13", true)["read_only"], false);
  EXPECT_EQ(from_yaml(images.export_definition("srv-13").get<std::string>()),
            images.export_definition_dict("srv-13"));
  // Only srv-13 is writable now. The full list has the four shipped image definitions and this
  // one.
  EXPECT_EQ(images.export_list(false).size(), 1u);
  EXPECT_EQ(images.export_list().size(), 5u);
  images.remove_definition("srv-13");
  EXPECT_THROW(images.get_image_definition("srv-13"), ImageDefinitionNotFound);
  EXPECT_THROW(images.remove_definition("srv-13"), ImageDefinitionNotFound);
}

TEST_F(ManagerTest, UiListAndTestbedData) {
  Dict hidden = writable_copy("linux_server", "hidden_server");
  hidden["ui"]["visible"] = false;
  m.add_definition(hidden);
  Dict ui = m.transform_nds_for_ui();
  std::vector<std::string> ids;
  for (const auto& e : ui) ids.push_back(e["id"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "hidden_server"), 0);
  // Seven definitions are held, but the one marked as not visible is left out.
  EXPECT_EQ(ids.size(), 6u);
  auto router = std::find_if(ui.begin(), ui.end(), [](const Dict& e) { return e["id"] == "vrouter"; });
  EXPECT_EQ((*router)["image_definitions"], Dict::parse(R"(["vrouter-1-0"])"));
  EXPECT_EQ((*router)["interfaces"]["default_count"], 4);

  auto& images = m.image_definition_manager();
  images.add_definition(Dict::parse(R"({"id": "vrouter-9", "node_definition_id": "vrouter",
      "label": "9", "testbed": {"series": "nine", "username": "ops"}})"));
  Dict q = m.get_qatra_data("vrouter-9", *m.get_definition("vrouter"));
  EXPECT_EQ(q["series"], "nine");
  EXPECT_EQ(q["username"], "ops");
  // The image definition added above sets no "os", so this value comes from the node definition,
  // while its own "series" and "username" take precedence.
  EXPECT_EQ(q["os"], "routeros");
  // With no test data from either source the result is null, not an empty dictionary.
  EXPECT_TRUE(m.get_qatra_data(std::nullopt, *m.get_definition("linux_server")).is_null());
}

TEST_F(ManagerTest, ImageDefinitionsCompiledForTheUiAndTheDesktopToolsKeys) {
  Dict hidden = writable_copy("linux_server", "hidden_server");
  hidden["ui"]["visible"] = false;
  m.add_definition(hidden);
  auto& images = m.image_definition_manager();
  // Added after vrouter-1-0 but expected first, because the list follows id order and not the
  // order of adding.
  images.add_definition(Dict::parse(R"({"id": "vrouter-0-9", "node_definition_id": "vrouter", "label": "old"})"));
  images.add_definition(Dict::parse(R"({"id": "hidden-1", "node_definition_id": "hidden_server", "label": "h"})"));
  Dict compiled = m.compile_image_definitions_for_ui();
  // The hidden definition is left out although it has an image definition of its own.
  EXPECT_FALSE(compiled.contains("hidden_server"));
  EXPECT_EQ(compiled.size(), 6u);
  ASSERT_EQ(compiled["vrouter"].size(), 2u);
  // The description and read_only flag were not given when it was added; the user interface form
  // fills them in.
  EXPECT_EQ(compiled["vrouter"][0],
            Dict::parse(R"({"id": "vrouter-0-9", "label": "old", "description": "", "read_only": false})"));
  EXPECT_EQ(compiled["vrouter"][1]["id"], "vrouter-1-0");
  EXPECT_EQ(compiled["vrouter"][1]["read_only"], true);
  EXPECT_EQ(compiled["unmanaged_switch"], Dict::array());
  // The simplified definitions name the same image definitions, and carry the serial lines and
  // the screen where the desktop tool reads them.
  for (const auto& e : m.transform_nds_for_ui()) {
    const std::string id = e["id"];
    std::vector<std::string> ids;
    for (const auto& i : compiled[id]) ids.push_back(i["id"]);
    // An empty vector becomes an empty JSON array, so definitions without image definitions
    // compare correctly too.
    EXPECT_EQ(e["image_definitions"], Dict(ids)) << id;
    const auto sim = m.get_definition(id)->get_driver_sim_data_simplified();
    EXPECT_EQ(e["device"]["interfaces"]["serial_ports"], sim.serial_ports) << id;
    // The definition calls this value "video", while the user interface form carries it as "vnc".
    EXPECT_EQ(e["sim"]["vnc"], sim.video) << id;
  }
}

TEST(Schemas, ServedSchemasAreDraft7Documents) {
  Dict nd = get_nd_schema();
  Dict image = get_image_def_schema();
  EXPECT_EQ(nd["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_TRUE(nd["properties"].contains("general"));
  EXPECT_TRUE(image["properties"].contains("disk_image_filename"));
  // Each call is a fresh copy.
  nd["title"] = "changed";
  // The change was made to the first copy only, so a new call must still show the built-in title.
  EXPECT_EQ(get_nd_schema()["title"], "Node definition");
}

}  // namespace
}  // namespace orvek_core::node_definitions
