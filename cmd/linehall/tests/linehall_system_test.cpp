// Opening a console end to end: linehall starts the real socktty, which reaches the real
// dispatcher on its fixed port 8006 of a loopback address inside a network namespace of the
// test's own; a websocket client of the test stands in for the compute side's console producer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/linehall/tests/pty_session.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

#ifndef LINEHALL_BIN
#error "LINEHALL_BIN must name the program under test"
#endif

namespace linehall::testing {
namespace {

namespace fs = std::filesystem;
namespace ws = pkg::net::ws;

constexpr const char* kKey = "6a0e2f4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// The compute side of a console: sends console output for a key and collects the input the
// dispatcher forwards to it.
class Producer {
 public:
  bool Dial(pkg::net::IoThread& io) {
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:8006/ws/dispatch/compute/console?cid=" +
                                             pkg::kit::Uuid::NewV4().String());
    if (!r) return false;
    conn_ = r.conn;
    reader_ = std::thread([this] {
      ws::Message m;
      while (!conn_->ReadSync(m)) {
        std::lock_guard lk(mu_);
        if (m.type == ws::MessageType::kText) text_.push_back(std::string(m.payload));
        cv_.notify_all();
      }
    });
    return true;
  }
  ~Producer() {
    if (conn_) conn_->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  bool Send(std::string_view output) {
    std::string frame = pkg::kit::Uuid::Parse(kKey)->Raw();
    frame.append(output);
    return !conn_->WriteSync(ws::MessageType::kBinary, frame);
  }
  // The console input received so far (keys stripped), once it holds `want`.
  std::string WaitInput(std::string_view want, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::string joined;
    cv_.wait_for(lk, limit, [&] {
      joined.clear();
      for (const auto& t : text_) joined += t.substr(std::min<std::size_t>(16, t.size()));
      return joined.find(want) != std::string::npos;
    });
    return joined;
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return {text_.begin(), text_.end()};
  }

 private:
  ws::ConnectionPtr conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> text_;
};

TEST(LinehallConsole, OpenAConsoleThroughTheDispatcher) {
  ORVEK_REQUIRE_ROOT("needs root for a network namespace");
  tests::support::TestNetns ns("lhsys" + std::to_string(::getpid()));
  if (!ns.ok()) ORVEK_SKIP_OR_FAIL("cannot make a network namespace");
  const fs::path dir = fs::temp_directory_path() / ("linehall-sys-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string user = "lhsys" + std::to_string(::getpid());
  struct Cleanup {
    fs::path dir, history;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::remove(history, ec);
    }
  } cleanup{dir, "/tmp/" + user + "-readline.tmp"};

  tests::support::FakeHttpServer ctl;
  ctl.On("GET", "/api/v0/keys/console",
         {.body = std::string(R"({")") + kKey + R"(":{"node_id":"N0","lab_id":"L1","label":"n0","line":0}})"});
  ctl.On("GET", "/api/v0/labs", {.body = R"(["L1"])"});
  ctl.On("GET", "/api/v0/labs/L1", {.body = R"({"id":"L1","lab_title":"lab_1","owner":"u1","state":"STARTED"})"});
  ctl.On("GET", "/api/v0/users", {.body = R"([{"id":"u1","username":")" + user + R"("}])"});
  ctl.Start();

  auto dispatcher = tests::support::DaemonProcess::Start({
      .binary = DISPATCHER_BIN,
      .args = {"-listen", "127.0.0.1:8006", "-path", "{tmp}/dispatch.sock", "-controller", ctl.host_port()},
      .wait_port = -1,
  });
  ASSERT_TRUE(dispatcher) << dispatcher.error;
  ASSERT_TRUE(tests::support::WaitForPort(8006, std::chrono::seconds(10))) << dispatcher->stderr_text();
  pkg::net::IoThread io;  // its thread lives in the namespace too
  Producer producer;
  ASSERT_TRUE(producer.Dial(io));

  // socktty behind a script that notes its arguments.
  const fs::path args = dir / "args";
  const fs::path wrapper = dir / "socktty";
  std::ofstream(wrapper) << "#!/bin/sh\necho \"$@\" > " << args.string() << "\nexec " << SOCKTTY_BIN << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const fs::path config = dir / "linehall.yml";
  std::ofstream(config) << "controller:\n  host: 127.0.0.1\n  port: " << ctl.port()
                        << "\ncommands:\n  socktty: " << wrapper.string() << "\n";

  PtySession s({.binary = LINEHALL_BIN,
                .args = {"-config", config.string()},
                .env = {{"USER", user}, {"TOKEN", "tok-sys"}, {"TERM", "xterm"}}});
  ASSERT_TRUE(s.WaitFor(kPrompt)) << s.output();
  const std::string before = s.Stty();
  s.Mark();
  s.Type("open /lab_1/n0/0\r");
  ASSERT_TRUE(s.WaitFor("Connected to Quelm terminalserver.")) << s.Since();
  ASSERT_TRUE(s.WaitFor("Escape character is '^]'."));

  // Console output reaches the terminal (sent again until the dispatcher has the frontend).
  bool shown = false;
  for (int i = 0; i < 25 && !shown; ++i) {
    ASSERT_TRUE(producer.Send("router-banner\r\n"));
    shown = s.WaitFor("router-banner", std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(shown) << s.Since();
  // What the user types reaches the producer as console input in text messages.
  s.Type("show version\r");
  EXPECT_NE(producer.WaitInput("show version\r", std::chrono::seconds(5)).find("show version\r"), std::string::npos);
  for (const auto& m : producer.messages()) EXPECT_EQ(m.substr(0, 16), pkg::kit::Uuid::Parse(kKey)->Raw());

  // Ctrl-] leaves the console: the menu is back, and so are the terminal's settings.
  s.Mark();
  s.Type("\x1d");
  EXPECT_TRUE(s.WaitFor("disconnected.")) << s.Since();
  ASSERT_TRUE(s.WaitFor(kPrompt)) << s.Since();
  EXPECT_EQ(s.Stty(), before);
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, std::string("-host 127.0.0.1 -port 8006 ") + kKey);

  s.Type("exit\r");
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
}  // namespace linehall::testing
