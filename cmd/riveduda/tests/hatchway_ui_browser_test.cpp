// hatchway's web interface in a headless browser: `hatchway ui` on loopback against a scripted
// controller, the pages driven and read through the DOM (texts, switch states, status tags).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/riveduda/program.h"
#include "pkg/riveduda/tests/fake_controller.h"
#include "tests/support/browser_suite.h"
#include "tests/support/cdp_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::Browser;
using tests::support::DaemonProcess;
using tests::support::FakeHttpServer;

// As HTML this title would add an image whose failed load sets window.pwned and logs a line; as
// text it does neither. It sorts ahead of the other titles because '<' comes before the letters.
constexpr const char* kHostileTitle = R"t(<img src=x onerror="window.pwned=1;console.log('pwned')">)t";

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool Connects(std::uint16_t port) {
  // Each probe needs a new socket, as one whose connect failed cannot be relied on for another
  // try. A socket that cannot be made counts as no connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a port without a listener refuses at once, so the blocking connect does not hold
  // up the polling. A successful probe is a real client for a moment, until the close below.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports inside the range the interface accepts (1024 to 32768), so the configuration form
// takes them as they are.
using tests::support::FreePortRun;

// Listeners open and close some time after a click returns, so the port is polled 200 times, 25 ms
// apart, for about five seconds. With want false it waits for the port to stop accepting.
bool EventuallyConnects(std::uint16_t port, bool want) {
  for (int i = 0; i < 200; ++i) {
    if (Connects(port) == want) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A missing or unreadable file gives an empty string, so a search for expected text in it fails.
std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON string literal is also a JavaScript one, so quotes and backslashes in a selector or value
// cannot end the expression early: a"b becomes "a\"b". The fake controller's JSON replies are made
// with it too.
std::string Q(const std::string& s) { return json(s).dump(); }

// Lines of the request log naming `request` ("POST http://host/path ") with `status`.
std::size_t RequestLines(const std::string& log, const std::string& request, const std::string& status) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"" + request) != std::string::npos && line.find(status) != std::string::npos) ++n;
  }
  return n;
}

// Each test gets its own scripted controller, folder and hatchway process, while the browser comes
// from the suite. SetUp has a fixed order: the controller must have an address before hatchway
// starts with it, and the address of the page is known once hatchway has printed it.
class HatchwayUiPages : public tests::support::BrowserSuite {
 protected:
  void SetUp() override {
    BrowserSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to stop by itself before it asks for the browser.
    if (IsSkipped() || HasFatalFailure()) return;
    b_ = &browser();

    pkg::riveduda::testing::Scene scene;
    // r2 stands before r1, and the loop below counts down, so a page that shows nodes by label
    // must have sorted them. lab-p has to stay last, because the loop fills scene.labs.back().
    scene.labs = {
        {.id = "lab-a", .title = "alpha", .nodes = {{"n-r2", "r2", "router"}, {"n-r1", "r1", "router"}}},
        {.id = "lab-h", .title = kHostileTitle, .nodes = {{"n-x", "x", "switch"}}},
        {.id = "lab-p", .title = "paged"},
    };
    // Enough nodes for two pages of ten; labels sort as node-01 ... node-12.
    for (int i = 12; i >= 1; --i) {
      // The leading zero makes text order equal number order; without it node-2 would sort after
      // node-12.
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      scene.labs.back().nodes.push_back({"n-p" + n, "node-" + n, "switch"});
    }
    pkg::riveduda::testing::Serve(controller_, scene);
    for (const auto& lab : scene.labs) {
      for (const auto& n : lab.nodes) {
        const std::string base = "/api/v0/labs/" + lab.id + "/nodes/" + n.id + "/keys/";
        // The key replies are JSON strings, hence Q: for node n-r1 the console body is
        // "ckey-n-r1", quotes included.
        controller_.On("GET", base + "console", {.status = 200, .body = Q("ckey-" + n.id)});
        controller_.On("GET", base + "vnc", {.status = 200, .body = Q("vkey-" + n.id)});
      }
    }
    // The second question finds the controller failing.
    controller_.Script("GET", "/api/v0/system_information",
                       {{.status = 200, .body = R"({"version": "2.9.0-test"})"},
                        {.status = 502, .body = "controller unreachable", .headers = {{"Content-Type", "text/plain"}}}});
    // Hatchway gets controller_.url() in its environment below, so the controller is started
    // first.
    controller_.Start();

    // The process id and the test's name keep tests and parallel runs apart. A folder left under
    // the same name is removed, since hatchway could pick up its old configuration or labs.
    tmp_ = std::filesystem::temp_directory_path() /
           ("hatchway-ui-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_);
    config_file_ = tmp_ / "config.yaml";
    labs_file_ = tmp_ / "labs.yaml";
    // The interface, then two serial lines and two screens of the lab that gets started.
    ui_port_ = FreePortRun(5);
    ASSERT_NE(ui_port_, 0);
    // Five ports in a row are split up: with the interface on 20000, the serial lines get 20001
    // and 20002 and the screens 20003 and 20004.
    console_port_ = static_cast<std::uint16_t>(ui_port_ + 1);
    vnc_port_ = static_cast<std::uint16_t>(ui_port_ + 3);
    auto d = DaemonProcess::Start({
        .binary = HATCHWAY_BIN,
        .args = {"-config", config_file_.string(), "-labs", labs_file_.string(), "-listen", "127.0.0.1",
                 "-port", std::to_string(ui_port_), "ui"},
        .env = {{"RIVEDUDA_CONTROLLER", controller_.url()},
                {"RIVEDUDA_USERNAME", "tester"},
                {"RIVEDUDA_PASSWORD", "pw-of-tester"},
                {"RIVEDUDA_CONSOLE_START_PORT", std::to_string(console_port_)},
                {"RIVEDUDA_VNC_START_PORT", std::to_string(vnc_port_)}},
        .wait_port = -1,
    });
    ASSERT_TRUE(d) << d.error;
    // From here on TearDown stops the process, also when a later ASSERT ends SetUp early.
    ui_ = std::move(d.process);
    origin_ = "http://127.0.0.1:" + std::to_string(ui_port_);
    // The user opens the address the program prints, key and all.
    const std::string mark = "Serving UI/API on ";
    // Output is polled up to 400 times, 25 ms apart, about ten seconds. The address is taken once
    // the text behind it has arrived too, so a line printed halfway does not yield a cut-off key.
    for (int i = 0; i < 400 && url_.empty(); ++i) {
      const std::string out = ui_->stdout_text();
      const auto at = out.find(mark);
      const auto end = at == std::string::npos ? at : out.find(", Ctrl-C to stop.", at);
      if (end != std::string::npos)
        url_ = out.substr(at + mark.size(), end - at - mark.size());
      else
        std::this_thread::sleep_for(25ms);
    }
    // rfind at position 0 is a starts-with test. A timeout leaves url_ empty and fails here as
    // well, with the program's output in the message.
    ASSERT_EQ(url_.rfind(origin_ + "/?key=", 0), 0u) << url_ << Diagnostics();
    // Entries from before this point must not count in the test that expects an empty console.
    b_->ClearConsole();
  }

  void TearDown() override {
    // The process is stopped before its folder goes, so it cannot write there afterwards. ui_ is
    // null when SetUp ended before the start.
    if (ui_) ui_->Stop();
    if (!tmp_.empty()) {
      std::error_code ec;
      // The error_code overload reports a failed removal without throwing out of TearDown.
      std::filesystem::remove_all(tmp_, ec);
    }
  }

  std::string Diagnostics() {
    // Assertions evaluate what is streamed into them on failure, so these texts are not gathered
    // in a passing check.
    std::string out = "\n-- hatchway stdout:\n" + (ui_ ? ui_->stdout_text() : "") +
                      "\n-- hatchway stderr:\n" + (ui_ ? ui_->stderr_text() : "") + "\n-- page console:\n";
    for (const auto& e : b_->Console()) out += e.type + ": " + e.text + "\n";
    return out + "-- last: " + b_->last_error();
  }

  // Loads the interface afresh on one of its pages and waits until its first data came in.
  void Open(const std::string& hash) {
    // Going to an address that differs just behind the # does not reload a page. The blank page in
    // between forces a real load; otherwise the ready mark of the previous one could satisfy the
    // wait at once.
    ASSERT_TRUE(b_->Navigate("about:blank")) << b_->last_error();
    ASSERT_TRUE(b_->Navigate(url_ + hash)) << b_->last_error() << Diagnostics();
    ASSERT_TRUE(b_->WaitFor("document.body.dataset.ready === 'true'")) << Diagnostics();
  }

  json Js(const std::string& expression) {
    // A script error is recorded as a test failure, but the value is still returned and the test
    // goes on.
    auto r = b_->Evaluate(expression);
    EXPECT_TRUE(r.ok()) << expression << ": " << r.error;
    return r.value;
  }
  std::string Text(const std::string& selector) {
    // The empty object stands in for a missing element: its textContent is undefined rather than a
    // script error, and the comparison then shows the placeholder with the selector, such as <no
    // #lab-title>.
    json v = Js("(document.querySelector(" + Q(selector) + ") || {}).textContent");
    return v.is_string() ? v.get<std::string>() : "<no " + selector + ">";
  }
  json Texts(const std::string& selector) {
    // Texts come in document order, which the sorting checks rely on. No match gives an empty
    // array.
    return Js("Array.from(document.querySelectorAll(" + Q(selector) + "), (e) => e.textContent)");
  }
  void Click(const std::string& selector) {
    // click() runs the page's handlers before it returns, so what they change directly can be
    // checked on the next line; what depends on an API reply needs Wait or Settle. A missing
    // element is a fatal failure that leaves this helper, not the calling test.
    ASSERT_EQ(Js("(() => { const e = document.querySelector(" + Q(selector) +
                 "); if (!e) return false; e.click(); return true; })()"),
              true)
        << "no " << selector;
  }
  void SetValue(const std::string& selector, const std::string& value) {
    // Setting value from a script fires no event, so the change event is sent by hand, bubbling as
    // a real one does, to make the page check and store the value.
    ASSERT_EQ(Js("(() => { const e = document.querySelector(" + Q(selector) + "); if (!e) return false; e.value = " +
                 Q(value) + "; e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"),
              true)
        << "no " << selector;
  }
  void Wait(const std::string& expression) { ASSERT_TRUE(b_->WaitFor(expression)) << Diagnostics(); }
  // Until the page has no API call in flight (it marks the body while one runs).
  void Settle() { Wait("!document.body.classList.contains('busy')"); }
  // What the API says now, read from the interface's own origin with the key of its address.
  json Api(const std::string& path) {
    // The key is taken from the current page's address, so the page opened from url_ must be
    // showing. The expression gives a promise whose result becomes the value; a reply that is not
    // JSON comes back as its text.
    return Js("fetch(" + Q(path) +
              ", {headers: {'X-Hatchway-Key': new URLSearchParams(location.search).get('key')}})"
              ".then((r) => r.text())"
              ".then((t) => { try { return JSON.parse(t); } catch (e) { return t; } })");
  }
  std::string Notices() { return Text("#notices"); }

  void RefreshFromController() {
    Click("#labs-refresh");
    // Three is the number of labs in the scene. Callers use this while the list is still empty, so
    // the third row shows that the controller's data has arrived.
    Wait("document.querySelectorAll('#labs-body tr').length === 3");
  }

  // Borrowed from the suite and not freed here; null until SetUp has passed its skip check.
  Browser* b_ = nullptr;
  FakeHttpServer controller_;
  std::unique_ptr<DaemonProcess> ui_;
  std::filesystem::path tmp_, config_file_, labs_file_;
  // Scheme, host and port without a final slash or key, in the form the request log uses.
  std::string origin_;
  std::string url_;  // what the program printed for the user to open
  std::uint16_t ui_port_ = 0, console_port_ = 0, vnc_port_ = 0;
};

// The steps build on each other: lab on, one device off and on again, its port changed, lab off.
// Moving one changes what the later checks find.
TEST_F(HatchwayUiPages, LabAndDeviceSwitchesOpenAndCloseListeners) {
  Open("#/labs");
  EXPECT_EQ(Text("#page-labs h1"), "Labs");
  // The labs file named on the command line does not exist yet, so nothing is listed before the
  // first refresh.
  EXPECT_EQ(Js("document.querySelectorAll('#labs-body tr').length"), 0);
  RefreshFromController();
  EXPECT_EQ(Texts("#labs-body .lab-title"), json({kHostileTitle, "alpha", "paged"}));
  // Loading is offered while no lab is on; further down the same button is disabled once lab-a
  // runs.
  EXPECT_EQ(Js("document.getElementById('labs-load').disabled"), false);

  // Descending order, and the search field narrows the list.
  Click("#labs-sort-title");
  EXPECT_EQ(Texts("#labs-body .lab-title"), json({"paged", "alpha", kHostileTitle}));
  // The filter is driven by the input event, as when a user types; SetValue sends change instead.
  ASSERT_EQ(Js("(() => { const s = document.getElementById('lab-search'); s.value = 'alp';"
               " s.dispatchEvent(new Event('input')); return true; })()"),
            true);
  EXPECT_EQ(Texts("#labs-body .lab-title"), json({"alpha"}));

  // Checked before the click, so that the open ports below can be put down to the switch.
  EXPECT_FALSE(Connects(console_port_));
  Click("tr[data-lab-id='lab-a'] .switch-input");
  // Both nodes' serial lines and screens, numbered by label from the start ports.
  for (std::uint16_t port : {console_port_, std::uint16_t(console_port_ + 1), vnc_port_, std::uint16_t(vnc_port_ + 1)})
    EXPECT_TRUE(EventuallyConnects(port, true)) << port << Diagnostics();
  // An open port does not mean that the page has its reply yet, so the switch and the button are
  // waited for separately.
  Wait("document.querySelector(\"tr[data-lab-id='lab-a'] .switch-input\").checked && "
       "document.getElementById('labs-load').disabled");
  EXPECT_EQ(Text("tr[data-lab-id='lab-a'] .switch-text"), "On");
  // The switch sits in a row whose own click opens the details, so its click must not act on the
  // row as well.
  EXPECT_EQ(Js("location.hash"), "#/labs") << "the switch opened the lab";

  // The row opens the lab's details: nodes by label, a tag per device.
  Click("tr[data-lab-id='lab-a'] .lab-title");
  Wait("document.body.dataset.page === 'lab'");
  EXPECT_EQ(Text("#lab-title"), "alpha");
  EXPECT_EQ(Texts("#nodes-body .node-label"), json({"r1", "r2"}));
  EXPECT_EQ(Texts("tr[data-node-id='n-r1'] .device-name"), json({"serial0", "vnc"}));
  const std::string serial = "tr[data-node-id='n-r1'][data-device='serial0'] ";
  const std::string tag = serial + ".status-tag";
  EXPECT_EQ(Js("document.querySelector(" + Q(tag) + ").className"), "status-tag status-running");
  EXPECT_EQ(Js("document.querySelector(" + Q(tag) + ").title"), "TCP/" + std::to_string(console_port_));
  const std::string telnet = "telnet://127.0.0.1:" + std::to_string(console_port_);
  // Looking for an a element checks that the address of a running device is a link. Without one
  // the href is missing and the comparison fails.
  EXPECT_EQ(Js("(document.querySelector(" + Q(serial + "a.device-address") + ") || {}).href"), telnet);
  EXPECT_EQ(Text("tr[data-node-id='n-r1'][data-device='vnc'] .device-address"),
            "vnc://127.0.0.1:" + std::to_string(vnc_port_));
  EXPECT_EQ(Text("#page-info"), "Page 1 of 1");

  // The device switch stops and starts that one device.
  Click(serial + ".switch-input");
  Wait("document.querySelector(" + Q(tag) + ").classList.contains('status-stopped')");
  // The tag can change before the socket is closed, so the port is polled. The screen of the same
  // node was not touched, so one probe is enough for it.
  EXPECT_TRUE(EventuallyConnects(console_port_, false)) << Diagnostics();
  EXPECT_TRUE(Connects(vnc_port_));
  EXPECT_EQ(Text(serial + ".switch-text"), "Off");
  EXPECT_EQ(Js("document.querySelector(" + Q(serial + "a.device-address") + ") === null"), true)
      << "a stopped device's address is no link";

  Click(serial + ".switch-input");
  Wait("document.querySelector(" + Q(tag) + ").classList.contains('status-running')");
  EXPECT_TRUE(EventuallyConnects(console_port_, true)) << Diagnostics();
  EXPECT_EQ(Text(serial + ".switch-text"), "On");

  // Port field checks, then a valid change reaches the lab map.
  const std::string port = serial + ".port-input";
  // The two messages tell the cases apart: 80 is a number outside the range, the empty text is no
  // number at all.
  SetValue(port, "80");
  EXPECT_EQ(Text(serial + ".field-error"), "Port should be between 1024 and 32768");
  SetValue(port, "");
  EXPECT_EQ(Text(serial + ".field-error"), "Please enter a valid port number");
  const std::uint16_t moved = FreePortRun(1);
  SetValue(port, std::to_string(moved));
  // The mark left by the two bad values has to go once a good one is entered.
  EXPECT_EQ(Js("document.querySelector(" + Q(port) + ").classList.contains('invalid')"), false);
  // The new port goes to the API in the background; without this wait the list could be read
  // before it is stored.
  Settle();
  json labs = Api("/api/list");
  EXPECT_EQ(labs["lab-a"]["nodes"]["n-r1"]["devices"][0]["listen_port"], moved) << labs.dump();
  EXPECT_EQ(labs["lab-a"]["enabled"], true);

  // Back on the labs page the lab switch stops everything.
  Click("#lab-back");
  Wait("document.body.dataset.page === 'labs'");
  Click("tr[data-lab-id='lab-a'] .switch-input");
  for (std::uint16_t port : {console_port_, std::uint16_t(console_port_ + 1), vnc_port_, std::uint16_t(vnc_port_ + 1)})
    EXPECT_TRUE(EventuallyConnects(port, false)) << port << Diagnostics();
  Wait("!document.querySelector(\"tr[data-lab-id='lab-a'] .switch-input\").checked && "
       "!document.getElementById('labs-load').disabled");
  EXPECT_EQ(Api("/api/list")["lab-a"]["enabled"], false);
}

// The address without its key opens nothing: the page is refused and asks the API nothing,
// while the printed address opens it, also a second time.
TEST_F(HatchwayUiPages, OnlyThePrintedAddressOpensThePage) {
  // The log keeps growing, so its length here separates the requests of the visit below from those
  // of SetUp.
  const std::string before = ui_->stdout_text();
  ASSERT_TRUE(b_->Navigate(origin_ + "/#/labs")) << b_->last_error();
  Wait("document.body.textContent.includes('needs the key')");
  // The refusal is a page of its own, not the interface with a message on top.
  EXPECT_EQ(Js("document.getElementById('labs-body') === null"), true);
  const std::string log = ui_->stdout_text().substr(before.size());
  EXPECT_EQ(RequestLines(log, "GET " + origin_ + "/ ", " - 403 "), 1u) << log;
  // With the interface not loaded there is no script to call the API, so no such request may be
  // logged.
  EXPECT_EQ(log.find("/api/"), std::string::npos) << log;

  Open("#/labs");
  RefreshFromController();
  Open("#/labs");
  // No refresh follows this second load, so the three rows come from the list hatchway holds, not
  // from anything kept in the page.
  EXPECT_EQ(Js("document.querySelectorAll('#labs-body tr').length"), 3);
}

TEST_F(HatchwayUiPages, LabDetailsComeInPages) {
  Open("#/labs");
  RefreshFromController();
  Click("tr[data-lab-id='lab-p'] .lab-title");
  Wait("document.body.dataset.page === 'lab'");
  EXPECT_EQ(Js("document.getElementById('page-size').value"), "25");
  // Twelve nodes fit on one page at the initial size of 25.
  EXPECT_EQ(Js("document.querySelectorAll('#nodes-body .node-label').length"), 12);
  EXPECT_EQ(Text("#page-info"), "Page 1 of 1");

  SetValue("#page-size", "10");
  json labels = Texts("#nodes-body .node-label");
  // This has to be an ASSERT, because front() and back() need a non-empty array. Ten per page
  // splits twelve nodes into 10 and 2, hence two pages.
  ASSERT_EQ(labels.size(), 10u) << labels.dump();
  EXPECT_EQ(labels.front(), "node-01");
  EXPECT_EQ(labels.back(), "node-10");
  EXPECT_EQ(Text("#page-info"), "Page 1 of 2");
  EXPECT_EQ(Js("document.getElementById('page-prev').disabled"), true);
  Click("#page-next");
  EXPECT_EQ(Texts("#nodes-body .node-label"), json({"node-11", "node-12"}));
  EXPECT_EQ(Text("#page-info"), "Page 2 of 2");
  EXPECT_EQ(Js("document.getElementById('page-next').disabled"), true);
  // The size changes while page 2 is showing. All twelve nodes now belong to page 1, so staying on
  // page 2 would show none.
  SetValue("#page-size", "50");
  EXPECT_EQ(Js("document.querySelectorAll('#nodes-body .node-label').length"), 12);

  // Devices of a node that does not run are stopped and their address is plain text.
  EXPECT_EQ(Js("Array.from(document.querySelectorAll('#nodes-body .status-tag'), (t) => t.className)"
               ".every((c) => c === 'status-tag status-stopped')"),
            true);
  EXPECT_EQ(Js("document.querySelectorAll('#nodes-body a').length"), 0);

  // With the lab off a device switch only changes the lab map: nothing starts.
  const std::string first = "tr[data-node-id='n-p01'][data-device='serial0'] ";
  // The device is enabled in the lab map to begin with: this click turns it off and the one
  // further down turns it on again.
  Click(first + ".switch-input");
  Wait("document.querySelector(" + Q(first + ".switch-text") + ").textContent === 'Off'");
  Settle();
  json labs = Api("/api/list");
  EXPECT_EQ(labs["lab-p"]["nodes"]["n-p01"]["devices"][0]["enabled"], false) << labs.dump();
  EXPECT_EQ(labs["lab-p"]["enabled"], false);
  Click(first + ".switch-input");
  Settle();
  // Enabled in the map is not the same as running: the device is on again, yet stays stopped
  // because its lab is off.
  EXPECT_EQ(Js("document.querySelector(" + Q(first + ".status-tag") + ").className"), "status-tag status-stopped");
  EXPECT_FALSE(Connects(console_port_));
  EXPECT_EQ(Api("/api/list")["lab-p"]["nodes"]["n-p01"]["devices"][0]["enabled"], true);
}

TEST_F(HatchwayUiPages, SaveAndLoadTheLabsFile) {
  Open("#/labs");
  RefreshFromController();
  Click("#labs-save");
  const std::string name = labs_file_.string();
  // The notice is waited for before the file is read, as it tells that the save is done.
  Wait("document.getElementById('notices').textContent.includes(" + Q("Saved labs to " + name) + ")");
  EXPECT_NE(Slurp(labs_file_).find("alpha"), std::string::npos);

  // No lab was switched on in this test, so the load button is available.
  Click("#labs-load");
  Wait("document.getElementById('notices').textContent.includes(" + Q("Loaded labs from " + name) + ")");
  EXPECT_EQ(Js("document.querySelectorAll('#labs-body tr').length"), 3);

  // A file that does not decode: the failure notice with the API's error, the list unchanged.
  {
    // The bracket is left open, so the text is not valid YAML. The enclosing block closes the
    // stream, which puts the text on disk before the click below.
    std::ofstream out(labs_file_);
    out << "lab-a: [not, a, lab\n";
  }
  Click("#labs-load");
  // Earlier notices may still be on the page. This text cannot match the success notice, which
  // begins with "Loaded" and lacks "failed".
  Wait("document.getElementById('notices').textContent.includes(" + Q("Load labs from " + name + " failed") + ")");
  EXPECT_NE(Notices().find("Can't load labs"), std::string::npos) << Notices();
  EXPECT_EQ(Js("document.querySelectorAll('#labs-body tr').length"), 3);

  // A labs file that cannot be written (a folder holds its name): the failure notice with the
  // API's error, never "Saved labs to".
  std::filesystem::remove(labs_file_);
  // The file has to be removed first, since a folder cannot be created over it. A folder in the
  // way also stops a save run as root, which a read-only file would not.
  std::filesystem::create_directory(labs_file_);
  Click("#labs-save");
  Wait("document.getElementById('notices').textContent.includes(" + Q("Save labs to " + name + " failed") + ")");
  EXPECT_NE(Notices().find("Can't save labs"), std::string::npos) << Notices();
}

TEST_F(HatchwayUiPages, ConfigurationFormChecksAndSaves) {
  Open("#/config");
  // The fields are filled from an API reply; without this wait they could be read while still
  // empty.
  Wait("document.getElementById('cfg-controller').value !== ''");
  EXPECT_EQ(Texts("#config-form label"),
            json({"Controller address", "Verify TLS certificate", "Populate all nodes", "Username", "Password",
                  "Console Start Port", "VNC Start Port", "Listen Address", "UI Server Port", "Labs Filename"}));
  EXPECT_EQ(Texts("#config-form .hint"),
            json({"When enabled, fetches all available nodes from controller. Otherwise only 'started' nodes will "
                  "be included.",
                  "Changing the UI Server port requires a restart of the hatchway UI server to become effective."}));
  EXPECT_EQ(Js("document.getElementById('cfg-controller').value"), controller_.url());
  EXPECT_EQ(Js("document.getElementById('cfg-username').value"), "tester");
  // A password is set through the environment, but the page does not show it, and the API reply
  // below leaves it out.
  EXPECT_EQ(Js("document.getElementById('cfg-password').value"), "");
  EXPECT_EQ(Js("document.getElementById('cfg-verify_tls').checked"), true);
  const json before = Api("/api/config");
  ASSERT_TRUE(before.is_object()) << before.dump();
  EXPECT_FALSE(before.contains("password")) << before.dump();

  // Bad values are marked, nothing is posted.
  struct Bad {
    // field is the part of the input's id after "cfg-". An empty message means that the mark on
    // the field is checked and no text.
    std::string field, value, message;
  };
  // 1023 and 32769 lie one outside each end of the accepted range. The two blanks for the
  // controller have to count as empty.
  const std::vector<Bad> bad = {
      {"console_start_port", "1023", "Port should be between 1024 and 32768"},
      {"vnc_start_port", "32769", "Port should be between 1024 and 32768"},
      {"ui_server_port", "", "Port should be between 1024 and 32768"},
      {"username", "", ""},
      {"controller", "  ", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.field);
    // Old notices are removed first; otherwise the one from the previous case would satisfy the
    // wait below before this case is checked.
    Js("document.querySelectorAll('#notices .notice').forEach((n) => n.remove())");
    const std::string input = "#cfg-" + c.field;
    SetValue(input, c.value);
    Click("#config-save");
    Wait("document.getElementById('notices').textContent.includes('Please correct the hightlighted fields!')");
    EXPECT_EQ(Js("document.querySelector(" + Q(input) + ").classList.contains('invalid')"), true);
    if (!c.message.empty()) {
      EXPECT_EQ(Js("document.querySelector(" + Q(input) + ").parentElement.querySelector('.field-error').textContent"),
                c.message);
    }
    // The reset restores the good value, so each case has one bad field and the next starts
    // without marks.
    Click("#config-reset");
    EXPECT_EQ(Js("document.querySelectorAll('#config-form .invalid').length"), 0);
  }
  // Still equal to the copy taken before the loop, so none of the bad values reached the API.
  EXPECT_EQ(Api("/api/config"), before);

  // Reset brings back what the API holds.
  SetValue("#cfg-username", "someone-else");
  Click("#config-reset");
  EXPECT_EQ(Js("document.getElementById('cfg-username').value"), "tester");

  // A valid form is saved; the password, typed here, goes to the API but never to the file.
  SetValue("#cfg-console_start_port", "9100");
  SetValue("#cfg-lab_config_name", (tmp_ / "other-labs.yaml").string());
  SetValue("#cfg-password", "typed-secret");
  // A click flips the box, here to on, which the API reply confirms below.
  Click("#cfg-populate_all");
  Click("#config-save");
  Wait("document.getElementById('notices').textContent.includes('Configuration saved!')");
  const json after = Api("/api/config");
  EXPECT_EQ(after["console_start_port"], 9100) << after.dump();
  EXPECT_EQ(after["populate_all"], true);
  EXPECT_EQ(after["lab_config_name"], (tmp_ / "other-labs.yaml").string());
  EXPECT_EQ(after["username"], "tester");
  EXPECT_FALSE(after.contains("password"));
  // The typed password is cleared from the form after the save.
  EXPECT_EQ(Js("document.getElementById('cfg-password').value"), "");
  const std::string file = Slurp(config_file_);
  EXPECT_NE(file.find("9100"), std::string::npos) << file;
  EXPECT_EQ(file.find("typed-secret"), std::string::npos) << file;
  // The password from the environment must not be written along with the rest of the configuration
  // either.
  EXPECT_EQ(file.find("pw-of-tester"), std::string::npos) << file;
}

TEST_F(HatchwayUiPages, AboutPageShowsBothVersions) {
  // The script in SetUp answers the first version request with 2.9.0-test and the second with a
  // 502. This load has to use up the first answer and the next Open the second.
  Open("#/about");
  EXPECT_EQ(Text("#page-about h1"), "About hatchway");
  // The program is hatchway everywhere the page names it.
  EXPECT_EQ(Js("document.title"), "hatchway");
  EXPECT_EQ(Js("document.body.textContent.includes('Riveduda')"), false);
  Wait("document.getElementById('controller-version').textContent === '2.9.0-test'");
  const std::string about = Text("#page-about");
  EXPECT_NE(about.find("Remote controller version: 2.9.0-test"), std::string::npos) << about;
  EXPECT_NE(about.find("Local hatchway version:"), std::string::npos) << about;
  const std::string local = Text("#local-version");
  // A search rather than a comparison, as the element may hold more than the bare version.
  EXPECT_NE(local.find(std::string(pkg::riveduda::kToolVersion)), std::string::npos) << local;

  // With the controller failing the page keeps "unknown" and shows the API's error.
  Open("#/about");
  Wait("document.getElementById('notices').textContent.includes('Connectivity error (109)')");
  EXPECT_NE(Notices().find("controller unreachable"), std::string::npos) << Notices();
  EXPECT_EQ(Text("#controller-version"), "unknown");
  // The local version reads unknown here as well, although hatchway itself is running.
  EXPECT_EQ(Text("#local-version"), "unknown");

  // No reply at all.
  ui_->Stop();
  // The page is already loaded, so its links still work with hatchway gone and just its requests
  // fail. RefreshFromController is not used because it would wait for three rows that cannot come.
  Click("#nav-labs");
  Click("#labs-refresh");
  Wait("document.getElementById('notices').textContent.includes('API error')");
}

TEST_F(HatchwayUiPages, TitlesFromTheControllerStayText) {
  Open("#/labs");
  RefreshFromController();
  // Parsed as HTML the title would leave no text here, so an equal text shows that it was not.
  EXPECT_EQ(Text("tr[data-lab-id='lab-h'] .lab-title"), kHostileTitle);
  Click("tr[data-lab-id='lab-h'] .lab-title");
  Wait("document.body.dataset.page === 'lab'");
  // The details page puts the title in a second place, which has to treat it as text too.
  EXPECT_EQ(Text("#lab-title"), kHostileTitle);
  // Give a load of "x" and its error handler every chance to happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Js("document.querySelectorAll('img').length"), 1) << "only the page's own icon";
  EXPECT_EQ(Js("typeof window.pwned"), "undefined");
  const auto console = b_->Console();
  std::string all;
  for (const auto& e : console) all += e.type + ": " + e.text + "\n";
  // An empty console rules out the title's own log line and any script error on the way.
  EXPECT_TRUE(console.empty()) << all;
}

// Another page the user visits, on another loopback port, tries the requests a browser lets
// any site send: a text/plain JSON body, a form post and an image.
TEST_F(HatchwayUiPages, OtherSitesChangeNothing) {
  Open("#/labs");
  RefreshFromController();
  Click("tr[data-lab-id='lab-a'] .switch-input");
  // A running lab gives the requests below something to change: a load, a save or a refresh that
  // got through could show up in the lists or the port.
  ASSERT_TRUE(EventuallyConnects(console_port_, true)) << Diagnostics();
  Wait("document.querySelector(\"tr[data-lab-id='lab-a'] .switch-input\").checked");
  const json config_before = Api("/api/config");
  const json labs_before = Api("/api/list");
  // Both counts are taken after the test's own refresh, so a later rise comes from what the other
  // page sent.
  const std::size_t fetches_before = controller_.Count("GET", "/api/v0/labs");
  const std::size_t logins_before = controller_.Count("POST", "/api/v0/authenticate");

  // Had one of the posts been accepted, the configuration would hold this controller and user.
  const json evil = {{"controller", "http://127.0.0.1:9"}, {"username", "mallory"}};
  // Another port makes another origin, so the browser treats its requests to hatchway as coming
  // from a different site.
  FakeHttpServer other;
  // A text/plain form sends name=value, so the JSON is split around the equals sign. The name is
  // the object without its closing brace plus ,"x":" and the value is "} which together give
  // {...,"x":"="}, a valid JSON body.
  other.On("GET", "/", {.status = 200, .body = R"(<!DOCTYPE html><html><head><script src="/try.js" defer></script>
</head><body><iframe name="sink"></iframe><form id="f" method="POST" enctype="text/plain" target="sink"
action=")" + origin_ + R"(/api/config"><input name=')" + evil.dump().substr(0, evil.dump().size() - 1) +
                                                           R"(,"x":"' value='"}'></form></body></html>)",
                        .headers = {{"Content-Type", "text/html"}}});
  // The script is deferred, so the iframe and the form exist when it runs, and the load listener
  // is attached before the form is submitted. The results are stored on the body once all five
  // attempts have ended, in the order of the list.
  other.On("GET", "/try.js", {.status = 200, .body = R"(
const ui = )" + Q(origin_) + R"(;
const body = )" + Q(evil.dump()) + R"(;
const settle = (p) => p.then(() => 'sent', (e) => 'refused: ' + e);
const image = new Promise((done) => {
  const img = new Image();
  img.onload = () => done('image loaded');
  img.onerror = () => done('image failed');
  img.src = ui + '/api/refresh';
});
const form = new Promise((done) => {
  document.querySelector('iframe').addEventListener('load', () => done('form answered'), {once: true});
  document.getElementById('f').submit();
});
Promise.all([
  settle(fetch(ui + '/api/config', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body})),
  settle(fetch(ui + '/api/list?save', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: '{}'})),
  settle(fetch(ui + '/api/list?load', {mode: 'no-cors'})),
  image, form,
]).then((r) => { document.body.dataset.done = JSON.stringify(r); });
)", .headers = {{"Content-Type", "text/javascript"}}});
  other.Start();

  const std::string before_log = ui_->stdout_text();
  ASSERT_TRUE(b_->Navigate(other.url() + "/")) << b_->last_error();
  ASSERT_TRUE(b_->WaitFor("document.body.dataset.done !== undefined")) << Diagnostics();
  // A no-cors fetch resolves even when the server refuses it, and the page cannot read the status,
  // so "sent" says no more than that the request went out. The refusals have to be read from
  // hatchway's log.
  EXPECT_EQ(json::parse(Js("document.body.dataset.done").get<std::string>()),
            json({"sent", "sent", "sent", "image failed", "form answered"}));
  // Every attempt reached hatchway and was refused there.
  const std::string log = ui_->stdout_text().substr(before_log.size());
  const std::string host = origin_;
  struct Refused {
    // The request as it stands in the log, with the space behind it that keeps a longer path from
    // matching.
    std::string request;
    std::size_t times;
  };
  // The configuration post is expected twice, once from fetch and once from the form; the refresh
  // is the image's request.
  for (const auto& r : std::vector<Refused>{{"POST " + host + "/api/config ", 2},
                                            {"POST " + host + "/api/list?save ", 1},
                                            {"GET " + host + "/api/list?load ", 1},
                                            {"GET " + host + "/api/refresh ", 1}}) {
    EXPECT_EQ(RequestLines(log, r.request, " - 403 "), r.times) << r.request << "\n" << log;
  }

  // Api needs the key from the page's address, so the interface has to be open again before
  // anything is compared.
  Open("#/labs");
  EXPECT_EQ(Api("/api/config"), config_before);
  EXPECT_EQ(Api("/api/list"), labs_before);
  // The listener opened before the visit still accepts, so the lab was not stopped by it.
  EXPECT_TRUE(Connects(console_port_));
  EXPECT_EQ(controller_.Count("GET", "/api/v0/labs"), fetches_before) << "a refresh ran";
  EXPECT_EQ(controller_.Count("POST", "/api/v0/authenticate"), logins_before);
}

}  // namespace
