// Building labs from topology documents: the download's YAML form pinned by golden files and
// read back into an equal lab, both export forms, user MAC addresses held elsewhere, keys a
// download never writes, and documents that fail half way leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/tests/records_fixture.h"
#include "orvek_core/db/tests/fixture.h"

namespace orvek_core::controller {
namespace {

namespace ie = common::import_export;

std::string import_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LabImportTest : public ControllerTest {
 protected:
  ie::ImportedLab import_doc(db::Session& s, Dict doc) {
    ie::ImportedLab out;
    run([&]() -> common::Awaitable<void> {
      out = co_await ie::create_lab_from_topology(s, *ctl_, ie::link_topology_patch(std::move(doc)));
    });
    return out;
  }
  // The download of a lab with the fixture's times, as the golden file holds it.
  std::string download_text(db::Session& s, models::Lab& lab) {
    lab.set_created(fixtures::kFixtureCreated);
    lab.set_modified(fixtures::kFixtureModified);
    return ctl_->prepare_lab_for_download(s, lab.id()).dump(2) + "\n";
  }
  // A fresh database and controller: nothing of the source lab (its MAC addresses) remains.
  CoreController& fresh() {
    ctl_.reset();
    db_.reset();
    remove_files();
    db_ = std::make_unique<db::DbHandler>(path_.string());
    return make();
  }
};

// The YAML form of the download. Regenerate with ORVEK_UPDATE_GOLDEN=1 only with the JSON
// golden file beside it.
TEST_F(LabImportTest, DownloadYamlImportsBackToTheGoldenDownload) {
  const std::string json_golden = std::string(ORVEK_CONTROLLER_TEST_DATA) + "/download_v1.json";
  const std::string yaml_golden = std::string(ORVEK_CONTROLLER_TEST_DATA) + "/download_v1.yaml";
  std::string yaml;
  {
    auto& c = make();
    auto s = c.db_session_cls()();
    const std::string lab_id = fixtures::build_download_fixture_lab(c, s);
    const Dict download = c.prepare_lab_for_download(s, lab_id);
    ASSERT_EQ(download.dump(2) + "\n", import_read_text(json_golden));
    yaml = ie::topology_to_yaml(download);
  }
  if (std::getenv("ORVEK_UPDATE_GOLDEN") != nullptr) std::ofstream(yaml_golden, std::ios::binary) << yaml;
  EXPECT_EQ(yaml, import_read_text(yaml_golden));

  auto& c = fresh();
  auto s = c.db_session_cls()();
  const auto imported = import_doc(s, ie::parse_topology_text(yaml));
  EXPECT_TRUE(imported.warnings.empty()) << imported.warnings.front();
  EXPECT_FALSE(s.has_changes()) << "the import commits what it made";
  EXPECT_EQ(download_text(s, *imported.lab), import_read_text(json_golden));
  // Every element has its state handler and the lab its tracker.
  EXPECT_EQ(c.get_lab_state(*imported.lab), "DEFINED_ON_CORE");
  for (const auto& n : imported.lab->nodes()) EXPECT_EQ(c.get_node_state(n->id()), "DEFINED_ON_CORE");
  for (const auto& l : imported.lab->links()) EXPECT_EQ(c.get_link_state(l->id()), "DEFINED_ON_CORE");
  EXPECT_FALSE(c.get_lab_events(imported.lab->id()).empty());
}

// Both forms our exports write import to the same lab; keys only the live records carry are
// ignored. The source lab still holds its user MAC addresses: each clash drops the address
// with one warning naming the interface, and the lab imports all the same.
TEST_F(LabImportTest, ExportFormsImportAlikeAndClashingMacsAreDropped) {
  auto& c = make();
  auto s = c.db_session_cls()();
  const std::string source_id = fixtures::build_download_fixture_lab(c, s);
  Dict expected = c.prepare_lab_for_download(s, source_id);
  for (Dict& node : expected["nodes"])
    for (Dict& iface : node["interfaces"]) iface["mac_address"] = nullptr;
  expected["lab"]["created"] = nullptr;
  expected["lab"]["modified"] = nullptr;

  Dict live = c.get_lab_as_dict(s, source_id, std::nullopt, true, true);
  for (Dict& node : live["nodes"]) {
    node["lab_id"] = source_id;
    node["boot_progress"] = "Not running";
    for (Dict& iface : node["interfaces"]) {
      iface["node"] = node["id"];
      iface["lab_id"] = source_id;
      iface["is_connected"] = true;
    }
  }
  for (Dict& link : live["links"]) {
    link["lab_id"] = source_id;
    link["link_capture_key"] = "00000000-0000-4000-8000-000000000001";
  }
  const struct {
    const char* name;
    Dict doc;
  } cases[] = {
      {"download", c.prepare_lab_for_download(s, source_id)},
      {"topology", c.get_lab_as_dict(s, source_id, std::nullopt, false, true)},
      {"live topology with record keys", live},
  };
  for (const auto& k : cases) {
    const auto imported = import_doc(s, k.doc);
    const std::vector<std::string> want = {
        "Interface eth1 of node server-0: MAC address 0a:1b:2c:00:00:00 is held by another interface; "
        "the interface gets a fresh address",
        "Interface eth1 of node server-4: MAC address 0a:1b:2c:00:00:04 is held by another interface; "
        "the interface gets a fresh address",
        "Interface eth1 of node server-8: MAC address 0a:1b:2c:00:00:08 is held by another interface; "
        "the interface gets a fresh address"};
    EXPECT_EQ(imported.warnings, want) << k.name;
    Dict got = c.prepare_lab_for_download(s, imported.lab->id());
    got["lab"]["created"] = nullptr;
    got["lab"]["modified"] = nullptr;
    EXPECT_EQ(got.dump(2), expected.dump(2)) << k.name;
  }
}

// A tag's letter case is the first node's that carries it, for every later node as for one made
// by hand in the lab; a node's other tags keep their own.
TEST_F(LabImportTest, TagsTakeTheCaseOfTheFirstNodeCarryingThem) {
  auto& c = make();
  auto s = c.db_session_cls()();
  Dict doc = Dict::parse(R"({"lab": {"title": "tags"}, "nodes": [
      {"id": "n0", "label": "server-0", "node_definition": "linux_server", "tags": ["Core"]},
      {"id": "n1", "label": "server-1", "node_definition": "linux_server", "tags": ["edge", "CORE"]},
      {"id": "n2", "label": "server-2", "node_definition": "linux_server", "tags": ["EDGE", "core", "solo"]},
      {"id": "n3", "label": "server-3", "node_definition": "linux_server"}]})");
  auto imported = import_doc(s, std::move(doc));
  std::vector<std::vector<std::string>> tags;
  for (const auto& node : imported.lab->nodes()) tags.push_back(node->tags());
  EXPECT_EQ(tags, (std::vector<std::vector<std::string>>{{"Core"}, {"edge", "Core"}, {"edge", "Core", "solo"}, {}}));
  // A node added by hand afterwards takes the same forms.
  auto node = c._create_node(s, *imported.lab, *nd_.get_definition("linux_server"), Dict{{"label", "server-4"}});
  c.set_node_data(s, imported.lab->id(), node->id(), Dict{{"tags", Dict::array({"CORE", "Edge"})}});
  EXPECT_EQ(node->tags(), (std::vector<std::string>{"Core", "edge"}));
}

TEST_F(LabImportTest, AFailedDocumentLeavesNothingBehind) {
  auto& c = make();
  auto s = c.db_session_cls()();
  // Valid up to the broken part: the first node holds a user MAC address, then something fails.
  const auto doc_with = [](const std::function<void(Dict&)>& change) {
    Dict doc = Dict::parse(R"({
      "lab": {"title": "broken"},
      "nodes": [
        {"id": "n0", "label": "router-1", "node_definition": "vrouter", "tags": ["core"],
         "interfaces": [{"id": "i0", "label": "eth0", "slot": 0, "mac_address": "0A:1B:2C:00:00:99"},
                        {"id": "i1", "label": "eth1", "slot": 1}]},
        {"id": "n1", "label": "server-1", "node_definition": "linux_server",
         "interfaces": [{"id": "i0", "label": "eth0", "slot": 0}, {"id": "i1", "label": "eth1", "slot": 1}]}],
      "links": [{"id": "l0", "n1": "n0", "n2": "n1", "i1": "i0", "i2": "i0"}],
      "annotations": [{"type": "text", "x1": 1, "y1": 2, "z_index": 1, "text_content": "note"}]})");
    change(doc);
    return doc;
  };
  // The document before any change imports (and is then removed by the rollback check below).
  const struct {
    const char* name;
    Dict doc;
    std::string says;
  } cases[] = {
      {"unknown definition", doc_with([](Dict& d) { d["nodes"][1]["node_definition"] = "no-such"; }), "no-such"},
      {"label twice", doc_with([](Dict& d) { d["nodes"][1]["label"] = "router-1"; }), "router-1"},
      {"node id twice", doc_with([](Dict& d) { d["nodes"][1]["id"] = "n0"; }), "given twice"},
      {"label not text", doc_with([](Dict& d) { d["nodes"][1]["label"] = 7; }), "\"label\" must be text"},
      {"tag with separator", doc_with([](Dict& d) { d["nodes"][1]["tags"] = Dict::array({"a,b"}); }), "may not hold"},
      {"slot beyond the definition", doc_with([](Dict& d) { d["nodes"][1]["interfaces"][1]["slot"] = 8; }),
       "has 8 interfaces (slots 0 to 7)"},
      {"slot twice", doc_with([](Dict& d) { d["nodes"][1]["interfaces"][1]["slot"] = 0; }), "given twice"},
      {"mac outside the prefix", doc_with([](Dict& d) { d["nodes"][1]["interfaces"][0]["mac_address"] = "02:00:00:00:00:01"; }), "02:00:00:00:00:01"},
      {"link to no node", doc_with([](Dict& d) { d["links"][0]["n2"] = "n9"; }), "node n9 is not in the topology"},
      {"link to no interface", doc_with([](Dict& d) { d["links"][0]["i2"] = "i7"; }), "has no interface i7"},
      {"link to itself", doc_with([](Dict& d) { d["links"][0]["n2"] = "n0"; }), "same interface"},
      {"interface on two links",
       doc_with([](Dict& d) { d["links"].push_back(Dict{{"n1", "n0"}, {"n2", "n1"}, {"i1", "i0"}, {"i2", "i1"}}); }),
       "on another link"},
      {"conditioning not a mapping", doc_with([](Dict& d) { d["links"][0]["conditioning"] = "slow"; }), "must be a mapping"},
      {"unknown annotation field", doc_with([](Dict& d) { d["annotations"][0]["shadow"] = 1; }), "shadow"},
      {"no lab section", doc_with([](Dict& d) { d.erase("lab"); }), "no \"lab\" section"},
  };
  const std::size_t labs = s.all<models::Lab>().size();
  const std::size_t handlers = c._state_handlers.size();
  const std::size_t trackers = c._lab_event_trackers.size();
  for (const auto& k : cases) {
    try {
      import_doc(s, k.doc);
      ADD_FAILURE() << k.name << ": imported";
    } catch (const common::Error& e) {
      EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << k.name << ": " << e.what();
    }
    EXPECT_EQ(s.all<models::Lab>().size(), labs) << k.name;
    EXPECT_TRUE(s.all<models::Node>().empty()) << k.name;
    EXPECT_TRUE(s.all<models::SmartAnnotation>().empty()) << k.name;
    EXPECT_EQ(c._state_handlers.size(), handlers) << k.name;
    EXPECT_EQ(c._lab_event_trackers.size(), trackers) << k.name;
    EXPECT_FALSE(c._unique_id.has_mac_address("0a:1b:2c:00:00:99")) << k.name;
  }
  // The unchanged document imports, with the address it asked for, lower-cased.
  const auto ok = import_doc(s, doc_with([](Dict&) {}));
  EXPECT_EQ(ok.lab->nodes().at(0)->interfaces().at(0)->mac_address(), "0a:1b:2c:00:00:99");
  EXPECT_TRUE(c._unique_id.has_mac_address("0a:1b:2c:00:00:99"));
  EXPECT_EQ(ok.lab->links().size(), 1u);
}

// A lab of `nodes` servers of two interfaces each in a ring of links, every node tagged.
Dict import_ring_document(int nodes) {
  Dict doc = Dict::object();
  doc["lab"] = Dict{{"title", "ring"}};
  doc["nodes"] = Dict::array();
  doc["links"] = Dict::array();
  for (int n = 0; n < nodes; ++n) {
    doc["nodes"].push_back(Dict{{"id", "n" + std::to_string(n)},
                                {"label", "server-" + std::to_string(n)},
                                {"node_definition", "linux_server"},
                                {"tags", Dict::array({"ring"})},
                                {"interfaces", Dict::array({Dict{{"id", "i0"}, {"label", "eth0"}, {"slot", 0}},
                                                            Dict{{"id", "i1"}, {"label", "eth1"}, {"slot", 1}}})}});
    doc["links"].push_back(Dict{{"id", "l" + std::to_string(n)}, {"n1", "n" + std::to_string(n)}, {"i1", "i0"},
                                {"n2", "n" + std::to_string((n + 1) % nodes)}, {"i2", "i1"}});
  }
  return doc;
}

// An import goes back to the loop between its elements, so a request that comes meanwhile is
// served before the import ends. That request sees nothing of the lab (no lab, node, interface
// or link by any query, no event), and what it commits holds none of the lab's rows; a
// document that fails after many slices leaves nothing behind and told nobody anything.
TEST_F(LabImportTest, OthersAreServedDuringAnImportAndSeeNoneOfTheLabUntilItIsWhole) {
  auto& c = make();
  auto s = c.db_session_cls()();
  // A lab of someone else's, which the other requests change while the import runs.
  const std::string neighbour = build_lab(s, 1, 1)->id();
  s.commit();
  const auto lab_events = [&] {
    std::size_t n = 0;
    for (const auto& e : sent_)
      if (auto* t = dynamic_cast<const event_stream::LabTrackedEvent*>(e.get()); t && t->lab_id() != neighbour) ++n;
    return n;
  };
  constexpr int kNodes = 12;
  Dict broken = import_ring_document(kNodes);
  broken["links"].push_back(Dict{{"id", "late"}, {"n1", "n0"}, {"i1", "i0"}, {"n2", "n9"}, {"i2", "i7"}});
  // The rows written on another thread's connection while the loop goes on, or in the loop's
  // own commit.
  asio::thread_pool writer(1);
  const struct {
    const char* name;
    Dict doc;
    bool whole;
    bool elsewhere;
  } cases[] = {{"whole ring", import_ring_document(kNodes), true, false},
               {"whole ring written elsewhere", import_ring_document(kNodes), true, true},
               {"ring with a broken last link", broken, false, false},
               {"ring with a broken last link, writer given", broken, false, true}};
  for (const auto& k : cases) {
    const std::size_t trackers_before = c._lab_event_trackers.size();
    std::set<std::string> known_labs;
    for (const auto& [lab_id, entry] : c._lab_event_trackers) known_labs.insert(lab_id);
    const std::size_t events_before = lab_events();
    const std::size_t labs = s.all<models::Lab>().size();
    const std::size_t nodes = s.all<models::Node>().size();
    const std::size_t interfaces = s.all<models::Interface>().size();
    const std::size_t links = s.all<models::Link>().size();
    const std::size_t smart = s.all<models::SmartAnnotation>().size();
    const std::int64_t stored_nodes = db::testing::file_count(path_.string(), "node");
    const std::int64_t stored_labs = db::testing::file_count(path_.string(), "lab");
    int turns_during = 0;
    int turn = 0;
    bool done = false;
    std::exception_ptr observer_failure;
    ie::ImportedLab imported;
    std::string failure;
    run([&]() -> common::Awaitable<void> {
      // Another request on the same loop, once per turn, with a session of its own.
      asio::co_spawn(
          io_,
          [&]() -> common::Awaitable<void> {
            while (!done) {
              if (c._lab_event_trackers.size() > trackers_before) {
                ++turns_during;
                auto other = c.db_session_cls()();
                EXPECT_EQ(other.all<models::Lab>().size(), labs) << k.name;
                EXPECT_EQ(other.all<models::Node>().size(), nodes) << k.name;
                EXPECT_EQ(other.all<models::Interface>().size(), interfaces) << k.name;
                EXPECT_EQ(other.all<models::Link>().size(), links) << k.name;
                EXPECT_EQ(other.all<models::SmartAnnotation>().size(), smart) << k.name;
                EXPECT_EQ(other.nodes_by_id_prefix("").size(), nodes) << k.name;
                for (const auto& [lab_id, entry] : c._lab_event_trackers) {
                  if (!known_labs.contains(lab_id)) {
                    EXPECT_EQ(other.get<models::Lab>(lab_id), nullptr) << k.name;
                  }
                }
                EXPECT_EQ(lab_events(), events_before) << k.name;
                other.get<models::Lab>(neighbour)->set_notes("turn " + std::to_string(++turn));
                other.commit();
                // The file holds all of the lab or none of it (written elsewhere, it may be
                // there a turn before the loop shows it).
                // The writer may commit between two reads of the file: a lab count taken
                // between two equal node counts belongs with them.
                std::int64_t stored = -1, stored_lab_rows = -1;
                for (int attempt = 0; attempt < 5; ++attempt) {
                  stored = db::testing::file_count(path_.string(), "node");
                  stored_lab_rows = db::testing::file_count(path_.string(), "lab");
                  if (db::testing::file_count(path_.string(), "node") == stored) break;
                }
                EXPECT_TRUE(stored == stored_nodes || (k.elsewhere && stored == stored_nodes + kNodes))
                    << k.name << ": " << stored;
                EXPECT_EQ(stored_lab_rows, stored_labs + (stored - stored_nodes) / kNodes) << k.name;
              }
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          },
          [&](std::exception_ptr e) { observer_failure = e; });
      try {
        ie::ImportPacing pacing{.slice = std::chrono::microseconds(0)};
        if (k.elsewhere) pacing.writer = writer.get_executor();
        imported = co_await ie::create_lab_from_topology(s, c, ie::link_topology_patch(k.doc), pacing);
      } catch (const common::Error& e) {
        failure = e.what();
      }
      done = true;
    });
    if (observer_failure) std::rethrow_exception(observer_failure);
    // Served between every two elements: nodes, links, each after the last yield.
    EXPECT_GE(turns_during, 2 * kNodes) << k.name;
    EXPECT_EQ(s.get<models::Lab>(neighbour)->notes(), "turn " + std::to_string(turn)) << k.name;
    if (k.whole) {
      ASSERT_TRUE(failure.empty()) << failure;
      auto other = c.db_session_cls()();
      EXPECT_EQ(other.get<models::Lab>(imported.lab->id()), imported.lab);
      EXPECT_EQ(other.all<models::Node>().size(), nodes + kNodes);
      EXPECT_EQ(imported.lab->links().size(), static_cast<std::size_t>(kNodes));
      EXPECT_EQ(db::testing::file_count(path_.string(), "node"), stored_nodes + kNodes);
      // Every event the lab's tracker keeps reached the readers, in order, once it was whole.
      EXPECT_EQ(lab_events() - events_before, c._get_lab_event_tracker(imported.lab->id()).events().size());
      EXPECT_EQ(c.get_lab_state(*imported.lab), "DEFINED_ON_CORE");
      EXPECT_FALSE(s.has_changes());
      // Stored whole: the file read afresh holds the same lab.
      db::DbHandler from_file(path_.string());
      auto fs = from_file.db_session_cls()();
      auto stored_lab = fs.get<models::Lab>(imported.lab->id());
      ASSERT_NE(stored_lab, nullptr) << k.name;
      std::vector<std::string> want, got;
      for (const auto& n : imported.lab->nodes()) want.push_back(n->id() + " " + n->label() + " " + n->str_tags());
      for (const auto& n : stored_lab->nodes()) got.push_back(n->id() + " " + n->label() + " " + n->str_tags());
      EXPECT_EQ(got, want) << k.name;
      EXPECT_EQ(stored_lab->interfaces().size(), imported.lab->interfaces().size()) << k.name;
      EXPECT_EQ(stored_lab->links().size(), imported.lab->links().size()) << k.name;
      EXPECT_EQ(stored_lab->smart_annotations().size(), imported.lab->smart_annotations().size()) << k.name;
    } else {
      EXPECT_NE(failure.find("node server-9 has no interface i7"), std::string::npos) << failure;
      EXPECT_EQ(c._lab_event_trackers.size(), trackers_before);
      EXPECT_EQ(lab_events(), events_before);
      EXPECT_EQ(s.all<models::Node>().size(), nodes);
      EXPECT_EQ(s.all<models::Lab>().size(), labs);
      EXPECT_EQ(db::testing::file_count(path_.string(), "node"), stored_nodes);
    }
  }
}

}  // namespace
}  // namespace orvek_core::controller
