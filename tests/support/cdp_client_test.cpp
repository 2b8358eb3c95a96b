// The browser driver against pages of a scripted HTTP server: what the browser suites rely on
// (navigation, evaluation, console and refused-script reports) has to hold before their
// assertions mean anything.
#include "tests/support/cdp_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/browser_suite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace tests::support {
namespace {

using nlohmann::json;

// This policy allows scripts from the page's own origin, so page.js runs while the inline script
// is refused.
const HeaderList kHtml = {{"Content-Type", "text/html; charset=utf-8"},
                          {"Content-Security-Policy", "default-src 'self'"}};
const HeaderList kScript = {{"Content-Type", "text/javascript"}};

// The type is matched as a prefix, so "log" also accepts "log:security"; the text part has to tell
// such entries apart.
bool HasEntry(const std::vector<ConsoleEntry>& entries, const std::string& type, const std::string& part) {
  return std::any_of(entries.begin(), entries.end(), [&](const ConsoleEntry& e) {
    return e.type.rfind(type, 0) == 0 && e.text.find(part) != std::string::npos;
  });
}

class BrowserDriver : public BrowserSuite {
 protected:
  void SetUp() override {
    BrowserSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the server starts.
    if (IsSkipped() || HasFatalFailure()) return;
    // The inline script would change the title to "inline ran", so a title still reading "driver
    // page" shows that it was blocked. The deferred page.js runs after parsing, when the paragraph
    // it looks up exists.
    srv_.On("GET", "/", {.status = 200, .body = R"(<!DOCTYPE html><html><head><title>driver page</title>
<script src="page.js" defer></script></head><body><p id="p">static text</p>
<script>document.title = "inline ran";</script></body></html>)", .headers = kHtml});
    // The error is thrown from a timer, outside the script's own run, so nothing catches it and it
    // can surface after the load event.
    srv_.On("GET", "/page.js", {.status = 200, .body = R"(
console.log("page script", 3, {a: 1});
document.getElementById("p").dataset.seen = "yes";
setTimeout(() => { throw new Error("thrown later"); }, 0);
)", .headers = kScript});
    srv_.Start();
  }

  FakeHttpServer srv_;
};

// Each row compares the JSON that Evaluate returns: numbers, strings, nested objects with null,
// and a promise that settles after 20 ms.
TEST_F(BrowserDriver, EvaluatesValuesPromisesAndThrows) {
  ASSERT_TRUE(browser().Navigate(srv_.url() + "/")) << browser().last_error();
  struct Case {
    std::string expression;
    json value;
  };
  const std::vector<Case> cases = {
      {"1 + 2", 3},
      {"document.getElementById('p').textContent", "static text"},
      {"({a: [1, 'x'], b: null})", json{{"a", {1, "x"}}, {"b", nullptr}}},
      {"new Promise((r) => setTimeout(() => r('later'), 20))", "later"},
      {"document.title", "driver page"},  // the inline script was refused
  };
  for (const auto& c : cases) {
    auto r = browser().Evaluate(c.expression);
    EXPECT_TRUE(r.ok()) << c.expression << ": " << r.error;
    EXPECT_EQ(r.value, c.value) << c.expression;
  }
  auto thrown = browser().Evaluate("(() => { throw new TypeError('bad thing'); })()");
  EXPECT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error.find("bad thing"), std::string::npos) << thrown.error;
  // Evaluate awaits the promise, so its rejection is reported in the same way as a throw.
  auto rejected = browser().Evaluate("Promise.reject(new Error('refused promise'))");
  EXPECT_NE(rejected.error.find("refused promise"), std::string::npos) << rejected.error;

  // A new fragment keeps the document (and what the test put into it).
  ASSERT_TRUE(browser().Evaluate("window.kept = 7").ok());
  // Only the fragment differs, so Navigate returns without waiting for a load. The 7 stored on
  // window would be gone after a reload.
  ASSERT_TRUE(browser().Navigate(srv_.url() + "/#/elsewhere")) << browser().last_error();
  EXPECT_EQ(browser().Evaluate("location.hash + ' ' + window.kept").value, "#/elsewhere 7");
}

TEST_F(BrowserDriver, RecordsConsoleExceptionsAndRefusedScripts) {
  ASSERT_TRUE(browser().Navigate(srv_.url() + "/")) << browser().last_error();
  ASSERT_TRUE(browser().WaitFor("document.getElementById('p').dataset.seen === 'yes'")) << browser().last_error();
  ASSERT_TRUE(browser().WaitFor("true"));
  // The timer's exception reaches the console through the reader thread at its own pace, so the
  // test polls for up to five seconds. If it never comes, the expectations below fail and print
  // what was recorded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!HasEntry(browser().Console(), "exception", "thrown later") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One snapshot serves all the checks and the failure text, so they describe the same state.
  const auto console = browser().Console();
  std::string all;
  for (const auto& e : console) all += e.type + ": " + e.text + "\n";
  // The arguments are joined with spaces, so "page script" and 3 read as "page script 3".
  EXPECT_TRUE(HasEntry(console, "log", "page script 3")) << all;
  EXPECT_TRUE(HasEntry(console, "exception", "thrown later")) << all;
  // The page's policy refuses its inline script, and the browser says so.
  EXPECT_TRUE(HasEntry(console, "log:security", "Content Security Policy")) << all;

  browser().ClearConsole();
  EXPECT_TRUE(browser().Console().empty());
}

// The browser answers the navigation command but puts the network error in its result; this checks
// that Navigate turns that into false and keeps the error's name in last_error().
TEST_F(BrowserDriver, NavigationFailureIsReported) {
  srv_.Stop();
  EXPECT_FALSE(browser().Navigate("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"));
  EXPECT_NE(browser().last_error().find("ERR_CONNECTION_REFUSED"), std::string::npos) << browser().last_error();
}

}  // namespace
}  // namespace tests::support
