/*
 * Drives the monitor against a fake HTTP dispatcher and a clock that moves only when a test moves
 * it. The fixture's emitter records completions as pairs of node id and method, and the server
 * records requests, so each test checks both what the controller is told and what the dispatcher
 * is asked. Most tests run one monitor call at a time to its end through `run`; the last puts two
 * coroutines on one loop to make them overlap. A test scripts the POST answers with `start`, while
 * DELETE is answered with 200 from `SetUp` on.
 */
#include "orvek_core/boot_progress/boot_progress.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_core/common/logging.h"
#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "tests/support/fake_http_server.h"

namespace orvek_core::boot_progress {
namespace {

namespace asio = boost::asio;
using common::BootProgressCompletedEvent;
using common::BootProgressCompletedMethod;

constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs one coroutine to its end on an event loop of its own. An exception inside it comes out of
// the future's get(), which is what lets EXPECT_THROW see a failed `monitor_vm`.
template <class T>
T run(common::Awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Without a key the node still has a deployment but no serial device, so the monitor finds no
// console to watch.
std::shared_ptr<models::Node> make_node(const std::string& definition,
                                        std::optional<std::string> console_key = kKey) {
  auto node = models::make<models::Node>();
  node->set_node_definition(definition);
  auto dep = models::make<models::NodeDeployment>();
  node->set_deployment(dep);
  if (console_key) {
    auto serial = models::make<models::SerialDevice>();
    serial->set_device_number(0);
    serial->set_console_key(*console_key);
    serial->set_node_deployment(dep);
  }
  return node;
}

class BootProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the shipped definitions, so the tests depend on their contents: the boot lines of
    // vrouter and the 180 s boot time of linux_server are spelled out below.
    ASSERT_TRUE(nd.load_folder(ORVEK_SHIPPED_DEFINITIONS).empty());
    server.On("DELETE", "/api/progress", {.status = 200, .body = R"({"text":"OK","code":200})"});
  }
  // The dispatcher's answer to registrations: OK unless a test scripts its own.
  void start(std::vector<tests::support::FakeReply> posts = {
                 {.status = 200, .body = R"({"text":"OK","code":200})"}}) {
    // Answers are given as a list so that a test can make the first registration fail and the next
    // one succeed.
    server.Script("POST", "/api/progress", std::move(posts));
    server.Start();
  }
  std::unique_ptr<BootProgressMonitor> make_monitor(std::optional<std::string> url) {
    BootProgressOptions o;
    o.dispatcher_url = std::move(url);
    o.request_timeout = std::chrono::seconds(2);
    // Reads the fixture's member on each call, so advancing `clock` takes effect in a monitor that
    // is already watching.
    o.now = [this] { return clock; };
    auto m = std::make_unique<BootProgressMonitor>(nd, o);
    m->set_emitter([this](common::EventPtr e) {
      auto boot = std::dynamic_pointer_cast<const BootProgressCompletedEvent>(e);
      ASSERT_NE(boot, nullptr);
      events.emplace_back(boot->node_id, boot->method);
    });
    return m;
  }
  // Compares the path alone, so requests match whatever console key their query carries.
  std::vector<tests::support::RecordedRequest> progress_requests() const {
    std::vector<tests::support::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.path == "/api/progress") out.push_back(r);
    return out;
  }

  node_definitions::NodeDefinitionManager nd;
  tests::support::FakeHttpServer server;
  SteadyClock::time_point clock = SteadyClock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<std::string, BootProgressCompletedMethod>> events;
};

TEST_F(BootProgressTest, RegistersAWatcherAndCompletesOnAMatchingLine) {
  start();
  auto monitor = make_monitor(server.url());
  auto node = make_node("vrouter");
  run(monitor->monitor_vm(*node));
  EXPECT_TRUE(monitor->is_dispatcher_present());
  auto reqs = progress_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, std::string("/api/progress?uuid=") + kKey);
  // Each expected line is sent with its own newline, the last one included.
  EXPECT_EQ(reqs[0].body, "Router initialisation complete\nrouter login:\n");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");

  // First a line without a boot sign on the watched console, then a boot sign on a console nobody
  // watches: neither may complete the boot.
  run(monitor->handle_event(kKey, "Loading kernel modules"));
  run(monitor->handle_event("11111111-2222-3333-4444-555555555555", "router login:"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(monitor->is_monitored(node->id()));

  // The padding around the prompt shows that the expected text only has to occur within the line.
  run(monitor->handle_event(kKey, "   router login: "));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(node->id(), BootProgressCompletedMethod::CONSOLE));
  EXPECT_FALSE(monitor->is_monitored(node->id()));
  reqs = progress_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, std::string("/api/progress?uuid=") + kKey);
  // A second matching line finds no watch.
  run(monitor->handle_event(kKey, "router login:"));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(BootProgressTest, StopRemovesTheWatcherWithoutCompletion) {
  start();
  auto monitor = make_monitor(server.url());
  auto node = make_node("linux_server");
  run(monitor->monitor_vm(*node));
  run(monitor->stop_monitor(*node));
  run(monitor->stop_monitor(*node));  // nothing left to stop
  auto reqs = progress_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  // The stop also cleared the console key, so a late login prompt is ignored rather than reported
  // as a completed boot.
  run(monitor->handle_event(kKey, "login:"));
  EXPECT_TRUE(events.empty());
}

TEST_F(BootProgressTest, BootTimeRunningOutCompletesOnTheHeartbeat) {
  start();
  auto monitor = make_monitor(server.url());
  auto node = make_node("linux_server");  // boot timeout 180 s
  run(monitor->monitor_vm(*node));
  // The clock starts at 3600 s, so the deadline is 3780 s: at 3779 s the heartbeat leaves the
  // watch alone, at 3780 s it ends it, because the deadline itself counts as passed.
  clock += std::chrono::seconds(179);
  run(monitor->heartbeat(1));
  EXPECT_TRUE(events.empty());
  clock += std::chrono::seconds(1);
  run(monitor->heartbeat(2));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, BootProgressCompletedMethod::TIMEOUT);
  EXPECT_EQ(progress_requests().back().method, "DELETE");
  EXPECT_EQ(monitor->watch_count(), 0u);
}

TEST_F(BootProgressTest, AStaleWatcherAtTheDispatcherIsReplaced) {
  // The 406 must carry the text "entry already exists"; the monitor replaces the watcher only when
  // it finds both.
  start({{.status = 406, .body = R"({"text":"entry already exists","code":406})"},
         {.status = 200, .body = R"({"text":"OK","code":200})"}});
  auto monitor = make_monitor(server.url());
  auto node = make_node("vrouter");
  run(monitor->monitor_vm(*node));
  auto reqs = progress_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[2].method, "POST");
  // Registered: completion removes it.
  run(monitor->handle_event(kKey, "Router initialisation complete"));
  // The DELETE at completion proves that the second POST marked the watch as registered; otherwise
  // `finish` would send none.
  EXPECT_EQ(progress_requests().back().method, "DELETE");
}

TEST_F(BootProgressTest, NodesThatCannotBeWatchedCountAsBootedAtOnce) {
  start();
  auto monitor = make_monitor(server.url());
  auto ums = make_node("unmanaged_switch");  // no boot lines
  auto no_console = make_node("vrouter", std::nullopt);
  auto bad_key = make_node("vrouter", std::string("not-a-uuid&x=1"));
  // Three separate reasons for not watching: no boot lines, no serial console, and a key that is
  // not a UUID.
  for (const auto& n : {ums, no_console, bad_key}) run(monitor->monitor_vm(*n));
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.second, BootProgressCompletedMethod::NOT_MONITORED);
  // The decision falls before any HTTP request, so the dispatcher never hears of these nodes.
  EXPECT_TRUE(progress_requests().empty());
  EXPECT_THROW(run(monitor->monitor_vm(*make_node("no_such_definition"))),
               common::NodeDefinitionNotFound);

  // With no URL the monitor builds no HTTP client at all, and even a node fit for watching counts
  // as booted at once.
  auto without = make_monitor(std::nullopt);
  EXPECT_FALSE(without->is_dispatcher_present());
  run(without->monitor_vm(*make_node("vrouter")));
  EXPECT_EQ(events.back().second, BootProgressCompletedMethod::NOT_MONITORED);
}

TEST_F(BootProgressTest, AnUnreachableDispatcherFallsBackToTheBootTime) {
  // Port 1 on loopback: nothing listens there, the connection is refused.
  auto monitor = make_monitor(std::string("http://127.0.0.1:1"));
  common::LogCapture logs;
  auto node = make_node("vrouter");
  run(monitor->monitor_vm(*node));
  EXPECT_FALSE(monitor->is_dispatcher_present());
  bool warned = false;
  // rfind with position 0 tests for a prefix, which leaves the error text after the node id open.
  for (const auto& m : logs.messages(common::LogLevel::kWarning))
    warned |= m.rfind("Unable to register boot progress watcher for node " + node->id(), 0) == 0;
  EXPECT_TRUE(warned);
  // The watch stayed in place although registration failed, so running out of boot time still
  // completes the boot.
  clock += std::chrono::seconds(300);
  run(monitor->heartbeat(1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, BootProgressCompletedMethod::TIMEOUT);
}

TEST_F(BootProgressTest, StoppingWhileTheRegistrationIsOutRemovesTheLateWatcher) {
  // The 200 ms delay keeps the registration open long enough for the stop to run, and stays well
  // below the 2 s request timeout.
  start({{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(200)}});
  auto monitor = make_monitor(server.url());
  auto node = make_node("vrouter");
  // One shared loop is needed here, as `run` would finish `monitor_vm` before the stop began.
  // `monitor_vm` goes first and waits on its POST; the stop then erases the watch, still
  // unregistered, and sends nothing. When the 200 arrives, `monitor_vm` finds its watch gone and
  // sends the DELETE itself.
  asio::io_context io;
  auto started = asio::co_spawn(io, monitor->monitor_vm(*node), asio::use_future);
  auto stopped = asio::co_spawn(io, monitor->stop_monitor(*node), asio::use_future);
  io.run();
  started.get();
  stopped.get();
  EXPECT_FALSE(monitor->is_monitored(node->id()));
  auto reqs = progress_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "DELETE");  // the watcher registered late is not left behind
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orvek_core::boot_progress
