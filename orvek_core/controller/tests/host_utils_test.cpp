// What the controller reads from its hosts: leftovers of a reconciliation, fabric links,
// console keys, learnt addresses, the secrets files; and the node label check.
#include <gtest/gtest.h>

#include <fstream>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

using HostUtilsTest = ControllerTest;

// The sets hold their ids sorted, so {"n2", "n1"} is reported as ['n1', 'n2'] whatever the order
// they were given in. An empty set gives no warning, and two non-empty ones give one warning each.
TEST_F(HostUtilsTest, ConsistencyLeftoversAreWarnedMissingFirst) {
  FakeLldAccessor host(io_.get_executor(), "h1");
  struct Case {
    std::set<std::string> missing, orphaned;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"n2", "n1"}, {}, {"Missing nodes from compute host h1: ['n1', 'n2']"}},
      {{}, {"vm1"}, {"Orphaned nodes on compute host h1: ['vm1']"}},
      {{"n1"}, {"vm1"},
       {"Missing nodes from compute host h1: ['n1']", "Orphaned nodes on compute host h1: ['vm1']"}},
  };
  for (const Case& k : cases) {
    host.consistency = {k.missing, k.orphaned};
    // Made anew for each case, so the exact comparison below sees only the warnings of this call.
    LogCapture cap;
    // Addresses are compared, not contents: the call hands back the host's own record, which is
    // valid only as long as the host is.
    EXPECT_EQ(&utils::format_consistency_result(host), &host.consistency);
    EXPECT_EQ(cap.messages(LogLevel::kWarning), k.warnings);
  }
}

// An end's nested "driver" becomes a flat "left_driver" or "right_driver"; its "config" and the
// link's "created" and "stats" are left out.
TEST_F(HostUtilsTest, FabricDiagnosticsKeepFiveKeysInOrder) {
  EXPECT_EQ(utils::extract_fabric_diagnostics(Dict::array()), Dict::array());
  Dict links = Dict::parse(R"([
    {"id": "l1", "name": "a-b", "left": {"driver": "udp", "config": {}}, "right": {"driver": "tap"},
     "running": true, "created": "x", "stats": {}},
    {"id": "l2", "name": "c-d", "left": {"driver": "unixgram"}, "right": {"driver": "udp"},
     "running": false}])");
  // Compared as dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(utils::extract_fabric_diagnostics(links).dump(),
            R"([{"id":"l1","name":"a-b","left_driver":"udp","right_driver":"tap","running":true},)"
            R"({"id":"l2","name":"c-d","left_driver":"unixgram","right_driver":"udp","running":false}])");
  // The first link is still complete, yet one end without a driver fails the whole call: no
  // partial list comes back.
  links[1]["right"].erase("driver");
  EXPECT_THROW(utils::extract_fabric_diagnostics(links), common::KeyError);
}

TEST_F(HostUtilsTest, ConsoleKeyOfASerialLine) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 0);
  auto node = lab->nodes()[0];
  const std::string prefix = lab->id() + "/" + node->id() + " port ";
  // Turns both outcomes into one string, so a key and a refusal are checked alike; the error text
  // must be exactly lab id, node id and line number.
  auto text = [&](std::int64_t line) {
    try {
      return utils::get_node_console_key(*node, line);
    } catch (const common::InvalidSerialDeviceNumber& e) {
      return std::string("error: ") + e.what();
    }
  };
  EXPECT_EQ(text(0), "error: " + prefix + "0");  // not deployed
  deploy(*node, add_host(s, "compute-1"));
  // Number 1 appears twice with different keys and number 3 has none, while number 2 is left out:
  // a duplicate, a keyless line and an unknown line in one deployment.
  for (auto [number, key] : std::vector<std::pair<int, const char*>>{
           {0, "key-0"}, {1, "key-1"}, {1, "key-1-later"}, {3, nullptr}}) {
    auto dev = models::make<models::SerialDevice>();
    dev->set_device_number(number);
    if (key) dev->set_console_key(std::string(key));
    // Ties the device to the deployment, where the lookup finds it. The loop's order decides which
    // of the two devices numbered 1 comes first.
    dev->set_node_deployment(node->deployment());
  }
  EXPECT_EQ(text(1), "key-1");  // the first device with the number
  EXPECT_EQ(text(0), "key-0");
  EXPECT_EQ(text(2), "error: " + prefix + "2");
  EXPECT_EQ(text(3), "error: " + prefix + "3");  // a line without a key gives none
}

// Labels are compared exactly: "N0" and "n0 " are both free beside "n0". An empty or absent label
// is refused although no node carries it.
TEST_F(HostUtilsTest, NodeLabelCheck) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 2, 0);  // labels n0, n1
  struct Case {
    std::optional<std::string> label;
    bool refused;
  };
  for (const Case& k : {Case{"n0", true}, Case{"N0", false}, Case{"n0 ", false}, Case{"n2", false},
                        Case{"", true}, Case{std::nullopt, true}}) {
    bool refused = false;
    try {
      lab_utils::check_node_label_unique(lab->nodes(), k.label);
    } catch (const common::NodeLabelInUse& e) {
      refused = true;
      // The exception carries the label as it was passed, an absent one included.
      EXPECT_EQ(e.label(), k.label);
    }
    EXPECT_EQ(refused, k.refused) << k.label.value_or("(none)");
  }
  // With no nodes there is nothing to clash with, so this refusal comes from the empty label
  // alone.
  EXPECT_THROW(lab_utils::check_node_label_unique({}, ""), common::NodeLabelInUse);
}

// The bridges are listed first, then each is asked for its addresses and the answers are merged by
// MAC address. An answer may be an object or a list of [MAC, record] pairs; any other shape ends
// the call with an error.
TEST_F(HostUtilsTest, SnoopedBridgesMerge) {
  struct Case {
    const char* name;
    std::vector<std::string> bridges;
    std::vector<Dict> answers;
    Dict merged;  // null: LLDError expected
    std::size_t warnings;
  };
  const Dict rec_a{{"ip4", {"192.0.2.5"}}, {"ip6", Dict::array()}};
  // Has no "ip6", unlike the record above, so the case where both bridges know one MAC shows that
  // the later record replaces the earlier one whole: the "ip6" of the first does not survive.
  const Dict rec_b{{"ip4", {"192.0.2.6"}}};
  const Case cases[] = {
      {"no bridge: no address request", {}, {}, Dict::object(), 0},
      {"later bridge wins, upper case folded", {"br0", "br1"},
       {Dict{{"0a:1b:2c:00:00:01", rec_a}}, Dict{{"0A:1B:2C:00:00:01", rec_b}}},
       Dict{{"0a:1b:2c:00:00:01", rec_b}}, 0},
      {"pairs form", {"br0"}, {Dict::array({Dict::array({"0a:1b:2c:00:00:02", rec_a})})},
       Dict{{"0a:1b:2c:00:00:02", rec_a}}, 0},
      {"a key that is no MAC is dropped", {"br0"},
       {Dict{{"not-a-mac", rec_a}, {"0a:1b:2c:00:00:03", rec_b}}},
       Dict{{"0a:1b:2c:00:00:03", rec_b}}, 1},
      {"an answer of another shape", {"br0"}, {Dict("oops")}, nullptr, 0},
      {"pairs of another shape", {"br0"}, {Dict::array({Dict::array({1, 2, 3})})}, nullptr, 0},
  };
  for (const Case& k : cases) {
    // A new host for each case, so neither scripted answers nor counted calls carry over to the
    // next.
    auto host = std::make_shared<FakeLldAccessor>(io_.get_executor(), "connector");
    Dict list = Dict::array();
    for (const auto& b : k.bridges) list.push_back(b);
    host->script().push_result("list_snooped_connectors", list);
    // Queued in the order of the bridges, so the first answer belongs to br0 and the second to
    // br1.
    for (const auto& a : k.answers) host->script().push_result("get_layer3_addresses", a);
    LogCapture cap;
    Dict merged;
    std::string error;
    run([&]() -> Awaitable<void> {
      try {
        merged = co_await utils::get_snooped_bridges(host);
      } catch (const common::LLDError& e) {
        error = e.what();
      }
    });
    if (k.merged.is_null()) {
      // Where the text first says "bridge" it must go on with the name, and the next check makes
      // sure that the name is there at all.
      EXPECT_EQ(error.find("bridge br0"), error.find("bridge")) << k.name;
      EXPECT_NE(error.find("br0"), std::string::npos) << k.name;
      // The host's malformed answer is not repeated in the error.
      EXPECT_EQ(error.find("oops"), std::string::npos) << k.name;
      continue;
    }
    EXPECT_EQ(merged, k.merged) << k.name;
    EXPECT_EQ(host->script().calls_of("get_layer3_addresses").size(), k.bridges.size()) << k.name;
    EXPECT_EQ(cap.messages(LogLevel::kWarning).size(), k.warnings) << k.name;
    std::size_t debug_lines = 0;
    // A match at position 0 is a prefix test, and each hit adds one. A bridge gets its line even
    // when a key of its answer was dropped.
    for (const auto& m : cap.messages(LogLevel::kDebug)) debug_lines += m.rfind("Response for bridge ", 0) == 0;
    EXPECT_EQ(debug_lines, k.bridges.size()) << k.name;
  }
}

// The result is keyed by MAC address, so of two interfaces sharing one only the later stays: eth4
// takes the place of eth0.
TEST_F(HostUtilsTest, NodeLayer3Addresses) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 2, 0);
  auto node = lab->nodes()[0];
  for (int k = 0; k < 5; ++k)
    c._create_interface(s, *lab, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
  deploy(*node, add_host(s, "compute-1"));
  // eth0 learnt, eth1 unknown MAC, eth2 no MAC, eth3 no deployment record, eth4 shares eth0's MAC.
  const std::vector<std::optional<std::string>> macs = {"0a:1b:2c:00:00:01", "0a:1b:2c:00:00:02",
                                                        std::nullopt, "skip", "0a:1b:2c:00:00:01"};
  const auto ifaces = node->physical_interfaces();
  for (std::size_t k = 0; k < ifaces.size(); ++k) {
    // Leaves eth3 without a device row, which is warned about. A device row without a MAC, as for
    // eth2, is passed over silently.
    if (k == 3) continue;
    auto dev = models::make<models::NetworkDevice>();
    dev->set_interface(ifaces[k].get());
    dev->set_node_deployment(node->deployment());
    dev->set_mac_address(macs[k]);
  }
  // The record lacks "ip6" and has an extra "mac": the result fills in an empty "ip6" list and
  // does not take "mac" over.
  const Dict snooped{{"0a:1b:2c:00:00:01", {{"ip4", {"192.0.2.5"}}, {"mac", "x"}}}};
  LogCapture cap;
  Dict got = utils::get_node_layer3_addresses(*node, snooped);
  Dict expected = Dict::parse(R"({"name": "n0", "interfaces": {
      "0a:1b:2c:00:00:01": {"id": "I4", "label": "eth4", "ip4": ["192.0.2.5"], "ip6": []},
      "0a:1b:2c:00:00:02": {"id": "I1", "label": "eth1", "ip4": [], "ip6": []}}})");
  // Ids are given out when the interfaces are created, so the expected text is completed with the
  // real ones here.
  expected["interfaces"]["0a:1b:2c:00:00:01"]["id"] = ifaces[4]->id();
  expected["interfaces"]["0a:1b:2c:00:00:02"]["id"] = ifaces[1]->id();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(cap.messages(LogLevel::kWarning),
            std::vector<std::string>{"Interface " + ifaces[3]->id() + " of node " + node->id() +
                                     " has no deployment record, skipping its addresses"});
  // A node without interfaces and without a deployment still gives its name and an empty object,
  // not an error.
  EXPECT_EQ(utils::get_node_layer3_addresses(*lab->nodes()[1], snooped),
            (Dict{{"name", "n1"}, {"interfaces", Dict::object()}}));
}

TEST_F(HostUtilsTest, SecretsFilesAndUserPools) {
  const fs::path base = path_.string() + ".base";
  fs::remove_all(base);
  common::Settings settings = common::settings();
  // The settings are shared by the whole process, so the earlier ones are kept and put back once
  // the files have been read.
  const common::Settings saved = settings;
  settings.base_dir = base;
  common::set_settings(settings);
  // Creates the directory on first use, which lets the first read below meet none, and replaces
  // whatever the file held before.
  auto write = [&](const char* name, const std::string& text) {
    fs::create_directories(base / "secrets");
    std::ofstream(base / "secrets" / name, std::ios::binary) << text;
  };
  LogCapture cap;
  EXPECT_EQ(utils::get_compute_secret(), std::nullopt);  // no secrets directory
  // The line end is trimmed and the space inside stays; a file of nothing but white space counts
  // as no secret.
  write("compute_secret", "s3cret value\n");
  EXPECT_EQ(utils::get_compute_secret(), "s3cret value");
  write("compute_secret", " \n\t\n");
  EXPECT_EQ(utils::get_compute_secret(), std::nullopt);
  write("ssh_admin_key.pub", "ssh-ed25519 AAAAC3Nza admin@controller\n");
  EXPECT_EQ(utils::get_compute_ssh_pubkey(), "ssh-ed25519 AAAAC3Nza admin@controller");
  fs::remove(base / "secrets" / "ssh_admin_key.pub");
  // A directory in place of the key file also reads as no key.
  fs::create_directory(base / "secrets" / "ssh_admin_key.pub");
  EXPECT_EQ(utils::get_compute_ssh_pubkey(), std::nullopt);
  // Absent, blank and unreadable files all pass without a log record.
  EXPECT_TRUE(cap.records().empty());
  // One byte over the limit: the file is not cut short but gives no secret, and it is logged once.
  write("compute_secret", std::string(utils::kMaxSecretFileBytes + 1, 'x'));
  EXPECT_EQ(utils::get_compute_secret(), std::nullopt);
  ASSERT_EQ(cap.records().size(), 1U);
  // The log record must not show any of the file's content.
  EXPECT_EQ(cap.records()[0].message.find("xxx"), std::string::npos);
  common::set_settings(saved);
  fs::remove_all(base);

  auto& c = make();
  auto s = c.db_session_cls()();
  auto pool = models::make<models::ResourcePool>();
  pool->set_label("pool");
  s.add(pool);
  auto with = models::make<models::BuiltinUser>();
  with->set_resource_pool(pool.get());
  auto without = models::make<models::BuiltinUser>();
  s.add(with);
  s.add(without);
  // The very same object is expected, not an equal one: the lookup goes through the session that
  // the pool was added to.
  EXPECT_EQ(utils::get_resource_pool_for_user(s, with->id()), pool.get());
  EXPECT_EQ(utils::get_resource_pool_for_user(s, without->id()), nullptr);
  // An unknown user gives null, just as a user without a pool does, so a caller can't tell the two
  // apart.
  EXPECT_EQ(utils::get_resource_pool_for_user(s, "no-user"), nullptr);
}

}  // namespace
}  // namespace orvek_core::controller
