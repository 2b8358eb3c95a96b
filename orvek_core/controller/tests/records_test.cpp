// Lab records: key order of every record, the operational part of element records, the
// download form (pinned by a golden file), simplified records, lab information, diagnostics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/tests/records_fixture.h"

namespace orvek_core::controller {
namespace {

using RecordsTest = ControllerTest;
using Keys = std::vector<std::string>;

// Returns the keys in the record's own iteration order, so comparing the result with a Keys
// literal checks the order as well as the set of keys.
Keys keys_of(const Dict& d) {
  Keys out;
  for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
  return out;
}

// Two tagged nodes with two interfaces each, one link, one annotation.
struct SmallLab {
  // The members share ownership with the session's objects, so a test can keep using a node or
  // link after small_lab returns.
  std::shared_ptr<models::Lab> lab;
  std::shared_ptr<models::Node> a, b;
  std::shared_ptr<models::Link> link;
};

// Node a has the tag "core", cpus 2 and ram 512, while b is created with a label alone. Tests use
// the pair to compare a node holding its own values with one that leaves them unset. The tag is
// also what gives the lab its smart annotation.
SmallLab small_lab(CoreController& c, db::Session& s, node_definitions::NodeDefinitionManager& nd) {
  SmallLab out;
  out.lab = c.create_lab(s, Dict{{"title", "small"}});
  auto def = nd.get_definition("linux_server");
  out.a = c._create_node(s, *out.lab, *def, Dict{{"label", "a"}, {"tags", Dict::array({"core"})}, {"cpus", 2}, {"ram", 512}});
  out.b = c._create_node(s, *out.lab, *def, Dict{{"label", "b"}});
  for (auto* n : {out.a.get(), out.b.get()})
    for (int k = 0; k < 2; ++k)
      c._create_interface(s, *out.lab, *n, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
  // The link runs from a's eth1 to b's eth0. That leaves a's eth0 and b's eth1 free for tests that
  // need an interface without a link, and it gives the two ends different slots, so a mix-up of
  // the ends shows.
  out.link = c._create_link(s, *out.lab, *out.a->interfaces()[1], *out.b->interfaces()[0]);
  c.create_annotation(s, out.lab->id(), Dict{{"type", "text"}, {"text_content", "hi"}});
  // Committed here so that a later rollback in a test undoes the test's own changes and not the
  // lab.
  s.commit();
  return out;
}

// Each row pairs a record with the exact key list it must have. A new, dropped or moved key in a
// record builder must be matched by a change to its row here.
TEST_F(RecordsTest, KeyOrderOfEveryRecord) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  const Dict plain = c.get_lab_as_dict(s, lab.lab->id());
  // The fourth argument asks for state. It adds "state" to the lab, its nodes, interfaces and
  // links, and appends resource pools and connector mappings to the topology.
  const Dict live = c.get_lab_as_dict(s, lab.lab->id(), std::nullopt, true);
  // The sixteen keys that the topology node and the node record have in common. The rows below add
  // only what each form appends after them.
  const Keys node_form = {"id", "lab_id", "label", "x", "y", "node_definition", "image_definition",
                          "tags", "configuration", "parameters", "cpus", "cpu_limit", "ram",
                          "boot_disk_size", "data_volume", "hide_links"};
  // Takes the key list by value, so node_form stays unchanged and can be extended again for the
  // next row.
  auto with = [](Keys k, std::initializer_list<std::string> more) {
    k.insert(k.end(), more);
    return k;
  };
  // The records are all built while this array is initialised, before the first comparison, so an
  // exception from one builder ends the test without a key check. The diagnostics rows dereference
  // the result of find(), which must therefore hold the id asked for. They copy the asdict()
  // result out of a temporary.
  struct Case {
    const char* name;
    Dict record;
    Keys keys;
  } cases[] = {
      {"LabTopology", plain, {"annotations", "smart_annotations", "nodes", "links", "lab"}},
      {"LabTopology with state", live,
       {"annotations", "smart_annotations", "nodes", "links", "lab", "resource_pools", "connector_mappings"}},
      {"lab", plain["lab"], {"title", "description", "notes", "owner", "created", "modified"}},
      {"lab with state", live["lab"], {"title", "description", "notes", "owner", "created", "modified", "state"}},
      {"topology node", plain["nodes"][0], with(node_form, {"interfaces"})},
      {"topology node with state", live["nodes"][0],
       with(node_form, {"interfaces", "state", "compute_id", "pinned_compute_id", "resource_pool"})},
      {"topology interface", plain["nodes"][0]["interfaces"][0], {"id", "label", "slot", "type", "mac_address"}},
      {"topology interface with state", live["nodes"][0]["interfaces"][0],
       {"id", "label", "slot", "type", "mac_address", "state"}},
      {"topology link", plain["links"][0], {"id", "node_a", "node_b", "interface_a", "interface_b", "conditioning"}},
      {"topology link with state", live["links"][0],
       {"id", "node_a", "node_b", "interface_a", "interface_b", "conditioning", "state"}},
      {"node record", c.get_node_as_dict(*lab.a, false), with(node_form, {"state", "boot_progress"})},
      {"interface record", c.get_interface_as_dict(*lab.a->interfaces()[0], false),
       {"id", "lab_id", "node", "label", "slot", "type", "mac_address", "is_connected", "state"}},
      {"link record", c.get_link_as_dict(*lab.link),
       {"id", "lab_id", "interface_a", "interface_b", "node_a", "node_b", "label", "link_capture_key",
        "conditioning", "state"}},
      {"text annotation", plain["annotations"][0],
       {"id", "type", "border_color", "border_style", "color", "thickness", "x1", "y1", "z_index",
        "rotation", "text_bold", "text_content", "text_font", "text_italic", "text_size", "text_unit"}},
      {"smart annotation", plain["smart_annotations"][0],
       {"id", "tag", "label", "is_on", "padding", "group_distance", "thickness", "tag_offset_x",
        "tag_offset_y", "tag_size", "z_index", "fill_color", "border_color", "border_style"}},
      {"SimplifiedNode", c.get_simplified_node(*lab.a),
       {"id", "label", "x", "y", "node_definition", "image_definition", "state", "cpus", "cpu_limit",
        "ram", "data_volume", "boot_disk_size", "tags"}},
      {"SimplifiedLink", c.get_simplified_link(*lab.link), {"id", "node_a", "node_b", "state"}},
      {"SimplifiedLab", c.get_simplified_lab(*lab.lab), {"nodes", "links", "annotations", "smart_annotations"}},
      {"LabInfo", c.extract_lab_info(*lab.lab),
       {"state", "created", "modified", "lab_title", "lab_description", "lab_notes", "owner",
        "owner_username", "owner_fullname", "node_count", "link_count", "id", "groups"}},
      {"LabDiagnostics", c.extract_lab_diagnostics({lab.lab}).find(lab.lab->id())->asdict(),
       {"created", "allocated", "nodes", "links", "interfaces"}},
      {"NodeDiagnostics", c.extract_lab_diagnostics({lab.lab}).find(lab.lab->id())->nodes.find(lab.a->id())->asdict(),
       {"label", "state", "state_times"}},
      {"LinkDiagnostics",
       c.extract_lab_diagnostics({lab.lab}).find(lab.lab->id())->links.find(lab.link->id())->asdict(),
       {"interface_a", "interface_b", "state"}},
      {"InterfaceDiagnostics",
       c.extract_lab_diagnostics({lab.lab}).find(lab.lab->id())->interfaces.find(lab.a->interfaces()[0]->id())->asdict(),
       {"label", "slot", "state", "node"}},
  };
  // Vector equality covers length, content and order at once; the row's name tells which record
  // failed.
  for (const auto& k : cases) EXPECT_EQ(keys_of(k.record), k.keys) << k.name;

  // The simplified node's five resource keys are null whatever the node holds.
  const Dict simple = c.get_simplified_node(*lab.a);
  for (const char* key : {"cpus", "cpu_limit", "ram", "data_volume", "boot_disk_size"})
    EXPECT_TRUE(simple[key].is_null()) << key;
  // The same node shows its stored 2 in the topology, so the nulls above come from the simplified
  // form and not from an empty node.
  EXPECT_EQ(plain["nodes"][0]["cpus"], 2);
  EXPECT_EQ(simple["tags"], Dict::array({"core"}));
  // Topology endpoints are the same texts as the entries' ids.
  EXPECT_EQ(plain["links"][0]["node_a"], plain["nodes"][0]["id"]);
  // The link ends at b's eth0, which is the first interface of the second node. This also relies
  // on the topology listing nodes and interfaces in the order they were created.
  EXPECT_EQ(plain["links"][0]["interface_b"], plain["nodes"][1]["interfaces"][0]["id"]);
  EXPECT_EQ(c.get_simplified_link(*lab.link)["node_b"], lab.b->id());
  EXPECT_THROW(c.get_lab_as_dict(s, "no-such-lab"), common::LabNotFound);
}

// The operational argument has three values. False gives the plain record, true puts the
// deployment's data under a separate "operational" key, and null merges that data into the record
// itself. Without a deployment all three give the plain record. In each case id, label and the
// parent ids must stay those of the node and interface.
TEST_F(RecordsTest, OperationalTriStateNeverMovesTheIdentity) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  auto host = add_host(s, "host-a");
  auto pool = models::make<models::ResourcePool>();
  pool->set_label("pool");
  s.add(pool);
  auto placed = lab.a;
  deploy(*placed, host);
  // Differs on purpose from the 2 that the node holds itself, so the checks can tell which of the
  // two values a record shows.
  placed->deployment()->set_cpus(4);
  placed->deployment()->set_resource_pool(pool);
  auto dev = models::make<models::NetworkDevice>();
  // The device is tied both to the interface and to the deployment. It sits on interface 0 because
  // that is the one the loop below reads.
  dev->set_interface(placed->interfaces()[0].get());
  dev->set_node_deployment(placed->deployment());
  dev->set_device_name("tap7");
  dev->set_mac_address("0a:1b:2c:00:00:07");
  s.commit();

  // The rows are the full product of three argument values and two deployment states.
  // "operational" appears for true with a deployment alone, and merging happens for null with a
  // deployment alone.
  struct Case {
    std::optional<bool> operational;
    bool deployed;
    bool has_operational;
    bool merged;
  } cases[] = {
      {false, false, false, false}, {false, true, false, false}, {true, false, false, false},
      {true, true, true, false},    {std::nullopt, false, false, false}, {std::nullopt, true, true, true},
  };
  for (const auto& k : cases) {
    // Node b is never deployed, so one lab supplies both kinds of node and the loop needs no
    // change between rows.
    const auto& node = k.deployed ? *lab.a : *lab.b;
    const auto& iface = *node.interfaces()[0];
    const std::string name = std::string(k.operational ? (*k.operational ? "true" : "false") : "null") +
                             (k.deployed ? " deployed" : " undeployed");
    const Dict n = c.get_node_as_dict(node, k.operational);
    const Dict i = c.get_interface_as_dict(iface, k.operational);
    EXPECT_EQ(n["id"], node.id()) << name;
    EXPECT_EQ(n["label"], node.label()) << name;
    EXPECT_EQ(n["lab_id"], lab.lab->id()) << name;
    EXPECT_EQ(i["id"], iface.id()) << name;
    EXPECT_EQ(i["node"], node.id()) << name;
    EXPECT_EQ(i["label"], iface.label()) << name;
    EXPECT_EQ(n.contains("operational"), k.has_operational) << name;
    EXPECT_EQ(i.contains("operational"), k.has_operational) << name;
    // The nested values are read only in the row where the key must exist; the two checks above
    // have already covered its absence elsewhere.
    if (k.has_operational) {
      EXPECT_EQ(n["operational"]["compute_id"], host->id()) << name;
      EXPECT_EQ(i["operational"]["device_name"], "tap7") << name;
    }
    // Merged: the deployment's cpus replace the node's in place; new keys come after.
    const Dict own_cpus = node.cpus() ? Dict(*node.cpus()) : Dict(nullptr);
    // Node a holds 2 and its deployment 4, so a shows 2 for false and true, and 4 for null. For b
    // the expected value is what the node itself holds, or null when it is unset.
    EXPECT_EQ(n["cpus"], k.merged ? Dict(4) : own_cpus) << name;
    EXPECT_EQ(n.contains("resource_pool"), k.merged) << name;
    EXPECT_EQ(i.contains("device_name"), k.merged) << name;
    if (k.merged) {
      // Counting from zero, "cpus" is at index 10 in the plain node form. Finding it there after
      // the merge shows that the value was overwritten in place and not removed and appended.
      EXPECT_EQ(keys_of(n)[10], "cpus") << name;
      EXPECT_EQ(n["resource_pool"], pool->id()) << name;
      // The interface was created without a MAC address, so this text can only come from the
      // device set up above.
      EXPECT_EQ(i["mac_address"], "0a:1b:2c:00:00:07") << name;
      EXPECT_EQ(keys_of(n).back(), "serial_consoles") << name;
    }
  }
}

// Only STARTED reads as "Booting" and only BOOTED as "Booted". The other four states, queued and
// disconnected among them, read as "Not running".
TEST_F(RecordsTest, BootProgressFollowsTheNodeState) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  const std::pair<NodeState, const char*> cases[] = {
      {NodeState::DEFINED_ON_CORE, "Not running"}, {NodeState::QUEUED, "Not running"},
      {NodeState::STARTED, "Booting"},             {NodeState::BOOTED, "Booted"},
      {NodeState::STOPPED, "Not running"},         {NodeState::DISCONNECTED, "Not running"},
  };
  for (const auto& [state, progress] : cases) {
    c._force_node_transition(*lab.a, state);
    // Confirms that the forced state has arrived before the record is read. Without it, a failed
    // transition would look like a wrong progress text.
    ASSERT_EQ(c._get_node_state(lab.a->id()), state);
    EXPECT_EQ(c.get_node_as_dict(*lab.a, false)["boot_progress"], progress) << common::state_name(state);
  }
}

// A lab's node records are taken once and shared while nothing they show changes: asked again,
// the same list; asked with other parameters, a list of its own. Every kind of change gives a
// new list, equal to the records taken afresh.
TEST_F(RecordsTest, NodeRecordListIsSharedUntilTheLabChanges) {
  // The test compares two things: the handles that lab_node_records returns, to see whether a list
  // was shared or rebuilt, and the contents, to see whether a rebuilt list is right. Both are
  // needed, since a stale list would pass the first check and a list rebuilt on every call would
  // pass the second.
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  auto host = add_host(s, "host-a");
  s.commit();
  auto def = nd_.get_definition("linux_server");
  auto list = [&](std::optional<bool> operational = std::nullopt) {
    return c.lab_node_records(s, *lab.lab, operational, std::nullopt);
  };
  // Builds the expected content node by node, without going through the shared list. It passes
  // null for operational, as list() does by default, so the two are comparable.
  auto fresh = [&] {
    Dict d = Dict::array();
    for (const auto& n : lab.lab->nodes()) d.push_back(c.get_node_as_dict(*n, std::nullopt));
    return d;
  };
  const auto first = list();
  EXPECT_EQ(list(), first);
  // A different operational argument must not be answered with the list taken for null. The next
  // line shows that the list for false is shared between calls as well.
  EXPECT_NE(list(false), first);
  EXPECT_EQ(list(false), list(false));
  EXPECT_EQ(node_record_list_dict(first->records()), fresh());

  // The order of the rows matters, because each works on what the earlier ones left. The rollback
  // undoes the uncommitted "b2", and the placement's field needs the deployment made one row
  // before. The removal of b comes last and drops its state handler and its row within one step,
  // so that no record is taken of a node that has lost its handler.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"label committed", [&] { lab.a->set_label("a2"); s.commit(); }},
      {"label not yet committed", [&] { lab.b->set_label("b2"); }},
      {"rolled back", [&] { s.rollback(); }},
      {"state", [&] { c._force_node_transition(*lab.a, NodeState::BOOTED); }},
      {"placed", [&] { deploy(*lab.a, host); s.commit(); }},
      {"placement's field", [&] { lab.a->deployment()->set_cpus(8); s.commit(); }},
      {"node added", [&] { c._create_node(s, *lab.lab, *def, Dict{{"label", "c"}}); s.commit(); }},
      {"node removed", [&] { c._remove_state_handler(lab.b->id()); s.delete_(*lab.b); s.commit(); }},
  };
  for (const auto& [name, change] : changes) {
    // Keeping the old handle until after the comparison means that the old and the new list exist
    // side by side when they are compared.
    const auto before = list();
    change();
    const auto after = list();
    // Also holds for the rollback, where b's label returns to an earlier text: the list must be a
    // new one even though its content has been seen before.
    EXPECT_NE(after, before) << name;
    // Asking again without a change must return the list just built, so a change costs one rebuild
    // and not one for each call.
    EXPECT_EQ(list(), after) << name;
    EXPECT_EQ(node_record_list_dict(after->records()), fresh()) << name;
  }
}

// A mapping is allowed unless the user has a pool with a bridge list that leaves out the
// connector's device. A missing user, a missing pool and a null list each mean no restriction. The
// rows are added but not committed; the reads below go through the same session.
TEST_F(RecordsTest, ConnectorMappingAllowedByTheUsersPool) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  auto connector = models::make<models::ExternalConnector>();
  connector->set_device_name("bridge0");
  connector->set_label("outside");
  s.add(connector);
  auto mapped = models::make<models::ExternalConnectorMapping>();
  mapped->set_key("NAT");
  mapped->set_connector(connector);
  mapped->set_lab(lab.lab);
  s.add(mapped);
  // This mapping has a key but no connector, so its record must still appear, with a null device
  // name.
  auto unmapped = models::make<models::ExternalConnectorMapping>();
  unmapped->set_key("spare");
  unmapped->set_lab(lab.lab);
  s.add(unmapped);
  // Returns the id because get_lab_as_dict takes the user by id. A null pool is left unset on the
  // user.
  auto user = [&](const char* name, std::shared_ptr<models::ResourcePool> pool) {
    auto u = models::make<models::BuiltinUser>();
    u->set_username(name);
    if (pool) u->set_resource_pool(pool);
    s.add(u);
    return u->id();
  };
  // Null bridges and a list of bridges are different cases: null permits any device, while a list
  // permits just the names in it.
  auto pool = [&](std::optional<std::vector<std::string>> bridges) {
    auto p = models::make<models::ResourcePool>();
    p->set_label("p");
    p->set_bridges(std::move(bridges));
    s.add(p);
    return p;
  };
  struct Case {
    const char* name;
    std::optional<std::string> user_id;
    bool mapped_allowed;
  } cases[] = {
      {"no user", std::nullopt, true},
      {"user without pool", user("nopool", nullptr), true},
      {"pool with null bridges", user("open", pool(std::nullopt)), true},
      {"pool listing the bridge", user("listed", pool(std::vector<std::string>{"bridge0"})), true},
      {"pool listing another bridge", user("other", pool(std::vector<std::string>{"bridge9"})), false},
  };
  // One lab and one pair of mappings serve all rows; only the user id changes, so a different
  // answer can only come from the user's pool.
  for (const auto& k : cases) {
    // The topology is asked for with state, since the mappings are absent without it. The array is
    // copied out of the temporary record before that record goes away.
    Dict maps = c.get_lab_as_dict(s, lab.lab->id(), std::nullopt, true, false, k.user_id)["connector_mappings"];
    // Stops the test on a wrong size, because the lines below index both entries.
    ASSERT_EQ(maps.size(), 2U) << k.name;
    EXPECT_EQ(keys_of(maps[0]), (Keys{"key", "device_name", "label", "allowed"})) << k.name;
    EXPECT_EQ(maps[0]["device_name"], "bridge0") << k.name;
    EXPECT_EQ(maps[0]["allowed"], k.mapped_allowed) << k.name;
    EXPECT_TRUE(maps[1]["device_name"].is_null()) << k.name;
  }
}

// Binary mode keeps the bytes as stored, so line ends are compared too. A file that cannot be
// opened gives an empty text, which then fails the comparison instead of throwing.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The download format. Regenerate with ORVEK_UPDATE_GOLDEN=1 only for a deliberate format
// change, and say why in the change note.
TEST_F(RecordsTest, DownloadMatchesTheGoldenFileAfterAReload) {
  // Declared outside the block because the id is all that is carried over from the first
  // controller to the second.
  std::string lab_id;
  {
    // The block ends the first session before reopen() replaces the controller. The download below
    // is therefore built from what was stored and not from objects still in memory.
    auto& c = make();
    auto s = c.db_session_cls()();
    lab_id = fixtures::build_download_fixture_lab(c, s);
  }
  auto& c = reopen(false);
  auto s = c.db_session_cls()();
  // The indent of two and the closing newline are part of the pinned text; changing either makes
  // the golden file differ.
  const std::string text = c.prepare_lab_for_download(s, lab_id).dump(2) + "\n";
  const std::string golden = std::string(ORVEK_CONTROLLER_TEST_DATA) + "/download_v1.json";
  // The temporary stream is closed at the end of this statement, so the read on the next line sees
  // the whole file. With the variable set, the comparison is between the text and what was just
  // written.
  if (std::getenv("ORVEK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, read_text(golden));
  // No database id of the source reaches the file.
  auto lab = lab_utils::get_lab(s, lab_id);
  // Searches the whole text and not single keys, so an id copied into an unexpected place, such as
  // a link end or a nested record, is found as well.
  for (const auto& n : lab->nodes()) {
    EXPECT_EQ(text.find(n->id()), std::string::npos);
    for (const auto& i : n->interfaces()) EXPECT_EQ(text.find(i->id()), std::string::npos);
  }
  for (const auto& l : lab->links()) EXPECT_EQ(text.find(l->id()), std::string::npos);
  for (const auto& a : lab->annotations()) EXPECT_EQ(text.find(a->id()), std::string::npos);
  EXPECT_EQ(text.find(lab_id), std::string::npos);
  // A reference that is not set must not reach the file as the null id either.
  EXPECT_EQ(text.find(models::NULL_UUID), std::string::npos);
}

// Checks the rewriting on a lab small enough to write out: database ids become short names made of
// a letter and a position, and link ends refer to those names.
TEST_F(RecordsTest, DownloadRewritesIdsAndLinkEndpoints) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = small_lab(c, s, nd_);
  const Dict d = c.prepare_lab_for_download(s, lab.lab->id());
  EXPECT_EQ(keys_of(d), (Keys{"annotations", "smart_annotations", "nodes", "links", "lab"}));
  EXPECT_EQ(d["nodes"][0]["id"], "n0");
  EXPECT_EQ(d["nodes"][1]["id"], "n1");
  // Interface numbers start again at each node. Node a already has i0 and i1, yet b's second
  // interface is i1 and not i3, so an interface name is unique only together with its node.
  EXPECT_EQ(d["nodes"][1]["interfaces"][1]["id"], "i1");
  // Here "n1", "n2", "i1" and "i2" are keys for the two ends, and the values are the rewritten
  // names. The link from a's eth1 to b's eth0 gives n1 = "n0" with i1 = "i1", and n2 = "n1" with
  // i2 = "i0". Conditioning that was never set is written as an empty object.
  EXPECT_EQ(d["links"], Dict::array({Dict{{"id", "l0"}, {"n1", "n0"}, {"n2", "n1"}, {"i1", "i1"},
                                         {"i2", "i0"}, {"conditioning", Dict::object()}}}));
  EXPECT_FALSE(d["lab"].contains("owner"));
  EXPECT_FALSE(d["annotations"][0].contains("id"));
  EXPECT_FALSE(d["smart_annotations"][0].contains("id"));
  // With the id gone, the tag is what connects a smart annotation to its nodes.
  EXPECT_EQ(d["smart_annotations"][0]["tag"], "core");
  EXPECT_FALSE(d["nodes"][0].contains("lab_id"));
  // The topology node shows this key only when state is asked for, but the download has it, here
  // without a value having been given.
  EXPECT_TRUE(d["nodes"][0].contains("pinned_compute_id"));

  // A lab without nodes.
  auto empty = c.create_lab(s, Dict{{"title", "empty"}});
  // The keys stay present with empty arrays, so a reader of the file need not handle missing or
  // null lists.
  const Dict e = c.prepare_lab_for_download(s, empty->id());
  EXPECT_EQ(e["nodes"], Dict::array());
  EXPECT_EQ(e["links"], Dict::array());

  // A link whose end lies in another lab names itself instead of failing on a lookup.
  auto other = small_lab(c, s, nd_);
  // The link belongs to the first lab and starts at a's free eth0, but ends at a node of the
  // second lab. That node has no position in the first lab, so no name can be made for it.
  auto stray = c._create_link(s, *lab.lab, *lab.a->interfaces()[0], *other.b->interfaces()[1]);
  try {
    c.prepare_lab_for_download(s, lab.lab->id());
    // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW because
    // the message has to be read; an exception of another type still fails the test.
    ADD_FAILURE() << "no error";
  } catch (const common::ValueError& err) {
    EXPECT_NE(std::string(err.what()).find(stray->id()), std::string::npos) << err.what();
  }
  EXPECT_THROW(c.prepare_lab_for_download(s, "no-such-lab"), common::LabNotFound);
}

// Follows one lab with an owner and a group, then the same lab without its owner, and last a lab
// with nodes, to cover each source the information is drawn from.
TEST_F(RecordsTest, LabInfoOwnerCountsStateAndGroups) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto owner = models::make<models::BuiltinUser>();
  owner->set_username("ada");
  s.add(owner);
  auto group = models::make<models::Group>();
  group->set_name("team");
  s.add(group);
  s.commit();
  auto lab = c.create_lab(s, Dict{{"title", "info"}, {"owner", owner->id()}});
  auto assoc = models::make<models::LabGroupAssociation>();
  assoc->set_lab(lab);
  assoc->set_group(group);
  // The write flag decides the permission text: false is reported as "read_only" below.
  assoc->set_write(false);
  s.add(assoc);

  Dict info = c.extract_lab_info(*lab);
  // A lab without nodes has no state to derive from them and reads as DEFINED_ON_CORE.
  EXPECT_EQ(info["state"], "DEFINED_ON_CORE");
  EXPECT_EQ(info["node_count"], 0);
  EXPECT_EQ(info["link_count"], 0);
  EXPECT_EQ(info["owner"], owner->id());
  EXPECT_EQ(info["owner_username"], "ada");
  EXPECT_EQ(info["owner_fullname"], "");  // null full name
  EXPECT_EQ(info["groups"], Dict::array({Dict{{"id", group->id()}, {"permission", "read_only"}}}));
  EXPECT_EQ(info["created"], lab_time_text(lab->created()));
  EXPECT_EQ(c.get_simplified_lab(*lab),
            (Dict{{"nodes", Dict::array()}, {"links", Dict::array()}, {"annotations", Dict::array()},
                  {"smart_annotations", Dict::array()}}));

  // The owner row gone: the lab still reads.
  lab->set_owner(static_cast<models::BuiltinUser*>(nullptr));
  // The missing owner is reported as the null id with empty names, so these keys hold texts in
  // both cases and are never null.
  info = c.extract_lab_info(*lab);
  EXPECT_EQ(info["owner"], models::NULL_UUID);
  EXPECT_EQ(info["owner_username"], "");
  EXPECT_EQ(info["owner_fullname"], "");
  EXPECT_EQ(c.get_lab_as_dict(s, lab->id())["lab"]["owner"], models::NULL_UUID);

  auto small = small_lab(c, s, nd_);
  // One booted node is enough to make the lab STARTED, even though b is still only defined. The
  // lab does not take over the node's own BOOTED, which the simplified node below still shows.
  c._force_node_transition(*small.a, NodeState::BOOTED);
  info = c.extract_lab_info(*small.lab);
  EXPECT_EQ(info["state"], "STARTED");
  EXPECT_EQ(info["node_count"], 2);
  EXPECT_EQ(info["link_count"], 1);
  EXPECT_EQ(c.get_simplified_node(*small.a)["state"], "BOOTED");
  // A node without a state handler: no record at all.
  c._remove_state_handler(small.b->id());
  // The node is still in the lab, but its state cannot be found. The error passes through both
  // calls instead of leaving the node out or reporting a made-up state.
  EXPECT_THROW(c.extract_lab_info(*small.lab), common::NodeNotFound);
  EXPECT_THROW(c.get_simplified_lab(*small.lab), common::NodeNotFound);
}

// The diagnostics are keyed by lab id, and within a lab by element id. They are snapshots: later
// state changes show only in a new extraction.
TEST_F(RecordsTest, LabDiagnostics) {
  auto& c = make();
  auto s = c.db_session_cls()();
  EXPECT_TRUE(c.extract_lab_diagnostics({}).empty());
  auto empty = c.create_lab(s, Dict{{"title", "empty"}});
  auto lab = small_lab(c, s, nd_);
  // Three labs are passed but one is repeated, so the result has two entries. The repeat rebuilds
  // the entry without moving it behind the empty lab.
  auto diags = c.extract_lab_diagnostics({lab.lab, empty, lab.lab});
  ASSERT_EQ(diags.size(), 2U);
  EXPECT_EQ(diags.begin()->first, lab.lab->id());  // first place, last build
  const LabDiagnostics& e = *diags.find(empty->id());
  EXPECT_FALSE(e.allocated);
  EXPECT_TRUE(e.nodes.empty() && e.links.empty() && e.interfaces.empty());

  const LabDiagnostics* d = diags.find(lab.lab->id());
  EXPECT_FALSE(d->allocated);
  EXPECT_EQ(d->created, lab_time_text(lab.lab->created()));
  EXPECT_EQ(d->interfaces.size(), 4U);  // also the interfaces no link uses
  // The state times list three states, each 0 here because the node was never started.
  EXPECT_EQ(d->nodes.find(lab.a->id())->asdict(),
            (Dict{{"label", "a"}, {"state", "DEFINED_ON_CORE"},
                  {"state_times", Dict{{"QUEUED", 0}, {"STARTED", 0}, {"BOOTED", 0}}}}));
  const LinkDiagnostics* l = d->links.find(lab.link->id());
  // The link record holds interface ids only; their details are looked up in the same lab's
  // interface table, so both ends must be found there.
  EXPECT_NE(d->interfaces.find(l->interface_a), nullptr);
  EXPECT_NE(d->interfaces.find(l->interface_b), nullptr);
  EXPECT_EQ(d->interfaces.find(l->interface_a)->asdict(),
            (Dict{{"label", "eth1"}, {"slot", 1}, {"state", "DEFINED_ON_CORE"}, {"node", lab.a->id()}}));

  // Node b stays DEFINED_ON_CORE throughout, so a alone decides the flag. A stopped or
  // disconnected node still counts as allocated; the last row goes back to DEFINED_ON_CORE to show
  // that the flag can become false again.
  const std::pair<NodeState, bool> allocated[] = {{NodeState::QUEUED, true},
                                                  {NodeState::STOPPED, true},
                                                  {NodeState::DISCONNECTED, true},
                                                  {NodeState::DEFINED_ON_CORE, false}};
  for (const auto& [state, expected] : allocated) {
    c._force_node_transition(*lab.a, state);
    EXPECT_EQ(c.extract_lab_diagnostics({lab.lab}).find(lab.lab->id())->allocated, expected)
        << common::state_name(state);
  }
  c._remove_state_handler(lab.link->id());
  // The empty lab comes first and could be read without trouble, but the call gives no partial
  // result once a link has no state handler.
  EXPECT_THROW(c.extract_lab_diagnostics({empty, lab.lab}), common::LinkNotFound);
}

}  // namespace
}  // namespace orvek_core::controller
