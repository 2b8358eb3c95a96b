// Stopping a node with the real dispatcher daemon as the boot progress monitor's dispatcher, on
// loopback: the node's console watcher is removed there, so its boot line is no longer posted
// to the controller, while a node that still runs keeps its watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvek_core/controller/tests/nodes_fixture.h"
#include "pkg/dispatcher/tests/ws_clients.h"
#include "pkg/net/io_thread.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace orvek_core::controller {
namespace {

using namespace std::chrono_literals;

// The 16 bytes of a console key (a UUID text) that open a producer's frames.
std::string stop_key_bytes(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '-') continue;
    out.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return out;
}

using NodeStopSystemTest = NodesTest;

TEST_F(NodeStopSystemTest, StopRemovesTheBootWatcherAtTheRealDispatcher) {
  tests::support::FakeHttpServer controller_side;  // where the dispatcher posts boot lines
  controller_side.On("POST", "/api/internal/console_progress", {.status = 204});
  controller_side.On("GET", "/api/internal/consoles", {.status = 200, .body = "{}"});
  controller_side.Start();
  auto dispatcher = tests::support::DaemonProcess::Start(
      {.binary = ORVEK_DISPATCHER_BIN,
       .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller",
                controller_side.host_port(), "-v", "3"},
       .ports = 1});
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  boot_progress::BootProgressMonitor monitor(
      nd_, {.dispatcher_url = "http://127.0.0.1:" + std::to_string(dispatcher->port(0))});

  make_hosts();
  auto& c = *ctl_;
  c.boot_progress_monitor = &monitor;
  auto lab = build_lab(s(), 2);
  auto& stopped = *lab->nodes()[0];
  auto& running = *lab->nodes()[1];
  for (const auto& n : lab->nodes()) {
    define_like(*n, worker_);  // its console key is its id
    put_in_state(*n, NodeState::STARTED);
  }
  s().commit();
  run([&]() -> Awaitable<void> {
    co_await monitor.monitor_vm(stopped);
    co_await monitor.monitor_vm(running);
  });
  ASSERT_TRUE(monitor.is_monitored(stopped.id()) && monitor.is_monitored(running.id()));

  pkg::net::IoThread io;
  auto producer = pkg::dispatcher::testing::Client::Dial(
      io, "ws://127.0.0.1:" + std::to_string(dispatcher->port(0)) + "/ws/dispatch/compute/console");
  ASSERT_TRUE(producer->conn);
  const auto posted_for = [&](const std::string& key) {
    std::size_t n = 0;
    for (const auto& r : controller_side.requests())
      if (r.target == "/api/internal/console_progress?uuid=" + key) ++n;
    return n;
  };
  const auto wait_posted = [&](const std::string& key, std::size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         posted_for(key) < count && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    return posted_for(key) >= count;
  };
  const std::string boot_line = "server login: \r\n";
  // Watched: the boot line of the node to be stopped reaches the controller's side.
  producer->Send(pkg::net::ws::MessageType::kBinary, stop_key_bytes(stopped.id()) + boot_line);
  ASSERT_TRUE(wait_posted(stopped.id(), 1)) << dispatcher->stderr_text();

  run([&]() -> Awaitable<void> { co_await c._stop_node(stopped); });
  EXPECT_EQ(c.get_node_state(stopped.id()), "STOPPED");
  EXPECT_FALSE(monitor.is_monitored(stopped.id()));

  // Its line again, then the running node's: the second is posted, the first no more.
  producer->Send(pkg::net::ws::MessageType::kBinary, stop_key_bytes(stopped.id()) + boot_line);
  producer->Send(pkg::net::ws::MessageType::kBinary, stop_key_bytes(running.id()) + boot_line);
  ASSERT_TRUE(wait_posted(running.id(), 1)) << dispatcher->stderr_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posted_for(stopped.id()), 1U);
  c.boot_progress_monitor = &monitor_;
}

}  // namespace
}  // namespace orvek_core::controller
