// leasehound for real: a bridge with a veth pair in a namespace of the test's own; frames sent
// on the veth peer are learnt by the daemon and served over its API.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/net/http_client.h"
#include "pkg/snooper/tests/frames.h"
#include "tests/support/daemon_process.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::snooper {
namespace {

namespace t = pkg::snooper::testing;
using namespace std::chrono_literals;
using tests::support::DaemonProcess;

// Sends raw frames out of one interface.
class Injector {
 public:
  // Opens a raw packet socket and binds it to the interface. An unknown name gives index 0, which
  // bind would take as every interface, so the index is checked first. Failures only show in ok(),
  // which a test must check before sending.
  explicit Injector(const std::string& ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    ok_ = fd_ >= 0 && sll.sll_ifindex > 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
  }
  ~Injector() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The socket adds no header, so f must be a whole Ethernet frame. A short send counts as a
  // failure.
  bool Send(const t::Frame& f) { return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Counts the entries of /proc/<pid>/fd, leaving out "." and "..". The result is 0 when the
// directory can't be opened.
int OpenFds(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Gives each test a namespace with the bridge br0, its port veth0 and the free peer veth1. A frame
// sent on veth1 comes in through veth0 and so reaches a capture on br0. The daemon is not part of
// SetUp: a test calls StartDaemon before its first Call, which needs the base URL set there.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("needs root for network namespaces");
    // The process id keeps the names of test runs going on side by side apart.
    ns_ = std::make_unique<tests::support::TestNetns>("lhtest" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    // The order matters. IPv6 is turned off before the links exist, so that they inherit the
    // setting and the kernel sends no neighbour discovery of its own on them. A forward delay of 0
    // lets the bridge pass frames at once instead of after its usual wait.
    for (const char* cmd : {"sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
                            "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
                            "ip link add br0 type bridge forward_delay 0",
                            "ip link add veth0 type veth peer name veth1", "ip link set veth0 master br0",
                            "ip link set br0 up", "ip link set veth0 up", "ip link set veth1 up"}) {
      ASSERT_TRUE(tests::support::TestNetns::Run(cmd)) << cmd;
    }
  }
  void TearDown() override {
    // The daemon goes first, while the namespace and its links still exist.
    daemon_.reset();
    ns_.reset();
  }

  void StartDaemon() {
    const auto port = tests::support::FreeLoopbackPort();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/leasehound-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    config_ = std::string(dir) + "/leasehound.yml";
    // The temporary stream is closed at the end of the statement, so the whole config is on disk
    // before the daemon starts.
    std::ofstream(config_) << "max_pps: 1000\nhold_time: 300\nfilter_oui: [\"52:54:00\"]\n"
                           << "service:\n  bind: 127.0.0.1\n  port: " << port << "\n";
    auto started = DaemonProcess::Start(
        {.binary = ORVEK_BIN_DIR "/leasehound", .args = {"-config", config_, "-v", "1"}, .wait_port = -1});
    ASSERT_TRUE(started) << started.error;
    daemon_ = std::move(started.process);
    ASSERT_TRUE(tests::support::WaitForPort(port, 10s)) << daemon_->stderr_text();
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/api/snooper";
  }
  // Runs after TearDown has let go of the daemon. The file is removed before its directory, as
  // rmdir takes only an empty one. An empty config_ means that there is nothing to remove.
  ~SystemTest() override {
    if (!config_.empty()) {
      ::unlink(config_.c_str());
      ::rmdir(config_.substr(0, config_.rfind('/')).c_str());
    }
  }

  // Only a call that could not be completed fails here. Statuses such as 404 and 406 are returned
  // for the test to judge.
  pkg::net::ClientResponse Call(const std::string& method, const std::string& path) {
    auto r = client_.Do({.method = method, .url = base_ + path});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.response;
  }

  std::unique_ptr<tests::support::TestNetns> ns_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string config_, base_;
  pkg::net::HttpClient client_{{.total_timeout = 10s}};
};

TEST_F(SystemTest, LearnsArpDhcpAndNeighbourDiscoveryOnABridge) {
  StartDaemon();
  auto put = Call("PUT", "/br0");
  ASSERT_EQ(put.status, 200) << put.body << daemon_->stderr_text();

  Injector inj("veth1");
  ASSERT_TRUE(inj.ok());
  const uint32_t xid = 0x5eed0001;
  const char* client = "52:54:00:00:00:0b";
  const char* server = "52:54:00:00:00:fe";
  const std::vector<t::Frame> frames = {
      t::ArpRequest("52:54:00:00:00:0a", "10.9.0.10", "10.9.0.1"),
      t::ArpRequest("0e:00:00:00:00:0d", "10.9.0.13", "10.9.0.1"),  // not a listed OUI
      t::Dhcp({.client_mac = client, .type = 1, .xid = xid}),
      t::Dhcp({.client_mac = client, .type = 2, .xid = xid, .src_ip = "10.9.0.1", .eth_src = server,
               .yiaddr = "10.9.0.11", .lease = 3600, .from_server = true}),
      t::Dhcp({.client_mac = client, .type = 3, .xid = xid}),
      t::Dhcp({.client_mac = client, .type = 5, .xid = xid, .src_ip = "10.9.0.1", .eth_src = server,
               .yiaddr = "10.9.0.11", .lease = 3600, .from_server = true}),
      t::NeighborSolicitation("52:54:00:00:00:0c", "::", "fe80::5054:ff:fe00:c"),
      t::NeighborAdvertisement("52:54:00:00:00:0c", "fe80::5054:ff:fe00:c", "2001:db8::c"),
  };
  for (const auto& f : frames) {
    ASSERT_TRUE(inj.Send(f));
    std::this_thread::sleep_for(5ms);  // keeps the DHCP exchange in order on the wire
  }

  nlohmann::json records;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Learning runs in the daemon, behind the sends, so the API is polled. Sorting by MAC makes the
  // indexes below fixed.
  while (std::chrono::steady_clock::now() < deadline) {
    records = nlohmann::json::parse(Call("GET", "/br0/address?sort").body);
    if (records.size() == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(records.size(), 3u) << records.dump() << daemon_->stderr_text();
  EXPECT_EQ(records[0]["mac"], "52:54:00:00:00:0a");
  EXPECT_EQ(records[0]["ip4"], nlohmann::json({"10.9.0.10"}));
  EXPECT_EQ(records[1]["mac"], "52:54:00:00:00:0b");
  EXPECT_EQ(records[1]["ip4"], nlohmann::json({"10.9.0.11"}));
  // The lease was 3600 seconds and some may have passed since, so a range is checked.
  EXPECT_GT(records[1]["lease_left"].get<int>(), 3500);
  EXPECT_LE(records[1]["lease_left"].get<int>(), 3600);
  EXPECT_EQ(records[2]["mac"], "52:54:00:00:00:0c");
  EXPECT_EQ(records[2]["ip6"], nlohmann::json({"2001:db8::c", "fe80::5054:ff:fe00:c"}));
  EXPECT_EQ(records[2]["ip4"], nlohmann::json::array());
  EXPECT_EQ(Call("GET", "/br0/address/0e:00:00:00:00:0d").status, 404);

  // Stopping the device returns promptly and leaves no descriptor behind, cycle after cycle.
  const int fds_before = OpenFds(daemon_->pid());
  // The descriptors were counted with br0 being captured, so each round starts it again after the
  // stop to compare like with like.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("DELETE", "/br0").status, 204);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_EQ(Call("PUT", "/br0").status, 200);
  }
  EXPECT_EQ(Call("DELETE", "/").status, 204);
  ASSERT_EQ(Call("PUT", "/br0").status, 200);
  // A lower count is fine; only growth points to a leak.
  EXPECT_LE(OpenFds(daemon_->pid()), fds_before);

  // Deleting the bridge ends its capture; the device leaves the list.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tests::support::TestNetns::Run("ip link del br0"));
  std::string list;
  // The loop waits longer than the 2 seconds allowed below, which tells slow from stuck: a device
  // gone after 3 seconds passes the list check and fails only the time check.
  while (std::chrono::steady_clock::now() - t0 < 5s) {
    list = Call("GET", "/").body;
    if (list == "[]\n") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(list, "[]\n") << daemon_->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Starting a missing interface fails with the activation step.
  auto missing = Call("PUT", "/br0");
  EXPECT_EQ(missing.status, 406);
  EXPECT_NE(missing.body.find("can't set PCAP active: "), std::string::npos) << missing.body;

  const auto t1 = std::chrono::steady_clock::now();
  // No capture is left at this point, so this is the exit of an idle daemon. The log is searched
  // only after the process has been stopped.
  EXPECT_EQ(daemon_->Stop(SIGTERM, 5s), 0) << daemon_->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  EXPECT_NE(daemon_->stderr_text().find("Snooper exits"), std::string::npos);
}

// Captures both the bridge and its own port, so that two devices are running when the signal
// comes. SIGHUP must end the daemon with status 0 just as SIGTERM does, and the 2 seconds cover
// both devices together.
TEST_F(SystemTest, ShutdownStopsRunningCapturesPromptly) {
  StartDaemon();
  ASSERT_EQ(Call("PUT", "/br0").status, 200);
  ASSERT_EQ(Call("PUT", "/veth0").status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->Stop(SIGHUP, 5s), 0) << daemon_->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const std::string err = daemon_->stderr_text();
  EXPECT_NE(err.find("Shutting down device br0"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down device veth0"), std::string::npos) << err;
}

}  // namespace
}  // namespace pkg::snooper
