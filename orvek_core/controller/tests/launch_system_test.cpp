// A launch with the real dispatcher daemon as the boot progress monitor's dispatcher, on
// loopback: the launch registers the node's console watcher there, a console producer writes
// the definition's boot line, the dispatcher posts it to a fake server in the controller's
// place, and the line handed to the monitor completes the boot through the controller's router
// and its event handling: the node is BOOTED.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_drivers/testing/simulated_compute_host.h"
#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/net/io_thread.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace orvek_core::controller {
namespace {

using namespace std::chrono_literals;
using orvek_drivers::testing::SimulatedComputeHost;

// A console key (a UUID text) as the 16 bytes that open a producer's frames.
std::string launch_key_bytes(const std::string& key) {
  std::string hex;
  for (char ch : key)
    if (ch != '-') hex += ch;
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A stand-in for the images the disk size check asks about.
class LaunchSystemImages : public core_driver::BaseDriverAccessor {
 public:
  explicit LaunchSystemImages(node_definitions::NodeDefinitionManager& nd) : BaseDriverAccessor({}, nd) {}
  common::Awaitable<Dict> get_image_info(std::string, bool) override {
    co_return Dict{{"format", "qcow2"}, {"virtual-size", std::int64_t{1} << 30}};
  }
};

using LaunchSystemTest = ControllerTest;

TEST_F(LaunchSystemTest, LaunchRegistersTheConsoleWatcherAtTheRealDispatcher) {
  // The controller's place: the dispatcher posts console progress here.
  tests::support::FakeHttpServer controller_side;
  controller_side.On("POST", "/api/internal/console_progress", {.status = 204});
  controller_side.On("GET", "/api/internal/consoles", {.status = 200, .body = "{}"});
  controller_side.Start();
  auto dispatcher = tests::support::DaemonProcess::Start(
      {.binary = DISPATCHER_BIN,
       .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller",
                controller_side.host_port(), "-v", "3"},
       .ports = 1});
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  const std::string dispatcher_url = "http://127.0.0.1:" + std::to_string(dispatcher->port(0));

  boot_progress::BootProgressMonitor monitor(nd_, {.dispatcher_url = dispatcher_url});
  LaunchSystemImages images(nd_);
  std::shared_ptr<SimulatedComputeHost> host;
  LldFactory factory = [&](const models::ComputeHost& row) {
    host = std::make_shared<SimulatedComputeHost>(io_.get_executor(), row.id());
    host->connector = row.is_connector();
    return host;
  };
  {
    auto s = db_->db_session_cls()();
    add_host(s, "sim-1", true);
    s.commit();
  }
  auto c = std::make_unique<CoreController>(io_.get_executor(), nd_, images, monitor, *db_, factory,
                                            absent_socktty_extraction(), "0a:1b:2c");
  c->init_computes();
  ASSERT_TRUE(host);
  auto s = c->db_session_cls()();
  auto lab = c->create_lab(s, Dict{{"title", "lab"}});
  auto node = c->_create_node(s, *lab, *nd_.get_definition("linux_server"), Dict{{"label", "server"}});
  s.commit();
  run([&]() -> Awaitable<void> {
    co_await c->start_node(s, lab->id(), node->id(), "u1");
    co_await c->propagate_heartbeat(s, 1);
  });
  s.commit();
  ASSERT_EQ(c->get_node_state(node->id()), "STARTED");
  ASSERT_TRUE(monitor.is_monitored(node->id()));
  ASSERT_FALSE(node->deployment()->serial_devices().empty());
  const std::string key = node->deployment()->serial_devices()[0]->console_key().value();

  // The host's console output for that key reaches the dispatcher.
  pkg::net::IoThread io;
  auto producer = pkg::dispatcher::testing::Client::Dial(
      io, "ws://127.0.0.1:" + std::to_string(dispatcher->port(0)) + "/ws/dispatch/compute/console");
  ASSERT_TRUE(producer->conn);
  producer->Send(pkg::net::ws::MessageType::kBinary, launch_key_bytes(key) + "booting\r\nserver login: \r\n");
  std::optional<tests::support::RecordedRequest> posted;
  for (auto end = std::chrono::steady_clock::now() + 10s; !posted && std::chrono::steady_clock::now() < end;) {
    for (const auto& r : controller_side.requests())
      if (r.method == "POST" && r.path == "/api/internal/console_progress") posted = r;
    if (!posted) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(posted) << dispatcher->stderr_text();
  EXPECT_EQ(posted->target, "/api/internal/console_progress?uuid=" + key);

  // The controller service hands the posted line to the monitor; its completion waits at the
  // controller's router and reaches the controller's own boot handling once the router runs.
  EXPECT_EQ(c->event_router.queued(), 0U);
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await monitor.handle_event(key, posted->body); });
  EXPECT_FALSE(monitor.is_monitored(node->id()));
  EXPECT_EQ(c->event_router.queued(), 1U);
  EXPECT_EQ(c->get_node_state(node->id()), "STARTED");
  c->event_router.start();
  io_.restart();
  for (int i = 0; i < 100 && c->get_node_state(node->id()) != "BOOTED"; ++i) io_.run_for(20ms);
  EXPECT_EQ(c->get_node_state(node->id()), "BOOTED");
  EXPECT_EQ(c->event_router.queued(), 0U);
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Node " + node->id() + " has completed booting via CONSOLE"));
  // The lab's watchers are told, as for any state change.
  const auto& tracked = c->_get_lab_event_tracker(lab->id()).events();
  ASSERT_FALSE(tracked.empty());
  const auto& last = *tracked.back();
  EXPECT_EQ(last.event_type(), LabEventType::STATE_CHANGED);
  EXPECT_EQ(common::enum_name(last.element_type()), "NODE");
  EXPECT_EQ(last.element_id(), node->id());
  EXPECT_EQ((*last.data())["state"].get<std::string>(), "BOOTED");
  bool stopped = false;
  asio::co_spawn(io_, c->stop(), [&](std::exception_ptr) { stopped = true; });
  io_.restart();
  for (int i = 0; i < 100 && !stopped; ++i) io_.run_for(20ms);
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orvek_core::controller
