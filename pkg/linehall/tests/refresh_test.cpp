// The refresh rule and the controller calls, against a scripted controller, with the clock in
// the test's hands.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/apiclient/apiclient.h"
#include "pkg/kit/log.h"
#include "pkg/linehall/linehaller.h"
#include "tests/support/fake_http_server.h"

namespace linehall {
namespace {

using namespace std::chrono_literals;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;

// Neither entry carries the lab's title, only its id L1, so the label "lab_1" that a test finds on
// console k-1 must have been joined in from the lab's summary.
constexpr const char* kConsoles =
    R"({"k-1":{"node_id":"N0","lab_id":"L1","label":"n0","line":0},)"
    R"("k-2":{"node_id":"N0","lab_id":"L1","label":"n0","line":1}})";
constexpr const char* kLab1 =
    R"({"state":"STARTED","created":"c","lab_title":"lab_1","lab_description":"","owner":"u1",)"
    R"("node_count":1,"link_count":0,"id":"L1"})";

// Builds one linehaller over a real API client and a scripted server. Start must run first in each
// test, because api and lh are null until then. Members are destroyed in reverse order, so the
// linehaller goes before the client it was built on, and the server goes last.
class Refresh : public ::testing::Test {
 protected:
  // Serves the controller's routes; a test's own replies for a route take the place of the usual.
  void Start(std::map<std::string, std::vector<FakeReply>> own = {}) {
    std::map<std::string, std::vector<FakeReply>> routes = {
        {"GET /api/v0/keys/console", {{.body = kConsoles}}},
        {"GET /api/v0/labs", {{.body = R"(["L1","L2"])"}}},
        {"GET /api/v0/labs/L1", {{.body = kLab1}}},
        {"GET /api/v0/labs/L2", {{.body = R"({"id":"L2","lab_title":"lab_2","owner":"u1","state":"STOPPED"})"}}},
        {"GET /api/v0/users", {{.body = R"([{"id":"u1","username":"alice"}])"}}},
        {"POST /api/v0/auth_extended", {{.status = 403, .body = R"({"description":"no","code":403})"}}},
    };
    // A test's list replaces the usual one for that route as a whole; nothing is merged. A route
    // not in the table is added.
    for (auto& [route, replies] : own) routes[route] = std::move(replies);
    for (auto& [route, replies] : routes) {
      // Splits at the first blank: "GET /api/v0/labs" gives method "GET" and path "/api/v0/labs".
      const auto blank = route.find(' ');
      srv.Script(route.substr(0, blank), route.substr(blank + 1), std::move(replies));
    }
    srv.Start();
    api = std::make_unique<pkg::apiclient::APIClient>("alice", "", srv.url(), false);
    // With a token set beforehand no login is needed, which is why the expected request lists hold
    // no auth_extended call.
    api->SetToken("tok-abc");
    configuration c;
    // The clock reads the fixture's now at each call, so adding to now ages the cache without any
    // waiting.
    lh = std::make_unique<linehaller>(c, *api, [this] { return now; });
  }
  // The targets keep their query string, and order counts: tests compare the whole sequence of
  // calls.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string Consoles() {
    std::string out;
    lh->listAllConsoles([&](std::string_view t) { out.append(t); });
    return out;
  }

  FakeHttpServer srv;
  std::unique_ptr<pkg::apiclient::APIClient> api;
  std::unique_ptr<linehaller> lh;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

// One full refresh in order: consoles, lab list, one call for each listed lab, users. RefreshNow
// is expected to make just the first four.
const std::vector<std::string> kFullSet = {"GET /api/v0/keys/console", "GET /api/v0/labs", "GET /api/v0/labs/L1",
                                           "GET /api/v0/labs/L2", "GET /api/v0/users"};

// Five calls at 0 s, none more at 5 s or at exactly 10 s, and five again at 11 s, so the limit
// itself still counts as fresh.
TEST_F(Refresh, TenSecondsOfCache) {
  Start();
  lh->updateFromController();
  EXPECT_EQ(Targets(), kFullSet);
  now += 5s;
  lh->updateFromController();
  now += 5s;  // 10 s after the refresh: still fresh
  lh->getSortedConsoles();
  EXPECT_EQ(Targets().size(), kFullSet.size());
  now += 1s;
  lh->updateFromController();
  EXPECT_EQ(Targets().size(), 2 * kFullSet.size());
  EXPECT_EQ(lh->labsInfo().size(), 2u);
  EXPECT_EQ(lh->consoles().at("k-1").labLabel, "lab_1");
  EXPECT_EQ(lh->users().at("u1"), "alice");
  EXPECT_FALSE(lh->failure());
}

TEST_F(Refresh, RefreshNowFetchesConsolesAndLabsAndLeavesTheTimer) {
  Start();
  lh->updateFromController();
  now += 9s;
  lh->RefreshNow();
  EXPECT_EQ(Targets(), (std::vector<std::string>{kFullSet[0], kFullSet[1], kFullSet[2], kFullSet[3], kFullSet[4],
                                                 kFullSet[0], kFullSet[1], kFullSet[2], kFullSet[3]}));
  // Had RefreshNow restarted the timer, the data would be 2 s old here and the count would stay at
  // 9. Counted from the full refresh it is 11 s old, so five more calls make 14.
  now += 2s;  // 11 s after the full refresh, 2 s after the partial one
  lh->updateFromController();
  EXPECT_EQ(Targets().size(), 9 + kFullSet.size());
}

// The flag goes on the three list calls only; the calls for a single lab stay as they are.
TEST_F(Refresh, ShowAllOnTheConsoleLabAndUserLists) {
  Start();
  lh->ToggleShowAll();
  lh->updateFromController();
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/v0/keys/console?show_all=True", "GET /api/v0/labs?show_all=True",
                                                 "GET /api/v0/labs/L1", "GET /api/v0/labs/L2",
                                                 "GET /api/v0/users?show_all=True"}));
  for (const auto& r : srv.requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-abc");
}

// An expired token: every call is refused and so is the re-login with the empty password. The
// tables stay (empty) and say why.
TEST_F(Refresh, RefusedEverywhereShowsTheFailureAboveEmptyTables) {
  const FakeReply expired{.status = 401, .body = R"({"description":"token expired","code":401})"};
  // The single-lab routes keep their good replies but are not reached, since without a lab list
  // there are no ids to ask for.
  Start({{"GET /api/v0/keys/console", {expired}},
         {"GET /api/v0/labs", {expired}},
         {"GET /api/v0/users", {expired}},
         {"POST /api/v0/auth_extended", {expired}}});
  pkg::kit::log::Capture cap;
  lh->updateFromController();
  const auto reqs = srv.requests();
  // Each of the three lists: the call, one login with the user's name and no password.
  ASSERT_EQ(reqs.size(), 6u);
  // Even positions hold the refused list calls and odd ones the login tried after each, so a
  // failed login does not stop the next list from being tried.
  for (std::size_t i = 1; i < 6; i += 2) {
    EXPECT_EQ(reqs[i].target, "/api/v0/auth_extended");
    EXPECT_EQ(reqs[i].body, R"({"username":"alice","password":""})");
  }
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-abc");
  const std::string table = Consoles();
  // The heading is as wide as the rule below it: 3 + 60 + 4 + 7 + 5 = 79 characters.
  EXPECT_EQ(table, "controller request failed: 401 Unauthorized\nLab" + std::string(31 + 29, ' ') + "Node" +
                       std::string(7, ' ') + "Lines\n" + std::string(79, '-') + "\n");
  // The token must not reach the log, even when the requests carrying it fail.
  for (const auto& l : cap.lines()) EXPECT_EQ(l.text.find("tok-abc"), std::string::npos) << l.text;
}

TEST_F(Refresh, ALabThatDoesNotDecodeIsLeftOut) {
  // The two replies are used in turn: the first has text where a number belongs, the second
  // decodes and serves the later refresh.
  Start({{"GET /api/v0/labs/L2",
          {{.body = R"({"id":"L2","node_count":"many"})"}, {.body = R"({"id":"L2","state":"STOPPED"})"}}}});
  pkg::kit::log::Capture cap;
  lh->updateFromController();
  EXPECT_EQ(lh->labsInfo().size(), 1u);
  EXPECT_EQ(lh->labsInfo().count("L1"), 1u);
  ASSERT_TRUE(lh->failure());
  EXPECT_EQ(*lh->failure(), "lab L2: lab summary: node_count: string is not an integer");
  EXPECT_TRUE(cap.contains("lab L2: lab summary: node_count"));
  // rfind with position 0 can match only at the very start, so this checks that the table begins
  // with the failure line.
  EXPECT_EQ(Consoles().rfind("controller request failed: lab L2:", 0), 0u);
  // The next refresh that goes well clears the line.
  now += 11s;
  lh->updateFromController();
  EXPECT_FALSE(lh->failure());
  EXPECT_EQ(lh->labsInfo().size(), 2u);
  EXPECT_EQ(Consoles().rfind("Lab", 0), 0u);
}

TEST_F(Refresh, LabFailureKeepsOldTitlesAndNoControllerShowsTheTransportError) {
  Start();
  lh->updateFromController();
  srv.Stop();
  now += 11s;
  lh->updateFromController();
  // Consoles and labs differ on failure: a failed console list empties the table, while the old
  // lab summaries stay.
  EXPECT_TRUE(lh->consoles().empty());
  // A failed lab list leaves the summaries as they were, titles and all.
  ASSERT_EQ(lh->labsInfo().size(), 2u);
  EXPECT_EQ(lh->labsInfo().at("L1").lab_title, "lab_1");
  EXPECT_EQ(lh->labsInfo().at("L1").state, "STARTED");
  EXPECT_EQ(lh->labsInfo().at("L2").lab_title, "lab_2");
  ASSERT_TRUE(lh->failure());
  // Only the fixed part of the message is matched, since the URL and curl's own wording around it
  // can vary.
  EXPECT_NE(lh->failure()->find("connect: connection refused"), std::string::npos) << *lh->failure();
  EXPECT_EQ(Consoles().rfind("controller request failed: " + *lh->failure(), 0), 0u) << Consoles();
}

TEST(HistoryFileName, NamesStayInTheFolder) {
  EXPECT_EQ(HistoryFileName("/var/log/sg", "alice"), "/var/log/sg/alice-readline.tmp");
  // Slashes become underscores while dots stay, so the name remains a single path component.
  EXPECT_EQ(HistoryFileName("/var/log/sg", "../../etc/x"), "/var/log/sg/.._.._etc_x-readline.tmp");
  // Replacement goes byte by byte: the blank gives one underscore, the two-byte letter two, and
  // the dollar sign one.
  EXPECT_EQ(HistoryFileName("/var/log/sg", "a b\xc3\xa9$"), "/var/log/sg/a_b___-readline.tmp");
  EXPECT_EQ(HistoryFileName("/var/log/sg", ""), "/var/log/sg/-readline.tmp");
  EXPECT_EQ(LogFileName("/var/log/sg", "a/b"), "/var/log/sg/a_b-linehall.log");
}

}  // namespace
}  // namespace linehall
