// The controller client against a scripted controller, plain and over TLS.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/riveduda/riveduda.h"
#include "pkg/riveduda/tests/fake_controller.h"
#include "tests/support/fake_http_server.h"

namespace pkg::riveduda {
namespace {

using tests::support::FakeHttpServer;
using tests::support::FakeReply;

// Builds the lookup the client reads its settings through. The closure captures copies of the
// arguments, so it stays valid after this call returns. A name outside these four yields nullopt,
// so a variable set on the host running the tests does not come in through it.
EnvLookup EnvFor(std::string controller, std::string password = "pw",
                 std::string verify = "true") {
  return [=](const std::string& n) -> std::optional<std::string> {
    if (n == "RIVEDUDA_CONTROLLER") return controller;
    if (n == "RIVEDUDA_PASSWORD") return password;
    if (n == "RIVEDUDA_USERNAME") return std::string("alice");
    if (n == "RIVEDUDA_VERIFY_TLS") return verify;
    return std::nullopt;
  };
}

// The streams are declared before r because r's constructor is handed both of them. Members are
// built in declaration order and destroyed in reverse, so the streams exist before r and outlive
// it.
struct Client {
  std::ostringstream out, err;
  Riveduda r;
  Client(const std::string& url, std::string password = "pw", std::string verify = "true")
      : r("/nonexistent/config.yaml", "labs.yaml", "", EnvFor(url, std::move(password), std::move(verify)),
          out, err) {
    // Has to be set before the first request, so that the calls below travel over real connections
    // to the fake server.
    r.SetTransportFactory(MakeHttpTransport);
  }
};

TEST(RivedudaClient, FirstRequestLogsInAfterA401AndRepeats) {
  FakeHttpServer srv;
  // The reply depends on the header, not on a call count: only the exact token from the login
  // opens the list, and a missing or stale one gets 401.
  srv.OnCall("GET", "/api/v0/labs", [](const tests::support::RecordedRequest& req) {
    if (req.Header("Authorization") == "Bearer tok-1") return FakeReply{.status = 200, .body = R"(["a"])"};
    return FakeReply{.status = 401, .body = "no token"};
  });
  // The body is a JSON string, quotes included, so the client has to decode it to get the bare
  // tok-1 expected in the header below.
  srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")"});
  srv.Start();
  Client c(srv.url());
  nlohmann::json j;
  ASSERT_TRUE(c.r.doAPIRequest("GET", "labs", &j).ok());
  EXPECT_EQ(j, nlohmann::json::array({"a"}));
  auto reqs = srv.requests();
  // Three requests: the refused GET, the login POST, the repeated GET. ASSERT stops the test here,
  // since the lines below index into the vector.
  ASSERT_EQ(reqs.size(), 3u);
  // Sent as "Bearer " with nothing after it; the server trims the trailing space.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body), (nlohmann::json{{"username", "alice"}, {"password", "pw"}}));
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok-1");
  // The token is kept: the next request needs no login.
  ASSERT_TRUE(c.r.doAPIRequest("GET", "labs", &j).ok());
  EXPECT_EQ(srv.Count("POST", "/api/v0/authenticate"), 1u);
}

TEST(RivedudaClient, RefusalsAndErrorBodies) {
  FakeHttpServer srv;
  // Two refusals with different texts, so the error shows which of the two replies the caller was
  // given.
  srv.Script("GET", "/api/v0/always", {{.status = 401, .body = "first refusal"}, {.status = 401, .body = "second refusal"}});
  srv.On("GET", "/api/v0/missing", {.status = 404, .body = "no such thing\n", .headers = {{"Content-Type", "text/plain"}}});
  srv.On("GET", "/api/v0/garbled", {.status = 200, .body = "{not json"});
  srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")"});
  srv.Start();
  Client c(srv.url());
  // The login succeeds but the repeat is refused as well. The second body comes back and the count
  // stays at 2, so there is one repeat and no loop.
  Status s = c.r.doAPIRequest("GET", "always", nullptr);
  EXPECT_EQ(s.error, "second refusal");
  EXPECT_EQ(srv.Count("GET", "/api/v0/always"), 2u);
  // A status other than 401 is final: no login and no repeat, and the body becomes the error
  // unchanged, newline included.
  EXPECT_EQ(c.r.doAPIRequest("GET", "missing", nullptr).error, "no such thing\n");
  EXPECT_EQ(srv.Count("GET", "/api/v0/missing"), 1u);
  // The reply has to parse even when the caller passes nullptr and wants no result.
  EXPECT_FALSE(c.r.doAPIRequest("GET", "garbled", nullptr).ok());
}

TEST(RivedudaClient, FailedLoginGivesTheFirstRefusalBody) {
  FakeHttpServer srv;
  srv.On("GET", "/api/v0/labs", {.status = 401, .body = "who are you"});
  srv.On("POST", "/api/v0/authenticate", {.status = 403, .body = "bad credentials"});
  srv.Start();
  Client c(srv.url());
  // The 403 text from the login is not what the caller sees; the body of the original 401 is.
  // Without a token the GET is not repeated, hence the count of 1.
  EXPECT_EQ(c.r.doAPIRequest("GET", "labs", nullptr).error, "who are you");
  EXPECT_EQ(srv.Count("GET", "/api/v0/labs"), 1u);
  EXPECT_EQ(c.r.getAuthToken().error, "can't get auth token");
}

TEST(RivedudaClient, PasswordIsEscapedInTheLoginBody) {
  FakeHttpServer srv;
  srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("t")"});
  srv.Start();
  // Five characters: a, quote, b, backslash, c. Both special ones need a backslash in JSON.
  const std::string pw = "a\"b\\c";
  Client c(srv.url(), pw);
  ASSERT_TRUE(c.r.getAuthToken().ok());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The raw literal pins the bytes as sent, with no space after the colon; the parse on the next
  // line proves they decode to the same password.
  EXPECT_NE(reqs[0].body.find(R"("password":"a\"b\\c")"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["password"], pw);
}

TEST(RivedudaClient, SysInfoAndAccessKeys) {
  FakeHttpServer srv;
  srv.On("GET", "/api/v0/system_information", {.status = 200, .body = R"({"version":" 2.9.0 \n","ready":true})"});
  srv.On("GET", "/api/v0/labs/L/nodes/N/keys/vnc", {.status = 200, .body = R"("vk")"});
  srv.On("GET", "/api/v0/labs/L/nodes/N/keys/console", {.status = 200, .body = R"("ck")"});
  srv.Start();
  Client c(srv.url());
  SysInfo si = c.r.sysInfo();
  EXPECT_TRUE(si.status.ok());
  // The spaces and the newline around 2.9.0 in the reply are trimmed.
  EXPECT_EQ(si.version, "2.9.0");
  std::string key;
  ASSERT_TRUE(c.r.getAccessKey(kVncDevice, "L", "N", &key).ok());
  EXPECT_EQ(key, "vk");
  // A device number other than kVncDevice selects the console key, and the number travels as the
  // line query, so 3 becomes line=3.
  ASSERT_TRUE(c.r.getAccessKey(3, "L", "N", &key).ok());
  EXPECT_EQ(key, "ck");
  EXPECT_EQ(srv.requests().back().target, "/api/v0/labs/L/nodes/N/keys/console?line=3");

  srv.Stop();
  SysInfo down = c.r.sysInfo();
  // With the controller unreachable the version still holds a placeholder text, so callers must
  // look at status to detect the failure.
  EXPECT_EQ(down.version, "unkown");
  EXPECT_FALSE(down.status.ok());
  // Nothing listens there now: told as such on every platform.
  EXPECT_NE(down.status.error.find("connect: connection refused"), std::string::npos) << down.status.error;
}

TEST(RivedudaClient, SelfSignedCertificateOnlyWithoutVerification) {
  FakeHttpServer srv({.tls = true});
  srv.On("GET", "/api/v0/system_information", {.status = 200, .body = R"({"version":"1"})"});
  srv.Start();
  Client strict(srv.url());
  EXPECT_FALSE(strict.r.sysInfo().status.ok());
  Client lax(srv.url(), "pw", "false");
  // This success also prepares the next check: it leaves behind a client that has already accepted
  // the certificate.
  EXPECT_EQ(lax.r.sysInfo().version, "1");
  // Switching the check on again drops the client that accepted the certificate.
  lax.r.SetVerifyTLS(true);
  EXPECT_FALSE(lax.r.sysInfo().status.ok());
}

TEST(RivedudaClient, TotalLimitEndsAStalledRequest) {
  FakeHttpServer srv;
  // The reply would be a valid one after five seconds, so a failure below can only mean that the
  // 200 ms limit cut the request off.
  srv.On("GET", "/api/v0/labs", {.status = 200, .body = "[]", .delay = std::chrono::seconds(5)});
  srv.Start();
  Client c(srv.url());
  c.r.SetRequestLimit(std::chrono::milliseconds(200));
  Status s = c.r.doAPIRequest("GET", "labs", nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error, "");
}

TEST(RivedudaClient, OversizedReplyIsRefused) {
  FakeHttpServer srv;
  // A JSON text of 17 MiB: one over the cap, the other well under it.
  srv.On("GET", "/api/v0/big", {.status = 200, .body = "\"" + std::string(17u << 20, 'x') + "\""});
  srv.On("GET", "/api/v0/small", {.status = 200, .body = "\"" + std::string(1u << 20, 'x') + "\""});
  srv.Start();
  Client c(srv.url());
  EXPECT_FALSE(c.r.doAPIRequest("GET", "big", nullptr).ok());
  nlohmann::json j;
  ASSERT_TRUE(c.r.doAPIRequest("GET", "small", &j).ok());
  // The decoded string has lost its two quotes, leaving exactly 1,048,576 characters.
  EXPECT_EQ(j.get<std::string>().size(), 1u << 20);
}

TEST(RivedudaClient, ConcurrentRefusalsLogInOnce) {
  FakeHttpServer srv;
  srv.OnCall("GET", "/api/v0/labs", [](const tests::support::RecordedRequest& req) {
    if (req.Header("Authorization") == "Bearer tok-1") return FakeReply{.status = 200, .body = "[]"};
    // The delay keeps the refusals overlapping, so several threads hold a 401 before the first
    // login has finished.
    return FakeReply{.status = 401, .body = "no", .delay = std::chrono::milliseconds(50)};
  });
  // The slow login leaves time for other refused threads to arrive while it is under way; they
  // have to share its token instead of logging in themselves.
  srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")", .delay = std::chrono::milliseconds(50)});
  srv.Start();
  Client c(srv.url());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (c.r.doAPIRequest("GET", "labs", nullptr).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(srv.Count("POST", "/api/v0/authenticate"), 1u);
}

}  // namespace
}  // namespace pkg::riveduda
