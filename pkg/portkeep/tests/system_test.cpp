// portkeep for real, as root: a namespace of the test's own with the NAT bridge natbr0 and a veth
// pair on it, the real leasehound on [::1]:8005 inside, a scripted console directory on port
// 8001, and portkeep with its pid file in a private /run.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/net/http_client.h"
#include "pkg/portkeep/portkeep.h"
#include "pkg/portkeep/tests/lab_db.h"
#include "pkg/portkeep/tests/test_support.h"
#include "pkg/snooper/tests/frames.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::portkeep {
namespace {

using ::testing::HasSubstr;
using tests::support::DaemonProcess;
using namespace std::chrono_literals;

const std::string kNodeMac = "52:54:00:0d:00:01";

// One raw frame out of an interface.
bool sendFrame(const std::string& ifname, const pkg::snooper::testing::Frame& f) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return false;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  const bool ok = sll.sll_ifindex > 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
                  ::send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
  ::close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `f` on a thread of its own inside the named namespace and returns its result.
template <class F>
auto inNetns(const std::string& ns, F f) -> decltype(f()) {
  decltype(f()) out{};
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) out = f();
  });
  t.join();
  return out;
}

// A socket of `type` bound to `port` on every address, made inside the namespace.
int boundSocket(const std::string& ns, int type, int port) {
  return inNetns(ns, [&]() -> int {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
      ::close(fd);
      return -1;
    }
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  });
}

// From inside the namespace: a TCP connection to addr:port (false when refused or timed out
// after 2 s), or one datagram sent there.
bool reach(const std::string& ns, int type, const std::string& addr, int port) {
  return inNetns(ns, [&]() -> bool {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    const bool ok = type == SOCK_STREAM ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                                        : ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 4;
    ::close(fd);
    return ok;
  });
}

class PortkeepSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("needs root for network namespaces");
    ns_ = std::make_unique<tests::support::TestNetns>("pktest" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    // leasehound answers on [::1] only: loopback keeps IPv6 whatever the host's defaults say.
    for (const char* cmd : {"sysctl -qw net.ipv6.conf.lo.disable_ipv6=0", "ip link add natbr0 type bridge forward_delay 0", "ip addr add 10.77.0.1/24 dev natbr0",
                            "ip link add pkv0 type veth peer name pkv1", "ip link set pkv0 master natbr0",
                            "ip link set natbr0 up", "ip link set pkv0 up", "ip link set pkv1 up",
                            // The chain of the virtualisation daemon's networks that portkeep hangs a chain on.
                            "iptables -w -t filter -N LIBVIRT_FWI"}) {
      ASSERT_TRUE(tests::support::TestNetns::Run(cmd)) << cmd;
    }
    lab_.Add({.label = "r1", .tags = "pat:2222:22", .macs = {kNodeMac}});

    std::ofstream(run_.file("leasehound.yml")) << "max_pps: 1000\nhold_time: 300\nfilter_oui: [\"52:54:00\"]\n"
                                               << "service:\n  bind: \"[::1]\"\n  port: 8005\n";
    auto lh = DaemonProcess::Start(
        {.binary = ORVEK_BIN_DIR "/leasehound", .args = {"-config", run_.file("leasehound.yml")}, .wait_port = -1});
    ASSERT_TRUE(lh) << lh.error;
    leasehound_ = std::move(lh.process);
    pkg::net::HttpClient client({.total_timeout = 2s});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = client.Get("http://[::1]:8005/api/snooper/").response.status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << leasehound_->stderr_text();

    directory_ = std::make_unique<tests::support::FakeHttpServer>(
        tests::support::FakeHttpServer::Options{.host = "127.0.0.1", .port = 8001});
    directory_->On("GET", "/api/internal/consoles", {.body = R"({"serial_consoles":{},"vnc_consoles":{}})"});
    directory_->Start();
  }

  void TearDown() override {
    portkeep_.reset();
    leasehound_.reset();
    directory_.reset();
    ns_.reset();
  }

  // portkeep with /run of its own, so its pid file lands in the test's directory.
  void StartPortkeep(const std::string& level) {
    std::filesystem::create_directory(run_.file("run"));
    const auto argv = tests::support::PrivateMountCommand(
        {{run_.file("run"), "/run"}},
        {ORVEK_BIN_DIR "/portkeep", "-db", lab_.path(), "-nat", "natbr0", "-controller", "localhost", "-poll", "1",
         "-json", "-level", level});
    auto pk = DaemonProcess::Start(
        {.binary = argv[0], .args = std::vector<std::string>(argv.begin() + 1, argv.end()), .wait_port = -1});
    ASSERT_TRUE(pk) << pk.error;
    portkeep_ = std::move(pk.process);
  }

  std::string pidfile() const { return run_.file("run") + "/portkeep.pid"; }

  // The rule texts of the last "desired" event portkeep logged.
  std::vector<std::string> lastDesired() const {
    std::vector<std::string> rules;
    std::istringstream in(portkeep_->stderr_text());
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("message", "") != "desired") continue;
      rules.clear();
      for (const auto& [k, v] : j.items()) {
        if (k != "level" && k != "time" && k != "caller" && k != "message") rules.push_back(k + " " + v.get<std::string>());
      }
    }
    return rules;
  }

  // The namespace's entries of one chain, in the command's "-S" form.
  std::vector<std::string> entries(const std::string& table, const std::string& chain) const {
    std::vector<std::string> out;
    std::istringstream in(ns_->ExecOut("iptables -w -t " + table + " -S " + chain + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("-A ")) out.push_back(line);
    }
    return out;
  }
  // Every entry of the table that jumps or goes to the chain.
  std::vector<std::string> waysInto(const std::string& table, const std::string& chain) const {
    std::vector<std::string> out;
    std::istringstream in(ns_->ExecOut("iptables -w -t " + table + " -S"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("-A ") && (line.ends_with(" -j " + chain) || line.ends_with(" -g " + chain) ||
                                      line.find(" -j " + chain + " ") != std::string::npos ||
                                      line.find(" -g " + chain + " ") != std::string::npos)) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool chainExists(const std::string& table, const std::string& chain) const {
    return ns_->Exec("iptables -w -t " + table + " -S " + chain + " >/dev/null 2>&1");
  }

  // Until a line of portkeep's log holds `text`.
  bool waitForLog(const std::string& text, int tries = 300) const {
    for (int i = 0; i < tries; ++i) {
      if (portkeep_->stderr_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<tests::support::TestNetns> ns_;
  testing::TempDir run_;
  testing::LabDb lab_;
  std::unique_ptr<DaemonProcess> leasehound_, portkeep_;
  std::unique_ptr<tests::support::FakeHttpServer> directory_;
};

TEST_F(PortkeepSystem, LearntAddressBecomesADnatRuleAndSigtermEndsCleanly) {
  StartPortkeep("debug");
  // The first passes run without the node's address.
  bool passed = false;
  for (int i = 0; i < 200 && !passed; ++i) {
    passed = portkeep_->stderr_text().find("\"message\":\"desired\"") != std::string::npos;
    if (!passed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(passed) << portkeep_->stderr_text();
  EXPECT_EQ(lastDesired(), std::vector<std::string>{});
  EXPECT_EQ(slurp(pidfile()), std::to_string(portkeep_->pid()) + "\n");
  EXPECT_THAT(leasehound_->stderr_text(), ::testing::Not(HasSubstr("already running")));

  // The node answers an ARP request of the bridge: leasehound learns it, the next pass forwards.
  ASSERT_TRUE(sendFrame("pkv1", pkg::snooper::testing::ArpReply(kNodeMac, "10.77.0.20", "02:00:00:00:00:01", "10.77.0.1")));
  const std::vector<std::string> want = {"2222 Lab/r1:tcp/2222:10.77.0.20:22"};
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = lastDesired() == want;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << portkeep_->stderr_text();

  EXPECT_EQ(portkeep_->Stop(SIGTERM, 10s), 0) << portkeep_->stderr_text();
  EXPECT_FALSE(std::filesystem::exists(pidfile()));
  EXPECT_EQ(portkeep_->stdout_text().rfind(">>> Portkeep does its thing...\n  Version:\t", 0), 0u)
      << portkeep_->stdout_text();
  EXPECT_THAT(portkeep_->stdout_text(), HasSubstr("\n  Build time:\t"));
  const std::string err = portkeep_->stderr_text();
  EXPECT_THAT(err, HasSubstr("\"message\":\"cleanup done\""));
  EXPECT_GT(directory_->Count("GET", "/api/internal/consoles"), 1u);
}

TEST_F(PortkeepSystem, LeasehoundGoneMidRunFailsThePassAndEndsWithStatusOne) {
  StartPortkeep("verbose");
  ASSERT_TRUE(directory_->WaitForRequests(2, 15s)) << portkeep_->stderr_text();
  EXPECT_EQ(leasehound_->Stop(SIGTERM, 5s), 0);
  EXPECT_EQ(portkeep_->Wait(20s), 1) << portkeep_->stderr_text();
  EXPECT_FALSE(std::filesystem::exists(pidfile()));
  // Warnings and errors only: the clean-up's info events are not written; the pass's error is
  // the last line.
  const std::string err = portkeep_->stderr_text();
  EXPECT_EQ(err.rfind("loglevel verbose invalid, using \"warn\"\n", 0), 0u) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("cleanup done")));
  EXPECT_THAT(err, HasSubstr("\nGET \"http://localhost:8005/api/snooper/natbr0/address\": connect: connection refused"));
  EXPECT_THAT(err, ::testing::EndsWith("Couldn't connect to server)\n"));
}

struct ChainRow {
  std::string table, chain, parent;
};
const std::vector<ChainRow> kChains = {{"nat", "Quelm_PRE", "PREROUTING"},
                                       {"filter", "Quelm", "FORWARD"},
                                       {"filter", "Quelm_LVI", "LIBVIRT_FWI"},
                                       {"filter", "Quelm_INP", "INPUT"}};

TEST_F(PortkeepSystem, ChainsHangFirstInTheirParentsUntilTheCleanUp) {
  // Another program's entries stay behind the jumps.
  ASSERT_TRUE(ns_->Exec("iptables -w -A INPUT -p tcp --dport 9 -j ACCEPT && iptables -w -A LIBVIRT_FWI -j ACCEPT"));
  StartPortkeep("debug");
  ASSERT_TRUE(waitForLog("\"message\":\"desired\"")) << portkeep_->stderr_text();
  for (const auto& c : kChains) {
    SCOPED_TRACE(c.chain);
    EXPECT_TRUE(chainExists(c.table, c.chain));
    const auto parent = entries(c.table, c.parent);
    const std::string jump = "-A " + c.parent + " -j " + c.chain;
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent[0], jump);
    EXPECT_EQ(std::count(parent.begin(), parent.end(), jump), 1);
  }

  EXPECT_EQ(portkeep_->Stop(SIGHUP, 10s), 0) << portkeep_->stderr_text();
  EXPECT_TRUE(waitForLog("\"message\":\"cleanup done\""));
  for (const auto& c : kChains) {
    SCOPED_TRACE(c.chain);
    EXPECT_FALSE(chainExists(c.table, c.chain));
    for (const auto& e : entries(c.table, c.parent)) EXPECT_THAT(e, ::testing::Not(HasSubstr("Quelm")));
  }
  EXPECT_EQ(entries("filter", "INPUT"), std::vector<std::string>{"-A INPUT -p tcp -m tcp --dport 9 -j ACCEPT"});
}

TEST_F(PortkeepSystem, AMissingLibvirtChainEndsStartUpAndKeepsTheEarlierChains) {
  ASSERT_TRUE(ns_->Exec("iptables -w -t filter -X LIBVIRT_FWI"));
  StartPortkeep("info");
  EXPECT_EQ(portkeep_->Wait(20s), 1) << portkeep_->stderr_text();
  const std::string err = portkeep_->stderr_text();
  EXPECT_THAT(err, HasSubstr("-t filter -I LIBVIRT_FWI 1 --jump Quelm_LVI]: exit status"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("cleaning up")));
  EXPECT_EQ(entries("nat", "PREROUTING"), std::vector<std::string>{"-A PREROUTING -j Quelm_PRE"});
  EXPECT_EQ(entries("filter", "FORWARD"), std::vector<std::string>{"-A FORWARD -j Quelm"});
  // Made before its jump failed: a later start finds it, empties it and hangs it in place.
  EXPECT_TRUE(chainExists("filter", "Quelm_LVI"));
  EXPECT_FALSE(chainExists("filter", "Quelm_INP"));
}

// An earlier run ended without its clean-up (killed, crashed, the power gone): what it left in
// force is not what the new run wants. An old forward to an address that is no longer its
// node's, another bridge's translation and console acceptances are all gone once the chains are
// in place, and a chain left without its jump gets it back, first in its parent.
TEST_F(PortkeepSystem, ARestartAfterAnEndWithoutCleanUpStartsFromEmptyChains) {
  for (const char* cmd :
       {"iptables -w -t nat -N Quelm_PRE", "iptables -w -t nat -I PREROUTING 1 -j Quelm_PRE",
        "iptables -w -t nat -A Quelm_PRE -i bridge0 -p tcp --dport 2222 -j DNAT --to 10.77.0.99:22",
        "iptables -w -t nat -A Quelm_PRE -i bridge7 -p udp --dport 5353 -j DNAT --to 10.77.0.98:53",
        "iptables -w -N Quelm", "iptables -w -I FORWARD 1 -j Quelm",
        "iptables -w -A Quelm -i natbr0 -p tcp -d 10.77.0.99 --dport 2222 -j ACCEPT",
        // Made before its jump could be: a start that failed half-way.
        "iptables -w -N Quelm_LVI", "iptables -w -A Quelm_LVI -i bridge0 -p tcp -d 10.77.0.99 --dport 22 -j ACCEPT",
        "iptables -w -N Quelm_INP", "iptables -w -I INPUT 1 -j Quelm_INP",
        "iptables -w -A Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport 2001 -j ACCEPT -m conntrack --ctstate NEW,UNTRACKED",
        "iptables -w -A Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport 2001 -j ACCEPT -m conntrack --ctstate NEW,UNTRACKED"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  StartPortkeep("debug");
  // The node's address is not learnt: this run wants no rule at all.
  ASSERT_TRUE(waitForLog("\"message\":\"work done\"")) << portkeep_->stderr_text();
  EXPECT_EQ(lastDesired(), std::vector<std::string>{});
  for (const auto& c : kChains) {
    SCOPED_TRACE(c.chain);
    EXPECT_TRUE(chainExists(c.table, c.chain));
    EXPECT_EQ(entries(c.table, c.chain), std::vector<std::string>{});
    const auto parent = entries(c.table, c.parent);
    const std::string jump = "-A " + c.parent + " -j " + c.chain;
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent[0], jump);
    EXPECT_EQ(std::count(parent.begin(), parent.end(), jump), 1);
  }
  EXPECT_EQ(portkeep_->Stop(SIGTERM, 10s), 0) << portkeep_->stderr_text();
}

// Another program's jumps into portkeep's chains (a second one in the parent, one in another
// built-in chain, a goto from a chain of its own): a restart leaves each chain one way in, its
// jump first in its parent, and the clean-up removes every way in and every chain, also after
// more were added while it ran.
TEST_F(PortkeepSystem, PlantedJumpsKeepNoChainThroughARestartOrTheCleanUp) {
  // As a run without clean-up left them, with the planted ways in.
  for (const char* cmd :
       {"iptables -w -t nat -N Quelm_PRE", "iptables -w -t nat -I PREROUTING 1 -j Quelm_PRE",
        "iptables -w -t nat -A PREROUTING -j Quelm_PRE", "iptables -w -t nat -A OUTPUT -p tcp --dport 22 -j Quelm_PRE",
        "iptables -w -N Quelm", "iptables -w -I FORWARD 1 -j Quelm", "iptables -w -N PLANTED",
        "iptables -w -A PLANTED -m comment --comment 'planted \"here\" by hand' -g Quelm",
        "iptables -w -A PLANTED -j ACCEPT", "iptables -w -N Quelm_LVI", "iptables -w -A LIBVIRT_FWI -j Quelm_LVI",
        "iptables -w -A LIBVIRT_FWI -j Quelm_LVI", "iptables -w -N Quelm_INP", "iptables -w -A INPUT -p tcp --dport 9 -j Quelm_INP"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  StartPortkeep("debug");
  ASSERT_TRUE(waitForLog("\"message\":\"work done\"")) << portkeep_->stderr_text();
  for (const auto& c : kChains) {
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(waysInto(c.table, c.chain), std::vector<std::string>{"-A " + c.parent + " -j " + c.chain});
    const auto parent = entries(c.table, c.parent);
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent[0], "-A " + c.parent + " -j " + c.chain);
  }

  // More while it runs.
  for (const char* cmd : {"iptables -w -t nat -A PREROUTING -j Quelm_PRE", "iptables -w -I PLANTED 1 -j Quelm_INP",
                          "iptables -w -A FORWARD -i natbr0 -j Quelm", "iptables -w -A LIBVIRT_FWI -g Quelm_LVI"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  EXPECT_EQ(portkeep_->Stop(SIGTERM, 10s), 0) << portkeep_->stderr_text();
  const std::string log = portkeep_->stderr_text();
  EXPECT_THAT(log, HasSubstr("\"message\":\"cleanup done\""));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\"level\":\"error\""))) << log;
  for (const auto& c : kChains) {
    SCOPED_TRACE(c.chain);
    EXPECT_FALSE(chainExists(c.table, c.chain));
  }
  for (const std::string table : {"nat", "filter"}) {
    EXPECT_THAT(ns_->ExecOut("iptables -w -t " + table + " -S"), ::testing::Not(HasSubstr("Quelm"))) << table;
  }
  // The other program's chain keeps what is its own.
  EXPECT_EQ(entries("filter", "PLANTED"), std::vector<std::string>{"-A PLANTED -j ACCEPT"});
}

// A chain whose way in cannot be deleted stays, told with what of it stayed; the chains after
// it are removed all the same. The real command, refusing only that one delete.
TEST_F(PortkeepSystem, AChainThatCannotBeRemovedIsReportedAndTheOthersGo) {
  const std::string refusing = run_.file("iptables");
  std::ofstream(refusing) << "#!/bin/sh\n"
                          << "case \" $* \" in *\" -D OUTPUT -j Quelm_PRE \"*)\n"
                          << "  echo 'refused here' >&2; exit 4 ;;\nesac\n"
                          << "exec /usr/sbin/iptables \"$@\"\n";
  std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
  testing::EventLog events;
  Portkeep pk(Config{}, "portkeep", events.log());
  pk.setIptables({.program = refusing});
  ASSERT_TRUE(pk.initializeFirewall().ok());
  ASSERT_TRUE(ns_->Exec("iptables -w -t nat -A OUTPUT -j Quelm_PRE && iptables -w -A OUTPUT -j Quelm_INP"));

  const Status s = pk.removeChains();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "chains left: nat Quelm_PRE");
  const auto told = events.with("remove chain");
  ASSERT_EQ(told.size(), 1u) << events.text();
  EXPECT_EQ(told[0]["chain"], "Quelm_PRE");
  EXPECT_EQ(told[0]["table"], "nat");
  EXPECT_THAT(told[0]["error"].get<std::string>(), HasSubstr("refused here"));
  EXPECT_EQ(told[0]["left"], nlohmann::json::parse(R"(["-N Quelm_PRE", "-A OUTPUT -j Quelm_PRE"])"));
  EXPECT_TRUE(chainExists("nat", "Quelm_PRE"));
  EXPECT_EQ(waysInto("nat", "Quelm_PRE"), std::vector<std::string>{"-A OUTPUT -j Quelm_PRE"});
  for (const auto& c : kChains) {
    if (c.chain == "Quelm_PRE") continue;
    SCOPED_TRACE(c.chain);
    EXPECT_FALSE(chainExists(c.table, c.chain));
    EXPECT_EQ(waysInto(c.table, c.chain), std::vector<std::string>{});
  }
}

TEST_F(PortkeepSystem, ARestartWithoutCleanUpReplacesAStaleDestinationAndAddsNoSecondEntry) {
  // An earlier run ended without its clean-up while the node had another address.
  for (const char* cmd :
       {"iptables -w -t nat -N Quelm_PRE", "iptables -w -t nat -I PREROUTING 1 -j Quelm_PRE",
        "iptables -w -t nat -A Quelm_PRE -i bridge0 -p tcp --dport 2222 -j DNAT --to 10.77.0.99:22",
        "iptables -w -N Quelm", "iptables -w -I FORWARD 1 -j Quelm",
        "iptables -w -A Quelm -i natbr0 -p tcp -d 10.77.0.99 --dport 2222 -j ACCEPT", "iptables -w -N Quelm_LVI",
        "iptables -w -I LIBVIRT_FWI 1 -j Quelm_LVI",
        "iptables -w -A Quelm_LVI -i bridge0 -p tcp -d 10.77.0.99 --dport 22 -j ACCEPT", "iptables -w -N Quelm_INP",
        "iptables -w -I INPUT 1 -j Quelm_INP"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  StartPortkeep("debug");
  ASSERT_TRUE(waitForLog("\"message\":\"desired\"")) << portkeep_->stderr_text();
  // While it runs, a translation of the same port from another bridge turns up in its chains
  // (a delete that failed, a hand-made entry): it goes as the command lists it.
  for (const char* cmd : {"iptables -w -t nat -A Quelm_PRE -i bridge7 -p tcp --dport 2222 -j DNAT --to 10.77.0.99:22",
                          "iptables -w -A Quelm -i natbr0 -p tcp -d 10.77.0.99 --dport 2222 -j ACCEPT",
                          "iptables -w -A Quelm_LVI -i bridge7 -p tcp -d 10.77.0.99 --dport 22 -j ACCEPT"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  ASSERT_TRUE(sendFrame("pkv1", pkg::snooper::testing::ArpReply(kNodeMac, "10.77.0.20", "02:00:00:00:00:01", "10.77.0.1")));
  const std::vector<std::string> pre = {
      "-A Quelm_PRE -i bridge0 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.77.0.20:22"};
  const std::vector<std::string> lvi = {
      "-A Quelm_LVI -d 10.77.0.20/32 -i bridge0 -p tcp -m tcp --dport 22 -j ACCEPT"};
  const std::vector<std::string> forward = {
      "-A Quelm -d 10.77.0.20/32 -i natbr0 -p tcp -m tcp --dport 2222 -j ACCEPT"};
  auto inPlace = [&] {
    // The entries go in one after another: wait for all three.
    for (int i = 0; i < 300; ++i) {
      if (entries("nat", "Quelm_PRE") == pre && entries("filter", "Quelm_LVI") == lvi &&
          entries("filter", "Quelm") == forward) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(inPlace());
  EXPECT_EQ(entries("nat", "Quelm_PRE"), pre);
  EXPECT_EQ(entries("filter", "Quelm_LVI"), lvi);
  ASSERT_EQ(entries("filter", "Quelm"), forward) << portkeep_->stderr_text();
  EXPECT_THAT(portkeep_->stderr_text(), ::testing::Not(HasSubstr("\"message\":\"adding\"")));

  // Killed: no clean-up. The next run empties the chains and adds the rule once, as new.
  EXPECT_EQ(portkeep_->Stop(SIGKILL, 5s), -SIGKILL);
  StartPortkeep("debug");
  ASSERT_TRUE(waitForLog("\"action\":\"ADD\"")) << portkeep_->stderr_text();
  EXPECT_TRUE(inPlace()) << portkeep_->stderr_text();
  // Two more passes add nothing.
  const std::size_t seen = directory_->Count("GET", "/api/internal/consoles");
  for (int i = 0; i < 300 && directory_->Count("GET", "/api/internal/consoles") < seen + 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(directory_->Count("GET", "/api/internal/consoles"), seen + 2);
  const std::string log = portkeep_->stderr_text();
  std::size_t adds = 0;
  for (std::size_t at = 0; (at = log.find("\"action\":\"ADD\"", at)) != std::string::npos; ++at) ++adds;
  EXPECT_EQ(adds, 1u) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\"message\":\"adding\""))) << log;
  EXPECT_EQ(entries("nat", "Quelm_PRE"), pre);
  EXPECT_EQ(entries("filter", "Quelm_LVI"), lvi);
  EXPECT_EQ(entries("filter", "Quelm"), forward);
  for (const auto& c : kChains) {
    const auto parent = entries(c.table, c.parent);
    EXPECT_EQ(std::count(parent.begin(), parent.end(), "-A " + c.parent + " -j " + c.chain), 1) << c.chain;
  }
  EXPECT_EQ(portkeep_->Stop(SIGTERM, 10s), 0);
  EXPECT_FALSE(chainExists("nat", "Quelm_PRE"));
}

// outside (10.88.0.2) -- bridge0 -- host (10.88.0.1, 10.77.0.1, forwarding) -- natbr0 -- node (10.77.0.20)
TEST_F(PortkeepSystem, ForwardedPortsCarryTrafficToTheNodeUntilTheTagGoes) {
  const std::string pid = std::to_string(::getpid());
  tests::support::TestNetns node("pknode" + pid, false), outside("pkout" + pid, false);
  ASSERT_TRUE(node.ok() && outside.ok());
  for (const std::string& cmd : std::vector<std::string>{
           "sysctl -qw net.ipv4.ip_forward=1", "ip link add bridge0 type bridge forward_delay 0",
        "ip addr add 10.88.0.1/24 dev bridge0", "ip link set bridge0 up",
        "ip link add pkn0 type veth peer name pkn1 netns " + node.name(), "ip link set pkn0 master natbr0 up",
        "ip link add pko0 type veth peer name pko1 netns " + outside.name(), "ip link set pko0 master bridge0 up"}) {
    ASSERT_TRUE(ns_->Exec(cmd)) << cmd;
  }
  ASSERT_TRUE(node.Exec("ip link set pkn1 address " + kNodeMac + " && ip addr add 10.77.0.20/24 dev pkn1 && "
                        "ip link set pkn1 up && ip route add default via 10.77.0.1"));
  ASSERT_TRUE(outside.Exec("ip addr add 10.88.0.2/24 dev pko1 && ip link set pko1 up"));
  lab_.Add({.label = "r2", .tags = "pat:udp:5353:53"});
  {
    // Both forwards on the node that leasehound will learn.
    auto s = lab_.session();
    for (const auto& n : s.all<orvek_core::models::Node>()) {
      if (n->label() == "r1") n->set_str_tags("pat:2222:22,pat:udp:5353:53");
      if (n->label() == "r2") n->set_str_tags("");
    }
    s.commit();
  }
  const int tcp = boundSocket(node.name(), SOCK_STREAM, 22);
  const int udp = boundSocket(node.name(), SOCK_DGRAM, 53);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);

  StartPortkeep("debug");
  // The node's own ARP request tells leasehound its address.
  ASSERT_TRUE(node.Exec("ping -c 1 -W 1 10.77.0.1 >/dev/null"));
  ASSERT_TRUE(waitForLog("\"rule\":\"Lab/r1:udp/5353:10.77.0.20:53\"")) << portkeep_->stderr_text();
  ASSERT_TRUE(waitForLog("\"rule\":\"Lab/r1:tcp/2222:10.77.0.20:22\""));

  ASSERT_TRUE(reach(outside.name(), SOCK_STREAM, "10.88.0.1", 2222));
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int conn = ::accept4(tcp, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  ::close(conn);
  char from[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
  EXPECT_STREQ(from, "10.88.0.2");

  // The "rule" line can come before the last of the rule's entries is in place, and a datagram
  // sent meanwhile is dropped (unlike a TCP connect, nothing retries it): send again, each time
  // from a new source port so no earlier untranslated flow is reused.
  char buf[16];
  ssize_t got = -1;
  for (int attempt = 0; attempt < 5 && got != 4; ++attempt) {
    ASSERT_TRUE(reach(outside.name(), SOCK_DGRAM, "10.88.0.1", 5353));
    got = ::recv(udp, buf, sizeof buf, 0);
  }
  EXPECT_EQ(got, 4);

  // Without the tags the next pass takes the translations away.
  {
    auto s = lab_.session();
    for (const auto& n : s.all<orvek_core::models::Node>()) n->set_str_tags("");
    s.commit();
  }
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    // The last of a rule's three entries to go.
    gone = entries("nat", "Quelm_PRE").empty() && entries("filter", "Quelm").empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(gone) << portkeep_->stderr_text();
  EXPECT_TRUE(entries("filter", "Quelm_LVI").empty());
  EXPECT_FALSE(reach(outside.name(), SOCK_STREAM, "10.88.0.1", 2222));
  ::close(tcp);
  ::close(udp);
  EXPECT_EQ(portkeep_->Stop(SIGTERM, 10s), 0);
}

}  // namespace
}  // namespace pkg::portkeep
