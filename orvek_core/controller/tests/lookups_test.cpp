// Lookups of nodes by a host's name for them, compute host rows, and a lab's mapping edits.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

using LookupsTest = ControllerTest;
using orvek_drivers::UMS_PREFIX;

// Folds each lookup into one string, the found node's id or the error's class name, so hits and
// misses go through the same comparison. The expected results set the rule: a name without the
// prefix counts only as a whole id, while a prefixed one is stripped and the rest is taken as the
// start of an id.
TEST_F(LookupsTest, NodeByHostName) {
  auto& c = make();
  auto s = c.db_session_cls()();
  const std::string prefix(UMS_PREFIX);
  // No node yet: even the bare prefix names nothing.
  EXPECT_THROW(lab_utils::get_node_by_name(s, prefix), common::NodeNotFound);
  auto lab = build_lab(s, 2, 0);
  auto a = lab->nodes()[0];
  auto b = lab->nodes()[1];
  // A miss must hand back the name as the caller passed it: prefix plus "zzzz" comes back with the
  // prefix still on it, not as "zzzz".
  struct Case {
    const char* name;
    std::string node_name;
    std::string result;  // node id, or the error's class name, or "several"
    std::string error_arg;
  };
  // The two "%" rows matter because an SQL LIKE on unescaped input would match them: prefix plus
  // "%" would then fit both nodes of the lab instead of none.
  const Case cases[] = {
      {"plain id", a->id(), a->id(), ""},
      {"plain name that is no id", "router-1", "NodeNotFound", "router-1"},
      {"prefixed unique start", orvek_drivers::short_bridge_id(b->id()), b->id(), ""},
      {"prefixed whole id", prefix + a->id(), a->id(), ""},
      {"prefixed, no id starts so", prefix + "zzzz", "NodeNotFound", prefix + "zzzz"},
      {"prefix only", prefix, "NodeNotFound", prefix},
      {"a plain id with a wildcard is no pattern", a->id().substr(0, 8) + "%", "NodeNotFound",
       a->id().substr(0, 8) + "%"},
      {"prefixed wildcard is no pattern", prefix + "%", "NodeNotFound", prefix + "%"},
  };
  for (const Case& k : cases) {
    // Declared inside the loop so both start empty for every case. A hit leaves arg empty, which
    // is what the hit rows expect in error_arg.
    std::string got, arg;
    try {
      got = lab_utils::get_node_by_name(s, k.node_name)->id();
    } catch (const common::NodeNotFound& e) {
      got = "NodeNotFound";
      // The id in the error is optional. An absent one turns into "" here and then fails against
      // the miss rows, whose error_arg is not empty.
      arg = e.node_id().value_or("");
    }
    EXPECT_EQ(got, k.result) << k.name;
    EXPECT_EQ(arg, k.error_arg) << k.name;
  }
  // Two nodes whose ids begin alike: the short key is ambiguous and nothing is chosen.
  auto twin = models::make_with_id<models::Node>(a->id().substr(0, 12) + "ffffffff-ffff-ffffffffffff");
  twin->set_label("twin");
  twin->set_node_definition("linux_server");
  twin->set_lab(lab.get());
  // Added without a commit: the lookup below has to see the twin through the same session.
  s.add(twin);
  // The key holds just the 12 characters the twin shares with the first node, so both rows fit.
  // Taking either one would let a host-side name act on the wrong node, hence the error.
  EXPECT_THROW(lab_utils::get_node_by_name(s, prefix + a->id().substr(0, 12)), db::MultipleResultsFound);
}

// Keeps "nothing there" apart from "no such id": a lab without nodes gives an empty list and a
// node without a key gives nullopt, but an unknown lab, node or host throws.
TEST_F(LookupsTest, VncKeyIdListAndComputeRows) {
  auto& c = make();
  auto s = c.db_session_cls()();
  // Has to run before add_host below, since this is the one moment when the database holds no
  // compute host.
  EXPECT_TRUE(lab_utils::get_all_computes(s).empty());
  auto empty = c.create_lab(s, Dict{{"title", "empty"}});
  EXPECT_TRUE(lab_utils::get_node_id_list(s, empty->id()).empty());
  auto lab = build_lab(s, 2, 0);
  // Vectors are compared, so the order counts too: the ids must come in the order of the lab's
  // nodes.
  EXPECT_EQ(lab_utils::get_node_id_list(s, lab->id()),
            (std::vector<std::string>{lab->nodes()[0]->id(), lab->nodes()[1]->id()}));
  EXPECT_THROW(lab_utils::get_node_id_list(s, "no-lab"), common::LabNotFound);
  auto host = add_host(s, "compute-1");
  auto node = lab->nodes()[0];
  // Read before deploy(): a node without a deployment has no key, and that is an answer, not an
  // error.
  EXPECT_EQ(lab_utils::get_node_vnc_key(s, node->id()), std::nullopt);
  deploy(*node, host);
  // The key belongs to the deployment and not to the node, so deploy() must have run before it can
  // be set.
  node->deployment()->set_vnc_key("5f1e9c3a-0000-4000-8000-000000000001");
  EXPECT_EQ(lab_utils::get_node_vnc_key(s, node->id()), "5f1e9c3a-0000-4000-8000-000000000001");
  EXPECT_THROW(lab_utils::get_node_vnc_key(s, "no-node"), common::NodeNotFound);
  EXPECT_EQ(lab_utils::get_compute(s, host->id()), host);
  try {
    lab_utils::get_compute(s, "no-host");
    // Reached only if the lookup returned. A try block is used instead of EXPECT_THROW because the
    // fields of the error are checked below.
    ADD_FAILURE();
  } catch (const common::ComputeNotFound& e) {
    EXPECT_EQ(e.compute_id(), "no-host");
    EXPECT_EQ(e.args().size(), 1U);
  }
  // Still one row, so the failed lookup of "no-host" has not created a host on the way.
  EXPECT_EQ(lab_utils::get_all_computes(s).size(), 1U);
}

// The connector mapping edits of a lab: one table over the item kinds, the checks before any
// change, and the device name of a node.
class MappingTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    auto& c = make();
    s_ = std::make_unique<db::Session>(c.db_session_cls()());
    for (const char* dev : {"bridge0", "bridge1"}) {
      auto conn = models::make<models::ExternalConnector>();
      conn->set_device_name(dev);
      s_->add(conn);
      conns_[dev] = conn;
    }
    lab_ = c.create_lab(*s_, Dict{{"title", "t"}});
    // Detaches whatever mappings the new lab came with, so that the exact row lists in the tests
    // hold only what map() added. The loop walks a copy because set_lab(nullptr) takes the row out
    // of the lab's own collection.
    for (const auto& m : std::vector(lab_->connector_mappings().begin(), lab_->connector_mappings().end())) m->set_lab(nullptr);
  }
  // The session is dropped by hand because fixture members are destroyed only after TearDown,
  // which would be later than the base class's teardown.
  void TearDown() override {
    s_.reset();
    ControllerTest::TearDown();
  }
  // A null dev makes an unmapped row. Pass only device names seeded in SetUp: operator[] on conns_
  // answers an unknown name with a null connector, so a typo gives an unmapped row and no error.
  void map(const std::string& key, const char* dev) {
    auto m = models::make<models::ExternalConnectorMapping>();
    m->set_key(key);
    m->set_connector(dev ? conns_[dev].get() : nullptr);
    m->set_lab(lab_.get());
  }
  std::shared_ptr<models::Node> ec(const std::string& key, bool deployed) {
    // A bare row: creating it through the controller would map its key on its own.
    auto n = models::make<models::Node>();
    n->set_label("ec-" + key);
    n->set_node_definition("external_connector");
    // The configuration of a connector node is its mapping key; this is what makes a mapping row
    // count as used.
    n->set_configuration(key);
    n->set_lab(lab_.get());
    s_->add(n);
    // The host is named after the key, so deployed nodes with different keys get hosts with
    // different names.
    if (deployed) deploy(*n, add_host(*s_, "h-" + key));
    return n;
  }
  // "key=device" (or "key=-") per mapping row of the lab.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& m : lab_->connector_mappings())
      out.push_back(m->key() + "=" + m->device_name().value_or("-"));
    // Sorted so that expectations do not depend on the order of the rows. The order is by bytes,
    // capitals first: "X=bridge0" comes before "bridge0=bridge1".
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<db::Session> s_;
  std::map<std::string, std::shared_ptr<models::ExternalConnector>> conns_;
  std::shared_ptr<models::Lab> lab_;
};

// Applies one item per case to the same starting rows and compares the whole table afterwards, so
// rows the item should leave alone are checked as well.
TEST_F(MappingTest, ItemTable) {
  // Starting point of every row: A->bridge0 (unused), B->bridge0 (key of an undeployed node),
  // C->bridge1 (unused), D unmapped (unused).
  struct Case {
    const char* name;
    Dict item;
    // With false, an unknown device is accepted and stored as no device: A with bridge9 ends as
    // "A=-".
    bool raise_exc;
    std::vector<std::string> after;
  };
  // The first case shows how use protects a row: A and B both point to bridge0, but a node holds
  // B, so only A goes and B, C and D stay.
  const Case cases[] = {
      {"null key, device: unused mappings of that device go", {{"key", nullptr}, {"device_name", "bridge0"}},
       true, {"B=bridge0", "C=bridge1", "D=-"}},
      {"null key, null device: unused unmapped rows go", {{"key", nullptr}, {"device_name", nullptr}},
       true, {"A=bridge0", "B=bridge0", "C=bridge1"}},
      {"new key, device", {{"key", "E"}, {"device_name", "bridge1"}}, true,
       {"A=bridge0", "B=bridge0", "C=bridge1", "D=-", "E=bridge1"}},
      {"new key, null device: nothing", {{"key", "E"}, {"device_name", nullptr}}, true,
       {"A=bridge0", "B=bridge0", "C=bridge1", "D=-"}},
      {"mapped key re-pointed", {{"key", "A"}, {"device_name", "bridge1"}}, true,
       {"A=bridge1", "B=bridge0", "C=bridge1", "D=-"}},
      {"unused key, null device: deleted", {{"key", "A"}, {"device_name", nullptr}}, true,
       {"B=bridge0", "C=bridge1", "D=-"}},
      {"used key, null device: kept, unmapped", {{"key", "B"}, {"device_name", nullptr}}, true,
       {"A=bridge0", "B=-", "C=bridge1", "D=-"}},
      {"unknown device let through", {{"key", "A"}, {"device_name", "bridge9"}}, false,
       {"A=-", "B=bridge0", "C=bridge1", "D=-"}},
      {"unknown device, new key", {{"key", "E"}, {"device_name", "bridge9"}}, false,
       {"A=bridge0", "B=bridge0", "C=bridge1", "D=-", "E=-"}},
  };
  for (const Case& k : cases) {
    for (const auto& m : std::vector(lab_->connector_mappings().begin(), lab_->connector_mappings().end())) m->set_lab(nullptr);
    map("A", "bridge0");
    map("B", "bridge0");
    map("C", "bridge1");
    map("D", nullptr);
    // The node of the case before must go too, or the lab would gather one more holder of key B
    // with each case. Again a copy is walked while the lab's nodes are being deleted.
    for (const auto& n : std::vector(lab_->nodes().begin(), lab_->nodes().end())) s_->delete_(*n);
    // Undeployed on purpose: B then counts as used, yet the check for running nodes lets its
    // mapping change.
    ec("B", false);
    utils::update_lab_connector_mappings(*s_, *lab_, Dict::array({k.item}), k.raise_exc);
    EXPECT_EQ(rows(), k.after) << k.name;
  }
}

// Each refused list must leave the rows exactly as they were, which holds only if the whole list
// is checked before its first item is applied.
TEST_F(MappingTest, ChecksComeFirstAndInOrder) {
  map("RUN", "bridge0");
  ec("RUN", true);
  ec("RUN", false);  // one deployed node with the key is enough
  map("IDLE", "bridge0");
  // Held by an undeployed node, so IDLE passes the check for running nodes and its cases reach the
  // device and entry checks.
  ec("IDLE", false);
  struct Case {
    const char* name;
    Dict specs;
    bool raise_exc;
    std::string error;  // class name and text
  };
  // In the two-item case NEW with bridge1 is valid by itself, and the refusal comes from IDLE with
  // bridge9; a "NEW=bridge1" row afterwards would mean the items were applied one by one. The case
  // with the checks off shows that raise_exc does not excuse an item without its key.
  const Case cases[] = {
      {"key of a deployed node, even unchanged",
       Dict::array({Dict{{"key", "RUN"}, {"device_name", "bridge0"}}}), true,
       "ExternalConnectorExists: Cannot change external connector mapping RUN with running nodes"},
      {"deployed key checked before the unknown device",
       Dict::array({Dict{{"key", "RUN"}, {"device_name", "bridge9"}}}), true,
       "ExternalConnectorExists: Cannot change external connector mapping RUN with running nodes"},
      {"unknown device", Dict::array({Dict{{"key", "IDLE"}, {"device_name", "bridge9"}}}), true,
       "ExternalConnectorNotFound: bridge9"},
      {"a later item refused: the earlier one is not applied",
       Dict::array({Dict{{"key", "NEW"}, {"device_name", "bridge1"}},
                    Dict{{"key", "IDLE"}, {"device_name", "bridge9"}}}),
       true, "ExternalConnectorNotFound: bridge9"},
      {"missing key entry, checks off", Dict::array({Dict{{"device_name", "bridge0"}}}), false,
       "KeyError: 'key'"},
      {"missing device entry", Dict::array({Dict{{"key", "IDLE"}}}), true, "KeyError: 'device_name'"},
  };
  // Taken once for all cases, because no case may change a row.
  const auto before = rows();
  for (const Case& k : cases) {
    // Stays empty if nothing is thrown, and that fails against the expected text of every case.
    std::string got;
    try {
      utils::update_lab_connector_mappings(*s_, *lab_, k.specs, k.raise_exc);
    } catch (const common::Error& e) {
      got = std::string(e.name()) + ": " + e.what();
    }
    EXPECT_EQ(got, k.error) << k.name;
    EXPECT_EQ(rows(), before) << k.name;
  }
  // Without checks the deployed key is re-pointed.
  utils::update_lab_connector_mappings(
      *s_, *lab_, Dict::array({Dict{{"key", "RUN"}, {"device_name", "bridge1"}}}), false);
  EXPECT_EQ(rows(), (std::vector<std::string>{"IDLE=bridge0", "RUN=bridge1"}));
}

// A key without a row and a key whose deciding row has no device end in the same error class; the
// text names the key.
TEST_F(MappingTest, DeviceNameOfANodeTheLastMappingDecides) {
  auto node = ec("K", false);
  EXPECT_THROW(utils::get_external_connector_device_name(*node), common::InvalidExternalConnectorConfig);
  map("K", "bridge0");
  EXPECT_EQ(utils::get_external_connector_device_name(*node), "bridge0");
  // A second row for the same key. Being the later one it overrides bridge0, so the lookup that
  // has just worked now fails.
  map("K", nullptr);
  try {
    utils::get_external_connector_device_name(*node);
    ADD_FAILURE();
  } catch (const common::InvalidExternalConnectorConfig& e) {
    EXPECT_STREQ(e.what(), "Unmapped external connector key K");
  }
}

// The call matches a node's configuration against the lab's rows, may rewrite it to the key of the
// row it found, and returns true only if it had to add a row.
TEST_F(MappingTest, MappingOneConnectorNode) {
  map("X", "bridge0");
  map("bridge0", "bridge1");  // a key spelled like a device name, after the device's row
  map("C", "bridge1");
  struct Case {
    const char* name;
    std::string config;
    bool created;
    std::string key_after;
    std::string line;  // %N: the node id
  };
  // The order of the map() calls decides two cases: "bridge1" is the device of row bridge0 before
  // it is that of C, and "bridge0" is the device of X before it is a key. The cases also build on
  // each other, as the last one needs the NEW row of the one before.
  const Case cases[] = {
      {"existing key", "C", false, "C", ""},
      {"device name of a mapped row: that row's key", "bridge1", false, "bridge0",
       "External connector %N is mapped to device bridge1, using: bridge0"},
      {"the earlier row decides, by device before a later key", "bridge0", false, "X",
       "External connector %N is mapped to device bridge0, using: X"},
      {"no match: a new unmapped row", "NEW", true, "NEW", "External connector %N created new mapping NEW"},
      {"a second node with that key: nothing new", "NEW", false, "NEW", ""},
  };
  for (const Case& k : cases) {
    auto node = ec(k.config, false);
    const std::size_t rows_before = lab_->connector_mappings().size();
    // Opened after the node is made, so it holds only what the mapping call logs.
    LogCapture cap;
    EXPECT_EQ(utils::map_external_connector(*node), k.created) << k.name;
    EXPECT_EQ(node->configuration(), k.key_after) << k.name;
    EXPECT_EQ(lab_->connector_mappings().size(), rows_before + (k.created ? 1 : 0)) << k.name;
    std::string line = k.line;
    if (auto at = line.find("%N"); at != std::string::npos) line.replace(at, 2, node->id());
    // For a case without a line, the list of info messages must be empty.
    EXPECT_EQ(cap.messages(LogLevel::kInfo),
              line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
        << k.name;
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"C=bridge1", "NEW=-", "X=bridge0", "bridge0=bridge1"}));
}

// A row goes only if it exists, has no device and no other connector node holds its key. Each
// refused case breaks one of these conditions.
TEST_F(MappingTest, UnmappingAKeyOnlyWhenUnusedAndUnmapped) {
  map("MAPPED", "bridge0");
  map("SHARED", nullptr);
  map("FREE", nullptr);
  auto holder = ec("SHARED", false);
  // A second holder of SHARED, so that the key is in use by a node besides the one passed to the
  // call.
  auto other = ec("SHARED", false);
  struct Case {
    const char* name;
    std::string key;
    bool removed;
  };
  const Case cases[] = {
      {"empty key", "", false},
      {"no row", "NONE", false},
      {"a row with a device", "MAPPED", false},
      {"another connector node has the key", "SHARED", false},
      {"unused and unmapped", "FREE", true},
  };
  for (const Case& k : cases) {
    LogCapture cap;
    const auto before = rows();
    EXPECT_EQ(utils::unmap_external_connector(*holder, k.key), k.removed) << k.name;
    // A refusal is silent: the rows stay the same and nothing is logged at any level.
    if (!k.removed) {
      EXPECT_EQ(rows(), before) << k.name;
      EXPECT_TRUE(cap.records().empty()) << k.name;
    }
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"MAPPED=bridge0", "SHARED=-"}));
  (void)other;
}

}  // namespace
}  // namespace orvek_core::controller
