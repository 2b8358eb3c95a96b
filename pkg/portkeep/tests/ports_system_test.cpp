// portkeep's console and screen ports against the real dispatcher on loopback: a console
// producer of the test's own at the dispatcher's compute side, a scripted console directory, a
// websocket peer in place of ttyplex's screen endpoint, and a Portkeep in this process whose
// `listen` and `closeDevice` the test calls with rules as the desired map builds them.
#include <sys/resource.h>
#include <fcntl.h>

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <streambuf>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/common/consoles.h"
#include "pkg/net/io_thread.h"
#include "pkg/portkeep/portkeep.h"
#include "pkg/portkeep/tests/ports_test_support.h"
#include "pkg/portkeep/tests/test_support.h"
#include "pkg/telnetfsm/telnetfsm.h"
#include "tests/support/console_claim.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ws_peer.h"

#ifndef DISPATCHER_BIN
#error "DISPATCHER_BIN must name the dispatcher program"
#endif

namespace pkg::portkeep {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleRule;
using testing::EventLog;
using testing::FreePort;
using testing::Producer;
using testing::ScreenRule;
using testing::TcpClient;
using tests::support::DaemonProcess;
namespace ws = pkg::net::ws;

const std::string kPreamble(pkg::telnetfsm::kPreamble.begin(), pkg::telnetfsm::kPreamble.end());

// Waits until `pred` holds, checking every 20 ms, for at most `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PortkeepPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleKey_ = pkg::kit::Uuid::NewV4().String();
    screenKey_ = pkg::kit::Uuid::NewV4().String();
    plex_.Start();
    pkg::common::Consoles dir;
    pkg::common::Console screen;
    screen.NodeID = pkg::kit::Uuid::NewV4();
    screen.Address = "127.0.0.1";
    screen.Label = "server-1";
    dir.VNCConsoles[*pkg::kit::Uuid::Parse(screenKey_)] = screen;
    nlohmann::ordered_json j = dir;
    ctl_.On("GET", "/api/internal/consoles", {.body = j.dump()});
    ctl_.Start();
    auto d = DaemonProcess::Start({
        .binary = DISPATCHER_BIN,
        .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller", ctl_.host_port(),
                 "-plexport", std::to_string(plex_.port())},
        .ports = 1,
    });
    ASSERT_TRUE(d) << d.error;
    dispatcher_ = std::move(d.process);
    ASSERT_TRUE(producer_.Dial(io_, dispatcher_->port()));
    // The console is the producer's before anyone types on it: keystrokes go only to the
    // producer that streams their console.
    ASSERT_TRUE(tests::support::ClaimConsole(io_, dispatcher_->port(), consoleKey_,
                                             [this] { return producer_.Send(consoleKey_, ""); }));
  }

  std::unique_ptr<Portkeep> make(bool extraLF = false, PortTimings t = {}, std::uint16_t dispatcher = 0) {
    Config cfg;
    cfg.Address = "127.0.0.1";
    cfg.DispatcherPort = dispatcher ? dispatcher : dispatcher_->port();
    cfg.ExtraLF = extraLF;
    auto p = std::make_unique<Portkeep>(cfg, "portkeep", log_.log());
    p->setPortTimings(t);
    return p;
  }

  // A port in force for the length of a test: closed when it goes, as the rule application would.
  struct OpenPort {
    OpenPort() = default;
    OpenPort(OpenPort&&) = default;
    OpenPort& operator=(OpenPort&&) = default;
    ~OpenPort() {
      if (pk) pk->closeDevice(rule);
    }
    std::unique_ptr<Portkeep> pk;
    Rule rule;
  };
  OpenPort open(Rule rule, bool extraLF = false, PortTimings t = {}, std::uint16_t dispatcher = 0) {
    OpenPort o;
    o.pk = make(extraLF, t, dispatcher);
    o.rule = std::move(rule);
    o.pk->listen(o.rule);
    return o;
  }

  // A screen port whose dispatcher is a websocket peer of the test's own, with one client that
  // the peer has seen connect: for what the real dispatcher never sends, and for cuts it would
  // join.
  struct FakeDispatcherScreen {
    tests::support::FakeWsPeer fake{"/ws/dispatch/frontend/vnc"};
    OpenPort port;
    std::unique_ptr<TcpClient> client;
  };
  std::unique_ptr<FakeDispatcherScreen> screenBehindFake(PortTimings t = {}, int rcvbuf = 0) {
    auto s = std::make_unique<FakeDispatcherScreen>();
    s->fake.Start();
    s->port = open(ScreenRule(FreePort(), screenKey_), false, t, s->fake.port());
    s->client = std::make_unique<TcpClient>(static_cast<std::uint16_t>(s->port.rule.port), rcvbuf);
    EXPECT_TRUE(s->fake.WaitConnections(1, 5s)) << log_.text();
    return s;
  }

  // A client that has its websocket: the preamble arrived.
  std::unique_ptr<TcpClient> connectConsole(int port) {
    auto c = std::make_unique<TcpClient>(static_cast<std::uint16_t>(port));
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->Read(kPreamble.size()), kPreamble);
    return c;
  }

  EventLog log_;
  std::string consoleKey_, screenKey_;
  tests::support::FakeWsPeer plex_{"/vnc/connect"};
  tests::support::FakeHttpServer ctl_;
  std::unique_ptr<DaemonProcess> dispatcher_;
  pkg::net::IoThread io_;
  Producer producer_;
};

TEST_F(PortkeepPorts, ConsoleClientSpeaksTelnetToTheProducer) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_));
  Rule& rule = port.rule;
  ASSERT_EQ(log_.with("listening").size(), 1u) << log_.text();

  auto a = connectConsole(rule.port);
  // Data bytes become one text message each; IAC DO ECHO sends nothing; IAC IAC sends one 255.
  ASSERT_TRUE(a->Send("ab"));
  ASSERT_TRUE(a->Send(std::string("\xff\xfd\x01", 3)));
  ASSERT_TRUE(a->Send(std::string("\xff\xff", 2)));
  ASSERT_TRUE(a->Send("\r"));
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 4), (std::vector<std::string>{"a", "b", "\xff", "\r"}));

  // A second client gets a websocket of its own; output reaches both unchanged.
  auto b = connectConsole(rule.port);
  const std::string output = std::string("router-1>\r\n\x00\xff\x1b[0m", 16);
  bool both = false;
  for (int i = 0; i < 25 && !both; ++i) {
    // Sent again until the dispatcher has both frontends of the key.
    ASSERT_TRUE(producer_.Send(consoleKey_, output));
    const std::string got_a = a->Read(output.size(), 200ms);
    const std::string got_b = b->Read(output.size(), 200ms);
    both = got_a == output && got_b == output;
  }
  EXPECT_TRUE(both);
  ASSERT_TRUE(b->Send("z"));
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 5).back(), "z");

  a->Close();
  EXPECT_TRUE(Eventually([&] { return log_.with("disconnect").size() == 1; })) << log_.text();
  const auto connect = log_.with("connect");
  ASSERT_EQ(connect.size(), 2u);
  EXPECT_EQ(connect[0]["id"], consoleKey_);
  EXPECT_EQ(connect[0]["port"], rule.port);
  EXPECT_EQ(connect[0]["type"], "console");
  EXPECT_THAT(connect[0]["addr"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
}

// The rule application moves a console's port in one pass: the old acceptance and listener (with
// its client) go before the new ones come.
TEST_F(PortkeepPorts, AMovedConsoleTagDisconnectsTheOldPortsClientsInThePassThatOpensTheNew) {
  testing::FakeIptables iptables;
  auto pk = make();
  pk->setIptables(iptables.options());
  ASSERT_TRUE(pk->initializeFirewall().ok());
  const int oldPort = FreePort();
  int newPort = FreePort();
  while (newPort == oldPort) newPort = FreePort();
  pk->applyRules({{oldPort, ConsoleRule(oldPort, consoleKey_)}});
  auto client = connectConsole(oldPort);
  iptables.calls();
  log_.clear();

  pk->applyRules({{newPort, ConsoleRule(newPort, consoleKey_)}});
  EXPECT_TRUE(client->WaitEnd()) << log_.text();
  const auto calls = iptables.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], ::testing::StartsWith(fmt::format("-t filter -D Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport {} ", oldPort)));
  EXPECT_THAT(calls[1], ::testing::StartsWith(fmt::format("-t filter -A Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport {} ", newPort)));
  std::vector<std::string> order;
  for (const auto& e : log_.events()) {
    const std::string m = e["message"];
    if (m == "closed" || m == "listening") order.push_back(m + " " + std::to_string(e.value("port", 0)));
  }
  ASSERT_EQ(order.size(), 2u) << log_.text();
  EXPECT_EQ(order[0].rfind("closed", 0), 0u);
  EXPECT_EQ(order[1], "listening " + std::to_string(newPort));
  EXPECT_FALSE(TcpClient(static_cast<std::uint16_t>(oldPort)).connected());
  auto next = connectConsole(newPort);
  ASSERT_TRUE(next->Send("q"));
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 1).back(), "q");

  // The clean-up closes it with its client.
  pk->cleanup();
  EXPECT_TRUE(next->WaitEnd()) << log_.text();
  EXPECT_TRUE(pk->rules().empty());
}

TEST_F(PortkeepPorts, ExtraLineFeedReachesTheConsoleBeforeTheClientTypes) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_), true);
  Rule& rule = port.rule;
  auto c = connectConsole(rule.port);
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 1), (std::vector<std::string>{"\n"}));
  ASSERT_TRUE(c->Send("x"));
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 2), (std::vector<std::string>{"\n", "x"}));
}

// A key the dispatcher refuses costs that client only: closed without a byte, the listener
// serves the next one.
TEST_F(PortkeepPorts, RefusedHandshakeClosesTheClientOnly) {
  auto pk = make();
  Rule bad = ConsoleRule(FreePort(), "not-a-console-key");
  Rule unknownScreen = ScreenRule(FreePort(), pkg::kit::Uuid::NewV4().String());
  pk->listen(bad);
  pk->listen(unknownScreen);
  for (Rule* r : {&bad, &unknownScreen}) {
    for (int i = 0; i < 2; ++i) {
      TcpClient c(static_cast<std::uint16_t>(r->port));
      ASSERT_TRUE(c.connected());
      std::string seen;
      EXPECT_TRUE(c.WaitEnd(5s, &seen));
      EXPECT_EQ(seen, "");
    }
  }
  const auto dials = log_.with("dial");
  ASSERT_EQ(dials.size(), 4u) << log_.text();
  EXPECT_EQ(dials[0]["level"], "error");
  EXPECT_THAT(dials[0]["error"].get<std::string>(), ::testing::HasSubstr("bad handshake"));
  // The good key on a third port still works beside them.
  Rule good = ConsoleRule(FreePort(), consoleKey_);
  pk->listen(good);
  auto c = connectConsole(good.port);
  pk->closeDevice(bad);
  pk->closeDevice(unknownScreen);
  pk->closeDevice(good);
}

TEST_F(PortkeepPorts, CloseDeviceEndsEveryClientAndReturnsAfterTheListenerClosed) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_));
  auto& pk = port.pk;
  Rule& rule = port.rule;
  auto a = connectConsole(rule.port);
  auto b = connectConsole(rule.port);
  ASSERT_TRUE(Eventually([&] { return pk->clients() == 2; }));

  pk->closeDevice(rule);
  // When closeDevice returns, the listener is gone and the accept task has said so.
  TcpClient late(static_cast<std::uint16_t>(rule.port));
  EXPECT_FALSE(late.connected());
  const auto events = log_.events();
  auto at = [&](const std::string& msg) {
    return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e["message"] == msg; }) - events.begin();
  };
  EXPECT_LT(at("closing listener"), at("listener closed"));
  EXPECT_LT(at("listener closed"), at("closed"));
  EXPECT_EQ(log_.with("closed")[0]["rule"], rule.String());

  EXPECT_TRUE(a->WaitEnd());
  EXPECT_TRUE(b->WaitEnd());
  EXPECT_TRUE(Eventually([&] { return log_.with("disconnect").size() == 2; })) << log_.text();
  EXPECT_EQ(log_.with("signalled").size(), 2u);
}

// A termination signal ends every client at once; the listeners close in the clean-up.
TEST_F(PortkeepPorts, LifeEndClosesEveryClientAtOnce) {
  auto pk = make();
  Rule console = ConsoleRule(FreePort(), consoleKey_);
  Rule screen = ScreenRule(FreePort(), screenKey_);
  pk->listen(console);
  pk->listen(screen);
  auto a = connectConsole(console.port);
  TcpClient s(static_cast<std::uint16_t>(screen.port));
  ASSERT_TRUE(plex_.WaitConnections(1, 5s));
  ASSERT_TRUE(Eventually([&] { return pk->clients() == 2; }));

  const auto t0 = std::chrono::steady_clock::now();
  pk->life().End();
  EXPECT_TRUE(a->WaitEnd(2s));
  EXPECT_TRUE(s.WaitEnd(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The listener is still there until the clean-up closes it; a newcomer is not served.
  TcpClient late(static_cast<std::uint16_t>(console.port));
  EXPECT_TRUE(late.WaitEnd(2s));
  pk->closeDevice(console);
  pk->closeDevice(screen);
  EXPECT_GE(log_.with("done signalled").size(), 1u) << log_.text();
}

// A log stream that refuses every write once told to: the logger's write throws, as a full disk
// or a closed standard error with exceptions on would make it.
class FailingBuf : public std::streambuf {
 public:
  std::atomic<bool> failing{false};
  std::atomic<int> refused{0};
  // What was written while not failing.
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!failing) {
      std::lock_guard lk(mu_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }
    ++refused;
    return 0;
  }
  int_type overflow(int_type c) override {
    if (!failing) {
      std::lock_guard lk(mu_);
      if (!traits_type::eq_int_type(c, traits_type::eof())) text_ += traits_type::to_char_type(c);
      return traits_type::not_eof(c);
    }
    ++refused;
    return traits_type::eof();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST_F(PortkeepPorts, AnAcceptTaskEndedByAnExceptionStillReleasesCloseDevice) {
  FailingBuf buf;
  std::ostream out(&buf);
  out.exceptions(std::ios::badbit);
  Config cfg;
  cfg.Address = "127.0.0.1";
  cfg.DispatcherPort = dispatcher_->port();
  auto pk = std::make_unique<Portkeep>(cfg, "portkeep", Logger({.json = true, .level = Level::kDebug, .out = &out}));
  Rule rule = ScreenRule(FreePort(), screenKey_);
  pk->listen(rule);
  ASSERT_EQ(buf.text().find("\"message\":\"listening\"") != std::string::npos, true) << buf.text();
  // After the life's end the next accepted client makes the accept task log "done signalled":
  // that write throws and ends the task.
  pk->life().End();
  buf.failing = true;
  TcpClient client(static_cast<std::uint16_t>(rule.port));
  ASSERT_TRUE(client.connected()) << buf.text();
  EXPECT_TRUE(client.WaitEnd(5s));
  // The refused write marks the stream failed only after the buffer has answered: the task's end,
  // which closes its listener, says it has. Clearing before that could leave the stream failed
  // for the closer's own line below, which would then throw on a thread of its own.
  const auto port = static_cast<std::uint16_t>(rule.port);
  ASSERT_TRUE(Eventually([&] { return buf.refused > 0 && !TcpClient(port).connected(); }));
  buf.failing = false;
  out.clear();  // the stream keeps its bad state, and would throw at every later write

  std::promise<void> returned;
  std::thread closer([&] {
    pk->closeDevice(rule);
    returned.set_value();
  });
  if (returned.get_future().wait_for(10s) != std::future_status::ready) {
    // closeDevice will never return: leave it and what it uses behind rather than hang the suite.
    closer.detach();
    (void)pk.release();
    FAIL() << "closeDevice still waits for an accept task that ended by an exception";
  }
  closer.join();
  EXPECT_FALSE(rule.device);
  TcpClient late(static_cast<std::uint16_t>(rule.port));
  EXPECT_FALSE(late.connected());
}

TEST_F(PortkeepPorts, PortInUseLogsListenAndCloseSkipsIt) {
  auto pk = make();
  // The port held on every address, as any other program would.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

  Rule rule = ConsoleRule(ntohs(a.sin6_port), consoleKey_);
  pk->listen(rule);
  const auto listen = log_.with("listen");
  ASSERT_EQ(listen.size(), 1u) << log_.text();
  EXPECT_EQ(listen[0]["level"], "error");
  EXPECT_THAT(listen[0]["error"].get<std::string>(), ::testing::HasSubstr("in use"));
  EXPECT_TRUE(log_.with("listening").empty());
  pk->closeDevice(rule);
  EXPECT_TRUE(log_.with("closing listener").empty());
  EXPECT_TRUE(log_.with("closed").empty());
  ::close(holder);
}

TEST_F(PortkeepPorts, ScreenBytesPassUnchangedBothWays) {
  auto port = open(ScreenRule(FreePort(), screenKey_));
  Rule& rule = port.rule;
  TcpClient c(static_cast<std::uint16_t>(rule.port));
  ASSERT_TRUE(plex_.WaitConnections(1, 5s)) << log_.text();
  EXPECT_THAT(plex_.last_request().target, ::testing::HasSubstr("node_key=" + screenKey_));

  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
  ASSERT_TRUE(c.Send(all));
  std::string got;
  while (got.size() < all.size()) {
    auto m = plex_.NextMessage(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, ws::MessageType::kBinary);
    got += m->payload;
  }
  EXPECT_EQ(got, all);

  // The screen's side: a large binary message arrives whole and unchanged.
  std::string frame(100000, '\0');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(plex_.Send(ws::MessageType::kBinary, frame));
  EXPECT_EQ(c.Read(frame.size()), frame);
}

// Screen reads are at most 8192 bytes, one binary message each.
TEST_F(PortkeepPorts, ScreenReadsAreCutAt8192Bytes) {
  auto s = screenBehindFake();
  const std::string big(100000, 'v');
  ASSERT_TRUE(s->client->Send(big));
  std::size_t total = 0;
  while (total < big.size()) {
    auto m = s->fake.NextMessage(5s);
    ASSERT_TRUE(m);
    EXPECT_LE(m->payload.size(), 8192u);
    total += m->payload.size();
  }
  EXPECT_EQ(total, big.size());
}

// The far side's text messages are dropped with a warning; a flood of them writes one line with
// the count of those held back, not a line each.
TEST_F(PortkeepPorts, TextFromTheFarSideIsDroppedWithOneRateLimitedWarning) {
  // The dispatcher passes only binary screen messages, so a peer of the test's own stands in.
  auto s = screenBehindFake();
  constexpr int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(s->fake.Send(ws::MessageType::kText, "text"));
  ASSERT_TRUE(s->fake.Send(ws::MessageType::kBinary, "after"));
  EXPECT_EQ(s->client->Read(5), "after");  // the text never reached the client
  s->client->Close();
  ASSERT_TRUE(Eventually([&] { return log_.with("disconnect").size() == 1; })) << log_.text();

  const auto warnings = log_.with("unknown message type");
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), 4u);
  // Each line stands for itself and the ones held back before it; at the end the count of those
  // still held comes on its own.
  std::uint64_t counted = 0;
  for (const auto& w : warnings) {
    EXPECT_EQ(w["level"], "warn");
    EXPECT_EQ(w["type"], 1);
    counted += 1 + w.value("more", std::uint64_t{0});
  }
  for (const auto& w : log_.with("unknown message types held back")) counted += w.value("more", std::uint64_t{0});
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kFlood));
}

// A dispatcher that takes the TCP connection and never answers the upgrade holds a client only
// for the handshake's bound, and no longer than its listener.
TEST_F(PortkeepPorts, SilentDispatcherReleasesTheClientAfterTheBound) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);

  PortTimings t;
  t.dial = 300ms;
  auto port = open(ConsoleRule(FreePort(), consoleKey_), false, t, ntohs(a.sin_port));
  auto& pk = port.pk;
  Rule& rule = port.rule;
  TcpClient c(static_cast<std::uint16_t>(rule.port));
  std::string seen;
  EXPECT_TRUE(c.WaitEnd(5s, &seen));
  EXPECT_EQ(seen, "");
  const auto dial = log_.with("dial");
  ASSERT_EQ(dial.size(), 1u) << log_.text();
  EXPECT_THAT(dial[0]["error"].get<std::string>(), ::testing::HasSubstr("timeout"));
  pk->closeDevice(rule);

  // With the full bound, closing the listener ends the handshake in progress at once.
  auto pk2 = make(false, {}, ntohs(a.sin_port));
  Rule rule2 = ConsoleRule(FreePort(), consoleKey_);
  pk2->listen(rule2);
  TcpClient c2(static_cast<std::uint16_t>(rule2.port));
  ASSERT_TRUE(Eventually([&] { return pk2->clients() == 1; }));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  pk2->closeDevice(rule2);
  EXPECT_TRUE(c2.WaitEnd(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(silent);
}

TEST_F(PortkeepPorts, ClientOverTheCapIsClosedAtOnce) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_));
  auto& pk = port.pk;
  Rule& rule = port.rule;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (std::size_t i = 0; i < kMaxClientsPerListener; ++i) clients.push_back(connectConsole(rule.port));
  ASSERT_FALSE(::testing::Test::HasFailure());

  TcpClient over(static_cast<std::uint16_t>(rule.port));
  std::string seen;
  EXPECT_TRUE(over.WaitEnd(3s, &seen));
  EXPECT_EQ(seen, "");
  const auto full = log_.with("too many clients");
  ASSERT_EQ(full.size(), 1u) << log_.text();
  EXPECT_EQ(full[0]["limit"], kMaxClientsPerListener);
  // The cap counts clients: once one leaves, the next is served.
  clients.front()->Close();
  ASSERT_TRUE(Eventually([&] { return pk->clients() == kMaxClientsPerListener - 1; }));
  auto next = connectConsole(rule.port);
}

// Descriptors running out fail accepts for a while; the port is served again once they are free.
TEST_F(PortkeepPorts, AcceptRetriesWhileDescriptorsRunOut) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_));
  Rule& rule = port.rule;

  // The sanitizer checks a virtual call through a pipe the first time it sees the type, which
  // cannot work without descriptors: one client goes the whole way first, and the error text the
  // accept loop will read is made once.
  connectConsole(rule.port).reset();
  EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor below a lowered limit taken, but one for the client's own socket.
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ::close(fillers.back());
  fillers.pop_back();
  auto c = std::make_unique<TcpClient>(static_cast<std::uint16_t>(rule.port));
  const bool connected = c->connected();
  // Several tries of the accept fail meanwhile; nothing here may need a descriptor of its own.
  std::this_thread::sleep_for(600ms);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(connected);
  ASSERT_FALSE(log_.with("accept").empty()) << log_.text();
  const auto accept = log_.with("accept");
  EXPECT_EQ(accept[0]["level"], "error");
  EXPECT_THAT(accept[0]["error"].get<std::string>(), ::testing::HasSubstr("Too many open files"));
  EXPECT_LE(accept.size(), 2u);  // rate-limited, not one line per 100 ms try
  EXPECT_EQ(c->Read(kPreamble.size()), kPreamble);
  auto next = connectConsole(rule.port);
}

// One unterminated subnegotiation of 1 MiB costs that client's bytes only.
TEST_F(PortkeepPorts, HugeSubnegotiationIsSwallowedAndDataAfterItArrives) {
  auto port = open(ConsoleRule(FreePort(), consoleKey_));
  Rule& rule = port.rule;
  auto c = connectConsole(rule.port);
  std::string in("\xff\xfa\x18", 3);
  in.append(std::size_t{1} << 20, 'x');
  in.append("\xff\xf0k", 3);
  ASSERT_TRUE(c->Send(in));
  EXPECT_EQ(producer_.WaitInput(consoleKey_, 1, 20s), (std::vector<std::string>{"k"}));
}

// A client that stops reading holds its bridge for the write bound only.
TEST_F(PortkeepPorts, ClientThatDoesNotReadIsDroppedAfterTheWriteBound) {
  PortTimings t;
  t.write = 300ms;
  auto s = screenBehindFake(t, /*rcvbuf=*/4096);
  const std::string chunk(64 * 1024, 's');
  // Bounded: far more than the socket buffers on both ends hold.
  for (int i = 0; i < 400 && log_.with("conn write").empty(); ++i) {
    if (!s->fake.Send(ws::MessageType::kBinary, chunk)) break;
  }
  ASSERT_TRUE(Eventually([&] { return !log_.with("conn write").empty(); })) << log_.text();
  EXPECT_THAT(log_.with("conn write")[0]["error"].get<std::string>(), ::testing::HasSubstr("timed out"));
  EXPECT_TRUE(Eventually([&] { return log_.with("disconnect").size() == 1; }));
}

}  // namespace
}  // namespace pkg::portkeep
