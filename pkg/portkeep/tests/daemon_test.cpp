// The daemon in this process: start-up, passes and clean-up against a scripted leasehound and
// console directory on loopback, and the program's own exits for bad command lines.
#include "pkg/portkeep/portkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "pkg/portkeep/tests/lab_db.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace pkg::portkeep {
namespace {

using ::testing::HasSubstr;
using testing::EventLog;
using testing::LabDb;
using testing::LabNode;
using tests::support::FakeReply;
using tests::support::FakeHttpServer;
using namespace std::chrono_literals;

// The database node and leasehound's reply must carry the same text, since the rule builder finds
// a node's address by an exact match on it.
const std::string kNodeMac = "52:54:00:0b:00:01";

// Loopback stands in for the NAT bridge: 127.0.0.0/8 is its network.
class DaemonTest : public ::testing::Test {
 protected:
  // One node gives two rules: host port 2222 forwards to its port 22, and 2001 reaches its serial
  // console 0. The directory body must list the key the database made for that console; without it
  // the serial tag yields no rule.
  void SetUp() override {
    node_ = lab_.Add({.label = "r1", .tags = "pat:2222:22,serial:2001", .serials = 1, .macs = {kNodeMac}});
    console_body_ = nlohmann::json{{"serial_consoles", {{node_.console_keys[0], {{"label", "r1"}}}}},
                                   {"vnc_consoles", nlohmann::json::object()}}
                        .dump();
  }

  // Leasehound and the console directory share one fake server and differ only by path. `RunVNCs`
  // keeps its default of false, so these tests see no screen rules.
  Config config() const {
    Config c;
    c.DBpath = lab_.path();
    c.NATiface = "lo";
    c.Address = "127.0.0.1";
    c.SnooperPort = srv_.port();
    c.ControllerPort = srv_.port();
    c.PollInterval = 0s;
    c.RunSerials = true;
    return c;
  }

  std::unique_ptr<Portkeep> daemon() { return daemon(config()); }
  // The pid file and iptables are replaced before the daemon is handed out, so the tests work on a
  // temporary directory and on recorded commands.
  std::unique_ptr<Portkeep> daemon(Config c) {
    auto pk = std::make_unique<Portkeep>(std::move(c), "/usr/sbin/portkeep", events_.log());
    pk->setPidFile(pidfile_);
    pk->setIptables(iptables_.options());
    return pk;
  }

  void serveLeasehound(std::vector<std::string> watched = {"lo"}) {
    srv_.On("GET", "/api/snooper/", {.body = nlohmann::json(watched).dump()});
    srv_.On("PUT", "/api/snooper/lo", {.body = "\"OK\"\n"});
    srv_.On("GET", "/api/snooper/lo/address",
            {.body = R"([{"mac":")" + kNodeMac + R"(","lease_left":0,"last_seen":1,"ip4":["127.0.0.5"],"ip6":[]}])"});
  }

  // The text forms of the "desired" events, one list per pass.
  std::vector<std::vector<std::string>> desired() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : events_.with("desired")) {
      std::vector<std::string> rules;
      for (const auto& [k, v] : e.items()) {
        // Apart from the four general fields, the keys of a "desired" event are host ports, so an
        // entry reads like "2001 Lab/r1:2001->serial0".
        if (k != "level" && k != "time" && k != "caller" && k != "message") rules.push_back(k + " " + v.get<std::string>());
      }
      out.push_back(rules);
    }
    return out;
  }

  LabDb lab_;
  LabNode node_;
  std::string console_body_;
  FakeHttpServer srv_;
  testing::FakeIptables iptables_;
  EventLog events_;
  testing::TempDir run_;
  // Built from `run_`, so it must stay declared after it.
  std::string pidfile_ = run_.file("portkeep.pid");
};

TEST_F(DaemonTest, PassesTurnTheInputsIntoTheDesiredMap) {
  serveLeasehound();
  // One scripted reply for each of the three passes: the directory, an error status, an empty
  // directory.
  srv_.Script("GET", "/api/internal/consoles",
              {{.body = console_body_},
               {.status = 500, .body = R"({"description":"database is locked","code":500})"},
               {.body = "{}"}});
  srv_.Start();
  auto pk = daemon();
  // These tests bypass `Run`, so they open the database and set up the firewall themselves before
  // the first pass.
  ASSERT_TRUE(pk->openDatabase().ok());
  ASSERT_TRUE(pk->initializeFirewall().ok());
  for (int pass = 0; pass < 3; ++pass) {
    const Status s = pk->doWork();
    // The pass with the 500 reply must succeed too: an error status from the directory is logged
    // but does not fail the pass.
    EXPECT_TRUE(s.ok()) << pass << ": " << s.error();
  }
  // The 500 pass knew nothing of the consoles: the console rule in force stayed as it was,
  // and the error is logged with the status. The empty directory then takes it away.
  EXPECT_EQ(desired(), (std::vector<std::vector<std::string>>{
                           {"2001 Lab/r1:2001->serial0", "2222 Lab/r1:tcp/2222:127.0.0.5:22"},
                           {"2001 Lab/r1:2001->serial0", "2222 Lab/r1:tcp/2222:127.0.0.5:22"},
                           {"2222 Lab/r1:tcp/2222:127.0.0.5:22"}}));
  const auto get_devices = events_.with("get devices");
  ASSERT_EQ(get_devices.size(), 1u);
  EXPECT_EQ(get_devices[0]["level"], "error");
  EXPECT_EQ(get_devices[0]["status"], 500);
  EXPECT_EQ(events_.with("do work").size(), 3u);
  EXPECT_EQ(events_.with("work done").size(), 3u);
  const auto devices = events_.with("devices");
  // Two events for three passes, because the 500 reply brought no directory to count.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["serial"], 1);
  EXPECT_EQ(devices[0]["vnc"], 0);
  ASSERT_FALSE(events_.with("get devices from controller").empty());
  EXPECT_EQ(events_.with("get devices from controller")[0]["url"],
            "http://127.0.0.1:" + std::to_string(srv_.port()) + "/api/internal/consoles");
}

// Beside the controller the directory is asked on its internal unix socket: loopback TCP is
// refused there, as the controller refuses any local account.
TEST_F(DaemonTest, TheConsoleDirectoryComesOverTheControllersSocket) {
  serveLeasehound();
  // A request over TCP would be refused here and the console rule would be missing, so a wrong
  // route fails the test on the map as well as on the request counts below.
  srv_.On("GET", "/api/internal/consoles",
          {.status = 403, .body = R"({"description":"Internal path refused for this peer","code":403})"});
  srv_.Start();
  // A second fake that listens on a unix socket; `srv_` goes on playing leasehound over TCP.
  FakeHttpServer controller({.unix_socket = run_.file("controller.sock")});
  controller.On("GET", "/api/internal/consoles", {.body = console_body_});
  controller.Start();
  Config c = config();
  c.ControllerSocket = run_.file("controller.sock");
  auto pk = daemon(c);
  ASSERT_TRUE(pk->openDatabase().ok());
  ASSERT_TRUE(pk->initializeFirewall().ok());
  const Status s = pk->doWork();
  EXPECT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(desired(), (std::vector<std::vector<std::string>>{
                           {"2001 Lab/r1:2001->serial0", "2222 Lab/r1:tcp/2222:127.0.0.5:22"}}));
  EXPECT_EQ(srv_.Count("GET", "/api/internal/consoles"), 0u);
  ASSERT_EQ(controller.Count("GET", "/api/internal/consoles"), 1u);
  // "@" is the peer the fake records for a request over its unix socket.
  for (const auto& r : controller.requests()) EXPECT_EQ(r.remote, "@") << r.path;
  // Leasehound is still asked over TCP.
  EXPECT_GE(srv_.Count("GET", "/api/snooper/lo/address"), 1u);
}

// While the controller cannot give the directory, the forwarded ports still follow the
// addresses leasehound learns; only the console and screen ports stay as they were.
TEST_F(DaemonTest, ADirectoryErrorKeepsTheConsolePortsWhileForwardsFollowTheAddresses) {
  srv_.On("GET", "/api/snooper/", {.body = R"(["lo"])"});
  // An address reply that differs between the passes only in the IPv4 address, so a change in the
  // forward can come from nothing else.
  auto learnt = [](const std::string& ip) {
    return FakeReply{.body = R"([{"mac":")" + kNodeMac + R"(","ip4":[")" + ip + R"("],"ip6":[]}])"};
  };
  srv_.Script("GET", "/api/snooper/lo/address", {learnt("127.0.0.5"), learnt("127.0.0.6")});
  srv_.Script("GET", "/api/internal/consoles",
              {{.body = console_body_}, {.status = 503, .body = R"({"description":"unavailable","code":503})"}});
  srv_.Start();
  auto pk = daemon();
  ASSERT_TRUE(pk->openDatabase().ok());
  ASSERT_TRUE(pk->initializeFirewall().ok());
  ASSERT_TRUE(pk->doWork().ok());
  ASSERT_EQ(pk->rules().size(), 2u);
  // Keeps the listener object of the first pass, to be compared by identity and not by content
  // after the second.
  const auto device = pk->rules().at(2001).device;
  // The result is dropped on purpose: the checks further down are about the commands of the second
  // pass alone.
  iptables_.calls();

  ASSERT_TRUE(pk->doWork().ok());
  ASSERT_EQ(pk->rules().size(), 2u) << events_.text();
  EXPECT_EQ(pk->rules().at(2222).dnat.ipv4Address, "127.0.0.6");
  // The console rule is the one added in the first pass: its listener was never closed.
  EXPECT_EQ(pk->rules().at(2001).device, device);
  EXPECT_TRUE(events_.with("closed").empty()) << events_.text();
  const auto calls = iptables_.calls();
  // The forward for the new address has to reach iptables, not just the rule map. "Quelm" and
  // "bridge0" are the defaults of the configuration.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c == "-t nat -A Quelm_PRE -i bridge0 -p tcp --dport 2222 --jump DNAT --to 127.0.0.6:22";
  })) << ::testing::PrintToString(calls);
  // No command may name this chain in the second pass, since the console port did not change.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) { return c.find("Quelm_INP") != std::string::npos; }))
      << ::testing::PrintToString(calls);
  // `Run` would clean up at its end; here the test has to do it.
  pk->cleanup();
}

// The counterpart to the tests with a 500 or 503 reply: those passes go on with the console ports
// they had, while a directory reply that cannot be read, or no connection at all, fails the pass.
// Errors in the address list fail it as well.
TEST_F(DaemonTest, FailedInputsFailThePass) {
  struct Case {
    std::string name;
    FakeReply addresses;
    FakeReply directory;
    std::string error;      // of the pass
    bool logs_get_devices;  // "get devices" at error level
  };
  // Leaves out "ip6" and the lease fields, so the directory cases also show that an address entry
  // may lack them.
  const std::string good_addresses = R"([{"mac":")" + kNodeMac + R"(","ip4":["127.0.0.5"]}])";
  // The directory cases come with good addresses and the address cases with a good directory, so a
  // case has one cause. The oversized reply is one byte above `kMaxReplyBytes`.
  const std::vector<Case> cases = {
      {"leasehound refuses", {.status = 404, .body = "\"Can't find device\""}, {.body = console_body_},
       "could not get addresses from snooper", false},
      {"leasehound answers garbage", {.body = "{\"mac\":1}"}, {.body = console_body_}, "address list: not a JSON array",
       false},
      {"leasehound reply past the cap", {.body = std::string(kMaxReplyBytes + 1, ' ')}, {.body = console_body_}, "GET",
       false},
      {"directory not JSON", {.body = good_addresses}, {.body = "<html>"}, "parse error", true},
      {"directory with a bad key", {.body = good_addresses}, {.body = R"({"serial_consoles":{"nope":{}}})"}, "nope",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and event log for each case keep the counts below from mixing.
    FakeHttpServer srv;
    srv.On("GET", "/api/snooper/lo/address", c.addresses);
    srv.On("GET", "/api/internal/consoles", c.directory);
    srv.Start();
    Config cfg = config();
    // Replaces the ports of `srv_`, which `config()` filled in and which has not been started yet.
    cfg.SnooperPort = cfg.ControllerPort = srv.port();
    EventLog events;
    Portkeep pk(cfg, "portkeep", events.log());
    ASSERT_TRUE(pk.openDatabase().ok());
    const Status s = pk.doWork();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr(c.error));
    // "get devices" is logged for a directory failure and not for an address failure.
    EXPECT_EQ(events.with("get devices").size(), c.logs_get_devices ? 1u : 0u);
    // The pass must stop before it announces a desired map.
    EXPECT_TRUE(events.with("desired").empty());
  }
  // Nothing listening where the directory should be.
  serveLeasehound();
  srv_.Start();
  Config cfg = config();
  // Leasehound answers as usual, but the directory's port has no listener, so the connection
  // itself fails.
  cfg.ControllerPort = tests::support::FreeLoopbackPort();
  EventLog events;
  Portkeep pk(cfg, "portkeep", events.log());
  ASSERT_TRUE(pk.openDatabase().ok());
  EXPECT_FALSE(pk.doWork().ok());
  ASSERT_EQ(events.with("get devices").size(), 1u);
  // The error text must name the path asked for, so that the log shows which request failed.
  EXPECT_THAT(events.with("get devices")[0]["error"].get<std::string>(), HasSubstr("/api/internal/consoles"));
}

TEST_F(DaemonTest, RunStartsTheSnooperPassesAndCleansUpWhenTheLifeEnds) {
  // "lo" is not in the list, so start-up has to ask leasehound to watch it, which the PUT count
  // below confirms.
  serveLeasehound({"br0"});
  srv_.On("GET", "/api/internal/consoles", {.body = console_body_});
  srv_.Start();
  auto pk = daemon();
  std::string result = "not returned";
  // `Run` returns only once the daemon ends, so it gets its own thread. `result` may be read only
  // after the join.
  std::thread run([&] { result = pk->Run(); });
  // Start-up makes two requests, the list and the PUT, and a pass makes two more, addresses and
  // directory. The eighth is thus the last request of the third pass, and at least two passes have
  // announced their map by then.
  ASSERT_TRUE(srv_.WaitForRequests(8, 10s));
  // Checked while the daemon is running; after the join the file must be gone.
  EXPECT_TRUE(std::ifstream(pidfile_).good());
  pk->life().End();
  run.join();
  // An ordered end gives an empty text; a failure gives its error, as the next test shows.
  EXPECT_EQ(result, "");
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
  EXPECT_EQ(srv_.Count("PUT", "/api/snooper/lo"), 1u);
  const auto starting = events_.with("starting snooper");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["iface"], "lo");
  EXPECT_GE(desired().size(), 2u);
  // Passes back to back with -poll 0; the clean-up comes last.
  const auto sleeps = events_.with("sleep");
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps[0]["duration"], 0);
  const auto all = events_.events();
  ASSERT_GE(all.size(), 2u);
  // Nothing may be logged after the clean-up, which shows that no pass runs behind it.
  EXPECT_EQ(all.back()["message"], "cleanup done");
  EXPECT_EQ(events_.with("cleaning up").size(), 1u);
  EXPECT_EQ(events_.with("removing").size(), 1u);
}

TEST_F(DaemonTest, RunEndsWithTheErrorOfAFailedPassAfterItsCleanUp) {
  // leasehound cannot start the bridge: start-up goes on, the first pass fails.
  srv_.On("GET", "/api/snooper/", {.body = "[]"});
  // The refusal is logged as "start snooper" and does not end the daemon; the 404 for the
  // addresses does.
  srv_.On("PUT", "/api/snooper/lo", {.status = 406, .body = "\"can't set PCAP active: no such device\""});
  srv_.On("GET", "/api/snooper/lo/address", {.status = 404, .body = "\"Can't find device\""});
  srv_.Start();
  auto pk = daemon();
  // Called without a thread, since the failing first pass makes `Run` return by itself.
  EXPECT_EQ(pk->Run(), "could not get addresses from snooper");
  EXPECT_EQ(srv_.Count("PUT", "/api/snooper/lo"), 1u);
  const auto start = events_.with("start snooper");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["error"], "could not start snooper for bridge");
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
  // A failed pass still cleans up and removes the pid file, unlike a failure during start-up.
  EXPECT_EQ(events_.with("cleanup done").size(), 1u);
}

TEST_F(DaemonTest, AnOpenRequestEndsWithTheLife) {
  srv_.On("GET", "/api/snooper/", {.body = "[\"lo\"]"});
  // The delay holds the first pass inside its address request, far longer than the test needs to
  // end the life.
  srv_.On("GET", "/api/snooper/lo/address", {.body = "[]", .delay = 30s});
  srv_.Start();
  auto pk = daemon();
  std::string result = "not returned";
  std::thread run([&] { result = pk->Run(); });
  // The list and the held address request make two; "lo" is already watched, so no PUT comes
  // between them.
  ASSERT_TRUE(srv_.WaitForRequests(2, 10s));
  pk->life().End();
  run.join();
  // Cut short by the end of the life, the pass ends the daemon as a signal does.
  EXPECT_EQ(result, "");
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
}

// The pid file remains and no clean-up is logged when the daemon fails before its passes begin.
// Code that checks for a leftover file must expect this.
TEST_F(DaemonTest, StartUpFailuresKeepThePidFileAndSkipTheCleanUp) {
  serveLeasehound();
  srv_.Start();
  struct Case {
    std::string name;
    // Changes one setting of an otherwise working configuration, so the expected error has a
    // single cause.
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no database", [](Config& c) { c.DBpath = "/nonexistent/controller.db"; }, "unable to open database file"},
      {"leasehound unreachable", [](Config& c) { c.SnooperPort = tests::support::FreeLoopbackPort(); },
       "Couldn't connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    c.change(cfg);
    EventLog events;
    Portkeep pk(cfg, "portkeep", events.log());
    pk.setPidFile(pidfile_);
    pk.setIptables(iptables_.options());
    EXPECT_THAT(pk.Run(), HasSubstr(c.error));
    EXPECT_TRUE(std::filesystem::exists(pidfile_));
    EXPECT_TRUE(events.with("cleaning up").empty());
    // The next case must not find the file this one left behind.
    std::filesystem::remove(pidfile_);
  }
  // A live process of the same program: refused, its file kept.
  std::ofstream(pidfile_) << ::getpid() << "\n";
  // The pid written above is this test's own, so the process is surely alive. The message shows
  // the last part of the program path, without the directory.
  auto pk = std::make_unique<Portkeep>(config(), "/some/dir/pkg_portkeep_test", events_.log());
  pk->setPidFile(pidfile_);
  EXPECT_EQ(pk->Run(), "pkg_portkeep_test already running, pid " + std::to_string(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(pidfile_));
}

// Runs the built program as a child process, which covers the step the parser tests leave out: the
// status from `ParseConfig` becomes the exit status, and the usage goes to standard error.
TEST(Program, BadCommandLinesEndWithStatusTwoBeforeAnythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-bogus"}, {"-controller", "::1"}, {"-poll", "x"}}) {
    auto p = tests::support::DaemonProcess::Start(
        {.binary = ORVEK_BIN_DIR "/portkeep", .args = args, .wait_port = -1});
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p->Wait(10s), 2) << args[0];
    EXPECT_THAT(p->stderr_text(), HasSubstr("Usage of "));
    EXPECT_THAT(p->stderr_text(), HasSubstr("-portmax int"));
    // The start-up lines come only after a good command line.
    EXPECT_EQ(p->stdout_text(), "");
  }
}

}  // namespace
}  // namespace pkg::portkeep
