// The SSH service on loopback, the OpenSSH client as its peer and a scripted controller. The
// service starts as root and drops to nobody:nogroup, so these tests need root.
#include <fcntl.h>
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/shellgate/tests/ssh_tools.h"
#include "pkg/kit/child_process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/service_fixture.h"
#include "tests/support/skip.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;
using tests::support::RecordedRequest;
using namespace shellgate_test;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class ShellgateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("the service drops its rights to nobody:nogroup: needs root");
    char tmpl[] = "/tmp/shellgate_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    drop_ = tmp_ / "drop";
    fs::create_directory(drop_);
    ASSERT_EQ(::chown(drop_.c_str(), 0, kNogroup), 0);
    fs::permissions(drop_, fs::perms::owner_all | fs::perms::group_all);
    WriteFile(tmp_ / "secret.txt", "top-secret-content\n");
    ASSERT_EQ(Keygen("hostkey"), 0);
    ASSERT_EQ(Keygen("ann_key"), 0);
    ASSERT_EQ(Keygen("stranger_key"), 0);
    ann_key_ = KeyLine("ann_key");
    stranger_key_ = KeyLine("stranger_key");
    for (const char* pw : {"pw-ann", "pw-bob", "wrong"}) {
      WriteFile(tmp_ / (std::string("askpass-") + pw), std::string("#!/bin/sh\necho ") + pw + "\n",
                fs::perms::owner_all);
    }
    StartController();
  }

  void TearDown() override {
    if (gate_) gate_->Stop();
    controller_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  int Keygen(const std::string& name) {
    return RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f",
                    (tmp_ / name).string()},
                   {"PATH=/usr/bin:/bin"})
        .code;
  }
  // "ssh-ed25519 AAAA..." without the comment.
  std::string KeyLine(const std::string& name) {
    std::string line = ReadFile(tmp_ / (name + ".pub"));
    return line.substr(0, line.rfind(' '));
  }

  // The scripted controller's password routes (on any fake controller).
  static void AddPasswordRoutes(FakeHttpServer& srv) {
    srv.OnCall("GET", "/api/v0/authok", [](const RecordedRequest& r) {
      const std::string auth = r.Header("Authorization");
      if (auth == "Bearer tok-ann" || auth == "Bearer tok-bob") return FakeReply{.status = 200, .body = "\"OK\""};
      return FakeReply{.status = 401, .body = R"({"description":"no token","code":401})"};
    });
    srv.OnCall("POST", "/api/v0/auth_extended", [](const RecordedRequest& r) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      const std::string user = j.value("username", ""), pw = j.value("password", "");
      if (user == "ann" && pw == "pw-ann") {
        return FakeReply{.status = 200, .body = R"({"id":"u-ann","username":"ann","token":"tok-ann","admin":true})"};
      }
      if (user == "bob" && pw == "pw-bob") {
        return FakeReply{.status = 200, .body = R"({"id":"u-bob","username":"bob","token":"tok-bob","admin":false})"};
      }
      return FakeReply{.status = 403, .body = R"({"description":"wrong","code":403})"};
    });
  }

  // The key questions come over the controller's unix socket: the check answers without a token.
  FakeReply KeyReply(const RecordedRequest& r, bool login) const {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    const std::string key = j.value("password", ""), user = j.value("username", "");
    if (user == "ann" && key == ann_key_) {
      return FakeReply{.status = 200,
                       .body = login ? R"({"username":"ann","admin":true,"user_id":"u-ann","data":"tok-ann","status":200})"
                                     : R"({"username":"ann","admin":true,"user_id":"u-ann","status":200})"};
    }
    if (key == stranger_key_) {
      return FakeReply{.status = 200, .body = R"({"username":"","admin":false,"user_id":"","data":"","status":403})"};
    }
    return FakeReply{.status = 403, .body = R"({"description":"unknown key","code":403})"};
  }

  void StartController() {
    controller_ = std::make_unique<FakeHttpServer>(FakeHttpServer::Options{.unix_socket = ControllerSocket()});
    AddPasswordRoutes(*controller_);
    controller_->OnCall("POST", "/api/internal/sshauth/check",
                        [this](const RecordedRequest& r) { return KeyReply(r, false); });
    controller_->OnCall("POST", "/api/internal/sshauth",
                        [this](const RecordedRequest& r) { return KeyReply(r, true); });
    controller_->Start();
    // The service asks as nobody.
    fs::permissions(ControllerSocket(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  }
  std::string ControllerSocket() const { return (tmp_ / "controller.sock").string(); }
  std::string LogFolder() const { return (tmp_ / "menulogs").string(); }

  struct GateOptions {
    bool pubkey = false;
    std::string controller;         // empty: the fake
    std::string controller_socket;  // empty: the fake's
    std::string hostkey;            // empty: the one made in SetUp
    std::string linehall = PROBE_BIN;
    std::vector<std::string> extra;
  };
  void StartGate(GateOptions o) {
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("TAVRO_ALLOW_SSH_PUBKEY_AUTH", o.pubkey ? "yes" : "no");
    std::vector<std::string> args = {
        "-listen", "127.0.0.1:{port0}", "-hostkey", o.hostkey.empty() ? (tmp_ / "hostkey").string() : o.hostkey,
        "-controller", o.controller.empty() ? controller_->url() : o.controller, "-controller-socket",
        o.controller_socket.empty() ? ControllerSocket() : o.controller_socket, "-linehall", o.linehall,
        "-user", "nobody", "-group", "nogroup", "-dropfolder", drop_.string(), "-logfolder", LogFolder(), "-v", "3"};
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    auto started = tests::support::DaemonProcess::Start({
        .binary = SHELLGATE_BIN,
        .args = args,
        .env = env,
        .ports = 1,
        .start_timeout = 30s,
    });
    ASSERT_TRUE(started) << started.error;
    gate_ = std::move(started.process);
  }

  // A TCP connection to the service from `source` (an address on the loopback device).
  int ConnectFrom(const std::string& source) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gate_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Whether the service sent its greeting on `fd` (false: closed without one).
  static bool Greeted(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char buf[64];
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, buf, sizeof buf) > 0;
  }

  std::vector<std::string> SshBase(const std::string& user) const {
    return {"/usr/bin/ssh", "-F", "/dev/null", "-p", std::to_string(gate_->port()), "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "ConnectTimeout=10", "-l", user};
  }
  std::vector<std::string> PasswordOptions() const {
    return {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
            "NumberOfPasswordPrompts=1"};
  }
  std::vector<std::string> PasswordEnv(const std::string& pw) const {
    return {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string(), "SSH_ASKPASS=" + (tmp_ / ("askpass-" + pw)).string(),
            "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  }
  // ssh as `user` with a password, running `command` (none: no command word at all).
  ToolRun Ssh(const std::string& user, const std::string& pw, const std::vector<std::string>& extra,
          const std::string& input = {}) {
    std::vector<std::string> argv = SshBase(user);
    for (const auto& a : PasswordOptions()) argv.push_back(a);
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& a) { return a.starts_with("LogLevel="); })) {
      argv.push_back("-o");
      argv.push_back("LogLevel=ERROR");
    }
    for (const auto& a : extra) argv.push_back(a);
    return RunTool(argv, PasswordEnv(pw), input);
  }
  // ssh as `user` with a password left running (a terminal session, a shared-connection master).
  std::unique_ptr<pkg::kit::ChildProcess> StartSsh(
      const std::string& user, const std::string& pw, const std::vector<std::string>& extra,
      std::optional<pkg::kit::ChildOptions::WindowSize> pty = std::nullopt, const std::string& term = {}) {
    pkg::kit::ChildOptions o;
    o.program = "/usr/bin/ssh";
    std::vector<std::string> argv = SshBase(user);
    for (const auto& a : PasswordOptions()) argv.push_back(a);
    argv.insert(argv.end(), {"-o", "LogLevel=ERROR"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    o.args.assign(argv.begin() + 1, argv.end());
    o.env = PasswordEnv(pw);
    if (!term.empty()) o.env.push_back("TERM=" + term);
    o.pty = pty;
    std::string err;
    auto child = pkg::kit::ChildProcess::Start(o, err);
    EXPECT_TRUE(child) << err;
    return child;
  }
  ToolRun SshKey(const std::string& user, const std::string& key, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = SshBase(user);
    for (const char* a : {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-o",
                          "IdentitiesOnly=yes", "-i"}) {
      argv.push_back(a);
    }
    argv.push_back((tmp_ / key).string());
    for (const auto& a : extra) argv.push_back(a);
    return RunTool(argv, {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()});
  }
  ToolRun Scp(const std::string& pw, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/scp", "-O", "-F", "/dev/null", "-P", std::to_string(gate_->port()),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
    for (const auto& a : PasswordOptions()) argv.push_back(a);
    for (const auto& a : args) argv.push_back(a);
    return RunTool(argv, PasswordEnv(pw));
  }
  static std::string Host(const std::string& user, const std::string& path) {
    return user + "@127.0.0.1:" + path;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : controller_->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  fs::path tmp_;
  fs::path drop_;
  std::string ann_key_, stranger_key_;
  std::unique_ptr<FakeHttpServer> controller_;
  std::unique_ptr<tests::support::DaemonProcess> gate_;
};

// A password login asks the controller three times; the command reaches the menu program as
// "-c" and the words joined by one blank, with exactly USER and TOKEN, under nobody:nogroup with
// no supplementary groups; its exit status reaches the client.
TEST_F(ShellgateTest, PasswordLoginRunsOneCommand) {
  StartGate({});
  ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  // Before the command, the controller the login was checked against and the log folder.
  EXPECT_TRUE(Contains(r.out, "argv: [-controller] [" + controller_->url() + "] [-logfolder] [" + LogFolder() +
                                  "] [-c] [list]\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "env: [USER=ann] [TOKEN=tok-ann]\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "ids: uid=65534,65534,65534 gid=65534,65534,65534 groups=0\n")) << r.out;
  struct stat folder {};
  ASSERT_EQ(::stat(LogFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, kNobody);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(Contains(r.out, "size: none\n")) << r.out;
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /api/v0/authok", "POST /api/v0/auth_extended",
                                               "GET /api/v0/authok"}));

  r = Ssh("ann", "pw-ann", {"127.0.0.1", "list   x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "[-c] [list x]\n")) << r.out;

  r = Ssh("ann", "pw-ann", {"127.0.0.1", "exit 3"});
  EXPECT_EQ(r.code, 3) << r.err << r.out;

  r = Ssh("ann", "pw-ann", {"127.0.0.1", "list 'x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Cannot parse the command: unbalanced quotes\n");

  // Input reaches the program and its end is the program's end of input; more than the
  // client's window each way, so both directions wait for the other side.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "line " + std::to_string(i) + "\n";
  r = Ssh("ann", "pw-ann", {"127.0.0.1", "cat"}, big);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("ready\n" + big)) << r.out.size();
}

TEST_F(ShellgateTest, WrongPasswordAndControllerDownAreRefused) {
  StartGate({});
  ToolRun r = Ssh("ann", "wrong", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Contains(r.err, "Permission denied")) << r.err;
  EXPECT_FALSE(Contains(r.out, "argv:"));
  EXPECT_FALSE(Contains(gate_->stderr_text(), "wrong")) << "a password reached the log";
  EXPECT_TRUE(Contains(gate_->stderr_text(), "User 'ann' FAILED authentication, 127.0.0.1:"))
      << gate_->stderr_text();

  // A client that would try ten passwords gets six on one connection.
  const std::size_t before = controller_->Count("POST", "/api/v0/auth_extended");
  std::vector<std::string> argv = SshBase("ann");
  argv.insert(argv.end(), {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
                           "NumberOfPasswordPrompts=10", "-o", "LogLevel=ERROR", "127.0.0.1", "list"});
  r = RunTool(argv, PasswordEnv("wrong"));
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(controller_->Count("POST", "/api/v0/auth_extended") - before, 6u);
  gate_->Stop();

  StartGate({.controller = "http://127.0.0.1:" + std::to_string(tests::support::FreeLoopbackPort())});
  r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Contains(r.err, "Permission denied")) << r.err;
  EXPECT_FALSE(Contains(gate_->stderr_text(), "pw-ann"));
}

// ssh -tt on a terminal of its own: the menu program runs on a pseudo-terminal of the asked
// size with TERM from the request; a window change reaches it as rows = height, cols = width.
TEST_F(ShellgateTest, TerminalSessionFollowsTheClientsWindow) {
  StartGate({});
  auto ssh = StartSsh("ann", "pw-ann", {"-tt", "127.0.0.1"},
                      pkg::kit::ChildOptions::WindowSize{.rows = 30, .cols = 90}, "xterm-probe");
  ASSERT_TRUE(ssh);
  std::string screen;
  auto read_until = [&](const std::string& needle) { return ReadUntil(ssh->pty_fd(), screen, needle); };
  ASSERT_TRUE(read_until("ready")) << screen;
  EXPECT_TRUE(Contains(screen, "argv: [-controller] [" + controller_->url() + "] [-logfolder] [" + LogFolder() + "]\r\n"))
      << screen;
  EXPECT_TRUE(Contains(screen, "env: [USER=ann] [TOKEN=tok-ann] [TERM=xterm-probe]\r\n")) << screen;
  EXPECT_TRUE(Contains(screen, "size: rows=30 cols=90")) << screen;

  ssh->SetWindowSize(50, 132);  // ssh gets SIGWINCH and sends a window change
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    screen.clear();
    ASSERT_EQ(::write(ssh->pty_fd(), "size\r", 5), 5);
    ASSERT_TRUE(read_until("size: rows=")) << screen;
    read_until("\n");
    resized = Contains(screen, "size: rows=50 cols=132");
    if (!resized) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(resized) << screen;
  ASSERT_EQ(::write(ssh->pty_fd(), "quit\r", 5), 5);
  auto st = ssh->WaitFor(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->Text() << screen;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "PTY Info: xterm-probe/90x30")) << gate_->stderr_text();
}

TEST_F(ShellgateTest, PublicKeysWhenSwitchedOn) {
  StartGate({.pubkey = true});
  ToolRun r = SshKey("ann", "ann_key", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "env: [USER=ann] [TOKEN=tok-ann]\n")) << r.out;
  // The probe is a check without a token; the signed attempt is the one login.
  EXPECT_EQ(controller_->Count("POST", "/api/internal/sshauth/check"), 1u);
  EXPECT_EQ(controller_->Count("POST", "/api/internal/sshauth"), 1u);
  for (const auto& req : controller_->requests()) {
    if (!req.path.starts_with("/api/internal/")) continue;
    EXPECT_EQ(req.remote, "@") << req.path << " asked over TCP";
    EXPECT_EQ(nlohmann::json::parse(req.body).value("source", ""), "127.0.0.1") << req.body;
  }
  EXPECT_TRUE(Contains(gate_->stderr_text(), "User 'ann' PASSED SSH authentication, 127.0.0.1:"));

  // A 200 reply whose status says 403.
  r = SshKey("ann", "stranger_key", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(Contains(r.out, "argv:"));

  // Knowing ann's public key is not enough: a client that only probes it gets no session.
  ToolRun probe = RunTool({KEY_PROBE_CLIENT_BIN, std::to_string(gate_->port()), "ann",
                       (tmp_ / "ann_key").string()},
                      {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_TRUE(Contains(probe.out, "probe: accepted\n")) << probe.out;
  EXPECT_TRUE(Contains(probe.out, "session: refused\n")) << probe.out;
  EXPECT_FALSE(Contains(probe.out, "output:")) << probe.out;

  // With nothing but the public key file, 120 offers get their yes and not one token.
  const std::size_t logins = controller_->Count("POST", "/api/internal/sshauth");
  probe = RunTool({KEY_PROBE_CLIENT_BIN, std::to_string(gate_->port()), "ann", (tmp_ / "ann_key.pub").string(), "120"},
                  {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()}, {}, 120s);
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.out, "probes accepted: 120 of 120\n");
  EXPECT_EQ(controller_->Count("POST", "/api/internal/sshauth"), logins) << "a probe was given a login";
}

// Without -linehall the menu program is the one installed beside the service (a build directory,
// or /usr/local/bin where scripts/run installs both), as the reduced user runs it.
TEST_F(ShellgateTest, MenuProgramBesideTheServiceWithoutTheFlag) {
  const fs::path bin = tmp_ / "bin";
  fs::create_directory(bin);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(SHELLGATE_BIN, bin / "shellgate");
  fs::copy_file(PROBE_BIN, bin / "linehall");
  fs::permissions(bin / "linehall", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto started = tests::support::DaemonProcess::Start({
      .binary = (bin / "shellgate").string(),
      .args = {"-listen", "127.0.0.1:{port0}", "-hostkey", (tmp_ / "hostkey").string(), "-controller",
               controller_->url(), "-user", "nobody", "-group", "nogroup", "-dropfolder", drop_.string(),
               "-logfolder", LogFolder()},
      .ports = 1,
      .start_timeout = 30s,
  });
  ASSERT_TRUE(started) << started.error;
  gate_ = std::move(started.process);
  ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err << r.out << gate_->stderr_text();
  EXPECT_TRUE(Contains(r.out, "[-c] [list]\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "ids: uid=65534,65534,65534")) << r.out;
}

TEST_F(ShellgateTest, OnlyPasswordsWhenSwitchedOff) {
  StartGate({.pubkey = false});
  ToolRun r = SshKey("ann", "ann_key", {"-v", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Contains(r.err, "Authentications that can continue: password\r\n") ||
              Contains(r.err, "Authentications that can continue: password\n"))
      << r.err;
  EXPECT_EQ(controller_->Count("POST", "/api/internal/sshauth"), 0u);
}

TEST_F(ShellgateTest, AdministratorsUploadIntoTheDropFolder) {
  StartGate({});
  WriteFile(tmp_ / "image.qcow2", std::string(300000, 'x') + "end");
  ToolRun r = Scp("pw-ann", {(tmp_ / "image.qcow2").string(), Host("ann", "disk.qcow2")});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(drop_ / "disk.qcow2"), std::string(300000, 'x') + "end");
  struct stat st {};
  ASSERT_EQ(::stat((drop_ / "disk.qcow2").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_TRUE(Contains(gate_->stderr_text(), "SCP! " + (drop_ / "disk.qcow2").string()));

  // "." is the drop folder itself.
  r = Scp("pw-ann", {(tmp_ / "image.qcow2").string(), Host("ann", ".")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(drop_ / "image.qcow2"));

  // A tree with its times (-r -p), and two files at once (the client then asks for a folder).
  fs::create_directories(tmp_ / "tree" / "inner");
  WriteFile(tmp_ / "tree" / "inner" / "leaf.img", "leaf");
  WriteFile(tmp_ / "second.img", "second");
  fs::last_write_time(tmp_ / "tree" / "inner" / "leaf.img", fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto mtime = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  };
  r = Scp("pw-ann", {"-r", "-p", (tmp_ / "tree").string(), Host("ann", ".")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(drop_ / "tree" / "inner" / "leaf.img"), "leaf");
  EXPECT_EQ(mtime(drop_ / "tree" / "inner" / "leaf.img"), mtime(tmp_ / "tree" / "inner" / "leaf.img"));
  r = Scp("pw-ann", {(tmp_ / "second.img").string(), (tmp_ / "image.qcow2").string(), Host("ann", "tree")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(drop_ / "tree" / "second.img"), "second");
  EXPECT_TRUE(fs::exists(drop_ / "tree" / "image.qcow2"));
  r = Scp("pw-ann", {(tmp_ / "second.img").string(), (tmp_ / "image.qcow2").string(), Host("ann", "no-such-folder")});
  EXPECT_NE(r.code, 0) << "two files into a name that is no folder";
  EXPECT_FALSE(fs::exists(drop_ / "no-such-folder"));

  // Not an administrator.
  r = Scp("pw-bob", {(tmp_ / "image.qcow2").string(), Host("bob", "bob.qcow2")});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Contains(r.err + r.out, "User is not permitted to upload files! Exiting...")) << r.err << r.out;
  EXPECT_FALSE(fs::exists(drop_ / "bob.qcow2"));
}

// Every form that would reach outside the drop folder, read a file or run a program is refused
// with the same answer, and only that session ends.
TEST_F(ShellgateTest, UploadFormsThatLeaveTheDropFolderAreRefused) {
  StartGate({});
  fs::create_directory(drop_ / "images");
  WriteFile(tmp_ / "f.txt", "data");
  WriteFile(tmp_ / "g.txt", "other");
  for (const char* target : {"images/x", "..", "../escaped", "../f.txt"}) {
    ToolRun r = Scp("pw-ann", {(tmp_ / "g.txt").string(), Host("ann", target)});
    EXPECT_NE(r.code, 0) << target;
    EXPECT_TRUE(Contains(r.err + r.out, "No paths are allowed for scp! Exiting...")) << target << r.err;
  }
  EXPECT_FALSE(fs::exists(drop_ / "images" / "x"));
  EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
  EXPECT_EQ(ReadFile(tmp_ / "f.txt"), "data");

  const std::string secret = (tmp_ / "secret.txt").string();
  for (const std::string& cmd : std::vector<std::string>{"scp -f " + secret, "scp -S /bin/sh -t x", "scp -o ProxyCommand=/bin/true -t x",
        "scp -t", "scp", "scp -t -- " + secret}) {
    ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", cmd});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.out, "No paths are allowed for scp! Exiting...\n") << cmd;
    EXPECT_FALSE(Contains(r.out, "top-secret")) << cmd;
  }
  EXPECT_TRUE(fs::is_empty(drop_ / "images"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(drop_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"images"}) << "a refused upload left something behind";

  // One refused upload on a shared connection leaves the connection's other sessions working.
  const std::string ctl = (tmp_ / "ctl").string();
  auto master = StartSsh("ann", "pw-ann", {"-M", "-S", ctl, "-N", "127.0.0.1"});
  ASSERT_TRUE(master);
  for (int i = 0; i < 300 && !fs::exists(ctl); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(ctl));
  const std::vector<std::string> shared = {"/usr/bin/ssh", "-F", "/dev/null", "-S", ctl, "-l", "ann", "127.0.0.1"};
  auto via_master = [&](const std::string& cmd) {
    std::vector<std::string> a = shared;
    a.push_back(cmd);
    return RunTool(a, PasswordEnv("pw-ann"));
  };
  ToolRun refused = via_master("scp -t images/x");
  EXPECT_EQ(refused.out, "No paths are allowed for scp! Exiting...\n");
  ToolRun after = via_master("list");
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(Contains(after.out, "[-c] [list]")) << after.out;
  EXPECT_EQ(controller_->Count("POST", "/api/v0/auth_extended"), 1u + 4u + 6u)
      << "the shared sessions logged in once";
  master->Kill();
}

TEST_F(ShellgateTest, OfferAndVersionLine) {
  StartGate({});
  ToolRun r = Ssh("ann", "pw-ann", {"-v", "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "remote software version SERVER")) << r.err;

  r = Ssh("ann", "pw-ann", {"-o", "LogLevel=INFO", "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1-96", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Contains(r.err, "no matching MAC found")) << r.err;

  r = Ssh("ann", "pw-ann", {"-o", "LogLevel=INFO", "-o", "KexAlgorithms=diffie-hellman-group14-sha1", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Contains(r.err, "no matching key exchange method found")) << r.err;

  EXPECT_TRUE(Contains(gate_->stderr_text(),
                       "MACs: [hmac-sha2-256-etm@openssh.com hmac-sha2-512-etm@openssh.com "
                       "hmac-sha2-256 hmac-sha2-512 hmac-sha1]"))
      << gate_->stderr_text();
}

TEST_F(ShellgateTest, UnusableHostKeyFileGivesAFreshRsaKey) {
  StartGate({.hostkey = (tmp_ / "missing").string()});
  ToolRun r = Ssh("ann", "pw-ann", {"-v", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Server host key: ssh-rsa ")) << r.err;
}

// A program killed by a signal: the client hears the signal (exit-signal), not a status.
TEST_F(ShellgateTest, ProgramKilledByASignalReachesTheClientAsExitSignal) {
  const fs::path killer = tmp_ / "killed.sh";
  WriteFile(killer, "#!/bin/sh\nkill -TERM $$\n", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  StartGate({.linehall = killer.string()});
  ToolRun r = Ssh("ann", "pw-ann", {"-v", "127.0.0.1", "list"});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Contains(r.err, "rtype exit-signal")) << r.err;
  EXPECT_FALSE(Contains(r.err, "rtype exit-status")) << r.err;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "session done: 'ann', 127.0.0.1:")) << gate_->stderr_text();
}

// -noverify lets the password logins reach a controller whose certificate nobody signed; without
// it such a controller is refused.
TEST_F(ShellgateTest, NoverifyAcceptsAnUnsignedControllerCertificate) {
  FakeHttpServer tls({.tls = true});
  AddPasswordRoutes(tls);
  tls.Start();
  StartGate({.controller = tls.url()});
  ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_EQ(tls.Count("POST", "/api/v0/auth_extended"), 0u) << "the login went to an unverified controller";
  gate_->Stop();

  StartGate({.controller = tls.url(), .extra = {"-noverify"}});
  r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "env: [USER=ann] [TOKEN=tok-ann]\n")) << r.out;
  EXPECT_EQ(tls.Count("POST", "/api/v0/auth_extended"), 1u);
}

// Connections that have not logged in are bounded by the login pool, and logged-in sessions go
// on meanwhile. Eight addresses holding their full share (4 each) fill the pool of 32; a ninth
// address still logs in, in the place of the oldest idle connection of a largest holder.
TEST_F(ShellgateTest, AFullLoginPoolMakesRoomForANewAddress) {
  StartGate({});
  auto session = StartSsh("ann", "pw-ann", {"-tt", "127.0.0.1"}, pkg::kit::ChildOptions::WindowSize{});
  ASSERT_TRUE(session);
  std::string screen;
  auto read_until = [&](const std::string& needle) { return ReadUntil(session->pty_fd(), screen, needle); };
  ASSERT_TRUE(read_until("ready")) << screen;

  // Each idle connection holds a place; its server greeting shows it was taken on.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(ConnectFrom("127.0.0." + std::to_string(2 + i / 4)));
    ASSERT_TRUE(Greeted(idle.back())) << i;
  }
  // A fifth from an address holding its share is closed at once.
  const int over = ConnectFrom("127.0.0.2");
  EXPECT_FALSE(Greeted(over)) << "closed without a greeting";
  ::close(over);

  ToolRun r = Ssh("ann", "pw-ann", {"-b", "127.0.0.10", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err << gate_->stderr_text();
  EXPECT_TRUE(Contains(r.out, "[-c] [list]")) << r.out;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "login pool full: the oldest connection from 127.0.0.2 gives way to 127.0.0.10:"))
      << gate_->stderr_text();
  // The one that gave way was the oldest: closed by the service.
  char buf[4096];
  pollfd p{.fd = idle[0], .events = POLLIN, .revents = 0};
  bool ended = false;
  while (!ended && ::poll(&p, 1, 10000) == 1) ended = ::read(idle[0], buf, sizeof buf) <= 0;
  EXPECT_TRUE(ended) << "the oldest idle connection is still open";

  ASSERT_EQ(::write(session->pty_fd(), "still there\r", 12), 12);
  EXPECT_TRUE(read_until("got: still there")) << screen;
  for (int fd : idle) ::close(fd);
  ASSERT_EQ(::write(session->pty_fd(), "quit\r", 5), 5);
  EXPECT_TRUE(session->WaitFor(std::chrono::steady_clock::now() + 30s));
}

// Terminal sessions opened and dropped back to back (the close comes while the shell is still
// being started, the next open right behind it), ten rounds on one connection and then on eight
// at once: the service serves every round and a new login afterwards.
TEST_F(ShellgateTest, SessionsDroppedAtOnceLeaveTheServiceServing) {
  StartGate({});
  for (const char* connections : {"1", "8"}) {
    ToolRun r = RunTool({CHURN_CLIENT_BIN, std::to_string(gate_->port()), "ann", "pw-ann", "10", connections},
                        {"PATH=/usr/bin:/bin"}, {}, 120s);
    EXPECT_EQ(r.code, 0) << connections << " connections\n" << r.out << r.err << gate_->stderr_text();
    EXPECT_TRUE(Contains(r.out, "connection 0: ok argv: [-controller]")) << r.out;
    ASSERT_TRUE(gate_->running()) << gate_->stderr_text();
  }
  ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "[-c] [list]")) << r.out;
  EXPECT_FALSE(Contains(gate_->stderr_text(), "ERROR: AddressSanitizer")) << gate_->stderr_text();
}

// One address holding more idle connections than the pool has threads keeps nobody else out:
// past its share its connections are closed, and a login from another address goes through.
TEST_F(ShellgateTest, OneAddressCannotFillTheLoginPool) {
  StartGate({});
  std::vector<int> idle;
  int greeted = 0;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(ConnectFrom("127.0.0.1"));
    if (Greeted(idle.back())) ++greeted;
  }
  EXPECT_GE(greeted, 1);
  EXPECT_LE(greeted, 16) << "one address took most of the pool of 32";
  ToolRun r = Ssh("ann", "pw-ann", {"-b", "127.0.0.2", "127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "[-c] [list]")) << r.out;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "connections from its address are logging in already"))
      << gate_->stderr_text();
  for (int fd : idle) ::close(fd);
}

// A connection that does not log in within the grace time is closed.
TEST_F(ShellgateTest, IdleConnectionIsClosedAfterTheGraceTime) {
  StartGate({.extra = {"-logingrace", "1s"}});
  const int fd = ConnectFrom("127.0.0.1");
  ASSERT_TRUE(Greeted(fd));
  // Whatever the service sent before giving up, then the end.
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buf[4096];
    closed = ::read(fd, buf, sizeof buf) <= 0;
  }
  EXPECT_TRUE(closed) << "still open long past the grace time";
  ::close(fd);
  // A client that logs in at once is not hurried.
  ToolRun r = Ssh("ann", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(ShellgateTest, StartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-group", "no-such-group-x"}, "groupname no-such-group-x is not known to the system!"},
      {{"-user", "no-such-user-x"}, "username no-such-user-x is not known to the system!"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:{port0}", "-hostkey", (tmp_ / "hostkey").string(),
                                     "-user", "nobody", "-group", "nogroup", "-logfolder", LogFolder()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto d = tests::support::DaemonProcess::Start(
        {.binary = SHELLGATE_BIN, .args = args, .ports = 1, .wait_port = -1});
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(d->Wait(20s), 1) << c.line;
    EXPECT_TRUE(Contains(d->stderr_text(), c.line)) << d->stderr_text();
  }
  // The address is taken.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  auto d = tests::support::DaemonProcess::Start(
      {.binary = SHELLGATE_BIN,
       .args = {"-listen", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-hostkey",
                (tmp_ / "hostkey").string(), "-user", "nobody", "-group", "nogroup", "-logfolder", LogFolder()},
       .wait_port = -1});
  ASSERT_TRUE(d) << d.error;
  EXPECT_EQ(d->Wait(20s), 1);
  EXPECT_TRUE(Contains(d->stderr_text(), "address already in use") ||
              Contains(d->stderr_text(), "Address already in use"))
      << d->stderr_text();
  ::close(busy);
}

// The file-transfer tests drive the OpenSSH sftp and scp (in its default, SFTP mode) clients.
class ShellgateSftpTest : public ShellgateTest {
 protected:
  std::vector<std::string> KeyOptions() const {
    return {"-F", "/dev/null", "-P", std::to_string(gate_->port()), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o",
            "PreferredAuthentications=publickey", "-o", "LogLevel=ERROR", "-i", (tmp_ / "ann_key").string()};
  }
  // sftp -b as ann (administrator, key login): stops at the first failing command.
  ToolRun SftpBatch(const std::string& batch) {
    WriteFile(tmp_ / "batch", batch);
    std::vector<std::string> argv = {"/usr/bin/sftp", "-b", (tmp_ / "batch").string()};
    for (const auto& a : KeyOptions()) argv.push_back(a);
    argv.push_back("ann@127.0.0.1");
    return RunTool(argv, {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()});
  }
  ToolRun ScpSftp(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/scp"};
    for (const auto& a : KeyOptions()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()});
  }
  static void ExpectServiceOwned(const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kNobody) << p;
    EXPECT_EQ(st.st_gid, kNogroup) << p;
  }
};

TEST_F(ShellgateSftpTest, AdministratorsUploadWithSftpAndScp) {
  StartGate({.pubkey = true});
  std::string content;
  for (int i = 0; i < 40000; ++i) content += "block " + std::to_string(i) + "\n";  // several requests
  const fs::path f = tmp_ / "image.qcow2";
  WriteFile(f, content);

  ToolRun r = SftpBatch("put " + f.string() + " x\nls /\nrename x y\nmkdir d\nput " + f.string() +
                        " /d/kept\nrm y\nls -l d\n");
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(Contains(r.out, "/x")) << r.out;
  EXPECT_TRUE(Contains(r.out, "kept")) << r.out;
  EXPECT_FALSE(fs::exists(drop_ / "x"));
  EXPECT_FALSE(fs::exists(drop_ / "y"));
  EXPECT_TRUE(fs::is_directory(drop_ / "d"));
  EXPECT_EQ(ReadFile(drop_ / "d" / "kept"), content);
  ExpectServiceOwned(drop_ / "d");
  ExpectServiceOwned(drop_ / "d" / "kept");
  const std::string log = gate_->stderr_text();
  EXPECT_TRUE(Contains(log, "New SFTP session for 'ann', 127.0.0.1:")) << log;
  EXPECT_TRUE(Contains(log, "sftp client exited session.")) << log;

  r = ScpSftp({f.string(), "ann@127.0.0.1:disk.qcow2"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(drop_ / "disk.qcow2"), content);
  ExpectServiceOwned(drop_ / "disk.qcow2");
  EXPECT_FALSE(Contains(gate_->stderr_text(), "SCP! ")) << "the legacy upload ran instead";

  // Drop-folder files are reachable by absolute and relative names, and by going round.
  r = ScpSftp({"ann@127.0.0.1:/d/../disk.qcow2", (tmp_ / "back").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp_ / "back"), content);
}

// Nothing outside the drop folder is read, written or linked to; set-id bits never land.
TEST_F(ShellgateSftpTest, WhatLeavesTheDropFolderIsRefusedOrMasked) {
  StartGate({.pubkey = true});
  const fs::path f = tmp_ / "f.txt";
  WriteFile(f, "data");
  ToolRun r = SftpBatch("put " + f.string() + " x\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string secret_before = ReadFile(tmp_ / "secret.txt");

  // A get sees no such file: "/etc/passwd" names a place in the drop folder, and the client's
  // own lookup of anything above "/" is refused.
  struct Case {
    std::string command;
    std::string says;
    fs::path must_not_exist;
  } cases[] = {
      {"get /etc/passwd " + (tmp_ / "passwd").string(), "not found", tmp_ / "passwd"},
      {"get ../secret.txt " + (tmp_ / "stolen").string(), "not found", tmp_ / "stolen"},
      {"get /../secret.txt " + (tmp_ / "stolen").string(), "not found", tmp_ / "stolen"},
      {"put " + f.string() + " ../x", "Permission denied", tmp_ / "x"},
      {"mkdir ../made", "Permission denied", tmp_ / "made"},
      {"symlink / link", "Permission denied", drop_ / "link"},
      {"symlink ../secret.txt link", "Permission denied", drop_ / "link"},
      {"chown 0 x", "Permission denied", {}},
      {"chgrp 0 x", "Permission denied", {}},
      {"rm ../secret.txt", "Permission denied", {}},
  };
  for (const auto& c : cases) {
    r = SftpBatch(c.command + "\n");
    EXPECT_NE(r.code, 0) << c.command << "\n" << r.out;
    EXPECT_TRUE(Contains(r.err, c.says)) << c.command << ": " << r.err;
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.must_not_exist))) << c.command;
    }
  }
  ExpectServiceOwned(drop_ / "x");
  EXPECT_EQ(ReadFile(tmp_ / "secret.txt"), secret_before);
  EXPECT_TRUE(Contains(gate_->stderr_text(), "sftp symlink (id ")) << "no request trace at -v 3";

  r = SftpBatch("chmod 4755 x\n");
  EXPECT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((drop_ / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Links planted in the drop folder (by anybody who may write there) are never written through,
// by the legacy upload or by the file-transfer one: not as the target, not as a name inside the
// folder, not as a directory the upload goes into.
TEST_F(ShellgateSftpTest, PlantedLinksAreNeverWrittenThrough) {
  StartGate({.pubkey = true});
  const fs::path outside = tmp_ / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "victim.txt", "untouched");
  // Writable by the service's own account, so that only the service's care keeps them whole.
  ASSERT_EQ(::chown(outside.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chown((outside / "victim.txt").c_str(), kNobody, kNogroup), 0);
  fs::create_symlink(outside / "victim.txt", drop_ / "file-link");
  fs::create_symlink(outside, drop_ / "dir-link");
  const fs::path upload_dir = tmp_ / "up";
  fs::create_directory(upload_dir);
  WriteFile(upload_dir / "file-link", "evil");  // a local file named like the planted link
  WriteFile(upload_dir / "new.txt", "evil");

  struct Case {
    std::string local, remote;
  } cases[] = {
      {(upload_dir / "new.txt").string(), "file-link"},
      {(upload_dir / "file-link").string(), "."},
      {(upload_dir / "new.txt").string(), "dir-link"},
      {(upload_dir / "file-link").string(), "dir-link"},
  };
  for (const auto& c : cases) {
    ToolRun legacy = Scp("pw-ann", {c.local, Host("ann", c.remote)});
    EXPECT_NE(legacy.code, 0) << "scp -O " << c.local << " " << c.remote;
    ToolRun sftp = ScpSftp({c.local, "ann@127.0.0.1:" + c.remote});
    EXPECT_NE(sftp.code, 0) << "scp " << c.local << " " << c.remote;
  }
  ToolRun r = SftpBatch("put " + (upload_dir / "new.txt").string() + " /dir-link/new.txt\n");
  EXPECT_NE(r.code, 0) << r.out;
  ToolRun rec = Scp("pw-ann", {"-r", upload_dir.string(), Host("ann", "dir-link")});
  EXPECT_NE(rec.code, 0);

  EXPECT_EQ(ReadFile(outside / "victim.txt"), "untouched");
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"victim.txt"});
  EXPECT_TRUE(fs::is_symlink(drop_ / "file-link"));
  EXPECT_TRUE(fs::is_symlink(drop_ / "dir-link"));
  EXPECT_FALSE(Contains(gate_->stderr_text(), "SCP! " + outside.string()));

  // Uploads that name no link still work beside them.
  r = Scp("pw-ann", {(upload_dir / "new.txt").string(), Host("ann", "fine.txt")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(drop_ / "fine.txt"), "evil");
}

// An upload cut short (the client's connection dropped, or the service killed and started
// again) never shows under its final name: a new name stays absent, an old file keeps its
// content, whichever form the upload took; and no half file is left behind under any name.
TEST_F(ShellgateSftpTest, ACutUploadNeverAppearsUnderItsName) {
  StartGate({.pubkey = true});
  const fs::path big = tmp_ / "big.img";
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 32; ++i) out << block;
  }
  const std::string old_content = "the complete old image\n";
  // Slowed down (-l, in Kbit/s) so that the cut comes in the middle.
  auto command = [&](const std::string& form, const std::string& name) {
    std::vector<std::string> argv;
    if (form == "sftp put") {
      WriteFile(tmp_ / "batch", "put " + big.string() + " " + name + "\n");
      argv = {"/usr/bin/sftp", "-l", "4096", "-b", (tmp_ / "batch").string()};
      for (const auto& a : KeyOptions()) argv.push_back(a);
      argv.push_back("ann@127.0.0.1");
    } else {
      argv = {"/usr/bin/scp", "-l", "4096"};
      if (form == "scp -O") argv.push_back("-O");
      for (const auto& a : KeyOptions()) argv.push_back(a);
      argv.insert(argv.end(), {big.string(), "ann@127.0.0.1:" + name});
    }
    return argv;
  };
  // Whether some file in the folder (under whatever name) has grown to `bytes`.
  auto grown = [&](std::uintmax_t bytes) {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(drop_, ec)) {
        if (e.is_regular_file(ec) && e.file_size(ec) >= bytes) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (const char* cut : {"the client's connection drops", "the service is killed"}) {
    for (const char* form : {"scp -O", "sftp put", "scp"}) {
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(std::string(form) + (overwrite ? ", over an old file, " : ", a new file, ") + cut);
        for (const auto& e : fs::directory_iterator(drop_)) fs::remove_all(e.path());
        const std::string name = "disk.img";
        if (overwrite) WriteFile(drop_ / name, old_content, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_all);
        const std::vector<std::string> argv = command(form, name);
        pkg::kit::ChildOptions o;
        o.program = argv[0];
        o.args.assign(argv.begin() + 1, argv.end());
        o.env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()};
        o.stderr_fd = -1;
        std::string err;
        auto client = pkg::kit::ChildProcess::Start(o, err);
        ASSERT_TRUE(client) << err;
        EXPECT_TRUE(grown(512 * 1024)) << "the upload did not get going";
        if (std::string(cut) == "the service is killed") {
          gate_->Stop(SIGKILL);
          client->Kill();
          StartGate({.pubkey = true});  // clears what the killed one left
        } else {
          client->Kill();
        }
        // The service sees the end: nothing is left but the old file, if any.
        std::vector<std::string> left;
        for (int i = 0; i < 500; ++i) {
          left.clear();
          for (const auto& e : fs::directory_iterator(drop_)) left.push_back(e.path().filename().string());
          if (left.size() == (overwrite ? 1u : 0u)) break;
          std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(left, overwrite ? std::vector<std::string>{name} : std::vector<std::string>{});
        if (overwrite) {
          EXPECT_EQ(ReadFile(drop_ / name), old_content);
        } else {
          EXPECT_FALSE(fs::exists(drop_ / name));
        }
      }
    }
  }
  EXPECT_TRUE(Contains(gate_->stderr_text(), "removed 1 unfinished uploads from " + drop_.string()))
      << gate_->stderr_text();
  // A whole upload still lands, replacing the old file.
  WriteFile(drop_ / "disk.img", old_content, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_all);
  ToolRun r = ScpSftp({big.string(), "ann@127.0.0.1:disk.img"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::file_size(drop_ / "disk.img"), fs::file_size(big));
}

// Many connections cut off at staggered moments, uploads of every form among them and
// sessions whose program's output is on its way to the client: connections end while file
// data is out on the writing threads and while the loop writes to them. The service goes on
// serving, no cut upload shows under its name or leaves its temporary behind, and whole
// uploads of both forms still land.
TEST_F(ShellgateSftpTest, ConnectionsCutWhileWritesAreOutLeaveTheServiceServing) {
  StartGate({.pubkey = true});
  const fs::path big = tmp_ / "big.img";
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 19);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 48; ++i) out << block;
  }
  const auto whole = fs::file_size(big);
  // Uploads with data in and not yet whole.
  auto Growing = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drop_, ec)) {
      std::error_code gone;
      const auto size = e.file_size(gone);
      n += !gone && size > 0 && size < whole;
    }
    return n;
  };
  const int input = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  constexpr int kRounds = 6, kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<pkg::kit::ChildProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
      const std::string name = "cut-" + std::to_string(round) + "-" + std::to_string(i) + ".img";
      // Each from an address of its own: the logins of one address are capped.
      const std::vector<std::string> from = {"-o", "BindAddress=127.0.0." + std::to_string(10 + i)};
      std::vector<std::string> argv;
      pkg::kit::ChildOptions o;
      switch (i % 4) {
        case 0:  // legacy upload
        case 1:  // over the file-transfer subsystem
          argv = {"/usr/bin/scp"};
          if (i % 4 == 0) argv.push_back("-O");
          for (const auto& a : KeyOptions()) argv.push_back(a);
          argv.insert(argv.end(), from.begin(), from.end());
          argv.insert(argv.end(), {big.string(), "ann@127.0.0.1:" + name});
          break;
        case 2: {
          WriteFile(tmp_ / ("batch" + std::to_string(i)), "put " + big.string() + " " + name + "\n");
          argv = {"/usr/bin/sftp", "-b", (tmp_ / ("batch" + std::to_string(i))).string()};
          for (const auto& a : KeyOptions()) argv.push_back(a);
          argv.insert(argv.end(), from.begin(), from.end());
          argv.push_back("ann@127.0.0.1");
          break;
        }
        default: {  // the program copies its input back as fast as the client sends it
          argv = {"/usr/bin/ssh", "-F", "/dev/null", "-p", std::to_string(gate_->port()), "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes",
                  "-o", "LogLevel=ERROR", "-i", (tmp_ / "ann_key").string()};
          argv.insert(argv.end(), from.begin(), from.end());
          argv.insert(argv.end(), {"-l", "ann", "127.0.0.1", "cat"});
          ASSERT_EQ(::lseek(input, 0, SEEK_SET), 0);
          o.stdin_fd = input;
          o.pipe_stdout = false;
          break;
        }
      }
      o.program = argv[0];
      o.args.assign(argv.begin() + 1, argv.end());
      o.env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()};
      o.stderr_fd = -1;
      o.own_process_group = true;
      std::string err;
      clients.push_back(pkg::kit::ChildProcess::Start(o, err));
      ASSERT_TRUE(clients.back()) << err;
    }
    // Cut one by one once the uploads are under way.
    const int uploads = kClients - kClients / 4;
    for (int i = 0; i < 1000 && Growing() < uploads; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < kClients; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 * ((i * 3 + round) % kClients)));
      auto& client = *clients[static_cast<std::size_t>(i)];
      // The whole client, its ssh too: the connection drops. The file-copying program alone:
      // its ssh ends the channel in the middle of the transfer.
      if ((i + round) % 2 == 0) ::kill(-client.pid(), SIGKILL);
      client.Kill();
    }
  }
  ::close(input);
  // The service sees every end: what is left under a final name is a whole upload that was
  // in before its client was cut, and no temporary stays.
  std::vector<std::string> partial;
  for (int i = 0; i < 500; ++i) {
    partial.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drop_, ec)) {
      std::error_code gone;
      if (!e.is_regular_file(gone) || e.file_size(gone) != whole) partial.push_back(e.path().filename().string());
    }
    if (partial.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(partial, std::vector<std::string>{});
  ASSERT_TRUE(gate_->running()) << gate_->stderr_text();
  const std::string log = gate_->stderr_text();
  EXPECT_FALSE(Contains(log, "AddressSanitizer")) << log;
  EXPECT_FALSE(Contains(log, "runtime error")) << log;

  for (const char* form : {"-O", ""}) {
    SCOPED_TRACE(form);
    fs::remove(drop_ / "whole.img");
    std::vector<std::string> args;
    if (*form) args.push_back(form);
    args.insert(args.end(), {big.string(), "ann@127.0.0.1:whole.img"});
    ToolRun r = ScpSftp(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(drop_ / "whole.img"), ReadFile(big));
  }
}

// A hard link planted in the drop folder to a file outside it is replaced by an upload of any
// form, never written through; the outside file keeps its content and its one other name.
TEST_F(ShellgateSftpTest, HardLinksAreReplacedNotWrittenThrough) {
  StartGate({.pubkey = true});
  const fs::path outside = tmp_ / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "target", "untouched");
  ASSERT_EQ(::chown((outside / "target").c_str(), kNobody, kNogroup), 0);  // the service could write it
  WriteFile(tmp_ / "src", "evil");
  struct Case {
    std::string form;
    std::function<ToolRun()> run;
  } cases[] = {
      {"scp -O", [&] { return Scp("pw-ann", {(tmp_ / "src").string(), Host("ann", "hlink")}); }},
      {"raw C line", [&] { return Ssh("ann", "pw-ann", {"127.0.0.1", "scp -t hlink"}, "C0644 5 hlink\nevil!" + std::string(1, '\0')); }},
      {"sftp put", [&] { return SftpBatch("put " + (tmp_ / "src").string() + " hlink\n"); }},
      {"scp", [&] { return ScpSftp({(tmp_ / "src").string(), "ann@127.0.0.1:hlink"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    fs::remove(drop_ / "hlink");
    fs::create_hard_link(outside / "target", drop_ / "hlink");
    ToolRun r = c.run();
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(outside / "target"), "untouched");
    EXPECT_EQ(fs::hard_link_count(outside / "target"), 1u);
    EXPECT_TRUE(ReadFile(drop_ / "hlink").starts_with("evil")) << ReadFile(drop_ / "hlink");
  }
}

TEST_F(ShellgateSftpTest, NonAdministratorsSeeOnlyTheChannelClose) {
  StartGate({});
  std::vector<std::string> argv = {"/usr/bin/sftp", "-F", "/dev/null", "-P", std::to_string(gate_->port()),
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
  for (const auto& a : PasswordOptions()) argv.push_back(a);
  argv.push_back("bob@127.0.0.1");
  ToolRun r = RunTool(argv, PasswordEnv("pw-bob"), "ls\n");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out + r.err, "not permitted")) << r.out << r.err;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "User is not permitted to use SFTP! Exiting...")) << gate_->stderr_text();
  EXPECT_TRUE(Contains(gate_->stderr_text(), "New SFTP session for 'bob', 127.0.0.1:"));
}

// A packet past the cap ends that file-transfer session only: the connection's next session
// still works.
TEST_F(ShellgateSftpTest, OversizedPacketEndsOnlyItsSession) {
  StartGate({});
  const std::string ctl = (tmp_ / "ctl").string();
  auto master = StartSsh("ann", "pw-ann", {"-M", "-S", ctl, "-N", "127.0.0.1"});
  ASSERT_TRUE(master);
  for (int i = 0; i < 300 && !fs::exists(ctl); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(ctl));
  const std::vector<std::string> shared = {"/usr/bin/ssh", "-F", "/dev/null", "-S", ctl, "-l", "ann"};
  std::string input("\0\0\0\5\1\0\0\0\3", 9);  // init, version 3
  input += std::string("\x7f\xff\xff\xff", 4) + std::string(1000, 'z');
  std::vector<std::string> a = shared;
  a.insert(a.end(), {"-s", "127.0.0.1", "sftp"});
  ToolRun bad = RunTool(a, PasswordEnv("pw-ann"), input, 30s);
  EXPECT_NE(bad.code, -1) << "the session was not ended";
  EXPECT_EQ(bad.out.substr(0, 9), std::string("\0\0\0\5\2\0\0\0\3", 9));  // version 3 came back
  EXPECT_TRUE(Contains(gate_->stderr_text(), "sftp server completed with error: packet of 2147483647 bytes refused"))
      << gate_->stderr_text();

  a = shared;
  a.insert(a.end(), {"127.0.0.1", "list"});
  ToolRun after = RunTool(a, PasswordEnv("pw-ann"));
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(Contains(after.out, "[-c] [list]")) << after.out;
  master->Kill();
}

}  // namespace

namespace {

using tests::support::ServiceFixture;
using service::api::Principal;

// The real controller behind the service and the real menu program behind the sessions: an
// account with a stored public key logs in with it (and with its password), lists its consoles,
// and gets the menu on a terminal.
TEST_F(ShellgateTest, EndToEndWithTheController) {
  // Names an older menu left in /tmp, so that what this run leaves there shows.
  fs::remove("/tmp/sshuser-readline.tmp");
  fs::remove("/tmp/sshuser-linehall.log");
  // The key questions on the controller's internal socket, in the group the service runs as.
  const std::string socket = (tmp_ / "internal.sock").string();
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-internal-socket", socket, "-internal-socket-group", "nogroup"},
                                    .internal_socket = false,
                                    .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  nlohmann::json body = {{"username", "sshuser"}, {"password", "pw-ann"}, {"pubkey", ann_key_}};
  auto made = svc->Call("POST", "/api/v0/users", *svc->Token(Principal::kAdministrator), body.dump());
  ASSERT_TRUE(made.ok()) << made.error;
  ASSERT_EQ(made.response.status, 200) << made.response.body;

  // The menu's own configuration names a controller that is not there: it asks the one the
  // service was given.
  WriteFile(tmp_ / "linehall.yml",
            "controller:\n  host: 127.0.0.1\n  port: " + std::to_string(tests::support::FreeLoopbackPort()) + "\n",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const fs::path wrapper = tmp_ / "linehall.sh";
  WriteFile(wrapper,
            std::string("#!/bin/sh\nexec ") + LINEHALL_BIN + " -config " + (tmp_ / "linehall.yml").string() + " \"$@\"\n",
            fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  StartGate({.pubkey = true, .controller = svc->base_url(), .controller_socket = socket, .linehall = wrapper.string()});

  // Anybody may hold the public key: 120 offers of it, without the private key, issue no token
  // and leave the user's own login working.
  auto login = svc->Call("POST", "/api/v0/authenticate", "", R"({"username":"sshuser","password":"pw-ann"})");
  ASSERT_EQ(login.response.status, 200) << login.response.body;
  const std::string rest_token = nlohmann::json::parse(login.response.body).get<std::string>();
  auto tokens = [&] {
    ToolRun q = RunTool({"/usr/bin/sqlite3", "-readonly", svc->state_dir() + "/controller.db",
                         "SELECT count(*) FROM user_token"},
                        {"PATH=/usr/bin:/bin"});
    return std::atoi(q.out.c_str());
  };
  // Each token the controller issues for a key is one logged "POST /api/internal/sshauth 200".
  auto issued = [&] {
    const std::string log = svc->process().stderr_text();
    std::size_t n = 0;
    for (auto at = log.find("POST /api/internal/sshauth 200"); at != std::string::npos;
         at = log.find("POST /api/internal/sshauth 200", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t issued_before = issued();
  const int tokens_before = tokens();
  const std::string before = svc->DatabaseDigest();
  ToolRun offers = RunTool({KEY_PROBE_CLIENT_BIN, std::to_string(gate_->port()), "sshuser",
                            (tmp_ / "ann_key.pub").string(), "120"},
                           {"PATH=/usr/bin:/bin", "HOME=" + tmp_.string()}, {}, 120s);
  EXPECT_EQ(offers.out, "probes accepted: 120 of 120\n") << offers.err;
  std::cout << "tokens issued by 120 key offers: " << issued() - issued_before
            << " (user_token rows added: " << tokens() - tokens_before << ")\n";
  EXPECT_EQ(issued(), issued_before);
  EXPECT_EQ(svc->DatabaseDigest(), before) << "key offers issued tokens";
  EXPECT_EQ(svc->Call("GET", "/api/v0/authok", rest_token).response.status, 200) << "the user was logged out";

  // The token the controller issued for the key works for the menu's own REST calls.
  ToolRun r = SshKey("sshuser", "ann_key", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("Lab")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Lines")) << r.out;
  EXPECT_FALSE(Contains(r.out, "controller request failed")) << r.out;
  EXPECT_TRUE(Contains(gate_->stderr_text(), "User 'sshuser' PASSED SSH authentication"));

  r = Ssh("sshuser", "pw-ann", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(Contains(r.out, "Lines")) << r.out;

  r = SshKey("sshuser", "stranger_key", {"127.0.0.1", "list"});
  EXPECT_EQ(r.code, 255) << r.out;

  auto ssh = StartSsh("sshuser", "pw-ann", {"-tt", "127.0.0.1"}, pkg::kit::ChildOptions::WindowSize{},
                      "xterm");
  ASSERT_TRUE(ssh);
  std::string screen;
  EXPECT_TRUE(ReadUntil(ssh->pty_fd(), screen, "consoles> ")) << screen;
  EXPECT_TRUE(Contains(screen, "Console Server")) << screen;
  ASSERT_EQ(::write(ssh->pty_fd(), "exit\r", 5), 5);
  auto st = ssh->WaitFor(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(st) << screen;
  EXPECT_TRUE(st->ok()) << st->Text() << screen;
  // Its line history and log are in the service's own folder, not under a name any account
  // could take in /tmp.
  EXPECT_TRUE(Contains(ReadFile(fs::path(LogFolder()) / "sshuser-readline.tmp"), "exit\n"));
  EXPECT_TRUE(fs::exists(fs::path(LogFolder()) / "sshuser-linehall.log"));
  EXPECT_FALSE(fs::exists("/tmp/sshuser-readline.tmp"));
  EXPECT_FALSE(fs::exists("/tmp/sshuser-linehall.log"));
}

}  // namespace
