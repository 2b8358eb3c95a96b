// The README's hatchway lines, run as they stand against controllerd in mock mode and the real
// dispatcher behind the web front that scripts/run starts (scripts/front, the same
// configuration): `init` writes the labs file through the front, and a telnet client on the
// console port that `run` (then `ui`) opens sees the node's console and its typed line echoed,
// carried by the front's websocket forwarding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "tests/support/daemon_process.h"
#include "tests/support/mock_controller.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using tests::support::DaemonProcess;

std::string Slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell lines of the fenced block that follows `<!-- marker -->` in the README.
std::string ReadmeBlock(const std::string& marker) {
  const std::string text = Slurp(ORVEK_README);
  const auto at = text.find("<!-- " + marker + " -->\n");
  if (at == std::string::npos) return {};
  const auto open = text.find("```sh\n", at);
  if (open == std::string::npos) return {};
  const auto close = text.find("```", open + 6);
  if (close == std::string::npos) return {};
  return text.substr(open + 6, close - open - 6);
}

// What a shell command prints on standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A telnet client on [::1]:port that sees raw bytes.
class Telnet {
 public:
  explicit Telnet(uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Telnet() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Type(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `want` was seen (in everything read so far) or `bound` passed; all read so far.
  const std::string& ReadUntil(const std::string& want, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (seen_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  std::string seen_;
};

// Waits until `pred` holds, at most `bound`.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The node's console through the port: the telnet offer first, the prompt after an Enter, and
// a typed line echoed back.
void ExpectConsoleEchoes(uint16_t port, const std::string& label, const std::string& line) {
  Telnet t(port);
  ASSERT_TRUE(t.ok()) << "nothing listens on [::1]:" << port;
  const std::string offer = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFB\x00\xFF\xFD\x00";
  EXPECT_EQ(t.ReadUntil(offer, 5s).substr(0, offer.size()), offer);
  // The prompt was printed before this client came: an Enter brings it back.
  const std::string prompt = label + " login:";
  for (int i = 0; i < 10 && t.ReadUntil(prompt, 10ms).find(prompt) == std::string::npos; ++i) {
    t.Type("\r");
    t.ReadUntil(prompt, 1s);
  }
  ASSERT_NE(t.ReadUntil(prompt, 10ms).find(prompt), std::string::npos) << t.ReadUntil(prompt, 10ms);
  t.Type(line + "\r");
  const std::string& seen = t.ReadUntil(line, 5s);
  EXPECT_NE(seen.find(line), std::string::npos) << seen;
}

// A SIGTERM to the bounded shell ends hatchway in an orderly way: status 0 from hatchway, or the
// shell's own end by the signal when it ran hatchway as a child.
void ExpectStopsOnTerm(DaemonProcess& p) {
  const int status = p.Stop(SIGTERM, 10s);
  EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << "\n" << p.stderr_text();
}

class HatchwayFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/sbin/nginx", X_OK), 0) << "no web server for the front: run scripts/setup";
    mock_ = tests::support::StartMockController(CONTROLLERD_BIN, DISPATCHER_BIN, ORVEK_SHIPPED_DEFINITIONS);
    ASSERT_TRUE(mock_.ok()) << mock_.error;
    auto& svc = mock_.service;
    std::ifstream pw(svc->admin_password_file());
    std::getline(pw, password_);

    const std::string controller = "127.0.0.1:" + std::to_string(svc->port());
    const std::string dispatcher = "127.0.0.1:" + std::to_string(mock_.dispatcher_port);
    auto front = DaemonProcess::Start({.binary = "/bin/bash",
                                       .args = {ORVEK_SOURCE_DIR "/scripts/front", "{tmp}/run", "{tmp}/state",
                                                "127.0.0.1:{port0}", controller, dispatcher},
                                       .ports = 1,
                                       .start_timeout = 30s});
    ASSERT_TRUE(front) << front.error;
    front_ = std::move(front.process);
    front_url_ = "https://127.0.0.1:" + std::to_string(front_->port());

    // A started lab of one router, booted: its console prints a prompt and echoes lines.
    auto login = svc->Call("POST", "/api/v0/authenticate", "",
                           nlohmann::json{{"username", "admin"}, {"password", password_}}.dump());
    ASSERT_EQ(login.response.status, 200) << login.response.body;
    token_ = nlohmann::json::parse(login.response.body).get<std::string>();
    auto lab = Call("POST", "/api/v0/labs", R"({"title": "front lab"})");
    ASSERT_EQ(lab.status, 200) << lab.body;
    lab_id_ = nlohmann::json::parse(lab.body).at("id");
    auto node = Call("POST", "/api/v0/labs/" + lab_id_ + "/nodes",
                     R"({"node_definition": "vrouter", "label": "r1", "x": 0, "y": 0})");
    ASSERT_EQ(node.status, 200) << node.body;
    const std::string node_id = nlohmann::json::parse(node.body).at("id");
    ASSERT_LT(Call("PUT", "/api/v0/labs/" + lab_id_ + "/start").status, 300);
    ASSERT_TRUE(WaitFor(
        [&] {
          auto s = Call("GET", "/api/v0/labs/" + lab_id_ + "/nodes/" + node_id + "/state");
          return s.status == 200 && nlohmann::json::parse(s.body).value("state", "") == "BOOTED";
        },
        30s));
  }

  void TearDown() override {
    if (!lab_id_.empty()) Call("PUT", "/api/v0/labs/" + lab_id_ + "/stop");
  }

  pkg::net::ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = mock_.service->Call(method, target, token_, body);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.response;
  }

  // The README's init block followed by `then` (its run or ui block), in a home of its own.
  std::unique_ptr<DaemonProcess> RunReadme(const std::string& then,
                                           std::vector<std::pair<std::string, std::string>> env) {
    const std::string init = ReadmeBlock("hatchway-init");
    const std::string next = ReadmeBlock(then);
    EXPECT_FALSE(init.empty()) << "no hatchway-init block in " << ORVEK_README;
    EXPECT_FALSE(next.empty()) << "no " << then << " block in " << ORVEK_README;
    if (init.empty() || next.empty()) return nullptr;
    env.insert(env.end(), {{"HOME", "{tmp}"},
                           {"ORVEK_FRONT", front_url_},
                           {"ORVEK_ADMIN_SECRET_FILE", mock_.service->admin_password_file()},
                           {"ORVEK_HATCHWAY", HATCHWAY_BIN}});
    // The blocks serve until they are stopped: the test gives them a bound. The README's lines
    // run from the repository's directory.
    auto p = DaemonProcess::Start({.binary = "/usr/bin/timeout",
                                   .args = {"120", "bash", "-euo", "pipefail", "-c",
                                            "cd " ORVEK_SOURCE_DIR "\n" + init + next},
                                   .env = std::move(env),
                                   .wait_port = -1});
    EXPECT_TRUE(p) << p.error;
    return std::move(p.process);
  }

  tests::support::MockController mock_;
  std::unique_ptr<DaemonProcess> front_;
  std::string front_url_;
  std::string password_;
  std::string token_;
  std::string lab_id_;
};

TEST_F(HatchwayFront, ForwardsTheRestApiAndKeepsTheInternalPathsOut) {
  const std::string curl = "curl -sk -o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(Capture(curl + front_url_ + "/api/v0/system_information"), "200");
  // A bearer token passes: the authorised list of labs holds the started one.
  const std::string labs = Capture("curl -sk -H 'Authorization: Bearer " + token_ + "' " + front_url_ + "/api/v0/labs");
  EXPECT_NE(labs.find(lab_id_), std::string::npos) << labs;
  EXPECT_EQ(Capture(curl + front_url_ + "/api/internal/consoles"), "404");
  // The front is TLS only, with the certificate it made once and keeps.
  const std::string cert = front_->tmp_dir().string() + "/state/front/cert.pem";
  EXPECT_EQ(Capture(curl + "--cacert " + cert + " " + front_url_ + "/api/v0/system_information"), "200");
  EXPECT_EQ(Capture(curl + "http://127.0.0.1:" + std::to_string(front_->port()) + "/api/v0/system_information"),
            "400");
}

TEST_F(HatchwayFront, ReadmeInitAndRunShowTheConsoleThroughTheFront) {
  const uint16_t console_port = tests::support::FreePortRun(1);
  ASSERT_NE(console_port, 0);
  auto run = RunReadme("hatchway-run", {{"RIVEDUDA_CONSOLE_START_PORT", std::to_string(console_port)}});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitFor([&] { return run->stdout_text().find("Press Ctrl-C to stop.") != std::string::npos || !run->running(); },
                      60s))
      << run->stderr_text();
  ASSERT_TRUE(run->running()) << run->stdout_text() << run->stderr_text();
  const std::string err = run->stderr_text();
  EXPECT_NE(err.find("lab file written."), std::string::npos) << err;
  EXPECT_EQ(err.find(password_), std::string::npos);
  // The table names the port with the address it listens on.
  const std::string out = run->stdout_text();
  EXPECT_NE(out.find("[::1]:" + std::to_string(console_port)), std::string::npos) << out;

  const YAML::Node labs = YAML::LoadFile((run->tmp_dir() / "hatchway" / "labs.yaml").string());
  ASSERT_TRUE(labs[lab_id_].IsMap()) << Slurp((run->tmp_dir() / "hatchway" / "labs.yaml").string());
  EXPECT_TRUE(labs[lab_id_]["enabled"].as<bool>());

  ExpectConsoleEchoes(console_port, "r1", "typed through the front");
  ExpectStopsOnTerm(*run);
}

TEST_F(HatchwayFront, ReadmeUiServesTheSameConsoleThroughTheFront) {
  const uint16_t ports = tests::support::FreePortRun(2);
  ASSERT_NE(ports, 0);
  const uint16_t console_port = ports;
  const uint16_t ui_port = ports + 1;
  auto ui = RunReadme("hatchway-ui", {{"RIVEDUDA_CONSOLE_START_PORT", std::to_string(console_port)},
                                      {"RIVEDUDA_UI_SERVER_PORT", std::to_string(ui_port)}});
  ASSERT_TRUE(ui);
  ASSERT_TRUE(WaitFor([&] { return ui->stdout_text().find("Serving UI/API") != std::string::npos || !ui->running(); },
                      60s))
      << ui->stderr_text();
  ASSERT_TRUE(ui->running()) << ui->stdout_text() << ui->stderr_text();
  ExpectConsoleEchoes(console_port, "r1", "typed through the front and ui");
  // The local API tells the device runs, asked with the key of the address `ui` printed.
  const std::string out = ui->stdout_text();
  const auto key_at = out.find("/?key=");
  ASSERT_NE(key_at, std::string::npos) << out;
  const std::string key = out.substr(key_at + 6, out.find(',', key_at) - key_at - 6);
  const std::string list =
      Capture("curl -s -H 'X-Hatchway-Key: " + key + "' -H 'Host: [::1]:" + std::to_string(ui_port) +
              "' 'http://[::1]:" + std::to_string(ui_port) + "/api/list'");
  const auto doc = nlohmann::json::parse(list, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << list;
  bool running = false;
  for (const auto& [id, node] : doc.at(lab_id_).at("nodes").items())
    for (const auto& d : node.at("devices")) running |= d.at("name") == "serial0" && d.at("running") == true;
  EXPECT_TRUE(running) << list;
  ExpectStopsOnTerm(*ui);
}

}  // namespace
