// Link conditions on a real kernel, in a private network namespace: the pair, its queueing
// disciplines, the condition path of the forwarders, rates, and the /api/tc replies.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/fabric/api.h"
#include "pkg/fabric/capture.h"
#include "pkg/fabric/condition.h"
#include "pkg/fabric/tests/daemon_support.h"
#include "pkg/fabric/tests/test_support.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EthernetPort;
using testing::Eventually;
using testing::MemoryPort;
namespace fs = std::filesystem;

// Every test of this program runs in a network namespace of its own, so pairs made here never
// reach the host.
class PrivateNetns : public ::testing::Environment {
 public:
  // gtest calls this once before the first test. unshare moves only the calling thread, but
  // threads and child processes started later inherit its namespace, which is how the ip and tc
  // commands and the daemon child come to share it.
  void SetUp() override {
    // The uid is tested first, so a run without root never tries unshare. Either failure only sets
    // the flag, and the fixture decides what to do with it.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    // The daemon test talks to its child over this namespace's loopback.
    std::system("ip link set lo up");
  }
  // Static, so the fixture can read the result without holding the environment object.
  static inline bool skipped = false;
};
// Registration happens during static initialization, before the tests run. gtest takes ownership
// of the object and deletes it.
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

// Returns what the command printed, with standard error folded in, so a failing tool shows up as
// its own message. The exit status is dropped, so callers check the effect of the command
// themselves.
std::string Shell(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Looked up in this thread's network namespace (sysfs shows the one it was mounted in).
bool DeviceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }
// Cuts the number out of the one-line output: in "... mtu 9000 qdisc ..." the digits start five
// characters after the match and run to the next space. Without a match the whole output comes
// back, so a failed comparison prints what ip said.
std::string Mtu(const std::string& name) {
  std::string out = Shell("ip -o link show dev " + name);
  auto at = out.find(" mtu ");
  return at == std::string::npos ? out : out.substr(at + 5, out.find(' ', at + 5) - at - 5);
}

// Fails at the netem step only. By then the earlier steps of the build are done, so there is
// something to take down again.
class FailingNetem : public QdiscStage {
 public:
  Error addNetem(nl_sock*, int, const TrafficControl&) override { return std::string("netem 100: refused"); }
};

// A test calls make first, then link, because link creates its link in the fabric that make built.
// Tests that work on Condition directly or through a child daemon use neither.
class ConditionSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PrivateNetns::skipped) ORVEK_SKIP_OR_FAIL("needs root and a network namespace");
  }
  // The pointers may be null here: some tests never call make, and gtest runs TearDown even when
  // SetUp skipped the test.
  void TearDown() override {
    if (fabric) fabric->Exit();
    if (captures) captures->Stop();
  }
  // Conditions receives a reference to the fabric, so the fabric has to be created first.
  void make(std::unique_ptr<QdiscStage> stage) {
    fabric = testing::MakeFabric();
    conditions = std::make_unique<Conditions>(*fabric, std::move(stage));
  }
  // Creates a link between two fresh ports through the same JSON call the API uses. With start
  // false it stays stopped, for the replies that need a link that isn't running.
  std::shared_ptr<FabricLink> link(bool start = true) {
    // Braced lists are evaluated left to right, so the first link of a test gets d1 on the left
    // and d2 on the right, the second d3 and d4.
    json doc = {{"name", "c"}, {"left", EthernetPort("d" + std::to_string(++n_))}, {"right", EthernetPort("d" + std::to_string(++n_))}};
    Reply r = CreateLink(*fabric, doc.dump());
    std::string id = (*r.body)["id"];
    if (start) {
      EXPECT_EQ(StartLink(*fabric, id).status, 200);
    }
    return fabric->findLink(id);
  }
  // A frame sent into one port arrives at the other (empty when it does not).
  static std::string Cross(const FabricLink& l, const std::string& frame, bool leftToRight = true, int waitMs = 1000) {
    // The cast is unchecked. It holds because the fixture's links come from the test fabric, whose
    // Ethernet ports are memory ports; peer() is the test's end of such a port.
    auto* from = static_cast<MemoryPort*>(leftToRight ? l.left() : l.right());
    auto* to = static_cast<MemoryPort*>(leftToRight ? l.right() : l.left());
    // A short or failed send also returns an empty string, so an empty result alone does not tell
    // a lost frame from one that was never sent.
    if (::send(from->peer(), frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) return {};
    pollfd p{to->peer(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return {};
    // Larger than any frame sent here, so recv cannot cut one short and an exact comparison with
    // the sent frame is meaningful.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(to->peer(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  // Filler bytes behind an Ethernet header: destination 02:00:00:00:00:02, source
  // 02:00:00:00:00:01, type 0x0800. len counts the header and must be at least 14, since a shorter
  // request still yields the full header.
  static std::string Frame(std::size_t len, char fill = 'c') {
    std::string f(len, fill);
    // The explicit length of 14 is needed because the header contains zero bytes; without it the
    // string would end after the first 0x02.
    f.replace(0, 14, std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14));
    return f;
  }

  // Members are destroyed in reverse order, so captures and conditions, which were given a
  // reference to the fabric, go before it.
  std::unique_ptr<Fabric> fabric;
  std::unique_ptr<Conditions> conditions;
  std::unique_ptr<Captures> captures;

 private:
  int n_ = 0;
};

TEST_F(ConditionSystemTest, PairCarriesFramesWithTheMarkerAndDeleteRestoresDirectForwarding) {
  make(std::make_unique<HtbOnlyStage>());
  auto l = link();
  Reply r = conditions->Configure(l->id(), "{}");
  ASSERT_EQ(r.status, 200) << r.body->dump();
  // An empty request is echoed as 14 zeros. Zero stands for "not set": the class checked below
  // runs at 10 Gbit although the reply says bandwidth 0.
  EXPECT_EQ(r.body->size(), 14u);
  for (auto& [k, v] : r.body->items()) EXPECT_EQ(v, 0) << k;
  std::string d0 = ConditionDeviceName(l->id(), 0), d1 = ConditionDeviceName(l->id(), 1);
  ASSERT_TRUE(DeviceExists(d0) && DeviceExists(d1));
  EXPECT_EQ(Mtu(d0), "9000");
  EXPECT_EQ(Mtu(d1), "9000");
  std::string classes = Shell("tc -s class show dev " + d0);
  EXPECT_NE(classes.find("class htb 10:10"), std::string::npos) << classes;
  EXPECT_NE(classes.find("rate 10Gbit"), std::string::npos) << classes;
  // A later State must give back the very document that Configure answered with, key order
  // included.
  EXPECT_EQ(conditions->State(l->id()).body->dump(), r.body->dump());

  // Both directions cross the pair, whole; the largest frame that fits the MTU does, one byte
  // more does not.
  EXPECT_EQ(Cross(*l, Frame(100, 'a')), Frame(100, 'a'));
  EXPECT_EQ(Cross(*l, Frame(200, 'b'), false), Frame(200, 'b'));
  // An MTU does not count the 14-byte link header, and that is the place the marker takes. A
  // 9000-byte frame therefore fits whole, although 9014 bytes cross the pair.
  EXPECT_EQ(Cross(*l, Frame(9000, 'm')), Frame(9000, 'm'));
  EXPECT_EQ(Cross(*l, Frame(9001, 'n'), true, 500), "");
  // What the pair carried went through its queueing discipline.
  std::string stats = Shell("tc -s qdisc show dev " + d1);
  EXPECT_NE(stats.find("qdisc htb 10:"), std::string::npos) << stats;

  // A frame the host sends on the pair itself is never forwarded.
  int raw = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  // The interface index picks the device. A raw socket sends the buffer as it is, so this frame
  // goes out with an ordinary Ethernet header where forwarded frames have the marker.
  sll.sll_ifindex = static_cast<int>(if_nametoindex(d1.c_str()));
  sll.sll_halen = 6;
  std::string host = Frame(80, 'h');
  ASSERT_EQ(::sendto(raw, host.data(), host.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 80);
  ::close(raw);
  auto* right = static_cast<MemoryPort*>(l->right());
  auto* left = static_cast<MemoryPort*>(l->left());
  // Both ports are watched, since a leaked frame could leave the link on either side. A poll
  // result of 0 means 300 ms passed with nothing to read.
  pollfd p[2] = {{right->peer(), POLLIN, 0}, {left->peer(), POLLIN, 0}};
  EXPECT_EQ(::poll(p, 2, 300), 0);

  Reply del = conditions->Remove(l->id());
  EXPECT_EQ(del.status, 204);
  EXPECT_FALSE(DeviceExists(d0) || DeviceExists(d1));
  EXPECT_TRUE(l->running());
  EXPECT_TRUE(conditions->State(l->id()).body->is_null());
  // The same 9001-byte frame that the pair refused now arrives, which shows that forwarding no
  // longer goes through a device with an MTU of 9000.
  EXPECT_EQ(Cross(*l, Frame(9001, 'n')), Frame(9001, 'n'));
}

// A slow queue on the pair takes a handful of frames and refuses the rest: every frame sent either
// arrives or is counted in the link's drops.
TEST_F(ConditionSystemTest, FramesThePairRefusesAreCountedAsDrops) {
  make(std::make_unique<HtbOnlyStage>());
  auto l = link();
  ASSERT_EQ(conditions->Configure(l->id(), "{}").status, 200);
  // Both ends get the slow queue, so the test need not know which end carries left to right.
  // Replacing the root also discards the HTB tree that Configure built.
  for (int end : {0, 1}) {
    const std::string dev = ConditionDeviceName(l->id(), end);
    // With the marker a frame is 1014 bytes. Two of them (2028) fit the 3000-byte limit and a
    // third (3042) does not, so most of a quick burst is refused.
    ASSERT_EQ(std::system(("tc qdisc replace dev " + dev + " root tbf rate 8kbit burst 1600 limit 3000").c_str()), 0);
  }
  auto* from = static_cast<MemoryPort*>(l->left());
  auto* to = static_cast<MemoryPort*>(l->right());
  constexpr int kSent = 200;
  const std::string frame = Frame(1000, 'q');
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(::send(from->peer(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  int arrived = 0;
  std::string buf(70000, '\0');
  pollfd p{to->peer(), POLLIN, 0};
  // 8 kbit/s is 1000 bytes a second, so queued frames come out about 1.01 s apart. The timeout
  // must stay above that gap, or the loop would end with frames still queued and the sum below
  // would fall short.
  while (::poll(&p, 1, 1500) > 0) {
    if (::recv(to->peer(), buf.data(), buf.size(), 0) > 0) ++arrived;
  }
  // Read after the last arrival, when no frame is left in the queue and each one has been either
  // delivered or counted.
  const std::int64_t drops = l->stats().drops.load();
  EXPECT_GT(drops, 0);
  EXPECT_GT(arrived, 0);
  EXPECT_EQ(arrived + drops, kSent) << arrived << " arrived, " << drops << " dropped" << Shell("tc -s qdisc show") << l->toJson().dump();
}

TEST_F(ConditionSystemTest, RepliesLeaveTheLinkAsTheyFoundIt) {
  make(std::make_unique<HtbOnlyStage>());
  auto running = link();
  auto stopped = link(false);
  EXPECT_EQ(conditions->Configure("nope", "{}").status, 404);
  EXPECT_EQ(conditions->State("nope").status, 404);
  EXPECT_EQ(conditions->Remove("nope").status, 404);
  Reply s = conditions->Configure(stopped->id(), "{}");
  EXPECT_EQ(s.status, 424);
  EXPECT_EQ((*s.body)["text"], "Link " + stopped->id() + " isn't running");
  EXPECT_TRUE(conditions->State(stopped->id()).body->is_null());

  auto* left = static_cast<MemoryPort*>(running->left());
  // The port's setup count is the evidence for a restart: if it has not moved, the link was not
  // set up again.
  int setups = left->setups;
  // Two values out of range, an unknown key beside a valid one, and broken JSON. The third case
  // also shows that a good key is not applied when its neighbour is refused.
  for (const char* bad : {R"({"latency": 10001})", R"({"loss": 100.5})", R"({"latency": 5, "colour": 1})", "{"}) {
    Reply r = conditions->Configure(running->id(), bad);
    EXPECT_EQ(r.status, 406) << bad;
    EXPECT_TRUE(running->running());
    EXPECT_FALSE(running->condition());
  }
  EXPECT_EQ(left->setups, setups) << "a refused condition restarted the link";
  // DELETE without a condition: 204 and no restart.
  EXPECT_EQ(conditions->Remove(running->id()).status, 204);
  EXPECT_EQ(left->setups, setups);
  EXPECT_FALSE(DeviceExists(ConditionDeviceName(running->id(), 0)));
}

TEST_F(ConditionSystemTest, ConditionChangeEndsTheCaptures) {
  make(std::make_unique<HtbOnlyStage>());
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/fab3-tc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  captures = std::make_unique<Captures>(*fabric, dir);
  auto l = link();
  const std::string key = "5e1f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
  json req = {{"maxtime", 60}, {"maxpackets", 0}, {"link_capture_key", key}};
  ASSERT_EQ(captures->Start(l->id(), req.dump()).status, 200);
  int mux = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure was zeroed, so copying at most one byte less than the field keeps the path
  // terminated.
  std::strncpy(a.sun_path, captures->socketPath(key).c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(mux, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // connect returns before the daemon side has attached the consumer. Without this wait the
  // condition could be applied while there was no capture to end.
  ASSERT_TRUE(Eventually([&] { return l->consumerCount() == 1; }));
  ASSERT_EQ(conditions->Configure(l->id(), R"({"bandwidth": 100000})").status, 200);
  EXPECT_TRUE(captures->State(l->id()).body->is_null());
  pollfd p{mux, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  // No frame has been sent, so the first readable event is the closed connection, which recv
  // reports as 0.
  EXPECT_EQ(::recv(mux, &c, 1, 0), 0) << "the capture did not end";
  ::close(mux);
  EXPECT_EQ(Cross(*l, Frame(300)), Frame(300));
  fs::remove_all(dir);
}

// Bytes per second that reach the other port while frames are offered well above the rate.
double MeasuredRate(const FabricLink& l, bool leftToRight, std::size_t frameLen, double offeredBps, double seconds) {
  auto* from = static_cast<MemoryPort*>(leftToRight ? l.left() : l.right());
  auto* to = static_cast<MemoryPort*>(leftToRight ? l.right() : l.left());
  std::atomic<bool> stop{false};
  // The thread uses this function's locals by reference, so it must be joined before the function
  // returns.
  std::thread sender([&] {
    std::string f(frameLen, 's');
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (!stop) {
      // Frame number sent is due after sent * frameLen / offeredBps seconds. At 1000-byte frames
      // and 246548 bytes/s that is one about every 4 ms. Refused sends are not counted, so they
      // are tried again.
      double due = static_cast<double>(sent * frameLen) / offeredBps;
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < due) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (::send(from->peer(), f.data(), f.size(), MSG_DONTWAIT) > 0) ++sent;
    }
  });
  // Let the queue fill before counting.
  std::this_thread::sleep_for(500ms);
  std::string buf(70000, '\0');
  // Throws away what arrived during the warm-up, so the initial burst does not raise the measured
  // rate.
  while (::recv(to->peer(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
  std::uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{to->peer(), POLLIN, 0};
    // The short timeout lets the loop look at the clock even when nothing arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(to->peer(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) bytes += static_cast<std::uint64_t>(n);
  }
  // Divides by the time that really passed, because the last poll may run beyond the planned end.
  double rate = static_cast<double>(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sender.join();
  // The test port writes blocking: what the pair still holds is read, so the link can stop.
  auto quiet = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < quiet) {
    pollfd p{to->peer(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    (void)::recv(to->peer(), buf.data(), buf.size(), MSG_DONTWAIT);
  }
  return rate;
}

TEST_F(ConditionSystemTest, BandwidthLimitsEachDirection) {
  make(std::make_unique<HtbOnlyStage>());
  auto l = link();
  static_cast<MemoryPort*>(l->left())->dropWhenFull = true;
  static_cast<MemoryPort*>(l->right())->dropWhenFull = true;
  const std::size_t len = 1000;
  for (std::uint64_t kbit : {1000u, 10000u}) {
    // The second round changes the rate of a link that already has a condition, so replacing one
    // is covered too.
    ASSERT_EQ(conditions->Configure(l->id(), json{{"bandwidth", kbit}}.dump()).status, 200);
    // The pair carries each frame behind the 14-byte marker: that is what the rate counts.
    double expected = static_cast<double>(kbit) * 1000 / 8 * len / (len + 14);
    for (bool dir : {true, false}) {
      // At 1000 kbit/s the class passes 125000 bytes/s, of which 1000 in every 1014 are frame:
      // about 123274 bytes/s. Twice that is offered, so the class and not the sender sets the
      // result.
      double got = MeasuredRate(*l, dir, len, expected * 2, 2.0);
      EXPECT_NEAR(got, expected, expected * 0.15) << kbit << " kbit/s, " << (dir ? "left to right" : "right to left");
    }
  }
}

TEST_F(ConditionSystemTest, PartialBuildIsTakenDownAndRefused) {
  make(std::make_unique<FailingNetem>());
  auto l = link();
  Reply r = conditions->Configure(l->id(), "{}");
  EXPECT_EQ(r.status, 406);
  // The stage's own error text must reach the caller unchanged behind the fixed prefix.
  EXPECT_EQ((*r.body)["text"], "Link " + l->id() + " condition not applied: netem 100: refused");
  EXPECT_TRUE(l->running());
  EXPECT_FALSE(l->condition());
  EXPECT_FALSE(DeviceExists(ConditionDeviceName(l->id(), 0)) || DeviceExists(ConditionDeviceName(l->id(), 1)));
  EXPECT_EQ(Cross(*l, Frame(120)), Frame(120));
}

TEST_F(ConditionSystemTest, PairsOfIdsSharingElevenCharactersAndLeftovers) {
  HtbOnlyStage stage;
  Error err;
  TrafficControl tc;
  auto first = Condition::Insert("abcdef01-23aa-4000-8000-000000000001", tc, stage, {}, err);
  ASSERT_TRUE(first) << *err;
  // The second link's pair has the same names and belongs to a live condition: refused.
  std::vector<std::string> busy = {first->deviceName(0), first->deviceName(1)};
  auto second = Condition::Insert("abcdef01-23bb-4000-8000-000000000002", tc, stage, busy, err);
  EXPECT_FALSE(second);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("exists"), std::string::npos) << *err;
  EXPECT_TRUE(DeviceExists(first->deviceName(0)));
  first->remove();
  EXPECT_FALSE(DeviceExists("tcabcdef01-23-0"));

  // A pair a killed daemon left behind is removed and the condition applied.
  Shell("ip link add tcabcdef01-23-0 type veth peer name tcabcdef01-23-1");
  // Shell hides a failing command, so the setup is checked before anything is concluded from it.
  ASSERT_TRUE(DeviceExists("tcabcdef01-23-0"));
  err.reset();
  auto again = Condition::Insert("abcdef01-23cc-4000-8000-000000000003", tc, stage, {}, err);
  ASSERT_TRUE(again) << *err;
  // A newly made veth pair has an MTU of 1500, so 9000 shows that Insert built its own pair and
  // did not adopt the old one.
  EXPECT_EQ(Mtu("tcabcdef01-23-0"), "9000");
  again->remove();

  // Anything else of that name still refuses: here one end whose peer has another name.
  Shell("ip link add tcabcdef01-23-0 type veth peer name tcstranger");
  ASSERT_TRUE(DeviceExists("tcabcdef01-23-0"));
  err.reset();
  EXPECT_FALSE(Condition::Insert("abcdef01-23dd-4000-8000-000000000004", tc, stage, {}, err));
  // The refusal must leave the foreign device in place.
  EXPECT_TRUE(DeviceExists("tcabcdef01-23-0"));
  // Deleting one end of a veth pair removes the other too, so tcstranger goes with it.
  Shell("ip link del tcabcdef01-23-0");
}

// The real daemon with a stage that fails after HTB: whatever netem the kernel has, the partial
// build is refused, taken down, and the link goes on unconditioned.
TEST_F(ConditionSystemTest, DaemonRefusesAPartialBuildAndKeepsForwarding) {
  // The variable is set between fork and exec and so affects the daemon only. The child inherits
  // this thread's network namespace, so DeviceExists below looks where the daemon would create its
  // pair.
  testing::ChildDaemon daemon(testing::DaemonArgs({"-nopcapmux"}),
                              [] { ::setenv("FABRIC_QDISC_STAGE", "fail-after-htb", 1); });
  testing::Api api{daemon.apiPort()};
  // apiPort gives 0 when the daemon has not reported its address in time; its log then says why.
  ASSERT_GT(api.port, 0) << daemon.log();
  testing::UdpSocket nodeA, nodeB;
  int toLeft = testing::FreeUdpPort(), toRight = testing::FreeUdpPort();
  json doc = {{"name", "tc"},
              {"left", testing::UdpPortDoc(nodeA.port, "127.0.0.1", toLeft)},
              {"right", testing::UdpPortDoc(nodeB.port, "127.0.0.1", toRight)}};
  std::string id = api.json("POST", "/api/links", doc.dump())["id"];
  ASSERT_EQ(api.call("PUT", "/api/links/" + id + "/start").status, 200);
  auto r = api.call("PATCH", "/api/tc/" + id, "{}");
  EXPECT_EQ(r.status, 406);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["text"], "Link " + id + " condition not applied: netem 100: refused by the stage");
  EXPECT_EQ(body["code"], 406);
  EXPECT_EQ(api.json("GET", "/api/links/" + id)["running"], true);
  EXPECT_TRUE(api.json("GET", "/api/tc/" + id).is_null());
  EXPECT_FALSE(DeviceExists(ConditionDeviceName(id, 0)) || DeviceExists(ConditionDeviceName(id, 1)));
  // Node A sends to the port the left side listens on, and the payload must come out at node B,
  // the right side's remote.
  ASSERT_TRUE(nodeA.sendTo(toLeft, "across"));
  EXPECT_EQ(nodeB.recv(), "across");
  daemon.signal(SIGTERM);
  // A process killed by the signal would give 128 plus its number, so 0 means the daemon handled
  // SIGTERM and exited by itself.
  EXPECT_EQ(daemon.waitExit(), 0);
}

}  // namespace
}  // namespace pkg::fabric
