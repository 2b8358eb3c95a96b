// The console directory as the built dispatcher reads it: the controller's serial and screen
// maps are served as the controller's internal consoles path to the real dispatcher program on
// loopback, a stand-in ttyplex serves the screen endpoint and produces console output, and
// frontend clients reach both through the dispatcher by the keys from the maps.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"
#include "pkg/common/consoles.h"
#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/kit/uuid.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ws_peer.h"

namespace orvek_core::controller {
namespace {

using pkg::dispatcher::testing::Client;
using pkg::net::ws::MessageType;
using tests::support::DaemonProcess;

std::string new_key() { return pkg::kit::Uuid::NewV4().String(); }

std::string raw_key(const std::string& text) {
  const auto key = pkg::kit::Uuid::Parse(text);
  return key ? key->Raw() : std::string();
}

std::string payload_of(const std::optional<pkg::dispatcher::testing::Received>& r) {
  return r ? r->payload : "<none>";
}

using KeysSystemTest = ControllerTest;

TEST_F(KeysSystemTest, DispatcherReachesConsolesAndScreensByTheControllersKeys) {
  auto& c = make(true);
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  host->set_server_address("127.0.0.1");  // where the stand-in ttyplex listens
  s.commit();
  c.init_computes();
  auto lab = build_lab(s, 2, 0);
  const std::string console_key = new_key(), screen_key = new_key(), stopped_screen = new_key();
  auto place = [&](models::Node& node, const std::string& serial, const std::string& screen,
                   NodeState state) {
    deploy(node, host);
    node.deployment()->set_libvirt_domain_driver("KVM");
    auto dev = models::make<models::SerialDevice>();
    dev->set_device_number(0);
    dev->set_console_key(serial);
    dev->set_node_deployment(node.deployment());
    node.deployment()->set_vnc_key(screen);
    c._force_node_transition(node, state);
  };
  auto& running = *lab->nodes()[0];
  place(running, console_key, screen_key, NodeState::BOOTED);
  place(*lab->nodes()[1], new_key(), stopped_screen, NodeState::STOPPED);

  Dict directory = Dict::object();
  directory["serial_consoles"] = c.get_all_console_keys(s, host->id());
  directory["vnc_consoles"] = c.get_all_vnc_keys(s, host->id());
  const std::string body = directory.dump();

  // The record as the readers decode it.
  pkg::common::Consoles decoded;
  std::string error;
  ASSERT_TRUE(pkg::common::DecodeConsoles(body, decoded, error)) << error << "\n" << body;
  ASSERT_EQ(decoded.SerialConsoles.size(), 1U);
  ASSERT_EQ(decoded.VNCConsoles.size(), 1U);
  const auto& serial = decoded.SerialConsoles.begin()->second;
  EXPECT_EQ(decoded.SerialConsoles.begin()->first.String(), console_key);
  EXPECT_EQ(serial.NodeID.String(), running.id());
  EXPECT_EQ(serial.ComputeID.String(), host->id());
  EXPECT_EQ(serial.LabID.String(), lab->id());
  EXPECT_EQ(serial.Label, "n0");
  EXPECT_EQ(serial.Line, 0);
  EXPECT_EQ(serial.Driver, "KVM");
  EXPECT_EQ(decoded.VNCConsoles.begin()->second.Address, "127.0.0.1");

  tests::support::FakeWsPeer ttyplex_screens("/vnc/connect");
  ttyplex_screens.Start();
  tests::support::FakeHttpServer controller;
  controller.On("GET", "/api/internal/consoles", {.body = body});
  controller.Start();
  auto dispatcher = DaemonProcess::Start({
      .binary = ORVEK_BIN_DIR "/dispatcher",
      .args = {"-path", "{tmp}/dispatch.sock", "-listen", "127.0.0.1:{port0}", "-plexport",
               std::to_string(ttyplex_screens.port()), "-controller", controller.host_port()},
      .ports = 1,
  });
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  const std::string base = "ws://127.0.0.1:" + std::to_string(dispatcher->port(0));
  pkg::net::IoThread io;

  // Serial: ttyplex's output under the console key reaches the frontend that asked for it.
  auto producer = Client::Dial(io, base + "/ws/dispatch/compute/console?cid=" + host->id());
  ASSERT_TRUE(producer->conn) << producer->result.error;
  auto console = Client::Dial(io, base + "/ws/dispatch/frontend/console?uuid=" + console_key);
  ASSERT_TRUE(console->conn) << console->result.error;
  std::string seen;
  for (int attempt = 0; attempt < 20 && seen.empty(); ++attempt) {
    // The frontend's registration races the first frame; resend until it arrives.
    producer->Send(MessageType::kBinary, raw_key(console_key) + "router login: ");
    seen = payload_of(console->NextData(std::chrono::milliseconds(250)));
    if (seen == "<none>") seen.clear();
  }
  EXPECT_EQ(seen, "router login: ");
  console->Send(MessageType::kText, "admin\r");  // keyboard input is text
  EXPECT_EQ(payload_of(producer->NextData()), raw_key(console_key) + "admin\r");

  // Screen: the dispatcher finds the key in the directory and joins the frontend to ttyplex.
  auto screen = Client::Dial(io, base + "/ws/dispatch/frontend/vnc?node_key=" + screen_key);
  ASSERT_TRUE(screen->conn) << screen->result.error << "\n" << dispatcher->stderr_text();
  ASSERT_TRUE(ttyplex_screens.WaitConnections(1, std::chrono::seconds(5)));
  EXPECT_NE(ttyplex_screens.last_request().target.find("node_key=" + screen_key), std::string::npos);
  ASSERT_TRUE(ttyplex_screens.Send(MessageType::kBinary, "RFB 003.008\n"));
  EXPECT_EQ(payload_of(screen->NextData()), "RFB 003.008\n");
  ASSERT_EQ(screen->Send(MessageType::kBinary, "client-init"), boost::system::error_code());
  auto got = ttyplex_screens.NextMessage(std::chrono::seconds(3));
  EXPECT_EQ(got ? got->payload : "<none>", "client-init");

  // A stopped node's screen is not in the directory: no upgrade, nothing dialled.
  auto refused = Client::Dial(io, base + "/ws/dispatch/frontend/vnc?node_key=" + stopped_screen);
  EXPECT_FALSE(refused->conn);
  EXPECT_EQ(ttyplex_screens.connections(), 1U);
  EXPECT_GE(controller.Count("GET", "/api/internal/consoles"), 2U);
}

}  // namespace
}  // namespace orvek_core::controller
