// The fabric daemon as a process: flags, exit statuses, signals, and two fabrics carrying a link
// between them over UDP on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/fabric/tests/daemon_support.h"
#include "pkg/fabric/tests/test_support.h"

namespace pkg::fabric {
namespace {

using testing::Api;
using testing::ChildDaemon;
using testing::DaemonArgs;

// Runs the daemon as child processes and judges it from outside, by exit status, captured log, API
// replies and the sockets and files it holds on the host. Tests that use the API take its port
// from the running child and stop if it is not positive, since later requests would have nowhere
// to go. A link is created by POST, which returns its id, and carries traffic after a PUT on that
// id's start path. Orderly endings are checked by sending SIGTERM and expecting status 0; bad
// flags give 2 and failed start-ups give 1.
TEST(FabricDaemonTest, FlagsAndUsage) {
  {
    ChildDaemon d({"-nosuchflag"});
    EXPECT_EQ(d.waitExit(), 2);
    std::string log = d.log();
    EXPECT_NE(log.find("flag provided but not defined: -nosuchflag"), std::string::npos) << log;
    EXPECT_NE(log.find("\n\nUsage:\n"), std::string::npos);
    EXPECT_NE(log.find("bind API to [<address>:]<port>"), std::string::npos);
    EXPECT_NE(log.find("\"127.0.0.1:8080\""), std::string::npos);  // loopback by default
    EXPECT_NE(log.find(">>> Quelm2 Network Fabric\nconnecting VMs to other VMs and the outside world\n"), std::string::npos);
  }
  {
    ChildDaemon d({"-help"});
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_NE(d.log().find("-nosysctlipv6"), std::string::npos);
  }
}

TEST(FabricDaemonTest, StartUpFailuresExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each expected line stops just before the cause, so the wording of the cause is left open. Port
  // 0 in the second case lets the kernel pick a free port, which keeps the unix socket group as
  // the one thing that can fail.
  const std::vector<Case> cases = {
      {DaemonArgs({"-local", "nosuchif0"}), "address initialization failed: local interface: "},
      {{"-apiaddress", "127.0.0.1:0", "-unixsockgroup", "no-such-group-x"}, "address initialization failed: unix socket group: "},
  };
  for (const auto& c : cases) {
    ChildDaemon d(c.args);
    // Waiting for the exit first means the log is complete when it is searched.
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_NE(d.log().find(c.line), std::string::npos) << d.log();
  }
}

TEST(FabricDaemonTest, AddressInUseEndsWithNonZeroStatus) {
  ChildDaemon first(DaemonArgs());
  // Reading the port from the first daemon makes sure it is already listening, so the second one
  // is certain to collide with it.
  int port = first.apiPort();
  ASSERT_GT(port, 0) << first.log();
  ChildDaemon second(DaemonArgs({"-apiaddress", "127.0.0.1:" + std::to_string(port)}));
  // The bind failure surfaces as a web server runtime error, after start-up has passed. The daemon
  // therefore still goes through its shutdown and clean-up lines, yet must end with 1 and not with
  // the 0 of a requested stop.
  EXPECT_EQ(second.waitExit(), 1);
  std::string log = second.log();
  EXPECT_NE(log.find("webserver runtime error "), std::string::npos) << log;
  EXPECT_NE(log.find("fabric shutdown done"), std::string::npos);
  EXPECT_NE(log.find("cleaning up..."), std::string::npos);
}

TEST(FabricDaemonTest, NoRemoteMuxRefusesMuxPorts) {
  ChildDaemon d(DaemonArgs({"-noremotemux", "-nopcapmux"}));
  Api api{d.apiPort()};
  ASSERT_GT(api.port, 0) << d.log();
  EXPECT_NE(d.log().find("running without remote mux"), std::string::npos);
  nlohmann::json doc = {{"name", "m"},
                        {"left", {{"driver", "mux"}, {"config", {{"destination", "10.0.0.9"}}}}},
                        {"right", testing::UdpPortDoc(4000, "127.0.0.1", 4001)}};
  auto r = api.call("POST", "/api/links", doc.dump());
  EXPECT_EQ(r.status, 406);
  // The text is the port handler's own error, "remote mux disabled", behind the API's "Invalid
  // JSON" prefix.
  EXPECT_EQ(nlohmann::json::parse(r.body)["text"], "Invalid JSON remote mux disabled");
  EXPECT_EQ(api.call("GET", "/api/pcapmux/anything").status, 404);
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0);
}

TEST(FabricDaemonTest, SigtermStopsRunningLinks) {
  ChildDaemon d(DaemonArgs());
  Api api{d.apiPort()};
  ASSERT_GT(api.port, 0) << d.log();
  int rport = testing::FreeUdpPort();
  // The first argument of UdpPortDoc is the peer's port and the last is the one the daemon binds.
  // Starting the link thus puts one socket on rport, while nothing needs to listen on 5000 or 5002
  // because no frame is sent.
  nlohmann::json doc = {{"name", "s"},
                        {"left", testing::UdpPortDoc(5000, "127.0.0.1", rport)},
                        {"right", testing::UdpPortDoc(5002, "127.0.0.1", testing::FreeUdpPort())}};
  auto created = api.json("POST", "/api/links", doc.dump());
  std::string id = created["id"];
  ASSERT_EQ(api.call("PUT", "/api/links/" + id + "/start").status, 200);
  EXPECT_EQ(testing::SocketsOnPort(rport), 1);
  // Links between unixgram ports: each binds a socket file on either side.
  char dirTemplate[] = "/tmp/fabric-unixgram-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a writable array
  // and not a string literal.
  const std::filesystem::path dir = ::mkdtemp(dirTemplate);
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 8; ++i) {
    // Builds one side's port and records the file the daemon will bind. For side "l" and i = 3
    // that is cl3.sock, with sl3.sock as the peer path, which is not created here. The push has to
    // come before files.back() is read. Eight links leave 16 entries in files.
    auto port = [&](const char* side) {
      const std::string n = side + std::to_string(i);
      files.push_back(dir / ("c" + n + ".sock"));
      return nlohmann::json{{"driver", "unixgram"},
                            {"config", {{"remote_path", (dir / ("s" + n + ".sock")).string()}, {"local_path", files.back().string()}}}};
    };
    nlohmann::json gram = {{"name", "g" + std::to_string(i)}, {"left", port("l")}, {"right", port("r")}};
    // A refused link has no id in its reply; the empty default turns that into a failed assertion
    // with the log attached instead of a JSON exception.
    const std::string gid = api.json("POST", "/api/links", gram.dump()).value("id", "");
    ASSERT_FALSE(gid.empty()) << d.log();
    ASSERT_EQ(api.call("PUT", "/api/links/" + gid + "/start").status, 200) << d.log();
  }
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // The links are still running here, so the daemon itself has to stop them and unlink their
  // socket files.
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0);
  std::string log = d.log();
  // Presence is checked, not order.
  for (const char* line : {"fabric waiting for tasks to stop", "webserver stopped", "fabric shutdown", "cleaning up...",
                           "done.", "fabric shutdown done"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(testing::SocketsOnPort(rport), 0);
  // What the fabric bound, it removed.
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  // Removing the directory has to wait until the files were checked, or it would hide any the
  // daemon left behind.
  std::filesystem::remove_all(dir);
}

// A hostile client and a hostile sender: malformed bodies are refused without ending the daemon,
// and a flood of foreign datagrams costs a bounded number of log lines.
TEST(FabricDaemonTest, HostileRequestsAndDatagramFloodsLeaveItRunningWithABoundedLog) {
  ChildDaemon d(DaemonArgs());
  Api api{d.apiPort()};
  ASSERT_GT(api.port, 0) << d.log();
  // Both bodies are well-formed JSON with values of the wrong kind: an array as id, then an object
  // as host and an array as rport.
  for (const char* body : {R"({"id":[1],"name":"x"})",
                           R"({"name":"x","left":{"driver":"udp","config":{"host":{"a":1},"lport":3000,"rport":[1]}}})"}) {
    for (const char* path : {"/api/links/validate", "/api/links"}) {
      auto r = api.call("POST", path, body);
      EXPECT_EQ(r.status, 406) << path << " " << body << "\n" << d.log();
    }
  }
  // %FF decodes to a byte that is not valid UTF-8. The reply must carry U+FFFD (EF BF BD) in its
  // place, otherwise the body could not be parsed as JSON.
  auto odd = api.call("GET", "/api/links/%FF");
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(nlohmann::json::parse(odd.body)["text"], "Link \xef\xbf\xbd not found");

  testing::UdpSocket a, b;
  int ra = testing::FreeUdpPort();
  nlohmann::json doc = {{"name", "flood"},
                        {"left", testing::UdpPortDoc(a.port, "127.0.0.1", ra)},
                        {"right", testing::UdpPortDoc(b.port, "127.0.0.1", testing::FreeUdpPort())}};
  std::string id = api.json("POST", "/api/links", doc.dump())["id"];
  ASSERT_EQ(api.call("PUT", "/api/links/" + id + "/start").status, 200);
  testing::UdpSocket stranger("127.0.0.2");
  ASSERT_NE(stranger.port, 0);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    (void)stranger.sendTo(ra, "evil");
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::int64_t drops = 0;
  // Settled means two readings in a row, 200 ms apart, that are equal and above zero. The zero
  // check keeps the loop from ending before the first drop is counted.
  ASSERT_TRUE(testing::Eventually([&] {
    std::int64_t now = api.json("GET", "/api/links/" + id)["stats"]["drops"];
    bool settled = now == drops && now > 0;
    drops = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return settled;
  }, std::chrono::seconds(30)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  // The kernel may lose part of the flood before the daemon reads it, so a tenth of the 20000
  // datagrams is enough.
  EXPECT_GT(drops, 2000);
  std::string log = d.log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("packet dropped"); at != std::string::npos; at = log.find("packet dropped", at + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  // Allows one line per second plus slack for the first line and for the truncated duration: a run
  // of 4.7 s gives seconds = 4 and at most 6 lines.
  EXPECT_LE(lines, static_cast<std::size_t>(seconds + 2)) << drops << " drops";
  EXPECT_EQ(api.call("GET", "/api/ready").status, 204);
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0);
}

// Two fabrics, each with its own API port, carry one link between hosts over UDP: node A's
// frames enter fabric 1 on a local UDP port, cross to fabric 2 and leave towards node B.
TEST(FabricDaemonTest, TwoFabricsCarryALinkOverUdp) {
  ChildDaemon f1(DaemonArgs()), f2(DaemonArgs());
  Api api1{f1.apiPort()}, api2{f2.apiPort()};
  ASSERT_GT(api1.port, 0) << f1.log();
  ASSERT_GT(api2.port, 0) << f2.log();
  ASSERT_NE(api1.port, api2.port);
  // Each fabric holds its remote mux's socket from the start; the links add theirs.
  EXPECT_EQ(testing::UdpSocketFds(f1.pid()), 1);
  EXPECT_EQ(testing::UdpSocketFds(f2.pid()), 1);

  testing::UdpSocket nodeA, nodeB;
  // The wire ports are used crosswise: fabric 1 binds f1Wire and sends to f2Wire, fabric 2 binds
  // f2Wire and sends to f1Wire. If the two documents did not mirror each other, the frames would
  // go to a port nobody reads or be sent from an unexpected one.
  int f1Node = testing::FreeUdpPort(), f1Wire = testing::FreeUdpPort();
  int f2Node = testing::FreeUdpPort(), f2Wire = testing::FreeUdpPort();
  nlohmann::json l1 = {{"name", "host1"},
                       {"left", testing::UdpPortDoc(nodeA.port, "127.0.0.1", f1Node)},
                       {"right", testing::UdpPortDoc(f2Wire, "127.0.0.1", f1Wire)}};
  nlohmann::json l2 = {{"name", "host2"},
                       {"left", testing::UdpPortDoc(f1Wire, "127.0.0.1", f2Wire)},
                       {"right", testing::UdpPortDoc(nodeB.port, "127.0.0.1", f2Node)}};
  std::string id1 = api1.json("POST", "/api/links", l1.dump())["id"];
  std::string id2 = api2.json("POST", "/api/links", l2.dump())["id"];
  ASSERT_EQ(api1.call("PUT", "/api/links/" + id1 + "/start").status, 200);
  ASSERT_EQ(api2.call("PUT", "/api/links/" + id2 + "/start").status, 200);
  // One socket for the remote mux and one for each of the link's two ports.
  EXPECT_EQ(testing::UdpSocketFds(f1.pid()), 3);

  const int kFrames = 2000;
  std::int64_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Lengths vary with i so that a cut or swapped frame cannot pass for another: frame 0 has 7 +
    // 60 = 67 bytes, and the padding grows to 959 before it wraps.
    std::string frame = "frame " + std::to_string(i) + std::string(static_cast<size_t>(60 + i % 900), 'z');
    nodeA.sendTo(f1Node, frame);
    bytes += static_cast<std::int64_t>(frame.size());
    // Pace so that nothing is lost below saturation; order is what is checked.
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < kFrames; ++i) {
    std::string want = "frame " + std::to_string(i) + std::string(static_cast<size_t>(60 + i % 900), 'z');
    ASSERT_EQ(nodeB.recv(), want) << "frame " << i;
  }
  nodeB.sendTo(f2Node, "reply");
  EXPECT_EQ(nodeA.recv(), "reply");

  auto s1 = api1.json("GET", "/api/links/" + id1)["stats"];
  auto s2 = api2.json("GET", "/api/links/" + id2)["stats"];
  // Read counters stand for left to right and write counters for right to left. The 2000 frames
  // enter both links on the left, while the single reply enters fabric 2 on its right port and
  // crosses both links backwards.
  EXPECT_EQ(s1["readpackets"], kFrames);
  EXPECT_EQ(s1["readbytes"], bytes);
  EXPECT_EQ(s2["readpackets"], kFrames);
  EXPECT_EQ(s2["readbytes"], bytes);
  EXPECT_EQ(s1["writepackets"], 1);
  EXPECT_EQ(s2["writepackets"], 1);
  EXPECT_EQ(s1["drops"], 0);
  EXPECT_EQ(s2["drops"], 0);

  for (auto* api : {&api1, &api2}) {
    std::string id = api == &api1 ? id1 : id2;
    EXPECT_EQ(api->json("PUT", "/api/links/" + id + "/stop")["running"], false);
    EXPECT_EQ(api->call("DELETE", "/api/links/" + id).status, 204);
  }
  for (int port : {f1Node, f1Wire, f2Node, f2Wire}) EXPECT_EQ(testing::SocketsOnPort(port), 0) << port;
  // Back to the remote mux's socket alone, so deleting a link leaks no descriptor.
  EXPECT_EQ(testing::UdpSocketFds(f1.pid()), 1);
  EXPECT_EQ(testing::UdpSocketFds(f2.pid()), 1);

  f1.signal(SIGTERM);
  f2.signal(SIGTERM);
  EXPECT_EQ(f1.waitExit(), 0);
  EXPECT_EQ(f2.waitExit(), 0);
}

}  // namespace
}  // namespace pkg::fabric
