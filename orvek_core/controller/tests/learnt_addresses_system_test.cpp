// Learnt addresses end to end: a namespace of the test's own with two bridges, each with a veth
// whose other end sits in a second namespace that plays the node; the real leasehound watches
// both bridges and the controller reads it through an accessor that speaks its HTTP API.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"
#include "orvek_drivers/testing/snooper_http_accessor.h"
#include "pkg/snooper/tests/frames.h"
#include "tests/support/daemon_process.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace orvek_core::controller {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;
using tests::support::DaemonProcess;

// A raw socket bound to an interface of another namespace; the calling thread returns to its
// own namespace once the socket is made.
class NodeInjector {
 public:
  // setns moves only the calling thread, and a socket stays in the namespace where it was created.
  // The thread can therefore enter the node's namespace, open and bind the socket there, and go
  // back, while later sends still leave from the node's side. Failures are not thrown; the caller
  // has to check ok() before sending.
  NodeInjector(const std::string& netns, const std::string& ifname) {
    // Taken before the switch, because this descriptor is the way back. It is the thread's own
    // entry, since namespaces are held per thread.
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      // Interface indexes belong to a namespace, so the name is looked up while the thread is
      // still inside the node's. An unknown name gives 0, which the check below refuses.
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
      ok_ = fd_ >= 0 && sll.sll_ifindex > 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
      // The return switch stands on the left of && so that it runs even when the bind failed. With
      // the operands swapped, a false ok_ would skip it and leave the thread in the node's
      // namespace. A failed return also makes ok_ false.
      ok_ = (::setns(here, CLONE_NEWNET) == 0) && ok_;
    }
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
  }
  ~NodeInjector() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Writes one complete Ethernet frame, link header included, as SOCK_RAW expects. A short write
  // counts as failure.
  bool send(const t::Frame& f) {
    return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Each test gets two bridges and a leasehound process of its own. A frame sent from veth1 enters
// br0 and one sent from veth3 enters br1; the daemon learns from both, and the tests read the
// result over HTTP at base_, merged through the controller's helpers or per bridge. Learning runs
// in another process, so tests poll after sending instead of reading once.
class LearntAddressesSystemTest : public ControllerTest {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("needs root for network namespaces");
    ControllerTest::SetUp();
    // The process id in both namespace names keeps test processes that run at the same time apart.
    const std::string pid = std::to_string(::getpid());
    node_ns_ = "c4node" + pid;
    ns_ = std::make_unique<tests::support::TestNetns>("c4host" + pid);
    ASSERT_TRUE(ns_->ok());
    // Removes a namespace of the same name left by an earlier run. The result is ignored, because
    // normally there is none to delete.
    tests::support::TestNetns::Run("ip netns del " + node_ns_ + " 2>/dev/null");
    // The order matters. The IPv6 defaults are set before the links exist, since an interface
    // takes them over when it is created. The node namespace must exist before veth1 and veth3 are
    // moved into it, and after the move those two can be brought up only from inside it.
    for (const std::string& cmd :
         {std::string("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"),
          std::string("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), "ip netns add " + node_ns_,
          std::string("ip link add br0 type bridge forward_delay 0"),
          std::string("ip link add br1 type bridge forward_delay 0"),
          std::string("ip link add veth0 type veth peer name veth1"),
          std::string("ip link add veth2 type veth peer name veth3"),
          std::string("ip link set veth0 master br0"), std::string("ip link set veth2 master br1"),
          "ip link set veth1 netns " + node_ns_, "ip link set veth3 netns " + node_ns_,
          std::string("ip link set br0 up"), std::string("ip link set br1 up"),
          std::string("ip link set veth0 up"), std::string("ip link set veth2 up"),
          "ip netns exec " + node_ns_ + " ip link set veth1 up",
          "ip netns exec " + node_ns_ + " ip link set veth3 up"}) {
      ASSERT_TRUE(tests::support::TestNetns::Run(cmd)) << cmd;
    }
    const auto port = tests::support::FreeLoopbackPort();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/c4-leasehound-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    config_ = std::string(dir) + "/leasehound.yml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon is started on it. The MACs used by the tests all begin with the
    // prefix listed in filter_oui.
    std::ofstream(config_) << "max_pps: 1000\nhold_time: 300\nfilter_oui: [\"0a:1b:2c\"]\n"
                           << "service:\n  bind: 127.0.0.1\n  port: " << port << "\n";
    // The port is awaited separately below, once daemon_ owns the process, so that a timeout can
    // print the daemon's stderr.
    auto started = DaemonProcess::Start({.binary = ORVEK_BIN_DIR "/leasehound",
                                         .args = {"-config", config_, "-v", "1"},
                                         .wait_port = -1});
    ASSERT_TRUE(started) << started.error;
    daemon_ = std::move(started.process);
    ASSERT_TRUE(tests::support::WaitForPort(port, 10s)) << daemon_->stderr_text();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    pkg::net::HttpClient http({.total_timeout = 10s});
    // Both bridges are registered here, before a test sends its first frame; the tests send each
    // frame once and do not repeat it.
    for (const char* dev : {"/br0", "/br1"}) {
      pkg::net::ClientRequest put{.method = "PUT", .url = base_ + "/api/snooper" + dev};
      auto r = http.Do(put);
      ASSERT_TRUE(r.ok() && r.response.status == 200) << r.error << r.response.body;
    }
  }
  // GoogleTest also runs this after a SetUp that failed or was skipped, so each step copes with
  // members that were never filled. The daemon goes first, before the namespaces it works with.
  void TearDown() override {
    daemon_.reset();
    if (ns_) tests::support::TestNetns::Run("ip netns del " + node_ns_ + " 2>/dev/null");
    ns_.reset();
    // rmdir removes only an empty directory, so the file is unlinked first. The directory is the
    // path up to its last slash: /tmp/c4-leasehound-ab12cd/leasehound.yml gives
    // /tmp/c4-leasehound-ab12cd.
    if (!config_.empty()) {
      ::unlink(config_.c_str());
      ::rmdir(config_.substr(0, config_.rfind('/')).c_str());
    }
    ControllerTest::TearDown();
  }

  std::string node_ns_, config_, base_;
  std::unique_ptr<tests::support::TestNetns> ns_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(LearntAddressesSystemTest, NodeAddressesUnderItsLabelLaterBridgeWins) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 2);
  auto node = lab->nodes()[0];
  deploy(*node, add_host(s, "controller", true));
  const std::vector<std::string> macs = {"0a:1b:2c:00:00:01", "0a:1b:2c:00:00:02"};
  // Pairs by index: macs[0] goes to the first physical interface, eth0, and macs[1] to the second.
  for (std::size_t k = 0; k < 2; ++k) {
    auto dev = models::make<models::NetworkDevice>();
    dev->set_interface(node->physical_interfaces()[k].get());
    dev->set_node_deployment(node->deployment());
    dev->set_mac_address(macs[k]);
  }
  NodeInjector on_br0(node_ns_, "veth1"), on_br1(node_ns_, "veth3");
  ASSERT_TRUE(on_br0.ok() && on_br1.ok());
  // eth0's MAC speaks on both bridges with different addresses; eth1's only on br0, over IPv6.
  ASSERT_TRUE(on_br0.send(t::ArpRequest(macs[0], "10.9.0.10", "10.9.0.1")));
  ASSERT_TRUE(on_br1.send(t::ArpRequest(macs[0], "10.9.1.10", "10.9.1.1")));
  // A solicitation from the unspecified address is how a host probes an address it is about to
  // take, so the address to learn is the target, not the source. It is the link-local address
  // derived from macs[1]: 0a with the universal/local bit flipped is 08, and ff:fe goes in the
  // middle, giving 081b:2cff:fe00:0002.
  ASSERT_TRUE(on_br0.send(t::NeighborSolicitation(macs[1], "::", "fe80::81b:2cff:fe00:2")));
  ASSERT_TRUE(on_br0.send(t::NeighborAdvertisement(macs[1], "fe80::81b:2cff:fe00:2", "2001:db8::2")));

  auto host = std::make_shared<orvek_drivers::testing::SnooperHttpAccessor>(io_.get_executor(),
                                                                             "connector", base_);
  Dict merged, addresses;
  std::vector<std::string> bridges;
  run([&]() -> Awaitable<void> {
    // The daemon's own listing order is kept, because it decides below which bridge counts as the
    // later one.
    bridges = co_await host->list_snooped_connectors();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {  // learning is asynchronous: at most 10 s
      merged = co_await utils::get_snooped_bridges(host);
      // Seeing both MACs is not enough: the two IPv6 addresses arrive in separate frames, so the
      // loop also waits for the second one.
      if (merged.size() == 2 && merged[macs[1]]["ip6"].size() == 2) break;
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  // The checks stand outside the coroutine because an ASSERT macro leaves its function with a
  // plain return, which a coroutine may not contain.
  ASSERT_EQ(bridges.size(), 2U);
  ASSERT_EQ(merged.size(), 2U) << merged.dump() << daemon_->stderr_text();
  addresses = utils::get_node_layer3_addresses(*node, merged);
  EXPECT_EQ(addresses["name"], "n0");
  const std::string later_ip = bridges.back() == "br1" ? "10.9.1.10" : "10.9.0.10";
  Dict eth0 = addresses["interfaces"][macs[0]];
  EXPECT_EQ(eth0["label"], "eth0");
  EXPECT_EQ(eth0["ip4"], Dict::array({later_ip}));
  Dict eth1 = addresses["interfaces"][macs[1]];
  EXPECT_EQ(eth1["id"], node->physical_interfaces()[1]->id());
  EXPECT_EQ(eth1["ip4"], Dict::array());
  // The comparison is ordered: 2001:db8::2 comes first although its frame was sent second.
  EXPECT_EQ(eth1["ip6"], Dict::array({"2001:db8::2", "fe80::81b:2cff:fe00:2"}));

  // Clearing a node's addresses removes them from every watched bridge.
  const std::vector<std::string> cleared = {macs[0]};
  run([&]() -> Awaitable<void> {
    co_await host->clear_layer3_addresses(cleared);
    merged = co_await utils::get_snooped_bridges(host);
  });
  EXPECT_FALSE(merged.contains(macs[0])) << merged.dump();
  EXPECT_TRUE(merged.contains(macs[1]));
}

// Stopping a running node makes the connector host forget what it learnt for the node's MACs.
TEST_F(LearntAddressesSystemTest, StoppingANodeForgetsItsLearntAddresses) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 1);
  auto node = lab->nodes()[0];
  auto row = add_host(s, "controller", true);
  deploy(*node, row);
  node->deployment()->set_libvirt_domain_driver("KVM");
  const std::string mac = "0a:1b:2c:00:00:11";
  auto dev = models::make<models::NetworkDevice>();
  dev->set_interface(node->physical_interfaces()[0].get());
  dev->set_node_deployment(node->deployment());
  dev->set_mac_address(mac);
  s.commit();
  // The accessor carries the id of the row the node is deployed on, so both name the same host.
  auto host = std::make_shared<orvek_drivers::testing::SnooperHttpAccessor>(io_.get_executor(),
                                                                             row->id(), base_);
  host->connector = true;
  c._computes.push_back(host);
  // No domain was launched, so the state is set by force to give _stop_node a running node to
  // stop.
  c._force_node_transition(*node, NodeState::STARTED);

  NodeInjector on_br0(node_ns_, "veth1"), on_br1(node_ns_, "veth3");
  ASSERT_TRUE(on_br0.ok() && on_br1.ok());
  ASSERT_TRUE(on_br0.send(t::ArpRequest(mac, "10.9.0.20", "10.9.0.1")));
  ASSERT_TRUE(on_br1.send(t::ArpRequest(mac, "10.9.1.20", "10.9.1.1")));
  Dict merged;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200 && !merged.contains(mac); ++i) {  // at most 10 s
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      merged = co_await utils::get_snooped_bridges(host);
    }
  });
  ASSERT_TRUE(merged.contains(mac)) << merged.dump() << daemon_->stderr_text();

  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c._stop_node(*node); });
  EXPECT_EQ(c.get_node_state(node->id()), "STOPPED");
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
  pkg::net::HttpClient http({.total_timeout = 10s});
  // Asks the daemon for each bridge in turn, since an address left on one of them must fail the
  // test. The body is checked too, so that a 404 for some other reason does not pass.
  for (const char* dev_name : {"br0", "br1"}) {
    auto r = http.Do({.method = "GET",
                      .url = base_ + "/api/snooper/" + dev_name + "/address/" + mac});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 404) << dev_name;
    EXPECT_NE(r.response.body.find("MAC not found"), std::string::npos) << r.response.body;
  }
}

// The connector host's sync: addresses learnt for a MAC that a network device still holds stay
// (also when the device stores it in capitals); those of a MAC no device holds any more (its
// node was wiped) are forgotten on every watched bridge.
TEST_F(LearntAddressesSystemTest, ConnectorSyncForgetsOnlyMacsNoDeviceHolds) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1, 1);
  auto node = lab->nodes()[0];
  auto connector_row = add_host(s, "controller", true);
  // The node sits on a worker while the sync runs for the connector, so a device must protect its
  // MAC wherever its node is deployed.
  deploy(*node, add_host(s, "worker"));
  const std::string held = "0a:1b:2c:00:00:21", gone = "0a:1b:2c:00:00:22";
  auto dev = models::make<models::NetworkDevice>();
  dev->set_interface(node->physical_interfaces()[0].get());
  dev->set_node_deployment(node->deployment());
  // The frames carry this MAC in lower case. A sync comparing the two spellings literally would
  // forget it, and the GET for held would answer 404 instead of 200.
  dev->set_mac_address(std::string("0A:1B:2C:00:00:21"));
  s.commit();
  auto host = std::make_shared<orvek_drivers::testing::SnooperHttpAccessor>(io_.get_executor(),
                                                                             connector_row->id(), base_);
  host->connector = true;
  c._computes.push_back(host);

  NodeInjector on_br0(node_ns_, "veth1"), on_br1(node_ns_, "veth3");
  ASSERT_TRUE(on_br0.ok() && on_br1.ok());
  for (const auto& [mac, last] : {std::pair{held, "30"}, std::pair{gone, "31"}}) {
    ASSERT_TRUE(on_br0.send(t::ArpRequest(mac, std::string("10.9.0.") + last, "10.9.0.1")));
    ASSERT_TRUE(on_br1.send(t::ArpRequest(mac, std::string("10.9.1.") + last, "10.9.1.1")));
  }
  Dict merged;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200 && merged.size() < 2; ++i) {  // at most 10 s
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      merged = co_await utils::get_snooped_bridges(host);
    }
  });
  ASSERT_EQ(merged.size(), 2U) << merged.dump() << daemon_->stderr_text();

  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c.enforce_state_consistency(connector_row->id()); });
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
  // Shows that the sync really started for this host, so the surviving entry of held is a decision
  // and not the result of a skipped run.
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Starting leasehound sync for compute " + connector_row->id()));
  pkg::net::HttpClient http({.total_timeout = 10s});
  for (const char* dev_name : {"br0", "br1"}) {
    for (const auto& mac : {held, gone}) {
      auto r = http.Do({.method = "GET", .url = base_ + "/api/snooper/" + dev_name + "/address/" + mac});
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.response.status, mac == held ? 200 : 404) << dev_name << " " << mac;
      if (mac == gone) {
        EXPECT_NE(r.response.body.find("MAC not found"), std::string::npos) << r.response.body;
      }
    }
  }
}

}  // namespace
}  // namespace orvek_core::controller
