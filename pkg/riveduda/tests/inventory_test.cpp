// The inventory and the labs file against a scripted controller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/kit/log.h"
#include "pkg/riveduda/riveduda.h"
#include "pkg/riveduda/tests/fake_controller.h"
#include "tests/support/fake_http_server.h"

namespace pkg::riveduda {
namespace {

namespace fs = std::filesystem;
using testing::FakeLab;
using testing::Scene;
using tests::support::FakeHttpServer;

// Runs Init against a scripted controller on a local HTTP server and checks the resulting lab map,
// the labs file, the output streams and the log. Each test describes a Scene and passes it to
// Start, which serves it and returns a Riveduda pointed at that server; the test then calls Init
// and compares. Devices flattens a lab into one string, so ports and enabled marks are checked
// together. Objects from Start share the fixture's streams, labs file and request counter; the
// tests that need a second Riveduda build it by hand over the server already running.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; clearing the directory first
    // removes what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("riveduda-inv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    labs_file_ = (dir_ / "labs.yaml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves the scene and makes a hatchway state record pointed at it.
  std::unique_ptr<Riveduda> Start(const Scene& scene, std::map<std::string, std::string> env = {}) {
    testing::Serve(srv_, scene);
    srv_.Start();
    // These two entries overwrite whatever the test passed under the same names. They must be set
    // before the lambda below, which copies the map as it stands then.
    env["RIVEDUDA_CONTROLLER"] = srv_.url();
    env["RIVEDUDA_PASSWORD"] = "pw";
    // Holds its own copy of the map, because the returned object can still call it after Start's
    // parameters are gone.
    auto lookup = [env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto r = std::make_unique<Riveduda>((dir_ / "none.yaml").string(), labs_file_, "", lookup, out_, err_);
    // Wraps each transport the factory makes around one shared counter, so the peak covers all of
    // them together. The shared pointer is copied into the lambda and on into the wrapper call.
    r->SetTransportFactory([counter = in_flight_](const TransportOptions& o) {
      return testing::Counting(MakeHttpTransport(o), counter);
    });
    return r;
  }

  std::string LabsFile() const {
    std::ifstream in(labs_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // "label/device:port[*]" for every device of the lab, nodes by label; * marks enabled.
  static std::string Devices(const LabDetail& lab) {
    // Ordering by label makes the text independent of node ids. Two nodes with the same label
    // would collapse into the later one, so scenes compared through this need distinct labels.
    std::map<std::string, const NodeInfo*> by_label;
    for (const auto& [id, n] : lab.nodes) by_label[n.label] = &n;
    std::string out;
    for (const auto& [label, n] : by_label)
      for (const auto& d : n->devices)
        out += label + "/" + DeviceName(d.kind) + ":" + std::to_string(d.listen_port) + (d.enabled ? "*" : "") + " ";
    return out;
  }

  static Scene AlphaBeta() {
    Scene s;
    s.definitions = {{"router", 2, true}, {"switch", 1, false}, {"server", 1, true}};
    // The controller lists lb before la, while the tests expect la to be numbered first, so ports
    // handed out in the order of the reply would fail them.
    s.labs = {FakeLab{.id = "lb", .title = "beta", .nodes = {{"nx", "x", "server"}}},
              FakeLab{.id = "la", .title = "alpha", .nodes = {{"n1", "r1", "router"}, {"n2", "r2", "switch"}}}};
    return s;
  }

  fs::path dir_;
  std::string labs_file_;
  FakeHttpServer srv_;
  std::ostringstream out_, err_;
  std::shared_ptr<testing::InFlight> in_flight_ = std::make_shared<testing::InFlight>();
};

TEST_F(Inventory, NumberingRunsOnAcrossLabsOnlyWithEnableAll) {
  {
    auto r = Start(AlphaBeta());
    ASSERT_EQ(r->Init("--enable-all"), 0) << err_.str();
    ASSERT_EQ(r->labs().size(), 2u);
    // Serial and VNC ports count separately. r1 takes 9000 and 5900, r2 has no VNC and takes just
    // 9001, so x in the next lab gets 9002 and 5901.
    EXPECT_EQ(Devices(r->labs().at("la")), "r1/serial0:9000* r1/vnc:5900* r2/serial0:9001* ");
    EXPECT_EQ(Devices(r->labs().at("lb")), "x/serial0:9002* x/vnc:5901* ");
    EXPECT_TRUE(r->labs().at("la").enabled && r->labs().at("lb").enabled);
    EXPECT_NE(err_.str().find("init with --enable-all flag, enabling all running labs...\n"), std::string::npos);
    EXPECT_NE(err_.str().find("lab file written.\n"), std::string::npos);
    // This is one past the highest console port handed out: three serial devices use 9000 to 9002.
    EXPECT_EQ(r->last_console_port(), 9003);
    // The file reads back as the same devices.
    LabMap back = DecodeLabsYaml(LabsFile());
    EXPECT_EQ(Devices(back.at("lb")), "x/serial0:9002* x/vnc:5901* ");
  }
  {
    std::ostringstream out, err;
    Riveduda r((dir_ / "none.yaml").string(), labs_file_, "",
               [this](const std::string& n) -> std::optional<std::string> {
                 if (n == "RIVEDUDA_CONTROLLER") return srv_.url();
                 if (n == "RIVEDUDA_PASSWORD") return std::string("pw");
                 return std::nullopt;
               },
               out, err);
    r.SetTransportFactory(MakeHttpTransport);
    ASSERT_EQ(r.Init(""), 0) << err.str();
    // Without the flag lb starts at 9000 and 5900 again, although la is in the map too, so ports
    // are not unique across labs here.
    EXPECT_EQ(Devices(r.labs().at("lb")), "x/serial0:9000* x/vnc:5900* ");
    // The labs file from the first run has la enabled, yet it comes out disabled: Init does not
    // carry the switches over from an existing file.
    EXPECT_FALSE(r.labs().at("la").enabled);
  }
}

TEST_F(Inventory, ConsoleStartPortFromTheEnvironment) {
  auto r = Start(AlphaBeta(), {{"RIVEDUDA_CONSOLE_START_PORT", "9100"}});
  ASSERT_EQ(r->Init("--enable-all"), 0);
  // The setting moves the serial numbering alone; VNC still starts at 5900.
  EXPECT_EQ(Devices(r->labs().at("la")), "r1/serial0:9100* r1/vnc:5900* r2/serial0:9101* ");
}

TEST_F(Inventory, SelectionByIdOrTitle) {
  Scene s = AlphaBeta();
  // A second lab titled beta makes that title ambiguous, while the id lb still picks exactly one.
  // The stopped lab ld is reported as nonexistent even when asked for by its id.
  s.labs.push_back(FakeLab{.id = "lc", .title = "beta", .nodes = {}});
  s.labs.push_back(FakeLab{.id = "ld", .title = "delta", .state = "STOPPED"});
  auto r = Start(s);
  const struct {
    std::string arg;
    int status;
    std::string text;
  } cases[] = {
      {"beta", 1, "provided lab ID/name \"beta\" is not unique, aborting\n"},
      {"ld", 1, "provided lab ID/name \"ld\" doesn't exist, aborting\n"},
      {"nosuch", 1, "provided lab ID/name \"nosuch\" doesn't exist, aborting\n"},
      {"alpha", 0, ""},
      {"lb", 0, ""},
  };
  for (const auto& c : cases) {
    // All cases run on one object and one path, so the file and the error text are cleared each
    // time; otherwise a leftover from an earlier case could decide a later one.
    fs::remove(labs_file_);
    err_.str("");
    EXPECT_EQ(r->Init(c.arg), c.status) << c.arg;
    if (c.status != 0) {
      EXPECT_NE(err_.str().find(c.text), std::string::npos) << err_.str();
      EXPECT_FALSE(fs::exists(labs_file_)) << c.arg;
    } else {
      // Naming a lab reduces the map to that lab and enables it without --enable-all.
      ASSERT_EQ(r->labs().size(), 1u) << c.arg;
      EXPECT_TRUE(r->labs().begin()->second.enabled);
      EXPECT_TRUE(fs::exists(labs_file_));
    }
  }
  // The case before selected alpha, so finding lb here shows that a repeated Init replaces the map
  // instead of adding to it.
  EXPECT_EQ(r->labs().begin()->first, "lb");
}

TEST_F(Inventory, NothingToDoWithoutKeys) {
  Scene s = AlphaBeta();
  // Both kinds of key have to be absent for this outcome. The labs are still served, yet Init
  // returns 1 and leaves no file.
  s.console_keys = 0;
  s.vnc_keys = 0;
  auto r = Start(s);
  EXPECT_EQ(r->Init(""), 1);
  EXPECT_NE(err_.str().find("nothing to do\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(labs_file_));
}

TEST_F(Inventory, BadNodesAndVanishedLabsAreLeftOut) {
  Scene s;
  s.labs = {FakeLab{.id = "l1",
                    .title = "one",
                    .nodes = {{"ok", "ok", "router"},
                              {"dc", "dc", "router", "DISCONNECTED"},
                              {"off", "off", "router", "STOPPED"},
                              {"nodef", "nodef", "unknown-def"},
                              {"plain", "plain", "desk"}}},
            FakeLab{.id = "l2", .title = "two", .gone = true}};
  // Must exist before Init runs, as the lines checked below are logged there.
  kit::log::Capture capture;
  auto r = Start(s);
  ASSERT_EQ(r->Init(""), 0) << err_.str();
  // A lab marked gone is dropped without failing Init, which still returns 0 with the other lab.
  ASSERT_EQ(r->labs().size(), 1u);
  const LabDetail& lab = r->labs().at("l1");
  ASSERT_EQ(lab.nodes.size(), 1u);
  EXPECT_TRUE(lab.nodes.count("ok"));
  // A disconnected node is left out with a log line, a stopped one without that line.
  EXPECT_TRUE(capture.contains("no node details for node dc"));
  EXPECT_FALSE(capture.contains("no node details for node off"));
}

TEST_F(Inventory, PopulateAllListsEveryLineAndStoppedNodes) {
  Scene s;
  // Each definition gives a name, the number of serial lines and whether there is VNC. big exceeds
  // the eight lines that are listed per node.
  s.definitions = {{"server", 4, true}, {"big", 10, false}};
  s.labs = {FakeLab{.id = "l1",
                    .title = "one",
                    .nodes = {{"a", "a-run", "server"}, {"b", "b-off", "server", "STOPPED"}, {"c", "c-big", "big"}}}};
  {
    auto r = Start(s);
    ASSERT_EQ(r->Init(""), 0);
    // By default a running node gets its first serial line, plus VNC if it has it, and the stopped
    // b-off is absent.
    EXPECT_EQ(Devices(r->labs().at("l1")), "a-run/serial0:9000* a-run/vnc:5900* c-big/serial0:9001* ");
  }
  kit::log::Capture capture;
  std::ostringstream out, err;
  Riveduda r((dir_ / "none.yaml").string(), labs_file_, "",
             [this](const std::string& n) -> std::optional<std::string> {
               if (n == "RIVEDUDA_CONTROLLER") return srv_.url();
               if (n == "RIVEDUDA_PASSWORD") return std::string("pw");
               if (n == "RIVEDUDA_POPULATE_ALL") return std::string("true");
               return std::nullopt;
             },
             out, err);
  r.SetTransportFactory(MakeHttpTransport);
  ASSERT_EQ(r.Init(""), 0);
  // Disabled devices use up numbers too: a-run takes 9000 to 9003, b-off 9004 to 9007 and c-big
  // 9008 to 9015. Enabled are just serial0 and VNC of running nodes, so b-off has no mark at all.
  EXPECT_EQ(Devices(r.labs().at("l1")),
            "a-run/serial0:9000* a-run/serial1:9001 a-run/serial2:9002 a-run/serial3:9003 a-run/vnc:5900* "
            "b-off/serial0:9004 b-off/serial1:9005 b-off/serial2:9006 b-off/serial3:9007 b-off/vnc:5901 "
            "c-big/serial0:9008* c-big/serial1:9009 c-big/serial2:9010 c-big/serial3:9011 "
            "c-big/serial4:9012 c-big/serial5:9013 c-big/serial6:9014 c-big/serial7:9015 ");
  EXPECT_TRUE(capture.contains("node c-big has 10 serial ports, listing the first 8"));
}

TEST_F(Inventory, EmptyLabListWritesAnEmptyMap) {
  auto r = Start(Scene{});
  ASSERT_EQ(r->Init(""), 0);
  // No labs is a success, unlike no keys: the file is written and holds an explicit empty map.
  EXPECT_EQ(LabsFile(), "{}\n");
}

TEST_F(Inventory, StdoutPrintsAndWritesNothing) {
  auto r = Start(AlphaBeta());
  r->UseStdout(true);
  ASSERT_EQ(r->Init(""), 0);
  EXPECT_FALSE(fs::exists(labs_file_));
  // Full equality, not a search, so any extra text on standard output would break this and spoil
  // the YAML for a reader of the stream.
  EXPECT_EQ(out_.str(), LabsYaml(r->labs()));
  EXPECT_NE(out_.str().find("lab_title: alpha"), std::string::npos);
  EXPECT_EQ(err_.str().find("lab file written."), std::string::npos);
}

TEST_F(Inventory, RequestsInFlightStayBounded) {
  Scene s;
  // The delay keeps requests open long enough to overlap. With instant replies the peak could stay
  // at 1 and the lower bound below would fail.
  s.delay = std::chrono::milliseconds(20);
  for (int l = 0; l < 6; ++l) {
    FakeLab lab{.id = "lab" + std::to_string(l), .title = "t" + std::to_string(l)};
    for (int n = 0; n < 6; ++n)
      lab.nodes.push_back({"n" + std::to_string(n), "node" + std::to_string(n), "router"});
    s.labs.push_back(lab);
  }
  auto r = Start(s);
  ASSERT_EQ(r->Init("--enable-all"), 0);
  EXPECT_EQ(r->labs().size(), 6u);
  for (const auto& [id, lab] : r->labs()) EXPECT_EQ(lab.nodes.size(), 6u) << id;
  // Six labs of six nodes give 36 nodes to ask about, enough work to press against the limit.
  EXPECT_LE(in_flight_->peak.load(), kMaxRequestsInFlight);
  EXPECT_GE(in_flight_->peak.load(), 2);  // and they do run side by side
}

}  // namespace
}  // namespace pkg::riveduda
