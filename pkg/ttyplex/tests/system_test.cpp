// ttyplex against a private libvirt daemon with real guests (qemu, TCG): the boot-sector guest
// of tests/support/private_libvirtd_guest on its first serial line.
//
// Each test process re-runs itself inside tests/support/private_libvirtd, so libvirt's URIs
// reach a daemon of its own mount namespace and nothing of the host is touched.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/log.h"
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
  void startPaused(const std::string& name) {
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
    <graphics type='vnc' port='-1' listen='127.0.0.1'/>
    <memballoon model='none'/>
  </devices>
</domain>)",
                                        name, disk);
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
