// The fabric's routes as the HTTP server runs them: statuses, bodies, and request-log rules.
#include <gtest/gtest.h>

#include "pkg/fabric/api.h"
#include "pkg/fabric/router.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/fabric/uds_port.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"

#include <future>
#include <latch>
#include <semaphore>

namespace pkg::fabric {
namespace {

namespace http = pkg::net::http;

// Exercises the link, logging, status and debug routes against a real fabric and checks the
// statuses, bodies and log output they produce. GoogleTest builds a fresh fixture for each test,
// so links and drivers added by one test are not seen by the next. Requests mostly go straight
// into the router through call(), with no socket; the test about a held start runs a real server
// on the loopback address instead. Tests that need a link create it by POST and use the id from
// the reply for later requests. Replacement drivers are registered before the link that uses them
// is created.
class FabricRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { NewRouter(*fabric, router, RouterOptions{true, nullptr, {}}); }
  // The log level is set through a free function, not on the fixture, so a test that raises it,
  // directly or by PATCH /api/logging/3, would otherwise leave it raised for the tests that
  // follow.
  void TearDown() override {
    fabric->Exit();
    pkg::kit::log::SetVerbosity(0);
  }

  // Serves one request in the calling thread and returns the finished response. The 11 is Beast's
  // form of HTTP/1.1, and prepare_payload() must come after the body is assigned because it
  // derives the length headers from it.
  pkg::net::Response call(http::verb method, const std::string& target, const std::string& body = "") {
    pkg::net::Request req{method, target, 11};
    req.body() = body;
    req.prepare_payload();
    return router.ServeForTest(req);
  }
  // Returns what one request writes to standard output and drops the response. GoogleTest allows
  // one stdout capture at a time, so calls to this can't be nested.
  std::string loggedBy(http::verb method, const std::string& target) {
    ::testing::internal::CaptureStdout();
    call(method, target);
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared before the router so that it is destroyed after it: the routes are built over *fabric
  // in SetUp().
  std::unique_ptr<Fabric> fabric = testing::MakeFabric();
  pkg::net::Router router;
};

TEST_F(FabricRouterTest, RoutesAndStatuses) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;  // exact body, when not empty
  };
  // An empty body here means "not compared", not "must be empty": /api/status expects 200 with a
  // body that the table leaves unchecked. The rows share one fabric and run in order, and none of
  // them creates a link, so the list stays "[]". A known path with the wrong method expects 405,
  // while an unknown path or link expects 404. For the log level, 0 and 6 are refused and 3 is
  // accepted.
  const std::vector<Case> cases = {
      {http::verb::get, "/api/ready", 204, ""},
      {http::verb::get, "/api/links", 200, "[]\n"},
      {http::verb::get, "/api/links/", 200, "[]\n"},
      {http::verb::get, "/api/links?sort", 200, "[]\n"},
      {http::verb::delete_, "/api/links", 204, ""},
      {http::verb::get, "/api/links/abc", 404, "{\"text\":\"Link abc not found\",\"code\":404}\n"},
      {http::verb::put, "/api/links/abc/start", 404, ""},
      {http::verb::patch, "/api/logging/3", 200, "{\"text\":\"Logging set to 3\",\"code\":200}\n"},
      {http::verb::patch, "/api/logging/6", 400, "{\"text\":\"Invalid log level\",\"code\":400}\n"},
      {http::verb::patch, "/api/logging/0", 400, "{\"text\":\"Invalid log level\",\"code\":400}\n"},
      {http::verb::get, "/api/status", 200, ""},
      {http::verb::get, "/api/nothing", 404, ""},
      {http::verb::post, "/api/ready", 405, ""},
      {http::verb::get, "/api/pcapmux/x", 404, ""},
      {http::verb::get, "/debug/vars", 200, ""},
      {http::verb::post, "/debug/vars", 405, ""},
      {http::verb::delete_, "/debug", 405, ""},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
    // /debug/vars out of the JSON content type check, along with replies other than 200.
    if (res.result_int() == 200 && c.target.rfind("/api", 0) == 0) {
      EXPECT_EQ(res[http::field::content_type], "application/json") << c.target;
    }
  }
}

TEST_F(FabricRouterTest, LinkLifecycleOverTheRouter) {
  nlohmann::json doc = {{"name", "r"}, {"left", testing::EthernetPort("e1")}, {"right", testing::EthernetPort("e2")}};
  auto created = call(http::verb::post, "/api/links", doc.dump());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  // The id comes from the reply, since the posted document has none; the requests below address
  // the link by it.
  std::string id = nlohmann::json::parse(created.body())["id"];
  EXPECT_EQ(call(http::verb::put, "/api/links/" + id + "/start", "").result_int(), 200u);
  auto running = nlohmann::json::parse(call(http::verb::get, "/api/links/" + id).body());
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(call(http::verb::put, "/api/links/" + id + "/resetstats").body(), "{\"text\":\"OK\",\"code\":200}\n");
  // A running link refuses an update with 424, even when the document is the one it was created
  // from. This has to come between start and stop to see that status.
  EXPECT_EQ(call(http::verb::patch, "/api/links/" + id, doc.dump()).result_int(), 424u);
  EXPECT_EQ(call(http::verb::put, "/api/links/" + id + "/stop").result_int(), 200u);
  EXPECT_EQ(call(http::verb::delete_, "/api/links/" + id).result_int(), 204u);
  EXPECT_EQ(call(http::verb::get, "/api/links/" + id).result_int(), 404u);

  // Text that needs escaping arrives escaped and decodes to itself.
  auto odd = call(http::verb::get, "/api/links/a<b&c");
  EXPECT_NE(odd.body().find("\\u003c"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(odd.body())["text"], "Link a<b&c not found");
}


// The server runs the API on a single thread here: a start that waits for its peer holds none.
TEST_F(FabricRouterTest, StartWaitingForAPeerHoldsNoServerThread) {
  // The held port signals on this once its setup has been entered, then waits for the latch.
  // Together they let the test decide when the start may go on, with no sleeps.
  std::counting_semaphore<8> entered(0);
  std::latch release(1);
  fabric->addDriver("uds", [&](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<testing::HeldUdsPort>(doc, entered, release), std::nullopt};
  });
  // With one thread, a start that blocked it would leave nothing to answer the list request below.
  // A larger number would let the test pass without proving anything.
  pkg::net::Server server(router, {.threads = 1});
  // Port 0 lets the system pick a free port, and listened.port reports the one chosen.
  auto listened = server.Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
  ASSERT_TRUE(listened.ok()) << listened.error;
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(listened.port);
  nlohmann::json doc = {{"name", "r"},
                        {"left", {{"driver", "uds"}, {"config", {{"socket_path", "/tmp/held-router.sock"}}}}},
                        {"right", testing::EthernetPort("e2")}};
  pkg::net::HttpClient client({.total_timeout = std::chrono::seconds(30)});
  auto created = client.Do({.method = "POST", .url = base + "/api/links", .body = doc.dump()});
  ASSERT_TRUE(created.ok()) << created.error;
  ASSERT_EQ(created.response.status, 201) << created.response.body;
  const std::string id = nlohmann::json::parse(created.response.body)["id"];
  // The PUT doesn't return until the latch is released, so it runs on its own thread with its own
  // client. The future's destructor waits for that thread, which means an early return from a
  // failed assertion still joins it.
  auto start = std::async(std::launch::async, [&] {
    pkg::net::HttpClient own({.total_timeout = std::chrono::seconds(30)});
    return own.Do({.method = "PUT", .url = base + "/api/links/" + id + "/start"});
  });
  // Without this wait the list could be answered before the start reached the port, and the test
  // would pass without a start in progress.
  ASSERT_TRUE(entered.try_acquire_for(std::chrono::seconds(10)));
  // While the start waits, the list is answered (bounded, so a held server fails rather than hangs).
  pkg::net::HttpClient lister({.total_timeout = std::chrono::seconds(5)});
  auto listed = lister.Get(base + "/api/links");
  // Released before the assertion on the list: a failed ASSERT returns from the test, and the
  // future's destructor would then wait on a start that is still held.
  release.count_down();
  ASSERT_TRUE(listed.ok()) << listed.error;
  EXPECT_EQ(listed.response.status, 200);
  auto started = start.get();
  // ok() tells whether the exchange itself succeeded, so it holds for a 406 as well; the status is
  // checked separately.
  ASSERT_TRUE(started.ok()) << started.error;
  EXPECT_EQ(started.response.status, 406);
  EXPECT_NE(started.response.body.find("Link didn't start"), std::string::npos) << started.response.body;
  server.Stop();
}

// A start whose work throws on the setup thread is answered 500 and logged; the fabric goes on.
TEST_F(FabricRouterTest, AStartThatThrowsIsAnswered500AndLogged) {
  // A uds port whose setup throws instead of returning an Error, which takes the start down the
  // exception path. Creating the link still gives 201 because setup is not run until the start.
  struct ThrowingPort : UdsPort {
    using UdsPort::UdsPort;
    Error setup(const std::string&) override { throw std::runtime_error("setup exploded"); }
  };
  fabric->addDriver("uds", [](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<ThrowingPort>(doc), std::nullopt};
  });
  nlohmann::json doc = {{"name", "r"},
                        {"left", {{"driver", "uds"}, {"config", {{"socket_path", "/tmp/throwing-router.sock"}}}}},
                        {"right", testing::EthernetPort("e2")}};
  auto created = call(http::verb::post, "/api/links", doc.dump());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const std::string id = nlohmann::json::parse(created.body())["id"];
  // Must exist before the start request, so that the message logged during it is captured.
  pkg::kit::log::Capture cap;
  EXPECT_EQ(call(http::verb::put, "/api/links/" + id + "/start").result_int(), 500u);
  EXPECT_TRUE(cap.contains("setup exploded"));
  // The start is over: the link can be looked at and deleted.
  auto link = call(http::verb::get, "/api/links/" + id);
  ASSERT_EQ(link.result_int(), 200u);
  EXPECT_EQ(nlohmann::json::parse(link.body())["running"], false);
  EXPECT_EQ(call(http::verb::delete_, "/api/links/" + id).result_int(), 204u);
}

TEST_F(FabricRouterTest, OversizedBodyIsCutAndRefusedAsJson) {
  // The body is kMaxBody + 2 bytes long and would be valid JSON if read whole. Cut at kMaxBody it
  // is "[" and kMaxBody - 1 spaces, with the closing bracket lost, hence the parse error expected
  // below.
  std::string body = "[" + std::string(kMaxBody, ' ') + "]";
  auto res = call(http::verb::post, "/api/links", body);
  EXPECT_EQ(res.result_int(), 406u);
  // Compares only the start of the message; what follows is left open.
  EXPECT_EQ(nlohmann::json::parse(res.body())["text"].get<std::string>().rfind("Invalid JSON ", 0), 0u);
  auto v = call(http::verb::post, "/api/links/validate", body);
  EXPECT_EQ(v.result_int(), 406u);
}

// Bodies that once ended the daemon (a list or an object where a format is checked), and other
// malformed ones: every route that reads a body answers each with a 4xx and a JSON reply.
TEST_F(FabricRouterTest, MalformedBodiesAreRefusedWith4xx) {
  const std::string udpRight = R"("right":{"driver":"udp","config":{"host":"127.0.0.1","lport":3002,"rport":3003}})";
  // The arguments are pasted in as raw JSON, not quoted, so a caller can put any type in any
  // field: "[1]" becomes a list, and a host that is to be a string must bring its own quotes.
  auto udpLeft = [](const std::string& host, const std::string& lport, const std::string& rport) {
    return R"("left":{"driver":"udp","config":{"host":)" + host + R"(,"lport":)" + lport + R"(,"rport":)" + rport + "}}";
  };
  // Beyond wrong types, these cover a lone surrogate, bytes that are not UTF-8, lists nested 50001
  // deep, a number too large for a double (1e400) and 2^64, one past the largest 64-bit unsigned
  // value. The explicit length 14 keeps the embedded NUL, where a plain literal would end at it.
  // The last three are valid JSON that is no object, twice, and an empty body.
  const std::vector<std::string> bodies = {
      R"({"id":[1],"name":"x"})",
      R"({"id":{"a":1},"name":"x"})",
      R"({"id":[1,2,3],"name":"x",)" + udpLeft(R"("127.0.0.1")", "3000", "3001") + "," + udpRight + "}",
      R"({"name":"x",)" + udpLeft("[1]", "3000", "3001") + "," + udpRight + "}",
      R"({"name":"x",)" + udpLeft(R"({"a":1})", "3000", "3001") + "," + udpRight + "}",
      R"({"name":"x",)" + udpLeft(R"("127.0.0.1")", "[1]", "3001") + "," + udpRight + "}",
      R"({"name":"x",)" + udpLeft(R"("127.0.0.1")", "3000", R"({"x":[]})") + "," + udpRight + "}",
      R"({"name":"x","created":[1],"modified":{"a":1},)" + udpLeft(R"("127.0.0.1")", "3000", "3001") + "," + udpRight + "}",
      R"({"name":"x","stats":{"drops":[1],"readbytes":{"a":1},"readpackets":[0],"writebytes":[[]],"writepackets":{"b":[]}},)" +
          udpLeft(R"("127.0.0.1")", "3000", "3001") + "," + udpRight + "}",
      R"({"bandwidth":[1],"latency":{"a":1},"limit":[2],"gap":{"b":2},"jitter":[3]})",
      R"({"name":"x","left":{"driver":"mux","config":{"destination":[1]}},"right":{"driver":"mux","config":{"destination":{"a":"b"}}}})",
      R"({"name":"\u00e9\ud800"})",
      "{\"name\":\"\xff\xfe\"}",
      "\xff",
      std::string("{\"name\":\"a\0b\"}", 14),
      "[" + std::string(50000, '[') + std::string(50000, ']') + "]",
      R"({"latency":1e400})",
      R"({"latency":-0,"loss":1e-400,"limit":18446744073709551616})",
      "null",
      "\"text\"",
      "",
  };
  // Well-formed documents that only a link refuses (validation checks the schema alone).
  const std::vector<std::string> refusedLinks = {
      R"({"name":"x",)" + udpLeft(R"("255.255.255.255")", "3000", "3001") + "," + udpRight + "}",
      R"({"name":"x",)" + udpLeft(R"("127.0.0.1")", "3003", "3001") + "," + udpRight + "}",  // sends into its right port
  };
  // A filed link for the update route, so that its body is read rather than answered 404.
  nlohmann::json doc = {{"name", "r"}, {"left", testing::EthernetPort("e1")}, {"right", testing::EthernetPort("e2")}};
  // The link is never started here: a running one answers updates with 424, which would satisfy
  // the 4xx check whatever the body held.
  auto created = call(http::verb::post, "/api/links", doc.dump());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const std::string id = nlohmann::json::parse(created.body())["id"];

  // Pairs each body with the routes it is sent to, because the two groups don't go to the same
  // ones.
  std::vector<std::pair<std::string, std::vector<std::pair<http::verb, std::string>>>> requests;
  for (const auto& body : bodies) {
    requests.push_back({body, {{http::verb::post, "/api/links"}, {http::verb::post, "/api/links/validate"},
                               {http::verb::patch, "/api/links/" + id}}});
  }
  // In the second of these, the left lport 3003 equals the right rport 3003.
  for (const auto& body : refusedLinks) {
    nlohmann::json update = nlohmann::json::parse(body);
    // The update carries the filed link's id, so the body and the URL name the same link. Parsing
    // works for this group because its documents are well formed; many of the bodies above would
    // throw here.
    update["id"] = id;
    requests.push_back({body, {{http::verb::post, "/api/links"}}});
    requests.push_back({update.dump(), {{http::verb::patch, "/api/links/" + id}}});
  }
  for (const auto& [body, routes] : requests) {
    for (const auto& [method, target] : routes) {
      auto res = call(method, target, body);
      // The message shows at most 200 bytes of the body, as the nested one is over 100,000 bytes
      // long.
      EXPECT_GE(res.result_int(), 400u) << target << " " << body.substr(0, 200);
      EXPECT_LT(res.result_int(), 500u) << target << " " << body.substr(0, 200) << "\n" << res.body();
      EXPECT_EQ(res[http::field::content_type], "application/json") << target << " " << body.substr(0, 200);
      // accept() returns false on bad JSON where parse() would throw, so one bad reply doesn't end
      // the loop.
      EXPECT_TRUE(nlohmann::json::accept(res.body())) << res.body();
    }
  }
  EXPECT_EQ(fabric->snapshot().size(), 1u);  // nothing refused was filed
}

TEST_F(FabricRouterTest, TextThatIsNotUtf8IsAnsweredNotFailed) {
  // %FF decodes to a byte that is not UTF-8; the reply carries U+FFFD in its place.
  auto res = call(http::verb::get, "/api/links/%FF");
  EXPECT_EQ(res.result_int(), 404u) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(nlohmann::json::parse(res.body())["text"], "Link \xef\xbf\xbd not found");
  // C3 opens a two-byte sequence, but 28 is "(" and can't continue it; the 80 bytes in the next
  // request are continuation bytes with nothing before them. Both reach the ordinary "not found"
  // answer on routes other than GET.
  EXPECT_EQ(call(http::verb::delete_, "/api/links/a%C3%28b").result_int(), 404u);
  EXPECT_EQ(call(http::verb::put, "/api/links/%80%80/stop").result_int(), 404u);
}

TEST_F(FabricRouterTest, RequestLogRules) {
  // At level 2 a status request is logged, but the link list, the ready check and the debug
  // variables are not.
  pkg::kit::log::SetVerbosity(2);
  EXPECT_EQ(loggedBy(http::verb::get, "/api/links"), "");
  EXPECT_NE(loggedBy(http::verb::get, "/api/status").find("/api/status"), std::string::npos);
  EXPECT_EQ(loggedBy(http::verb::get, "/api/ready"), "");
  EXPECT_EQ(loggedBy(http::verb::get, "/debug/vars"), "");
  // Raises the level through the route itself, so the list line that follows also shows that the
  // PATCH took effect.
  call(http::verb::patch, "/api/logging/3");
  std::string line = loggedBy(http::verb::get, "/api/links");
  EXPECT_NE(line.find("/api/links"), std::string::npos);
  EXPECT_EQ(line.find("\x1b["), std::string::npos);  // -nocolor
  // The level is still 3, where the plain list was just logged, so it is the ui parameter that
  // silences this one.
  EXPECT_EQ(loggedBy(http::verb::get, "/api/links?sort&ui"), "");
  // The same rule asked directly, without a request: the list is logged at 3 and not at 2, and ui
  // keeps it out even at 5.
  EXPECT_TRUE(LogLinkList("/api/links?sort", 3));
  EXPECT_FALSE(LogLinkList("/api/links?sort&ui", 5));
  EXPECT_FALSE(LogLinkList("/api/links", 2));
}

}  // namespace
}  // namespace pkg::fabric
