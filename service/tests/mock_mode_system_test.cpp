// The one-machine platform end to end, every process real and on loopback: controllerd -mock 2
// with two simulated compute hosts, the dispatcher, and socktty on a terminal. Over REST with the
// programs' API client: a lab of two servers and a link starts and boots, its console is opened
// through the dispatcher and answers typed lines, and the lab is stopped, wiped and removed; a
// restart finds what the database file holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cmd/socktty/tests/harness.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "pkg/apiclient/apiclient.h"
#include "tests/support/daemon_process.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::DaemonProcess;
using tests::support::ServiceFixture;

bool MockWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

bool MockPortAnswers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Requests whose success is a 204 (no body): the client reports them as an error of status 204.
std::string MockNoContent(pkg::apiclient::APIClient& api, std::string_view method, const std::string& path) {
  json ignored;
  auto err = api.Do(method, path, ignored);
  if (err && err.http_status() == 204) return {};
  return err ? std::to_string(err.http_status()) + " " + err.text() : "200 instead of 204";
}

std::string MockFirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ControllerdMockMode, LabOnTwoSimulatedHostsBootsAndItsConsoleAnswersThroughTheDispatcher) {
  const std::uint16_t dispatcher_port = socktty::testing::UnusedPort();
  const std::string dispatcher_api = "http://127.0.0.1:" + std::to_string(dispatcher_port);
  // scale_time 5: host operations take 50 ms, a boot 500 ms.
  const std::vector<std::string> mock_args = {"-dispatcher", dispatcher_api, "-mock", "2:T:5:4:8", "-heartbeat",
                                              "200ms"};
  auto svc = ServiceFixture::Start(
      {.binary = CONTROLLERD_BIN, .extra_args = mock_args, .definitions = ORVEK_SHIPPED_DEFINITIONS});
  ASSERT_TRUE(svc) << svc.error;
  const std::string controller = "127.0.0.1:" + std::to_string(svc->port());
  auto dispatcher = DaemonProcess::Start(
      {.binary = DISPATCHER_BIN,
       .args = {"-listen", "127.0.0.1:" + std::to_string(dispatcher_port), "-path", "{tmp}/dispatch.sock",
                "-controller", controller, "-controller-socket", svc->internal_socket()},
       .wait_port = -1});
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  ASSERT_TRUE(MockWaitFor([&] { return MockPortAnswers(dispatcher_port); }, 10s)) << dispatcher->stderr_text();

  // The administrator the service made at its first start, with the given secret file.
  const std::string password = MockFirstLine(svc->admin_password_file());
  pkg::apiclient::APIClient api("admin", password, svc->base_url(), false);
  ASSERT_FALSE(api.Login()) << svc->process().stderr_text();
  EXPECT_TRUE(api.IsAdmin());
  EXPECT_NE(svc->process().stderr_text().find("mock mode: 2 simulated compute host(s) registered"), std::string::npos);

  json lab;
  ASSERT_FALSE(api.Do("POST", "labs", lab, json{{"title", "mock lab"}}.dump()));
  const std::string lab_id = lab.at("id");
  const std::string base = "labs/" + lab_id;
  std::vector<std::string> nodes;
  std::vector<std::string> interfaces;
  // One node on each simulated host.
  const std::vector<std::string> host_ids = {"00000000-0000-4000-a000-000000000001",
                                             "00000000-0000-4000-a000-000000000002"};
  for (int i = 0; i < 2; ++i) {
    json node;
    auto err = api.Do("POST", base + "/nodes?populate_interfaces=true", node,
                      json{{"node_definition", "linux_server"},
                           {"label", "server-" + std::to_string(i + 1)},
                           {"pinned_compute_id", host_ids[static_cast<std::size_t>(i)]}}
                          .dump());
    ASSERT_FALSE(err) << err.text();
    nodes.push_back(node.at("id"));
    json ifaces;
    ASSERT_FALSE(api.Do("GET", base + "/nodes/" + nodes.back() + "/interfaces", ifaces));
    ASSERT_FALSE(ifaces.empty());
    interfaces.push_back(ifaces.at(0));
  }
  json link;
  ASSERT_FALSE(api.Do("POST", base + "/links", link,
                      json{{"src_int", interfaces[0]}, {"dst_int", interfaces[1]}}.dump()));

  ASSERT_EQ(MockNoContent(api, "PUT", base + "/start"), "");
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      json st;
      if (!api.Do("GET", base + "/nodes/" + n + "/state", st)) out.push_back(st.at("state"));
    }
    return out;
  };
  // The boot line the console prints reaches the boot progress monitor through the dispatcher.
  EXPECT_TRUE(MockWaitFor([&] { return states() == std::vector<std::string>{"BOOTED", "BOOTED"}; }, 60s))
      << testing::PrintToString(states()) << svc->process().stderr_text();
  EXPECT_NE(svc->process().stderr_text().find("has completed booting via CONSOLE"), std::string::npos);
  // The simulated consoles' producer names itself, as every producer we ship does.
  EXPECT_NE(dispatcher->stderr_text().find("starting console compute loop for "), std::string::npos)
      << dispatcher->stderr_text();

  json keys;
  ASSERT_FALSE(api.Do("GET", "keys/console", keys));
  std::string key;
  std::set<std::string> hosts;
  for (const auto& [k, entry] : keys.items()) {
    hosts.insert(entry.at("compute_id"));
    if (entry.at("node_id") == nodes[0] && entry.at("line") == 0) key = k;
  }
  ASSERT_FALSE(key.empty()) << keys.dump();
  EXPECT_EQ(keys.size(), 2U);
  EXPECT_EQ(hosts, std::set<std::string>(host_ids.begin(), host_ids.end()));
  json one_key;
  ASSERT_FALSE(api.Do("GET", base + "/nodes/" + nodes[0] + "/keys/console?line=0", one_key));
  EXPECT_EQ(one_key, key);

  {
    socktty::testing::Socktty term(
        {.args = {"-host", "127.0.0.1", "-port", std::to_string(dispatcher_port), key}});
    // The prompt was shown before this frontend came: an Enter brings it back.
    std::string seen;
    for (int i = 0; i < 10 && seen.find("server-1 login:") == std::string::npos; ++i) {
      term.Type("\r");
      seen = term.ReadUntil("server-1 login:", 1s);
    }
    ASSERT_NE(seen.find("server-1 login:"), std::string::npos) << seen << term.Stderr();
    term.Type("hello from the test\r");
    seen = term.ReadUntil("hello from the test", 5s);
    EXPECT_NE(seen.find("hello from the test"), std::string::npos) << seen;
  }
  // What the console printed is its history.
  json history;
  ASSERT_FALSE(api.Do("GET", base + "/nodes/" + nodes[0] + "/consoles/0/log?lines=50", history));
  EXPECT_NE(history.get<std::string>().find("hello from the test"), std::string::npos) << history;
  EXPECT_NE(history.get<std::string>().find("Simulated console of server-1"), std::string::npos) << history;

  // Layer-3 addresses: none learnt, in the usual form (one entry per interface with a MAC).
  json layer3;
  ASSERT_FALSE(api.Do("GET", base + "/nodes/" + nodes[0] + "/layer3_addresses", layer3));
  EXPECT_EQ(layer3.at("name"), "server-1");
  ASSERT_EQ(layer3.at("interfaces").size(), 1U) << layer3;
  for (const auto& [mac, entry] : layer3.at("interfaces").items()) {
    EXPECT_EQ(entry.at("id"), interfaces[0]);
    EXPECT_EQ(entry.at("ip4"), json::array());
    EXPECT_EQ(entry.at("ip6"), json::array());
  }

  // Captures are refused with a clear error on a simulated host.
  json capture;
  auto refused = api.Do("PUT", base + "/links/" + link.at("id").get<std::string>() + "/capture/start", capture,
                        json::object().dump());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("packet captures are not available on a simulated compute host"),
            std::string::npos)
      << refused.text();

  ASSERT_EQ(MockNoContent(api, "PUT", base + "/stop"), "");
  EXPECT_TRUE(MockWaitFor([&] { return states() == std::vector<std::string>{"STOPPED", "STOPPED"}; }, 30s))
      << testing::PrintToString(states());
  ASSERT_EQ(MockNoContent(api, "PUT", base + "/wipe"), "");
  EXPECT_TRUE(MockWaitFor(
      [&] { return states() == std::vector<std::string>{"DEFINED_ON_CORE", "DEFINED_ON_CORE"}; }, 30s))
      << testing::PrintToString(states());
  ASSERT_EQ(MockNoContent(api, "DELETE", base), "");

  // A second lab stays, stopped, across a restart.
  json kept;
  ASSERT_FALSE(api.Do("POST", "labs", kept, json{{"title", "kept lab"}}.dump()));
  json kept_node;
  ASSERT_FALSE(api.Do("POST", "labs/" + kept.at("id").get<std::string>() + "/nodes", kept_node,
                      json{{"node_definition", "linux_server"}, {"label", "kept-1"}}.dump()));

  ASSERT_EQ(svc->process().Stop(SIGTERM, 15s), 0) << svc->process().stderr_text();
  auto again = DaemonProcess::Start({.binary = CONTROLLERD_BIN,
                                     .args = {"-state", svc->state_dir(), "-listen", "127.0.0.1:{port0}", "-dispatcher",
                                              dispatcher_api, "-mock", "2:T:5:4:8", "-logtostderr", "-pwhash-ops", "1",
                                              "-pwhash-mem", "8192", "-dropfolder", svc->state_dir() + "/dropfolder",
                                              "-socktty", svc->state_dir() + "/no-socktty"},
                                     .env = {{"ORVEK_PKTSPLIT_URL", "http://127.0.0.1:{port1}"}},
                                     .ports = 2});
  ASSERT_TRUE(again) << again.error;
  const std::string log = again->stderr_text();
  // Rows and the administrator are already there: nothing is made twice.
  EXPECT_EQ(log.find("simulated compute host(s) registered"), std::string::npos) << log;
  EXPECT_EQ(log.find("administrator \"admin\" created"), std::string::npos) << log;
  pkg::apiclient::APIClient api2("admin", password, "http://127.0.0.1:" + std::to_string(again->port(0)), false);
  ASSERT_FALSE(api2.Login()) << again->stderr_text();
  json labs;
  ASSERT_FALSE(api2.Do("GET", "labs", labs));
  EXPECT_EQ(labs, json::array({kept.at("id")}));
  json kept_nodes;
  ASSERT_FALSE(api2.Do("GET", "labs/" + kept.at("id").get<std::string>() + "/nodes", kept_nodes));
  EXPECT_EQ(kept_nodes, json::array({kept_node.at("id")}));
  EXPECT_EQ(again->Stop(SIGTERM, 15s), 0) << again->stderr_text();
  EXPECT_EQ(dispatcher->Stop(SIGTERM, 10s), 0) << dispatcher->stderr_text();
}

// A restart while a lab runs: the simulated hosts come back empty, and the reconciliation of each
// connecting host leaves every node in a state the lab operations take as it is; the lab then
// stops, wipes and boots again with no manual fix.
TEST(ControllerdMockMode, LabRunningAtARestartComesBackUsable) {
  const std::uint16_t dispatcher_port = socktty::testing::UnusedPort();
  const std::string dispatcher_api = "http://127.0.0.1:" + std::to_string(dispatcher_port);
  const std::vector<std::string> mock_args = {"-dispatcher", dispatcher_api, "-mock", "2:T:5:4:8", "-heartbeat",
                                              "200ms"};
  auto svc = ServiceFixture::Start(
      {.binary = CONTROLLERD_BIN, .extra_args = mock_args, .definitions = ORVEK_SHIPPED_DEFINITIONS});
  ASSERT_TRUE(svc) << svc.error;
  auto dispatcher = DaemonProcess::Start(
      {.binary = DISPATCHER_BIN,
       .args = {"-listen", "127.0.0.1:" + std::to_string(dispatcher_port), "-path", "{tmp}/dispatch.sock",
                "-controller", "127.0.0.1:" + std::to_string(svc->port()), "-controller-socket",
                svc->internal_socket()},
       .wait_port = -1});
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  ASSERT_TRUE(MockWaitFor([&] { return MockPortAnswers(dispatcher_port); }, 10s)) << dispatcher->stderr_text();
  const std::string password = MockFirstLine(svc->admin_password_file());
  pkg::apiclient::APIClient api("admin", password, svc->base_url(), false);
  ASSERT_FALSE(api.Login()) << svc->process().stderr_text();

  json lab;
  ASSERT_FALSE(api.Do("POST", "labs", lab, json{{"title", "restarted lab"}}.dump()));
  const std::string base = "labs/" + lab.at("id").get<std::string>();
  std::vector<std::string> nodes, interfaces;
  for (int i = 0; i < 2; ++i) {
    json node;
    ASSERT_FALSE(api.Do("POST", base + "/nodes?populate_interfaces=true", node,
                        json{{"node_definition", "linux_server"}, {"label", "r-" + std::to_string(i + 1)}}.dump()));
    nodes.push_back(node.at("id"));
    json ifaces;
    ASSERT_FALSE(api.Do("GET", base + "/nodes/" + nodes.back() + "/interfaces", ifaces));
    interfaces.push_back(ifaces.at(0));
  }
  json link;
  ASSERT_FALSE(api.Do("POST", base + "/links", link,
                      json{{"src_int", interfaces[0]}, {"dst_int", interfaces[1]}}.dump()));
  auto states_of = [&](pkg::apiclient::APIClient& client) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      json st;
      if (!client.Do("GET", base + "/nodes/" + n + "/state", st)) out.push_back(st.at("state"));
    }
    return out;
  };
  const std::vector<std::string> booted = {"BOOTED", "BOOTED"};
  ASSERT_EQ(MockNoContent(api, "PUT", base + "/start"), "");
  ASSERT_TRUE(MockWaitFor([&] { return states_of(api) == booted; }, 60s))
      << testing::PrintToString(states_of(api)) << svc->process().stderr_text();

  // The same address again: the dispatcher asks the controller it was given for console keys.
  const std::string listen = "127.0.0.1:" + std::to_string(svc->port());
  ASSERT_EQ(svc->process().Stop(SIGTERM, 15s), 0) << svc->process().stderr_text();
  auto again = DaemonProcess::Start({.binary = CONTROLLERD_BIN,
                                     .args = {"-state", svc->state_dir(), "-listen", listen, "-internal-socket",
                                              svc->internal_socket(), "-dispatcher", dispatcher_api, "-mock",
                                              "2:T:5:4:8", "-heartbeat", "200ms", "-logtostderr", "-pwhash-ops", "1",
                                              "-pwhash-mem", "8192", "-dropfolder", svc->state_dir() + "/dropfolder",
                                              "-socktty", svc->state_dir() + "/no-socktty"},
                                     .env = {{"ORVEK_PKTSPLIT_URL", "http://127.0.0.1:{port0}"}},
                                     .ports = 1,
                                     .wait_port = -1});
  ASSERT_TRUE(again) << again.error;
  ASSERT_TRUE(tests::support::WaitForPort(svc->port(), 20s)) << again->stderr_text();
  pkg::apiclient::APIClient api2("admin", password, "http://" + listen, false);
  ASSERT_FALSE(api2.Login()) << again->stderr_text();
  // Each node leaves DISCONNECTED once its host is reconciled; the emptied hosts hold none.
  const std::vector<std::string> defined = {"DEFINED_ON_CORE", "DEFINED_ON_CORE"};
  EXPECT_TRUE(MockWaitFor([&] { return states_of(api2) == defined; }, 30s))
      << testing::PrintToString(states_of(api2)) << again->stderr_text();
  for (const char* op : {"stop", "wipe"}) {
    EXPECT_EQ(MockNoContent(api2, "PUT", base + "/" + op), "") << op;
    EXPECT_TRUE(MockWaitFor([&] { return states_of(api2) == defined; }, 30s)) << op;
  }
  ASSERT_EQ(MockNoContent(api2, "PUT", base + "/start"), "");
  EXPECT_TRUE(MockWaitFor([&] { return states_of(api2) == booted; }, 60s))
      << testing::PrintToString(states_of(api2)) << again->stderr_text();
  json link_now;
  ASSERT_FALSE(api2.Do("GET", base + "/links/" + link.at("id").get<std::string>(), link_now));
  EXPECT_EQ(link_now.at("state"), "STARTED") << link_now;
  EXPECT_EQ(again->Stop(SIGTERM, 15s), 0) << again->stderr_text();
  EXPECT_EQ(dispatcher->Stop(SIGTERM, 10s), 0) << dispatcher->stderr_text();
}

// The connector sync asks the simulated connector host: its bridges are listed with their
// states, adopted as connectors on request, a configured connector it lacks is pushed to it, and
// a connector node booted on an adopted bridge keeps it "up" at the next sync.
TEST(ControllerdMockMode, ConnectorSyncSeesTheSimulatedHostsBridgesAndPushesConfiguredOnes) {
  auto seed = [](orvek_core::db::Session& s, std::map<std::string, std::string>& ids) {
    auto configured = orvek_core::models::make<orvek_core::models::ExternalConnector>();
    configured->set_device_name("bridge7");
    configured->set_label("lab uplink");
    s.add(configured);
    ids["configured"] = configured->id();
  };
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-mock", "1:T:0:4:8", "-heartbeat", "200ms"},
                                    .seed = seed,
                                    .definitions = ORVEK_SHIPPED_DEFINITIONS});
  ASSERT_TRUE(svc) << svc.error;
  pkg::apiclient::APIClient api("admin", MockFirstLine(svc->admin_password_file()), svc->base_url(), false);
  ASSERT_FALSE(api.Login()) << svc->process().stderr_text();
  const std::string host = "00000000-0000-4000-a000-000000000001";
  // device name -> "label state computes..."
  auto sync = [&](const json& body) {
    std::map<std::string, std::string> out;
    json listed;
    auto err = api.Do("PUT", "system/external_connectors", listed, body.dump());
    if (err) {
      out["error"] = err.text();
      return out;
    }
    for (const auto& c : listed) {
      std::string line = c.at("label").is_null() ? "-" : c.at("label").get<std::string>();
      line += " " + c.at("operational").at("state").get<std::string>();
      for (const auto& id : c.at("operational").at("computes")) line += " " + id.get<std::string>();
      out[c.at("device_name")] = line;
    }
    return out;
  };
  using Listed = std::map<std::string, std::string>;
  // Refresh only: the configured connector is on no host; the host's bridges are no connectors yet.
  EXPECT_EQ(sync(json{{"push_configured_state", nullptr}}), (Listed{{"bridge7", "lab uplink missing"}}));
  // Adopted: the host's bridges become connectors with the host's labels and their states.
  EXPECT_EQ(sync(json{{"push_configured_state", false}}),
            (Listed{{"bridge0", "NAT up " + host}, {"bridge1", "System Bridge up " + host},
                    {"bridge7", "lab uplink missing"}}));
  // Pushed: the host makes the configured bridge, and the sync reports it.
  const Listed all_up = {{"bridge0", "NAT up " + host}, {"bridge1", "System Bridge up " + host},
                         {"bridge7", "lab uplink up " + host}};
  EXPECT_EQ(sync(json::object()), all_up);

  // A connector node on an adopted bridge boots; later syncs keep its bridge up and the node booted.
  ASSERT_TRUE(MockWaitFor(
      [&] { return svc->process().stderr_text().find("Compute host " + host + " connected") != std::string::npos; },
      20s))
      << svc->process().stderr_text();
  json lab;
  ASSERT_FALSE(api.Do("POST", "labs", lab, json{{"title", "connector lab"}}.dump()));
  const std::string base = "labs/" + lab.at("id").get<std::string>();
  json node;
  ASSERT_FALSE(api.Do("POST", base + "/nodes", node,
                      json{{"node_definition", "external_connector"}, {"label", "ext-1"}, {"configuration", "bridge0"}}
                          .dump()));
  const std::string node_path = base + "/nodes/" + node.at("id").get<std::string>();
  ASSERT_EQ(MockNoContent(api, "PUT", node_path + "/state/start"), "");
  auto state = [&] {
    json st;
    return api.Do("GET", node_path + "/state", st) ? std::string("?") : st.at("state").get<std::string>();
  };
  ASSERT_TRUE(MockWaitFor([&] { return state() == "BOOTED"; }, 30s)) << state() << svc->process().stderr_text();
  EXPECT_EQ(sync(json{{"push_configured_state", nullptr}}), all_up);
  EXPECT_EQ(sync(json::object()), all_up);
  // Several heartbeats later the connector reconciliation has not stopped it.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(state(), "BOOTED") << svc->process().stderr_text();
  // It holds bridge0: the connector stays.
  json connector_list;
  ASSERT_FALSE(api.Do("GET", "system/external_connectors", connector_list));
  std::string bridge0;
  for (const auto& c : connector_list)
    if (c.at("device_name") == "bridge0") bridge0 = c.at("id");
  json ignored;
  auto err = api.Do("DELETE", "system/external_connectors/" + bridge0, ignored);
  EXPECT_EQ(err.http_status(), 409) << err.text();
}

// The administrator's bearer token (the fixture's password file), "" when the login fails.
std::string MockAdminToken(const ServiceFixture& svc) {
  auto r = svc.Call("POST", "/api/v0/auth_extended", {},
                    json{{"username", "admin"}, {"password", MockFirstLine(svc.admin_password_file())}}.dump());
  if (!r.ok() || r.response.status != 200) return {};
  return json::parse(r.response.body).value("token", "");
}

// Connector nodes started at once, before the host's first reconciliation (a long heartbeat
// puts it after the starts): the reconciliation leaves a queued start to the launch, so the node
// on an adopted bridge boots; the one whose bridge is no connector is refused, and its record
// and the lab's events say why.
TEST(ControllerdMockMode, ConnectorNodesStartedAtOnceBootOrSayWhyNot) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN,
                                    .extra_args = {"-mock", "1:T:0:4:8", "-heartbeat", "8s"},
                                    .definitions = ORVEK_SHIPPED_DEFINITIONS});
  ASSERT_TRUE(svc) << svc.error;
  const std::string token = MockAdminToken(*svc.fixture);
  ASSERT_FALSE(token.empty()) << svc->process().stderr_text();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = svc->Call(method, "/api/v0/" + path, token, body);
    return std::pair{r.ok() ? r.response.status : 0L, r.ok() ? r.response.body : r.error};
  };
  auto adopted = call("PUT", "system/external_connectors", json{{"push_configured_state", false}}.dump());
  ASSERT_EQ(adopted.first, 200) << adopted.second;
  auto lab = call("POST", "labs", json{{"title", "early connectors"}}.dump());
  ASSERT_EQ(lab.first, 200) << lab.second;
  const std::string base = "labs/" + json::parse(lab.second).at("id").get<std::string>();
  std::map<std::string, std::string> ids;  // bridge -> node id
  for (const char* bridge : {"bridge0", "bridge9"}) {
    auto node = call("POST", base + "/nodes",
                     json{{"node_definition", "external_connector"}, {"label", std::string("ext-") + bridge},
                          {"configuration", bridge}}
                         .dump());
    ASSERT_EQ(node.first, 200) << node.second;
    ids[bridge] = json::parse(node.second).at("id").get<std::string>();
    auto started = call("PUT", base + "/nodes/" + ids[bridge] + "/state/start");
    ASSERT_EQ(started.first, 204) << started.second;
  }
  const std::string host = "00000000-0000-4000-a000-000000000001";
  ASSERT_EQ(svc->process().stderr_text().find("Compute host " + host + " connected"), std::string::npos)
      << "the host was reconciled before the starts: the heartbeat is too short for this machine";

  auto record = [&](const std::string& bridge) {
    auto r = call("GET", base + "/nodes/" + ids[bridge]);
    return r.first == 200 ? json::parse(r.second) : json::object();
  };
  ASSERT_TRUE(MockWaitFor([&] { return record("bridge0").value("state", "") == "BOOTED"; }, 60s))
      << record("bridge0").dump() << svc->process().stderr_text();
  EXPECT_FALSE(record("bridge0").contains("state_reason"));

  const std::string reason = "Failed to validate and define: Unmapped external connector key bridge9";
  ASSERT_TRUE(MockWaitFor([&] { return record("bridge9").contains("state_reason"); }, 60s))
      << record("bridge9").dump() << svc->process().stderr_text();
  EXPECT_EQ(record("bridge9").value("state", ""), "DEFINED_ON_CORE");
  EXPECT_EQ(record("bridge9").value("state_reason", ""), reason);
  auto events = call("GET", base + "/events");
  ASSERT_EQ(events.first, 200) << events.second;
  std::vector<json> reasons;
  for (const auto& e : json::parse(events.second))
    if (e.value("element_id", "") == ids["bridge9"] && e.contains("data") && e["data"].contains("state_reason"))
      reasons.push_back(e["data"]["state_reason"]);
  EXPECT_EQ(reasons, std::vector<json>{reason}) << events.second;
  const std::string log = svc->process().stderr_text();
  EXPECT_EQ(log.find("Unexpected error while defining node"), std::string::npos) << log;
  EXPECT_EQ(log.find("was in launch queue but not QUEUED"), std::string::npos) << log;
}

// A disk image that is nowhere: mock mode answers as the service without it does, naming the
// places it looked in.
TEST(ControllerdMockMode, MissingDiskImageNamesThePlacesLookedIn) {
  const json absent{{"id", "server-gone"}, {"node_definition_id", "linux_server"}, {"label", "gone"},
                    {"disk_image_filename", "absent.qcow2"}};
  for (const bool mock : {false, true}) {
    SCOPED_TRACE(mock ? "mock mode" : "without mock mode");
    std::vector<std::string> args = {"-heartbeat", "1000s"};
    if (mock) args.insert(args.end(), {"-mock", "1:T:0:4:8"});
    auto svc = ServiceFixture::Start(
        {.binary = CONTROLLERD_BIN, .extra_args = args, .definitions = ORVEK_SHIPPED_DEFINITIONS});
    ASSERT_TRUE(svc) << svc.error;
    const std::string token = MockAdminToken(*svc.fixture);
    ASSERT_FALSE(token.empty()) << svc->process().stderr_text();
    auto r = svc->Call("POST", "/api/v0/image_definitions", token, absent.dump());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 404) << r.response.body;
    const std::filesystem::path state = svc->state_dir();
    EXPECT_EQ(json::parse(r.response.body).value("description", ""),
              "reference platform image 'absent.qcow2' not found (looked for " +
                  (state / "dropfolder" / "absent.qcow2").string() + " and " +
                  (state / "images" / "server-gone" / "absent.qcow2").string() + ")")
        << r.response.body;
  }
}

// Settings the program refuses end it at once with the reason, before any state is written.
TEST(ControllerdMockMode, RefusedSettingsEndTheProgramWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"1:T:10:32:32:alice:pw-on-the-command-line", "-mock: the password field is refused"},
      {"two", "-mock: computes must be an integer from 0 to 100, not \"two\""},
      {"1:yes", "-mock: controller_sim must be T or F, not \"yes\""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto p = DaemonProcess::Start({.binary = CONTROLLERD_BIN,
                                   .args = {"-state", "{tmp}/state", "-listen", "127.0.0.1:0", "-mock", text},
                                   .wait_port = -1});
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p->Wait(20s), 1);
    const std::string err = p->stderr_text();
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_EQ(err.find("pw-on-the-command-line"), std::string::npos) << "the password is repeated";
    EXPECT_FALSE(std::filesystem::exists(p->tmp_dir() / "state" / "controller.db"));
  }
}

}  // namespace
