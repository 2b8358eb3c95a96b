// Node edits: tags with their smart annotations and port checks, image definition,
// configuration, and the general node data update with its refusals and its one event.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

using Tags = std::vector<std::string>;

// The tests take event_count() as a mark before an edit and read events_since() from that mark
// afterwards, which keeps the events of building the lab out of the comparison. The helpers reach
// the controller through ctl_, so each test calls make() before it uses them.
class NodeDataTest : public ControllerTest {
 protected:
  // A lab with one linux server per tag list, made as node creation makes them (their smart
  // annotations included). Committed.
  std::shared_ptr<models::Lab> tag_lab(db::Session& s, const std::vector<Tags>& node_tags) {
    auto lab = ctl_->create_lab(s, Dict{{"title", "tags"}});
    auto def = nd_.get_definition("linux_server");
    // Gives the nodes the labels server0, server1 and so on, as a label already used in the lab
    // would be refused.
    int i = 0;
    for (const auto& tags : node_tags)
      ctl_->_create_node(s, *lab, *def,
                         Dict{{"label", "server" + std::to_string(i++)}, {"tags", tags}});
    // Committed so that has_changes() later speaks of the edit under test and not of the setup.
    s.commit();
    return lab;
  }
  // A set, because the tests ask which tags are annotated in the lab and not in which order.
  std::set<std::string> annotated_tags(const models::Lab& lab) {
    std::set<std::string> out;
    for (const auto& sa : lab.smart_annotations()) out.insert(sa->tag());
    return out;
  }
  std::size_t event_count(const std::string& lab_id) {
    return ctl_->_get_lab_event_tracker(lab_id).events().size();
  }
  // The lab's events from position `from` on.
  std::vector<std::string> events_since(const std::string& lab_id, std::size_t from) {
    // `from` must be a count taken earlier from the same lab; a larger value would put the start
    // beyond the end of the list.
    auto all = events(lab_id);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Call it only when the lab has stored an event, since back() on an empty list is undefined.
  const event_stream::LabTrackedEvent& last_event(const std::string& lab_id) {
    return *ctl_->_get_lab_event_tracker(lab_id).events().back();
  }
  // Runs `op` and gives "Name: text" of the controller error it raised, or "" when none.
  static std::string error_of(const std::function<void()>& op) {
    try {
      op();
    } catch (const common::Error& e) {
      return std::string(e.name()) + ": " + e.str();
    }
    return "";
  }
};

// Each case gets its own session and lab, edits node 0 and then compares the node's tags, the
// lab's annotations and the events stored by the edit. The three must move together, or all stay
// put when the edit is refused.
TEST_F(NodeDataTest, TagEditsKeepColumnAnnotationsAndEventsInStep) {
  auto& c = make();
  common::Settings settings = common::default_settings();
  // The port cases rest on this range: 1999 and 8000 lie just outside its two ends.
  common::set_settings(settings);  // host ports 2000..7999
  enum Op { ADD, REMOVE };
  struct Case {
    const char* name;
    std::vector<Tags> lab;  // node 0 is edited
    Op op;
    std::string tag;
    std::string error;  // "" for success; "{node}" stands for the edited node's id
    // Tags in the form they are stored. "a,b" becomes "a_b", and "CORE" becomes "core" when
    // another node of the lab already spells it so. A tag that differs only in case from one on
    // the same node is a duplicate.
    Tags tags_after;
    // Covers the whole lab, not only node 0: after "edge" is taken from node 0 it is still
    // annotated, because node 1 carries it.
    std::set<std::string> annotated_after;
    // An annotation event appears only if the lab gains its first carrier of a tag or loses its
    // last one, and it comes before CHANGE NODE. Adding "CORE" next to a node with "core"
    // therefore stores CHANGE NODE alone.
    std::vector<std::string> events;  // stored by the edit
  } cases[] = {
      {"add a case duplicate", {{"blue"}}, ADD, "Blue", "TagDuplicate: ('blue', 'Blue')", {"blue"},
       {"blue"}, {}},
      {"add a tag with a comma", {{"x"}}, ADD, "a,b", "", {"x", "a_b"}, {"x", "a_b"},
       {"ADD SMART_ANNOTATION", "CHANGE NODE"}},
      {"add another node's tag in other case", {{}, {"core"}}, ADD, "CORE", "", {"core"}, {"core"},
       {"CHANGE NODE"}},
      {"remove in another letter case", {{"blue"}}, REMOVE, "Blue",
       "TagNotFound: Tag 'Blue' not found on node {node}", {"blue"}, {"blue"}, {}},
      {"remove the lab's last carrier", {{"blue", "edge"}, {"edge"}}, REMOVE, "blue", "", {"edge"},
       {"edge"}, {"REMOVE SMART_ANNOTATION", "CHANGE NODE"}},
      {"remove a tag another node keeps", {{"edge"}, {"edge"}}, REMOVE, "edge", "", {}, {"edge"},
       {"CHANGE NODE"}},
      {"empty tag", {{}}, ADD, "", "ValueError: A tag may not be empty", {}, {}, {}},
      {"control character", {{}}, ADD, "a\nb", "ValueError: Tag may not hold control characters",
       {}, {}, {}},
      {"65 characters", {{}}, ADD, std::string(65, 't'),
       "ValueError: Tag is longer than 64 characters", {}, {}, {}},
      {"serial port below the range", {{}}, ADD, "serial:1999",
       "ValueError: Tag serial:1999 asks for host port 1999 outside the range 2000-7999", {}, {},
       {}},
      {"screen port above the range", {{}}, ADD, "vnc:8000",
       "ValueError: Tag vnc:8000 asks for host port 8000 outside the range 2000-7999", {}, {}, {}},
      {"forwarded port held by another node", {{}, {"vnc:2222"}}, ADD, "PAT:UDP:2222:53",
       "ValueError: Tag PAT:UDP:2222:53 asks for host port 2222, which another node already holds",
       {}, {"vnc:2222"}, {}},
      {"port held by another tag of the node", {{"serial:2001"}}, ADD, "pat:2001:22",
       "ValueError: Tag pat:2001:22 asks for host port 2001, which tag serial:2001 of the node "
       "already holds",
       {"serial:2001"}, {"serial:2001"}, {}},
      {"free port in the range", {{"serial:2001"}, {"vnc:5901"}}, ADD, "serial:2002:1", "",
       {"serial:2001", "serial:2002:1"}, {"serial:2001", "serial:2002:1", "vnc:5901"},
       {"ADD SMART_ANNOTATION", "CHANGE NODE"}},
      {"port tags the node already held are not checked again", {{"vnc:5901"}, {"vnc:5901"}}, ADD,
       "edge", "", {"vnc:5901", "edge"}, {"vnc:5901", "edge"},
       {"ADD SMART_ANNOTATION", "CHANGE NODE"}},
      {"a console number of two digits asks for no port", {{}}, ADD, "serial:1:12", "",
       {"serial:1:12"}, {"serial:1:12"}, {"ADD SMART_ANNOTATION", "CHANGE NODE"}},
  };
  for (const auto& k : cases) {
    // A fresh session per case, since the refused ones leave the loop body without a commit of
    // their own.
    auto s = c.db_session_cls()();
    auto lab = tag_lab(s, k.lab);
    auto node = lab->nodes()[0];
    const std::size_t before = event_count(lab->id());
    // A copy, because the edit changes the node's list and the old tags are compared with the
    // event's previous values below.
    const Tags old_tags = node->tags();
    std::string expected_error = k.error;
    // The id is known only once the lab exists, so the table carries a placeholder that is filled
    // in here.
    if (auto at = expected_error.find("{node}"); at != std::string::npos)
      expected_error.replace(at, 6, node->id());
    const std::string error = error_of([&] {
      if (k.op == ADD)
        c.add_node_tag(s, node->id(), k.tag);
      else
        c.remove_node_tag(s, node->id(), k.tag);
    });
    EXPECT_EQ(error, expected_error) << k.name;
    EXPECT_EQ(node->tags(), k.tags_after) << k.name;
    EXPECT_EQ(annotated_tags(*lab), k.annotated_after) << k.name;
    EXPECT_EQ(events_since(lab->id(), before), k.events) << k.name;
    // A refused edit must leave nothing pending in the session. The rest is skipped because the
    // newest event would then be one from building the lab.
    if (!error.empty()) {
      EXPECT_FALSE(s.has_changes()) << k.name;
      continue;
    }
    // CHANGE NODE is the last event of every accepted case, so this is the node's own event and
    // not that of an annotation.
    const auto& change = last_event(lab->id());
    EXPECT_EQ((*change.data())["tags"], Dict(k.tags_after)) << k.name;
    EXPECT_EQ((*change.previous())["tags"], Dict(old_tags)) << k.name;
    s.commit();
  }
}

// Reads the column with plain SQLite instead of the model, so the stored text itself is checked:
// tags joined by commas, in the order they were added. This is also why a comma inside a tag has
// to be replaced.
TEST_F(NodeDataTest, StoredTagColumnIsWhatThePortDaemonReads) {
  auto& c = make();
  std::string node_id;
  {
    auto s = c.db_session_cls()();
    auto lab = tag_lab(s, {{"x"}, {"Core"}});
    node_id = lab->nodes()[0]->id();
    // Node 0 goes from x to x,a_b, then takes "Core" in the spelling of the other node, gains
    // serial:2001 and at last loses x. That leaves a_b,Core,serial:2001.
    c.add_node_tag(s, node_id, "a,b");
    c.add_node_tag(s, node_id, "core");
    c.add_node_tag(s, node_id, "serial:2001");
    c.remove_node_tag(s, node_id, "x");
    // The second connection below sees only committed data.
    s.commit();
  }
  sqlite3* db = nullptr;
  // ASSERT rather than EXPECT here and below, because each further SQLite call needs the handle or
  // row of the one before.
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT str_tags FROM node WHERE id = ?", -1, &st, nullptr),
            SQLITE_OK);
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite keep its own copy of the id.
  sqlite3_bind_text(st, 1, node_id.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Copied into a string at once, as the pointer from sqlite3_column_text is no longer valid after
  // the statement is finalized.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
            "a_b,Core,serial:2001");
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Each edit has to find the event tracker before it touches a row; otherwise a change would stay
// in the session with no event to announce it.
TEST_F(NodeDataTest, LabWithoutTrackerChangesNothing) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = tag_lab(s, {{"blue"}});
  auto node = lab->nodes()[0];
  // The lab's row is still in the database. Only the controller's tracker is gone, and that alone
  // must give LabNotFound.
  c._lab_event_trackers.erase(lab->id());
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"add tag", [&] { c.add_node_tag(s, node->id(), "green"); }},
      {"remove tag", [&] { c.remove_node_tag(s, node->id(), "blue"); }},
      {"image definition", [&] { c.set_image_definition(s, node->id(), std::nullopt); }},
      {"configuration", [&] { c.set_node_config(s, lab->id(), node->id(), "#cloud-config\n"); }},
      {"node data", [&] { c.set_node_data(s, lab->id(), node->id(), Dict{{"tags", {"green"}}}); }},
  };
  // All operations share one session and node, so a change left behind by one of them would also
  // show up in the checks of those after it.
  for (const auto& [name, op] : ops) {
    EXPECT_THROW(op(), common::LabNotFound) << name;
    EXPECT_FALSE(s.has_changes()) << name;
    EXPECT_EQ(node->tags(), Tags{"blue"}) << name;
    EXPECT_EQ(annotated_tags(*lab), std::set<std::string>{"blue"}) << name;
  }
}

TEST_F(NodeDataTest, NodeRemovalRetiresOnlyTagsNoOtherNodeCarries) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = tag_lab(s, {{"edge", "core"}, {"core"}});
  const std::size_t before = event_count(lab->id());
  // "edge" is carried by this node alone and loses its annotation, while "core" stays for the
  // second node. The annotation's event is stored before the node's.
  c._remove_node(s, *lab->nodes()[0]);
  EXPECT_EQ(annotated_tags(*lab), std::set<std::string>{"core"});
  EXPECT_EQ(events_since(lab->id(), before),
            (std::vector<std::string>{"REMOVE SMART_ANNOTATION", "REMOVE NODE"}));
}

// ---- image definition and configuration

TEST_F(NodeDataTest, ImageDefinitionAndConfigurationOnlyWhileUndeployed) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  auto other = c.create_lab(s, Dict{{"title", "other"}});
  auto node = lab->nodes()[0];
  // Without this commit the has_changes() check after the refusals would see the new labs.
  s.commit();
  const std::string id = node->id();

  c._force_node_transition(*node, NodeState::STOPPED);
  // Counted after the forced transition, so that any event of the transition itself stays out.
  std::size_t before = event_count(lab->id());
  EXPECT_EQ(error_of([&] { c.set_image_definition(s, id, "linux-server-12"); }),
            "CannotModifyNode: Cannot modify defined node " + id + " attribute image_definition");
  // The lab named in the request stands in the text, whichever lab it is.
  EXPECT_EQ(error_of([&] { c.set_node_config(s, other->id(), id, "#cloud-config\n"); }),
            "StartupConfigurationLocked: " + id + " " + other->id());
  // Covers both refusals above: neither left a pending change, and the count below shows that
  // neither stored an event.
  EXPECT_FALSE(s.has_changes());
  EXPECT_EQ(event_count(lab->id()), before);

  // Back to a state in which both edits are allowed; the mark is taken anew for the count of four
  // events further down.
  c._force_node_transition(*node, NodeState::DEFINED_ON_CORE);
  before = event_count(lab->id());
  c.set_image_definition(s, id, "linux-server-12");
  EXPECT_EQ(node->image_definition(), "linux-server-12");
  EXPECT_EQ(*last_event(lab->id()).data(), (Dict{{"image_definition", "linux-server-12"}}));
  // The same id again: an event whose data equals its previous.
  c.set_image_definition(s, id, "linux-server-12");
  // Setting an equal value here still stores an event, unlike set_node_data, where a request with
  // only equal values can store none.
  EXPECT_EQ(*last_event(lab->id()).data(), *last_event(lab->id()).previous());
  // nullopt clears the choice, and the event records it as a null value instead of leaving the key
  // out.
  c.set_image_definition(s, id, std::nullopt);
  EXPECT_FALSE(node->image_definition());
  EXPECT_EQ(*last_event(lab->id()).data(), (Dict{{"image_definition", nullptr}}));
  EXPECT_EQ(error_of([&] { c.set_image_definition(s, id, "vrouter-1-0"); }),
            "ImageDefinitionNotFound: Image definition vrouter-1-0 does not belong to node "
            "definition linux_server");
  c.set_node_config(s, lab->id(), id, "#cloud-config\nhostname: edge\n");
  EXPECT_EQ(node->configuration_file()->content(), "#cloud-config\nhostname: edge\n");
  // Four events: the image definition set, set again and cleared, then the configuration. The
  // refused vrouter image adds none.
  EXPECT_EQ(events_since(lab->id(), before), (std::vector<std::string>(4, "CHANGE NODE")));
  // The anonymized form gives only a length: 14 characters for the first line and 15 for the
  // second, newlines included, make 29.
  const auto& config = last_event(lab->id());
  EXPECT_EQ((*config.data_anonymized())["configuration"]["configuration"][0]["user-data"],
            "<altered length 29>");
  // Both sides of the event are searched, as the previous configuration is content just as the new
  // one is.
  EXPECT_EQ(config.data_anonymized()->dump().find("hostname"), std::string::npos);
  EXPECT_EQ(config.previous_anonymized()->dump().find("hostname"), std::string::npos);
  // A node of another lab is not found there, deployed or not.
  EXPECT_THROW(c.set_node_config(s, other->id(), id, "x"), common::NodeNotFound);
}

TEST_F(NodeDataTest, ConfigurationOfSwitchAndConnector) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "virtual"}});
  auto sw = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "sw"}});
  auto ec = c._create_node(s, *lab, *nd_.get_definition("external_connector"),
                           Dict{{"label", "ext"}, {"configuration", "NAT"}});
  s.commit();
  std::size_t before = event_count(lab->id());
  // A switch keeps no configuration. The call is accepted without an error but leaves no file, no
  // pending change and no event.
  c.set_node_config(s, lab->id(), sw->id(), "anything");
  EXPECT_TRUE(sw->configs().empty());
  EXPECT_FALSE(s.has_changes());
  EXPECT_EQ(event_count(lab->id()), before);

  // For a connector the text is its mapping key, so the edit also touches the lab's mappings.
  // Called directly, it stores the node's event before the mapping's.
  c.set_node_config(s, lab->id(), ec->id(), "System Bridge");
  EXPECT_EQ(ec->configuration(), "System Bridge");
  EXPECT_EQ(events_since(lab->id(), before),
            (std::vector<std::string>{"CHANGE NODE", "CHANGE CONNECTOR_MAPPING"}));
  // Through the node data update the mapping event comes first, then the one node event.
  before = event_count(lab->id());
  // Two keys in one request still give a single CHANGE NODE.
  c.set_node_data(s, lab->id(), ec->id(), Dict{{"configuration", "Edge Bridge"}, {"x", 40}});
  EXPECT_EQ(events_since(lab->id(), before),
            (std::vector<std::string>{"CHANGE CONNECTOR_MAPPING", "CHANGE NODE"}));
}

// ---- the node data update

struct NodeDataLab {
  std::shared_ptr<models::Lab> lab, other_lab;
  std::shared_ptr<models::Node> server, router, sw, foreign;
  std::shared_ptr<models::ComputeHost> host_a, host_b, connector, plain;
};

// Adds to the tag helpers a lab in which one node runs and the others do not, so that both the
// locks by state and the checks on hosts can be reached.
class NodeDataUpdateTest : public NodeDataTest {
 protected:
  // server: linux server deployed on host A and STARTED; router: undeployed; sw: unmanaged
  // switch; foreign: a node of another lab. Hosts A and B simulate, the connector host does
  // not, the plain host does neither.
  NodeDataLab build(db::Session& s) {
    NodeDataLab l;
    auto& c = *ctl_;
    l.lab = c.create_lab(s, Dict{{"title", "data"}});
    l.other_lab = c.create_lab(s, Dict{{"title", "other"}});
    // Its tag "core" is the lab's only annotation, which the refusal test relies on.
    l.server = c._create_node(s, *l.lab, *nd_.get_definition("linux_server"),
                              Dict{{"label", "server"}, {"tags", {"core"}}});
    l.router = c._create_node(s, *l.lab, *nd_.get_definition("vrouter"),
                              Dict{{"label", "router"}, {"image_definition", "vrouter-1-0"}});
    l.sw = c._create_node(s, *l.lab, *nd_.get_definition("unmanaged_switch"),
                          Dict{{"label", "switch"}});
    // Has the same label as the server above; that is allowed because it lives in another lab.
    l.foreign = c._create_node(s, *l.other_lab, *nd_.get_definition("linux_server"),
                               Dict{{"label", "server"}});
    l.host_a = add_host(s, "host-a");
    l.host_a->set_is_simulator(true);
    l.host_b = add_host(s, "host-b");
    l.host_b->set_is_simulator(true);
    l.connector = add_host(s, "connector", true);
    l.plain = add_host(s, "plain");
    deploy(*l.server, l.host_a);
    // Ends the setup with nothing pending, as the tests look at has_changes() without a commit of
    // their own in between.
    s.commit();
    c._force_node_transition(*l.server, NodeState::STARTED);
    return l;
  }
};

// All refusals run against one lab, which works because none may change anything. A refusal that
// let something through would make the cases after it fail too.
TEST_F(NodeDataUpdateTest, RefusalsChangeNothingAndStoreNoEvent) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto l = build(s);
  const std::string srv = l.server->id();
  const std::string rtr = l.router->id();
  const std::string sw = l.sw->id();
  struct Case {
    const char* name;
    std::string node_id;
    // The order of the keys matters, since they are applied in turn. With tags, label and then a
    // refused configuration, the first two were valid and must still not remain on the node.
    Dict data;
    // Names just the keys that were refused, in the order of the request: of cpus, label and ram
    // on a STARTED node only cpus and ram, and of ram, data_volume and boot_disk_size on the
    // router only the last two.
    std::string error;
  } cases[] = {
      {"ram on STARTED", srv, {{"ram", 2048}},
       "CannotModifyNode: Cannot modify node " + srv + " attributes ram in state STARTED"},
      {"two locked keys on STARTED", srv, {{"cpus", 2}, {"label", "s2"}, {"ram", 2048}},
       "CannotModifyNode: Cannot modify node " + srv + " attributes cpus, ram in state STARTED"},
      {"pinning to another host while deployed", srv, {{"pinned_compute_id", l.host_b->id()}},
       "CannotModifyNode: Cannot modify node " + srv +
           " attributes pinned_compute_id in state STARTED"},
      {"node_definition while deployed", srv, {{"node_definition", "linux_server"}},
       "CannotModifyNode: Cannot modify node " + srv +
           " attribute node_definition as this operation is not implemented"},
      {"node_definition while undeployed", rtr, {{"node_definition", "vrouter"}},
       "CannotModifyNode: Cannot modify node " + rtr +
           " attribute node_definition as this operation is not implemented"},
      {"switch pinned to a host that is no connector", sw, {{"pinned_compute_id", l.host_a->id()}},
       "CannotModifyNode: Cannot modify node " + sw +
           " attribute pinned_compute_id as this node can only run on the controller"},
      {"router pinned to a host that does not simulate", rtr,
       {{"pinned_compute_id", l.connector->id()}},
       "CannotModifyNode: Cannot modify node " + rtr +
           " attribute pinned_compute_id as the compute does not have simulation capabilities"},
      {"pinned to an unknown host", rtr, {{"pinned_compute_id", "nowhere"}},
       "ComputeNotFound: nowhere"},
      {"parameters of a virtual node", sw, {{"parameters", {{"speed", 10}}}},
       "CannotModifyNode: Cannot set node attribute parameters to unmanaged_switch"},
      {"properties the definition fixes", rtr,
       {{"ram", 2048}, {"data_volume", 4}, {"boot_disk_size", 8}},
       "CannotModifyNode: Cannot modify node " + rtr +
           " attributes data_volume, boot_disk_size as it is prohibited by its node definition "
           "vrouter"},
      {"label of another node", rtr, {{"label", "switch"}}, "NodeLabelInUse: switch"},
      {"empty label", rtr, {{"label", ""}}, "NodeLabelInUse: "},
      {"tags that are case duplicates", rtr, {{"tags", {"Core", "core"}}},
       "TagDuplicate: ('Core', 'core')"},
      {"image definition of another node definition", rtr,
       {{"image_definition", "linux-server-12"}},
       "ImageDefinitionNotFound: Image definition linux-server-12 does not belong to node "
       "definition vrouter"},
      {"node of another lab", l.foreign->id(), {{"x", 1}}, "NodeNotFound: " + l.foreign->id()},
      {"unknown node", "nothing", {{"x", 1}}, "NodeNotFound: nothing"},
      // A refusal found while keys are applied in order leaves the earlier keys unapplied too.
      {"tags before a configuration the definition refuses", rtr,
       {{"tags", {"edge"}},
        {"label", "r2"},
        {"configuration", {{"name", "nofile"}, {"content", ""}}}},
       "ValueError: Node definition vrouter has no configuration file nofile"},
      {"image definition before a port tag out of range", rtr,
       {{"image_definition", ""}, {"tags", {"vnc:80"}}},
       "ValueError: Tag vnc:80 asks for host port 80 outside the range 2000-7999"},
      {"request that is no dictionary", rtr, Dict::array({"x"}),
       "ValueError: Node data must be a dictionary"},
  };
  // Some of these are real parts of a node, such as its state or lab id, yet they are refused by
  // name just like a key that does not exist.
  const char* unknown_keys[] = {"id", "lab_id", "str_tags", "libvirt_uuid", "compute_id",
                                "configs", "state", "interfaces"};
  // The written cases are copied into a vector so that the generated ones below can join them and
  // pass the same checks.
  std::vector<Case> table(std::begin(cases), std::end(cases));
  for (const char* key : unknown_keys)
    table.push_back({key, rtr, {{key, "x"}},
                     "CannotModifyNode: Cannot modify node " + rtr + " attribute " + key});
  struct WrongType {
    const char* key;
    Dict value;
    const char* expected;
  } wrong_types[] = {
      {"ram", "2048", "a non-negative integer"},
      {"cpus", -1, "a non-negative integer"},
      {"x", 1.5, "an integer"},
      {"y", nullptr, "an integer"},
      {"hide_links", 1, "true or false"},
      {"label", 5, "text"},
      {"tags", "core", "a list of texts"},
      {"tags", Dict::array({1}), "a list of texts"},
      {"parameters", Dict::array({1}), "a dictionary or null"},
      {"configuration", 5, "text, a file, a list of files or null"},
      {"image_definition", 7, "text or null"},
      {"pinned_compute_id", true, "text or null"},
  };
  // All aimed at the undeployed router: on the STARTED server, ram and cpus would be refused for
  // the state and the check of the value would not show. For cpus with -1 the text ends in
  // "expected a non-negative integer".
  for (const auto& w : wrong_types)
    table.push_back({w.key, rtr, {{w.key, w.value}},
                     std::string("ValueError: Invalid value for node attribute ") + w.key +
                         ": expected " + w.expected});

  // Snapshots of all four nodes, the one in the other lab included, because one case names it
  // through the wrong lab.
  std::vector<Dict> before;
  for (const auto& n : {l.server, l.router, l.sw, l.foreign})
    before.push_back(node_row_dict(*n, false));
  const std::size_t lab_events = event_count(l.lab->id());
  const std::size_t other_events = event_count(l.other_lab->id());
  for (const auto& k : table) {
    EXPECT_EQ(error_of([&] { c.set_node_data(s, l.lab->id(), k.node_id, k.data); }), k.error)
        << k.name;
    EXPECT_FALSE(s.has_changes()) << k.name;
    EXPECT_EQ(event_count(l.lab->id()), lab_events) << k.name;
    EXPECT_EQ(event_count(l.other_lab->id()), other_events) << k.name;
    std::vector<Dict> after;
    for (const auto& n : {l.server, l.router, l.sw, l.foreign})
      after.push_back(node_row_dict(*n, false));
    EXPECT_EQ(after, before) << k.name;
    // Would catch an annotation left over from a request whose tags were fine but whose later key
    // was refused, such as "edge" on the router.
    EXPECT_EQ(annotated_tags(*l.lab), std::set<std::string>{"core"}) << k.name;
  }
  EXPECT_THROW(c.set_node_data(s, "no-lab", rtr, Dict{{"x", 1}}), common::LabNotFound);
}

// The cases run in order on one lab and are committed one by one, so later ones depend on earlier
// ones. "EDGE" on the router becomes "edge" without a new annotation only because the server was
// given "edge" before.
TEST_F(NodeDataUpdateTest, AcceptedRequestsStoreOneEventAfterTheirOwn) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto l = build(s);
  const std::string lab_id = l.lab->id();
  struct Case {
    const char* name;
    std::shared_ptr<models::Node> node;
    Dict data;
    // Equal values store nothing, but a request that names parameters or configuration stores
    // CHANGE NODE even when nothing differs. In the last case the server drops edge and core: the
    // router still holds edge, so only core is retired, and x_y is the one new annotation.
    std::vector<std::string> events;
  } cases[] = {
      {"values equal to the node's", l.router,
       {{"label", "router"}, {"x", 0}, {"image_definition", "vrouter-1-0"}, {"ram", nullptr}},
       {}},
      {"the same with parameters", l.router, {{"label", "router"}, {"parameters", Dict::object()}},
       {"CHANGE NODE"}},
      {"the same with configuration", l.router, {{"label", "router"}, {"configuration", nullptr}},
       {"CHANGE NODE"}},
      {"label and tags on STARTED", l.server, {{"label", "server2"}, {"tags", {"edge", "core"}}},
       {"ADD SMART_ANNOTATION", "CHANGE NODE"}},
      {"pinned to the host it runs on", l.server, {{"pinned_compute_id", l.host_a->id()}},
       {"CHANGE NODE"}},
      {"unpinned while running", l.server, {{"pinned_compute_id", nullptr}}, {"CHANGE NODE"}},
      {"undeployed router pinned to a simulator", l.router,
       {{"pinned_compute_id", l.host_b->id()}, {"ram", 2048}, {"hide_links", true}},
       {"CHANGE NODE"}},
      {"switch pinned to the connector host", l.sw, {{"pinned_compute_id", l.connector->id()}},
       {"CHANGE NODE"}},
      {"tags taken in the lab's form", l.router, {{"tags", {"EDGE"}}}, {"CHANGE NODE"}},
      {"old tag retired before the new one is annotated", l.server, {{"tags", {"x,y"}}},
       {"REMOVE SMART_ANNOTATION", "ADD SMART_ANNOTATION", "CHANGE NODE"}},
  };
  for (const auto& k : cases) {
    const std::size_t before = event_count(lab_id);
    // Not wrapped in error_of(): a refusal here escapes as an exception and fails the test.
    c.set_node_data(s, lab_id, k.node->id(), k.data);
    EXPECT_EQ(events_since(lab_id, before), k.events) << k.name;
    s.commit();
  }
  EXPECT_EQ(l.server->label(), "server2");
  EXPECT_EQ(l.server->tags(), (Tags{"x_y"}));
  EXPECT_EQ(l.router->tags(), (Tags{"edge"}));
  // "core" is gone with its last carrier, "edge" is kept alive by the router and "x_y" comes from
  // the server.
  EXPECT_EQ(annotated_tags(*l.lab), (std::set<std::string>{"edge", "x_y"}));
  // Only the pin is cleared. Unpinning was accepted although the server is deployed, whereas
  // pinning it to another host is refused.
  EXPECT_FALSE(l.server->pinned_compute_id());
  EXPECT_EQ(l.router->pinned_compute_id(), l.host_b->id());
  EXPECT_EQ(l.router->ram(), 2048);
  EXPECT_TRUE(l.router->hide_links());
  EXPECT_EQ(l.sw->pinned_compute_id(), l.connector->id());
}

// The full event keeps what was requested, while its anonymized form shows just that a
// configuration changed and how long it is.
TEST_F(NodeDataUpdateTest, EventRecordsEveryKeyAndNoConfigurationContent) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto l = build(s);
  const std::string secret = "enable secret 5 s3cr3t-line";
  // Four keys of different kinds in one request, with configuration first, so that the recorded
  // order can be checked.
  c.set_node_data(s, l.lab->id(), l.router->id(),
                  Dict{{"configuration", "hostname router\n" + secret + "\n"},
                       {"y", 25},
                       {"tags", {"Core"}},
                       {"parameters", {{"unknown", 1}}}});
  const auto& e = last_event(l.lab->id());
  EXPECT_EQ(e.element_id(), l.router->id());
  // Request order; tags in the lab's form; undeclared parameters dropped by the definition.
  EXPECT_EQ(e.data()->dump(),
            Dict({{"configuration", configuration_files(*l.router)},
                  {"y", 25},
                  {"tags", {"core"}},
                  {"parameters", Dict::object()}})
                .dump());
  // The previous side holds the values from before the request: y at 0, no tags, and the
  // configuration the router was created with.
  EXPECT_EQ((*e.previous())["y"], 0);
  EXPECT_EQ((*e.previous())["tags"], Dict::array());
  EXPECT_EQ((*e.previous())["configuration"][0]["content"], "hostname router\n");
  // x, y, tags and parameters have no place in the anonymized form. The length 44 is 16 for the
  // hostname line and 28 for the second one, newlines included.
  EXPECT_EQ(e.data_anonymized()->dump(),
            R"({"configuration":{"configuration":[{"startup-config":"<altered length 44>"}]}})");
  // Marked "default" and not "altered", as the router still had its first configuration: the
  // hostname line of 16 characters.
  EXPECT_EQ(e.previous_anonymized()->dump(),
            R"({"configuration":{"configuration":[{"startup-config":"<default length 16>"}]}})");
  // Searches the whole text, so content that slipped in under some other key would be found as
  // well.
  EXPECT_EQ(e.data_anonymized()->dump().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace orvek_core::controller
