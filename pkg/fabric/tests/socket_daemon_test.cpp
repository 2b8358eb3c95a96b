// The fabric program with unix socket ports and real peers, all in a mount namespace with a
// /tmp of its own: a router-image-like peer that echoes each datagram it gets on /tmp/s00.sock
// back to /tmp/c00.sock, joined by a unixgram port to a UDP port, and a stream peer on
// /tmp/u00.sock that echoes length-prefixed frames, behind a uds<->udp link.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>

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

constexpr char kDatagramEchoPeer[] = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/tmp/s00.sock")
print("datagram peer ready", file=sys.stderr, flush=True)
while True:
    f = s.recv(70000)
    try:
        s.sendto(f, "/tmp/c00.sock")
    except OSError:
        pass
)";

constexpr char kStreamEchoPeer[] = R"(
import socket, sys
l = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
l.bind("/tmp/u00.sock")
l.listen(1)
print("stream peer ready", file=sys.stderr, flush=True)
c, _ = l.accept()
def exact(n):
    b = b""
    while len(b) < n:
        m = c.recv(n - len(b))
        if not m:
            sys.exit(0)
        b += m
    return b
while True:
    h = exact(4)
    c.sendall(h + exact(int.from_bytes(h, "big")))
)";

// Listens with a backlog of 0 and never accepts: the first connection is queued, every later
// one finds the backlog full.
constexpr char kFullPeer[] = R"(
import socket, sys, time
l = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
l.bind("/tmp/h00.sock")
l.listen(0)
print("full peer ready", file=sys.stderr, flush=True)
while True:
    time.sleep(60)
)";

class SocketDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("the peers share a private /tmp with the fabric in a mount namespace");
    ns_ = std::make_unique<ts::TestNetns>("fbsk" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    const std::string script = std::string(
        "python3 -c \"$DGRAM_PEER\" & python3 -c \"$STREAM_PEER\" & python3 -c \"$FULL_PEER\" & exec \"$@\"");
    auto argv = ts::PrivateMountCommand({}, {"/bin/sh", "-c", script, "peers", FABRIC_BINARY, "-apiaddress",
                                             "127.0.0.1:{port0}", "-unixsockgroup", "root", "-nocolor",
                                             "-nopcapmux", "-noremotemux"},
                                        true);
    ts::DaemonOptions o;
    o.binary = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    o.env = {{"DGRAM_PEER", kDatagramEchoPeer}, {"STREAM_PEER", kStreamEchoPeer}, {"FULL_PEER", kFullPeer}};
    o.ports = 1;
    auto started = ts::DaemonProcess::Start(o);
    ASSERT_TRUE(started) << started.error;
    daemon_ = std::move(started.process);
    api_.reset(new testing::Api{daemon_->port(0)});
    ASSERT_TRUE(testing::Eventually(
        [&] {
          const std::string e = daemon_->stderr_text();
          return e.find("datagram peer ready") != std::string::npos && e.find("stream peer ready") != std::string::npos &&
                 e.find("full peer ready") != std::string::npos;
        },
        20000ms))
        << daemon_->stderr_text();
  }
  // Starts a link from the node-side port to a UDP port whose far end is `udp`; answers the
  // fabric's UDP port.
  int startLink(const json& nodePort, const testing::UdpSocket& udp) {
    const int rport = testing::FreeUdpPort();
    json doc = {{"name", "s"},
                {"left", nodePort},
                {"right", testing::UdpPortDoc(udp.port, "127.0.0.1", rport)}};
    auto created = api_->json("POST", "/api/links", doc.dump());
    const std::string id = created.value("id", "");
    EXPECT_FALSE(id.empty()) << created.dump();
    auto r = api_->call("PUT", "/api/links/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body << daemon_->stderr_text();
    return rport;
  }
  // Sends the frames one at a time to the fabric's port and expects each back, in order.
  void roundTrip(const testing::UdpSocket& udp, int fabricPort) {
    for (int i = 0; i < 50; ++i) {
      const std::string frame = "frame-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 40), 'x');
      ASSERT_TRUE(udp.sendTo(fabricPort, frame));
      ASSERT_EQ(udp.recv(3000), frame) << i << daemon_->stderr_text();
    }
  }

  std::unique_ptr<ts::TestNetns> ns_;
  std::unique_ptr<ts::DaemonProcess> daemon_;
  std::unique_ptr<testing::Api> api_;
};

TEST_F(SocketDaemonTest, FramesRoundTripThroughDatagramAndStreamPeers) {
  testing::UdpSocket a, b;
  const int fa = startLink(
      {{"driver", "unixgram"}, {"config", {{"remote_path", "/tmp/s00.sock"}, {"local_path", "/tmp/c00.sock"}}}}, a);
  roundTrip(a, fa);
  const int fb = startLink({{"driver", "uds"}, {"config", {{"socket_path", "/tmp/u00.sock"}}}}, b);
  roundTrip(b, fb);
  EXPECT_EQ(daemon_->Stop(SIGTERM, 10s), 0) << daemon_->stderr_text();
}

// A node that never accepts: the second start fails within the port's bound instead of holding
// the fabric, the API answers while it waits, and the daemon still ends on SIGTERM.
TEST_F(SocketDaemonTest, UdsNodeThatNeverAcceptsLeavesTheDaemonAnswering) {
  testing::UdpSocket udp;
  json doc = {{"name", "full"},
              {"left", {{"driver", "uds"}, {"config", {{"socket_path", "/tmp/h00.sock"}}}}},
              {"right", testing::UdpPortDoc(udp.port, "127.0.0.1", testing::FreeUdpPort())}};
  const std::string id = api_->json("POST", "/api/links", doc.dump()).value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(api_->call("PUT", "/api/links/" + id + "/start").status, 200) << daemon_->stderr_text();
  ASSERT_EQ(api_->call("PUT", "/api/links/" + id + "/stop").status, 200);
  testing::Api starter{daemon_->port(0)};
  auto start = std::async(std::launch::async, [&] { return starter.call("PUT", "/api/links/" + id + "/start"); });
  std::this_thread::sleep_for(200ms);  // the start waits on the node by now
  EXPECT_EQ(api_->call("GET", "/api/links").status, 200) << "the API did not answer during the start";
  auto r = start.get();
  EXPECT_EQ(r.status, 406) << r.body;
  EXPECT_NE(r.body.find("no connection accepted"), std::string::npos) << r.body;
  EXPECT_EQ(daemon_->Stop(SIGTERM, 10s), 0) << daemon_->stderr_text();
}

}  // namespace
}  // namespace pkg::fabric
