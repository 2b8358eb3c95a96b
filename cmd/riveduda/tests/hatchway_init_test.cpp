// hatchway init against the real controllerd in mock mode: a started lab's consoles end up in
// the labs file with their local ports.
#include <gtest/gtest.h>

#include <chrono>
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

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lab is built and booted over REST first, hatchway then runs once to its end, and the file it
// wrote is compared last. An ASSERT that fails on the way ends the test there.
TEST(HatchwayInit, EnableAllNamesTheConsolesOfAStartedLab) {
  auto mock = tests::support::StartMockController(CONTROLLERD_BIN, DISPATCHER_BIN, ORVEK_SHIPPED_DEFINITIONS);
  ASSERT_TRUE(mock.ok()) << mock.error;
  auto& svc = mock.service;

  std::string password;
  {
    std::ifstream pw(svc->admin_password_file());
    // getline drops the newline, which would otherwise become part of the password sent at login.
    std::getline(pw, password);
  }
  auto login = svc->Call("POST", "/api/v0/authenticate", "",
                         nlohmann::json{{"username", "admin"}, {"password", password}}.dump());
  ASSERT_EQ(login.response.status, 200) << login.response.body;
  // The login reply is a bare JSON string, not an object, so the whole body parses to the token.
  const std::string token = nlohmann::json::parse(login.response.body).get<std::string>();
  // A transport error is recorded here but the response is still returned, so callers check the
  // status themselves.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = svc->Call(method, target, token, body);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.response;
  };

  auto lab = call("POST", "/api/v0/labs", R"({"title": "hatch lab"})");
  ASSERT_EQ(lab.status, 200) << lab.body;
  const std::string lab_id = nlohmann::json::parse(lab.body).at("id");
  std::vector<std::string> node_ids;
  // r2 is created before r1 so that creation order and label order differ; the port check below
  // can then tell which of the two hatchway follows.
  for (const char* label : {"r2", "r1"}) {
    auto n = call("POST", "/api/v0/labs/" + lab_id + "/nodes",
                  nlohmann::json{{"node_definition", "vrouter"}, {"label", label}, {"x", 0}, {"y", 0}}.dump());
    ASSERT_EQ(n.status, 200) << n.body;
    node_ids.push_back(nlohmann::json::parse(n.body).at("id"));
  }
  // A second lab that stays stopped.
  ASSERT_EQ(call("POST", "/api/v0/labs", R"({"title": "idle lab"})").status, 200);
  ASSERT_LT(call("PUT", "/api/v0/labs/" + lab_id + "/start").status, 300);
  for (const auto& id : node_ids) {
    bool booted = false;
    // Up to 100 polls with 200 ms between them give each node about 20 seconds to boot.
    for (int i = 0; i < 100 && !booted; ++i) {
      auto s = call("GET", "/api/v0/labs/" + lab_id + "/nodes/" + id + "/state");
      booted = s.status == 200 && nlohmann::json::parse(s.body).value("state", "") == "BOOTED";
      if (!booted) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(booted) << id;
  }

  // The test creates no none.yaml, so the controller, the login and the start port come from the
  // environment.
  auto run = DaemonProcess::Start({.binary = HATCHWAY_BIN,
                                   .args = {"-config", "{tmp}/none.yaml", "-labs", "{tmp}/labs.yaml", "init",
                                            "--enable-all"},
                                   .env = {{"RIVEDUDA_CONTROLLER", svc->base_url()},
                                           {"RIVEDUDA_USERNAME", "admin"},
                                           {"RIVEDUDA_PASSWORD", password},
                                           {"RIVEDUDA_CONSOLE_START_PORT", "9100"}},
                                   .wait_port = -1});
  ASSERT_TRUE(run) << run.error;
  // The log and the labs file are read after the process has ended, so both are complete.
  const int status = run->Wait(60s);
  const std::string err = run->stderr_text();
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("lab file written."), std::string::npos) << err;
  EXPECT_EQ(err.find(password), std::string::npos);

  const YAML::Node labs = YAML::Load(Slurp((run->tmp_dir() / "labs.yaml").string()));
  ASSERT_TRUE(labs.IsMap());
  // The idle lab would make this 2.
  ASSERT_EQ(labs.size(), 1u) << Slurp((run->tmp_dir() / "labs.yaml").string());
  const YAML::Node l = labs[lab_id];
  ASSERT_TRUE(l.IsMap());
  EXPECT_EQ(l["lab_title"].as<std::string>(), "hatch lab");
  EXPECT_EQ(l["state"].as<std::string>(), "STARTED");
  EXPECT_TRUE(l["enabled"].as<bool>());
  ASSERT_EQ(l["nodes"].size(), 2u);
  // Ports follow the labels: r1 first.
  const std::map<std::string, int> want = {{"r1", 9100}, {"r2", 9101}};
  // Entries are matched by their label field, not by their position or key: r1 must hold 9100 and
  // r2 the next port, 9101. An unknown label makes at() throw, which fails the test.
  for (const auto& n : l["nodes"]) {
    const std::string label = n.second["label"].as<std::string>();
    const YAML::Node devs = n.second["devices"];
    ASSERT_GE(devs.size(), 1u) << label;
    EXPECT_EQ(devs[0]["name"].as<std::string>(), "serial0");
    EXPECT_EQ(devs[0]["listen_port"].as<int>(), want.at(label)) << label;
    EXPECT_TRUE(devs[0]["enabled"].as<bool>());
  }

  EXPECT_LT(call("PUT", "/api/v0/labs/" + lab_id + "/stop").status, 300);
}

}  // namespace
