/*
 * Checks how port rules are worked out from a lab's nodes. The map tests add nodes to a lab
 * database, say which consoles are live and which addresses were learnt, build the rule map from
 * these and compare it with the expected text lines. Logged events count as part of the result, so
 * a rule dropped silently and one dropped with a complaint are told apart. Rule equality and the
 * decoding of the address list are tested on their own, without a database.
 */
#include "pkg/portkeep/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "pkg/portkeep/tests/lab_db.h"

namespace pkg::portkeep {
namespace {

using ::testing::UnorderedElementsAreArray;
using testing::EventLog;
using testing::LabDb;
using testing::LabNode;
using testing::NodeSpec;

const std::string kMac1 = "52:54:00:0a:00:01";
const std::string kMac2 = "52:54:00:0a:00:02";
const std::string kMac3 = "52:54:00:0a:00:03";

// The NAT bridge of these tests: 10.1.0.1/24.
NatNetworks natBridge() { return NatNetworks({{*ParseIpv4("10.1.0.1"), 24}}); }

// Builds the console directory from the nodes' own keys. A node left out of `nodes` looks stopped
// to the rule builder, which is how the tests take consoles away. Each key must parse as a UUID,
// since the result is dereferenced unchecked.
pkg::common::Consoles liveConsoles(const std::vector<LabNode>& nodes) {
  pkg::common::Consoles c;
  for (const auto& n : nodes) {
    for (const auto& k : n.console_keys) c.SerialConsoles[*pkg::kit::Uuid::Parse(k)] = {};
    // A node without a screen has an empty key, which must not reach the parser.
    if (!n.screen_key.empty()) c.VNCConsoles[*pkg::kit::Uuid::Parse(n.screen_key)] = {};
  }
  return c;
}

// One line per rule: map key, type, then the rule's own text, such as "2001 console
// Lab/r1:2001->serial0". Taking the port from the map key shows a rule filed under the wrong port,
// because the two numbers in the line would differ.
std::vector<std::string> describe(const RuleMap& m) {
  std::vector<std::string> out;
  for (const auto& [port, r] : m) {
    out.push_back(std::to_string(port) + " " + std::string(RuleTypeText(r.ruleType)) + " " + r.String());
  }
  return out;
}

// Warnings and errors by message.
std::map<std::string, int> complaints(const EventLog& events) {
  std::map<std::string, int> out;
  for (const auto& e : events.events()) {
    // Debug and info events are left out, so an empty map means that nothing was complained about.
    if (e["level"] == "warn" || e["level"] == "error") ++out[e["message"].get<std::string>()];
  }
  return out;
}

// The port range stays at the defaults of Config, and the edge cases depend on it: 7999 gets a
// rule, 1999 and 8000 do not.
Config rulesConfig(bool serial = true, bool vnc = true) {
  Config c;
  c.RunSerials = serial;
  c.RunVNCs = vnc;
  return c;
}

// Runs one pass. The database is opened anew each time, so a pass sees what the test committed
// since the last one. A failed build is recorded as a test failure and gives an empty map, so the
// caller goes on to its own checks.
RuleMap build(LabDb& lab, const Config& cfg, const pkg::common::Consoles& devices,
              const std::vector<Address>& addresses, EventLog& events, const NatNetworks& nat = natBridge()) {
  auto db = RulesDb::Open(lab.path());
  EXPECT_TRUE(db.ok()) << db.error();
  auto m = BuildRuleMap(
      {.cfg = cfg, .log = events.log(), .db = *db.value(), .devices = devices, .addresses = addresses, .nat = nat});
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? m.value() : RuleMap{};
}

// Each case gives nodes and learnt addresses, and the full set of rules and complaints expected
// from them. Both are compared whole, so a case with empty complaints also demands silence.
TEST(RuleMap, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<NodeSpec> nodes;
    std::vector<Address> addresses;
    std::vector<std::string> want;
    std::map<std::string, int> complaints;
    Config cfg = rulesConfig();
    bool live = true;  // every console and screen in the directory
  };
  const std::vector<Case> cases = {
      {"serial ports on two serial devices",
       {{.label = "r1", .tags = "serial:2001,serial:2002:1,serial:2003:12", .serials = 2, .macs = {kMac1}}},
       {},
       {"2001 console Lab/r1:2001->serial0", "2002 console Lab/r1:2002->serial1"},
       {}},
      {"three network devices give one rule and no log",
       {{.label = "r1", .tags = "serial:2010", .serials = 1, .macs = {kMac1, kMac2, kMac3}}},
       {},
       {"2010 console Lab/r1:2010->serial0"},
       {}},
      {"protocols",
       {{.label = "r1", .tags = "pat:2222:22,PAT:UDP:5353:53,Pat:Tcp:2223:23", .macs = {kMac1}}},
       {{kMac1, {"10.1.0.11"}, {}}},
       {"2222 dnat Lab/r1:tcp/2222:10.1.0.11:22", "2223 dnat Lab/r1:tcp/2223:10.1.0.11:23",
        "5353 dnat Lab/r1:udp/5353:10.1.0.11:53"},
       {}},
      {"newest learnt address",
       {{.label = "r1", .tags = "pat:2222:22", .macs = {kMac1}}},
       {{kMac1, {"10.1.0.12", "10.1.0.11"}, {}}},
       {"2222 dnat Lab/r1:tcp/2222:10.1.0.12:22"},
       {}},
      {"screen without serial devices",
       {{.label = "desk", .tags = "vnc:5901", .screen = true}},
       {},
       {"5901 vnc Lab/desk:5901->vnc"},
       {}},
      {"serial and screen switched off",
       {{.label = "r1", .tags = "serial:2001,vnc:5901", .serials = 1, .screen = true}},
       {},
       {},
       {},
       rulesConfig(false, false)},
      {"consoles and screens not live",
       {{.label = "r1", .tags = "serial:2001,vnc:5901", .serials = 1, .screen = true}},
       {},
       {},
       {},
       rulesConfig(),
       false},
      {"a tag after a blank",
       {{.label = "r1", .tags = "pat:2400:24, pat:2401:25,  serial:2402", .serials = 1, .macs = {kMac1}}},
       {{kMac1, {"10.1.0.11"}, {}}},
       {"2400 dnat Lab/r1:tcp/2400:10.1.0.11:24"},
       {}},
      {"ports outside the range",
       {{.label = "r1", .tags = "pat:1999:22,pat:8000:22,serial:1999,serial:8000,vnc:1999,pat:7999:22",
         .serials = 1, .macs = {kMac1}, .screen = true}},
       {{kMac1, {"10.1.0.11"}, {}}},
       {"7999 dnat Lab/r1:tcp/7999:10.1.0.11:22"},
       {}},
      {"overflowing and impossible ports",
       {{.label = "r1",
         .tags = "pat:2222:99999999999,pat:99999999999999999999999:22,serial:99999999999999999999,"
                 "pat:2223:0,pat:2224:65536,pat:2225:65535",
         .serials = 1, .macs = {kMac1}}},
       {{kMac1, {"10.1.0.11"}, {}}},
       {"2225 dnat Lab/r1:tcp/2225:10.1.0.11:65535"},
       {{"bad port", 3}}},
      {"a MAC without an IPv4 address, and one not learnt",
       {{.label = "r1", .tags = "pat:2222:22", .macs = {kMac1}}, {.label = "r2", .tags = "pat:2223:22", .macs = {kMac2}}},
       {{kMac1, {}, {"fe80::1"}}},
       {},
       {}},
      {"a node that is not deployed",
       {{.label = "r1", .tags = "pat:2222:22", .macs = {kMac1}, .deployed = false}},
       {{kMac1, {"10.1.0.11"}, {}}},
       {},
       {}},
      {"addresses a node may not lead to",
       {{.label = "r1", .tags = "pat:2221:22", .macs = {kMac1}},
        {.label = "r2", .tags = "pat:2222:22", .macs = {kMac2}},
        {.label = "r3", .tags = "pat:2223:22", .macs = {kMac3}}},
       {{kMac1, {"192.0.2.50"}, {}}, {kMac2, {"10.1.0.1"}, {}}, {kMac3, {"10.1.0.255"}, {}}},
       {},
       {{"refusing node address", 3}}},
      {"address texts that are not dotted IPv4",
       {{.label = "r1", .tags = "pat:2221:22", .macs = {kMac1}}, {.label = "r2", .tags = "pat:2222:22", .macs = {kMac2}}},
       {{kMac1, {"::ffff:10.1.0.9"}, {}}, {kMac2, {"10.1.0.009"}, {}}},
       {},
       {{"refusing node address", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lab and a new event log per case keep rules and complaint counts from leaking into the
    // next one.
    LabDb lab;
    std::vector<LabNode> nodes;
    for (const auto& spec : c.nodes) nodes.push_back(lab.Add(spec));
    EventLog events;
    const auto m = build(lab, c.cfg, c.live ? liveConsoles(nodes) : pkg::common::Consoles{}, c.addresses, events);
    EXPECT_THAT(describe(m), UnorderedElementsAreArray(c.want));
    EXPECT_EQ(complaints(events), c.complaints) << events.text();
    for (const auto& [port, r] : m) {
      if (r.ruleType == RuleType::kDnat) {
        // Only console and screen rules have a key to give as their id; a forward has none.
        EXPECT_EQ(r.id(), "");
        EXPECT_EQ(r.port, r.dnat.fromPort);
      }
    }
  }
}

// A console rule must point at the right device's key: "serial:2001" has no index and takes device
// 0, "serial:2002:1" takes device 1.
TEST(RuleMap, ConsoleRulesCarryTheirKeysAndRows) {
  LabDb lab;
  const auto n = lab.Add({.label = "r1", .tags = "serial:2001,serial:2002:1,vnc:5901", .serials = 2, .screen = true});
  EventLog events;
  const auto m = build(lab, rulesConfig(), liveConsoles({n}), {}, events);
  // Stops here on a wrong size, since `at` below throws for a missing port.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(2001).id(), n.console_keys[0]);
  EXPECT_EQ(m.at(2002).id(), n.console_keys[1]);
  EXPECT_EQ(m.at(5901).id(), n.screen_key);
  EXPECT_EQ(m.at(2002).db.NodeID, n.node->id());
  EXPECT_EQ(m.at(2002).db.DeviceNumber, 1);
  // The row keeps the node's whole tag string, not just the tag that made this rule.
  EXPECT_EQ(m.at(2002).db.NodeTags, "serial:2001,serial:2002:1,vnc:5901");
  // Ports outside the range are only a debug event.
  Config narrow = rulesConfig();
  // The upper bound is inclusive: with 2001 as the maximum, port 2001 stays and 2002 is dropped.
  narrow.MaxPort = 2001;
  EventLog narrow_events;
  EXPECT_THAT(describe(build(lab, narrow, liveConsoles({n}), {}, narrow_events)),
              UnorderedElementsAreArray({"2001 console Lab/r1:2001->serial0"}));
  std::vector<int> dropped;
  for (const auto& e : narrow_events.with("outside min/max")) {
    EXPECT_EQ(e["level"], "debug");
    dropped.push_back(e["port"]);
  }
  // One screen event per row: the node has a row for each of its two serial devices.
  EXPECT_THAT(dropped, ::testing::UnorderedElementsAre(2002, 5901, 5901));
}

// One tag on a node with two network devices, both with a learnt address, asks for port 2222
// twice. One rule can hold the port, so the other must be reported.
TEST(RuleMap, TwoWantedRulesForOnePortKeepTheFirstAndComplainEveryPass) {
  LabDb lab;
  lab.Add({.label = "r1", .tags = "pat:2222:22", .macs = {kMac1, kMac2}});
  const std::vector<Address> addresses = {{kMac1, {"10.1.0.11"}, {}}, {kMac2, {"10.1.0.12"}, {}}};
  std::string winner;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    // A log per pass, so the count of one below shows that the complaint is repeated in every pass
    // and not just made once.
    EventLog events;
    const auto m = build(lab, rulesConfig(), {}, addresses, events);
    ASSERT_EQ(m.size(), 1u);
    const auto in_use = events.with("already in use");
    ASSERT_EQ(in_use.size(), 1u) << events.text();
    EXPECT_EQ(in_use[0]["level"], "error");
    // The rule of the row that came first stays.
    EXPECT_EQ(in_use[0]["old"], m.at(2222).String());
    const std::string other = m.at(2222).dnat.ipv4Address == "10.1.0.11" ? "Lab/r1:tcp/2222:10.1.0.12:22"
                                                                           : "Lab/r1:tcp/2222:10.1.0.11:22";
    EXPECT_EQ(in_use[0]["new"], other);
    // The same one every pass: a winner that changed from pass to pass would move the forward
    // back and forth between the two addresses.
    if (pass == 0) winner = m.at(2222).dnat.ipv4Address;
    EXPECT_EQ(m.at(2222).dnat.ipv4Address, winner);
  }
}

// Four passes over one lab, each after a change in the nodes, the directory or the addresses. They
// share one event log, so the last check covers them all.
TEST(RuleMap, LaterPassesFollowTheNodes) {
  LabDb lab;
  const auto r1 = lab.Add({.label = "r1", .tags = "serial:2001,vnc:5901,pat:2222:22", .serials = 1,
                           .macs = {kMac1}, .screen = true});
  const auto r2 = lab.Add({.label = "r2", .tags = "pat:2223:22", .macs = {kMac2}});
  std::vector<Address> addresses = {{kMac1, {"10.1.0.11"}, {}}, {kMac2, {"10.1.0.12"}, {}}};
  EventLog events;
  const auto first = build(lab, rulesConfig(), liveConsoles({r1, r2}), addresses, events);
  ASSERT_THAT(describe(first), UnorderedElementsAreArray({"2001 console Lab/r1:2001->serial0", "5901 vnc Lab/r1:5901->vnc",
                                                          "2222 dnat Lab/r1:tcp/2222:10.1.0.11:22",
                                                          "2223 dnat Lab/r2:tcp/2223:10.1.0.12:22"}));

  // Renaming the lab changes the text forms but no rule.
  {
    // The change must be committed before the next build, which reads through a database handle of
    // its own.
    auto s = lab.session();
    lab.lab()->set_title("Renamed");
    s.commit();
  }
  const auto renamed = build(lab, rulesConfig(), liveConsoles({r1, r2}), addresses, events);
  ASSERT_EQ(renamed.size(), first.size());
  for (const auto& [port, rule] : first) {
    EXPECT_TRUE(renamed.at(port).equal(rule)) << port;
    EXPECT_EQ(renamed.at(port).db.LabTitle, "Renamed");
  }

  // r1 stopped: its console and screen leave the directory; r2's MAC is forgotten.
  const auto stopped = build(lab, rulesConfig(), liveConsoles({r2}), {{kMac1, {"10.1.0.11"}, {}}}, events);
  // The forward of r1 outlives its console, because it depends on the learnt address and not on
  // the directory.
  EXPECT_THAT(describe(stopped), UnorderedElementsAreArray({"2222 dnat Renamed/r1:tcp/2222:10.1.0.11:22"}));

  // A new learnt address replaces the rule: same port, a rule that is no longer equal.
  const auto moved = build(lab, rulesConfig(), {}, {{kMac1, {"10.1.0.21", "10.1.0.11"}, {}}}, events);
  ASSERT_EQ(moved.count(2222), 1u);
  EXPECT_EQ(moved.at(2222).dnat.ipv4Address, "10.1.0.21");
  EXPECT_FALSE(moved.at(2222).equal(stopped.at(2222)));
  EXPECT_EQ(complaints(events), (std::map<std::string, int>{}));
}

// Pins down what `equal` compares. Each case changes one thing in a fresh copy of `a`: descriptive
// fields may differ, while the type and the parts of the translation may not.
TEST(RuleMap, RuleIdentity) {
  Rule a;
  a.ruleType = RuleType::kDnat;
  a.port = 2222;
  a.dnat = {Protocol::kTCP, 2222, 22, "10.1.0.11"};
  a.db = {.LabTitle = "Lab", .NodeID = "n1", .NodeLabel = "r1", .NodeTags = "pat:2222:22"};
  struct Case {
    std::string name;
    std::function<void(Rule&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"labels, ids, tags", [](Rule& r) { r.db = {.LabTitle = "X", .NodeID = "n2", .NodeLabel = "y", .NodeTags = "z"}; }, true},
      {"protocol", [](Rule& r) { r.dnat.proto = Protocol::kUDP; }, false},
      {"inner port", [](Rule& r) { r.dnat.toPort = 23; }, false},
      {"address", [](Rule& r) { r.dnat.ipv4Address = "10.1.0.12"; }, false},
      {"type", [](Rule& r) { r.ruleType = RuleType::kVNC; }, false},
  };
  for (const auto& c : cases) {
    Rule b = a;
    c.change(b);
    EXPECT_EQ(a.equal(b), c.equal) << c.name;
  }
  Rule con = a;
  con.ruleType = RuleType::kConsole;
  con.db.ConsoleKey = "k1";
  con.db.DeviceNumber = 1;
  Rule con2 = con;
  // For console rules the key decides: another device number and an emptied translation still
  // leave the two equal, and a different key does not.
  con2.db.DeviceNumber = 3;
  con2.dnat = {};
  EXPECT_TRUE(con.equal(con2));
  con2.db.ConsoleKey = "k2";
  EXPECT_FALSE(con.equal(con2));
  // The text is built from the rule's port and device number; the translation left over from `a`
  // does not show.
  EXPECT_EQ(con.String(), "Lab/r1:2222->serial1");
  EXPECT_EQ(con.id(), "k1");
}

// MAC addresses come out in lower case with colons, whichever notation they arrive in, so that
// they can be matched as text. A null "ip4" reads as an empty list, and unknown fields are
// ignored.
TEST(AddressList, Decoding) {
  auto ok = DecodeAddresses(
      R"([{"mac":"52-54-00-AB-CD-EF","lease_left":0,"last_seen":3,"ip4":["10.1.0.11"],"ip6":[]},)"
      R"({"mac":"5254.00ab.cd01","ip4":null,"ip6":["fe80::1"],"other":1}])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok.value()[0].MACaddress, "52:54:00:ab:cd:ef");
  EXPECT_EQ(ok.value()[0].IP4, std::vector<std::string>{"10.1.0.11"});
  EXPECT_EQ(ok.value()[1].MACaddress, "52:54:00:ab:cd:01");
  EXPECT_TRUE(ok.value()[1].IP4.empty());
  EXPECT_TRUE(DecodeAddresses("[]").ok());
  // One bad entry fails the whole list. An empty text is an error although "[]" is not, and "ip4"
  // may be null but not a bare string or a list holding a number.
  for (const std::string bad : {"", "{}", "[1]", R"([{"ip4":[]}])", R"([{"mac":"zz:zz"}])",
                                R"([{"mac":"52:54:00:ab:cd:ef","ip4":"10.1.0.1"}])",
                                R"([{"mac":"52:54:00:ab:cd:ef","ip4":[7]}])", "[{\"mac\":"}) {
    EXPECT_FALSE(DecodeAddresses(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pkg::portkeep
