/*
 * Checks how a login is decided: the switch for public keys, the parsing of the controller's key
 * reply, and ControllerAuth's password and key checks against a fake controller. Passwords go over
 * the HTTP address and keys over a unix socket, so each test sets up the route it needs and then
 * reads back the recorded requests. An accepted login must carry the controller's token, its admin
 * flag and the drop folder given to the constructor.
 */
#include "pkg/shellgate/login.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

namespace shellgate {
namespace {

// The whole value must match: " yes" with its leading space is off, and so is a null pointer,
// which stands for an unset variable.
TEST(PubkeyAuthEnabled, OnlyTheFourWordsInAnyCase) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"on", true},   {"yes", true},  {"YES", true},  {"True", true}, {"1", true},
      {"oN", true},   {nullptr, false}, {"", false},  {"off", false}, {"0", false},
      {"y", false},   {" yes", false}, {"enabled", false}, {"2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PubkeyAuthEnabled(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// Unknown members such as "x" are ignored and a missing status reads as 0, which can't pass for
// 200. A member of the wrong type, like a quoted "200" or a numeric admin, fails the whole
// document.
TEST(ParseAuthData, MembersAndBadDocuments) {
  std::string err;
  auto a = ParseAuthData(
      R"({"username":"ann","admin":true,"user_id":"u1","data":"tok","status":200,"x":1})", err);
  ASSERT_TRUE(a) << err;
  EXPECT_EQ(a->username, "ann");
  EXPECT_TRUE(a->admin);
  EXPECT_EQ(a->data, "tok");
  EXPECT_EQ(a->status, 200);
  auto empty = ParseAuthData("{}", err);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 0);
  for (const char* bad : {"", "[]", "{\"status\":\"200\"}", "{\"admin\":1}", "nope"}) {
    EXPECT_FALSE(ParseAuthData(bad, err)) << bad;
  }
}

// The token here has to equal the one the authok handler below accepts, or the last of the three
// requests gets 401 and the login fails.
constexpr const char* kLogin = R"({"id":"u1","username":"ann","token":"tok-1","admin":true})";

// A password login costs three controller requests: authok (401 without a token), the login,
// authok again with the token; the session keeps the token and the admin flag.
TEST(ControllerAuth, PasswordLoginAsksTheController) {
  tests::support::FakeHttpServer srv;
  // One path answers both ways, depending only on the header: 401 while there is no token, 200
  // once "Bearer tok-1" is sent.
  srv.OnCall("GET", "/api/v0/authok", [](const tests::support::RecordedRequest& r) {
    if (r.Header("Authorization") == "Bearer tok-1") return tests::support::FakeReply{.status = 200, .body = "\"OK\""};
    return tests::support::FakeReply{.status = 401, .body = R"({"description":"no","code":401})"};
  });
  srv.OnCall("POST", "/api/v0/auth_extended", [](const tests::support::RecordedRequest& r) {
    auto j = nlohmann::json::parse(r.body);
    if (j.value("password", "") == "s3cret") return tests::support::FakeReply{.status = 200, .body = kLogin};
    return tests::support::FakeReply{.status = 403, .body = R"({"description":"bad","code":403})"};
  });
  srv.Start();
  // The socket path doesn't exist, so the password login can succeed only through the HTTP
  // address.
  ControllerAuth auth(srv.url(), "/nonexistent/controller.sock", false, "/drop");
  auto ok = auth.CheckPassword("ann", "s3cret", "127.0.0.1:1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->jwt, "tok-1");
  EXPECT_TRUE(ok->is_admin);
  EXPECT_EQ(ok->dropdir, "/drop");
  // Taken before the wrong password is tried, so the count of three covers the successful login
  // alone.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v0/authok");
  EXPECT_EQ(reqs[1].path, "/api/v0/auth_extended");
  EXPECT_EQ(reqs[2].path, "/api/v0/authok");

  EXPECT_FALSE(auth.CheckPassword("ann", "wrong", "127.0.0.1:1"));
}

TEST(ControllerAuth, ControllerDownRefusesEveryCheck) {
  // Nothing listens on this port and the socket path below is absent too, so password and key
  // checks both fail to reach a controller and must come back as refusals.
  const auto port = tests::support::FreeLoopbackPort();
  ControllerAuth auth("http://127.0.0.1:" + std::to_string(port), "/nonexistent/controller.sock", false, "/drop");
  EXPECT_FALSE(auth.CheckPassword("ann", "s3cret", "127.0.0.1:1"));
  EXPECT_FALSE(auth.CheckKey("ann", "ssh-ed25519 AAAA", "127.0.0.1"));
  EXPECT_FALSE(auth.KeyLogin("ann", "ssh-ed25519 AAAA", "127.0.0.1"));
}

// Both key questions go to the controller's unix socket, never to its TCP address: the check
// (no token wanted) to ".../sshauth/check", the login to ".../sshauth". Each needs status 200
// inside a 200 reply.
TEST(ControllerAuth, KeyQuestionsGoToTheUnixSocketAndNeedStatus200) {
  // The HTTP status and the status inside the body are varied separately. In the second case the
  // reply is a 200 with admin true and a token, yet the 403 in its body still refuses the login.
  struct Case {
    unsigned http;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, R"({"username":"ann","admin":false,"user_id":"u1","data":"tok-k","status":200})", true},
      {200, R"({"username":"ann","admin":true,"data":"tok-k","status":403})", false},
      {403, R"({"status":200,"data":"tok-k"})", false},  // only a 200 reply is read
      {200, "not json", false},
      {200, std::string(kMaxSshAuthReplyBytes + 10, ' ') + "{}", false},  // capped
  };
  // A writable array is needed because mkdtemp replaces the X's in place; the socket path is built
  // from the result.
  char tmpl[] = "/tmp/shellgate_login_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string socket = std::string(tmpl) + "/controller.sock";
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request list, so the count of two below
    // belongs to this case only.
    tests::support::FakeHttpServer srv({.unix_socket = socket});
    srv.On("POST", "/api/internal/sshauth/check", {.status = c.http, .body = c.body});
    srv.On("POST", "/api/internal/sshauth", {.status = c.http, .body = c.body});
    srv.Start();
    ControllerAuth auth(srv.url(), socket, false, "/drop");
    EXPECT_EQ(auth.CheckKey("ann", "ssh-ed25519 AAAAC3Nza", "192.0.2.4"), c.accepted) << c.body.substr(0, 80);
    auto v = auth.KeyLogin("ann", "ssh-ed25519 AAAAC3Nza", "192.0.2.4");
    EXPECT_EQ(v.has_value(), c.accepted) << c.http << " " << c.body.substr(0, 80);
    if (v) {
      EXPECT_EQ(v->jwt, "tok-k");
      EXPECT_FALSE(v->is_admin);
      EXPECT_EQ(v->dropdir, "/drop");
    }
    auto reqs = srv.requests();
    // Both questions are sent even when the first is refused: KeyLogin asks for itself and doesn't
    // rely on an earlier CheckKey.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/internal/sshauth/check");
    EXPECT_EQ(reqs[1].path, "/api/internal/sshauth");
    for (const auto& r : reqs) {
      // A caller on a unix socket has no address and is recorded as "@".
      EXPECT_EQ(r.remote, "@") << "asked over TCP";
      // The key travels in the "password" member. The body is compared as text, so a change in
      // member order or spacing fails here too.
      EXPECT_EQ(r.body, R"({"password":"ssh-ed25519 AAAAC3Nza","username":"ann","source":"192.0.2.4"})");
    }
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace shellgate
