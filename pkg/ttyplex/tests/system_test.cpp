// ttyplex against a private libvirt daemon with real guests (qemu, TCG): the boot-sector guest
// of tests/support/private_libvirtd_guest on its first serial line.
//
// Each test process re-runs itself inside tests/support/private_libvirtd, so libvirt's URIs
// reach a daemon of its own mount namespace and nothing of the host is touched.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "tests/support/child_program.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using test::kLxc;
using test::kQemu;
using test::waitUntil;

int count(const kit::log::Capture& cap, std::string_view text) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.text.find(text) != std::string::npos;
  return n;
}

void runScript(const char* env) {
  const char* path = std::getenv(env);
  ASSERT_NE(path, nullptr) << env << " unset: not inside the private daemon's namespace";
  ASSERT_EQ(std::system(path), 0) << path;
}

// The test's own connection, for defining and driving guests.
class Guests {
 public:
  Guests() { open(); }
  ~Guests() {
    for (const auto& name : names_) {
      if (virDomainPtr d = virDomainLookupByName(conn(), name.c_str())) {
        virDomainDestroy(d);
        virDomainUndefine(d);
        virDomainFree(d);
      }
    }
    if (conn_) virConnectClose(conn_);
  }
  // The daemon restarted: the old connection is gone.
  void open() {
    if (conn_) virConnectClose(conn_);
    conn_ = virConnectOpen("qemu:///system");
    if (!conn_) ADD_FAILURE() << "open qemu:///system: " << virGetLastErrorMessage();
  }
  virConnectPtr conn() { return conn_; }

  // Defines the boot-sector guest under `name` and starts it paused.
  void startPaused(const std::string& name, bool graphics = true) {
    const std::string disk = "/var/lib/libvirt/images/" + name + ".img";
    std::filesystem::copy_file(ORVEK_BOOT_SECTOR, disk,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string xml = fmt::format(R"(<domain type='qemu'>
  <name>{0}</name>
  <memory unit='MiB'>16</memory>
  <vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='raw'/><source file='{1}'/><target dev='hda' bus='ide'/>
    </disk>
    <serial type='pty'><target port='0'/></serial>
    <console type='pty'><target type='serial' port='0'/></console>
    {2}
    <memballoon model='none'/>
  </devices>
</domain>)",
                                        name, disk, graphics ? "<graphics type='vnc' port='-1' listen='127.0.0.1'/>" : "");
    virDomainPtr d = virDomainDefineXML(conn(), xml.c_str());
    ASSERT_NE(d, nullptr) << virGetLastErrorMessage();
    names_.push_back(name);
    // A loaded machine now and then misses qemu's start-up deadline; try a few times.
    int rc = -1;
    std::string error;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
      rc = virDomainCreateWithFlags(d, VIR_DOMAIN_START_PAUSED);
      if (rc != 0) error = virGetLastErrorMessage();
    }
    virDomainFree(d);
    ASSERT_EQ(rc, 0) << error;
  }
  void act(const std::string& name, int (*fn)(virDomainPtr)) {
    virDomainPtr d = virDomainLookupByName(conn(), name.c_str());
    ASSERT_NE(d, nullptr) << virGetLastErrorMessage();
    const int rc = fn(d);
    const std::string error = rc != 0 ? virGetLastErrorMessage() : "";
    virDomainFree(d);
    ASSERT_EQ(rc, 0) << error;
  }
  void resume(const std::string& name) { act(name, &virDomainResume); }
  void suspend(const std::string& name) { act(name, &virDomainSuspend); }
  void destroy(const std::string& name) { act(name, &virDomainDestroy); }
  void start(const std::string& name) { act(name, &virDomainCreate); }

 private:
  virConnectPtr conn_ = nullptr;
  std::vector<std::string> names_;
};

// The real service with both connections open and the event loop running.
class SystemService {
 public:
  SystemService() {
    writeDefaults();
    TtyplexDeps deps;
    deps.libvirt = NewRealLibvirtApi();
    t = Ttyplex::NewTtyplex(dir.file("config.yml"), "", "", std::move(deps));
    t->config.MuxServer.LogDir = dir.path();
    loopEnd = t->startLibvirtEventloop();
  }
  void connectBoth() {
    ASSERT_TRUE(t->initLibvirtConn(kQemu));
    ASSERT_TRUE(t->initLibvirtConn(kLxc));
  }
  // Console output of `key` until it holds `want` or the time runs out.
  std::string waitFor(const kit::Uuid& key, const std::string& want,
                      std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (auto d = t->globalUpstream().TryPop()) {
        if (d->id == key) seen += d->message;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return seen;
  }
  Error input(const kit::Uuid& key, const std::string& bytes) {
    auto f = boost::asio::co_spawn(t->io(), t->writeToConsole(key, bytes),
                                   boost::asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) return Error{"input timed out"};
    return f.get();
  }
  bool connected(const SocketMux& rec) {
    std::lock_guard lk(rec.mu);
    return rec.server != nullptr;
  }
  int reconnects(const SocketMux& rec) { return test::reconnects(rec); }

  test::TempDir dir;
  std::unique_ptr<Ttyplex> t;
  std::shared_ptr<EndSignal> loopEnd;
  std::string seen;

 private:
  void writeDefaults() { test::writeFile(dir.file("config.yml"), ""); }
};

struct Console {
  kit::Uuid node = kit::Uuid::NewV4();
  kit::Uuid key = kit::Uuid::NewV4();
  std::string name() const { return node.String(); }
};

// Registers a guest's console and brings the guest up: it starts paused, so the started event
// connects the console before the guest prints anything, then runs until it reports "ready".
void startGuestConsole(SystemService& s, Guests& g, const Console& c,
                       std::shared_ptr<SocketMux>& rec) {
  s.connectBoth();
  rec = s.t->registerConsole(MuxDriver::kKVM, 0, c.node, c.key);
  g.startPaused(c.name());
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }, 10s));
  g.resume(c.name());
  ASSERT_NE(s.waitFor(c.key, "ready").find("ready"), std::string::npos);
}

TEST(PrivateLibvirtd, ConsoleOfARunningGuestCarriesOutputToQueueAndLogAndEchoesInput) {
  SystemService s;
  Guests g;
  Console c;
  s.connectBoth();
  auto rec = s.t->registerConsole(MuxDriver::kKVM, 0, c.node, c.key);
  g.startPaused(c.name());  // the started event connects the console before the guest runs
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }, 10s));
  g.resume(c.name());
  EXPECT_NE(s.waitFor(c.key, "ready\r\n").find("ready\r\n"), std::string::npos) << s.seen;

  ASSERT_FALSE(s.input(c.key, "echo me").has_value());
  EXPECT_NE(s.waitFor(c.key, "echo me").find("echo me"), std::string::npos) << s.seen;

  const std::string log = s.dir.file(c.key.String());
  ASSERT_TRUE(waitUntil([&] { return test::readFile(log).find("echo me") != std::string::npos; }));
  const std::string text = test::readFile(log);
  // A stamp opens the new file; the next line gets its own.
  EXPECT_EQ(text.rfind("|", 11), 11u) << text;
  EXPECT_EQ(text.substr(12, 7), "ready\r\n") << text;
  EXPECT_EQ(text[19], '|') << text;
  EXPECT_EQ(text.substr(31), "echo me") << text;
}

TEST(PrivateLibvirtd, DestroyAndStartReconnectsWhileSuspendAndResumeKeepTheConsole) {
  SystemService s;
  Guests g;
  Console c;
  std::shared_ptr<SocketMux> rec;
  ASSERT_NO_FATAL_FAILURE(startGuestConsole(s, g, c, rec));

  std::shared_ptr<StreamIO> before;
  {
    std::lock_guard lk(rec->mu);
    before = rec->server;
  }
  g.suspend(c.name());
  g.resume(c.name());
  std::this_thread::sleep_for(200ms);  // lets the events arrive
  ASSERT_FALSE(s.input(c.key, "x1").has_value());
  EXPECT_NE(s.waitFor(c.key, "x1").find("x1"), std::string::npos);
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->server, before);
  }
  EXPECT_EQ(s.reconnects(*rec), 0);

  g.destroy(c.name());
  ASSERT_TRUE(waitUntil([&] { return rec->cleanedUp.load(); }, 10s));
  EXPECT_FALSE(s.connected(*rec));
  s.seen.clear();
  g.start(c.name());
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }, 10s));
  EXPECT_EQ(s.reconnects(*rec), 1);
  // The guest boots while the console connects; input before its serial line is set up is
  // lost, as on a real line, so keep typing until the echo comes.
  bool echoed = false;
  for (int i = 0; i < 20 && !echoed; ++i) {
    ASSERT_FALSE(s.input(c.key, "x2").has_value());
    echoed = s.waitFor(c.key, "x2", 500ms).find("x2") != std::string::npos;
  }
  EXPECT_TRUE(echoed) << s.seen;
}

TEST(PrivateLibvirtd, DomainNotNamedByAUuidIsLoggedOnItsEvents) {
  SystemService s;
  Guests g;
  s.connectBoth();
  kit::log::Capture cap;
  g.startPaused("router-lab-1");
  g.resume("router-lab-1");
  ASSERT_TRUE(waitUntil([&] { return count(cap, "UUID parse error") >= 2; }, 10s));
  EXPECT_TRUE(cap.contains("UUID parse error invalid UUID length: 12"));
}

TEST(PrivateLibvirtd, DaemonRestartReconnectsEachUrisConsoles) {
  SystemService s;
  Guests g;
  Console c;
  std::shared_ptr<SocketMux> rec;
  ASSERT_NO_FATAL_FAILURE(startGuestConsole(s, g, c, rec));

  kit::log::Capture cap;
  kit::log::SetVerbosity(1);
  runScript("PRIVATE_LIBVIRTD_STOP");
  ASSERT_TRUE(waitUntil([&] { return count(cap, "Connecting to libvirt: ") >= 4; }, 20s));
  EXPECT_TRUE(cap.contains("Connection to libvirt closed: reason"));
  EXPECT_TRUE(rec->cleanedUp);
  runScript("PRIVATE_LIBVIRTD_START");
  // Each connection notices the loss on its own (end of file or keepalive) and reopens.
  EXPECT_TRUE(waitUntil(
      [&] { return cap.contains("Connection to libvirt (qemu:///system) established!"); }, 20s));
  EXPECT_TRUE(waitUntil(
      [&] { return cap.contains("Connection to libvirt (lxc:///) established!"); }, 20s));
  ASSERT_TRUE(waitUntil([&] { return s.connected(*rec); }, 10s));
  kit::log::SetVerbosity(0);
  EXPECT_EQ(s.reconnects(*rec), 1);
  g.open();
  ASSERT_FALSE(s.input(c.key, "after restart").has_value());
  EXPECT_NE(s.waitFor(c.key, "after restart").find("after restart"), std::string::npos);
}

TEST(PrivateLibvirtd, DaemonDownAtStartIsRetriedOnceASecondUntilItComes) {
  SystemService s;
  runScript("PRIVATE_LIBVIRTD_STOP");
  kit::log::Capture cap;
  auto f = std::async(std::launch::async, [&] { return s.t->initLibvirtConn(kQemu); });
  std::this_thread::sleep_for(2500ms);
  const int attempts = count(cap, "Connecting to libvirt: ");
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 4);  // once a second, not more
  runScript("PRIVATE_LIBVIRTD_START");
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(s.t->initLibvirtConn(kLxc));
}

TEST(PrivateLibvirtd, ForcedReconnectionKeepsAnOpenConsoleAndRefusesItAsUnclean) {
  SystemService s;
  Guests g;
  Console c;
  std::shared_ptr<SocketMux> rec;
  ASSERT_NO_FATAL_FAILURE(startGuestConsole(s, g, c, rec));

  kit::log::Capture cap;
  auto [refs, err] = s.t->libvirtForceClose(kQemu);
  EXPECT_FALSE(err.has_value()) << *err;
  EXPECT_GT(refs, 0);  // the console stream holds the old connection
  EXPECT_TRUE(cap.contains("unclean console for node: " + c.name() + " on port: 0 of type: KVM"));
  ASSERT_FALSE(s.input(c.key, "still open").has_value());
  EXPECT_NE(s.waitFor(c.key, "still open").find("still open"), std::string::npos);
  EXPECT_EQ(s.reconnects(*rec), 0);
}

TEST(PrivateLibvirtd, LxcUriOpensInThePrivateDaemon) {
  // A container cannot start here (see the note in the report); the connection itself can.
  auto api = NewRealLibvirtApi();
  auto conn = api->Open(kLxc);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto uri = (*conn)->GetURI();
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(*uri, kLxc);
  auto missing = (*conn)->LookupByName(kit::Uuid::NewV4().String());
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE((*conn)->Close().ok());
}

// ----- the ttyplex program with the real dispatcher -----

// A frontend websocket on the dispatcher: everything it receives, collected by a reader thread.
class Frontend {
 public:
  explicit Frontend(const std::string& url) {
    auto r = net::ws::DialSync(io_.executor(), url);
    if (!r) {
      error = r.error;
      return;
    }
    conn_ = r.conn;
    reader_ = std::thread([this] {
      net::ws::Message m;
      while (!conn_->ReadSync(m)) {
        std::lock_guard lk(mu_);
        got_.append(m.payload);
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Frontend() { Close(); }
  bool ok() const { return conn_ != nullptr; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return got_.find(text) != std::string::npos; });
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  bool Send(net::ws::MessageType type, const std::string& bytes) { return !conn_->WriteSync(type, bytes, 5s); }
  std::string got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  void Close() {
    if (conn_) conn_->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  std::string error;

 private:
  net::IoThread io_{1};
  net::ws::ConnectionPtr conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  bool ended_ = false;
};

// Polls the process's standard error until it holds the text.
bool stderrHas(tests::support::DaemonProcess& p, const std::string& text, std::chrono::milliseconds limit = 15s) {
  return waitUntil([&] { return p.stderr_text().find(text) != std::string::npos; }, limit);
}

std::string directoryFor(const Console& serial, const kit::Uuid& screenKey, const kit::Uuid& screenNode) {
  return fmt::format(
      R"({{"serial_consoles": {{"{}": {{"node_id": "{}", "line": 0, "driver": "kvm"}}}},)"
      R"( "vnc_consoles": {{"{}": {{"node_id": "{}", "compute_address": "::1"}}}}}})",
      serial.key.String(), serial.node.String(), screenKey.String(), screenNode.String());
}

// The controller, the real dispatcher and the ttyplex program, wired on loopback: ttyplex's API
// on [::1] at the dispatcher's -plexport.
class Programs {
 public:
  explicit Programs(const std::string& directory, const std::vector<std::string>& ttyplexFlags = {"-v", "3"}) {
    controller.On("GET", "/api/internal/consoles", {.body = directory});
    controller.Start();
    plexPort = tests::support::FreeLoopbackPort();
    auto d = tests::support::DaemonProcess::Start({
        .binary = DISPATCHER_BIN,
        .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller",
                 controller.host_port(), "-plexport", std::to_string(plexPort)},
        .ports = 1,
    });
    if (!d) {
      ADD_FAILURE() << d.error;
      return;
    }
    dispatcher = std::move(d.process);
    test::writeFile(dir.file("config.yml"),
                    fmt::format("muxserver:\n  bind: \"[::1]\"\n  port: {}\n  logdir: {}\n"
                                "controller:\n  host: 127.0.0.1\n  port: {}\n"
                                "dispatcher:\n  host: 127.0.0.1\n  port: {}\n",
                                plexPort, dir.path(), controller.port(), dispatcher->port(0)));
    flags = ttyplexFlags;
  }

  // Starts ttyplex and waits for GET /ready (both libvirt connections and the first sync).
  bool startTtyplex() {
    std::vector<std::string> args{"-config", dir.file("config.yml")};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = tests::support::DaemonProcess::Start({.binary = TTYPLEX_BIN, .args = args, .wait_port = -1});
    if (!p) {
      ADD_FAILURE() << p.error;
      return false;
    }
    ttyplex = std::move(p.process);
    net::HttpClient client;
    return waitUntil([&] {
      auto r = client.Get(fmt::format("http://[::1]:{}/ready", plexPort));
      return r.ok() && r.response.status == 204;
    }, 30s);
  }

  std::string frontendUrl(const std::string& kind, const std::string& query) const {
    return fmt::format("ws://127.0.0.1:{}/ws/dispatch/frontend/{}?{}", dispatcher->port(0), kind, query);
  }

  test::TempDir dir;
  tests::support::FakeHttpServer controller;
  int plexPort = 0;
  std::unique_ptr<tests::support::DaemonProcess> dispatcher;
  std::unique_ptr<tests::support::DaemonProcess> ttyplex;
  std::vector<std::string> flags;
};

TEST(TtyplexProgram, ConsoleAndScreenThroughTheRealDispatcherThenAnOrderlyStop) {
  Guests g;
  Console c;
  const kit::Uuid screenKey = kit::Uuid::NewV4();
  g.startPaused(c.name());
  Programs p(directoryFor(c, screenKey, c.node));
  ASSERT_TRUE(p.dispatcher);
  ASSERT_TRUE(p.startTtyplex()) << p.ttyplex->stderr_text();
  // A console registered by the driver whose domain never runs: it must not delay the stop.
  const kit::Uuid idleKey = kit::Uuid::NewV4();
  net::HttpClient client;
  auto reg = client.Do({.method = "PUT",
                        .url = fmt::format("http://[::1]:{}/consoles/start?node_id={}&node_key={}&driver=kvm&port=0",
                                           p.plexPort, kit::Uuid::NewV4().String(), idleKey.String())});
  ASSERT_TRUE(reg.ok() && reg.response.status == 200) << reg.error << reg.response.body;

  // (a) the guest's console reaches a frontend, and a keystroke comes back as the guest's echo.
  Frontend console(p.frontendUrl("console", "uuid=" + c.key.String()));
  ASSERT_TRUE(console.ok()) << console.error;
  ASSERT_TRUE(stderrHas(*p.ttyplex, "ws to ")) << p.ttyplex->stderr_text();
  g.resume(c.name());
  ASSERT_TRUE(console.WaitFor("ready")) << console.got() << p.ttyplex->stderr_text();
  ASSERT_TRUE(console.Send(net::ws::MessageType::kText, "k"));
  ASSERT_TRUE(console.WaitFor("ready\r\nk")) << console.got();

  // (b) the screen: the guest's VNC greeting through the dispatcher and ttyplex.
  Frontend screen(p.frontendUrl("vnc", "node_key=" + screenKey.String()));
  ASSERT_TRUE(screen.ok()) << screen.error << p.dispatcher->stderr_text();
  ASSERT_TRUE(screen.WaitFor("RFB 003.008\n")) << screen.got() << p.ttyplex->stderr_text();
  screen.Close();
  // Closing the frontend ends the session: both directions end, the descriptor is closed.
  EXPECT_TRUE(stderrHas(*p.ttyplex, "WS -> VNC done")) << p.ttyplex->stderr_text();
  EXPECT_TRUE(stderrHas(*p.ttyplex, "VNC -> WS done")) << p.ttyplex->stderr_text();

  // A second screen session stays open over the stop.
  Frontend screen2(p.frontendUrl("vnc", "node_key=" + screenKey.String()));
  ASSERT_TRUE(screen2.WaitFor("RFB 003.008\n")) << screen2.got();

  // (c) SIGTERM: every pump and session ends and is waited for; the idle console is not.
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(p.ttyplex->Stop(SIGTERM, 20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  const std::string log = p.ttyplex->stderr_text();
  EXPECT_NE(log.find(fmt::format("Waiting for device KVM/{}/{}", c.name(), c.key.String())), std::string::npos) << log;
  EXPECT_NE(log.find("Waiting: reader closed"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("Stopped device {}/{}", c.name(), c.key.String())), std::string::npos) << log;
  // The open screen session ends on the stop by itself, both directions of it, and before the
  // service exits. Which comes first, the stop reaching the session or its websocket closing for
  // the stop, is up to the scheduler: both end the session.
  const auto exits = log.find("Ttyplex exits");
  for (const char* end : {"WS -> VNC done", "VNC -> WS done"}) {
    const auto second = log.find(end, log.find(end) + 1);
    EXPECT_NE(second, std::string::npos) << end << "\n" << log;
    EXPECT_LT(second, exits) << end << "\n" << log;
  }
  EXPECT_EQ(log.find("Waiting for device KVM/" ), log.rfind("Waiting for device KVM/")) << log;
  EXPECT_NE(log.find("Ttyplex exits"), std::string::npos) << log;
  EXPECT_TRUE(screen2.WaitEnded(5s));
}

TEST(TtyplexProgram, DomainWithoutGraphicsOpensAndClosesTheScreenAtOnce) {
  Guests g;
  Console c;
  const kit::Uuid screenKey = kit::Uuid::NewV4();
  g.startPaused(c.name(), false);
  Programs p(directoryFor(c, screenKey, c.node));
  ASSERT_TRUE(p.dispatcher);
  ASSERT_TRUE(p.startTtyplex()) << p.ttyplex->stderr_text();
  Frontend screen(p.frontendUrl("vnc", "node_key=" + screenKey.String()));
  ASSERT_TRUE(screen.ok()) << screen.error;
  EXPECT_TRUE(screen.WaitEnded(10s)) << screen.got();
  EXPECT_TRUE(stderrHas(*p.ttyplex, "error getting VNC device: ")) << p.ttyplex->stderr_text();
  EXPECT_TRUE(stderrHas(*p.ttyplex, "can't open VNC device")) << p.ttyplex->stderr_text();
  EXPECT_TRUE(stderrHas(*p.ttyplex, "can't connect to VNC device")) << p.ttyplex->stderr_text();
}

TEST(TtyplexProgram, StopDuringTheFirstSyncStartsAndStopsAtOnce) {
  Programs p("{}", {"-v", "2"});
  ASSERT_TRUE(p.dispatcher);
  p.controller.Stop();  // nobody answers: the sync waits 5 s before each attempt
  std::vector<std::string> args{"-config", p.dir.file("config.yml"), "-v", "2"};
  auto proc = tests::support::DaemonProcess::Start({.binary = TTYPLEX_BIN, .args = args, .wait_port = -1});
  ASSERT_TRUE(proc) << proc.error;
  ASSERT_TRUE(stderrHas(*proc.process, "Downloading list of known consoles from controller", 20s))
      << proc->stderr_text();
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(proc->Stop(SIGTERM, 20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 4s);
  const std::string log = proc->stderr_text();
  EXPECT_NE(log.find("Webserver starts"), std::string::npos) << log;
  EXPECT_NE(log.find("Webserver shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("Ttyplex exits"), std::string::npos) << log;
  EXPECT_EQ(log.find("giving up to sync w/ controller"), std::string::npos) << log;
}

// Away from the controller the program presents the compute secret it reads from its file; an
// unreadable or empty file ends it before it starts.
TEST(TtyplexProgram, TheSyncPresentsTheComputeSecretOfItsFile) {
  test::TempDir secrets;
  test::writeFile(secrets.file("compute_secret"), "  secret-of-this-host\n");
  Programs p("{}", {"-compute-secret", secrets.file("compute_secret")});
  ASSERT_TRUE(p.dispatcher);
  ASSERT_TRUE(p.startTtyplex()) << p.ttyplex->stderr_text();
  const auto requests = p.controller.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret-of-this-host");
  EXPECT_EQ(p.ttyplex->stderr_text().find("secret-of-this-host"), std::string::npos) << "the secret was logged";

  test::writeFile(secrets.file("empty"), " \n");
  for (const std::string& file : {secrets.file("empty"), secrets.file("missing")}) {
    auto proc = tests::support::DaemonProcess::Start(
        {.binary = TTYPLEX_BIN, .args = {"-config", p.dir.file("config.yml"), "-compute-secret", file}, .wait_port = -1});
    ASSERT_TRUE(proc) << proc.error;
    EXPECT_EQ(proc->Wait(10s), 1) << file;
    EXPECT_NE(proc->stderr_text().find("no compute secret in " + file), std::string::npos) << proc->stderr_text();
  }
}

TEST(TtyplexProgram, HelpPrintsTheBannerThenTheUsage) {
  test::TempDir dir;
  tests::support::ChildProgram p(TTYPLEX_BIN, {"-h"}, dir.file("out"));
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  const auto banner = out.find("peripherals like consoles and VNC devices");
  const auto version = out.find("ttyplex 0.3.0");
  const auto usage = out.find("\n\nUsage:\n");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(version, std::string::npos) << out;
  ASSERT_NE(usage, std::string::npos) << out;
  EXPECT_LT(banner, version);
  EXPECT_LT(version, usage);
  for (const char* flag : {"-config", "configuration file", "-override", "use this controller address", "-bindto",
                           "use this to bind to (overrides config)", "-controller-socket", "-compute-secret", "-v"}) {
    EXPECT_NE(out.find(flag, usage), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace pkg::ttyplex

// Runs every test inside the private daemon's namespace; listing the tests needs no daemon.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing && std::getenv("PRIVATE_LIBVIRTD_START") == nullptr) {
    std::vector<char*> args{const_cast<char*>(ORVEK_PRIVATE_LIBVIRTD)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(ORVEK_PRIVATE_LIBVIRTD, args.data());
    std::perror("exec private_libvirtd");
    return 1;
  }
  if (const char* v = std::getenv("TTYPLEX_TEST_V")) pkg::kit::log::SetVerbosity(std::atoi(v));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
