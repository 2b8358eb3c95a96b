// Console progress posts to the controller and the screen proxy to ttyplex, over loopback.
#include <future>

#include "pkg/dispatcher/tests/service_fixture.h"

namespace pkg::dispatcher::testing {
namespace {

const Key K1 = K("11111111-1111-4111-8111-111111111111");
const Key V4 = K("44444444-4444-4444-8444-444444444444");  // screen on an IPv4 address
const Key V6 = K("66666666-6666-4666-8666-666666666666");  // screen on an IPv6 address
const Key S1 = K("55555555-5555-4555-8555-555555555555");  // a serial console only
constexpr auto kBin = ws::MessageType::kBinary;
constexpr auto kTxt = ws::MessageType::kText;

std::string DataOf(const std::optional<Received>& r) { return r ? r->payload : "<none>"; }

pkg::net::ClientResult Post(const std::string& url, std::string body) {
  pkg::net::HttpClient http({.total_timeout = 5s});
  return http.Do({.method = "POST", .url = url, .body = std::move(body), .send_body = true});
}

using Progress = DispatcherFixture;

TEST_F(Progress, MatchedLinesArePostedCleanedToTheController) {
  Start();
  auto r = Post(Http("/api/progress?uuid=" + KeyText(K1)), "Login:\nPassword:\n");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.response.status, 200);
  auto p = Producer("?cid=aaaaaaaa-0000-4000-8000-00000000000a");
  // Nobody watches the console on a frontend; the watcher sees its output all the same.
  p->Send(kBin, Raw(K1) + "Lo");
  p->Send(kBin, Raw(K1) + "gin");
  p->Send(kBin, Raw(K1) + ":\x1b[0m\r\n");
  ASSERT_TRUE(Eventually([&] { return controller_.Posts().size() == 1; }));
  auto post = controller_.Posts()[0];
  EXPECT_EQ(post.uuid, KeyText(K1));
  EXPECT_EQ(post.body, "Login:[0m");
  EXPECT_EQ(post.content_type, "text/plain");

  // After DELETE the console is no longer watched.
  pkg::net::HttpClient http({.total_timeout = 5s});
  auto d = http.Do({.method = "DELETE", .url = Http("/api/progress?uuid=" + KeyText(K1))});
  ASSERT_EQ(d.response.status, 200);
  p->Send(kBin, Raw(K1) + "Login:\r");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(controller_.Posts().size(), 1u);
}

// A node that boots at once: its console prints the boot line before the controller's watch
// arrives. The watch still sees it and the controller gets the line.
TEST_F(Progress, ABootLinePrintedBeforeTheWatchIsPosted) {
  Start();
  auto p = Producer("?cid=aaaaaaaa-0000-4000-8000-00000000000a");
  p->Send(kBin, Raw(K1) + "router ready\r\nLogin: \r\n");
  // The dispatcher has read the output once a frontend sees what follows it.
  auto f = Frontend(K1);
  p->Send(kBin, Raw(K1) + "Pass");
  ASSERT_EQ(DataOf(f->NextData()), "Pass");
  auto r = Post(Http("/api/progress?uuid=" + KeyText(K1)), "Login:\n");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.response.status, 200);
  ASSERT_TRUE(Eventually([&] { return controller_.Posts().size() == 1; }));
  EXPECT_EQ(controller_.Posts()[0].uuid, KeyText(K1));
  EXPECT_EQ(controller_.Posts()[0].body, "Login: ");
}

TEST_F(Progress, PostsAreTimeLimitedAndFewAtATime) {
  pkg::kit::log::Capture cap;
  controller_.post_delay = 2s;
  Start({.controller_timeout = 300ms, .max_posts_in_flight = 1});
  ASSERT_EQ(Post(Http("/api/progress?uuid=" + KeyText(K1)), "up\n").response.status, 200);
  auto p = Producer("");
  p->Send(kBin, Raw(K1) + "up 1\rup 2\rup 3\r");
  auto errors = [&] {
    int n = 0;
    for (const auto& l : cap.lines()) n += l.text.rfind("err ", 0) == 0;
    return n;
  };
  // One post at a time: the second cannot fail before the first has used up its 300 ms.
  ASSERT_TRUE(Eventually([&] { return errors() >= 1; }, 5s));
  EXPECT_EQ(errors(), 1);
  EXPECT_TRUE(Eventually([&] { return errors() == 3; }, 5s));
  EXPECT_TRUE(cap.contains("timed out"));
  // The hub went on routing while the posts waited.
  auto f = Frontend(K1);
  p->Send(kBin, Raw(K1) + "more");
  EXPECT_EQ(DataOf(f->NextData()), "more");
}

// A controller that holds every post (up to 10 s each): the producer's read loop never waits
// for it, so another console of the same producer keeps flowing; lines beyond the queue
// replace older progress of their key, and the key's latest progress still reaches the
// controller.
TEST_F(Progress, ASlowControllerCostsStaleProgressNeverConsoleOutput) {
  const Key k2 = K("22222222-2222-4222-8222-222222222222");
  controller_.hold_posts = true;
  pkg::kit::log::Capture cap;
  Start();
  ASSERT_EQ(Post(Http("/api/progress?uuid=" + KeyText(K1)), "step\n").response.status, 200);
  auto p = Producer("?cid=aaaaaaaa-0000-4000-8000-00000000000a");
  auto f = Frontend(k2);
  for (int i = 1; i <= 50; ++i) p->Send(kBin, Raw(K1) + "step " + std::to_string(i) + "\r");
  p->Send(kBin, Raw(k2) + "other console");
  EXPECT_EQ(DataOf(f->NextData()), "other console");
  EXPECT_GT(controller_.in_flight.load(), 0);
  EXPECT_TRUE(cap.contains("progress line for " + KeyText(K1) + " not posted: 32 lines wait"));
  controller_.hold_posts = false;
  auto posted = [&](const std::string& body) {
    for (const auto& post : controller_.Posts()) {
      if (post.body == body) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return posted("step 50"); }, 10s));
  EXPECT_LT(controller_.Posts().size(), 50u);
}

// The server's context goes while a post is still held by the controller. The dispatcher's
// Stop must cancel the post and join its worker before then; a worker that let go of the
// context afterwards would touch freed memory (ASan reports it).
TEST_F(Progress, StopLeavesNoPostBehindTheContext) {
  controller_.hold_posts = true;
  Start();
  ASSERT_EQ(Post(Http("/api/progress?uuid=" + KeyText(K1)), "up\n").response.status, 200);
  auto p = Producer("");
  p->Send(kBin, Raw(K1) + "up and running\r");
  ASSERT_TRUE(Eventually([&] { return controller_.in_flight == 1; }));
  p.reset();

  server_->Stop();
  auto stopped = std::async(std::launch::async, [&] { dispatcher_->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waited for the held post";
  server_.reset();                    // the context the post would resume on is gone
  controller_.hold_posts = false;     // the controller answers now
  std::this_thread::sleep_for(50ms);  // time for a worker that was not joined to wake up
  dispatcher_.reset();
}

// A progress body over the cap is refused as soon as its length is announced, unread.
TEST_F(Progress, AnOversizedBodyIsRefusedBeforeItIsRead) {
  Start();
  auto raw = RawClient::Tcp(port_);
  ASSERT_TRUE(raw);
  const std::string head = "POST /api/progress?uuid=" + KeyText(K1) +
                           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000\r\n\r\n";
  ASSERT_EQ(::send(raw->fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buf[512];
  for (ssize_t n; reply.find("\r\n\r\n") == std::string::npos && (n = ::recv(raw->fd(), buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(dispatcher_->hub().progress_count(), 0u);
}

std::string Directory() {
  return R"({"serial_consoles": {")" + KeyText(S1) + R"(": {"node_id": ")" + KeyText(K1) +
         R"(", "line": 0}}, "vnc_consoles": {")" + KeyText(V4) +
         R"(": {"node_id": ")" + KeyText(K1) + R"(", "compute_address": "127.0.0.1"}, ")" +
         KeyText(V6) + R"(": {"node_id": ")" + KeyText(K1) + R"(", "compute_address": "::1"}}})";
}

class Screens : public DispatcherFixture {
 protected:
  void StartWith(Settings s = {}) {
    if (s.ttyplex_port == Settings{}.ttyplex_port) s.ttyplex_port = ttyplex_.port;
    controller_.SetConsoles(Directory());
    Start(s);
  }
  std::unique_ptr<Client> Screen(const std::string& key_text, ws::DialOptions o = {}) {
    return Client::Dial(io_, Url("/ws/dispatch/frontend/vnc?node_key=" + key_text), o);
  }
  FakeTtyplex ttyplex_;
};

TEST_F(Screens, RelaysBinaryBothWaysAndDropsText) {
  pkg::kit::log::Capture cap;
  StartWith({.heartbeat = 100ms});
  for (const Key& key : {V4, V6}) {
    ws::DialOptions o;
    o.connection.deliver_control = true;
    auto s = Screen(KeyText(key), o);
    ASSERT_TRUE(s->conn) << s->result.error;
    EXPECT_EQ(DataOf(s->NextData()), "hello-from-vnc");  // the text greeting was dropped
    s->Send(kTxt, "typed text");                          // dropped as well
    s->Send(kBin, "\x01\x02 frame");
    EXPECT_EQ(DataOf(s->NextData()), "echo:\x01\x02 frame");
    int pings = 0;
    for (int i = 0; i < 10 && pings == 0; ++i) {
      auto r = s->Next(1s);
      if (r && r->type == static_cast<int>(ws::MessageType::kPing)) {
        EXPECT_EQ(r->payload, "deadbeef");
        ++pings;
      }
    }
    EXPECT_EQ(pings, 1);
  }
  EXPECT_TRUE(cap.contains("unknown message type 1"));
  std::lock_guard lk(ttyplex_.mu);
  EXPECT_EQ(ttyplex_.node_keys, (std::vector<std::string>{KeyText(V4), KeyText(V6)}));
}

TEST_F(Screens, ClosingEitherSideClosesTheOther) {
  pkg::kit::log::Capture cap;
  StartWith();
  auto s = Screen(KeyText(V4));
  ASSERT_TRUE(s->conn);
  ASSERT_EQ(DataOf(s->NextData()), "hello-from-vnc");
  s->conn->CloseSync(ws::close_code::kNormal, "");
  EXPECT_TRUE(Eventually([&] { return ttyplex_.ended == 1; }));
  EXPECT_TRUE(Eventually([&] { return cap.contains("VNC connect done for"); }));
  EXPECT_TRUE(cap.contains("VNC websocket closed"));  // the frontend's pump ended first

  cap.clear();
  auto t = Screen(KeyText(V4));
  ASSERT_TRUE(t->conn);
  ASSERT_EQ(DataOf(t->NextData()), "hello-from-vnc");
  t->Send(kBin, "bye");  // ttyplex closes its side
  EXPECT_TRUE(t->Ended());
  EXPECT_TRUE(Eventually([&] { return cap.contains("VNC connect done for"); }));
  EXPECT_TRUE(cap.contains("client websocket closed"));  // the compute side's pump ended first
}

TEST_F(Screens, RefusalsAnswerWithoutUpgrade) {
  pkg::kit::log::Capture cap;
  StartWith();
  struct Case {
    std::string key;
    std::function<void()> setup;
    unsigned status;
    std::string text_part;
  };
  for (const auto& c : std::vector<Case>{
           {"not-a-key", nullptr, 406, R"x("text":"need proper node key (UUID)","code":406)x"},
           {KeyText(S1), nullptr, 404, "\"text\":\"VNC key " + KeyText(S1) + " not found\""},
           {KeyText(V4), [&] { controller_.SetConsoles(R"({"vnc_consoles": {"bad-key": {}}})"); }, 404,
            "invalid UUID"},
           {KeyText(V4), [&] { controller_.SetConsoles("<html>"); }, 404, "parse error"},
       }) {
    if (c.setup) c.setup();
    auto s = Screen(c.key);
    EXPECT_FALSE(s->conn);
    EXPECT_EQ(s->result.http_status, c.status) << c.key;
    EXPECT_NE(s->result.http_body.find(c.text_part), std::string::npos) << s->result.http_body;
  }
  EXPECT_EQ(ttyplex_.node_keys.size(), 0u);
}

TEST_F(Screens, UnreachableControllerOrTtyplexAnswer404) {
  pkg::kit::log::Capture cap;
  StartWith({.controller = "127.0.0.1:1", .ttyplex_port = 1});
  auto s = Screen(KeyText(V4));
  EXPECT_EQ(s->result.http_status, 404u);
  EXPECT_NE(s->result.http_body.find("\"code\":404"), std::string::npos);

  TearDown();
  controller_.SetConsoles(Directory());
  Start({.ttyplex_port = 1});
  auto t = Screen(KeyText(V4));
  EXPECT_EQ(t->result.http_status, 404u);
  EXPECT_TRUE(cap.contains("Dial websocket: "));
  EXPECT_NE(t->result.http_body.find("refused"), std::string::npos) << t->result.http_body;
}

TEST_F(Screens, UpgradeReplyEchoesTheKeyAndAnEmptyKeyIsRefused) {
  StartWith();
  auto raw = RawClient::Tcp(port_);
  auto head = raw->Upgrade("/ws/dispatch/frontend/vnc?node_key=" + KeyText(V4));
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos) << head;

  auto empty = RawClient::Tcp(port_);
  auto h2 = empty->Upgrade("/ws/dispatch/frontend/vnc?node_key=" + KeyText(V4), "Sec-WebSocket-Key:");
  EXPECT_EQ(h2.rfind("HTTP/1.1 404", 0), 0u) << h2;
  EXPECT_EQ(empty->Body(h2), "{\"text\":\"no Sec-Websocket-Key\",\"code\":404}\n");
  EXPECT_TRUE(Eventually([&] { return ttyplex_.ended == 1; }));  // its compute socket was closed
}

// What users type and what consoles and screens show never reaches the log, at any verbosity:
// keystrokes, console output (also a line matched by a progress watcher) and screen frames in
// both directions. (The watcher's expected texts are the controller's, not console output.)
TEST_F(Screens, NoPayloadIsLoggedAtAnyVerbosity) {
  pkg::kit::log::Capture cap;
  pkg::kit::log::SetVerbosity(6);
  StartWith();
  const std::string secret = "s3cr3t-pass";
  const std::string hex_of_secret = "73 33 63 72";  // how a hex dump would show it
  ASSERT_EQ(Post(Http("/api/progress?uuid=" + KeyText(K1)), "login\n").response.status, 200);
  auto p = Producer("?cid=aaaaaaaa-0000-4000-8000-00000000000a");
  auto f = Frontend(K1);
  // The producer streams the console first: keystrokes go only to the producer of their console.
  p->Send(kBin, Raw(K1) + "Password: ");
  EXPECT_EQ(DataOf(f->NextData()), "Password: ");
  f->Send(kTxt, "typed " + secret);
  EXPECT_EQ(DataOf(p->NextData()), Raw(K1) + "typed " + secret);
  p->Send(kBin, Raw(K1) + "login " + secret + " echoed\r\n");
  EXPECT_EQ(DataOf(f->NextData()), "login " + secret + " echoed\r\n");
  ASSERT_TRUE(Eventually([&] { return controller_.Posts().size() == 1; }));

  auto screen = Screen(KeyText(V4));
  ASSERT_TRUE(screen->conn) << screen->result.error;
  EXPECT_EQ(DataOf(screen->NextData()), "hello-from-vnc");
  screen->Send(kBin, secret);
  EXPECT_EQ(DataOf(screen->NextData()), "echo:" + secret);

  ASSERT_TRUE(cap.contains("TextMessage: "));  // the lines are there, with sizes
  for (const auto& l : cap.lines()) {
    EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(hex_of_secret), std::string::npos) << l.text;
  }
}

TEST(ScreenUrl, OnlyAnAddressOrAHostNameShapesTheUrl) {
  const std::string q = "/vnc/connect?node_key=" + KeyText(V4);
  struct Case {
    std::string address;
    std::optional<std::string> url;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "ws://127.0.0.1:8002" + q},
           {"::1", "ws://[::1]:8002" + q},
           {"2001:db8:0:0::7", "ws://[2001:db8::7]:8002" + q},
           {"::ffff:192.0.2.1", "ws://[::ffff:192.0.2.1]:8002" + q},
           {"compute-1.lab.example", "ws://compute-1.lab.example:8002" + q},
           {"localhost", "ws://localhost:8002" + q},
           {"127.0.0.1/evil?x=", std::nullopt},
           {"127.0.0.1:9000", std::nullopt},
           {"[::1]", std::nullopt},
           {"user@host", std::nullopt},
           {"host name", std::nullopt},
           {"host#frag", std::nullopt},
           {"-host", std::nullopt},
           {"host-.lab", std::nullopt},
           {"a..b", std::nullopt},
           {"fe80::1%eth0", std::nullopt},
           {"", std::nullopt},
           {std::string(64, 'a') + ".lab", std::nullopt},
       }) {
    EXPECT_EQ(ScreenUrl(c.address, 8002, V4), c.url) << c.address;
  }
}

// A directory whose address would steer the URL elsewhere is refused before any dial.
TEST_F(Screens, AnAddressThatIsNoAddressIsNeverDialled) {
  pkg::kit::log::Capture cap;
  StartWith();
  controller_.SetConsoles(R"({"vnc_consoles": {")" + KeyText(V4) + R"(": {"node_id": ")" + KeyText(K1) +
                          R"(", "compute_address": "127.0.0.1/evil?x="}}})");
  auto s = Screen(KeyText(V4));
  EXPECT_FALSE(s->conn);
  EXPECT_EQ(s->result.http_status, 404u);
  EXPECT_NE(s->result.http_body.find("invalid compute address"), std::string::npos) << s->result.http_body;
  std::lock_guard lk(ttyplex_.mu);
  EXPECT_TRUE(ttyplex_.node_keys.empty());
}

// High levels log console keys: only the unix socket may set the level; loopback TCP is any
// account of the host, and a proxy on the socket speaks for someone else.
TEST(DispatcherLogging, OnlyTheUnixSocketSetsTheLevel) {
  Dispatcher d({});
  pkg::net::Request req{pkg::net::http::verb::patch, "/logging/6", 11};
  pkg::kit::log::SetVerbosity(0);
  for (const char* remote : {"192.0.2.10:40000", "127.0.0.1:40000", "[::1]:40000"}) {
    EXPECT_EQ(d.router().ServeForTest(req, remote).result_int(), 403u) << remote;
    EXPECT_EQ(pkg::kit::log::Verbosity(), 0) << remote;
  }
  pkg::net::Request proxied = req;
  proxied.set("X-Forwarded-For", "127.0.0.1");
  EXPECT_EQ(d.router().ServeForTest(proxied, "@").result_int(), 403u);
  EXPECT_EQ(pkg::kit::log::Verbosity(), 0);
  EXPECT_EQ(d.router().ServeForTest(req, "@").result_int(), 200u);
  EXPECT_EQ(pkg::kit::log::Verbosity(), 6);
  pkg::kit::log::SetVerbosity(0);
}

}  // namespace
}  // namespace pkg::dispatcher::testing
