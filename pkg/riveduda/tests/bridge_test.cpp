// Console and screen bridges against a websocket peer standing in for the controller's address.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pkg/riveduda/bridge.h"
#include "pkg/kit/log.h"
#include "pkg/riveduda/listener.h"
#include "pkg/riveduda/model.h"
#include "tests/support/fake_ws_peer.h"

namespace pkg::riveduda {
namespace {
namespace bridge_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using pkg::net::ws::MessageType;
using tests::support::FakeWsPeer;
using namespace std::chrono_literals;

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";

struct Client {
  asio::io_context io;
  tcp::socket s{io};
  explicit Client(uint16_t port) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::string Read(size_t n) {
    std::string b(n, '\0');
    asio::read(s, asio::buffer(b));
    return b;
  }
  void Write(std::string_view d) { asio::write(s, asio::buffer(d.data(), d.size())); }
  // True when the bridge closed the connection (end of stream).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

struct Bridged {
  FakeWsPeer peer;
  ListenerPool pool{2};
  std::shared_ptr<ProcControl> pc;
  explicit Bridged(int kind, bool extra_lf = false, std::string path = "/ws/dispatch/frontend/console",
                   FakeWsPeer::Options o = {})
      : peer(std::move(path), std::move(o)) {
    peer.Start();
    BridgeSettings bs;
    bs.controller = "http://127.0.0.1:" + std::to_string(peer.port()) + "/ignored/path?tenant=t1";
    bs.extra_lf = extra_lf;
    bs.handshake_limit = 2s;
    bs.token = [] { return std::string("tok-9"); };
    pc = pool.Open("127.0.0.1", 0, "l1/n1/" + DeviceName(kind),
                   MakeBridgeStarter(kind, kKey, "l1/n1/" + DeviceName(kind), bs));
  }
  ~Bridged() { pc->Close(); }
};

TEST(RivedudaBridge, ConsoleTelnetAndKey) {
  Bridged b(0, /*extra_lf=*/true);
  ASSERT_EQ(b.pc->error(), "");
  Client c(b.pc->port());
  const std::string pre = c.Read(12);
  EXPECT_EQ(pre, std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12));
  ASSERT_TRUE(b.peer.WaitConnections(1, 5s));
  const auto req = b.peer.last_request();
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-9");
  EXPECT_NE(req.target.find("tenant=t1"), std::string::npos) << req.target;
  EXPECT_NE(req.target.find(std::string("uuid=") + kKey), std::string::npos) << req.target;
  auto lf = b.peer.NextMessage(5s);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->type, MessageType::kText);
  EXPECT_EQ(lf->payload, "\n");
  // IAC DO ECHO goes nowhere; a doubled IAC is one 0xFF; data bytes one message each.
  c.Write(std::string("\xff\xfd\x01" "a\xff\xff", 6));
  std::string got;
  for (int i = 0; i < 2; ++i) {
    auto m = b.peer.NextMessage(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::kText);
    got += m->payload;
  }
  EXPECT_EQ(got, "a\xff");
  EXPECT_FALSE(b.peer.NextMessage(200ms));
  // Console output reaches the client unchanged.
  ASSERT_TRUE(b.peer.Send(MessageType::kBinary, "router>"));
  EXPECT_EQ(c.Read(7), "router>");
}

TEST(RivedudaBridge, TwoClientsAndStop) {
  Bridged b(0);
  Client c1(b.pc->port());
  c1.Read(12);
  ASSERT_TRUE(b.peer.WaitConnections(1, 5s));
  ASSERT_TRUE(b.peer.Send(MessageType::kBinary, "one"));
  EXPECT_EQ(c1.Read(3), "one");
  Client c2(b.pc->port());
  c2.Read(12);
  ASSERT_TRUE(b.peer.WaitConnections(2, 5s));
  // The peer sends on its latest connection: the second client's.
  ASSERT_TRUE(b.peer.Send(MessageType::kBinary, "two"));
  EXPECT_EQ(c2.Read(3), "two");
  c1.s.close();
  c2.Write("x");
  // The second bridge still carries input after the first client left.
  bool seen = false;
  for (int i = 0; i < 5 && !seen; ++i) {
    auto m = b.peer.NextMessage(2s);
    seen = m && m->payload == "x";
  }
  EXPECT_TRUE(seen);
  // The bridge that ended no longer waits on the listener's stop signal.
  for (int i = 0; i < 500 && b.pc->stop_watchers() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.pc->stop_watchers(), 1u);
  // Stopping the device closes the open bridge.
  b.pc->Close();
  EXPECT_TRUE(c2.Closed());
}

TEST(RivedudaBridge, ScreenBytesAndRefusedKey) {
  {
    Bridged b(kVncDevice, false, "/ws/dispatch/frontend/vnc");
    Client c(b.pc->port());
    c.Write(std::string("RFB\x00\x01", 5));
    ASSERT_TRUE(b.peer.WaitConnections(1, 5s));
    EXPECT_NE(b.peer.last_request().target.find(std::string("node_key=") + kKey), std::string::npos);
    auto m = b.peer.NextMessage(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->payload, std::string("RFB\x00\x01", 5));
  }
  FakeWsPeer::Options refuse;
  refuse.refuse_status = 403;
  Bridged b(0, false, "/ws/dispatch/frontend/console", refuse);
  Client first(b.pc->port());
  first.Read(0);
  EXPECT_TRUE(first.Closed());
  // The listener goes on.
  Client second(b.pc->port());
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(b.pc->error(), "");
}

// "https://" dials wss://; the certificate check follows verify_tls (the test's certificate is
// not trusted, so with the check on the client is closed without a websocket).
TEST(RivedudaBridge, TlsFollowsVerifySetting) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    FakeWsPeer::Options o;
    o.tls = true;
    FakeWsPeer peer("/ws/dispatch/frontend/console", o);
    peer.Start();
    ListenerPool pool(2);
    BridgeSettings bs;
    bs.controller = "HTTPS://127.0.0.1:" + std::to_string(peer.port()) + "/ui";
    bs.verify_tls = verify;
    bs.handshake_limit = 3s;
    bs.token = [] { return std::string("tok-2"); };
    auto pc = pool.Open("127.0.0.1", 0, "l1/n1/serial0", MakeBridgeStarter(0, kKey, "l1/n1/serial0", bs));
    Client c(pc->port());
    if (!verify) {
      EXPECT_EQ(c.Read(12).size(), 12u);
      ASSERT_TRUE(peer.WaitConnections(1, 5s));
      EXPECT_EQ(peer.last_request().Header("Authorization"), "Bearer tok-2");
    } else {
      EXPECT_TRUE(c.Closed());
      EXPECT_EQ(peer.connections(), 0u);
    }
    pc->Close();
  }
}

// A listener keeps serving across configuration changes: each client's bridge reads the
// configuration when it is accepted, so the certificate check switched on reaches the next one.
TEST(RivedudaBridge, EachClientTakesTheConfigurationAsItStandsThen) {
  FakeWsPeer::Options o;
  o.tls = true;
  FakeWsPeer peer("/ws/dispatch/frontend/console", o);
  peer.Start();
  ListenerPool pool(2);
  std::mutex mu;
  Config now;
  now.controller = "https://127.0.0.1:" + std::to_string(peer.port());
  now.verify_tls = false;
  BridgeSettings bs;
  bs.controller = "https://127.0.0.1:1";  // what the fields say is not used when config is set
  bs.config = [&] {
    std::lock_guard lk(mu);
    return now;
  };
  bs.handshake_limit = 3s;
  bs.token = [] { return std::string("tok-3"); };
  auto pc = pool.Open("127.0.0.1", 0, "l1/n1/serial0", MakeBridgeStarter(0, kKey, "l1/n1/serial0", bs));
  {
    Client c(pc->port());
    EXPECT_EQ(c.Read(12).size(), 12u);
    ASSERT_TRUE(peer.WaitConnections(1, 5s));
  }
  {
    std::lock_guard lk(mu);
    now.verify_tls = true;  // the test's certificate is not trusted
  }
  Client refused(pc->port());
  EXPECT_TRUE(refused.Closed());
  EXPECT_EQ(peer.connections(), 1u);
  pc->Close();
}

// Each way a bridge ends, with the lines it leaves at the highest verbosity: the listener stop
// closes the websocket first, then the client; a side that ends closes the other.
TEST(RivedudaBridge, EndingsAndTheirLogLines) {
  struct Case {
    const char* name;
    int kind;
    void (*end)(Bridged&, Client&);
    std::vector<std::string> want;
    std::string absent;
  } cases[] = {
      {"device stopped", 0, [](Bridged& b, Client&) { b.pc->Close(); },
       {"channel closed", "ws closed", "conn closed", "done consoleWS -> TCP socket",
        "consoleWS -> TCP socket ended: OK", "done frontend WS -> consoleWS"},
       "TCP connection closed"},
      {"client left", 0, [](Bridged&, Client& c) { c.s.close(); },
       {"TCP connection closed 127.0.0.1:", "done frontend WS -> consoleWS", "done consoleWS -> TCP socket"},
       "channel closed"},
      {"websocket closed", 0, [](Bridged& b, Client&) { b.peer.Close(1000, "bye"); },
       {"websocket closed 127.0.0.1:", "consoleWS -> TCP socket ended: websocket closed received",
        "frontend WS -> consoleWS ended: OK"},
       "channel closed"},
      {"screen websocket closed", kVncDevice, [](Bridged& b, Client&) { b.peer.Close(1000, "bye"); },
       {"websocket closed 127.0.0.1:", "done vncWS -> TCP socket", "done TCP socket -> vncWS"},
       "channel closed"},
  };
  const int verbosity = kit::log::Verbosity();
  kit::log::SetVerbosity(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::log::Capture cap;
    const bool screen = c.kind == kVncDevice;
    Bridged b(c.kind, false, screen ? "/ws/dispatch/frontend/vnc" : "/ws/dispatch/frontend/console");
    Client cl(b.pc->port());
    if (!screen) cl.Read(12);
    ASSERT_TRUE(b.peer.WaitConnections(1, 5s));
    ASSERT_TRUE(b.peer.Send(MessageType::kBinary, "router>"));
    EXPECT_EQ(cl.Read(7), "router>");
    c.end(b, cl);
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {
      done = cap.contains("done for 127.0.0.1:");
      if (!done) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(cap.contains("read: 7"));
    EXPECT_TRUE(cap.contains("written 7"));
    EXPECT_TRUE(cap.contains(std::string(screen ? "dump: \n" : "dump:\n") + "00000000  72 6f 75 74 65 72 3e"));
    for (const auto& w : c.want) EXPECT_TRUE(cap.contains(w)) << w;
    EXPECT_FALSE(cap.contains(c.absent)) << c.absent;
    if (std::string_view(c.name) != "client left") {
      EXPECT_TRUE(cl.Closed());
    }
  }
  kit::log::SetVerbosity(verbosity);
}

TEST(RivedudaBridge, HandshakeThatNeverAnswersIsBounded) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ListenerPool pool(2);
  BridgeSettings bs;
  bs.controller = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  bs.handshake_limit = 300ms;
  auto pc = pool.Open("127.0.0.1", 0, "l1/n1/serial0", MakeBridgeStarter(0, kKey, "l1/n1/serial0", bs));
  Client c(pc->port());
  tcp::socket held(io);
  silent.accept(held);  // TCP accepted, the upgrade is never answered
  EXPECT_TRUE(c.Closed());
  pc->Close();
}

}  // namespace bridge_test
}  // namespace
}  // namespace pkg::riveduda
