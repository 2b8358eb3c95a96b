// The host-device drivers (ethernet, rawsocket, tap) on veth pairs and bridges of a namespace
// the test makes and enters: the port contract, the TAP's names and stages, and frames between
// two node namespaces across running links.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/api.h"
#include "pkg/fabric/ethernet_port.h"
#include "pkg/fabric/raw_port.h"
#include "pkg/fabric/sixoff.h"
#include "pkg/fabric/tap_port.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tests::support;

// Stands in for sixoff: records the names and, for the names sixoff takes, sets the flag
// itself, as sixoff would.
class RecordingSysctl : public SysctlHelper {
 public:
  void start() override { on = true; }
  void stop() override { on = false; }
  bool enabled() const override { return on; }
  // The name is recorded before the acceptance check, so a name that SixoffNameAccepted refuses
  // still shows up in names; KernelChosenNameIsSentAndShown depends on that.
  void disableIPv6(const std::string& name) override {
    names.push_back(name);
    // /proc/sys/net shows the network namespace of the calling thread, so this sets the flag on
    // the test namespace's device, not the machine's. If the entry can't be opened the stream just
    // fails silently, and nothing reports it here.
    if (on && SixoffNameAccepted(name)) std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
  }
  // Starts out true, so the helper counts as enabled without a call to start().
  bool on = true;
  std::vector<std::string> names;
};

json PortDoc(const std::string& driver, json config) { return {{"driver", driver}, {"config", std::move(config)}}; }
json Eth(const std::string& dev, const std::string& mac = "") {
  return PortDoc("ethernet", {{"device", dev}, {"macaddress", mac}});
}
json Raw(const std::string& dev) { return PortDoc("rawsocket", {{"device", dev}, {"macaddress", ""}}); }
// An empty name asks for one generated from the link id; the name that results can be read back
// from the link document after a start.
json TapDoc(const std::string& name, const std::string& bridge) {
  return PortDoc("tap", {{"name", name}, {"bridge", bridge}});
}

bool DeviceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

class HostPortsTest : public ::testing::Test {
 protected:
  // The order matters: the namespace is entered first so that the veth pair and the bridge are
  // made inside it. A failed ASSERT or a skip only leaves SetUp, so later members can still be
  // null when TearDown runs.
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("host-device ports need a network namespace of the test's own");
    // The process id keeps the namespace names of test binaries running side by side apart.
    const std::string pid = std::to_string(::getpid());
    host_ = std::make_unique<ts::TestNetns>("fbhost" + pid);
    ASSERT_TRUE(host_->ok());
    // No host traffic of its own on the test's devices: idle reads stay idle.
    ASSERT_TRUE(ts::Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    // Devices are made after the sysctl because a new device takes its IPv6 setting from the
    // namespace's default at creation.
    veth_ = std::make_unique<ts::Veth>("ve0", "", "ve1", "");
    ASSERT_TRUE(veth_->ok());
    br_ = std::make_unique<ts::Bridge>("br0");
    ASSERT_TRUE(br_->ok());
    fabric_ = testing::MakeFabric(false);
    ASSERT_TRUE(fabric_);
    auto sh = std::make_unique<RecordingSysctl>();
    // The fabric takes ownership of the helper in the next step; this plain pointer is kept to
    // inspect the recorded names and is valid only while the fabric holds the helper.
    sysctl_ = sh.get();
    fabric_->setSysctlHelper(std::move(sh));
  }
  void TearDown() override {
    // The fabric goes first and explicitly, so that its links and ports are closed while their
    // devices and the namespace still exist. The null check covers a SetUp that was skipped or
    // failed early.
    if (fabric_) fabric_->Exit();
    fabric_.reset();
  }

  // Builds a port handler that belongs to no link, so a test can drive validate, setup and close
  // itself. The caller owns the port through the result.
  PortResult make(const json& doc) {
    PortDocument d;
    d.driver = doc["driver"];
    for (auto& [k, v] : doc["config"].items()) d.config[k] = v;
    return fabric_->getPortHandler(d, "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
  }
  // Creates a link (optionally with its id) and answers its id, or "" with the reply's text.
  std::string create(json left, json right, const std::string& id = "", std::string* text = nullptr) {
    json doc = {{"name", "h"}, {"left", std::move(left)}, {"right", std::move(right)}};
    // The id is left out of the document when empty, which lets the fabric choose one; tests that
    // check generated TAP names pass a fixed id instead.
    if (!id.empty()) doc["id"] = id;
    Reply r = CreateLink(*fabric_, doc.dump());
    if (r.status != 201) {
      if (text) *text = r.body ? (*r.body)["text"].get<std::string>() : "";
      return "";
    }
    return (*r.body)["id"];
  }
  Reply start(const std::string& id) { return StartLink(*fabric_, id); }
  // Goes through text to turn the reply's body into a plain json value that the caller owns. It
  // reads the body unchecked, so the id must be that of an existing link.
  json linkJson(const std::string& id) { return json::parse(GetLink(*fabric_, id).body->dump()); }

  // Members are destroyed in reverse order of declaration: the bridge and the veth pair go before
  // the namespace that holds them. Keep host_ first.
  std::unique_ptr<ts::TestNetns> host_;
  std::unique_ptr<ts::Veth> veth_;
  std::unique_ptr<ts::Bridge> br_;
  std::unique_ptr<Fabric> fabric_;
  RecordingSysctl* sysctl_ = nullptr;
};

TEST_F(HostPortsTest, ValidateMessages) {
  struct Case {
    json doc;
    Error want;
  };
  const std::vector<Case> cases = {
      {Eth(""), "device name can't be empty"},
      {Eth("ve0"), std::nullopt},
      {Eth("ve0", "02:00:00:00:00:0a"), std::nullopt},
      {Eth("ve0", "02-00-00-00-00-0A"), std::nullopt},
      {Eth("ve0", "00:11:22:33:44:55 or ip"), "invalid MAC address"},
      {Eth("ve0", "00:11:22:33:44:5"), "invalid MAC address"},
      {Eth("ve0", "00:11-22:33:44:55"), "invalid MAC address"},
      {Eth("ve0", "0g:11:22:33:44:55"), "invalid MAC address"},
      {Eth("nosuchdev"), std::nullopt},  // known only at setup
      {Raw(""), "device name can't be empty"},
      {Raw("nosuchdev"), std::nullopt},
      {TapDoc("", ""), "device name can't be empty"},
      {TapDoc("", "nosuchbr"), "bridge does not exist"},
      {TapDoc("", "ve0"), "bridge does not exist"},  // a device, but no bridge
      {TapDoc("", "br0"), std::nullopt},
  };
  for (const auto& c : cases) {
    // A handler is expected even for documents that validate() refuses: making a port and judging
    // its configuration are separate steps. An Error without a value means the configuration is
    // accepted.
    PortResult r = make(c.doc);
    ASSERT_TRUE(r.port) << c.doc.dump();
    EXPECT_EQ(r.port->validate(), c.want) << c.doc.dump();
  }
  // The same message refuses the link document.
  std::string text;
  EXPECT_EQ(create(Eth("ve0", "00:11:22:33:44:55 or ip"), Eth("ve1"), "", &text), "");
  EXPECT_EQ(text, "Invalid JSON invalid MAC address");
}

TEST_F(HostPortsTest, RegisterKeysPerDriver) {
  std::string text;
  // ethernet: the device is the key, on one link's two sides as across links.
  EXPECT_EQ(create(Eth("ve0"), Eth("ve0"), "", &text), "");
  EXPECT_NE(text.find("Link data not unique"), std::string::npos) << text;
  // This also shows that the refused link above left no key behind: ve0 was named by it and is
  // free here.
  std::string first = create(Eth("ve0"), Eth("ve1"));
  ASSERT_FALSE(first.empty());
  // The clash comes from the left side, since the first link holds ve1. The rawsocket port on the
  // right has no key to clash with.
  EXPECT_EQ(create(Eth("ve1"), Raw("ve1"), "", &text), "");
  EXPECT_NE(text.find("Link data not unique"), std::string::npos) << text;
  ASSERT_EQ(DeleteLink(*fabric_, first).status, 204);
  // Works only if the delete released both keys. This link stays, so the rawsocket links below are
  // created while ve0 and ve1 are taken by ethernet ports.
  EXPECT_FALSE(create(Eth("ve0"), Eth("ve1")).empty());
  // rawsocket: no key at all.
  EXPECT_FALSE(create(Raw("ve0"), Raw("ve0")).empty());
  EXPECT_FALSE(create(Raw("ve0"), Raw("ve1")).empty());
  // tap: keyed by its configured name, never a clash.
  EXPECT_FALSE(create(TapDoc("tpx", "br0"), TapDoc("tpx", "br0")).empty());
  // The key set is driven directly here. Registering tpy twice leaves one entry and no error, and
  // a single unregister empties the set, so it does not count its holders.
  InUse set;
  auto tap = make(TapDoc("tpy", "br0"));
  EXPECT_FALSE(tap.port->registerKey(set));
  EXPECT_FALSE(tap.port->registerKey(set));
  EXPECT_EQ(set, (InUse{"tpy"}));
  tap.port->unregisterKey(set);
  EXPECT_TRUE(set.empty());
  // Without a configured name there is nothing to register, so two unnamed TAPs can't meet in the
  // set.
  auto unnamed = make(TapDoc("", "br0"));
  EXPECT_FALSE(unnamed.port->registerKey(set));
  EXPECT_TRUE(set.empty());
}

TEST_F(HostPortsTest, NotSetUpBeforeSetupAndAfterCloseAndCloseTwice) {
  for (const json& doc : {Eth("ve0"), Raw("ve0"), TapDoc("", "br0")}) {
    PortResult r = make(doc);
    ASSERT_TRUE(r.port);
    PortHandler& p = *r.port;
    std::uint8_t buf[64] = {};
    // Runs the same checks before setup and after close, as both states must look alike to a
    // caller: zero bytes, the not-set-up error and no descriptor to poll.
    auto check = [&](const char* when) {
      ReadResult rr = p.readPacket(buf);
      WriteResult wr = p.writePacket(buf);
      EXPECT_EQ(rr.n, 0u) << doc.dump() << when;
      EXPECT_EQ(rr.err, kPortNotSetUp) << doc.dump() << when;
      EXPECT_EQ(wr.n, 0u) << doc.dump() << when;
      EXPECT_EQ(wr.err, kPortNotSetUp) << doc.dump() << when;
      EXPECT_EQ(p.pollFd(), -1) << doc.dump() << when;
    };
    check(" before setup");
    p.close();  // never set up
    // The setup argument is the link id with the dash at index 8 replaced by a side letter, here l
    // for left.
    ASSERT_EQ(p.setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8"), std::nullopt) << doc.dump();
    EXPECT_GE(p.pollFd(), 0);
    p.close();
    p.close();
    check(" after close");
  }
}

TEST_F(HostPortsTest, SetupFailureTexts) {
  pkg::kit::log::Capture cap;
  struct Case {
    json doc;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {Eth("nosuchdev"), "set pcap active: "},
      // validate refuses it; setup called regardless still fails cleanly at the filter.
      {Eth("ve0", "zz:zz"), "set pcap ether src filter: "},
      {Raw("nosuchdev"), "failed to open interface nosuchdev, "},
      // A device of that name that is no TAP.
      {TapDoc("ve0", "br0"), "tap creation: "},
  };
  for (const auto& c : cases) {
    // Each case must find its own log line; without the clear, a line from an earlier case could
    // satisfy the check.
    cap.clear();
    PortResult r = make(c.doc);
    ASSERT_TRUE(r.port);
    Error err = r.port->setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(err) << c.doc.dump();
    // rfind with position 0 matches only at the start, so this checks that the error begins with
    // the common prefix. The specific cause must follow in the error and also appear in the log.
    EXPECT_EQ(err->rfind(kPortSetupFailed, 0), 0u) << *err;
    EXPECT_NE(err->find(c.logged), std::string::npos) << *err;
    EXPECT_TRUE(cap.contains(c.logged)) << c.doc.dump();
    EXPECT_EQ(r.port->pollFd(), -1);
    r.port->close();
  }
  // The device the failed TAP creation named is left alone by close.
  EXPECT_TRUE(DeviceExists("ve0"));
}

TEST_F(HostPortsTest, IdleReadsAnswerNothingAfterTheirWait) {
  struct Case {
    json doc;
    std::chrono::milliseconds low, high;
  };
  // The lower bounds show that a read really waits instead of returning at once; the upper bounds
  // leave room for a slow machine. The ethernet port's wait is far shorter than the two others.
  const std::vector<Case> cases = {
      {Eth("ve0"), 8ms, 500ms},
      {Raw("ve1"), 1900ms, 3000ms},
      {TapDoc("", "br0"), 1900ms, 3000ms},
  };
  for (const auto& c : cases) {
    PortResult r = make(c.doc);
    ASSERT_EQ(r.port->setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8"), std::nullopt);
    std::vector<std::uint8_t> buf(kMaxFrame);
    const auto t0 = std::chrono::steady_clock::now();
    ReadResult rr = r.port->readPacket(buf);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rr.n, 0u) << c.doc.dump();
    // An idle read is zero bytes with no error, which lets a caller tell a quiet device from a
    // port that is not set up.
    EXPECT_EQ(rr.err, std::nullopt) << c.doc.dump();
    EXPECT_GE(took, c.low) << c.doc.dump();
    EXPECT_LE(took, c.high) << c.doc.dump();
    r.port->close();
  }
}

constexpr char kLinkId[] = "6ba7b814-9dad-11d1-80b4-00c04fd430c8";

TEST_F(HostPortsTest, TapGeneratedNamesShowInTheReplyAndGoWithTheLink) {
  const std::string id = create(TapDoc("", "br0"), TapDoc("", "br0"), kLinkId);
  ASSERT_EQ(id, kLinkId);
  Reply s = start(id);
  ASSERT_EQ(s.status, 200) << s.body->dump();
  json j = linkJson(id);
  // The name is lnk plus the first 11 characters of the setup argument: 6ba7b814-9dad becomes
  // 6ba7b814l9dad for the left side, giving lnk6ba7b814l9d. Its 14 characters fit the kernel's
  // limit of 15 for device names.
  EXPECT_EQ(j["left"]["config"]["name"], "lnk6ba7b814l9d");
  EXPECT_EQ(j["right"]["config"]["name"], "lnk6ba7b814r9d");
  EXPECT_TRUE(DeviceExists("lnk6ba7b814l9d"));
  // Comparing the whole list checks that one start calls the helper once per TAP, left before
  // right. It must run before the second start, which would add to the list.
  EXPECT_EQ(sysctl_->names, (std::vector<std::string>{"lnk6ba7b814l9d", "lnk6ba7b814r9d"}));
  EXPECT_NE(ts::ShOut("ip -o link show lnk6ba7b814l9d").find("master br0"), std::string::npos);
  EXPECT_NE(ts::ShOut("ip -o link show lnk6ba7b814l9d").find("mtu 9000"), std::string::npos);
  const unsigned firstIndex = ::if_nametoindex("lnk6ba7b814l9d");
  // Stop removes the devices; a start makes them again under the same names.
  ASSERT_EQ(StopLink(*fabric_, id).status, 200);
  EXPECT_FALSE(DeviceExists("lnk6ba7b814l9d"));
  EXPECT_FALSE(DeviceExists("lnk6ba7b814r9d"));
  ASSERT_EQ(start(id).status, 200);
  EXPECT_TRUE(DeviceExists("lnk6ba7b814l9d"));
  // The kernel gives a new device a new index, so a changed index under the same name proves that
  // the TAP was made again and not kept.
  EXPECT_NE(::if_nametoindex("lnk6ba7b814l9d"), firstIndex);
  // A second setup of a port that is up creates nothing.
  PortHandler* left = fabric_->findLink(id)->left();
  EXPECT_EQ(left->setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8"), std::nullopt);
  EXPECT_EQ(static_cast<TapPort*>(left)->state(), 4);
  ASSERT_EQ(DeleteLink(*fabric_, id).status, 204);
  EXPECT_FALSE(DeviceExists("lnk6ba7b814l9d"));
}

// Each start writes the TAP's device name into the port document while list and get requests
// copy that document: under a sanitizer this shows any copy that reads a name being replaced.
TEST_F(HostPortsTest, RequestsReadTheLinksWhileTapLinksStartAndStop) {
  const std::string id = create(TapDoc("", "br0"), TapDoc("", "br0"), kLinkId);
  ASSERT_EQ(id, kLinkId);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> odd;  // the reader's alone until joined
  std::thread reader([&] {
    while (!done.load()) {
      Reply all = ListLinks(*fabric_, false);
      Reply one = GetLink(*fabric_, id);
      for (const auto* body : {&(*all.body)[0], &*one.body}) {
        const std::string name = (*body)["left"]["config"]["name"];
        // Empty is allowed because the reader can run before the first start has written a name.
        // Anything other than empty or the generated name means a damaged or mixed copy.
        if (!name.empty() && name != "lnk6ba7b814l9d") odd.push_back(name);
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // No ASSERT here: the reader must be joined whatever happens.
    const int started = start(id).status, stopped = StopLink(*fabric_, id).status;
    EXPECT_EQ(started, 200);
    EXPECT_EQ(stopped, 200);
    if (started != 200 || stopped != 200) break;
  }
  // Must be set before the join, since the reader loops until it sees the flag. After the join its
  // vector can be read without a lock.
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(odd.empty()) << odd.front();
}

TEST_F(HostPortsTest, KernelChosenNameIsSentAndShown) {
  const std::string id = create(TapDoc("tap", "br0"), TapDoc("", "br0"));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(start(id).status, 200);
  const std::string name = linkJson(id)["left"]["config"]["name"];
  // The configured name tap acts as a prefix: the device gets a longer name starting with it, and
  // the link document shows that final name.
  EXPECT_EQ(name.rfind("tap", 0), 0u) << name;
  EXPECT_NE(name, "tap");
  EXPECT_TRUE(DeviceExists(name));
  ASSERT_FALSE(sysctl_->names.empty());
  EXPECT_EQ(sysctl_->names.front(), name);
  // This name is one the helper does not set the flag for; the port passes it on all the same, as
  // the recorded name shows.
  EXPECT_FALSE(SixoffNameAccepted(name));
}

TEST_F(HostPortsTest, SecondLinkWithTheSameGeneratedNameFailsAndLeavesTheFirstAlone) {
  // The two ids differ only after their first 11 characters, so both left TAPs get the name
  // lnk6ba7b814l9d. The right sides use different devices, which leaves that name as the one
  // conflict.
  const std::string a = create(TapDoc("", "br0"), Raw("ve0"), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
  const std::string b = create(TapDoc("", "br0"), Raw("ve1"), "6ba7b814-9dad-4fff-80b4-00c04fd430c9");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(start(a).status, 200);
  const unsigned index = ::if_nametoindex("lnk6ba7b814l9d");
  pkg::kit::log::Capture cap;
  Reply r = start(b);
  EXPECT_EQ(r.status, 406);
  EXPECT_NE((*r.body)["text"].get<std::string>().find("Link didn't start: port setup failed: tap creation: "),
            std::string::npos)
      << r.body->dump();
  EXPECT_TRUE(cap.contains("tap creation: "));
  StopLink(*fabric_, b);
  ASSERT_EQ(DeleteLink(*fabric_, b).status, 204);
  // An unchanged index shows that stopping and deleting the failed link neither removed nor remade
  // the device that the first link owns.
  EXPECT_EQ(::if_nametoindex("lnk6ba7b814l9d"), index);
  EXPECT_TRUE(linkJson(a)["running"].get<bool>());
}

TEST_F(HostPortsTest, BridgeFailureAtStartThenStartAgainCreatesTheTap) {
  auto br1 = std::make_unique<ts::Bridge>("br1");
  ASSERT_TRUE(br1->ok());
  const std::string id = create(TapDoc("", "br1"), Raw("ve0"), kLinkId);
  ASSERT_FALSE(id.empty());
  // The bridge goes between the document check and the start: the TAP is made, then the
  // bridge stage fails, and the failed start takes the TAP away again.
  ASSERT_TRUE(ts::Sh("ip link del br1"));
  Reply r = start(id);
  EXPECT_EQ(r.status, 406);
  EXPECT_NE((*r.body)["text"].get<std::string>().find("bridge does not exist"), std::string::npos) << r.body->dump();
  EXPECT_FALSE(DeviceExists("lnk6ba7b814l9d"));
  // With the bridge back, setup starts from the TAP's creation.
  br1.reset();
  // The old helper was reset beforehand because its destructor removes br1. A plain assignment
  // would build the new bridge first and destroy the old helper afterwards.
  br1 = std::make_unique<ts::Bridge>("br1");
  ASSERT_TRUE(br1->ok());
  ASSERT_EQ(start(id).status, 200);
  EXPECT_NE(ts::ShOut("ip -o link show lnk6ba7b814l9d").find("master br1"), std::string::npos);
  PortHandler* left = fabric_->findLink(id)->left();
  EXPECT_EQ(static_cast<TapPort*>(left)->state(), 4);
}

TEST_F(HostPortsTest, StageThreeFailureDirectlyReturnsToStageOne) {
  auto br1 = std::make_unique<ts::Bridge>("br1");
  ASSERT_TRUE(br1->ok());
  PortResult r = make(TapDoc("", "br1"));
  br1.reset();
  Error err = r.port->setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("error getting the bridge br1, "), std::string::npos) << *err;
  auto* tap = static_cast<TapPort*>(r.port.get());
  // The failed setup itself goes back to state 1 and removes the TAP, before any close(). That is
  // why the same handler can be set up again once the bridge exists.
  EXPECT_EQ(tap->state(), 1);
  EXPECT_FALSE(DeviceExists("lnk6ba7b814l9d"));
  br1 = std::make_unique<ts::Bridge>("br1");
  ASSERT_EQ(r.port->setup("6ba7b814l9dad-11d1-80b4-00c04fd430c8"), std::nullopt);
  EXPECT_EQ(tap->state(), 4);
  EXPECT_TRUE(DeviceExists("lnk6ba7b814l9d"));
  r.port->close();
  EXPECT_FALSE(DeviceExists("lnk6ba7b814l9d"));
}

// Two node namespaces, each joined by a veth pair to the test's host namespace, where the
// fabric's ports sit on the host ends (va for node 1, vb for node 2).
class LabForwardingTest : public HostPortsTest {
 protected:
  void SetUp() override {
    HostPortsTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that call, so it must be
    // checked here before building on its members.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string pid = std::to_string(::getpid());
    n1_ = std::make_unique<ts::TestNetns>("fbn1" + pid, false);
    n2_ = std::make_unique<ts::TestNetns>("fbn2" + pid, false);
    ASSERT_TRUE(n1_->ok() && n2_->ok());
    for (auto* n : {n1_.get(), n2_.get()}) {
      // Without this, the nodes' own IPv6 traffic would add frames to counters that the tests
      // compare exactly.
      ASSERT_TRUE(n->Exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    }
    va_ = std::make_unique<ts::Veth>("va", "", "vn1", n1_->name());
    vb_ = std::make_unique<ts::Veth>("vb", "", "vn2", n2_->name());
    ASSERT_TRUE(va_->ok() && vb_->ok());
    ASSERT_TRUE(n1_->Exec("ip addr add 10.77.0.1/24 dev vn1"));
    ASSERT_TRUE(n2_->Exec("ip addr add 10.77.0.2/24 dev vn2"));
    // Fixed neighbours: no address resolution frames between the nodes' own.
    ASSERT_TRUE(n1_->Exec("ip neigh replace 10.77.0.2 lladdr " + mac(*n2_, "vn2") + " nud permanent dev vn1"));
    ASSERT_TRUE(n2_->Exec("ip neigh replace 10.77.0.1 lladdr " + mac(*n1_, "vn1") + " nud permanent dev vn2"));
    for (const char* d : {"va", "vb"}) ASSERT_TRUE(ts::OffloadsOff(d));
    ASSERT_TRUE(ts::OffloadsOff("vn1", n1_->name()));
    ASSERT_TRUE(ts::OffloadsOff("vn2", n2_->name()));
  }
  std::string startLab(json left, json right) {
    std::string id = create(std::move(left), std::move(right));
    // EXPECT is used because ASSERT can't return from a function that has a result; a caller may
    // therefore receive the id of a link that didn't start.
    EXPECT_FALSE(id.empty());
    Reply r = start(id);
    EXPECT_EQ(r.status, 200) << r.body->dump();
    return id;
  }
  // ping succeeds when at least one of the three replies arrives, so this shows connectivity in
  // both directions, not freedom from loss.
  bool ping() const { return n1_->Exec("ping -q -c 3 -i 0.2 -W 2 10.77.0.2 >/dev/null"); }
  std::int64_t stat(const std::string& id, const char* key) { return linkJson(id)["stats"][key].get<std::int64_t>(); }
  std::string mac(const ts::TestNetns& ns, const std::string& dev) const {
    // The file's content ends in a newline, which is stripped below because the address is pasted
    // into shell commands.
    std::string m = ns.ExecOut("cat /sys/class/net/" + dev + "/address");
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
  }
  // Sends count UDP datagrams from node 1 to node 2; answers how many node 2 received.
  int udpStream(int count) {
    std::string received;
    std::thread rx([&] {
      // The receiver creates the ready file after bind, so no datagram is sent before its socket
      // exists. It waits up to 20 seconds for the first datagram, then stops after 2 quiet seconds
      // and prints its count.
      received = n2_->ExecOut(
          "python3 -c 'import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "s.bind((\"10.77.0.2\",9999))\nopen(\"/tmp/fbrx-ready-" + std::to_string(::getpid()) + "\",\"w\").close()\n"
          "s.settimeout(20)\nn=0\ntry:\n  while True:\n    s.recv(2000); n+=1; s.settimeout(2)\nexcept Exception: pass\nprint(n)'");
    });
    const std::string ready = "/tmp/fbrx-ready-" + std::to_string(::getpid());
    EXPECT_TRUE(testing::Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, 20000ms));
    ::unlink(ready.c_str());
    n1_->Exec("python3 -c 'import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "for i in range(" + std::to_string(count) + "):\n  s.sendto(b\"x\"*100,(\"10.77.0.2\",9999)); time.sleep(0.001)'");
    rx.join();
    // Empty output means the receiver did not report at all; -1 keeps that apart from a true count
    // of 0. The text is read only after the join.
    return received.empty() ? -1 : std::stoi(received);
  }
  // Sends count frames from node 1 with the given source MAC (to broadcast, a local EtherType).
  void forge(const std::string& src, int count) {
    // The frame is 6 bytes of broadcast destination, 6 of source, 2 of EtherType and 50 of zeros,
    // 64 in all. The colons are removed from the source because it is passed as plain hex.
    n1_->Exec("python3 -c 'import socket\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind((\"vn1\",0))\n"
              "f=b\"\\xff\"*6+bytes.fromhex(\"" + [&] { std::string h; for (char c : src) if (c != ':') h += c; return h; }() +
              "\")+b\"\\x88\\xb5\"+b\"\\0\"*50\nfor i in range(" + std::to_string(count) + "): s.send(f)'");
  }

  std::unique_ptr<ts::TestNetns> n1_, n2_;
  std::unique_ptr<ts::Veth> va_, vb_;
};

TEST_F(LabForwardingTest, PingAndUdpAcrossEthernetAndRawLinks) {
  for (const auto& [left, right] : {std::pair{Eth("va"), Eth("vb")}, std::pair{Raw("va"), Raw("vb")}}) {
    const std::string id = startLab(left, right);
    EXPECT_TRUE(ping()) << left.dump();
    // Clears what the ping counted, so that the figures below cover the datagrams alone.
    ASSERT_EQ(ResetLinkStats(*fabric_, id).status, 200);
    EXPECT_EQ(udpStream(200), 200) << left.dump();
    // Node 1's datagrams only, one frame each; nothing came back.
    EXPECT_EQ(stat(id, "readpackets"), 200) << left.dump();
    // 100 bytes of payload, 8 of UDP, 20 of IPv4 and 14 of Ethernet header make 142 per frame,
    // 28400 in total.
    EXPECT_EQ(stat(id, "readbytes"), 200 * (100 + 8 + 20 + 14)) << left.dump();
    // The frames sent out through vb don't count here: these counters are those of the left port,
    // which only read.
    EXPECT_EQ(stat(id, "writepackets"), 0) << left.dump();
    ASSERT_EQ(StopLink(*fabric_, id).status, 200);
    // The link must be gone before the next round uses the same devices; a second running link
    // would carry each frame again.
    ASSERT_EQ(DeleteLink(*fabric_, id).status, 204);
  }
}

TEST_F(LabForwardingTest, MacAddressLetsOnlyThatSourceCross) {
  const std::string own = mac(*n1_, "vn1");
  // Six pairs of digits and five colons. An empty address would be accepted and filter nothing, so
  // the test must stop here.
  ASSERT_EQ(own.size(), 17u);
  const std::string id = startLab(Eth("va", own), Eth("vb"));
  EXPECT_TRUE(ping());
  ASSERT_EQ(ResetLinkStats(*fabric_, id).status, 200);
  // The foreign frames go first, so they have passed the port before the ten own ones; without the
  // filter the count would go up to 30. The pause below catches any that come late.
  forge("02:00:00:00:00:99", 20);
  forge(own, 10);
  EXPECT_TRUE(testing::Eventually([&] { return stat(id, "readpackets") == 10; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stat(id, "readpackets"), 10);
}

// TCP carried whole with offloads off. A frame longer than the far device's MTU (what the
// sending side's segmentation offloads produce) is lost with one error line per port that
// says why; the further ones are only counted.
TEST_F(LabForwardingTest, TcpCrossesWithOffloadsOffAndOversizedFramesAreReportedOnce) {
  const std::string id = startLab(Eth("va"), Eth("vb"));
  std::string got;
  const std::string ready = "/tmp/fbtcp-ready-" + std::to_string(::getpid());
  std::thread rx([&] {
    got = n2_->ExecOut("timeout 60 python3 -c 'import socket\ns=socket.socket()\n"
                       "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                       "s.bind((\"10.77.0.2\",9998))\ns.listen(1)\nopen(\"" + ready + "\",\"w\").close()\n"
                       "c,_=s.accept()\nn=0\nwhile True:\n  b=c.recv(65536)\n  if not b: break\n  n+=len(b)\nprint(n)'");
  });
  EXPECT_TRUE(testing::Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, 20000ms));
  ::unlink(ready.c_str());
  n1_->Exec("timeout 60 python3 -c 'import socket\ns=socket.create_connection((\"10.77.0.2\",9998))\n"
            "s.sendall(b\"y\"*(4<<20))\ns.close()'");
  // The timeouts in both commands bound this join if the connection hangs. Only after it may got
  // be read.
  rx.join();
  EXPECT_EQ(got, std::to_string(4 << 20) + "\n");

  // Capturing starts after the TCP transfer, so the lines counted below come from the oversized
  // pings alone.
  pkg::kit::log::Capture cap;
  ASSERT_EQ(ResetLinkStats(*fabric_, id).status, 200);
  // Only the far host end shrinks; va and the nodes keep their MTU, so frames still enter the link
  // at full size.
  ASSERT_TRUE(ts::Sh("ip link set vb mtu 1400"));
  // 1472 bytes of data, 8 of ICMP, 20 of IPv4 and 14 of Ethernet header give the 1514-byte frame
  // named in the log. The IP packet of 1500 bytes fits node 1's device and leaves unfragmented,
  // but exceeds the 1400 of vb.
  EXPECT_FALSE(n1_->Exec("ping -q -c 3 -i 0.2 -W 1 -M dont -s 1472 10.77.0.2 >/dev/null"));
  std::size_t first = 0;
  for (const auto& l : cap.lines()) {
    if (l.text.find("frame of 1514 bytes is longer than the MTU 1400 of vb and is dropped") == std::string::npos) continue;
    ++first;
    EXPECT_EQ(l.severity, pkg::kit::log::Severity::kError);
    EXPECT_NE(l.text.find("(gso/tso/gro)"), std::string::npos) << l.text;
  }
  EXPECT_EQ(first, 1u);
  // All three requests were read at va, though only the first drop was logged: a frame lost on the
  // way out still counts as read.
  EXPECT_EQ(stat(id, "readpackets"), 3);
}

}  // namespace
}  // namespace pkg::fabric
