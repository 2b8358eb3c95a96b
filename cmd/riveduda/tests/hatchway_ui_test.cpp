// hatchway ui as a process on a loopback port, against a scripted controller: every route and
// code of the local API, and the guards that keep other web sites out of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "pkg/net/websocket.h"

#include "pkg/riveduda/tests/fake_controller.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/skip.h"

#ifndef HATCHWAY_BIN
#error "HATCHWAY_BIN must name the hatchway program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::DaemonProcess;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Connects(uint16_t port) { return tests::support::RawExchange(port, "", 200ms) != "connect failed"; }

// Whether something takes a connection on `address` (IPv4) and `port`.
bool ConnectsAt(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The codes of a request status reply, in order.
  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    const json j = Json();
    if (j.is_object() && j.contains("errors"))
      for (const auto& e : j["errors"]) out.push_back(e.value("code", ""));
    return out;
  }
};

Reply ParseReply(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// One controller scene: lab l1 ("lab one") with nodes r1 (serial0 and vnc, enabled) and r2
// (serial0, not enabled).
tests::support::FakeReply Key(const std::string& k) { return {.status = 200, .body = "\"" + k + "\""}; }

// A controller that accepts connections and never answers, but for the first ones, which get
// `first_replies` in turn; Close() ends the calls waiting on it.
class SilentController {
 public:
  explicit SilentController(std::vector<std::string> first_replies = {}) : replies_(std::move(first_replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) return;
        if (accepted_ < replies_.size()) {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
          }
          const std::string& reply = replies_[accepted_];
          (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(fd);
        }
        std::lock_guard lk(mu_);
        if (accepted_++ >= replies_.size()) held_.push_back(fd);
        cv_.notify_all();
      }
    });
  }
  ~SilentController() { Close(); }
  void Close() {
    if (accepter_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      accepter_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard lk(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  // Waits until `n` connections were accepted, answered ones included.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  const std::vector<std::string> replies_;
  size_t accepted_ = 0;  // written by the accepting thread only, under mu_
};

class HatchwayUi : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() / ("hatchway-ui-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    fs::create_directories(dir_);
    // Device ports below the ephemeral range: a port an outgoing connection of another suite
    // took meanwhile would make a start fail with "207".
    const uint16_t base = tests::support::FreePortRun(4);
    ASSERT_NE(base, 0);
    for (uint16_t i = 0; i < 4; ++i) ports_[i] = static_cast<uint16_t>(base + i);
  }
  void TearDown() override {
    ui_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string LabsYaml() const {
    return "l1:\n"
           "  lab_title: lab one\n  state: STARTED\n  enabled: false\n  id: l1\n"
           "  nodes:\n"
           "    n1:\n      label: r1\n      devices:\n"
           "        - {name: serial0, listen_port: " + std::to_string(ports_[0]) + ", enabled: true}\n"
           "        - {name: vnc, listen_port: " + std::to_string(ports_[1]) + ", enabled: true}\n"
           "    n2:\n      label: r2\n      devices:\n"
           "        - {name: serial0, listen_port: " + std::to_string(ports_[2]) + ", enabled: false}\n";
  }

  // Serves the controller routes hatchway uses; call before StartUi.
  // The version and the keys need the token of a login.
  void ServeController(FakeHttpServer& ctl) {
    ctl.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")"});
    auto authorized = [](FakeReply reply) {
      return [reply](const tests::support::RecordedRequest& q) {
        return q.Header("Authorization") == "Bearer tok-1" ? reply : FakeReply{.status = 401, .body = "{}"};
      };
    };
    ctl.OnCall("GET", "/api/v0/system_information", authorized({.status = 200, .body = R"({"version":"9.1"})"}));
    ctl.OnCall("GET", "/api/v0/labs/{lab}/nodes/{node}/keys/console",
               authorized(Key("11111111-2222-3333-4444-555555555555")));
    ctl.OnCall("GET", "/api/v0/labs/{lab}/nodes/{node}/keys/vnc", authorized(Key("vkey")));
  }

  void StartUi(const std::string& controller, std::vector<std::string> extra_args = {},
               const std::string& listen = "127.0.0.1") {
    ui_port_ = 0;
    if (!fs::exists(dir_ / "labs.yaml")) std::ofstream(dir_ / "labs.yaml") << LabsYaml();
    std::vector<std::string> args = {"-config", (dir_ / "config.yaml").string(), "-labs",
                                     (dir_ / "labs.yaml").string(), "-listen", listen, "-port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("ui");
    auto started = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                         .args = args,
                                         .env = {{"RIVEDUDA_CONTROLLER", controller},
                                                 {"RIVEDUDA_PASSWORD", "pw-secret"},
                                                 {"RIVEDUDA_USERNAME", "alice"}},
                                         .wait_port = -1});
    ASSERT_TRUE(started) << started.error;
    ui_ = std::move(started.process);
    AwaitServing();
  }

  // Reads the port and the key from the address the program prints once it serves. The program
  // binds a port of its own choosing and names it; nothing can take it between a probe and the
  // bind.
  void AwaitServing() {
    const std::string mark = "Serving UI/API on http://127.0.0.1:";
    // Generous: a sanitizer build on a machine busy with the whole suite can be slow to start.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (ui_port_ == 0 && std::chrono::steady_clock::now() < give_up) {
      const std::string out = ui_->stdout_text();
      const auto at = out.find(mark);
      const auto end = at == std::string::npos ? at : out.find(", Ctrl-C to stop.\n", at);
      if (end == std::string::npos) {
        std::this_thread::sleep_for(25ms);
        continue;
      }
      const std::string url = out.substr(at + mark.size(), end - at - mark.size());  // "8080/?key=..."
      const auto key_at = url.find("/?key=");
      ASSERT_NE(key_at, std::string::npos) << url;
      key_ = url.substr(key_at + 6);
      ui_port_ = static_cast<uint16_t>(std::stoi(url));
    }
    ASSERT_NE(ui_port_, 0) << ui_->stdout_text() << ui_->stderr_text();
  }

  uint16_t port() const { return ui_port_ ? ui_port_ : ui_->port(0); }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(port()); }

  // A request of the page: it carries the key.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::optional<std::string> host = std::nullopt, std::chrono::milliseconds wait = 5s) {
    headers.emplace_back("X-Hatchway-Key", key_);
    return Stranger(method, target, body, std::move(headers), host, wait);
  }
  // A request of anyone else on the machine: only what it names itself.
  Reply Stranger(const std::string& method, const std::string& target, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> host = std::nullopt, std::chrono::milliseconds wait = 5s) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host.value_or(own_host()) +
                      "\r\nConnection: close\r\n";
    bool has_type = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      if (k == "Content-Type") has_type = true;
    }
    if (method == "POST" && !has_type) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return ParseReply(tests::support::RawExchange(port(), req, wait));
  }

  json Labs() { return Call("GET", "/api/list").Json(); }
  json Device(const json& labs, const char* node, size_t i) { return labs["l1"]["nodes"][node]["devices"][i]; }

  fs::path dir_;
  uint16_t ports_[4] = {};
  uint16_t ui_port_ = 0;  // what a ui started by StartUi bound
  std::string key_;       // and the key it printed
  std::unique_ptr<DaemonProcess> ui_;
};

TEST_F(HatchwayUi, StartAndStopDevicesByPath) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  // The lab is not enabled: nothing started with the program.
  EXPECT_FALSE(Connects(ports_[0]));

  // Without a port the device starts on its stored port; the missing port is still reported.
  Reply r = Call("PUT", "/api/start/l1/n1/serial0");
  EXPECT_EQ(r.status, 406) << r.body;
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"100"});
  EXPECT_EQ(r.Json()["status"], 406);
  EXPECT_TRUE(Connects(ports_[0]));
  json labs = Labs();
  EXPECT_EQ(Device(labs, "n1", 0)["running"], true);
  EXPECT_EQ(Device(labs, "n1", 0)["status"], "TCP/" + std::to_string(ports_[0]));

  // Starting it again: 205, the listener untouched.
  r = Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0]));
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"205"});
  EXPECT_TRUE(Connects(ports_[0]));

  // Stop with a port, then start on a new port: the device moves there and stays.
  r = Call("PUT", "/api/stop/l1/n1/serial0/" + std::to_string(ports_[0]));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["errors"], json::array());
  EXPECT_FALSE(Connects(ports_[0]));
  r = Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[3]));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Connects(ports_[3]));
  EXPECT_EQ(Device(Labs(), "n1", 0)["listen_port"], ports_[3]);

  // By node, by lab, all: only enabled devices; r2's serial0 is not enabled.
  EXPECT_EQ(Call("PUT", "/api/start/l1/n1").Codes(), std::vector<std::string>{"205"});
  EXPECT_TRUE(Connects(ports_[1]));
  EXPECT_EQ(Call("PUT", "/api/stop/l1").status, 200);
  EXPECT_FALSE(Connects(ports_[3]));
  EXPECT_FALSE(Connects(ports_[1]));
  // All: only enabled labs, and l1 is not one until the page enables it.
  EXPECT_EQ(Call("PUT", "/api/start").status, 200);
  EXPECT_FALSE(Connects(ports_[3]));
  labs = Labs();
  labs["l1"]["enabled"] = true;
  ASSERT_EQ(Call("POST", "/api/list", labs.dump()).status, 200);
  EXPECT_EQ(Call("PUT", "/api/start").status, 200);
  EXPECT_TRUE(Connects(ports_[3]));
  EXPECT_FALSE(Connects(ports_[2]));
  EXPECT_EQ(Call("PUT", "/api/stop").status, 200);
  EXPECT_FALSE(Connects(ports_[3]));
}

TEST_F(HatchwayUi, DeviceControlFailuresCarryTheirCodes) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  const std::string p = "/" + std::to_string(ports_[3]);
  const struct {
    std::string target;
    std::vector<std::string> codes;
  } cases[] = {
      {"/api/start/nolab", {"201"}},
      {"/api/start/l1/nonode", {"202"}},
      {"/api/start/l1/nonode/serial0" + p, {"203"}},
      {"/api/start/l1/n2/vnc" + p, {"203"}},
      // A name that is no device names nothing (it is not taken as serial0).
      {"/api/start/l1/n1/console" + p, {"203"}},
      {"/api/start/l1/n1/serial8" + p, {"203"}},
      {"/api/stop/l1/n1/bogus/x", {"203", "100"}},
      {"/api/start/l1/n1/vnc/12ab", {"100"}},
      {"/api/stop/nolab", {"201"}},
  };
  for (const auto& c : cases) {
    const Reply r = Call("PUT", c.target);
    EXPECT_EQ(r.status, 406) << c.target << " " << r.body;
    EXPECT_EQ(r.Codes(), c.codes) << c.target << " " << r.body;
  }
  // The unknown device name started nothing, also not serial0.
  EXPECT_FALSE(Connects(ports_[0]));
  EXPECT_FALSE(Connects(ports_[3]));
  EXPECT_EQ(Device(Labs(), "n1", 0)["running"], false);
  const Reply details = Call("PUT", "/api/start/l1/n1/console/1");
  EXPECT_EQ(details.Json()["errors"][0]["message"], "Can't find device in node of lab");
  EXPECT_EQ(details.Json()["errors"][0]["details"], "l1/n1/console: element not found (l1/n1/console)");
  // The vnc start above with a port that is not a number started on the stored port.
  EXPECT_TRUE(Connects(ports_[1]));
}

TEST_F(HatchwayUi, GetOfAStartRouteIsAStaticFileAndThereIsNone) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  EXPECT_EQ(Call("GET", "/api/start").status, 404);
  EXPECT_EQ(Call("GET", "/api/start/l1/n1/serial0/9000").status, 404);
  EXPECT_FALSE(Connects(ports_[0]));
  // A device stop without a port has no route either.
  EXPECT_EQ(Call("PUT", "/api/stop/l1/n1/serial0").status, 404);
  EXPECT_EQ(Call("GET", "/no/such/file.js").status, 404);

  const Reply page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, Slurp(fs::path(HATCHWAY_WEB_DIR) / "index.html"));
  EXPECT_EQ(Call("GET", "/index.html").body, page.body);
}

TEST_F(HatchwayUi, ListLoadsAndRefusesABadFileWithoutLosingTheMap) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  json labs = Labs();
  ASSERT_TRUE(labs.contains("l1")) << labs.dump();
  EXPECT_EQ(labs["l1"]["id"], "l1");
  EXPECT_EQ(labs["l1"]["lab_title"], "lab one");
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);

  // A file that does not decode: 101, the map as it was.
  std::ofstream(dir_ / "labs.yaml") << "l1: [unclosed";
  Reply r = Call("GET", "/api/list?load");
  EXPECT_EQ(r.status, 406) << r.body;
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"101"});
  EXPECT_EQ(Labs()["l1"]["lab_title"], "lab one");
  // No file at all: the same.
  fs::remove(dir_ / "labs.yaml");
  EXPECT_EQ(Call("GET", "/api/list?load=1").Codes(), std::vector<std::string>{"101"});
  EXPECT_EQ(Labs()["l1"]["lab_title"], "lab one");

  // A good file replaces the map; what runs is synced into it.
  std::string text = LabsYaml();
  text.replace(text.find("lab one"), 7, "lab renamed");
  std::ofstream(dir_ / "labs.yaml") << text;
  r = Call("GET", "/api/list?load");
  EXPECT_EQ(r.status, 200) << r.body;
  labs = r.Json();
  EXPECT_EQ(labs["l1"]["lab_title"], "lab renamed");
  EXPECT_EQ(Device(labs, "n1", 0)["running"], true);
  EXPECT_EQ(labs["l1"]["enabled"], true);
}

TEST_F(HatchwayUi, PostedLabMapIsCheckedAndNeverSaysWhatRuns) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/vnc/" + std::to_string(ports_[1])).status, 200);
  const json before = Labs();

  for (const std::string& body :
       {std::string("not json"), std::string(R"({"l1": {"state": "GONE"}})"),
        std::string(R"({"l1": {"nodes": {"n1": {"devices": [{"name": "serial0", "listen_port": 70000}]}}}})")}) {
    const Reply r = Call("POST", "/api/list", body);
    EXPECT_EQ(r.status, 406) << body;
    EXPECT_EQ(r.Codes(), std::vector<std::string>{"103"}) << body;
    EXPECT_EQ(Labs(), before) << body;
  }

  // The page claims serial0 runs and vnc does not: neither is taken.
  json posted = before;
  posted["l1"]["nodes"]["n1"]["devices"][0]["running"] = true;
  posted["l1"]["nodes"]["n1"]["devices"][0]["status"] = "TCP/1";
  posted["l1"]["nodes"]["n1"]["devices"][1]["running"] = false;
  posted["l1"]["nodes"]["n1"]["devices"][1]["status"] = "";
  posted["l1"]["lab_title"] = "edited";
  Reply r = Call("POST", "/api/list", posted.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["errors"], json::array());
  json labs = Labs();
  EXPECT_EQ(labs["l1"]["lab_title"], "edited");
  EXPECT_EQ(Device(labs, "n1", 0)["running"], false);
  EXPECT_EQ(Device(labs, "n1", 0)["status"], "");
  EXPECT_EQ(Device(labs, "n1", 1)["running"], true);
  EXPECT_EQ(Device(labs, "n1", 1)["status"], "TCP/" + std::to_string(ports_[1]));
  // So serial0 starts rather than being "already running".
  r = Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0]));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Connects(ports_[0]));

  // With `save` the map goes to the labs file, without the password-free config being touched.
  posted["l1"]["lab_title"] = "saved";
  ASSERT_EQ(Call("POST", "/api/list?save", posted.dump()).status, 200);
  const YAML::Node file = YAML::Load(Slurp(dir_ / "labs.yaml"));
  EXPECT_EQ(file["l1"]["lab_title"].as<std::string>(), "saved");
  EXPECT_TRUE(file["l1"]["nodes"]["n1"]["devices"][0]["running"].as<bool>());
}

TEST_F(HatchwayUi, ConfigurationNeverShowsThePasswordAndLogsInAgainWhenChanged) {
  FakeHttpServer ctl({.tls = true});
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());

  Reply r = Call("GET", "/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Json().contains("password"));
  EXPECT_EQ(r.body.find("pw-secret"), std::string::npos);
  EXPECT_EQ(r.Json()["verify_tls"], true);
  EXPECT_EQ(r.Json()["controller"], ctl.url());

  // The controller's certificate is made up: with the check on, no version.
  r = Call("GET", "/api/version");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"109"});
  EXPECT_EQ(r.Json()["errors"][0]["message"], "Connectivity error");
  EXPECT_EQ(r.Json()["status"], 406);

  // A body that does not decode: 106, nothing changed, no file written.
  r = Call("POST", "/api/config", R"({"verify_tls": "off"})");
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"106"});
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));

  r = Call("POST", "/api/config", R"({"verify_tls": false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(Call("GET", "/api/config").Json()["verify_tls"], false);
  const std::string file = Slurp(dir_ / "config.yaml");
  EXPECT_NE(file.find("verify_tls: false"), std::string::npos) << file;
  EXPECT_EQ(file.find("pw-secret"), std::string::npos);
  EXPECT_EQ(file.find("password:"), std::string::npos);

  const size_t logins = ctl.Count("POST", "/api/v0/authenticate");
  r = Call("GET", "/api/version");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["controller"], "9.1");
  EXPECT_EQ(r.Json()["local"].get<std::string>().rfind("hatchway 0.3.1-build-", 0), 0u) << r.body;
  // The token was emptied: the next request logged in again, with the old password.
  EXPECT_EQ(ctl.Count("POST", "/api/v0/authenticate"), logins + 1);
  const auto reqs = ctl.requests();
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    if (it->path != "/api/v0/authenticate") continue;
    EXPECT_EQ(json::parse(it->body)["password"], "pw-secret");
    break;
  }
  // The request log shows no body.
  EXPECT_EQ(ui_->stdout_text().find("pw-secret"), std::string::npos);
}

TEST_F(HatchwayUi, PostedPasswordIsUsedNeverSavedNorLogged) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url(), {"-v", "6"});
  ASSERT_EQ(Call("GET", "/api/version").status, 200);
  ASSERT_EQ(Call("POST", "/api/config", R"({"password": "new-secret-9", "username": "bob"})").body, "OK");
  ASSERT_EQ(Call("GET", "/api/version").status, 200);
  std::vector<std::string> logins;
  for (const auto& q : ctl.requests())
    if (q.path == "/api/v0/authenticate") logins.push_back(q.body);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(json::parse(logins[0])["password"], "pw-secret");
  EXPECT_EQ(json::parse(logins[1])["password"], "new-secret-9");
  EXPECT_EQ(json::parse(logins[1])["username"], "bob");
  EXPECT_EQ(Slurp(dir_ / "config.yaml").find("new-secret-9"), std::string::npos);
  // A cut-short body at the highest verbosity: neither dumped nor quoted.
  EXPECT_EQ(Call("POST", "/api/config", R"({"password": "cut-secret-7)").Codes(), std::vector<std::string>{"106"});
  ui_->Stop();
  for (const std::string& text : {ui_->stderr_text(), ui_->stdout_text()}) {
    EXPECT_EQ(text.find("new-secret-9"), std::string::npos) << text;
    EXPECT_EQ(text.find("cut-secret-7"), std::string::npos) << text;
  }
}

TEST_F(HatchwayUi, SecondRefreshWithinTheLockTimeIsTooManyRequests) {
  FakeHttpServer ctl;
  pkg::riveduda::testing::Scene scene;
  scene.labs = {{.id = "c1", .title = "from controller", .nodes = {{"m1", "r9", "router"}}}};
  scene.delay = 1s;  // each stage of the first refresh: it holds the lock longer than the second waits
  pkg::riveduda::testing::Serve(ctl, scene);
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());

  Reply first;
  std::thread t([&] { first = Call("GET", "/api/refresh", "", {}, std::nullopt, 60s); });
  ASSERT_TRUE(ctl.WaitForRequests(1, 5s));
  const Reply second = Call("GET", "/api/refresh", "", {}, std::nullopt, 60s);
  t.join();
  EXPECT_EQ(second.status, 400) << second.body;
  ASSERT_EQ(second.Codes(), std::vector<std::string>{"107"});
  EXPECT_EQ(second.Json()["errors"][0]["message"], "Can't refresh data");
  EXPECT_EQ(second.Json()["errors"][0]["details"], "too many requests");
  EXPECT_EQ(second.Json()["status"], 406);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "OK");
  const json labs = Labs();
  ASSERT_TRUE(labs.contains("c1")) << labs.dump();
  EXPECT_FALSE(labs.contains("l1"));
  EXPECT_EQ(labs["c1"]["enabled"], false);
}

TEST_F(HatchwayUi, RefreshFailureIsReported) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.On("GET", "/api/v0/keys/console", {.status = 500, .body = "broken"});
  ctl.On("GET", "/api/v0/keys/vnc", {.status = 200, .body = "{}"});
  ctl.On("GET", "/api/v0/simplified_node_definitions", {.status = 200, .body = "[]"});
  ctl.Start();
  StartUi(ctl.url());
  const Reply r = Call("GET", "/api/refresh");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"107"});
  EXPECT_EQ(r.Json()["errors"][0]["details"], "broken");
  EXPECT_TRUE(Labs().contains("l1"));
}

TEST_F(HatchwayUi, ConfigurationThatDoesNotEncodeIsReportedNotSent) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  auto started = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                       .args = {"-config", (dir_ / "config.yaml").string(), "-labs",
                                                (dir_ / "labs.yaml").string(), "-listen", "127.0.0.1", "-port",
                                                "{port0}", "ui"},
                                       .env = {{"RIVEDUDA_CONTROLLER", ctl.url()},
                                               {"RIVEDUDA_PASSWORD", "pw"},
                                               {"RIVEDUDA_USERNAME", "bad\xff name"}},
                                       .ports = 1});
  ASSERT_TRUE(started) << started.error;
  ui_ = std::move(started.process);
  AwaitServing();
  const Reply r = Call("GET", "/api/config");
  EXPECT_EQ(r.status, 406) << r.body;
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"104"});
  EXPECT_EQ(r.Json()["errors"][0]["message"], "Can't read config");
}

TEST_F(HatchwayUi, VersionWithTheControllerDown) {
  StartUi("http://127.0.0.1:" + std::to_string(tests::support::FreeLoopbackPort()));
  const Reply r = Call("GET", "/api/version");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"109"});
}

TEST_F(HatchwayUi, OtherSitesCanNeitherReadNorChangeAnything) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  const std::string config = Call("GET", "/api/config").body;
  const std::string other = "http://127.0.0.1:" + std::to_string(ports_[3]);
  const std::string own = "http://" + own_host();

  // A name that resolves to loopback but is not the listener's (DNS rebinding): 421 for all.
  for (const std::string& host : {"rebind.example:" + std::to_string(port()), std::string("127.0.0.1"),
                                 "127.0.0.1:" + std::to_string(ports_[3])}) {
    EXPECT_EQ(Call("GET", "/api/config", "", {}, host).status, 421) << host;
    EXPECT_EQ(Call("GET", "/", "", {}, host).status, 421) << host;
  }
  EXPECT_EQ(Call("GET", "/api/config", "", {}, "localhost:" + std::to_string(port())).status, 200);
  EXPECT_EQ(Call("GET", "/api/config", "", {}, "LOCALHOST:" + std::to_string(port())).status, 200);

  const struct {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"POST", "/api/config", R"({"controller": "http://attacker.example"})", {{"Origin", other}}},
      {"POST", "/api/config", R"({"controller": "http://attacker.example"})", {{"Origin", "null"}}},
      {"POST", "/api/config", R"({"controller": "http://attacker.example"})", {{"Sec-Fetch-Site", "cross-site"}}},
      {"POST", "/api/config", R"({"controller": "http://attacker.example"})", {{"Sec-Fetch-Site", "same-site"}}},
      {"POST", "/api/list", "{}", {{"Origin", other}}},
      {"PUT", "/api/start", "", {{"Origin", other}}},
      {"PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0]), "", {{"Sec-Fetch-Site", "cross-site"}}},
      {"GET", "/api/refresh", "", {{"Origin", other}}},
      {"GET", "/api/refresh", "", {{"Sec-Fetch-Site", "cross-site"}}},
      {"GET", "/api/list?load", "", {{"Origin", other}}},
  };
  for (const auto& c : refused) {
    const Reply r = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << c.headers[0].second;
    EXPECT_TRUE(r.Header("access-control-allow-origin").empty());
  }
  // A form or a fetch with a text body is refused even without those headers.
  Reply r = Call("POST", "/api/config", R"({"controller": "http://attacker.example"})",
                 {{"Content-Type", "text/plain;charset=UTF-8"}});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"106"});
  r = Call("POST", "/api/list", "{}", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"103"});

  EXPECT_EQ(Call("GET", "/api/config").body, config);
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
  EXPECT_FALSE(Connects(ports_[0]));
  EXPECT_TRUE(Labs().contains("l1"));
  // Neither a refresh nor a device start reached the controller.
  EXPECT_EQ(ctl.requests().size(), 0u);

  // Reading is allowed from anywhere the Host is right: the browser keeps the reply from
  // another site, and the plain list has no effect.
  EXPECT_EQ(Call("GET", "/api/list", "", {{"Origin", other}}).status, 200);
  // The page's own requests pass.
  EXPECT_EQ(Call("POST", "/api/list", Labs().dump(), {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}).status,
            200);
  EXPECT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0]), "", {{"Origin", own}}).status, 200);
  EXPECT_TRUE(Connects(ports_[0]));
}

// Any local account reaches the loopback port. Without the key the program printed, every
// request that would tell or change something is refused before it has any effect: the password
// goes to no other server, no file is written or read, no listener moves. With the key the same
// requests do what they always did.
TEST_F(HatchwayUi, WithoutTheKeyNothingIsToldOrChanged) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  // A server another account runs: it asks for a login and keeps what it gets.
  FakeHttpServer elsewhere;
  elsewhere.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("taken")"});
  elsewhere.On("GET", "/api/v0/keys/console", {.status = 401, .body = "{}"});
  elsewhere.On("GET", "/api/v0/keys/vnc", {.status = 401, .body = "{}"});
  elsewhere.On("GET", "/api/v0/simplified_node_definitions", {.status = 401, .body = "{}"});
  elsewhere.Start();
  // A file only hatchway's user may read; one line of it is what must never be told.
  const fs::path private_file = dir_ / "private.txt";
  std::ofstream(private_file) << "hidden-account: x1y2z3\n";
  fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path planted = dir_ / "planted.yaml";
  const std::string serial = "/l1/n1/serial0/" + std::to_string(ports_[0]);
  StartUi(ctl.url());
  ASSERT_EQ(Call("PUT", "/api/start" + serial).status, 200);
  ASSERT_TRUE(ConnectsAt("127.0.0.1", ports_[0]));
  ASSERT_FALSE(ConnectsAt("127.0.0.2", ports_[0]));
  const std::string labs_before = Call("GET", "/api/list").body;
  const size_t controller_calls = ctl.requests().size();

  auto config = [](const json& j) { return j.dump(); };
  const struct Step {
    std::string method, target, body;
  } steps[] = {
      // Take the password: another controller, then a refresh logs in there.
      {"POST", "/api/config", config({{"controller", elsewhere.url()}})},
      {"GET", "/api/refresh", ""},
      // Write a file as the user.
      {"POST", "/api/config", config({{"lab_config_name", planted.string()}})},
      {"POST", "/api/list?save", R"({"x": {"lab_title": "echo planted"}})"},
      // Read one.
      {"POST", "/api/config", config({{"lab_config_name", private_file.string()}})},
      {"GET", "/api/list?load", ""},
      // Put the consoles on every address.
      {"POST", "/api/config", config({{"listen_address", ""}})},
      {"PUT", "/api/stop" + serial, ""},
      {"PUT", "/api/start" + serial, ""},
      // Read what the user has.
      {"GET", "/api/config", ""},
      {"GET", "/api/list", ""},
      {"GET", "/api/version", ""},
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
  };
  std::string wrong = key_;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const struct Caller {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
  } strangers[] = {
      {"no key", {}, ""},
      {"empty key", {{"X-Hatchway-Key", ""}}, ""},
      {"wrong key", {{"X-Hatchway-Key", wrong}}, ""},
      {"part of the key", {{"X-Hatchway-Key", key_.substr(0, 16)}}, ""},
      {"key and more", {{"X-Hatchway-Key", key_ + "0"}}, ""},
      {"wrong key in the query", {}, "key=" + wrong},
      // The page's own address is no key for the API.
      {"key in the query of the API", {}, "key=" + key_},
  };
  for (const auto& who : strangers) {
    for (const auto& step : steps) {
      std::string target = step.target;
      const bool api = target.rfind("/api/", 0) == 0;
      if (!who.query.empty() && (api || who.name.find("API") == std::string::npos))
        target += (target.find('?') == std::string::npos ? "?" : "&") + who.query;
      const Reply r = Stranger(step.method, target, step.body, who.headers);
      EXPECT_EQ(r.status, 403) << who.name << ": " << step.method << " " << target << " " << r.body;
      for (const char* told : {"hidden-account", "lab one", "alice", "<html", "9.1"})
        EXPECT_EQ(r.body.find(told), std::string::npos) << who.name << ": " << step.method << " " << target;
    }
  }
  // A stranger is refused before any body: never asked to send one.
  const std::string early = tests::support::RawExchange(
      port(),
      "POST /api/list?save HTTP/1.1\r\nHost: " + own_host() +
          "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
      5s);
  EXPECT_EQ(early.substr(0, 12), "HTTP/1.1 403") << early;
  EXPECT_EQ(early.find("100 Continue"), std::string::npos) << early;

  // Nothing reached another server or the controller, nothing was written, nothing moved.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(ctl.requests().size(), controller_calls);
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
  EXPECT_FALSE(fs::exists(planted));
  const json cfg = Call("GET", "/api/config").Json();
  EXPECT_EQ(cfg["controller"], ctl.url());
  EXPECT_EQ(cfg["lab_config_name"], (dir_ / "labs.yaml").string());
  EXPECT_EQ(cfg["listen_address"], "127.0.0.1");
  EXPECT_EQ(Call("GET", "/api/list").body, labs_before);
  EXPECT_TRUE(ConnectsAt("127.0.0.1", ports_[0]));
  EXPECT_FALSE(ConnectsAt("127.0.0.2", ports_[0]));

  // The address the program printed opens the page; the request log does not repeat its key.
  const Reply page = Stranger("GET", "/?key=" + key_);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, Slurp(fs::path(HATCHWAY_WEB_DIR) / "index.html"));
  EXPECT_EQ(page.Header("referrer-policy"), "no-referrer");
  // The page's scripts and styles are the program's own, the same for everyone.
  EXPECT_EQ(Stranger("GET", "/app.js").status, 200);
  const std::string out = ui_->stdout_text();
  EXPECT_EQ(out.find(key_), out.rfind(key_)) << out;
  EXPECT_NE(out.find("\"GET http://" + own_host() + "/?key=(key) HTTP/1.1\""), std::string::npos) << out;

  // With the key the same requests do what they always did.
  ASSERT_EQ(Call("POST", "/api/config", config({{"controller", elsewhere.url()}})).body, "OK");
  EXPECT_EQ(Call("GET", "/api/refresh").status, 400);
  size_t logins = 0;
  for (const auto& q : elsewhere.requests()) {
    if (q.path != "/api/v0/authenticate") continue;
    ++logins;
    EXPECT_EQ(json::parse(q.body)["password"], "pw-secret");
  }
  EXPECT_EQ(logins, 1u);
  ASSERT_EQ(Call("POST", "/api/config", config({{"controller", ctl.url()}, {"listen_address", ""}})).body,
            "OK");
  EXPECT_EQ(Call("PUT", "/api/stop" + serial).status, 200);
  EXPECT_EQ(Call("PUT", "/api/start" + serial).status, 200);
  EXPECT_TRUE(ConnectsAt("127.0.0.2", ports_[0]));
  ASSERT_EQ(Call("POST", "/api/config", config({{"lab_config_name", private_file.string()}})).body, "OK");
  // A file that is no labs file is refused and named, never quoted.
  const Reply load = Call("GET", "/api/list?load");
  EXPECT_EQ(load.Codes(), std::vector<std::string>{"101"}) << load.body;
  EXPECT_NE(load.body.find(private_file.string()), std::string::npos) << load.body;
  EXPECT_EQ(load.body.find("hidden-account"), std::string::npos) << load.body;
  EXPECT_EQ(load.body.find("x1y2z3"), std::string::npos) << load.body;
  ASSERT_EQ(Call("POST", "/api/config", config({{"lab_config_name", planted.string()}})).body, "OK");
  EXPECT_EQ(Call("POST", "/api/list?save", R"({"x": {"lab_title": "echo planted"}})").status, 200);
  EXPECT_NE(Slurp(planted).find("echo planted"), std::string::npos);
}

// The same as another account on the machine would try it, with its own tools.
TEST_F(HatchwayUi, AnotherAccountGetsNothing) {
  ORVEK_REQUIRE_ROOT("the requests run as nobody: needs root");
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  const std::string base = "http://" + own_host();
  auto as_nobody = [&](std::vector<std::string> curl_args) {
    std::vector<std::string> args = {"-u", "nobody", "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), curl_args.begin(), curl_args.end());
    auto p = DaemonProcess::Start({.binary = "/usr/sbin/runuser", .args = args, .wait_port = -1});
    if (!p) return p.error;
    p.process->Wait(20s);
    return p.process->stdout_text();
  };
  EXPECT_EQ(as_nobody({"-H", "Content-Type: application/json", "-d", R"({"controller": "http://127.0.0.1:9"})",
                       base + "/api/config"}),
            "403");
  EXPECT_EQ(as_nobody({base + "/api/config"}), "403");
  EXPECT_EQ(as_nobody({base + "/"}), "403");
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
  EXPECT_EQ(Call("GET", "/api/config").Json()["controller"], ctl.url());
}

TEST_F(HatchwayUi, RepliesCarryTheSecurityHeadersAndTheRequestId) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  const std::string long_id(65, 'x');
  const std::string max_id(64, 'y');
  const struct {
    std::string method, target;
    std::optional<std::string> host;
  } cases[] = {{"GET", "/", std::nullopt},
               {"GET", "/api/config", std::nullopt},
               {"PUT", "/api/start/nolab", std::nullopt},
               {"GET", "/missing", std::nullopt},
               {"GET", "/api/list", std::string("rebind.example")}};
  for (const auto& c : cases) {
    const Reply r = Call(c.method, c.target, "", {{"X-Request-Id", "rid-1"}}, c.host);
    EXPECT_EQ(r.Header("content-security-policy"), "default-src 'self'") << c.target;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.Header("x-frame-options"), "DENY") << c.target;
    for (const auto& [name, value] : r.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
  }

  Reply r = Call("PUT", "/api/start/nolab", "", {{"X-Request-Id", max_id}});
  EXPECT_EQ(r.Json()["request_id"], max_id);
  r = Call("PUT", "/api/start/nolab", "", {{"X-Request-Id", long_id}});
  const std::string generated = r.Json()["request_id"];
  EXPECT_NE(generated, long_id);
  EXPECT_FALSE(generated.empty());
  EXPECT_EQ(r.Header("x-request-id"), generated);
  const std::string next = Call("PUT", "/api/start/nolab").Json()["request_id"];
  EXPECT_NE(next, generated);

  // One request log line per request, led by its identifier.
  const std::string log = ui_->stdout_text();
  EXPECT_NE(log.find("[" + max_id + "] \"PUT http://" + own_host() + "/api/start/nolab HTTP/1.1\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("[" + generated + "] "), std::string::npos) << log;
  EXPECT_EQ(log.find(long_id), std::string::npos);
}

TEST_F(HatchwayUi, ListensOnLoopbackWhenListenAddressIsNot) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url(), {}, "");
  EXPECT_EQ(Call("GET", "/api/config").status, 200);
  EXPECT_EQ(Call("GET", "/api/config", "", {}, "[::1]:" + std::to_string(port())).status, 200);
  EXPECT_NE(ui_->stderr_text().find("the web interface listens on loopback only (127.0.0.1, ::1)"),
            std::string::npos)
      << ui_->stderr_text();
  EXPECT_NE(ui_->stdout_text().find("Running... Serving UI/API on http://" + own_host() + "/?key=" + key_ +
                                    ", Ctrl-C to stop.\n"),
            std::string::npos);
  EXPECT_EQ(key_.size(), 64u);
  // Device ports still follow listen_address (all addresses here).
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);
  EXPECT_TRUE(Connects(ports_[0]));
  EXPECT_EQ(ui_->Stop(2), 0);
}

TEST_F(HatchwayUi, EnabledDevicesStartWithTheProgramAndABadLabsFileEndsIt) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  std::string text = LabsYaml();
  text.replace(text.find("enabled: false"), 14, "enabled: true");
  std::ofstream(dir_ / "labs.yaml") << text;
  StartUi(ctl.url());
  EXPECT_TRUE(Connects(ports_[0]));
  EXPECT_TRUE(Connects(ports_[1]));
  EXPECT_FALSE(Connects(ports_[2]));
  EXPECT_EQ(ui_->stdout_text().rfind("Starting up...\n", 0), 0u);
  EXPECT_EQ(ui_->Stop(2), 0);

  std::ofstream(dir_ / "labs.yaml") << "l1: [unclosed";
  auto bad = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                   .args = {"-config", (dir_ / "config.yaml").string(), "-labs",
                                            (dir_ / "labs.yaml").string(), "-listen", "127.0.0.1", "-port",
                                            "{port0}", "ui"},
                                   .env = {{"RIVEDUDA_PASSWORD", "pw"}},
                                   .ports = 1,
                                   .wait_port = -1});
  ASSERT_TRUE(bad) << bad.error;
  EXPECT_EQ(bad->Wait(20s), 0);
  EXPECT_EQ(bad->stdout_text().find("Running..."), std::string::npos);
}

TEST_F(HatchwayUi, BodiesOverTheCapAreRefusedWithACode) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  const Reply r = Call("POST", "/api/config", std::string(70 * 1024, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Codes(), std::vector<std::string>{"105"});
  EXPECT_EQ(r.Json()["errors"][0]["message"], "Can't read data");
}

// A telnet client on a device port the API opened reaches the controller address's console
// websocket with the device's key and the login token.
TEST_F(HatchwayUi, StartedConsoleBridgesToTheControllerWithKeyAndToken) {
  namespace ws = pkg::net::ws;
  FakeHttpServer ctl;
  ServeController(ctl);
  std::mutex mu;
  std::string target, auth, typed;
  ctl.router().HandleWebSocket("/ws/dispatch/frontend/console",
                               [&](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
                                 {
                                   std::lock_guard lk(mu);
                                   target = std::string(up.request().target());
                                   auth = std::string(up.request()["Authorization"]);
                                 }
                                 auto conn = co_await up.Accept();
                                 if (!conn) co_return;
                                 co_await conn->Write(ws::MessageType::kBinary, "router>");
                                 ws::Message m;
                                 while (!co_await conn->Read(m)) {
                                   std::lock_guard lk(mu);
                                   typed.append(m.payload);
                                 }
                               });
  ctl.Start();
  StartUi(ctl.url());
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports_[0]);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The telnet preamble, then what the console sent.
  std::string got;
  char buf[256];
  while (got.size() < 12 + 7) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.substr(12), "router>");
  ASSERT_EQ(::send(fd, "a", 1, MSG_NOSIGNAL), 1);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (!typed.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(typed, "a");
    EXPECT_EQ(target, "/ws/dispatch/frontend/console?uuid=11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(auth, "Bearer tok-1");
  }
  // Stopping the device ends the client's connection.
  ASSERT_EQ(Call("PUT", "/api/stop/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

}  // namespace

// Calls waiting on a controller that never answers hold up nothing else: while the version, a
// device start and a refresh wait, the configuration and the list are read and the configuration
// changed.
TEST_F(HatchwayUi, ASilentControllerHoldsUpOnlyTheCallsWaitingOnIt) {
  SilentController ctl;
  StartUi(ctl.url());
  std::atomic<bool> version_done{false}, start_done{false}, refresh_done{false};
  Reply version, start, refresh;
  std::thread version_call([&] {
    version = Call("GET", "/api/version", {}, {}, std::nullopt, 60s);
    version_done = true;
  });
  ASSERT_TRUE(ctl.WaitForConnections(1, 10s));
  EXPECT_EQ(Call("GET", "/api/config").status, 200);
  EXPECT_EQ(Call("GET", "/api/list").status, 200);
  EXPECT_EQ(Call("POST", "/api/config", R"({"populate_all": true})").body, "OK");
  EXPECT_EQ(Call("GET", "/api/config").Json()["populate_all"], true);
  EXPECT_FALSE(version_done);

  std::thread start_call([&] {
    start = Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0]), {}, {}, std::nullopt, 60s);
    start_done = true;
  });
  ASSERT_TRUE(ctl.WaitForConnections(2, 10s));
  const json labs = Labs();
  EXPECT_EQ(labs["l1"]["lab_title"], "lab one");
  EXPECT_EQ(Device(labs, "n1", 0)["running"], false);
  EXPECT_EQ(Call("GET", "/api/config").status, 200);
  EXPECT_FALSE(version_done);
  EXPECT_FALSE(start_done);

  // A refresh asks for the console keys, the screen keys and the node definitions at once.
  std::thread refresh_call([&] {
    refresh = Call("GET", "/api/refresh", {}, {}, std::nullopt, 60s);
    refresh_done = true;
  });
  ASSERT_TRUE(ctl.WaitForConnections(5, 10s));
  EXPECT_EQ(Labs()["l1"]["lab_title"], "lab one");
  EXPECT_EQ(Call("GET", "/api/config").status, 200);
  EXPECT_FALSE(refresh_done);
  EXPECT_FALSE(version_done);
  EXPECT_FALSE(start_done);

  ctl.Close();
  version_call.join();
  start_call.join();
  refresh_call.join();
  EXPECT_EQ(refresh.status, 400) << refresh.body;
  EXPECT_EQ(refresh.Codes(), std::vector<std::string>{"107"});
  EXPECT_EQ(Labs()["l1"]["lab_title"], "lab one");
  EXPECT_EQ(version.status, 400) << version.body;
  EXPECT_EQ(version.Codes(), std::vector<std::string>{"109"});
  EXPECT_EQ(start.Codes(), std::vector<std::string>{"206"}) << start.body;
  EXPECT_FALSE(Connects(ports_[0]));
}

// A posted map that switches a lab off while its devices run keeps the switch off; the stop the
// page sends next ends the devices. A map loaded from disk still marks such a lab as enabled.
TEST_F(HatchwayUi, PostedMapSwitchesOffALabWhoseDevicesRun) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  json labs = Labs();
  labs["l1"]["enabled"] = true;
  ASSERT_EQ(Call("POST", "/api/list", labs.dump()).status, 200);
  ASSERT_EQ(Call("PUT", "/api/start/l1").status, 200);
  ASSERT_TRUE(Connects(ports_[0]));

  labs = Labs();
  labs["l1"]["enabled"] = false;
  ASSERT_EQ(Call("POST", "/api/list?save", labs.dump()).status, 200);
  labs = Labs();
  EXPECT_EQ(labs["l1"]["enabled"], false);
  EXPECT_EQ(Device(labs, "n1", 0)["running"], true);
  EXPECT_EQ(Device(labs, "n1", 1)["running"], true);
  // Starting all enabled labs leaves it alone.
  EXPECT_EQ(Call("PUT", "/api/start").Codes(), std::vector<std::string>{});

  // Loaded from disk, a lab with running devices reads as enabled.
  labs = Call("GET", "/api/list?load").Json();
  EXPECT_EQ(labs["l1"]["enabled"], true);
  labs["l1"]["enabled"] = false;
  ASSERT_EQ(Call("POST", "/api/list", labs.dump()).status, 200);

  EXPECT_EQ(Call("PUT", "/api/stop/l1").status, 200);
  EXPECT_FALSE(Connects(ports_[0]));
  EXPECT_FALSE(Connects(ports_[1]));
  labs = Labs();
  EXPECT_EQ(labs["l1"]["enabled"], false);
  EXPECT_EQ(Device(labs, "n1", 0)["running"], false);
}

// A login that hangs holds up no configuration change: the new name is taken while the login
// made with the old one still waits, and that login's token is not kept.
TEST_F(HatchwayUi, ALoginThatHangsHoldsUpNoConfigurationChange) {
  SilentController ctl({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"});
  StartUi(ctl.url());
  std::atomic<bool> version_done{false};
  Reply version;
  std::thread version_call([&] {
    version = Call("GET", "/api/version", {}, {}, std::nullopt, 60s);
    version_done = true;
  });
  // The refused request, then the login that never gets an answer.
  ASSERT_TRUE(ctl.WaitForConnections(2, 10s));
  EXPECT_EQ(Call("POST", "/api/config", R"({"username": "carol"})").body, "OK");
  EXPECT_EQ(Call("GET", "/api/config").Json()["username"], "carol");
  EXPECT_FALSE(version_done);
  ctl.Close();
  version_call.join();
  EXPECT_EQ(version.Codes(), std::vector<std::string>{"109"}) << version.body;
}

// A labs file that cannot be written is answered as the failure it is, while the posted map is
// taken all the same.
TEST_F(HatchwayUi, SaveToAFileThatCannotBeWrittenIsAFailure) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  StartUi(ctl.url());
  json posted = Labs();
  posted["l1"]["lab_title"] = "kept in memory";
  // A folder holds the file's name (permissions would not stop root).
  fs::remove(dir_ / "labs.yaml");
  fs::create_directory(dir_ / "labs.yaml");
  const Reply r = Call("POST", "/api/list?save", posted.dump());
  EXPECT_EQ(r.status, 406) << r.body;
  ASSERT_EQ(r.Codes(), std::vector<std::string>{"110"}) << r.body;
  EXPECT_EQ(r.Json()["errors"][0]["message"], "Can't save labs");
  EXPECT_NE(r.Json()["errors"][0]["details"].get<std::string>().find((dir_ / "labs.yaml").string()), std::string::npos)
      << r.body;
  EXPECT_EQ(Labs()["l1"]["lab_title"], "kept in memory");
  // Without `save` nothing is written and nothing fails.
  EXPECT_EQ(Call("POST", "/api/list", posted.dump()).status, 200);

  // The same for the configuration: taken, and the failure to write it told.
  fs::remove(dir_ / "config.yaml");
  fs::create_directory(dir_ / "config.yaml");
  const Reply cr = Call("POST", "/api/config", R"({"username": "carol"})");
  EXPECT_EQ(cr.status, 406) << cr.body;
  ASSERT_EQ(cr.Codes(), std::vector<std::string>{"111"}) << cr.body;
  EXPECT_EQ(cr.Json()["errors"][0]["message"], "Can't save config");
  EXPECT_NE(cr.Json()["errors"][0]["details"].get<std::string>().find((dir_ / "config.yaml").string()),
            std::string::npos)
      << cr.body;
  EXPECT_EQ(Call("GET", "/api/config").Json()["username"], "carol");
}

// `ui` that cannot listen and `run` whose every port is taken end with a failure status, not
// with the message that they serve.
TEST_F(HatchwayUi, CommandsThatCannotServeFail) {
  FakeHttpServer ctl;
  ServeController(ctl);
  ctl.Start();
  std::string text = LabsYaml();
  text.replace(text.find("enabled: false"), 14, "enabled: true");
  std::ofstream(dir_ / "labs.yaml") << text;
  // Another program holds the interface's port and both enabled device ports.
  std::vector<int> held;
  auto hold = [&](uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ASSERT_EQ(::listen(fd, 4), 0);
    held.push_back(fd);
  };
  hold(ports_[0]);
  hold(ports_[1]);
  hold(ports_[3]);
  struct Case {
    std::string command;
    std::string must_not_say;
  } cases[] = {{"ui", "Running... Serving UI/API"}, {"run", "Running... Press Ctrl-C to stop."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto p = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                   .args = {"-config", (dir_ / "config.yaml").string(), "-labs",
                                            (dir_ / "labs.yaml").string(), "-listen", "127.0.0.1", "-port",
                                            std::to_string(ports_[3]), c.command},
                                   .env = {{"RIVEDUDA_CONTROLLER", ctl.url()}, {"RIVEDUDA_PASSWORD", "pw"}},
                                   .wait_port = -1});
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p->Wait(20s), 1) << p->stdout_text() << p->stderr_text();
    EXPECT_EQ(p->stdout_text().find(c.must_not_say), std::string::npos) << p->stdout_text();
    if (c.command == "run") {
      // Each failed start is told, with the listen error.
      const std::string err = p->stderr_text();
      EXPECT_NE(err.find("Can't start device: l1/n1/serial0/" + std::to_string(ports_[0])), std::string::npos) << err;
      EXPECT_NE(err.find("Can't start device: l1/n1/vnc/" + std::to_string(ports_[1])), std::string::npos) << err;
      EXPECT_NE(err.find("no device started"), std::string::npos) << err;
    }
  }
  // One port free again: `run` serves the device it could start and still tells the other.
  ::close(held[0]);
  auto run = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                   .args = {"-config", (dir_ / "config.yaml").string(), "-labs",
                                            (dir_ / "labs.yaml").string(), "-listen", "127.0.0.1", "run"},
                                   .env = {{"RIVEDUDA_CONTROLLER", ctl.url()}, {"RIVEDUDA_PASSWORD", "pw"}},
                                   .wait_port = -1});
  ASSERT_TRUE(run) << run.error;
  for (int i = 0; i < 200 && run->stdout_text().find("Press Ctrl-C") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(run->stdout_text().find("| 127.0.0.1:" + std::to_string(ports_[0]) + " "), std::string::npos)
      << run->stdout_text();
  EXPECT_NE(run->stderr_text().find("Can't start device: l1/n1/vnc/"), std::string::npos) << run->stderr_text();
  EXPECT_TRUE(Connects(ports_[0]));
  EXPECT_EQ(run->Stop(SIGTERM, 5s), 0);
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

// A running device whose lab the lab map no longer lists is stopped: no call could name it later,
// and its port would stay open until the program ends.
TEST_F(HatchwayUi, DevicesTheLabMapDropsAreStopped) {
  FakeHttpServer ctl;
  ServeController(ctl);
  // The controller now lists no lab at all.
  ctl.On("GET", "/api/v0/keys/console", {.status = 200, .body = R"({"k1": {"node_id": "x", "lab_id": "y", "label": "z", "line": 0}})"});
  ctl.On("GET", "/api/v0/keys/vnc", {.status = 200, .body = "{}"});
  ctl.On("GET", "/api/v0/simplified_node_definitions", {.status = 200, .body = "[]"});
  ctl.On("GET", "/api/v0/labs", {.status = 200, .body = "[]"});
  ctl.Start();
  struct Case {
    std::string name;
    std::function<Reply()> drop;
  } cases[] = {
      {"posted map", [&] { return Call("POST", "/api/list", "{}"); }},
      {"loaded file",
       [&] {
         std::ofstream(dir_ / "labs.yaml") << "{}\n";
         return Call("GET", "/api/list?load");
       }},
      // The lab is switched off, so the refresh's own stop of enabled labs leaves its device.
      {"refresh", [&] { return Call("GET", "/api/refresh"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "labs.yaml");
    StartUi(ctl.url());
    ASSERT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);
    ASSERT_TRUE(Connects(ports_[0]));
    const Reply r = c.drop();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(Labs().contains("l1"));
    EXPECT_FALSE(Connects(ports_[0]));
    EXPECT_NE(ui_->stderr_text().find("stopping l1/n1/serial0: no longer in the lab map"), std::string::npos)
        << ui_->stderr_text();
    ui_->Stop();
  }
}

// A device started before the configuration changed: its next client dials the controller
// configured now, with the token that controller gave, and follows the new extra_lf.
TEST_F(HatchwayUi, RunningDeviceFollowsAChangedController) {
  namespace ws = pkg::net::ws;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> auths;
    std::string first_message;
  };
  auto serve = [](FakeHttpServer& ctl, const std::string& token, Seen& seen) {
    ctl.On("POST", "/api/v0/authenticate", {.status = 200, .body = "\"" + token + "\""});
    auto authorized = [token](FakeReply reply) {
      return [reply, token](const tests::support::RecordedRequest& q) {
        return q.Header("Authorization") == "Bearer " + token ? reply : FakeReply{.status = 401, .body = "{}"};
      };
    };
    ctl.OnCall("GET", "/api/v0/labs/{lab}/nodes/{node}/keys/console",
               authorized(Key("11111111-2222-3333-4444-555555555555")));
    ctl.OnCall("GET", "/api/v0/labs/{lab}/nodes/{node}/keys/vnc", authorized(Key("vkey")));
    ctl.router().HandleWebSocket("/ws/dispatch/frontend/console",
                                 [&seen](ws::WsUpgrade& up) -> boost::asio::awaitable<void> {
                                   {
                                     std::lock_guard lk(seen.mu);
                                     seen.auths.emplace_back(up.request()["Authorization"]);
                                   }
                                   auto conn = co_await up.Accept();
                                   if (!conn) co_return;
                                   co_await conn->Write(ws::MessageType::kBinary, "router>");
                                   ws::Message m;
                                   bool first = true;
                                   while (!co_await conn->Read(m)) {
                                     std::lock_guard lk(seen.mu);
                                     if (first) seen.first_message = m.payload;
                                     first = false;
                                   }
                                 });
  };
  FakeHttpServer old_ctl, new_ctl;
  Seen at_old, at_new;
  serve(old_ctl, "tok-old", at_old);
  serve(new_ctl, "tok-new", at_new);
  old_ctl.Start();
  new_ctl.Start();
  StartUi(old_ctl.url());
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/serial0/" + std::to_string(ports_[0])).status, 200);
  auto client_sees_console = [&] {
    const std::string got = tests::support::RawExchange(ports_[0], "", 1s);
    return got.find("router>") != std::string::npos;
  };
  EXPECT_TRUE(client_sees_console());

  ASSERT_EQ(Call("POST", "/api/config", json{{"controller", new_ctl.url()}, {"extra_lf", true}}.dump()).body, "OK");
  // A start at the new controller logs in there.
  ASSERT_EQ(Call("PUT", "/api/start/l1/n1/vnc/" + std::to_string(ports_[1])).status, 200);
  EXPECT_TRUE(client_sees_console());
  {
    std::lock_guard lk(at_old.mu);
    EXPECT_EQ(at_old.auths, std::vector<std::string>{"Bearer tok-old"});
  }
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(at_new.mu);
      if (!at_new.first_message.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(at_new.mu);
  EXPECT_EQ(at_new.auths, std::vector<std::string>{"Bearer tok-new"});
  EXPECT_EQ(at_new.first_message, "\n");
}
