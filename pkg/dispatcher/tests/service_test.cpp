// The hub over real websockets on loopback: routing, key ownership, pings, replies, logging.
#include "pkg/dispatcher/tests/service_fixture.h"

namespace pkg::dispatcher::testing {
namespace {

const Key K1 = K("11111111-1111-4111-8111-111111111111");
const Key K2 = K("22222222-2222-4222-8222-222222222222");
const Key K3 = K("33333333-3333-4333-8333-333333333333");
const std::string kCidA = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kCidB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr auto kBin = ws::MessageType::kBinary;
constexpr auto kTxt = ws::MessageType::kText;

std::string DataOf(const std::optional<Received>& r) { return r ? r->payload : "<none>"; }

using HubOverWebsockets = DispatcherFixture;

TEST_F(HubOverWebsockets, ProducerOutputReachesEveryFrontendOfItsKeyAndNothingElse) {
  Start();
  auto p = Producer("?cid=" + kCidA);
  auto a1 = Frontend(K1), a2 = Frontend(K1), b = Frontend(K2);

  p->Send(kBin, Raw(K1) + "hello");
  for (auto* f : {a1.get(), a2.get()}) {
    auto r = f->NextData();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, static_cast<int>(kBin));
    EXPECT_EQ(r->payload, "hello");
  }
  EXPECT_TRUE(b->Quiet());

  // Under 16 bytes there is no key: dropped. Exactly 16 bytes: an empty message.
  p->Send(kBin, Raw(K1).substr(0, 15));
  p->Send(kBin, Raw(K1));
  p->Send(kBin, Raw(K2) + "two");
  auto empty = a1->NextData();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
  EXPECT_EQ(DataOf(b->NextData()), "two");
  EXPECT_EQ(DataOf(a2->NextData()), "");

  // One of two frontends leaves; the other keeps receiving; the last one takes the key along.
  a1->conn->CloseSync(ws::close_code::kGoingAway, "");
  ASSERT_TRUE(Eventually([&] { return SocketsOf(K1) == 1; }));
  p->Send(kBin, Raw(K1) + "still");
  EXPECT_EQ(DataOf(a2->NextData()), "still");
  a2->conn->CloseSync(ws::close_code::kGoingAway, "");
  EXPECT_TRUE(Eventually([&] { return SocketsOf(K1) == 0; }));
  EXPECT_EQ(dispatcher_->hub().frontend_key_count(), 1u);
}

TEST_F(HubOverWebsockets, CaptureSummariesReachCaptureFrontendsAsText) {
  Start();
  auto pcap = Producer("", "pcap");
  auto f = Frontend(K3, "pcap");
  pcap->Send(kBin, Raw(K3) + R"({"no":"1"})");
  pcap->Send(kBin, Raw(K3));  // the bare key ends a capture
  auto row = f->NextData();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, static_cast<int>(kTxt));
  EXPECT_EQ(row->payload, R"({"no":"1"})");
  auto end = f->NextData();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, static_cast<int>(kTxt));
  EXPECT_EQ(end->payload, "");
  EXPECT_FALSE(dispatcher_->hub().OwnerOf(K3).has_value());  // captures teach no console keys
}

TEST_F(HubOverWebsockets, InputGoesToTheFirstOwnerAndIsDroppedWhileTheKeyIsUnknown) {
  pkg::kit::log::Capture cap;
  Start();
  auto a = Producer("?cid=" + kCidA), b = Producer("?cid=" + kCidB);
  auto pcap = Producer("", "pcap");
  auto f1 = Frontend(K1), f2 = Frontend(K2);

  // Nothing is known of K2 yet: its input goes nowhere.
  f2->Send(kTxt, "early\r");
  EXPECT_TRUE(Eventually([&] { return cap.contains("console key " + KeyText(K2).substr(0, 8) + "... not found, input dropped"); }));
  EXPECT_TRUE(a->Quiet());
  EXPECT_TRUE(b->Quiet());

  // a speaks first for K1 and keeps it although b speaks for it too.
  a->Send(kBin, Raw(K1) + "from a");
  ASSERT_EQ(DataOf(f1->NextData()), "from a");
  b->Send(kBin, Raw(K1) + "from b");
  ASSERT_EQ(DataOf(f1->NextData()), "from b");
  const std::string raw_input("\xff\xfe not utf-8", 12);
  f1->Send(kTxt, raw_input);
  auto in = a->NextData();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->type, static_cast<int>(kTxt));
  EXPECT_EQ(in->payload, Raw(K1) + raw_input);
  EXPECT_TRUE(b->Quiet());
  EXPECT_TRUE(pcap->Quiet());

  // A binary message from a frontend is dropped with a warning.
  f1->Send(kBin, "binary input");
  EXPECT_TRUE(a->Quiet());
  EXPECT_TRUE(cap.contains("unexpected message type [2]"));

  // a goes: K1 is forgotten, its input is dropped, and the next speaker owns it.
  a.reset();
  ASSERT_TRUE(Eventually([&] { return !dispatcher_->hub().OwnerOf(K1).has_value(); }));
  f1->Send(kTxt, "x");
  EXPECT_TRUE(b->Quiet());
  b->Send(kBin, Raw(K1) + "b now");
  ASSERT_EQ(DataOf(f1->NextData()), "b now");
  f1->Send(kTxt, "y");
  EXPECT_EQ(DataOf(b->NextData()), Raw(K1) + "y");
}

// Two producers, each streaming its own console, one of them without a compute id (as mock
// mode's was): what is typed on one console reaches its producer and not the other.
TEST_F(HubOverWebsockets, KeystrokesReachOnlyTheProducerThatStreamsTheConsole) {
  pkg::kit::log::Capture cap;
  Start();
  auto n1 = Producer(""), n2 = Producer("?cid=not-a-uuid"), a = Producer("?cid=" + kCidA);
  EXPECT_TRUE(cap.contains("unparsable compute ID 'not-a-uuid'"));
  auto f1 = Frontend(K1), f2 = Frontend(K2);
  a->Send(kBin, Raw(K1) + "owned by a");
  n2->Send(kBin, Raw(K2) + "owned by a producer without id");
  ASSERT_TRUE(f1->NextData());
  ASSERT_TRUE(f2->NextData());

  f1->Send(kTxt, "to a");
  EXPECT_EQ(DataOf(a->NextData()), Raw(K1) + "to a");
  f2->Send(kTxt, "to n2");
  EXPECT_EQ(DataOf(n2->NextData()), Raw(K2) + "to n2");
  EXPECT_TRUE(a->Quiet());
  EXPECT_TRUE(n1->Quiet());
  EXPECT_TRUE(n2->Quiet());

  // n1 never spoke: its end takes nobody's keys with it.
  n1.reset();
  EXPECT_TRUE(Eventually([&] { return dispatcher_->hub().compute_count() == 2; }));
  EXPECT_TRUE(dispatcher_->hub().OwnerOf(K2).has_value());
  EXPECT_TRUE(dispatcher_->hub().OwnerOf(K1).has_value());
}

// Who watches which console is told on the unix socket only, and with keys cut short: a whole
// key opens its console.
TEST_F(HubOverWebsockets, StateIsToldOnTheUnixSocketOnlyWithKeysCutShort) {
  Start();
  auto p = Producer("?cid=" + kCidA);
  auto f1 = Frontend(K1);
  ASSERT_TRUE(Eventually([&] { return SocketsOf(K1) == 1; }));
  pkg::net::HttpClient tcp({.total_timeout = 5s});
  auto refused = tcp.Get(Http("/debug/state"));
  ASSERT_TRUE(refused.ok()) << refused.error;
  EXPECT_EQ(refused.response.status, 403);
  EXPECT_EQ(refused.response.body.find(KeyText(K1).substr(0, 8)), std::string::npos) << refused.response.body;

  pkg::net::HttpClient local({.total_timeout = 5s, .unix_socket = sock_});
  auto state = local.Get("http://dispatcher/debug/state");
  ASSERT_TRUE(state.ok()) << state.error;
  EXPECT_EQ(state.response.status, 200);
  EXPECT_NE(state.response.body.find(KeyText(K1).substr(0, 8) + ".../Console/1,"), std::string::npos)
      << state.response.body;
  EXPECT_EQ(state.response.body.find(KeyText(K1)), std::string::npos) << state.response.body;
  auto forwarded = local.Do({.url = "http://dispatcher/debug/state", .headers = {{"X-Forwarded-For", "198.51.100.2"}}});
  ASSERT_TRUE(forwarded.ok()) << forwarded.error;
  EXPECT_EQ(forwarded.response.status, 403);

  // The allocator's figures carry no key: they stay on both.
  auto memory = tcp.Get(Http("/debug/memory"));
  ASSERT_TRUE(memory.ok()) << memory.error;
  EXPECT_EQ(memory.response.status, 200);
}

TEST_F(HubOverWebsockets, EverySocketGetsDeadbeefPingsAtTheHeartbeat) {
  Start({.heartbeat = 100ms});
  ws::DialOptions o;
  o.connection.deliver_control = true;
  auto p = Producer("", "console", o);
  auto f = Frontend(K1, "console", o);
  auto pc = Producer("", "pcap", o);
  for (auto* c : {p.get(), f.get(), pc.get()}) {
    int pings = 0;
    for (int i = 0; i < 20 && pings < 2; ++i) {
      auto r = c->Next(1s);
      ASSERT_TRUE(r);
      if (r->type == static_cast<int>(ws::MessageType::kPing)) {
        EXPECT_EQ(r->payload, "deadbeef");
        ++pings;
      }
    }
    EXPECT_EQ(pings, 2);
  }
}

TEST_F(HubOverWebsockets, AFrontendWithABadUuidGetsAnEmpty200Reply) {
  pkg::kit::log::Capture cap;
  Start();
  for (std::string q : {"", "?uuid=", "?uuid=1234"}) {
    auto raw = RawClient::Tcp(port_);
    auto head = raw->Upgrade("/ws/dispatch/frontend/console" + q);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  }
  EXPECT_TRUE(cap.contains("can't parse UUID"));
  EXPECT_EQ(dispatcher_->hub().frontend_key_count(), 0u);
}

// Closes are logged with the user agent: a normal quit (1000) and going away (1001) at info,
// anything else (here a connection dropped without a close) as an error.
TEST_F(HubOverWebsockets, ClosesAreLoggedWithTheUserAgentAtTheirSeverity) {
  pkg::kit::log::Capture cap;
  Start();
  ws::DialOptions o;
  o.headers = {{"User-Agent", "test-browser/1.0"}};
  struct Case {
    std::function<void(Client&)> end;
    std::string text;
    pkg::kit::log::Severity severity;
  };
  for (const auto& c : std::vector<Case>{
           {[](Client& f) { f.conn->CloseSync(ws::close_code::kNormal, "bye"); },
            "closed: websocket: close 1000 (normal): bye, user-agent: test-browser/1.0",
            pkg::kit::log::Severity::kInfo},
           {[](Client& f) { f.conn->CloseSync(ws::close_code::kGoingAway, ""); },
            "closed: websocket: close 1001 (going away), user-agent: test-browser/1.0",
            pkg::kit::log::Severity::kInfo},
           {[](Client& f) { f.conn->CloseNow(); },
            "error: websocket: close 1006 (abnormal closure): unexpected EOF, user-agent: test-browser/1.0",
            pkg::kit::log::Severity::kError},
       }) {
    cap.clear();
    auto f = Frontend(K1, "console", o);
    c.end(*f);
    ASSERT_TRUE(Eventually([&] { return SocketsOf(K1) == 0; }));
    bool found = false;
    for (const auto& l : cap.lines()) {
      if (l.text == c.text) {
        found = true;
        EXPECT_EQ(l.severity, c.severity) << c.text;
      }
    }
    EXPECT_TRUE(found) << c.text;
  }
}

TEST_F(HubOverWebsockets, TheUnixSocketServesTheSameEndpoints) {
  Start();
  auto p = Producer("?cid=" + kCidA);
  auto raw = RawClient::Unix(sock_);
  ASSERT_TRUE(raw);
  auto head = raw->Upgrade("/ws/dispatch/frontend/console?uuid=" + KeyText(K1));
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ASSERT_TRUE(Eventually([&] { return SocketsOf(K1) == 1; }));
  p->Send(kBin, Raw(K1) + "over unix");
  std::optional<Received> r;
  do {
    r = raw->Read();
  } while (r && r->type == static_cast<int>(ws::MessageType::kPing));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, static_cast<int>(kBin));
  EXPECT_EQ(r->payload, "over unix");
  ASSERT_TRUE(raw->SendFrame(ws::Opcode::kText, "typed"));
  EXPECT_EQ(DataOf(p->NextData()), Raw(K1) + "typed");

  // A producer over the unix socket too.
  auto rp = RawClient::Unix(sock_);
  ASSERT_EQ(rp->Upgrade("/ws/dispatch/compute/console").rfind("HTTP/1.1 101", 0), 0u);
  auto f2 = Frontend(K2);
  ASSERT_TRUE(rp->SendFrame(ws::Opcode::kBinary, Raw(K2) + "from unix producer"));
  EXPECT_EQ(DataOf(f2->NextData()), "from unix producer");
}

TEST_F(HubOverWebsockets, AFrontendThatStopsReadingIsClosedAndTheOthersKeepTheirMessages) {
  pkg::kit::log::Capture cap;
  Start({.outbox = {.soft_bytes = 256 * 1024, .grace = 300ms, .hard_bytes = 64 << 20}});
  auto p = Producer("?cid=" + kCidA);
  auto slow = RawClient::Tcp(port_, 4096);
  ASSERT_EQ(slow->Upgrade("/ws/dispatch/frontend/console?uuid=" + KeyText(K1)).rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return SocketsOf(K1) == 1; }));
  auto fast = Frontend(K1);

  const std::string chunk(16 * 1024, 'c');
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Bounded: at most 4000 messages (64 MiB) or 20 s, and 50 more after the slow one is gone.
  int after = -1;
  while (sent < 4000 && std::chrono::steady_clock::now() < deadline && after != 0) {
    ASSERT_FALSE(p->Send(kBin, Raw(K1) + chunk));
    ++sent;
    if (after < 0 && SocketsOf(K1) == 1) after = 50;
    if (after > 0) --after;
  }
  ASSERT_EQ(after, 0) << "the slow frontend was never closed";
  EXPECT_TRUE(cap.contains("reader too slow"));
  for (int i = 0; i < sent; ++i) {
    auto r = fast->NextData(5s);
    ASSERT_TRUE(r) << "message " << i << " of " << sent << " missing";
    ASSERT_EQ(r->payload.size(), chunk.size());
  }
}

// No peer of the hub may make it buffer a message past the cap: a frame header announcing
// more is answered with a 1009 close at once, and a message joined from fragments counts whole.
TEST_F(HubOverWebsockets, AMessageOverTheCapIsClosedWith1009) {
  pkg::kit::log::Capture cap;
  Start();
  struct Case {
    std::string target;
    std::function<bool(RawClient&)> send;
  };
  const std::uint64_t over = ws::kDaemonMaxMessage + 1;
  for (const auto& c : std::vector<Case>{
           {"/ws/dispatch/frontend/console?uuid=" + KeyText(K1),
            [&](RawClient& r) { return r.SendFrameHeader(ws::Opcode::kText, over); }},
           {"/ws/dispatch/compute/console?cid=" + kCidA,
            [&](RawClient& r) { return r.SendFrameHeader(ws::Opcode::kBinary, over); }},
           {"/ws/dispatch/frontend/pcap?uuid=" + KeyText(K2),
            [&](RawClient& r) {
              // Two fragments that together pass the cap by one byte.
              return r.SendFrame(ws::Opcode::kText, "x", false) &&
                     r.SendFrameHeader(ws::Opcode::kContinuation, ws::kDaemonMaxMessage);
            }},
       }) {
    auto raw = RawClient::Tcp(port_);
    ASSERT_EQ(raw->Upgrade(c.target).rfind("HTTP/1.1 101", 0), 0u) << c.target;
    ASSERT_TRUE(c.send(*raw)) << c.target;
    std::optional<Received> r;
    do {
      r = raw->Read();
    } while (r && r->type == static_cast<int>(ws::MessageType::kPing));
    ASSERT_TRUE(r) << c.target << ": no close frame";
    ASSERT_EQ(r->type, static_cast<int>(ws::MessageType::kClose)) << c.target;
    ASSERT_GE(r->payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(r->payload[0]) << 8) | static_cast<unsigned char>(r->payload[1]),
              1009)
        << c.target;
    EXPECT_FALSE(raw->Read(500ms)) << c.target << ": the connection must end";
  }
  EXPECT_TRUE(Eventually([&] { return dispatcher_->hub().compute_count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return dispatcher_->hub().frontend_key_count() == 0; }));
  EXPECT_TRUE(cap.contains("closed with 1009"));
}

TEST(DispatcherRoutes, LoggingLevelAndProgressReplies) {
  Dispatcher d({});
  auto serve = [&](pkg::net::http::verb v, std::string target, std::string body = "") {
    pkg::net::Request req{v, target, 11};
    req.body() = body;
    req.prepare_payload();
    // The unix socket: the logging level answers only there.
    return d.router().ServeForTest(req, "@");
  };
  using pkg::net::http::verb;
  struct Case {
    verb method;
    std::string target, body;
    unsigned status;
    std::string reply;
  };
  const std::string key = "44444444-4444-4444-8444-444444444444";
  for (const auto& c : std::vector<Case>{
           {verb::patch, "/logging/6", "", 200, R"({"text":"Logging set to 6","code":200})"},
           {verb::patch, "/logging/verbose", "", 400, R"({"text":"Invalid log level","code":400})"},
           {verb::patch, "/logging/7", "", 400, R"({"text":"Invalid log level","code":400})"},
           {verb::post, "/api/progress", "Login:\n", 406, R"({"text":"uuid not provided or wrong length","code":406})"},
           {verb::post, "/api/progress?uuid=123", "Login:\n", 406, R"({"text":"uuid not provided or wrong length","code":406})"},
           {verb::delete_, "/api/progress?uuid=" + key, "", 404, R"({"text":"uuid not found","code":404})"},
           {verb::post, "/api/progress?uuid=" + key, "Login:\n", 200, R"({"text":"OK","code":200})"},
           {verb::post, "/api/progress?uuid=" + key, "Login:\n", 406, R"({"text":"entry already exists","code":406})"},
           {verb::delete_, "/api/progress?uuid=" + key, "", 200, R"({"text":"OK","code":200})"},
           {verb::post, "/api/progress?uuid=" + key, "", 200, R"({"text":"OK","code":200})"},
           {verb::delete_, "/api/progress", "", 406, R"({"text":"uuid not provided or wrong length","code":406})"},
       }) {
    auto res = serve(c.method, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.reply + "\n") << c.target;
  }
  EXPECT_EQ(pkg::kit::log::Verbosity(), 6);
  pkg::kit::log::SetVerbosity(0);
}

// The progress API is open to anyone who reaches the dispatcher: one body, the lines of one
// watcher, the number of watchers and their expected bytes together are all bounded, and a
// refused request stores nothing. Deleting makes room again.
TEST(DispatcherRoutes, ProgressEntriesAndBodiesAreCapped) {
  Dispatcher d({.progress = {.max_body = 64, .max_lines = 3, .max_entries = 3, .max_total_bytes = 40}});
  auto serve = [&](pkg::net::http::verb v, const std::string& key, std::string body = "") {
    pkg::net::Request req{v, "/api/progress?uuid=" + key, 11};
    req.body() = std::move(body);
    req.prepare_payload();
    return d.router().ServeForTest(req);
  };
  using pkg::net::http::verb;
  auto key = [](int i) { return "77777777-7777-4777-8777-00000000000" + std::to_string(i); };
  struct Case {
    verb method;
    int key;
    std::string body;
    unsigned status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {verb::post, 1, std::string(65, 'b'), 413, "request body too large"},
           {verb::post, 1, "a\nb\nc\nd\n", 406, "too many expected lines (at most 3)"},
           {verb::post, 1, "a\nb\nc\n", 200, "OK"},
           {verb::post, 2, std::string(30, 'x') + "\n", 200, "OK"},           // 33 bytes in all
           {verb::post, 3, std::string(8, 'y') + "\n", 503, "progress entries full"},
           {verb::post, 3, std::string(7, 'y') + "\n", 200, "OK"},            // exactly 40
           {verb::post, 4, "z\n", 503, "too many progress entries"},
           {verb::delete_, 2, "", 200, "OK"},
           {verb::post, 4, std::string(30, 'z') + "\n", 200, "OK"},
       }) {
    auto res = serve(c.method, key(c.key), c.body);
    EXPECT_EQ(res.result_int(), c.status) << key(c.key) << " " << c.body.size();
    EXPECT_NE(res.body().find("\"text\":\"" + c.text + "\""), std::string::npos) << res.body();
  }
  EXPECT_EQ(d.hub().progress_count(), 3u);
}

}  // namespace
}  // namespace pkg::dispatcher::testing
