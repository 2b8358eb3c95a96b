// The fabric program with TAP links, as deployed: run in a mount namespace of its own where the
// built sixoff sits at its installed path, behind the real sudo, inside a test namespace.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/fabric/sysctl_helper.h"
#include "pkg/fabric/tests/daemon_support.h"
#include "pkg/fabric/tests/test_support.h"
#include "tests/support/daemon_process.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tests::support;

constexpr char kTapLinkId[] = "6ba7b814-9dad-11d1-80b4-00c04fd430c8";

std::string TapDaemonReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TapDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("TAP links need namespaces, a bridge and sudo");
    const std::string pid = std::to_string(::getpid());
    host_ = std::make_unique<ts::TestNetns>("fbdh" + pid);
    n1_ = std::make_unique<ts::TestNetns>("fbd1" + pid, false);
    n2_ = std::make_unique<ts::TestNetns>("fbd2" + pid, false);
    ASSERT_TRUE(host_->ok() && n1_->ok() && n2_->ok());
    // IPv6 stays on in the host namespace, where the TAPs are made; off everywhere else, so an
    // IPv6 frame that reaches node 2 can only have come from a TAP.
    ASSERT_TRUE(ts::Sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
    for (auto* n : {n1_.get(), n2_.get()}) {
      ASSERT_TRUE(n->Exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    }
    br_ = std::make_unique<ts::Bridge>("br0");
    v1_ = std::make_unique<ts::Veth>("vbr", "", "vn1", n1_->name());
    v2_ = std::make_unique<ts::Veth>("vb", "", "vn2", n2_->name());
    ASSERT_TRUE(br_->ok() && v1_->ok() && v2_->ok());
    ASSERT_TRUE(ts::Sh("ip link set vbr master br0"));
    ASSERT_TRUE(ts::Sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=0"));
    ASSERT_TRUE(n1_->Exec("ip addr add 10.78.0.1/24 dev vn1"));
    ASSERT_TRUE(n2_->Exec("ip addr add 10.78.0.2/24 dev vn2"));
    for (const char* d : {"vbr", "vb", "br0"}) ASSERT_TRUE(ts::OffloadsOff(d));
    ASSERT_TRUE(ts::OffloadsOff("vn1", n1_->name()));
    ASSERT_TRUE(ts::OffloadsOff("vn2", n2_->name()));
  }

  void startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> cmd = {FABRIC_BINARY, "-apiaddress", "127.0.0.1:{port0}", "-unixsockgroup",
                                    "root", "-nocolor", "-nopcapmux"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    auto argv = ts::PrivateMountCommand({{SIXOFF_BINARY, kSixoffPath}}, cmd);
    ts::DaemonOptions o;
    o.binary = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    o.ports = 1;
    o.wait_port = 0;
    auto started = ts::DaemonProcess::Start(o);
    ASSERT_TRUE(started) << started.error;
    daemon_ = std::move(started.process);
    api_.reset(new testing::Api{daemon_->port(0)});
  }

  // Creates and starts the tap<->ethernet link while node 2 counts the IPv6 frames that reach
  // it during the first seconds of the TAP.
  std::string startLinkCountingIPv6() {
    json doc = {{"id", kTapLinkId},
                {"name", "t"},
                {"left", {{"driver", "tap"}, {"config", {{"name", ""}, {"bridge", "br0"}}}}},
                {"right", {{"driver", "ethernet"}, {"config", {{"device", "vb"}, {"macaddress", ""}}}}}};
    EXPECT_EQ(api_->call("POST", "/api/links", doc.dump()).status, 201);
    const std::string ready = "/tmp/fbv6-ready-" + std::to_string(::getpid());
    std::string seen;
    std::thread watch([&] {
      seen = n2_->ExecOut("python3 -c 'import socket,time\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,"
                          "socket.htons(0x86dd))\ns.bind((\"vn2\",0))\nopen(\"" + ready + "\",\"w\").close()\n"
                          "s.settimeout(0.2)\nn=0\nend=time.time()+3.5\nwhile time.time()<end:\n  try:\n"
                          "    s.recv(70000); n+=1\n  except socket.timeout: pass\nprint(n)'");
    });
    EXPECT_TRUE(testing::Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, 20000ms));
    ::unlink(ready.c_str());
    auto started = api_->call("PUT", std::string("/api/links/") + kTapLinkId + "/start");
    EXPECT_EQ(started.status, 200) << started.body << daemon_->stderr_text();
    watch.join();
    return seen;
  }

  std::unique_ptr<ts::TestNetns> host_, n1_, n2_;
  std::unique_ptr<ts::Bridge> br_;
  std::unique_ptr<ts::Veth> v1_, v2_;
  std::unique_ptr<ts::DaemonProcess> daemon_;
  std::unique_ptr<testing::Api> api_;
};

TEST_F(TapDaemonTest, TapLinkCarriesFramesWithIPv6OffAndGoesAtSigterm) {
  startDaemon();
  EXPECT_EQ(startLinkCountingIPv6(), "0\n");
  EXPECT_EQ(TapDaemonReadFile("/proc/sys/net/ipv6/conf/lnk6ba7b814l9d/disable_ipv6"), "1\n");
  json link = api_->json("GET", std::string("/api/links/") + kTapLinkId);
  EXPECT_EQ(link["left"]["config"]["name"], "lnk6ba7b814l9d") << link.dump();
  // Address resolution, then echo, from the node on the bridge to the node behind the device.
  EXPECT_TRUE(n1_->Exec("ping -q -c 3 -i 0.2 -W 2 10.78.0.2 >/dev/null")) << daemon_->stderr_text();
  EXPECT_NE(n1_->ExecOut("ip neigh show 10.78.0.2").find("lladdr"), std::string::npos);

  const std::string err = daemon_->stderr_text();
  EXPECT_NE(err.find("sysctl channel opened"), std::string::npos) << err;
  EXPECT_NE(err.find("sending lnk6ba7b814l9d to sysctl helper"), std::string::npos) << err;
  EXPECT_NE(err.find("Will push text to disable_ipv6"), std::string::npos) << err;
  EXPECT_EQ(err.find("IPv6 is not switched off"), std::string::npos) << err;

  EXPECT_EQ(daemon_->Stop(SIGTERM, 10s), 0) << daemon_->stderr_text();
  EXPECT_EQ(::if_nametoindex("lnk6ba7b814l9d"), 0u);
  const std::string after = daemon_->stderr_text();
  EXPECT_NE(after.find("stopped sysctl helper"), std::string::npos) << after;
}

// The same link without the helper: the TAP keeps IPv6 and the host's own IPv6 frames from it
// reach the lab, which is what the helper is there to prevent (and shows the watch sees them).
TEST_F(TapDaemonTest, WithoutTheHelperTheTapKeepsIPv6) {
  startDaemon({"-nosysctlipv6"});
  const std::string seen = startLinkCountingIPv6();
  EXPECT_NE(seen, "0\n");
  EXPECT_EQ(TapDaemonReadFile("/proc/sys/net/ipv6/conf/lnk6ba7b814l9d/disable_ipv6"), "0\n");
  const std::string err = daemon_->stderr_text();
  EXPECT_EQ(err.find("enabled sysctl helper"), std::string::npos) << err;
  EXPECT_EQ(err.find("Will push text"), std::string::npos) << err;
  EXPECT_EQ(daemon_->Stop(SIGTERM, 10s), 0) << err;
}

}  // namespace
}  // namespace pkg::fabric
