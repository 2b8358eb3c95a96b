// hatchway.exe, the Windows build, under wine against the real controllerd in mock mode and the
// real dispatcher on loopback: the whole file workflow (config, init, run with a console bridged
// to a node) and the web interface, as a Windows desktop runs them. The password, the labs file's
// name and the environment carry characters outside every ANSI code page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "tests/support/daemon_process.h"
#include "tests/support/mock_controller.h"
#include "tests/support/service_fixture.h"
#include "tests/support/skip.h"
#include "tests/support/ws_forwarder.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::support::DaemonOptions;
using tests::support::DaemonProcess;

// Not representable in Windows-1252 (nor any other single ANSI code page with the rest).
const std::string kPassword = "p\xC3\xA4sswort-\xC5\x82\xC3\xB3\x64\xC5\xBA-\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";
const std::string kLabsName = "l\xC3\xA4\x62s-\xC5\x82\xC3\xB3\x64\xC5\xBA.yaml";

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// hatchway.exe of scripts/windows, or the file ORVEK_HATCHWAY_EXE names.
std::string HatchwayExe() {
  if (const char* v = std::getenv("ORVEK_HATCHWAY_EXE"); v && *v) return v;
  return HATCHWAY_EXE;
}

class HatchwayWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(WINE_BIN).empty()) ORVEK_SKIP_OR_FAIL("wine is not installed (scripts/setup)");
    if (!fs::exists(HatchwayExe())) ORVEK_SKIP_OR_FAIL(HatchwayExe() + " is not built (scripts/windows)");
    // One prefix for every run: wine makes it on first use, which takes a while, so once here.
    prefix_ = fs::path(HatchwayExe()).parent_path().parent_path() / "wineprefix";
    if (!fs::exists(prefix_ / "system.reg")) {
      auto boot = DaemonProcess::Start({.binary = WINE_BOOT_BIN, .args = {"--init"}, .env = WineEnv(),
                                        .wait_port = -1});
      ASSERT_TRUE(boot) << boot.error;
      ASSERT_EQ(boot->Wait(180s), 0) << boot->stderr_text();
    }
  }

  std::vector<std::pair<std::string, std::string>> WineEnv(
      std::vector<std::pair<std::string, std::string>> more = {}) const {
    more.emplace_back("WINEPREFIX", prefix_.string());
    more.emplace_back("WINEDEBUG", "-all");
    return more;
  }

  DaemonProcess::StartResult Hatchway(std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> env = {}) const {
    args.insert(args.begin(), HatchwayExe());
    return DaemonProcess::Start({.binary = WINE_BIN, .args = std::move(args), .env = WineEnv(std::move(env)),
                                 .wait_port = -1, .start_timeout = 60s});
  }

  // What a terminal shows while hatchway.exe runs with it as its console (its standard streams),
  // until the program ends or `limit` passes.
  std::string OnTerminal(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                         std::chrono::seconds limit) const {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    args.insert(args.begin(), {WINE_BIN, HatchwayExe()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env = WineEnv(std::move(env));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      ::close(slave);
      ::close(master);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(slave);
    std::string shown;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    int quiet = 0;  // polls without output since the program ended
    while (std::chrono::steady_clock::now() < give_up && quiet < 10) {
      if (!ended) {
        int status = 0;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
      }
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // every holder of the terminal has gone
        shown.append(buf, static_cast<size_t>(n));
        quiet = 0;
      } else if (ended) {
        ++quiet;  // the console's own process may still be writing
      }
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return shown;
  }

  fs::path prefix_;
};

// What a client of a console port sees within `limit`, until `until` shows up.
class ConsoleClient {
 public:
  bool Connect(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      sock_ = asio::ip::tcp::socket(io_);
      sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  bool ReadUntil(const std::string& until, std::chrono::milliseconds limit) {
    sock_.non_blocking(true);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      boost::system::error_code ec;
      const std::size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (ec) return false;
      seen_.append(buf, n);
    }
    return seen_.find(until) != std::string::npos;
  }
  void Type(const std::string& text) {
    sock_.non_blocking(false);
    asio::write(sock_, asio::buffer(text));
  }
  const std::string& seen() const { return seen_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
  std::string seen_;
};

struct TempDir {
  TempDir() {
    static int seq = 0;
    path = fs::temp_directory_path() / ("hatchway-wine-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The key of the address a `ui` on `port` printed, once it printed it (within a minute); empty
// when it did not.
std::string PrintedKey(DaemonProcess& ui, std::uint16_t port) {
  const std::string mark = "Serving UI/API on http://127.0.0.1:" + std::to_string(port) + "/?key=";
  for (int i = 0; i < 1200 && ui.running(); ++i) {
    const std::string out = ui.stdout_text();
    const auto at = out.find(mark);
    const auto end = at == std::string::npos ? at : out.find(',', at);
    if (end != std::string::npos) return out.substr(at + mark.size(), end - at - mark.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

bool Connects(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Whether `port` stops taking connections within `limit`. The wine server holds its own copy of a
// Windows program's sockets and lets go of it a moment after the program has ended.
bool ClosesWithin(std::uint16_t port, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (Connects(port)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(HatchwayWine, UsageNamesTheProgramNotItsWindowsPath) {
  auto h = Hatchway({"-h"});
  ASSERT_TRUE(h) << h.error;
  h->Wait(60s);
  // Text-mode output on Windows ends lines with CR LF.
  std::string err = h->stderr_text();
  std::erase(err, '\r');
  EXPECT_NE(err.find("\n\nUsage:\n\thatchway.exe [flags] COMMAND\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(":\\"), std::string::npos) << err;
  EXPECT_NE(err.find("-noverify"), std::string::npos) << err;
}

// On Windows a socket may bind a port another program listens on, unless that program holds it
// exclusively: a second `ui` on the port of a first is refused and says why, and the first keeps
// serving.
TEST_F(HatchwayWine, TwoUisOnOnePortTheSecondIsRefused) {
  const TempDir files;
  const std::uint16_t port = tests::support::FreePortRun(1);
  ASSERT_NE(port, 0);
  const std::vector<std::string> args = {"-config", (files.path / "config.yaml").string(), "-labs",
                                         (files.path / "labs.yaml").string(), "-listen", "127.0.0.1",
                                         "-port", std::to_string(port), "ui"};
  const std::vector<std::pair<std::string, std::string>> env = {{"RIVEDUDA_PASSWORD", "pw"}};
  auto first = Hatchway(args, env);
  ASSERT_TRUE(first) << first.error;
  const std::string key = PrintedKey(*first.process, port);
  ASSERT_FALSE(key.empty()) << first->stdout_text() << first->stderr_text();

  auto second = Hatchway(args, env);
  ASSERT_TRUE(second) << second.error;
  EXPECT_EQ(second->Wait(60s), 1) << second->stdout_text() << second->stderr_text();
  EXPECT_NE(second->stderr_text().find("listen tcp 127.0.0.1:" + std::to_string(port) +
                                       ": bind: address already in use"),
            std::string::npos)
      << second->stderr_text();
  EXPECT_EQ(second->stdout_text().find("Serving UI/API"), std::string::npos) << second->stdout_text();

  const std::string page = tests::support::RawExchange(
      port, "GET /?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n",
      30s);
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 400);
  EXPECT_TRUE(first->running());
  first->Stop(SIGTERM, 20s);
  EXPECT_TRUE(ClosesWithin(port, 10s));
}

// Text for a console goes out as UTF-16, so a console shows what the program says in any script,
// whatever its code page; redirected to a pipe it stays UTF-8.
TEST_F(HatchwayWine, ConsoleShowsTextOutsideTheCodePage) {
  const std::string flag = "-gr\xC3\xBC\xC3\x9F\x65-\xD0\xBF\xD0\xB0\xD1\x80";  // "grüße" and Cyrillic
  const std::string said = "flag provided but not defined: " + flag;
  // The terminal's character set is UTF-8, so wine's console turns UTF-16 into UTF-8 for it.
  const std::string shown = OnTerminal({flag}, {{"LC_ALL", "C.UTF-8"}}, 60s);
  EXPECT_NE(shown.find(said), std::string::npos) << shown;
  // The log's lines reach the console their own way; they too.
  const TempDir files;
  const std::string labs = (files.path / "l\xC3\xA4\x62s-\xD0\xBF\xD0\xB0\xD1\x80.yaml").string();
  const std::string logged = OnTerminal({"-config", (files.path / "none.yaml").string(), "-labs", labs, "run"},
                                        {{"LC_ALL", "C.UTF-8"}, {"RIVEDUDA_PASSWORD", "pw"}}, 60s);
  // The console is 80 columns wide: its lines are joined again, its cursor commands dropped.
  const std::string joined = std::regex_replace(logged, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\r|\n"), "");
  EXPECT_NE(joined.find("open " + labs + ": cannot read the file"), std::string::npos) << logged;

  auto piped = Hatchway({flag});
  ASSERT_TRUE(piped) << piped.error;
  EXPECT_EQ(piped->Wait(60s), 2);
  EXPECT_NE(piped->stderr_text().find(said), std::string::npos) << piped->stderr_text();
}

TEST_F(HatchwayWine, ConfigInitRunAndUiAgainstTheController) {
  auto mock = tests::support::StartMockController(CONTROLLERD_BIN, DISPATCHER_BIN, ORVEK_SHIPPED_DEFINITIONS);
  ASSERT_TRUE(mock.ok()) << mock.error;
  auto& svc = mock.service;
  std::string admin_password;
  {
    std::ifstream pw(svc->admin_password_file());
    std::getline(pw, admin_password);
  }
  auto login = [&](const std::string& user, const std::string& password) {
    auto r = svc->Call("POST", "/api/v0/authenticate", "",
                       nlohmann::json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.response.status, 200) << r.response.body;
    return r.response.status == 200 ? nlohmann::json::parse(r.response.body).get<std::string>() : std::string();
  };
  const std::string admin = login("admin", admin_password);
  ASSERT_FALSE(admin.empty());
  // The desktop's user, with a password outside the local code page; the lab is theirs.
  auto made = svc->Call("POST", "/api/v0/users", admin,
                        nlohmann::json{{"username", "operator"}, {"password", kPassword}, {"admin", false}}.dump());
  ASSERT_EQ(made.response.status, 200) << made.response.body;
  const std::string token = login("operator", kPassword);
  ASSERT_FALSE(token.empty());
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = svc->Call(method, target, token, body);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.response;
  };
  auto lab = call("POST", "/api/v0/labs", R"({"title": "wine lab"})");
  ASSERT_EQ(lab.status, 200) << lab.body;
  const std::string lab_id = nlohmann::json::parse(lab.body).at("id");
  auto node = call("POST", "/api/v0/labs/" + lab_id + "/nodes",
                   R"({"node_definition": "vrouter", "label": "r1", "x": 0, "y": 0})");
  ASSERT_EQ(node.status, 200) << node.body;
  const std::string node_id = nlohmann::json::parse(node.body).at("id");
  ASSERT_LT(call("PUT", "/api/v0/labs/" + lab_id + "/start").status, 300);
  bool booted = false;
  for (int i = 0; i < 150 && !booted; ++i) {
    auto s = call("GET", "/api/v0/labs/" + lab_id + "/nodes/" + node_id + "/state");
    booted = s.status == 200 && nlohmann::json::parse(s.body).value("state", "") == "BOOTED";
    if (!booted) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(booted);
  // The controller's public address as a desktop sees it: one TLS front for the REST API and the
  // dispatcher's console websockets.
  tests::support::WsForwarder front(
      "127.0.0.1:" + std::to_string(mock.dispatcher_port),
      {.tls = true, .http_upstream = "127.0.0.1:" + std::to_string(svc->port())});
  front.Start();

  // The files live in one directory that outlasts the runs.
  const TempDir files;
  const fs::path& dir = files.path;
  const std::string config_file = (dir / "config.yaml").string();
  const std::string labs_file = (dir / kLabsName).string();
  const std::uint16_t ports = tests::support::FreePortRun(2);
  ASSERT_NE(ports, 0);
  const std::uint16_t console_port = ports;
  const std::uint16_t ui_port = static_cast<std::uint16_t>(ports + 1);
  const std::vector<std::pair<std::string, std::string>> user = {
      {"RIVEDUDA_CONTROLLER", front.address()},
      {"RIVEDUDA_VERIFY_TLS", "false"},  // the front's certificate is made up for the test
      {"RIVEDUDA_USERNAME", "operator"},
      {"RIVEDUDA_PASSWORD", kPassword},
      {"RIVEDUDA_LISTEN_ADDRESS", "127.0.0.1"},
      {"RIVEDUDA_CONSOLE_START_PORT", std::to_string(console_port)}};

  {
    SCOPED_TRACE("config");
    auto h = Hatchway({"-config", config_file, "config"}, {{"RIVEDUDA_PASSWORD", kPassword}});
    ASSERT_TRUE(h) << h.error;
    ASSERT_EQ(h->Wait(60s), 0) << h->stderr_text();
    const std::string text = Slurp(config_file);
    EXPECT_NE(text.find("# RIVEDUDA_PASSWORD\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("password:"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  {
    SCOPED_TRACE("init");
    auto h = Hatchway({"-config", (dir / "none.yaml").string(), "-labs", labs_file, "init", "--enable-all"}, user);
    ASSERT_TRUE(h) << h.error;
    ASSERT_EQ(h->Wait(90s), 0) << h->stderr_text();
    EXPECT_NE(h->stderr_text().find("lab file written."), std::string::npos) << h->stderr_text();
    ASSERT_TRUE(fs::exists(labs_file)) << "the labs file is not under its UTF-8 name";
    const YAML::Node labs = YAML::Load(Slurp(labs_file));
    const YAML::Node l = labs[lab_id];
    ASSERT_TRUE(l.IsMap()) << Slurp(labs_file);
    EXPECT_EQ(l["lab_title"].as<std::string>(), "wine lab");
    const YAML::Node dev = l["nodes"][node_id]["devices"][0];
    EXPECT_EQ(dev["name"].as<std::string>(), "serial0");
    EXPECT_EQ(dev["listen_port"].as<int>(), console_port);
    EXPECT_TRUE(dev["enabled"].as<bool>());
  }
  {
    SCOPED_TRACE("run");
    // The labs file named through the environment this time.
    auto env = user;
    env.emplace_back("RIVEDUDA_LAB_CONFIG_NAME", labs_file);
    auto h = Hatchway({"-config", (dir / "none.yaml").string(), "run"}, env);
    ASSERT_TRUE(h) << h.error;
    ConsoleClient console;
    ASSERT_TRUE(console.Connect(console_port, 60s)) << h->stderr_text();
    console.Type("\r\n");
    ASSERT_TRUE(console.ReadUntil("login:", 30s)) << console.seen() << "\n" << h->stderr_text();
    console.Type("hello from the desktop\r\n");
    EXPECT_TRUE(console.ReadUntil("hello from the desktop", 30s)) << console.seen();
    // wine hands SIGINT to the program as a console's Ctrl-C: it stops its devices and ends
    // normally, the port closed.
    EXPECT_EQ(h->Stop(SIGINT, 20s), 0) << h->stderr_text();
    EXPECT_TRUE(ClosesWithin(console_port, 10s));
  }
  {
    SCOPED_TRACE("ui");
    auto h = Hatchway({"-config", (dir / "none.yaml").string(), "-labs", labs_file, "-listen", "127.0.0.1",
                       "-port", std::to_string(ui_port), "ui"},
                      user);
    ASSERT_TRUE(h) << h.error;
    const std::string key = PrintedKey(*h.process, ui_port);
    ASSERT_FALSE(key.empty()) << h->stdout_text() << h->stderr_text();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ui_port) + "\r\nConnection: close\r\n";
    const std::string version = tests::support::RawExchange(
        ui_port, "GET /api/version HTTP/1.1\r\n" + host + "X-Hatchway-Key: " + key + "\r\n\r\n", 30s);
    ASSERT_EQ(version.rfind("HTTP/1.1 200", 0), 0u) << version;
    const std::string body = version.substr(version.find("\r\n\r\n") + 4);
    const auto v = nlohmann::json::parse(body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << body;
    EXPECT_EQ(tests::support::RawExchange(ui_port, "GET /api/version HTTP/1.1\r\n" + host + "\r\n", 30s)
                  .rfind("HTTP/1.1 403", 0),
              0u);
    const std::string page =
        tests::support::RawExchange(ui_port, "GET /?key=" + key + " HTTP/1.1\r\n" + host + "\r\n", 30s);
    ASSERT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 400);
    EXPECT_NE(page.find("text/html"), std::string::npos);
    EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), Slurp(fs::path(HATCHWAY_WEB_DIR) / "index.html"));
    // SIGTERM ends the process outright, as a Windows process is ended from outside; its ports
    // go with it.
    h->Stop(SIGTERM, 20s);
    EXPECT_FALSE(h->running());
    EXPECT_TRUE(ClosesWithin(ui_port, 10s));
  }
  EXPECT_LT(call("PUT", "/api/v0/labs/" + lab_id + "/stop").status, 300);
}

}  // namespace
