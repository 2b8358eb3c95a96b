// Bridges end to end through the real dispatcher, reached as hatchway reaches it: over TLS
// through a forwarder standing in for the controller's public address.
//   console: telnet client -> listener -> forwarder -> dispatcher -> compute-side producer
//   screen:  viewer -> listener -> forwarder -> dispatcher's screen proxy -> compute host
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "pkg/common/consoles.h"
#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "pkg/riveduda/bridge.h"
#include "pkg/riveduda/listener.h"
#include "pkg/riveduda/model.h"
#include "pkg/telnetfsm/telnetfsm.h"
#include "tests/support/console_claim.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ws_peer.h"
#include "tests/support/ws_forwarder.h"

#ifndef DISPATCHER_BIN
#error "DISPATCHER_BIN must name the dispatcher program"
#endif

namespace pkg::riveduda {
namespace {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The compute side of consoles: output for a key goes out as binary frames led by the key's 16
// bytes; input arrives as text frames led the same way.
class ConsoleProducer {
 public:
  bool Dial(pkg::net::IoThread& io, std::uint16_t port) {
    auto r = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(port) +
                                             "/ws/dispatch/compute/console?cid=" + kit::Uuid::NewV4().String());
    if (!r) return false;
    conn_ = r.conn;
    reader_ = std::thread([this] {
      ws::Message m;
      while (!conn_->ReadSync(m)) {
        std::lock_guard lk(mu_);
        if (m.type == ws::MessageType::kText) input_.append(std::string(m.payload).substr(16));
        cv_.notify_all();
      }
    });
    return true;
  }
  ~ConsoleProducer() {
    if (conn_) conn_->CloseNow();
    if (reader_.joinable()) reader_.join();
  }
  bool Send(const std::string& key, std::string_view out) {
    std::string frame = kit::Uuid::Parse(key)->Raw();
    frame.append(out);
    return !conn_->WriteSync(ws::MessageType::kBinary, frame);
  }
  std::string WaitInput(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return input_.size() >= n; });
    return input_;
  }

 private:
  ws::ConnectionPtr conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
};

// The real dispatcher with a console directory holding one screen, whose compute host's screen
// endpoint is `ttyplex`, behind a TLS forwarder that plays the controller's public address.
struct DispatchPath {
  const std::string screen_key = kit::Uuid::NewV4().String();
  tests::support::FakeWsPeer ttyplex{"/vnc/connect"};
  tests::support::FakeHttpServer ctl;
  tests::support::DaemonProcess::StartResult d;
  std::unique_ptr<tests::support::WsForwarder> fwd;
  ListenerPool pool{2};
  pkg::net::IoThread io;
  ConsoleProducer producer;  // the compute side of consoles, once dialled

  DispatchPath() {
    ttyplex.Start();
    pkg::common::Consoles dir;
    pkg::common::Console screen;
    screen.NodeID = kit::Uuid::NewV4();
    screen.Address = "127.0.0.1";
    dir.VNCConsoles[*kit::Uuid::Parse(screen_key)] = screen;
    ctl.On("GET", "/api/internal/consoles", {.body = nlohmann::ordered_json(dir).dump()});
    ctl.Start();
    d = tests::support::DaemonProcess::Start({
        .binary = DISPATCHER_BIN,
        .args = {"-listen", "127.0.0.1:{port0}", "-path", "{tmp}/dispatch.sock", "-controller", ctl.host_port(),
                 "-plexport", std::to_string(ttyplex.port())},
        .ports = 1,
    });
    if (!d) return;
    fwd = std::make_unique<tests::support::WsForwarder>("127.0.0.1:" + std::to_string(d->port()));
    fwd->Start();
  }

  // The dispatcher, the forwarder and a console producer joined to the dispatcher.
  bool StartWithProducer() { return d && producer.Dial(io, d->port()); }

  std::shared_ptr<ProcControl> Open(int kind, const std::string& key) {
    BridgeSettings bs;
    bs.controller = fwd->address();  // https://: the bridge dials wss
    bs.verify_tls = false;           // the forwarder's certificate is made by the test
    bs.token = [] { return std::string("tok-1"); };
    const std::string path = "l1/n1/" + DeviceName(kind);
    return pool.Open("127.0.0.1", 0, path, MakeBridgeStarter(kind, key, path, bs));
  }
};

struct TelnetClient {
  asio::io_context io;
  tcp::socket s{io};
  explicit TelnetClient(std::uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  std::string Read(std::size_t n) {
    std::string b(n, '\0');
    asio::read(s, asio::buffer(b));
    return b;
  }
  // True once the bridge ended the connection.
  bool Closed() {
    char ch;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&ch, 1), ec);
    return static_cast<bool>(ec);
  }
};

TEST(RivedudaDispatch, ConsoleBridgeEndToEnd) {
  DispatchPath p;
  ASSERT_TRUE(p.StartWithProducer()) << p.d.error;
  auto& producer = p.producer;

  const std::string key = kit::Uuid::NewV4().String();
  // Typed input goes only to the producer that streams the console: it claims the key first.
  ASSERT_TRUE(tests::support::ClaimConsole(p.io, p.d->port(), key, [&] { return producer.Send(key, ""); }));
  auto pc = p.Open(0, key);
  ASSERT_EQ(pc->error(), "");

  TelnetClient c(pc->port());
  EXPECT_EQ(c.Read(12), std::string(telnetfsm::kPreamble.begin(), telnetfsm::kPreamble.end()));
  // Input reaches the producer once the frontend is joined; keep typing until it does.
  std::string in;
  for (int i = 0; i < 50 && in.empty(); ++i) {
    asio::write(c.s, asio::buffer(std::string("\xff\xfd\x01" "a", 4)));
    in = producer.WaitInput(1);
    if (in.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.find_first_not_of('a'), std::string::npos) << in;
  ASSERT_TRUE(producer.Send(key, "router>"));
  EXPECT_EQ(c.Read(7), "router>");
  // The bearer token reached the host in front of the dispatcher.
  const auto auth = p.fwd->authorizations();
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0], "Bearer tok-1");
  // Stopping the device closes the client and the websocket through to the dispatcher.
  pc->Close();
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(p.fwd->WaitJoined(0, 5s));
}

// Waits until the dispatcher's state lists n frontends of the key ("<key cut short>/Console/<n>,"),
// which it tells on its unix socket only.
bool FrontendsListed(const tests::support::DaemonProcess& d, const std::string& key, int n) {
  pkg::net::HttpClient http({.total_timeout = 2s, .unix_socket = (d.tmp_dir() / "dispatch.sock").string()});
  const std::string want = key.substr(0, 8) + ".../Console/" + std::to_string(n) + ",";
  for (int i = 0; i < 250; ++i) {
    auto r = http.Get("http://dispatcher/debug/state");
    if (r.ok() && r.response.body.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Two telnet clients on one console port are two frontends of one key: both see every output,
// and when one leaves the other goes on both ways.
TEST(RivedudaDispatch, TwoClientsShareTheConsole) {
  DispatchPath p;
  ASSERT_TRUE(p.StartWithProducer()) << p.d.error;
  auto& producer = p.producer;
  const std::string key = kit::Uuid::NewV4().String();
  auto pc = p.Open(0, key);
  ASSERT_EQ(pc->error(), "");
  auto one = std::make_unique<TelnetClient>(pc->port());
  TelnetClient two(pc->port());
  one->Read(12);
  two.Read(12);
  ASSERT_TRUE(p.fwd->WaitJoined(2, 5s));
  // The dispatcher lists a frontend a moment after its upgrade; output sent before would miss it.
  ASSERT_TRUE(FrontendsListed(*p.d.process, key, 2));
  ASSERT_TRUE(producer.Send(key, "both>"));
  EXPECT_EQ(one->Read(5), "both>");
  EXPECT_EQ(two.Read(5), "both>");
  one.reset();
  EXPECT_TRUE(p.fwd->WaitJoined(1, 5s));
  ASSERT_TRUE(producer.Send(key, "still>"));
  EXPECT_EQ(two.Read(6), "still>");
  asio::write(two.s, asio::buffer(std::string("z")));
  const std::string in = producer.WaitInput(1);
  EXPECT_EQ(in.find('z') != std::string::npos, true) << in;
  pc->Close();
}

// A key the dispatcher cannot parse: it refuses the upgrade, the client is closed at once and
// the listener goes on accepting.
TEST(RivedudaDispatch, RefusedKeyClosesTheClientOnly) {
  DispatchPath p;
  ASSERT_TRUE(p.d) << p.d.error;
  auto pc = p.Open(0, "not-a-key");
  ASSERT_EQ(pc->error(), "");
  for (int i = 0; i < 2; ++i) {
    TelnetClient c(pc->port());
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(p.fwd->authorizations().size(), 2u);
  EXPECT_EQ(p.fwd->joined(), 0u);
  EXPECT_EQ(pc->error(), "");
  pc->Close();
}

// viewer -> screen bridge -> forwarder -> dispatcher's screen proxy -> the compute host's screen
// endpoint, and back; stopping the device ends the session on every hop.
TEST(RivedudaDispatch, ScreenBridgeEndToEnd) {
  DispatchPath p;
  ASSERT_TRUE(p.d) << p.d.error;
  auto pc = p.Open(kVncDevice, p.screen_key);
  ASSERT_EQ(pc->error(), "");
  TelnetClient viewer(pc->port());
  ASSERT_TRUE(p.ttyplex.WaitConnections(1, 10s));
  EXPECT_NE(p.ttyplex.last_request().target.find("node_key=" + p.screen_key), std::string::npos)
      << p.ttyplex.last_request().target;
  // The protocol greeting of the server side, then bytes the other way, 0xFF and NUL included.
  const std::string hello("RFB 003.008\n", 12);
  ASSERT_TRUE(p.ttyplex.Send(pkg::net::ws::MessageType::kBinary, hello));
  EXPECT_EQ(viewer.Read(hello.size()), hello);
  std::string up(20000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  asio::write(viewer.s, asio::buffer(up));
  std::string got;
  while (got.size() < up.size()) {
    auto m = p.ttyplex.NextMessage(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, pkg::net::ws::MessageType::kBinary);
    got += m->payload;
  }
  EXPECT_EQ(got, up);
  EXPECT_EQ(p.fwd->authorizations().at(0), "Bearer tok-1");

  pc->Close();
  EXPECT_TRUE(viewer.Closed());
  EXPECT_TRUE(p.ttyplex.WaitClosed(10s).has_value());
}

}  // namespace
}  // namespace pkg::riveduda
