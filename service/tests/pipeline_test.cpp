// The request pipeline over real HTTP on loopback: a server on a loop thread of its own, routes
// of the test's own (with the test's authentication resolver), and a blocking client.
#include "service/api/pipeline.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/db/sqlite.h"
#include "orvek_core/models/models.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "service/api/api_error.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace oc = orvek_core;
using namespace service::api;
using orvek_core::Dict;

constexpr const char* kOwner = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kOther = "00000000-0000-4000-8000-00000000000b";

class TokenTable : public AuthResolver {
 public:
  Awaitable<std::string> resolve(oc::db::Session&, std::string token) override {
    if (token == "tok-owner") co_return kOwner;
    if (token == "tok-other") co_return kOther;
    if (token == "tok-expired") throw Unauthorized("Token expired");
    throw Unauthorized("Invalid token");
  }
};

const char* kThingSchema = R"({
  "type": "object", "required": ["title"], "additionalProperties": false,
  "properties": {"title": {"type": "string"}, "count": {"type": "integer", "minimum": 0, "maximum": 10}},
  "examples": [{"title": "one", "count": 1}]})";

// Items of the streamed route: enough text to fill several chunks.
constexpr int kStreamedItems = 8000;
std::string streamed_item(int i) {
  return "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 50, 'p') + "\"}";
}

// What the large routes reply: many entries, text that needs escaping, bytes that are not UTF-8.
Dict large_document() {
  Dict d = Dict::array();
  for (int i = 0; i < 2000; ++i) d.push_back(Dict{{"n", i}, {"text", "quote \" tab \t " + std::to_string(i)}});
  d.push_back(Dict{{"bytes", std::string("ab\xff\xfe")}});
  return d;
}

// Holds the next document read on the parse pool until the test releases it, and counts reads.
struct ReadHold {
  std::atomic<int> reads{0};
  std::atomic<bool> hold_next{false};
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
};
ReadHold* g_read_hold = nullptr;

Dict read_test_document(std::string_view text) {
  if (g_read_hold != nullptr) {
    ++g_read_hold->reads;
    if (g_read_hold->hold_next.exchange(false)) {
      g_read_hold->held.set_value();
      g_read_hold->released.wait_for(std::chrono::seconds(30));
    }
  }
  if (text == "bad") throw oc::common::ValueError("document: not one of ours");
  if (text == "crash") throw std::runtime_error("secret reader detail");
  return Dict::parse(text);
}

// Routes of the test: a lab read guarded by ownership (rights before lookup), a body and query
// echo, a handler that fails after changing the session, and an internal path.
std::vector<RouteSpec> test_routes() {
  std::vector<RouteSpec> t;
  t.push_back({.method = http::verb::get,
               .path = "/api/v0/labs/{lab_id}",
               .auth = Auth::kUser,
               .operation = "read_lab",
               .call = [](Call& c) -> Awaitable<Dict> {
                 // Rights first: only the owner's user may read, whatever the id names.
                 if (c.user_id != kOwner) throw oc::common::InvalidUserRole("User does not have access");
                 auto lab = oc::controller::lab_utils::get_lab(c.session, c.path_param("lab_id"));
                 co_return Dict{{"id", lab->id()}, {"title", lab->title()}, {"user", *oc::common::current_user_id()}};
               }});
  t.push_back({.method = http::verb::post,
               .path = "/api/v0/things",
               .auth = Auth::kUser,
               .operation = "echo",
               .call = [](Call& c) -> Awaitable<Dict> {
                 co_return Dict{{"body", c.body}, {"flag", c.query_or("flag", false)}, {"n", c.query_or("n", -1)}};
               },
               .query = {{.name = "flag", .type = QuerySpec::Type::kBool},
                         {.name = "n", .type = QuerySpec::Type::kInt, .min = 1, .max = 100}},
               .body = BodyKind::kJson,
               .body_schema = "thing",
               .body_cap = 256});
  // A route with a right that needs no body: only the owner may add notes to a lab.
  t.push_back({.method = http::verb::post,
               .path = "/api/v0/labs/{lab_id}/notes",
               .auth = Auth::kUser,
               .operation = "add_note",
               .call = [](Call& c) -> Awaitable<Dict> { co_return Dict{{"lab", c.path_param("lab_id")}, {"body", c.body}}; },
               .body = BodyKind::kJson,
               .body_schema = "thing",
               .body_cap = 256,
               .before_body = [](Call& c) -> Awaitable<Dict> {
                 if (c.user_id != kOwner) throw oc::common::InvalidUserRole("User does not have access");
                 co_return Dict();
               }});
  t.push_back({.method = http::verb::post,
               .path = "/api/v0/explode/{kind}",
               .auth = Auth::kNone,
               .operation = "explode",
               .call = [](Call& c) -> Awaitable<Dict> {
                 auto lab = oc::models::make<oc::models::Lab>();
                 lab->set_title("must not stay");
                 c.session.add(lab);
                 const std::string& kind = c.path_param("kind");
                 if (kind == "state") throw oc::common::CannotWipeNode("node is running");
                 if (kind == "value") throw oc::common::ValueError("bad value");
                 if (kind == "todo") throw oc::common::NotImplementedError("later");
                 if (kind == "definition") throw oc::common::NodeDefinitionNotFound("nosuch");
                 if (kind == "label") throw oc::common::NodeLabelInUse("a");
                 if (kind == "key") throw oc::common::KeyError("lab");
                 if (kind == "nolab") throw oc::common::LabNotFound();
                 if (kind == "tags") throw oc::common::TagDuplicate("Core", "core");
                 if (kind == "making") throw oc::db::RowBeingMade("the row of labs with id secret-lab-id");
                 throw std::runtime_error("secret internal detail");
               }});
  t.push_back({.method = http::verb::post,
               .path = "/api/v0/labs",
               .auth = Auth::kUser,
               .operation = "make_lab",
               .call = [](Call& c) -> Awaitable<Dict> {
                 auto lab = oc::models::make<oc::models::Lab>();
                 lab->set_title("kept");
                 c.session.add(lab);
                 co_return Dict(lab->id());
               },
               .reply = ReplyKind::kJsonString});
  // A reply written piece by piece: the owner's alone (refused before the first piece); it adds a
  // lab, and "fail" fails after its first pieces.
  t.push_back({.method = http::verb::get,
               .path = "/api/v0/pieces/{mode}",
               .auth = Auth::kUser,
               .operation = "pieces",
               .call = [](Call& c) -> Awaitable<Dict> {
                 if (c.user_id != kOwner) throw oc::common::InvalidUserRole("User does not have access");
                 auto lab = oc::models::make<oc::models::Lab>();
                 lab->set_title("streamed");
                 c.session.add(lab);
                 co_await c.write("[");
                 for (int i = 0; i < kStreamedItems; ++i) {
                   if (i == kStreamedItems / 2 && c.path_param("mode") == "fail")
                     throw oc::common::ValueError("source failed");
                   co_await c.write((i > 0 ? "," : "") + streamed_item(i));
                 }
                 co_await c.write("]");
                 co_return Dict();
               },
               .reply = ReplyKind::kJsonStream});
  // Replies written off the loop: a document of the operation's own, or text made from a copy by
  // the binding ("fail": the making fails with a text the client must not see).
  t.push_back({.method = http::verb::get,
               .path = "/api/v0/large",
               .auth = Auth::kNone,
               .operation = "large",
               .call = [](Call&) -> Awaitable<Dict> { co_return large_document(); },
               .large_reply = true});
  t.push_back({.method = http::verb::get,
               .path = "/api/v0/rendered/{mode}",
               .auth = Auth::kNone,
               .operation = "rendered",
               .call = [](Call& c) -> Awaitable<Dict> {
                 const bool fail = c.path_param("mode") == "fail";
                 c.render = [fail, copy = large_document()] {
                   if (fail) throw std::runtime_error("secret render detail");
                   return json_reply_text(copy);
                 };
                 co_return Dict("not sent");
               }});
  // A text body read to a document (on the parse pool), and a removal.
  t.push_back({.method = http::verb::post,
               .path = "/api/v0/documents",
               .auth = Auth::kNone,
               .operation = "read_document",
               .call = [](Call& c) -> Awaitable<Dict> { co_return Dict{{"document", c.body}, {"text", c.text}}; },
               .body = BodyKind::kText,
               .body_cap = 4096,
               .read_text = read_test_document});
  t.push_back({.method = http::verb::delete_,
               .path = "/api/v0/documents",
               .auth = Auth::kNone,
               .operation = "remove_document",
               .call = [](Call&) -> Awaitable<Dict> { co_return Dict(); },
               .reply = ReplyKind::kNoContent});
  t.push_back({.method = http::verb::get,
               .path = "/api/internal/ping",
               .auth = Auth::kInternal,
               .operation = "ping",
               .call = [](Call&) -> Awaitable<Dict> { co_return Dict(); },
               .reply = ReplyKind::kNoContent});
  return t;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pipeline-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    db_ = std::make_unique<oc::db::DbHandler>((dir_ / "controller.db").string());
    {
      auto s = db_->db_session_cls()();
      auto lab = oc::models::make<oc::models::Lab>();
      lab->set_title("owned");
      s.add(lab);
      s.commit();
      lab_id_ = lab->id();
    }
    schemas_ = std::make_unique<SchemaRegistry>(std::map<std::string, std::string>{{"thing", kThingSchema}});
    peer_ = std::make_unique<PeerCheck>([] { return std::optional<std::string>("the-secret"); });
    auto ctx = std::make_shared<PipelineContext>();
    ctx->executor = io_.get_executor();
    ctx->db = db_.get();
    ctx->resolver = &tokens_;
    ctx->peer_check = peer_.get();
    ctx->schemas = schemas_.get();
    // Bodies of 64 bytes or more are parsed on the pool, smaller ones on the loop: the cases
    // below go both ways and must answer alike.
    ctx->parse_executor = parse_pool_.get_executor();
    ctx->off_loop_body_bytes = 64;
    ctx->reply_executor = reply_pool_.get_executor();
    // One read at a time (every claim is larger than half the budget), one more may wait.
    ctx->parse_gate = &gate_;
    ctx->trimmer = &trimmer_;
    ctx->large_request_bytes = 1024;
    g_read_hold = &hold_;
    add_routes(router_, test_routes(), ctx);
    server_ = std::make_unique<pkg::net::Server>(
        router_, pkg::net::ServerOptions{.executor = io_.get_executor(), .max_body_bytes = 4096});
    auto r = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    socket_ = (dir_ / "internal.sock").string();
    ASSERT_TRUE(server_->Listen(pkg::net::ListenSpec::Unix(socket_, 0660)).ok());
    server_->Start();
    loop_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    try {
      hold_.release.set_value();
    } catch (const std::future_error&) {
      // released by the test
    }
    server_->Stop();
    io_.stop();
    loop_.join();
    parse_pool_.join();
    trim_pool_.join();
    g_read_hold = nullptr;
    server_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  pkg::net::ClientResult call(std::string method, std::string target, std::string token = {}, std::string body = {},
                              pkg::net::HeaderList headers = {}) {
    pkg::net::HttpClient client({.total_timeout = std::chrono::seconds(10)});
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.Do({.method = std::move(method),
                      .url = "http://127.0.0.1:" + std::to_string(port_) + target,
                      .headers = std::move(headers),
                      .body = std::move(body)});
  }
  // Status and the error document's description (checking that code equals the status).
  std::pair<long, std::string> outcome(const pkg::net::ClientResult& r) {
    EXPECT_TRUE(r.ok()) << r.error;
    if (r.response.status < 400) return {r.response.status, r.response.body};
    auto doc = Dict::parse(r.response.body);
    EXPECT_EQ(doc["code"].get<long>(), r.response.status) << r.response.body;
    EXPECT_EQ(doc.size(), 2u) << r.response.body;
    return {r.response.status, doc["description"].get<std::string>()};
  }
  // The gate's figures, read on the loop that owns it.
  std::size_t gate_waiting() {
    return asio::post(io_, asio::use_future([this] { return gate_.waiting(); })).get();
  }
  std::size_t gate_claimed() {
    return asio::post(io_, asio::use_future([this] { return gate_.claimed(); })).get();
  }
  std::size_t labs_in_file() {
    oc::db::DbHandler reopened((dir_ / "controller.db").string());
    auto s = reopened.db_session_cls()();
    return s.all<oc::models::Lab>().size();
  }

  asio::io_context io_{1};
  asio::thread_pool parse_pool_{1};
  asio::thread_pool reply_pool_{1};
  asio::thread_pool trim_pool_{1};
  ParseGate gate_{{.memory_budget = ParseGate::claim_for_body(4096), .max_waiting = 1}};
  MemoryTrimmer trimmer_{trim_pool_.get_executor(), std::chrono::milliseconds(0)};
  ReadHold hold_;
  fs::path dir_;
  std::unique_ptr<oc::db::DbHandler> db_;
  std::string lab_id_;
  TokenTable tokens_;
  std::unique_ptr<SchemaRegistry> schemas_;
  std::unique_ptr<PeerCheck> peer_;
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  std::string socket_;
  std::thread loop_;
};

TEST_F(PipelineTest, AuthenticationThenRightsThenLookup) {
  const std::string missing = "/api/v0/labs/00000000-0000-4000-8000-0000000000ff";
  const std::string mine = "/api/v0/labs/" + lab_id_;
  struct Case {
    std::string target;
    std::string token;
    long status;
    std::string description;
  };
  const Case cases[] = {
      {missing, "", 401, "No authorization token provided"},
      {missing, "tok-expired", 401, "Token expired"},
      {missing, "nonsense", 401, "Invalid token"},
      {"/api/v0/labs/not-a-uuid", "", 401, "No authorization token provided"},
      {missing, "tok-other", 403, "User does not have access"},
      {mine, "tok-other", 403, "User does not have access"},
      {missing, "tok-owner", 404, "lab '00000000-0000-4000-8000-0000000000ff' not found"},
      {"/api/v0/labs/not-a-uuid", "tok-owner", 400, "path lab_id: expected UUID text"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target, c.token);
    auto [status, description] = outcome(r);
    EXPECT_EQ(status, c.status) << c.target << " " << c.token;
    EXPECT_EQ(description, c.description) << c.target << " " << c.token;
    // A 401 names the scheme to use, and says when the token sent is what failed.
    const std::string challenge = status != 401 ? "" : c.token.empty() ? "Bearer" : "Bearer error=\"invalid_token\"";
    EXPECT_EQ(r.response.Header("WWW-Authenticate"), challenge) << c.target << " " << c.token;
  }
  // Paths no route claims answer with the error document too.
  EXPECT_EQ(outcome(call("GET", "/api/v0/nothing/here", "tok-owner")), std::make_pair(404L, std::string("Not found")));
  auto wrong_method = call("DELETE", mine, "tok-owner");
  EXPECT_EQ(outcome(wrong_method), std::make_pair(405L, std::string("Method not allowed")));
  EXPECT_EQ(wrong_method.response.Header("Allow"), "GET");
  auto ok = call("GET", mine, "tok-owner");
  ASSERT_EQ(ok.response.status, 200) << ok.response.body;
  EXPECT_EQ(ok.response.body, Dict({{"id", lab_id_}, {"title", "owned"}, {"user", kOwner}}).dump());
  EXPECT_EQ(ok.response.Header("Content-Type"), "application/json");
}

TEST_F(PipelineTest, QueryAndBodyFaultsNameTheField) {
  struct Case {
    std::string target;
    std::string body;
    long status;
    std::string description;
  };
  const Case cases[] = {
      {"/api/v0/things", R"({"title": 5})", 400, "/title: expected string"},
      {"/api/v0/things", R"({"count": 2})", 400, "/title: required key missing"},
      {"/api/v0/things", R"({"title": "a", "colour": "red"})", 400, "/colour: unknown key"},
      {"/api/v0/things", R"({"title": "a", "count": 11})", 400, "/count: must be at most 10"},
      {"/api/v0/things", R"({"title": )", 400, ""},
      // Large enough to be parsed off the loop: the same answers.
      {"/api/v0/things", R"({"title": ")" + std::string(80, 'y') + R"(", "count": 11})", 400, "/count: must be at most 10"},
      {"/api/v0/things", R"({"title": ")" + std::string(80, 'y') + R"(", "colour": "red"})", 400, "/colour: unknown key"},
      {"/api/v0/things", R"({"title": ")" + std::string(80, 'y') + R"(",)", 400, ""},
      {"/api/v0/things?n=0", R"({"title": "a"})", 400, "query n: must be at least 1"},
      {"/api/v0/things?n=101", R"({"title": "a"})", 400, "query n: must be at most 100"},
      {"/api/v0/things?n=1x", R"({"title": "a"})", 400, "query n: expected integer"},
      {"/api/v0/things?flag=yes", R"({"title": "a"})", 400, "query flag: expected true or false"},
      {"/api/v0/things", R"({"title": ")" + std::string(300, 'x') + "\"}", 413, "Request body larger than 256 bytes"},
  };
  for (const auto& c : cases) {
    auto [status, description] = outcome(call("POST", c.target, "tok-owner", c.body));
    EXPECT_EQ(status, c.status) << c.target << " " << c.body.substr(0, 40);
    if (!c.description.empty()) {
      EXPECT_EQ(description, c.description) << c.target;
    }
  }
  // Over the server's own limit the connection is answered 413 before any route runs.
  auto huge = call("POST", "/api/v0/things", "tok-owner", std::string(8192, ' '));
  ASSERT_TRUE(huge.ok()) << huge.error;
  EXPECT_EQ(huge.response.status, 413);

  const std::string long_title(100, 'z');
  auto off_loop = call("POST", "/api/v0/things", "tok-owner", R"({"title": ")" + long_title + R"(", "count": 1})");
  ASSERT_EQ(off_loop.response.status, 200) << off_loop.response.body;
  EXPECT_EQ(off_loop.response.body, R"({"body":{"title":")" + long_title + R"(","count":1},"flag":false,"n":-1})");

  for (const char* flag : {"True", "true"}) {
    auto r = call("POST", std::string("/api/v0/things?n=7&flag=") + flag, "tok-owner", R"({"title": "a", "count": 0})");
    ASSERT_EQ(r.response.status, 200) << r.response.body;
    EXPECT_EQ(r.response.body, R"({"body":{"title":"a","count":0},"flag":true,"n":7})");
  }
}

TEST_F(PipelineTest, RouteCapRefusesBeforeTheBodyIsReadOrAuthenticated) {
  // No token, an announced body over the route's 256 bytes and an invitation asked for: refused
  // at once with the error document, no "100 Continue", and the body never waited for.
  const std::string refused = tests::support::RawExchange(
      port_, "POST /api/v0/things HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413") << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"description":"Request body larger than 256 bytes","code":413})"), std::string::npos)
      << refused;
  // A chunked body is cut off at the cap as it arrives (without a token it would not be read at
  // all: see TokenIsCheckedBeforeTheBodyIsRead).
  const std::string chunked = tests::support::RawExchange(
      port_, "POST /api/v0/things HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok-owner\r\n"
             "Transfer-Encoding: chunked\r\n\r\n200\r\n" +
                 std::string(512, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 413") << chunked;
  // A path no route claims takes no large body either (below the server's own limit here).
  // A body of any size under that limit still hears which route is missing.
  auto unknown = call("POST", "/api/v0/nowhere", "tok-owner", std::string(1000, ' '));
  EXPECT_EQ(outcome(unknown).first, 404);
}

// The reply to headers announcing a body that is never sent, and asking to be invited.
// `quiet`: how long to listen for more once nothing comes.
std::string UninvitedReply(std::uint16_t port, const std::string& target, const std::string& token,
                           std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  return tests::support::RawExchange(
      port, "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                "Content-Type: application/json\r\nContent-Length: 200\r\nExpect: 100-continue\r\n\r\n",
      quiet);
}

TEST_F(PipelineTest, TokenIsCheckedBeforeTheBodyIsRead) {
  struct Case {
    std::string token;
    std::string description;
    std::string challenge;
  };
  const Case cases[] = {
      {"", "No authorization token provided", "WWW-Authenticate: Bearer\r\n"},
      {"tok-expired", "Token expired", "WWW-Authenticate: Bearer error=\"invalid_token\"\r\n"},
      {"nonsense", "Invalid token", "WWW-Authenticate: Bearer error=\"invalid_token\"\r\n"},
  };
  for (const auto& c : cases) {
    // Refused at once with the error document: no "100 Continue", the body never waited for.
    const std::string reply = UninvitedReply(port_, "/api/v0/things", c.token);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << c.token << ": " << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.token << ": " << reply;
    EXPECT_NE(reply.find(c.challenge), std::string::npos) << c.token << ": " << reply;
    EXPECT_NE(reply.find(R"({"description":")" + c.description + R"(","code":401})"), std::string::npos)
        << c.token << ": " << reply;
  }
  // With a valid token the client is invited to send, and served.
  const std::string body = R"({"title": "sent after the invitation"})";
  const std::string served = tests::support::RawExchange(
      port_, "POST /api/v0/things HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok-owner\r\nConnection: close\r\n"
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nExpect: 100-continue\r\n\r\n" + body);
  EXPECT_EQ(served.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << served;
  EXPECT_NE(served.find("HTTP/1.1 200"), std::string::npos) << served;
  EXPECT_NE(served.find("sent after the invitation"), std::string::npos) << served;
}

TEST_F(PipelineTest, RouteRightIsCheckedBeforeTheBodyIsRead) {
  const std::string mine = "/api/v0/labs/" + lab_id_ + "/notes";
  struct Case {
    std::string target;
    std::string token;
    unsigned status;
    std::string description;
  };
  const Case cases[] = {
      {mine, "", 401, "No authorization token provided"},
      {mine, "tok-other", 403, "User does not have access"},
      {"/api/v0/labs/not-a-uuid/notes", "tok-owner", 400, "path lab_id: expected UUID text"},
  };
  for (const auto& c : cases) {
    const std::string reply = UninvitedReply(port_, c.target, c.token);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.target << " " << c.token << ": " << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"description":")" + c.description + R"(","code":)" + std::to_string(c.status) + "}"),
              std::string::npos)
        << reply;
  }
  // The owner is invited, and served.
  EXPECT_EQ(UninvitedReply(port_, mine, "tok-owner", std::chrono::seconds(1)).substr(0, 25),
            "HTTP/1.1 100 Continue\r\n\r\n");
  auto owner = call("POST", mine, "tok-owner", R"({"title": "n"})");
  ASSERT_EQ(owner.response.status, 200) << owner.response.body;
  EXPECT_EQ(Dict::parse(owner.response.body), Dict({{"lab", lab_id_}, {"body", {{"title", "n"}}}}));
}

TEST_F(PipelineTest, JsonBodyEndsWithTheDocument) {
  // The lexer stops at a NUL byte: whatever follows the document, NUL included, is refused.
  const std::string bodies[] = {std::string("{\"title\":\"x\"}\0garbage", 22), std::string("{\"title\":\"x\"}\0", 14),
                                R"({"title":"x"} {"title":"y"})", R"({"title":"x"}x)"};
  for (const auto& body : bodies) {
    auto [status, description] = outcome(call("POST", "/api/v0/things", "tok-owner", body));
    EXPECT_EQ(status, 400) << testing::PrintToString(body);
    EXPECT_EQ(description.rfind("/: not valid JSON", 0), 0u) << description;
  }
  auto [status, body] = outcome(call("POST", "/api/v0/things", "tok-owner", "{\"title\":\"x\"}\n"));
  EXPECT_EQ(status, 200) << body;
}

TEST_F(PipelineTest, FailureKeepsNothingAndMapsTheFamily) {
  // An error raised with only the value it is about says what the value is; an error with a
  // message of its own keeps it.
  struct Case {
    const char* kind;
    long status;
    const char* description;  // nullptr: checked below
  };
  const Case cases[] = {
      {"state", 409, "node is running"},
      {"value", 400, "bad value"},
      {"todo", 501, "later"},
      {"definition", 404, "node definition 'nosuch' not found"},
      {"label", 400, "node label 'a' is already in use in this lab"},
      {"key", 400, "missing key 'lab'"},
      {"nolab", 404, "lab not found"},
      {"tags", 400, "tags 'Core' and 'core' are the same tag"},
      {"making", 409, "Part of what this request changes is still being made by another request; try again"},
      {"other", 500, nullptr},
  };
  for (const Case& c : cases) {
    pkg::kit::log::Capture logs;
    auto [status, description] = outcome(call("POST", std::string("/api/v0/explode/") + c.kind));
    EXPECT_EQ(status, c.status) << c.kind;
    if (c.description != nullptr) {
      EXPECT_EQ(description, c.description) << c.kind;
    }
    // A client's error is the client's: its request line is at info, nothing at error; only a
    // fault of ours (500) logs an error.
    std::size_t errors = 0;
    for (const auto& line : logs.lines()) errors += line.severity >= pkg::kit::log::Severity::kError;
    EXPECT_EQ(errors, c.status == 500 ? 1u : 0u) << c.kind;
    if (c.status == 500) {
      EXPECT_EQ(description.find("secret internal detail"), std::string::npos);
      EXPECT_EQ(description.rfind("Internal server error (request ", 0), 0u) << description;
    }
  }
  EXPECT_EQ(labs_in_file(), 1u);
  // A successful operation's changes are committed to the file.
  auto made = call("POST", "/api/v0/labs", "tok-owner");
  ASSERT_EQ(made.response.status, 200) << made.response.body;
  auto id = Dict::parse(made.response.body).get<std::string>();
  EXPECT_TRUE(is_uuid_text(id));
  EXPECT_EQ(labs_in_file(), 2u);
}

// Loopback TCP is any account of the host: internal paths answer on the unix socket.
TEST_F(PipelineTest, InternalPathsByPeer) {
  EXPECT_EQ(call("GET", "/api/internal/ping").response.status, 403);
  auto fwd = call("GET", "/api/internal/ping", "", "", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(outcome(fwd).first, 403);

  pkg::net::HttpClient unix_client({.total_timeout = std::chrono::seconds(10), .unix_socket = socket_});
  auto r = unix_client.Do({.url = "http://controller/api/internal/ping"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 204);
  EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST_F(PipelineTest, StreamedReplyIsTheGatheredOneSentAsItIsWritten) {
  std::string expected = "[";
  for (int i = 0; i < kStreamedItems; ++i) expected += (i > 0 ? "," : "") + streamed_item(i);
  expected += "]";
  const std::size_t labs_before = labs_in_file();
  // Over HTTP/1.1 the pieces go out in chunks; the session's change is committed first.
  auto streamed = call("GET", "/api/v0/pieces/ok", "tok-owner");
  ASSERT_TRUE(streamed.ok()) << streamed.error;
  EXPECT_EQ(streamed.response.status, 200);
  EXPECT_EQ(streamed.response.Header("Content-Type"), "application/json");
  EXPECT_EQ(streamed.response.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.response.body, expected);
  EXPECT_EQ(labs_in_file(), labs_before + 1);
  // Over HTTP/1.0 no stream is offered: the same bytes gathered, sent with their length.
  {
    namespace beast = boost::beast;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/api/v0/pieces/ok", 10};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::authorization, "Bearer tok-owner");
    beast::http::write(sock, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::http::read(sock, buf, parser);
    EXPECT_FALSE(parser.get().chunked());
    EXPECT_EQ(parser.get()[beast::http::field::content_length], std::to_string(expected.size()));
    EXPECT_EQ(parser.get().body(), expected);
  }
  EXPECT_EQ(labs_in_file(), labs_before + 2);
  // Refused before the first piece: the ordinary error document, nothing kept.
  EXPECT_EQ(outcome(call("GET", "/api/v0/pieces/ok", "tok-other")),
            std::make_pair(403L, std::string("User does not have access")));
  // A failure after the first pieces: the reply is cut short, never completed, and the
  // session's change is not kept.
  auto cut = call("GET", "/api/v0/pieces/fail", "tok-owner");
  EXPECT_FALSE(cut.ok() && cut.response.body == expected) << cut.response.body.size();
  EXPECT_FALSE(cut.ok()) << "a cut reply read as complete";
  EXPECT_EQ(labs_in_file(), labs_before + 2);
  // The service goes on.
  EXPECT_EQ(call("GET", "/api/v0/pieces/ok", "tok-owner").response.body, expected);
}

}  // namespace

namespace {

// A reply written on the reply pool is the text the loop would have written; a failure there is
// an internal error whose text stays in the log.
TEST_F(PipelineTest, RepliesWrittenOffTheLoop) {
  const std::string expected = json_reply_text(large_document());
  for (const char* target : {"/api/v0/large", "/api/v0/rendered/copy"}) {
    auto r = call("GET", target);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 200) << target;
    EXPECT_EQ(r.response.body, expected) << target;
  }
  pkg::kit::log::Capture logs;
  auto [status, description] = outcome(call("GET", "/api/v0/rendered/fail"));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  EXPECT_TRUE(logs.contains("secret render detail"));
}

// A text body is read to a document on the parse pool: while one read is held there, the loop
// answers others; a read that refuses the text answers as the binding would, one that fails
// answers 500 without its text.
TEST_F(PipelineTest, TextDocumentIsReadOffTheLoop) {
  hold_.hold_next = true;
  pkg::net::ClientResult held;
  std::thread sender([&] { held = call("POST", "/api/v0/documents", "", R"({"a": [1, 2]})"); });
  ASSERT_EQ(hold_.held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab_id_, "tok-owner").response.status, 200);
  hold_.release.set_value();
  sender.join();
  ASSERT_TRUE(held.ok()) << held.error;
  EXPECT_EQ(held.response.status, 200);
  EXPECT_EQ(held.response.body, R"({"document":{"a":[1,2]},"text":""})");

  EXPECT_EQ(outcome(call("POST", "/api/v0/documents", "", "bad")),
            std::make_pair(400L, std::string("document: not one of ours")));
  pkg::kit::log::Capture logs;
  auto [status, description] = outcome(call("POST", "/api/v0/documents", "", "crash"));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  EXPECT_TRUE(logs.contains("secret reader detail"));
}

// The gate admits one read at a time here and one more waiting: with a read held, a second
// waits (it is not read yet), a third is refused with 503; released, both run.
TEST_F(PipelineTest, ParseGateBoundsTheReadsOffTheLoop) {
  hold_.hold_next = true;
  pkg::net::ClientResult first, second;
  std::thread a([&] { first = call("POST", "/api/v0/documents", "", "[1]"); });
  ASSERT_EQ(hold_.held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::thread b([&] { second = call("POST", "/api/v0/documents", "", "[2]"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gate_waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(gate_waiting(), 1u);
  EXPECT_EQ(outcome(call("POST", "/api/v0/documents", "", "[3]")),
            std::make_pair(503L, std::string("Too many request bodies are being read; try again")));
  EXPECT_EQ(hold_.reads.load(), 1);
  hold_.release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(first.response.body, R"({"document":[1],"text":""})");
  EXPECT_EQ(second.response.body, R"({"document":[2],"text":""})");
  EXPECT_EQ(hold_.reads.load(), 2);
  EXPECT_EQ(gate_claimed(), 0u);
}

// A large body, a large reply and a removal each ask for freed memory to be given back; a small
// request does not.
TEST_F(PipelineTest, LargeRequestsAndRemovalsGiveMemoryBack) {
  auto trims_after = [&](const std::function<void()>& request, unsigned before) {
    request();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (trimmer_.trims() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return trimmer_.trims();
  };
  EXPECT_EQ(call("GET", "/api/v0/labs/" + lab_id_, "tok-owner").response.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trimmer_.trims(), 0u);
  const std::string big = "[\"" + std::string(2000, 'x') + "\"]";
  EXPECT_EQ(trims_after([&] { EXPECT_EQ(call("POST", "/api/v0/documents", "", big).response.status, 200); }, 0), 1u);
  EXPECT_EQ(trims_after([&] { EXPECT_EQ(call("GET", "/api/v0/large").response.status, 200); }, 1), 2u);
  EXPECT_EQ(trims_after([&] { EXPECT_EQ(call("DELETE", "/api/v0/documents").response.status, 204); }, 2), 3u);
}

}  // namespace
