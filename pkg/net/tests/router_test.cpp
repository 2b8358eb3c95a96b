/*
 * Exercises the router, the log-level route and the request log line by building requests in
 * memory and passing them to ServeForTest, then checking the response that comes back. Most
 * fixture tests share one route table and a list of logged lines, both rebuilt for each test;
 * tests that need special routes, filters or limits build a router of their own. The log-level
 * tests also change the verbosity shared by the whole process, so they save it first and put it
 * back at the end.
 */
#include "pkg/net/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/kit/log.h"
#include "pkg/net/logging_handler.h"

namespace pkg::net {
namespace {

// The 11 is Beast's notation for HTTP/1.1. The body has to be in place before prepare_payload,
// which derives Content-Length from it.
Request Req(http::verb method, std::string target, std::string body = {}) {
  Request r{method, target, 11};
  r.set(http::field::host, "example");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// Echoes which route answered and its parameters.
Handler Tag(std::string tag) {
  // The tag is captured by value because the handler runs long after the argument is gone. With
  // tag "get" and linkID "abc-1" the body becomes "get linkID=abc-1".
  return [tag](const RequestContext& c, Response& res) {
    std::string out = tag;
    for (const auto& [k, v] : c.params.all()) out += " " + k + "=" + v;
    res.body() = out;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each record is flattened to "METHOD target status" in strings of its own, so tests can
    // compare whole lines after the request is over.
    router.SetRequestLogger([this](const RequestLogRecord& r) {
      logged.push_back(std::string(r.method) + " " + std::string(r.target) + " " + std::to_string(r.status));
    });
    // The switch affects routes added while it is on, so the order of these calls matters: the
    // link routes get a twin with a trailing slash, while /api/ready, added after it is turned
    // off, does not.
    router.SetTrailingSlashTwins(true);
    router.Handle(http::verb::get, "/api/links", Tag("list"));
    router.Handle(http::verb::post, "/api/links", Tag("create"));
    router.Handle(http::verb::get, "/api/links/{linkID}", Tag("get"));
    router.Handle(http::verb::patch, "/api/links/{linkID}", Tag("patch"));
    router.Handle(http::verb::post, "/api/links/validate", Tag("validate"));
    router.Handle(http::verb::put, "/api/links/{linkID}/start", Tag("start"));
    router.SetTrailingSlashTwins(false);
    router.Handle(http::verb::get, "/api/ready", Tag("ready")).NoLog();
    // A prefix route takes no method: it answers GET /debug and DELETE /debug/pprof/heap alike.
    router.HandlePrefix("/debug", Tag("debug"));
  }
  Response Serve(http::verb m, std::string target, std::string body = {}) {
    return router.ServeForTest(Req(m, std::move(target), std::move(body)));
  }
  Router router;
  std::vector<std::string> logged;
};

TEST_F(RouterTest, MatchesTemplatesAndDecodesParameters) {
  // Here body is the text expected back, not something sent. For /api/links/a%20b?x=1 the query is
  // cut off and the escape decoded, which gives "get linkID=a b".
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
  } cases[] = {
      {http::verb::get, "/api/links", "list"},
      {http::verb::post, "/api/links", "create"},
      {http::verb::get, "/api/links/abc-1", "get linkID=abc-1"},
      {http::verb::get, "/api/links/a%20b?x=1", "get linkID=a b"},
      {http::verb::patch, "/api/links/L1", "patch linkID=L1"},
      {http::verb::put, "/api/links/L1/start", "start linkID=L1"},
      // A literal segment wins over a parameter at the same depth.
      {http::verb::post, "/api/links/validate", "validate"},
      {http::verb::get, "/debug", "debug"},
      {http::verb::delete_, "/debug/pprof/heap", "debug"},
  };
  for (const auto& c : cases) {
    auto res = Serve(c.method, c.target);
    EXPECT_EQ(res.result_int(), 200u) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST_F(RouterTest, UnknownPathIs404AndWrongMethodIs405WithAllow) {
  auto nf = Serve(http::verb::get, "/api/nothing");
  EXPECT_EQ(nf.result_int(), 404u);
  EXPECT_EQ(nf.body(), "404 page not found\n");
  // An empty parameter segment matches no template.
  EXPECT_EQ(Serve(http::verb::put, "/api/links//start").result_int(), 404u);

  // The path fits the template that has GET and PATCH routes, so the answer is 405 with those
  // methods in Allow, not 404.
  auto na = Serve(http::verb::delete_, "/api/links/L1");
  EXPECT_EQ(na.result_int(), 405u);
  EXPECT_EQ(na[http::field::allow], "GET, PATCH");
  EXPECT_EQ(Serve(http::verb::put, "/api/links").result_int(), 405u);
}

TEST_F(RouterTest, TrailingSlashTwinsOnlyWhereAsked) {
  // The trailing slash reaches the twin of the list route; it is not read as a linkID that happens
  // to be empty.
  EXPECT_EQ(Serve(http::verb::get, "/api/links/").body(), "list");
  EXPECT_EQ(Serve(http::verb::post, "/api/links/").body(), "create");
  EXPECT_EQ(Serve(http::verb::get, "/api/links/L1/").body(), "get linkID=L1");
  // /api/ready was added without twins.
  EXPECT_EQ(Serve(http::verb::get, "/api/ready").result_int(), 200u);
  EXPECT_EQ(Serve(http::verb::get, "/api/ready/").result_int(), 404u);
}

TEST_F(RouterTest, RequestLogHonoursExemptions) {
  Serve(http::verb::get, "/api/ready");
  Serve(http::verb::get, "/api/links?sort");
  Serve(http::verb::get, "/missing");
  // The logged target keeps its query, and a request that matched no route is logged too; only the
  // NoLog route is absent.
  EXPECT_EQ(logged, (std::vector<std::string>{"GET /api/links?sort 200", "GET /missing 404"}));

  Router r;
  std::vector<std::string> lines;
  r.SetRequestLogger([&](const RequestLogRecord& rec) { lines.emplace_back(rec.target); });
  // The predicate sees the request and returns true to have it logged. The first request below
  // ends in the excluded query and leaves no line; the second leaves one.
  r.Handle(http::verb::get, "/api/links", Tag("list")).LogIf([](const RequestContext& c) {
    auto t = c.request.target();
    return !std::string_view(t.data(), t.size()).ends_with("/api/links?sort&ui");
  });
  r.ServeForTest(Req(http::verb::get, "/api/links?sort&ui"));
  r.ServeForTest(Req(http::verb::get, "/api/links?sort"));
  EXPECT_EQ(lines, std::vector<std::string>{"/api/links?sort"});
}

TEST_F(RouterTest, QueryKeysWithoutValuesAndFirstValueWins) {
  Router r;
  // Three things are told apart: a key present without a value, a key with a value, and a missing
  // key, shown as "-". The first request yields "sort " + "a/b" + " " + "ui"; with no query the
  // result is "-" and a space.
  r.Handle(http::verb::get, "/q", [](const RequestContext& c, Response& res) {
    res.body() = std::string(c.HasQuery("sort") ? "sort " : "") + c.Query("uuid").value_or("-") + " " +
                 (c.HasQuery("ui") ? "ui" : "");
  });
  EXPECT_EQ(r.ServeForTest(Req(http::verb::get, "/q?sort&uuid=a%2Fb&uuid=second&ui")).body(), "sort a/b ui");
  EXPECT_EQ(r.ServeForTest(Req(http::verb::get, "/q")).body(), "- ");
}

TEST_F(RouterTest, MountCopiesRoutesUnderAPrefix) {
  Router sub;
  sub.Handle(http::verb::post, "/{ckey}", Tag("start"));
  sub.Handle(http::verb::get, "/{ckey}", Tag("status"));
  Router top;
  top.Mount("/api/pcapmux", sub);
  EXPECT_EQ(top.ServeForTest(Req(http::verb::post, "/api/pcapmux/k1")).body(), "start ckey=k1");
  EXPECT_EQ(top.ServeForTest(Req(http::verb::get, "/api/pcapmux/k1")).body(), "status ckey=k1");
  // The prefix alone has no segment to fill ckey, so it matches neither mounted route.
  EXPECT_EQ(top.ServeForTest(Req(http::verb::get, "/api/pcapmux")).result_int(), 404u);
}

TEST_F(RouterTest, MaxBodyCutsTheBodyAndFiltersCanAnswerFirst) {
  Router r;
  r.Handle(http::verb::post, "/in", [](const RequestContext& c, Response& res) { res.body() = c.request.body(); })
      .MaxBody(4);
  // A body over the limit is cut, not refused: of eight bytes the handler still runs and sees the
  // first four.
  EXPECT_EQ(r.ServeForTest(Req(http::verb::post, "/in", "abcdefgh")).body(), "abcd");
  EXPECT_EQ(r.ServeForTest(Req(http::verb::post, "/in", "ab")).body(), "ab");

  // A filter that returns false ends the request with the response as it left it, so the handler
  // never runs. It applies here although the route was added before it.
  r.AddFilter([](const RequestContext& c, Response& res) {
    if (c.Header("Authorization").empty()) {
      res.result(http::status::unauthorized);
      return false;
    }
    return true;
  });
  EXPECT_EQ(r.ServeForTest(Req(http::verb::post, "/in", "x")).result_int(), 401u);
}

TEST_F(RouterTest, HandlerExceptionAnswers500) {
  Router r;
  r.SetRequestLogger({});
  r.Handle(http::verb::get, "/boom", [](const RequestContext&, Response&) { throw std::runtime_error("boom"); });
  // The capture must exist before the request is served, or the line logged for the exception
  // would be missed.
  pkg::kit::log::Capture cap;
  auto res = r.ServeForTest(Req(http::verb::get, "/boom"));
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_TRUE(cap.contains("boom"));
}

TEST(LoggingHandler, LevelsInRangeSetVerbosityOthersAre400) {
  // The route accepts 1 up to max, so the same "6" fails under 5 and passes under 6. Digits must
  // be in plain form: "03" and "+2" are refused although they would parse to numbers in range, and
  // "%20" arrives as a space.
  struct Case {
    int max;
    std::string level;
    bool ok;
  } cases[] = {
      {5, "1", true},  {5, "5", true},   {5, "0", false},  {5, "6", false},       {6, "6", true},
      {6, "7", false}, {6, "10", false}, {5, "03", false}, {5, "verbose", false}, {5, "-1", false},
      {5, "+2", false}, {5, "%20", false},
  };
  const int before = pkg::kit::log::Verbosity();
  for (const auto& c : cases) {
    Router r;
    r.SetRequestLogger({});
    AddLoggingRoute(r, 1, c.max);
    // Zero lies outside the accepted range, so an accepted level always shows as a change and a
    // refused one as none.
    pkg::kit::log::SetVerbosity(0);
    auto res = r.ServeForTest(Req(http::verb::patch, "/logging/" + c.level));
    auto body = nlohmann::ordered_json::parse(res.body());
    if (c.ok) {
      EXPECT_EQ(res.result_int(), 200u) << c.level;
      // Comparing dumps of ordered_json also pins the order of the keys, text before code.
      EXPECT_EQ(body.dump(), nlohmann::ordered_json({{"text", "Logging set to " + c.level}, {"code", 200}}).dump());
      EXPECT_EQ(pkg::kit::log::Verbosity(), std::stoi(c.level));
    } else {
      EXPECT_EQ(res.result_int(), 400u) << c.level;
      EXPECT_EQ(body.dump(), R"({"text":"Invalid log level","code":400})");
      EXPECT_EQ(pkg::kit::log::Verbosity(), 0) << c.level;
    }
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
  pkg::kit::log::SetVerbosity(before);
  // Other methods on the path are refused by the router.
  Router r;
  AddLoggingRoute(r, 1, 5, "/api/logging/{loggingLevel}");
  EXPECT_EQ(r.ServeForTest(Req(http::verb::get, "/api/logging/3")).result_int(), 405u);
}

// A local-only logging route: the unix socket and loopback may set the level; any other peer,
// or a local proxy forwarding for one, is refused with 403 and changes nothing.
TEST(LoggingHandler, LocalOnlyRefusesOtherPeers) {
  // An IPv4 address mapped into IPv6 is judged by the address inside it. Every entry in
  // forwarded_for must be loopback, so one outside address later in the list is enough for a
  // refusal, as is a remote that cannot be parsed.
  struct Case {
    std::string remote;
    std::string forwarded_for;
    bool allowed;
  } cases[] = {
      {"@", "", true},
      {"127.0.0.1:4000", "", true},
      {"127.8.9.10:4000", "", true},
      {"[::1]:4000", "", true},
      {"[::ffff:127.0.0.1]:4000", "", true},
      {"@", "127.0.0.1, ::1", true},
      {"10.0.0.5:4000", "", false},
      {"[2001:db8::1]:4000", "", false},
      {"[::ffff:10.0.0.5]:4000", "", false},
      {"@", "203.0.113.7", false},
      {"127.0.0.1:4000", "127.0.0.1, 198.51.100.2", false},
      {"not an address", "", false},
  };
  const int before = pkg::kit::log::Verbosity();
  Router r;
  r.SetRequestLogger({});
  AddLoggingRoute(r, 1, 6, "/logging/{loggingLevel}", LoggingAccess::kLocalOnly);
  for (const auto& c : cases) {
    pkg::kit::log::SetVerbosity(0);
    auto req = Req(http::verb::patch, "/logging/6");
    // An empty field means the header is absent, not sent with an empty value.
    if (!c.forwarded_for.empty()) req.set("X-Forwarded-For", c.forwarded_for);
    auto res = r.ServeForTest(req, c.remote);
    if (c.allowed) {
      EXPECT_EQ(res.result_int(), 200u) << c.remote << " " << c.forwarded_for;
      EXPECT_EQ(pkg::kit::log::Verbosity(), 6) << c.remote;
    } else {
      EXPECT_EQ(res.result_int(), 403u) << c.remote << " " << c.forwarded_for;
      // The raw body is compared here, so the newline after the JSON is part of what is checked.
      EXPECT_EQ(res.body(), R"({"text":"logging level can only be changed from this host","code":403})" "\n");
      EXPECT_EQ(pkg::kit::log::Verbosity(), 0) << c.remote;
    }
  }
  pkg::kit::log::SetVerbosity(before);
}

TEST(RequestLogFormat, CarriesMethodUrlStatusBytesAndDuration) {
  RequestLogRecord r;
  r.method = "GET";
  r.target = "/api/links?sort";
  r.host = "127.0.0.1:8080";
  r.remote = "127.0.0.1:5555";
  r.status = 200;
  r.bytes = 12;
  // 1500 microseconds must print as 1.500ms, with three decimals. The URL in the line is put
  // together from host and target.
  r.duration = std::chrono::microseconds(1500);
  EXPECT_EQ(FormatRequestLog(r, false),
            "\"GET http://127.0.0.1:8080/api/links?sort HTTP/1.1\" from 127.0.0.1:5555 - 200 12B in 1.500ms");
  auto colored = FormatRequestLog(r, true);
  // Only the presence of a terminal escape sequence is checked, so the choice of colours can
  // change without breaking this test.
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace pkg::net
