/*
 * Drives APIClient against a FakeController that records the requests it gets and answers through
 * a handler chosen by the test. Checks look at both ends: what the client returned and stored, and
 * which requests arrived, in what order and with which headers. ClearRequests separates the phases
 * of a test, so later counts start from zero. Tests on logging capture the lines and set the
 * verbosity back to 0 afterwards, because it is not tied to one client.
 */
#include "pkg/apiclient/apiclient.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/apiclient/tests/fake_controller.h"
#include "pkg/kit/log.h"

namespace pkg::apiclient {
namespace {

namespace klog = pkg::kit::log;
using testing::FakeController;
using testing::Recorded;

// Kept as a constant because the refused-login test compares the client's error text with it byte
// for byte.
const std::string kDenied = R"({"description":"No authorization token provided","code":401})";

// A controller that accepts exactly one token, handed out by a login with the right password.
struct OneTokenController {
  std::string password = "s3cret";
  std::string token = "tok-1";
  // Any value but 200 refuses every login with that status, whatever the password.
  int login_status = 200;

  void Serve(const Recorded& r, int& status, std::string& body) {
    if (r.method == "POST" && r.target == "/api/v0/auth_extended") {
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      // The discarded check comes before value(), which throws on anything that is not an object.
      if (login_status != 200 || doc.is_discarded() || doc.value("password", "") != password) {
        status = login_status == 200 ? 403 : login_status;
        body = R"({"description":"Authentication failed!","code":403})";
        return;
      }
      status = 200;
      // "extra" is a member the client does not read; it shows that unknown members do no harm.
      body = nlohmann::json{{"id", "u-1"}, {"username", doc.value("username", "")},
                            {"token", token}, {"admin", true}, {"extra", 1}}
                 .dump();
      return;
    }
    // A client without a token sends "Bearer" and nothing more, so its first request gets the 401
    // that sets off a login.
    if (r.header("Authorization") != "Bearer " + token) {
      status = 401;
      body = kDenied;
      return;
    }
    status = 200;
    body = R"(["lab-a","lab-b"])";
  }
};

class APIClientTest : public ::testing::Test {
 protected:
  void Use(std::function<void(const Recorded&, int&, std::string&)> fn) { ctl.SetHandler(fn); }
  FakeController ctl;
};

TEST(NewAPIClient, SchemeRule) {
  struct Case {
    const char* given;
    const char* base;
  } cases[] = {
      {"http://ctl:8001", "http://ctl:8001"},
      {"https://ctl", "https://ctl"},
      {"ctl.example:443", "https://ctl.example:443"},
      {"HTTPS://ctl", "https://HTTPS://ctl"},
      {"Http://ctl", "https://Http://ctl"},
  };
  for (const auto& c : cases) {
    APIClient cl("u", "p", c.given, false);
    EXPECT_EQ(cl.Controller(), c.base) << c.given;
    EXPECT_EQ(cl.Token(), "");
  }
}

TEST_F(APIClientTest, FirstRequestLogsInOnceAndRepeatsWithTheToken) {
  OneTokenController c;
  // A quote and a backslash in the password, and a quote in the user name, check that the login
  // body is escaped as JSON.
  c.password = "p\"w\\x";
  Use([&](const Recorded& r, int& s, std::string& b) { c.Serve(r, s, b); });
  APIClient cl("ali\"ce", c.password, ctl.url(), false);

  std::vector<std::string> labs;
  Error err = cl.Do("GET", "labs?show_all=True", labs);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(labs, (std::vector<std::string>{"lab-a", "lab-b"}));
  EXPECT_EQ(cl.Token(), "tok-1");
  EXPECT_EQ(cl.UserID(), "u-1");
  EXPECT_TRUE(cl.IsAdmin());

  auto reqs = ctl.requests();
  // The three are the GET refused with 401, the login, and the same GET again.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v0/labs?show_all=True");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer");  // "Bearer " with nothing after it
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/v0/auth_extended");
  // Compares the raw text, which fixes the member order as well as the escaping.
  EXPECT_EQ(reqs[1].body, R"({"username":"ali\"ce","password":"p\"w\\x"})");
  EXPECT_FALSE(reqs[1].has("Content-Type"));
  // Rules out only the value that ordinary requests send; the header may still be present with
  // another one.
  EXPECT_NE(reqs[1].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[1].has("Authorization"));

  EXPECT_EQ(reqs[2].target, "/api/v0/labs?show_all=True");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-1");

  // With the token held, the next call goes straight through.
  ctl.ClearRequests();
  nlohmann::json any;
  ASSERT_FALSE(cl.Do("GET", "labs", any));
  EXPECT_EQ(ctl.requests().size(), 1u);
}

TEST_F(APIClientTest, SecondUnauthorizedFailsWithItsBody) {
  // Numbers the refusals, so the error text shows which of the two 401 replies reached the caller.
  int n401 = 0;
  Use([&](const Recorded& r, int& s, std::string& b) {
    if (r.target == "/api/v0/auth_extended") {
      s = 200;
      b = R"({"id":"u","username":"u","token":"stale","admin":false})";
      return;
    }
    s = 401;
    // Doubled braces are fmt's escape for single ones; the first reply reads "denied 1".
    b = fmt::format(R"({{"description":"denied {}","code":401}})", ++n401);
  });
  APIClient cl("u", "p", ctl.url(), false);
  nlohmann::json out;
  Error err = cl.Do("GET", "authok", out);
  ASSERT_TRUE(err);
  // "denied 2" is the answer to the repeat: the login worked, but its token was refused too, and
  // no third attempt follows.
  EXPECT_EQ(err.text(), R"({"description":"denied 2","code":401})");
  EXPECT_EQ(err.http_status(), 401);
  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 3u) << "one request, one login, one repeat";
  EXPECT_EQ(reqs[1].target, "/api/v0/auth_extended");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer stale");
  auto api = ParseAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->description, "denied 2");
  EXPECT_EQ(api->code, 401);
}

TEST_F(APIClientTest, RefusedLoginFailsWithTheFirstUnauthorizedBody) {
  OneTokenController c;
  Use([&](const Recorded& r, int& s, std::string& b) { c.Serve(r, s, b); });
  // As the terminal-server menu uses it: a token from outside, no password.
  APIClient cl("bob", "", "http://" + ctl.authority(), false);
  // The held token is refused, and the login after it fails as well, since the empty password is
  // not "s3cret".
  cl.SetToken("expired");
  nlohmann::json out;
  Error err = cl.Do("GET", "keys/console?show_all=True", out);
  ASSERT_TRUE(err);
  // The caller sees the 401 body of its own request, not the 403 body of the login.
  EXPECT_EQ(err.text(), kDenied);
  auto reqs = ctl.requests();
  // A failed login is not followed by a repeat of the request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer expired");
  EXPECT_EQ(reqs[1].body, R"({"username":"bob","password":""})");
  // The expired token was cleared before the login and nothing replaced it, so the Login() below
  // sends a request instead of returning early.
  EXPECT_EQ(cl.Token(), "");

  // The login on its own reports the refusal in its own words.
  Error login = cl.Login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login.text(), "can't get auth token");
}

TEST_F(APIClientTest, ErrorBodiesAreReturnedVerbatim) {
  // api_error says whether the body reads as an APIError. The 403 body is valid JSON but has a
  // string as its code; the 500 and 400 bodies are not JSON at all.
  struct Case {
    int status;
    std::string body;
    bool api_error;
  } cases[] = {
      {404, R"({"description":"Lab not found: x","code":404})", true},
      {500, "internal failure\n", false},
      {403, R"({"description":"Forbidden","code":"x"})", false},
      {400, "", false},
  };
  for (const auto& c : cases) {
    Use([&](const Recorded&, int& s, std::string& b) {
      s = c.status;
      b = c.body;
    });
    APIClient cl("u", "p", ctl.url(), false);
    // With a token set and no 401 among the cases, no login takes place and the handler need not
    // serve one.
    cl.SetToken("t");
    nlohmann::json out;
    Error err = cl.Do("GET", "labs/x", out);
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.text(), c.body);
    EXPECT_EQ(err.http_status(), c.status);
    EXPECT_EQ(ParseAPIError(err).has_value(), c.api_error) << c.body;
  }
}

TEST_F(APIClientTest, ReplyDecoding) {
  Use([&](const Recorded& r, int& s, std::string& b) {
    s = 200;
    if (r.target == "/api/v0/labs/l1") {
      b = R"({"state":"STARTED","lab_title":"t","node_count":2,"more":[1]})";
    } else {
      b = "{not json";
    }
  });
  APIClient cl("u", "p", ctl.url(), false);
  cl.SetToken("t");
  // An ordered_json result is parsed directly, while the vector further down goes through a
  // conversion; the test covers both ways of decoding.
  nlohmann::ordered_json lab;
  ASSERT_FALSE(cl.Do("GET", "labs/l1", lab));
  EXPECT_EQ(lab["state"], "STARTED");
  EXPECT_EQ(lab["node_count"], 2);

  nlohmann::json broken;
  Error err = cl.Do("GET", "broken", broken);
  ASSERT_TRUE(err);
  // The reply itself was a 200, so a decoding error carries no status.
  EXPECT_EQ(err.http_status(), 0);
  EXPECT_FALSE(ParseAPIError(err));

  std::vector<std::string> wrong_kind;  // an object where a list was expected
  // Valid JSON of the wrong shape is returned as an error too; the conversion's exception does not
  // reach the caller.
  EXPECT_TRUE(cl.Do("GET", "labs/l1", wrong_kind));
}

TEST_F(APIClientTest, LoginKeepsWhatDecodedAndReportsTheRest) {
  Use([&](const Recorded&, int& s, std::string& b) {
    s = 200;
    // id and token have the right type and admin does not, so one reply tests both keeping and
    // reporting.
    b = R"({"id":"u-9","token":"t-9","admin":"yes"})";
  });
  APIClient cl("u", "p", ctl.url(), false);
  Error err = cl.Login();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("admin"), std::string::npos) << err.text();
  EXPECT_EQ(cl.Token(), "t-9");
  EXPECT_EQ(cl.UserID(), "u-9");
  // The rejected value leaves the flag at its initial false.
  EXPECT_FALSE(cl.IsAdmin());

  klog::Capture cap;
  // The "already authenticated" line is logged at level 2 and would not appear at a lower
  // verbosity.
  klog::SetVerbosity(2);
  ctl.ClearRequests();
  // Succeeds without a request, because the failed login above still stored its token.
  EXPECT_FALSE(cl.Login());
  klog::SetVerbosity(0);
  EXPECT_TRUE(cap.contains("already authenticated"));
  EXPECT_TRUE(ctl.requests().empty());
}

TEST_F(APIClientTest, TransportFailureIsLoggedAndReturned) {
  klog::Capture cap;
  // Nothing listens on this port, so the request fails before there is any reply.
  APIClient cl("u", "p", "http://127.0.0.1:" + std::to_string(testing::UnusedPort()), false);
  cl.SetToken("t");
  nlohmann::json out;
  Error err = cl.Do("GET", "labs", out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.text().empty());
  EXPECT_EQ(err.http_status(), 0);
  EXPECT_FALSE(ParseAPIError(err));
  bool logged = false;
  // The logged text must equal the returned one, and at error severity.
  for (const auto& l : cap.lines())
    logged |= l.severity == klog::Severity::kError && l.text == err.text();
  EXPECT_TRUE(logged);
}

// A reply past the cap fails as a transport error; one just under it is read.
TEST_F(APIClientTest, RepliesAreReadUpToTheCap) {
  // Captured by reference, so changing it between calls changes the length of the next reply.
  std::size_t size = 0;
  Use([&](const Recorded&, int& status, std::string& body) {
    status = 200;
    // The two quotes count towards the length: size - 2 letters make a body of exactly size bytes
    // and a valid JSON string.
    body = "\"" + std::string(size - 2, 'x') + "\"";
  });
  APIClient cl("u", "p", ctl.url(), false);
  cl.SetToken("t");
  std::string out;
  // A reply of exactly 16777216 bytes is still accepted and decodes to 16777214 letters; one byte
  // more fails.
  size = kMaxReplyBytes;
  EXPECT_FALSE(cl.Do("GET", "labs", out));
  EXPECT_EQ(out.size(), kMaxReplyBytes - 2);
  size = kMaxReplyBytes + 1;
  Error err = cl.Do("GET", "labs", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.http_status(), 0);
}

TEST_F(APIClientTest, BadRequestsFailBeforeSending) {
  klog::Capture cap;
  APIClient cl("u", "p", ctl.url(), false);
  nlohmann::json out;
  // The space makes the method invalid, so the URL is not even looked at.
  EXPECT_TRUE(cl.Do("GE T", "labs", out));
  // Here the method is fine and the control character makes the URL fail to parse.
  EXPECT_TRUE(cl.Do("GET", "labs\x01", out));
  EXPECT_TRUE(ctl.requests().empty());
  // One error line for each of the two rejected requests.
  EXPECT_EQ(cap.lines().size(), 2u);
}

// Not the password, the token nor the reply's headers (a session cookie here) reach the log,
// at any verbosity.
TEST_F(APIClientTest, NoSecretInAnyLogLine) {
  // Distinctive values, so that a match in a log line cannot be a coincidence.
  OneTokenController c;
  c.password = "pw-7d1f";
  c.token = "tok-55aa";
  Use([&](const Recorded& r, int& s, std::string& b) { c.Serve(r, s, b); });
  ctl.SetExtraHeader("Set-Cookie", "session=cookie-99c3");
  klog::Capture cap;
  // Higher than any level the client logs at, so its verbose lines are captured as well.
  klog::SetVerbosity(10);
  APIClient cl("u", c.password, ctl.url(), false);
  std::vector<std::string> labs;
  // One call covers the 401, the login and the repeat, and so the log lines of all three.
  Error err = cl.Do("GET", "labs", labs);
  // Comes before the assertion, which leaves the test on failure and would keep the verbosity
  // raised for later tests.
  klog::SetVerbosity(0);
  ASSERT_FALSE(err) << err.text();
  // These checks show that the lines were really captured; with an empty log the loop below would
  // pass without testing anything.
  EXPECT_TRUE(cap.contains("authenticating..."));
  EXPECT_TRUE(cap.contains("Auth URL: " + ctl.url() + "/api/v0/auth_extended"));
  EXPECT_TRUE(cap.contains("Auth Response: {Status:200 OK"));
  EXPECT_TRUE(cap.contains("code: 200 OK"));
  EXPECT_TRUE(cap.contains("verify flag: false"));
  for (const auto& l : cap.lines()) {
    EXPECT_EQ(l.text.find("pw-7d1f"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("tok-55aa"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("cookie-99c3"), std::string::npos) << l.text;
  }
}

class APIClientTlsTest : public ::testing::Test {
 protected:
  // The tag makes this controller serve TLS, unlike the one in the other fixture.
  FakeController ctl{FakeController::Tls{}};
};

TEST_F(APIClientTlsTest, VerifySwitch) {
  OneTokenController c;
  ctl.SetHandler([&](const Recorded& r, int& s, std::string& b) { c.Serve(r, s, b); });
  // A scheme-less address is taken as HTTPS.
  APIClient lax("u", c.password, ctl.authority(), false);
  EXPECT_EQ(lax.Controller(), "https://" + ctl.authority());
  std::vector<std::string> labs;
  // With verification off, the unknown certificate is accepted and the usual login and repeat
  // follow.
  Error err = lax.Do("GET", "labs", labs);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(labs.size(), 2u);

  // The test certificate is not among the system's roots.
  ctl.ClearRequests();
  // Same server and password; only the verify flag differs.
  APIClient strict("u", c.password, ctl.authority(), true);
  err = strict.Do("GET", "labs", labs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.http_status(), 0);
  // The connection is given up before any request is sent, so the password does not leave the
  // client.
  EXPECT_TRUE(ctl.requests().empty());
}

}  // namespace
}  // namespace pkg::apiclient
