// The README's first lab over REST, run as it stands: the curl lines between the first-lab
// markers go to bash against controllerd in mock mode (with the real dispatcher, which the
// simulated consoles print their boot lines to). The lines must log in, build the lab, see both
// routers BOOTED, print a console key, and leave no lab behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "orvek_core/common/json.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/mock_controller.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using tests::support::DaemonProcess;
using tests::support::ServiceFixture;

// The shell lines of the fenced block between the markers.
std::string FirstLabBlock() {
  std::ifstream in(ORVEK_README);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const auto begin = text.find("<!-- first-lab:begin -->");
  const auto end = text.find("<!-- first-lab:end -->");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::string block = text.substr(begin, end - begin);
  const auto open = block.find("```sh\n");
  const auto close = block.rfind("```");
  if (open == std::string::npos || close == std::string::npos || close <= open) return {};
  return block.substr(open + 6, close - open - 6);
}

TEST(ReadmeFirstLab, CurlLinesRunAsWrittenAgainstMockMode) {
  const std::string block = FirstLabBlock();
  ASSERT_FALSE(block.empty()) << "no first-lab block in " << ORVEK_README;

  auto mock = tests::support::StartMockController(CONTROLLERD_BIN, DISPATCHER_BIN, ORVEK_SHIPPED_DEFINITIONS);
  ASSERT_TRUE(mock.ok()) << mock.error;
  auto& svc = mock.service;
  // The service's capture service: it holds no capture, as pktsplit holds none of a lab whose
  // link was never captured.
  tests::support::FakeHttpServer pktsplit({.port = svc->pktsplit_port()});
  pktsplit.On("DELETE", "/api/internal/pcap/{key}", {.status = 404, .body = "PCAP not found"});
  pktsplit.Start();

  // The block waits for BOOTED without a bound of its own: the test gives it one.
  auto road = DaemonProcess::Start({.binary = "/usr/bin/timeout",
                                    .args = {"120", "bash", "-euo", "pipefail", "-c", block},
                                    .env = {{"ORVEK_API", svc->base_url() + "/api/v0"},
                                            {"ORVEK_ADMIN_SECRET_FILE", svc->admin_password_file()}},
                                    .wait_port = -1});
  ASSERT_TRUE(road) << road.error;
  const int status = road->Wait(150s);
  const std::string out = road->stdout_text();
  ASSERT_EQ(status, 0) << "stdout:\n" << out << "\nstderr:\n" << road->stderr_text() << "\ncontrollerd:\n"
                       << svc->process().stderr_text().substr(0, 20000);
  EXPECT_TRUE(std::regex_search(out, std::regex("r1 console key: [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                "[0-9a-f]{12}\n")))
      << out;

  // The lab is gone again: the administrator's list holds no lab.
  auto login = svc->Call("POST", "/api/v0/auth_extended", "",
                         nlohmann::json{{"username", "admin"},
                                        {"password", [&] {
                                           std::ifstream pw(svc->admin_password_file());
                                           std::string line;
                                           std::getline(pw, line);
                                           return line;
                                         }()}}
                             .dump());
  ASSERT_EQ(login.response.status, 200) << login.response.body;
  const std::string token = nlohmann::json::parse(login.response.body).at("token");
  auto labs = svc->Call("GET", "/api/v0/labs?show_all=true", token);
  ASSERT_EQ(labs.response.status, 200) << labs.response.body;
  EXPECT_EQ(labs.response.body, "[]");

  // The stop asked the test's capture service, not the machine's, once for the one link; a
  // capture that is gone (404) is done: heartbeats later nothing has asked again.
  auto capture_deletes = [&] {
    std::size_t n = 0;
    for (const auto& r : pktsplit.requests()) n += r.method == "DELETE" && r.path.starts_with("/api/internal/pcap/");
    return n;
  };
  EXPECT_EQ(capture_deletes(), 1U);
  std::this_thread::sleep_for(2s);  // ten heartbeats of the mock controller
  EXPECT_EQ(capture_deletes(), 1U);
}

}  // namespace
