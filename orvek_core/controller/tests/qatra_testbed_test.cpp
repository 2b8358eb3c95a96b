// The testbed document of a lab: its structure, the nodes left out, and the rendered YAML text
// (block style, keys ascending, every scalar reading back as what it was).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/controller/qatra_testbed.h"

namespace orvek_core::controller::qatra_testbed {
namespace {

using common::LogCapture;
using common::LogLevel;
using NodePtr = std::shared_ptr<models::Node>;

// Builds small labs in memory and checks the testbed document made from them, first as a Dict and
// then as YAML text. SetUp loads the shipped definitions, adds three more and makes an empty lab;
// node, interface and link attach objects to it, and structure() turns its current content into
// the document, so a lab must be complete before that call. The rendering test parses the text and
// walks it beside structure() with expect_same.
class TestbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    // The three definitions differ only in their testbed part: one with little more than os and
    // type, one switched off by use_in_testbed, and one with credentials.
    add_def("bare_device", Dict{{"use_in_testbed", true}, {"os", "bareos"}, {"device_type", "box"}});
    add_def("hidden_device", Dict{{"use_in_testbed", false}, {"os", "x"}});
    add_def("secret_device", Dict{{"use_in_testbed", true}, {"os", ""}, {"device_type", "server"},
                                  {"model", ""}, {"username", "operator"}, {"password", "pw"}});
    lab_ = models::make<models::Lab>();
    lab_->set_title("lab one");
  }
  // Starts from a full export of linux_server and replaces the id and the testbed part, so the
  // rest of the definition is complete.
  void add_def(const std::string& id, Dict testbed) {
    Dict d = nd_.export_definition_dict("linux_server");
    d["id"] = id;
    d["testbed"] = std::move(testbed);
    nd_.add_definition(d);
  }
  // The lab keeps the node after set_lab, which is why some tests drop the returned pointer.
  NodePtr node(const std::string& label, const std::string& definition) {
    auto n = models::make<models::Node>();
    n->set_label(label);
    n->set_node_definition(definition);
    n->set_lab(lab_);
    return n;
  }
  // The default type physical appears in the document as ethernet. As with nodes, the lab keeps
  // the interface.
  std::shared_ptr<models::Interface> interface(const NodePtr& n, const std::string& label,
                                               const std::string& type = "physical") {
    auto i = models::make<models::Interface>();
    i->set_label(label);
    i->set_type(type);
    i->set_node(n);
    i->set_lab(lab_);
    return i;
  }
  std::shared_ptr<models::Link> link(const std::shared_ptr<models::Interface>& a,
                                     const std::shared_ptr<models::Interface>& b) {
    auto l = models::make<models::Link>();
    l->set_interface_a(a);
    l->set_interface_b(b);
    l->set_lab(lab_);
    return l;
  }
  Dict structure() { return generate_qatra_testbed_structure(*lab_, nd_, hostport_); }

  node_definitions::NodeDefinitionManager nd_;
  std::shared_ptr<models::Lab> lab_;
  // The same address and port stand in kTerminalServer, so the two have to be changed together.
  HostPort hostport_{"198.51.100.7", 2222};
};

// Expected literally, including the fill_this texts: they are part of the exported document.
const Dict kTerminalServer = Dict::parse(R"({
  "os": "linux", "type": "server",
  "credentials": {"default": {"username": "fill_this", "password": "fill_this"}},
  "connections": {"cli": {"protocol": "ssh", "ip": "198.51.100.7", "port": 2222}}})");

// Devices differ only in the command. The proxy refers to terminal_server by name, so that name
// has to be a key under devices for the connection to resolve.
Dict connections(const std::string& command) {
  return Dict{{"defaults", Dict{{"class", "ravelink.Ravelink"}}},
              {"a", Dict{{"protocol", "telnet"}, {"proxy", "terminal_server"}, {"command", command}}}};
}

// One node with full data, two that are skipped and two with partial data, so a single document
// shows which fields are optional.
TEST_F(TestbedTest, DocumentOfExportedAndSkippedNodes) {
  auto r1 = node("r1", "vrouter");
  auto srv = node("srv", "linux_server");       // no test-automation data
  auto hid = node("hid", "hidden_device");      // marked not for testbed use
  auto bare = node("bare", "bare_device");      // no model, series or credentials
  auto sec = node("sec", "secret_device");      // empty os and model
  auto r1_lo = interface(r1, "Loopback0", "loopback");
  auto r1_e0 = interface(r1, "eth0");
  auto r1_e1 = interface(r1, "eth1");
  auto srv_e0 = interface(srv, "eth0");
  interface(hid, "odd", "serial");  // never read: the node is skipped
  // The far end belongs to srv, which is left out of the document; the link is still listed at
  // r1's eth0.
  auto l1 = link(r1_e0, srv_e0);
  (void)r1_lo;
  (void)r1_e1;

  LogCapture cap;
  const Dict doc = structure();

  Dict expected = Dict::object();
  expected["testbed"] = Dict{{"name", "lab one"}};
  Dict devices = Dict::object();
  devices["terminal_server"] = kTerminalServer;
  // The command is built from lab title and node label: "lab one" and "r1" give "open /lab
  // one/r1/0".
  devices["r1"] = Dict{{"os", "routeros"},
                       {"type", "router"},
                       {"model", "vrouter"},
                       {"platform", "virtual"},
                       {"credentials", Dict{{"default", Dict{{"username", "admin"}}}}},
                       {"connections", connections("open /lab one/r1/0")}};
  // The default entry under credentials is there even with nothing in it, while model and platform
  // are simply absent.
  devices["bare"] = Dict{{"os", "bareos"},
                         {"type", "box"},
                         {"credentials", Dict{{"default", Dict::object()}}},
                         {"connections", connections("open /lab one/bare/0")}};
  devices["sec"] = Dict{{"os", ""},
                        {"type", "server"},
                        {"credentials", Dict{{"default", Dict{{"username", "operator"}, {"password", "pw"}}}}},
                        {"connections", connections("open /lab one/sec/0")}};
  expected["devices"] = devices;
  Dict topology = Dict::object();
  // Only eth0 has a link key, since it is the one interface of r1 that is connected.
  topology["r1"] = Dict{{"interfaces", Dict{{"Loopback0", Dict{{"type", "loopback"}}},
                                            {"eth0", Dict{{"link", l1->id()}, {"type", "ethernet"}}},
                                            {"eth1", Dict{{"type", "ethernet"}}}}}};
  // A node without interfaces still gets its topology entry, with an empty map.
  topology["bare"] = Dict{{"interfaces", Dict::object()}};
  topology["sec"] = Dict{{"interfaces", Dict::object()}};
  expected["topology"] = topology;
  EXPECT_EQ(doc, expected) << doc.dump(2);
  // Comparing the whole list also shows that exported nodes log nothing at this level.
  EXPECT_EQ(cap.messages(LogLevel::kInfo),
            (std::vector<std::string>{"Skipping node srv, as no qatra definition for linux_server",
                                      "Skipping node hid, as marked to not use for qatra hidden_device"}));
}

TEST_F(TestbedTest, EmptyTitleNamesTheTestbedByIdButNotTheCommand) {
  lab_->set_title("");
  node("b", "bare_device");
  const Dict doc = structure();
  // The name falls back to the lab's id, while the command keeps the title as it is, which leaves
  // two slashes in a row.
  EXPECT_EQ(doc["testbed"]["name"], lab_->id());
  EXPECT_EQ(doc["devices"]["b"]["connections"]["a"]["command"], "open //b/0");
}

TEST_F(TestbedTest, NodeNamedTerminalServerReplacesTheServer) {
  node("terminal_server", "bare_device");
  const Dict doc = structure();
  // Nodes and the terminal server share one map keyed by name, so the node's entry takes the place
  // of the server's and 1 device remains instead of 2.
  EXPECT_EQ(doc["devices"].size(), 1U);
  EXPECT_EQ(doc["devices"]["terminal_server"]["os"], "bareos");
}

// The same type did no harm in the first test, where it sat on a skipped node; on an exported node
// it must stop the export.
TEST_F(TestbedTest, UnknownInterfaceTypeFailsTheExport) {
  auto b = node("b", "bare_device");
  interface(b, "odd", "serial");
  try {
    structure();
    FAIL() << "no error";
  } catch (const common::KeyError& e) {
    EXPECT_EQ(e.key(), "serial");
  }
  // The function that renders the text lets the error through as well instead of returning part of
  // a document.
  EXPECT_THROW(generate_qatra_testbed(*lab_, nd_, hostport_), common::KeyError);
}

// A value counts as set by its content, not by its type: 0 and false are dropped while 3 and true
// are stored. For a dropped value no key is written at all, not even with null.
TEST(SetQatraDefinition, OnlySetValuesAreStored) {
  const std::vector<std::pair<Dict, bool>> cases = {
      {Dict(nullptr), false}, {Dict(""), false}, {Dict(0), false}, {Dict(false), false},
      {Dict::array(), false}, {Dict("x"), true},  {Dict(3), true},  {Dict(true), true}};
  for (const auto& [value, stored] : cases) {
    // Made anew for each case, so a stored attr cannot carry over into the next one.
    Dict device = Dict{{"keep", 1}};
    set_qatra_definition(value, device, "attr");
    EXPECT_EQ(device.contains("attr"), stored) << value.dump();
    if (stored) {
      EXPECT_EQ(device["attr"], value);
    }
    EXPECT_EQ(device["keep"], 1);
  }
}

// Walks the parsed YAML beside the document: same keys, and every scalar the same text (and for
// numbers the same number).
void expect_same(const YAML::Node& y, const Dict& d, const std::string& path) {
  if (d.is_object()) {
    // A failed ASSERT leaves only this call; the callers go on with the remaining keys, so one run
    // can report several differences.
    ASSERT_TRUE(y.IsMap()) << path;
    // The loop below follows the document's keys only, so an extra key in the YAML would show up
    // here alone.
    EXPECT_EQ(y.size(), d.size()) << path;
    for (auto it = d.begin(); it != d.end(); ++it) {
      ASSERT_TRUE(y[it.key()]) << path << "/" << it.key();
      expect_same(y[it.key()], it.value(), path + "/" + it.key());
    }
  } else if (d.is_string()) {
    ASSERT_TRUE(y.IsScalar()) << path;
    EXPECT_EQ(y.as<std::string>(), d.get<std::string>()) << path;
    // A text a resolver could take for a boolean, null or number must not be written plain.
    const std::string s = d.get<std::string>();
    if (s.empty() || s == "yes" || s == "null" || s == "true" || s == "1.0" || s == "007") {
      // yaml-cpp gives a quoted scalar without an explicit tag the tag "!" and a plain one "?", so
      // the quoting can still be told after parsing.
      EXPECT_EQ(y.Tag(), "!") << path << " is written plain";
    }
  } else if (d.is_number_integer()) {
    // The terminal server's port takes this branch.
    EXPECT_EQ(y.as<std::int64_t>(), d.get<std::int64_t>()) << path;
  }
}

TEST_F(TestbedTest, RenderedTextIsBlockStyleSortedAndParsesBack) {
  // The title and the labels are texts that plain YAML could read as null, booleans or numbers.
  // The title ends up as a value, the labels as keys under devices and topology.
  lab_->set_title("null");
  auto r = node("r1", "vrouter");
  auto y = node("yes", "bare_device");
  auto t = node("true", "bare_device");
  auto n = node("007", "bare_device");
  // Gets no interface, so its interfaces map is empty and has to be written as "{}", like the
  // default credentials of the bare devices.
  node("1.0", "bare_device");
  link(interface(r, "eth0"), interface(y, "eth0"));
  interface(t, "eth0");
  interface(n, "eth0");

  const std::string text = generate_qatra_testbed(*lab_, nd_, hostport_);
  // Flow style only for empty maps: every brace opens an empty "{}".
  std::size_t braces = 0, empty_maps = 0;
  // Each search starts one past the last hit, so a brace is counted once; the comparison adds 1
  // only when the closing brace follows at once.
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    ++braces;
    empty_maps += text.compare(at, 2, "{}") == 0;
  }
  EXPECT_EQ(braces, empty_maps) << text;
  EXPECT_GT(empty_maps, 0U);
  EXPECT_EQ(text.find('['), std::string::npos) << text;
  // Keys ascending at every level.
  auto at = [&](const std::string& needle) { return text.find(needle); };
  EXPECT_LT(at("devices:"), at("testbed:"));
  EXPECT_LT(at("testbed:"), at("topology:"));
  // The colon matters: the bare word also occurs earlier as the proxy of other devices. The
  // searches below start here because devices sorted before this one, such as 007 and r1, have the
  // same keys.
  const auto ts = at("terminal_server:");
  EXPECT_LT(text.find("connections:", ts), text.find("credentials:", ts));
  EXPECT_LT(text.find("credentials:", ts), text.find("os:", ts));
  EXPECT_LT(text.find("os:", ts), text.find("type:", ts));

  YAML::Node parsed = YAML::Load(text);
  // The document is generated a second time here, so the comparison relies on an unchanged lab
  // giving the same result.
  expect_same(parsed, structure(), "");
  // Top-level and device key order as written.
  std::vector<std::string> top;
  for (const auto& kv : parsed) top.push_back(kv.first.as<std::string>());
  EXPECT_EQ(top, (std::vector<std::string>{"devices", "testbed", "topology"}));
  std::vector<std::string> devices;
  for (const auto& kv : parsed["devices"]) devices.push_back(kv.first.as<std::string>());
  // Digits sort before letters, so 007 and 1.0 precede r1, and terminal_server comes before true
  // because e is less than r.
  EXPECT_EQ(devices, (std::vector<std::string>{"007", "1.0", "r1", "terminal_server", "true", "yes"}));
}

}  // namespace
}  // namespace orvek_core::controller::qatra_testbed
