// The console sync against a scripted controller, with consoles on the pseudo-terminal fake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/ttyplex/api.h"
#include "pkg/ttyplex/tests/test_support.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using test::kLxc;
using test::countLines;
using test::kQemu;
using test::Service;
using test::waitUntil;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;

// The node UUID identifies the guest and the key UUID its console. The screen key has no node of
// its own because the screen is listed under the KVM node, and the other key is paired with a
// random node inside the test that uses it.
const kit::Uuid kSyncKvmNode = *kit::Uuid::Parse("11111111-2222-4333-8444-555555555555");
const kit::Uuid kSyncKvmKey = *kit::Uuid::Parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const kit::Uuid kSyncLxcNode = *kit::Uuid::Parse("21111111-2222-4333-8444-555555555555");
const kit::Uuid kSyncLxcKey = *kit::Uuid::Parse("baaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const kit::Uuid kSyncJevNode = *kit::Uuid::Parse("31111111-2222-4333-8444-555555555555");
const kit::Uuid kSyncJevKey = *kit::Uuid::Parse("caaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const kit::Uuid kSyncOtherKey = *kit::Uuid::Parse("daaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const kit::Uuid kSyncScreenKey = *kit::Uuid::Parse("eaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

std::string controllerConfig(std::uint16_t port) {
  return fmt::format("controller:\n  host: 127.0.0.1\n  port: {}\n", port);
}

// Doubled braces are fmt escapes for literal ones. The result is a bare `"key": {...}` member, not
// a complete JSON document, so it has to go through directory() to become valid.
std::string serialEntry(const kit::Uuid& key, const kit::Uuid& node, const std::string& driver, int line = 0) {
  return fmt::format(R"("{}": {{"node_id": "{}", "line": {}, "driver": "{}", "label": "n"}})", key.String(),
                     node.String(), line, driver);
}

// An empty list gives an empty map, so both maps are present in each body built here. The unknown
// "extra" field is there so that these tests also show the sync tolerating fields it does not use.
std::string directory(const std::vector<std::string>& serial, const std::vector<std::string>& screens = {}) {
  return fmt::format(R"({{"serial_consoles": {{{}}}, "vnc_consoles": {{{}}}, "extra": 1}})",
                     fmt::join(serial, ", "), fmt::join(screens, ", "));
}

int errorLines(const kit::log::Capture& cap) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.severity == kit::log::Severity::kError;
  return n;
}

// The domains run before any console is registered, so the connections checked at the end have to
// come from the sync itself.
TEST(ConsoleSync, RegistersEachKindAndConnectsTheSerialConsoles) {
  ::setenv("COMPUTE_ID", "2b7c4e10-93f1-4a0e-b6d2-5c8a9e1f3d47", 1);
  FakeHttpServer controller;
  const kit::Uuid otherNode = kit::Uuid::NewV4();
  controller.On("GET", "/api/internal/consoles",
                {.body = directory({serialEntry(kSyncKvmKey, kSyncKvmNode, "kvm", 2),
                                    serialEntry(kSyncLxcKey, kSyncLxcNode, "lxc"),
                                    serialEntry(kSyncJevKey, kSyncJevNode, "jev"),
                                    serialEntry(kSyncOtherKey, otherNode, "bogus")},
                                   {fmt::format(R"("{}": {{"node_id": "{}", "compute_address": "::1"}})",
                                                kSyncScreenKey.String(), kSyncKvmNode.String())})});
  controller.Start();
  // COMPUTE_ID is set only while the service is constructed and is removed before the sync runs,
  // so the cid expected in the request target must have been picked up at construction.
  Service s(controllerConfig(controller.port()));
  ::unsetenv("COMPUTE_ID");
  s.connectBoth();
  s.runDomain(kQemu, kSyncKvmNode);
  s.runDomain(kLxc, kSyncLxcNode);
  s.runDomain(kLxc, kSyncJevNode);
  kit::log::Capture cap;
  s.t->syncConsoles();

  const auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/internal/consoles?cid=2b7c4e10-93f1-4a0e-b6d2-5c8a9e1f3d47");
  struct Case {
    kit::Uuid key;
    MuxDriver kind;
    int line;
    bool connected;
  };
  // "jev" registers as an LXC console, and the unknown driver "bogus" still gets a record, with
  // kUndefined1 and no connection. The screen is registered too, but the sync opens no stream for
  // it. Only the KVM entry asks for a line other than 0, which shows that the number is carried
  // over.
  const Case cases[] = {
      {kSyncKvmKey, MuxDriver::kKVM, 2, true},    {kSyncLxcKey, MuxDriver::kLXC, 0, true},
      {kSyncJevKey, MuxDriver::kLXC, 0, true},    {kSyncOtherKey, MuxDriver::kUndefined1, 0, false},
      {kSyncScreenKey, MuxDriver::kVNC, 0, false},
  };
  for (const auto& c : cases) {
    auto rec = s.t->lookupDevice(c.key);
    ASSERT_NE(rec, nullptr) << c.key.String();
    EXPECT_EQ(rec->driver, c.kind) << c.key.String();
    EXPECT_EQ(rec->VMPort, c.line) << c.key.String();
    EXPECT_EQ(s.connected(*rec), c.connected) << c.key.String();
  }
  // The bogus entry is reported once, and one error line in total means that no second failure was
  // logged for the remaining entries.
  EXPECT_EQ(countLines(cap, "invalid driver"), 1);
  EXPECT_EQ(errorLines(cap), 1);
}

// The controller answers its internal paths on its unix socket or to the compute secret, never
// to a bare loopback or host address: the sync asks the way it is set up to.
TEST(ConsoleSync, AsksOnTheControllersSocketOrPresentsTheSecret) {
  test::TempDir dir;
  const std::string socket = dir.file("controller.sock");
  // The fake listens on the unix socket as well as on its TCP port, so each case can reach the
  // same controller either way.
  FakeHttpServer controller({.unix_socket = socket});
  controller.On("GET", "/api/internal/consoles", {.body = directory({serialEntry(kSyncKvmKey, kSyncKvmNode, "kvm")})});
  controller.Start();
  struct Case {
    std::string socket, secret;
    std::string remote, authorization;
  };
  // With a socket the peer shows up as "@" and no secret is sent. With a secret alone the request
  // goes over TCP with a bearer header. With neither, it still goes out over TCP, without the
  // header.
  const Case cases[] = {
      {socket, "", "@", ""},
      {"", "the-compute-secret", "127.0.0.1", "Bearer the-compute-secret"},
      {"", "", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    Service s(controllerConfig(controller.port()));
    s.t->controllerSocket = c.socket;
    s.t->computeSecret = c.secret;
    // The controller is shared by the cases and its request list keeps growing, so each case
    // checks for exactly one more than before: the third starts at 2 and expects 3.
    const std::size_t before = controller.requests().size();
    s.t->syncConsoles();
    const auto requests = controller.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.socket << " " << c.secret;
    const auto& r = requests.back();
    EXPECT_EQ(r.remote.substr(0, r.remote.find(':')), c.remote) << c.socket << " " << c.secret;
    EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.socket << " " << c.secret;
    EXPECT_NE(s.t->lookupDevice(kSyncKvmKey), nullptr);
  }
}

TEST(ConsoleSync, LeavesAConnectedConsoleAloneAndReconnectsACleanedUpOne) {
  FakeHttpServer controller;
  controller.On("GET", "/api/internal/consoles",
                {.body = directory({serialEntry(kSyncKvmKey, kSyncKvmNode, "kvm"),
                                    serialEntry(kSyncLxcKey, kSyncLxcNode, "lxc")})});
  controller.Start();
  Service s(controllerConfig(controller.port()));
  s.connectBoth();
  // Both consoles are registered before their domains run, so they are already connected when the
  // sync sees them in the directory.
  auto open = s.t->registerConsole(MuxDriver::kKVM, 0, kSyncKvmNode, kSyncKvmKey);
  auto closed = s.t->registerConsole(MuxDriver::kLXC, 0, kSyncLxcNode, kSyncLxcKey);
  s.runDomain(kQemu, kSyncKvmNode);
  s.runDomain(kLxc, kSyncLxcNode);
  ASSERT_TRUE(waitUntil([&] { return s.connected(*open) && s.connected(*closed); }));
  s.t->cleanup(*closed);
  // Holding this reference keeps the old stream alive, so a replacement could not reuse its
  // address and pass the equality check below.
  std::shared_ptr<StreamIO> before;
  {
    std::lock_guard lk(open->mu);
    before = open->server;
  }
  kit::log::Capture cap;
  s.t->syncConsoles();
  EXPECT_EQ(errorLines(cap), 0);
  {
    std::lock_guard lk(open->mu);
    EXPECT_EQ(open->server, before);
  }
  // The untouched console counts no reconnect, while the cleaned-up one counts exactly one, made
  // by the sync.
  EXPECT_EQ(test::reconnects(*open), 0);
  EXPECT_TRUE(s.connected(*closed));
  EXPECT_EQ(test::reconnects(*closed), 1);
}

TEST(ConsoleSync, RepliesThatAreNotADirectory) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // empty: no error line at all
  };
  // A 500 whose body is a JSON object without the maps counts as an empty directory and logs no
  // error. The last body is one byte over kMaxSyncBody.
  const Case cases[] = {
      {"error status, no maps", {.status = 500, .body = R"({"description": "down", "code": 500})"}, ""},
      {"not JSON", {.status = 200, .body = "<html>"}, "Received invalid data from controller"},
      {"bad key", {.status = 200, .body = R"({"serial_consoles": {"x": {}}})"}, "Received invalid data from controller"},
      {"over the cap", {.status = 200, .body = std::string(kMaxSyncBody + 1, ' ')},
       "Received invalid data from controller"},
  };
  for (const auto& c : cases) {
    FakeHttpServer controller;
    controller.On("GET", "/api/internal/consoles", c.reply);
    controller.Start();
    Service s(controllerConfig(controller.port()));
    kit::log::Capture cap;
    s.t->syncConsoles();
    EXPECT_TRUE(s.t->consoleGetAllKeys().empty()) << c.name;
    EXPECT_TRUE(s.t->vncGetAllKeys().empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(errorLines(cap), 0) << c.name;
    } else {
      EXPECT_EQ(countLines(cap, c.error), 1) << c.name;
    }
    // A bad answer is not retried, unlike a refused connection, which the tests below cover.
    EXPECT_EQ(controller.requests().size(), 1u) << c.name;
  }
}

TEST(ConsoleSync, ControllerRefusingFourTimesIsAnsweredOnTheFifth) {
  const auto port = tests::support::FreeLoopbackPort();
  // The retry wait must be long enough to bring a server up on the port between the fourth refusal
  // and the fifth attempt.
  Service s(controllerConfig(port), nullptr, [](TtyplexDeps& d) { d.syncRetry = 400ms; });
  s.connectBoth();
  s.runDomain(kQemu, kSyncKvmNode);
  kit::log::Capture cap;
  // syncConsoles() blocks through its waits, so it needs its own thread while this one counts
  // refusals and starts the controller.
  std::thread sync([&] { s.t->syncConsoles(); });
  ASSERT_TRUE(waitUntil([&] { return countLines(cap, "sync call connection refused -- trying again") == 4; }, 10s));
  net::Router router;
  // The driver is in upper case here and lower case elsewhere, and both must give a connected KVM
  // console.
  const std::string body = directory({serialEntry(kSyncKvmKey, kSyncKvmNode, "KVM")});
  router.Handle(net::http::verb::get, "/api/internal/consoles", [&](const net::RequestContext&, net::Response& res) {
    res.result(200);
    res.body() = body;
  });
  net::Server controller(router);
  // The handler is in place before the port opens, so the fifth attempt cannot reach a server that
  // lacks the path.
  ASSERT_TRUE(controller.Listen(net::ListenSpec::Tcp(fmt::format("127.0.0.1:{}", port))).ok());
  controller.Start();
  sync.join();
  auto rec = s.t->lookupDevice(kSyncKvmKey);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(s.connected(*rec));
  EXPECT_FALSE(cap.contains("giving up to sync w/ controller"));
  controller.Stop();
}

TEST(ConsoleSync, GetSyncWithTheControllerDownAnswersAfterFiveWaits) {
  const auto port = tests::support::FreeLoopbackPort();
  const auto wait = 100ms;
  Service s(controllerConfig(port), nullptr, [&](TtyplexDeps& d) { d.syncRetry = wait; });
  net::Router router;
  newRouter(*s.t, router);
  kit::log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  // Runs the handler directly, without a listener. The 11 is HTTP version 1.1.
  auto res = router.ServeForTest(net::Request{net::http::verb::get, "/sync", 11});
  // Five waits of 100 ms make at least 500 ms, so the request blocks until the sync has given up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * wait);
  // The reply is 200 with "synced keys" even though the sync gave up; only the log shows the
  // failure.
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(nlohmann::json::parse(res.body())["text"], "synced keys");
  EXPECT_EQ(countLines(cap, "sync call connection refused -- trying again"), 5);
  EXPECT_TRUE(cap.contains("giving up to sync w/ controller"));
}

TEST(ConsoleSync, StopDuringTheWaitsEndsTheSyncAtOnce) {
  // With 30 s per wait, the 5 s limit below can hold only if Stop() interrupts a wait instead of
  // letting it run out.
  Service s(controllerConfig(tests::support::FreeLoopbackPort()), nullptr,
            [](TtyplexDeps& d) { d.syncRetry = 30s; });
  kit::log::Capture cap;
  std::thread sync([&] { s.t->syncConsoles(); });
  // Gives the sync thread time to enter its first wait before the stop.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  s.t->Stop();
  sync.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(cap.contains("context canceled"));
  // A cancelled sync must end differently from one that has used up its attempts.
  EXPECT_FALSE(cap.contains("giving up to sync w/ controller"));
}

}  // namespace
}  // namespace pkg::ttyplex
