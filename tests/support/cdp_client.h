#pragma once
// A headless browser for tests, driven through its DevTools protocol over our websocket client.
//
//   if (!tests::support::Browser::Installed()) ORVEK_SKIP_OR_FAIL("no chromium");
//   auto b = tests::support::Browser::Launch();
//   ASSERT_TRUE(b) << b.error;
//   ASSERT_TRUE(b->Navigate("http://127.0.0.1:" + port + "/")) << b->last_error();
//   ASSERT_TRUE(b->WaitFor("document.body.dataset.ready === 'true'"));
//   auto title = b->Evaluate("document.title");   // title.value is the JSON value
//   for (const auto& c : b->Console()) ...         // console calls and uncaught exceptions
//
// The browser runs as a DaemonProcess (a process group of its own) with a private profile in its
// directory; the object closes the browser and removes the directory when it goes. One page, one
// session; calls come from one test thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "tests/support/daemon_process.h"

namespace tests::support {

struct BrowserOptions {
  // Program to start; a bare name is looked up on PATH.
  std::string binary = "chromium";
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  // Bound of each protocol call.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(15)};
};

// What a command answered: its `result` object, or the protocol's error text.
struct CdpReply {
  nlohmann::json result = nlohmann::json::object();
  std::string error;
  bool ok() const { return error.empty(); }
};

// The value of an evaluated expression (returned by value, promises awaited), or the text of
// what it threw.
struct EvalResult {
  nlohmann::json value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// A console call of the page (type "log", "error"...), an uncaught exception ("exception") or a
// browser log entry such as a refused script or a failed load ("log:<source>").
struct ConsoleEntry {
  std::string type;
  std::string text;
};

class Browser {
 public:
  struct LaunchResult {
    std::unique_ptr<Browser> browser;
    std::string error;  // why it did not start (with the browser's last output lines)
    explicit operator bool() const { return browser != nullptr; }
    Browser* operator->() const { return browser.get(); }
  };

  // Whether the browser program exists (on PATH for a bare name).
  static bool Installed(const std::string& binary = "chromium");
  static LaunchResult Launch(BrowserOptions opts = {});

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A command on the page's session (Runtime.evaluate, Page.navigate, ...).
  CdpReply Call(const std::string& method, nlohmann::json params = nlohmann::json::object());
  // Loads `url` in the page and waits for its load event; false with last_error() otherwise.
  // A URL that differs from the current one only in its fragment does not reload the page.
  bool Navigate(const std::string& url);
  EvalResult Evaluate(const std::string& expression);
  // Evaluates `expression` until it is truthy; false on timeout (last_error() says the last value
  // or exception).
  bool WaitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<ConsoleEntry> Console() const;
  void ClearConsole();
  // The browser's own output (its log lines), for failure messages.
  std::string output() const;
  const std::string& last_error() const { return last_error_; }

 private:
  Browser() = default;
  CdpReply Send(const std::string& method, nlohmann::json params, const std::string& session);
  void ReadLoop();
  void OnEvent(const nlohmann::json& msg);
  void Shutdown();

  BrowserOptions opts_;
  std::unique_ptr<DaemonProcess> process_;  // its directory holds the profile
  std::unique_ptr<pkg::net::IoThread> io_;
  pkg::net::ws::ConnectionPtr conn_;
  std::thread reader_;
  std::string session_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, nlohmann::json> replies_;  // answered calls not yet taken
  bool closed_ = false;                             // the connection ended
  std::uint64_t loads_ = 0;                         // load events of the page so far
  std::vector<ConsoleEntry> console_;
  std::string last_error_;
};

}  // namespace tests::support
