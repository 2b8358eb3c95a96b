// Device control and `run` against a scripted controller and real loopback listeners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <vector>

#include <boost/asio/connect.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/kit/log.h"
#include "pkg/riveduda/listener.h"
#include "pkg/riveduda/riveduda.h"
#if !defined(_WIN32)
#include "tests/support/daemon_process.h"
#endif
#include "tests/support/fake_http_server.h"

namespace pkg::riveduda {
namespace {
namespace device_control {

namespace asio = boost::asio;
using asio::ip::tcp;
using tests::support::FakeHttpServer;

TEST(RivedudaBridgeUrl, SchemeHostAndQuery) {
  struct Case {
    std::string controller;
    bool screen;
    std::string want;
  } cases[] = {
      {"https://ctl.example:8443", false, "wss://ctl.example:8443/ws/dispatch/frontend/console?uuid=K"},
      {"HTTPS://ctl.example:8443", false, "wss://ctl.example:8443/ws/dispatch/frontend/console?uuid=K"},
      {"http://ctl.example", true, "ws://ctl.example/ws/dispatch/frontend/vnc?node_key=K"},
      {"Http://ctl.example/api/ui", false, "ws://ctl.example/ws/dispatch/frontend/console?uuid=K"},
      {"ctl.example:80", false, "ws://ctl.example:80/ws/dispatch/frontend/console?uuid=K"},
      {"https://ctl.example/x?tenant=a&uuid=old", false,
       "wss://ctl.example/ws/dispatch/frontend/console?tenant=a&uuid=K"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(BridgeUrl(c.controller, c.screen, "K", &err), c.want) << c.controller;
    EXPECT_EQ(err, "");
  }
  // Three slashes leave the host empty. Failure is told twice, by an empty result and by a filled
  // err, so a caller can test either.
  std::string err;
  EXPECT_EQ(BridgeUrl("https:///nohost", false, "K", &err), "");
  EXPECT_NE(err, "");
  EXPECT_EQ(getWSPrefix("HTTPS://h"), "wss://h");
  EXPECT_EQ(getWSPrefix("http://h"), "ws://h");
  EXPECT_EQ(getWSPrefix("h:1"), "ws://h:1");
}

// A free loopback port: bound and released.
#if defined(_WIN32)
int FreePort() {
  // Port 0 lets the system choose. The number is read while the acceptor is still open, and
  // nothing reserves it after the return, so callers bind it soon.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}
#else
int FreePort() { return tests::support::FreeLoopbackPort(); }
#endif

// True once the TCP handshake completes, which the system's listen queue does on its own. It shows
// that a port is listening, not that the program accepted the connection.
bool Connects(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  return !ec;
}

// The controller is captured by value because the returned lookup outlives this call. Names other
// than these three answer nullopt, so settings in the real environment cannot leak into a test.
EnvLookup DeviceEnv(std::string controller) {
  return [=](const std::string& n) -> std::optional<std::string> {
    if (n == "RIVEDUDA_CONTROLLER") return controller;
    if (n == "RIVEDUDA_PASSWORD") return std::string("pw");
    if (n == "RIVEDUDA_USERNAME") return std::string("alice");
    return std::nullopt;
  };
}

DeviceInfo Dev(int kind, int64_t port, bool enabled = true) {
  DeviceInfo d;
  d.kind = kind;
  d.listen_port = port;
  d.enabled = enabled;
  return d;
}

// Two labs: "l1" (enabled) with nodes "n1" (label "r2": serial0 and vnc) and "n2" (label "r1":
// serial0, and serial1 not enabled); "l2" (not enabled) with node "n3".
LabMap TwoLabs(int base) {
  // Ports run upwards from base: with 5000, n1 gets 5000 and 5001, n2 gets 5002 and 5003, and n3
  // gets 5004. When base comes from FreePort, that one port is the one that was probed.
  LabMap labs;
  LabDetail& a = labs["l1"];
  a.id = "l1";
  a.lab_title = "first";
  a.enabled = true;
  // Labels run against the ids (n1 is "r2", n2 is "r1"), so ordering by label can be told from
  // ordering by id.
  a.nodes["n1"] = NodeInfo{"r2", {Dev(0, base), Dev(kVncDevice, base + 1)}, std::nullopt, "n1"};
  a.nodes["n2"] = NodeInfo{"r1", {Dev(0, base + 2), Dev(1, base + 3, false)}, std::nullopt, "n2"};
  LabDetail& b = labs["l2"];
  b.id = "l2";
  b.lab_title = "second";
  b.nodes["n3"] = NodeInfo{"s1", {Dev(0, base + 4)}, std::nullopt, "n3"};
  return labs;
}

// Members are destroyed in reverse order, so r goes before the streams and the server it was
// given. Keep r last.
struct DeviceScene {
  FakeHttpServer srv;
  std::ostringstream out, err;
  std::unique_ptr<Riveduda> r;
  // `first` adds routes ahead of the defaults (the first route of a path answers).
  explicit DeviceScene(const std::function<void(FakeHttpServer&)>& first = {}) {
    if (first) first(srv);
    srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")"});
    srv.On("GET", "/api/v0/system_information", {.status = 200, .body = R"({"version":"9.1"})"});
    for (const char* n : {"n1", "n2", "n3"}) {
      // The name is compared as a std::string, since comparing two char pointers would test
      // addresses. n3 is the one node under l2.
      const std::string base = std::string(n == std::string("n3") ? "/api/v0/labs/l2" : "/api/v0/labs/l1") +
                               "/nodes/" + n + "/keys/";
      srv.On("GET", base + "console", {.status = 200, .body = R"("11111111-2222-3333-4444-555555555555")"});
      srv.On("GET", base + "vnc", {.status = 200, .body = R"("vkey")"});
    }
  }
  // The server starts first because srv.url() goes into the environment that the Riveduda object
  // reads. The config path names no real file, which leaves DeviceEnv to supply the settings, and
  // the fixed loopback address is what the tests later look for in error texts and table rows.
  void Start(const std::string& labs_file = "labs.yaml") {
    srv.Start();
    r = std::make_unique<Riveduda>("/nonexistent/config.yaml", labs_file, "", DeviceEnv(srv.url()), out, err);
    r->SetTransportFactory(MakeHttpTransport);
    r->ListenAddress("127.0.0.1");
  }
  // The index is the position in the node's device list, not the device kind: index 1 of n1 is its
  // vnc device. The result refers into the live map, so later starts and stops show through it,
  // and an unknown lab, node or index throws.
  DeviceInfo& dev(const std::string& lab, const std::string& node, size_t i) {
    return r->mutable_labs().at(lab).nodes.at(node).devices.at(i);
  }
};

TEST(RivedudaDevices, StartStopAndTheErrorCodes) {
  // Registered ahead of the default 200 answer, so n2's console key fails while the other keys
  // still resolve.
  DeviceScene s([](FakeHttpServer& srv) {
    srv.On("GET", "/api/v0/labs/l1/nodes/n2/keys/console", {.status = 404, .body = "node has no console"});
  });
  s.Start();
  const int base = FreePort();
  s.r->mutable_labs() = TwoLabs(base);
  // Port taken by another program.
  asio::io_context io;
  // This acceptor stays open until the test ends, which keeps its port occupied when the vnc start
  // below tries to bind it.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int taken_port = taken.local_endpoint().port();
  s.dev("l1", "n1", 1).listen_port = taken_port;

  RequestStatus st;
  // The third argument is the device kind and the fourth a port to move to, where 0 keeps the
  // configured listen_port.
  s.r->startStopDevice("l1", "n1", 0, 0, true, &st);
  EXPECT_TRUE(st.errors.empty());
  EXPECT_TRUE(s.dev("l1", "n1", 0).running);
  EXPECT_EQ(s.dev("l1", "n1", 0).status, "TCP/" + std::to_string(base));
  EXPECT_TRUE(Connects(base));

  // A second start: 205, the listener untouched.
  s.r->startStopDevice("l1", "n1", 0, 0, true, &st);
  // The status is not reset after the successful start, so a size of one shows that the first call
  // added nothing and the second added one error.
  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0], (RequestError{"205", "Device is already running", "l1/n1/serial0"}));
  EXPECT_TRUE(Connects(base));

  // Port in use: 207 with the listen error as status, not running.
  st = {};
  // Errors are appended to the status, so it is emptied before each new scenario that counts them.
  s.r->startStopDevice("l1", "n1", kVncDevice, 0, true, &st);
  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0].code, "207");
  EXPECT_EQ(st.errors[0].message, "Can't start device");
  // rfind with position 0 matches at the start or not at all, a prefix test. The rest of the text
  // comes from the system and is not compared in full.
  EXPECT_EQ(st.errors[0].details.rfind("l1/n1/vnc/0: listen tcp 127.0.0.1:" + std::to_string(taken_port), 0), 0u)
      << st.errors[0].details;
  EXPECT_FALSE(s.dev("l1", "n1", 1).running);
  EXPECT_NE(s.dev("l1", "n1", 1).status.find("in use"), std::string::npos) << s.dev("l1", "n1", 1).status;

  // Key request answered 404: 206 with the body, stays stopped.
  st = {};
  s.r->startStopDevice("l1", "n2", 0, 0, true, &st);
  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0].code, "206");
  EXPECT_NE(st.errors[0].details.find("node has no console"), std::string::npos) << st.errors[0].details;
  EXPECT_EQ(st.errors[0].details.rfind("l1/n2/serial0: ", 0), 0u);
  EXPECT_FALSE(s.dev("l1", "n2", 0).running);
  // The key is needed before the port is served: after the refused key request nothing listens on
  // n2's port.
  EXPECT_FALSE(Connects(base + 2));

  // Unknown lab, node, device.
  st = {};
  // The three failed lookups share one status, so their errors stand in call order: 201, 202, 203.
  // Kind 5 exists on no node and is named serial5 in the details.
  s.r->startStopLab("nolab", true, &st);
  s.r->startStopNode("l1", "nonode", true, &st);
  s.r->startStopDevice("l1", "n1", 5, 0, true, &st);
  ASSERT_EQ(st.errors.size(), 3u);
  EXPECT_EQ(st.errors[0], (RequestError{"201", "Can't find lab", "nolab: element not found (nolab)"}));
  EXPECT_EQ(st.errors[1], (RequestError{"202", "Can't find node in lab",
                                        "l1/nonode: element not found (l1/nonode)"}));
  EXPECT_EQ(st.errors[2], (RequestError{"203", "Can't find device in node of lab",
                                        "l1/n1/serial5: element not found (l1/n1/serial5)"}));

  // Stop, and a stop of a stopped device changes nothing.
  st = {};
  s.r->startStopDevice("l1", "n1", 0, 0, false, &st);
  EXPECT_FALSE(s.dev("l1", "n1", 0).running);
  EXPECT_EQ(s.dev("l1", "n1", 0).status, "");
  // A copy, not a reference, or the comparison would test the device against itself. It still
  // holds the text of the failed listen, so equality also shows that stopping a stopped device
  // does not wipe its last error.
  const DeviceInfo before = s.dev("l1", "n1", 1);
  s.r->startStopDevice("l1", "n1", kVncDevice, 0, false, &st);
  EXPECT_EQ(s.dev("l1", "n1", 1), before);
  EXPECT_TRUE(st.errors.empty());
  EXPECT_TRUE(s.r->RunningDevices().empty());
  // The port is free as soon as the stop returns.
  EXPECT_FALSE(Connects(base));
}

TEST(RivedudaDevices, StartWithANewPortMovesTheDevice) {
  DeviceScene s;
  s.Start();
  s.r->mutable_labs() = TwoLabs(FreePort());
  const int moved = FreePort();
  RequestStatus st;
  s.r->startStopDevice("l1", "n1", 0, moved, true, &st);
  EXPECT_TRUE(st.errors.empty());
  EXPECT_EQ(s.dev("l1", "n1", 0).listen_port, moved);
  EXPECT_EQ(s.dev("l1", "n1", 0).status, "TCP/" + std::to_string(moved));
  EXPECT_TRUE(Connects(moved));
  // Stopping and starting again with port 0 shows that the move was stored in the device and did
  // not last for one start alone.
  s.r->startStopDevice("l1", "n1", 0, 0, false, &st);
  s.r->startStopDevice("l1", "n1", 0, 0, true, &st);
  EXPECT_EQ(s.dev("l1", "n1", 0).listen_port, moved);
  EXPECT_TRUE(st.errors.empty());
}

// Two starts of one device at once: one listener, the other start gets "205".
TEST(RivedudaDevices, ConcurrentStartsOpenOneListener) {
  DeviceScene s;
  s.Start();
  s.r->mutable_labs() = TwoLabs(FreePort());
  for (int round = 0; round < 5; ++round) {
    // Each thread fills its own status, so the two calls share nothing but the Riveduda object
    // under test.
    RequestStatus a, b;
    std::thread t1([&] { s.r->startStopDevice("l1", "n1", 0, 0, true, &a); });
    std::thread t2([&] { s.r->startStopDevice("l1", "n1", 0, 0, true, &b); });
    t1.join();
    t2.join();
    // Either thread may win, so the errors are summed: one in total means one start succeeded and
    // the other was refused. The next line then picks whichever status is not empty.
    ASSERT_EQ(a.errors.size() + b.errors.size(), 1u);
    EXPECT_EQ((a.errors.empty() ? b : a).errors[0].code, "205");
    EXPECT_EQ(s.r->RunningDevices(), std::vector<std::string>{"l1/n1/serial0"});
    // The device is stopped so that the next round begins from the same state. A null status is
    // allowed when the caller does not want the errors.
    s.r->startStopDevice("l1", "n1", 0, 0, false, nullptr);
  }
}

TEST(RivedudaDevices, NodeLabAndAllTakeEnabledDevicesOnly) {
  DeviceScene s;
  s.Start();
  s.r->mutable_labs() = TwoLabs(FreePort() + 0);
  // Ports of their own for every device, so none collides.
  for (auto& [lid, lab] : s.r->mutable_labs())
    for (auto& [nid, node] : lab.nodes)
      for (auto& d : node.devices) d.listen_port = FreePort();
  RequestStatus st;
  s.r->startStopAll(true, &st);
  EXPECT_TRUE(st.errors.empty());
  auto running = s.r->RunningDevices();
  // Of the five devices, n2's serial1 is left out because the device is not enabled, and n3's
  // serial0 because its lab is not.
  EXPECT_EQ(running, (std::vector<std::string>{"l1/n1/serial0", "l1/n1/vnc", "l1/n2/serial0"}));
  // Nodes by label: "r1" (n2) before "r2" (n1); the key requests show the order.
  std::vector<std::string> order;
  // RunningDevices lists n1 before n2 whatever the start order was, so the order is taken from the
  // requests the server recorded.
  for (const auto& q : s.srv.requests())
    if (q.path.find("/keys/") != std::string::npos) order.push_back(q.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v0/labs/l1/nodes/n2/keys/console",
                                             "/api/v0/labs/l1/nodes/n1/keys/console",
                                             "/api/v0/labs/l1/nodes/n1/keys/vnc"}));
  // A lab that is not enabled still starts when named.
  s.r->startStopLab("l2", true, &st);
  // Three devices from startStopAll plus n3's serial0. Stopping node n1 next takes away its two
  // and leaves two.
  EXPECT_EQ(s.r->RunningDevices().size(), 4u);
  s.r->startStopNode("l1", "n1", false, &st);
  EXPECT_EQ(s.r->RunningDevices(), (std::vector<std::string>{"l1/n2/serial0", "l2/n3/serial0"}));
  EXPECT_TRUE(st.errors.empty());
  // syncAllDevices derives the flags from the map and enables a lab with a running device.
  s.r->mutable_labs().at("l1").nodes.at("n1").devices.at(0).running = true;
  // Both flags now contradict the real listeners: n1's serial0 is marked running though stopped,
  // and l2 is marked not enabled though n3 is being served. The sync has to correct them in
  // opposite directions.
  s.r->mutable_labs().at("l2").enabled = false;
  s.r->syncAllDevices();
  EXPECT_FALSE(s.dev("l1", "n1", 0).running);
  EXPECT_TRUE(s.dev("l2", "n3", 0).running);
  EXPECT_TRUE(s.r->labs().at("l2").enabled);
}

#if defined(_WIN32)
using OptionLength = int;
#else
using OptionLength = socklen_t;
#endif

TEST(RivedudaListener, SocketOptions) {
  ListenerPool pool(1);
  auto pc = pool.Open("127.0.0.1", 0, "l/n/serial0", {});
  ASSERT_EQ(pc->error(), "");
  int on = 0;
  OptionLength len = sizeof(on);
  ASSERT_EQ(getsockopt(pc->ln.native_handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), &len), 0);
#if defined(_WIN32)
  EXPECT_EQ(on, 0);  // there it would let another program take the port while it is served
#else
  // Elsewhere the option lets a restarted program bind its port again while old connections still
  // linger in TIME_WAIT.
  EXPECT_NE(on, 0);
#endif
  // An empty address: every address of both families.
  auto all = pool.Open("", 0, "l/n/serial1", {});
  ASSERT_EQ(all->error(), "");
  // Read through the descriptor: the acceptor object belongs to the pool's thread now.
  int v6_only = 1;
  // getsockopt writes the length back through this variable, so it is set again before the second
  // call. v6_only starts at 1, so the 0 expected below can come from nothing but the socket.
  len = sizeof(v6_only);
  ASSERT_EQ(getsockopt(all->ln.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6_only), &len),
            0);
  EXPECT_EQ(v6_only, 0);
  // An IPv4 connection reaches the socket that was just shown to be IPv6 with V6ONLY off, so one
  // listener serves both families.
  EXPECT_TRUE(Connects(all->port()));
  pc->Close();
  all->Close();
}

// Transient accept failures keep the port served; any other failure ends the loop with the
// error kept in the record. The codes are the socket layer's own (WSA codes on Windows).
TEST(RivedudaListener, AcceptFailures) {
  struct Case {
    boost::system::error_code ec;
    bool served;
  } cases[] = {{asio::error::no_descriptors, true},
               {boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system), true},
               {asio::error::connection_aborted, true},
               {asio::error::invalid_argument, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    ListenerPool pool(1);
    // The delay and the fault hook are set before Open, because the accept loop may run as soon as
    // the port is open. With three faults and 5 ms between tries, a transient case recovers after
    // about 15 ms.
    pool.SetRetryDelay(std::chrono::milliseconds(5));
    std::atomic<int> faults{3};
    pool.SetAcceptFault([&]() -> boost::system::error_code {
      // An empty code means no fault, so accepting works normally once the three are used up. The
      // counter is atomic because the hook and the test can run on different threads.
      if (faults.load() <= 0) return {};
      --faults;
      return c.ec;
    });
    std::atomic<int> accepted{0};
    auto pc = pool.Open("127.0.0.1", 0, "l/n/serial0", [&](tcp::socket s, std::shared_ptr<ProcControl>) {
      // The overload taking an error code is used so that a failing close cannot throw out of the
      // handler.
      boost::system::error_code ignored;
      s.close(ignored);
      ++accepted;
    });
    // The first accept (and its fault) may already have run: only the opening is checked here.
    ASSERT_NE(pc->port(), 0);
    // This holds for the failing case too, since a completed handshake does not depend on the
    // accept loop.
    EXPECT_TRUE(Connects(pc->port()));
    // Ends early on an accepted client or a recorded error, and otherwise gives up after 200
    // rounds of 10 ms, about two seconds.
    for (int i = 0; i < 200 && accepted.load() == 0 && pc->error().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.served) {
      EXPECT_EQ(accepted.load(), 1);
      EXPECT_EQ(pc->error(), "");
    } else {
      EXPECT_EQ(accepted.load(), 0);
      EXPECT_EQ(pc->error().rfind("accept: ", 0), 0u) << pc->error();
    }
    pc->Close();
  }
}

// The process id keeps test processes running side by side apart. Repeated calls in one process
// return the same directory, and creating it again is harmless.
std::string TempDir() {
  std::string d = ::testing::TempDir() + "riveduda_run_" + std::to_string(::getpid());
  std::filesystem::create_directories(d);
  return d;
}

TEST(RivedudaRun, TableColumnsAndTheLabsFile) {
  const std::string dir = TempDir();
  struct Case {
    std::string name;
    bool enable_second;
    bool enable_first;
    std::vector<std::string> want_in_table;
  } cases[] = {
      {"two labs", true, true, {"Lab Title", "first", "second", "r1", "s1"}},
      {"one lab", false, true, {"Node Label", "r1", "r2", "serial0", "vnc"}},
      {"none", false, false, {"Node Label"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index is its address minus the start of the array, which works because c is a
    // reference. The first case writes labs-0.yaml.
    const std::string file = dir + "/labs-" + std::to_string(&c - cases) + ".yaml";
    LabMap labs = TwoLabs(0);
    for (auto& [lid, lab] : labs)
      for (auto& [nid, node] : lab.nodes)
        for (auto& d : node.devices) {
          d.listen_port = FreePort();
          d.running = true;  // stale from an earlier run
        }
    labs.at("l1").enabled = c.enable_first;
    labs.at("l2").enabled = c.enable_second;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Run reads it.
    std::ofstream(file) << LabsYaml(labs);
    DeviceScene s;
    s.Start(file);
    // The callback answers true at once, so Run returns after printing the table and does not wait
    // for Ctrl-C.
    EXPECT_EQ(s.r->Run(false, [] { return true; }), 0);
    const std::string out = s.out.str();
    EXPECT_NE(out.find("System version: 9.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nRunning... Press Ctrl-C to stop.\n"), std::string::npos);
    for (const auto& w : c.want_in_table) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    // Each started device's row names the address a client connects to, not the port alone.
    if (c.enable_first) {
      for (const auto& [nid, node] : labs.at("l1").nodes)
        for (const auto& d : node.devices) {
          // The trailing space closes the number: without it, port 5000 would also be found inside
          // 50001.
          const std::string addr = "| 127.0.0.1:" + std::to_string(d.listen_port) + " ";
          if (d.enabled) {
            EXPECT_NE(out.find(addr), std::string::npos) << addr << "\n" << out;
          }
        }
    }
    // With a single enabled lab the title column is left out of the table.
    if (c.enable_first && !c.enable_second) {
      EXPECT_EQ(out.find("Lab Title"), std::string::npos);
    }
    if (!c.enable_first) {
      EXPECT_EQ(out.find("serial0"), std::string::npos) << out;
      EXPECT_TRUE(s.r->RunningDevices().empty());
      // The stale flags were cleared before starting.
      for (const auto& [lid, lab] : s.r->labs())
        for (const auto& [nid, node] : lab.nodes)
          for (const auto& d : node.devices) EXPECT_FALSE(d.running) << lid << "/" << nid;
    }
  }
  const std::string bad = dir + "/bad.yaml";
  // An unclosed bracket is invalid YAML, and Run reports the damaged file with 1. An absent labs
  // file, tried next, is no error and gives 0.
  std::ofstream(bad) << "l1: [unclosed\n";
  DeviceScene s;
  s.Start(bad);
  EXPECT_EQ(s.r->Run(false, [] { return true; }), 1);
  DeviceScene missing;
  missing.Start(dir + "/absent.yaml");
  EXPECT_EQ(missing.r->Run(false, [] { return true; }), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace device_control
}  // namespace
}  // namespace pkg::riveduda
