// Our websocket client against our websocket server (and against raw sockets that misbehave).

// GCC 12 misreads the frame allocator of some coroutines here as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>
#include <boost/asio/io_context.hpp>

#include "pkg/net/http_server.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/router.h"
#include "pkg/net/websocket.h"
#include "pkg/net/ws_internal.h"
#include "tests/support/fake_ws_peer.h"

namespace pkg::net::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using asio::ip::tcp;
using tests::support::FakeWsPeer;

// The explicit length is needed because byte 5 is zero: built from a plain C string, the constant
// would stop after 5 bytes instead of 11. 0xff never occurs in UTF-8, so a text path that
// validated its payload would fail on it.
const std::string kRawBytes("\xff\xfe\x80\xc3\x28\x00\x1d\xf0\x28\x8c\x28", 11);

// Blocks the calling thread until the coroutine is done, and get() rethrows whatever escaped from
// it. That wait is what lets test lambdas capture locals by reference.
template <class F>
auto RunOn(IoThread& io, F f) {
  // co_spawn keeps its own copy of f while the coroutine runs. The lambda's captures live in that
  // object and not in the coroutine frame, so they stay valid across each co_await.
  return asio::co_spawn(io.executor(), std::move(f), asio::use_future).get();
}

// Echo server: every message goes back with its type. /frag answers each message with the same
// payload split in three fragments, with a ping in between.
class EchoServer {
 public:
  // The routes are registered before Listen and Start, so no request can arrive while the router
  // is still being filled. The handlers capture this and read accept_ at each upgrade.
  explicit EchoServer(AcceptOptions accept = {}) : accept_(std::move(accept)) {
    router_.SetRequestLogger({});
    router_.HandleWebSocket("/echo", [this](WsUpgrade& up) -> asio::awaitable<void> {
      auto c = co_await up.Accept(accept_);
      if (!c) co_return;
      Message m;
      // Read and Write return an error code, so false means success. A close from the peer comes
      // out of Read as an error too, which ends the loop.
      while (!co_await c->Read(m)) {
        if (co_await c->Write(m.type, m.payload)) break;
      }
      Finished(c);
    });
    router_.HandleWebSocket("/frag", [this](WsUpgrade& up) -> asio::awaitable<void> {
      auto c = co_await up.Accept(accept_);
      if (!c) co_return;
      Message m;
      while (!co_await c->Read(m)) {
        std::string p(m.payload);
        // The last fragment takes the remainder: 30000 bytes go as three times 10000, 10 bytes as
        // 3, 3 and 4. Below 3 bytes the first two fragments are empty.
        auto third = p.size() / 3;
        // The first fragment carries the message type; the later two are continuations and the
        // last one sets fin. The ping may sit between them because control frames are allowed
        // inside a fragmented message.
        auto op = m.type == MessageType::kText ? Opcode::kText : Opcode::kBinary;
        co_await c->WriteFrame(op, false, std::string_view(p).substr(0, third));
        co_await c->Ping("mid");
        co_await c->WriteFrame(Opcode::kContinuation, false, std::string_view(p).substr(third, third));
        co_await c->WriteFrame(Opcode::kContinuation, true, std::string_view(p).substr(2 * third));
      }
      Finished(c);
    });
    router_.HandleWebSocket("/mute", [this](WsUpgrade& up) -> asio::awaitable<void> {
      // Accepts and never reads.
      auto c = co_await up.Accept(accept_);
      if (!c) co_return;
      // The timer keeps this coroutine, and so its reference to the connection, alive without a
      // Read. Whatever the client sends then piles up in the socket buffers until its writes can
      // make no progress.
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      {
        // The handler runs on a server thread while the destructor looks at mute_ from the test's
        // thread, hence the lock.
        std::lock_guard lk(mu_);
        mute_ = c;
      }
      // redirect_error puts a failed wait into ignored_ instead of throwing out of the handler.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored_));
    });
    router_.HandleWebSocket("/noaccept", [](WsUpgrade&) -> asio::awaitable<void> { co_return; });
    router_.HandleWebSocket("/json404", [](WsUpgrade& up) -> asio::awaitable<void> {
      Response res{http::status::not_found, 11};
      res.body() = R"({"text":"VNC key x not found","code":404})";
      co_await up.Respond(std::move(res));
    });
    server_ = std::make_unique<Server>(router_, ServerOptions{.threads = 2});
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; the port
    // really used comes back in r.port.
    auto r = server_->Listen(ListenSpec::Tcp("127.0.0.1:0"));
    // EXPECT, because gtest's ASSERT macros can't be used in a constructor.
    EXPECT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    server_->Start();
  }
  ~EchoServer() {
    {
      std::lock_guard lk(mu_);
      // Closed before Stop, so the muted connection doesn't have to wait for its ten-second timer.
      if (mute_) mute_->CloseNow();
    }
    // Stop has to come here, in the destructor body: mu_ and last_close_ are declared after
    // server_ and so are destroyed before it, and a handler still running would touch them.
    server_->Stop();
  }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  CloseStatus last_close() {
    std::lock_guard lk(mu_);
    return last_close_;
  }

 private:
  // Called by the handlers once their read loop ends, when peer_close() holds what the peer sent.
  // With several connections the last one to finish wins.
  void Finished(const ConnectionPtr& c) {
    std::lock_guard lk(mu_);
    last_close_ = c->peer_close();
  }
  AcceptOptions accept_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  CloseStatus last_close_;
  // Declared after server_, so this reference is dropped before the server is destroyed.
  ConnectionPtr mute_;
  boost::system::error_code ignored_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Two threads, because some coroutines here make blocking calls, such as WaitConnections in the
  // close test. With one thread, such a call would stop the client's own connection work as well.
  IoThread io{2};
};

TEST_F(WebSocketTest, NonUtf8TextAndBinaryEchoBothWays) {
  EchoServer srv;
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto d = co_await Dial(srv.url("/echo"));
    // ASSERT macros expand to a plain return, which a coroutine doesn't allow. So the coroutines
    // here use EXPECT, followed by co_return where going on would use a missing connection.
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    Message m;
    for (auto type : {MessageType::kText, MessageType::kBinary}) {
      // The three payloads are bytes that aren't UTF-8, an empty message, and one of 70000 bytes,
      // which is above 65535 and therefore needs the 64-bit length form in the frame header.
      for (const std::string& p : {kRawBytes, std::string(), std::string(70000, '\x80')}) {
        EXPECT_FALSE(co_await d.conn->Write(type, p));
        EXPECT_FALSE(co_await d.conn->Read(m));
        EXPECT_EQ(m.type, type);
        EXPECT_EQ(m.payload, p);
      }
    }
    co_await d.conn->Close(close_code::kNormal, "");
  });
}

TEST_F(WebSocketTest, FragmentedMaskedFramesJoinInBothDirections) {
  FakeWsPeer peer("/in");
  peer.Start();
  EchoServer srv;
  RunOn(io, [&]() -> asio::awaitable<void> {
    // Client to server: fragments with a control frame between them.
    auto d = co_await Dial(peer.url());
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    EXPECT_FALSE(co_await d.conn->WriteFrame(Opcode::kText, false, "ab"));
    EXPECT_FALSE(co_await d.conn->Ping("between"));
    // An empty fragment in the middle is legal and adds nothing: the peer must still end up with
    // "ab" plus the 11 raw bytes, 13 in all, as one text message.
    EXPECT_FALSE(co_await d.conn->WriteFrame(Opcode::kContinuation, false, ""));
    EXPECT_FALSE(co_await d.conn->WriteFrame(Opcode::kContinuation, true, kRawBytes));

    // Server to client.
    DialOptions control{.connection = {.deliver_control = true}};
    // deliver_control makes Read hand out control frames as messages. That is how the ping sent
    // between the fragments can be observed below.
    auto e = co_await Dial(srv.url("/frag"), control);
    EXPECT_TRUE(e) << e.error;
    if (!e) co_return;
    std::string big(30000, 'q');
    EXPECT_FALSE(co_await e.conn->Write(MessageType::kBinary, big));
    Message m;
    // The ping is read before the binary message, although the first fragment was sent ahead of
    // it: a message is handed out once its final fragment is in, a control frame straight away.
    EXPECT_FALSE(co_await e.conn->Read(m));
    EXPECT_EQ(m.type, MessageType::kPing);
    EXPECT_EQ(m.payload, "mid");
    EXPECT_FALSE(co_await e.conn->Read(m));
    EXPECT_EQ(m.type, MessageType::kBinary);
    EXPECT_EQ(m.payload, big);
  });
  // The peer keeps what it received, so the message can be fetched after the client coroutine has
  // ended; 5s bounds the wait if nothing came.
  auto got = peer.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, MessageType::kText);
  EXPECT_EQ(got->payload, "ab" + kRawBytes);
}

TEST_F(WebSocketTest, PingPayloadsComeBackAsPongs) {
  FakeWsPeer::Options po;
  // Set on the server side as well, or NextMessage would have no ping and pong to return at the
  // end.
  po.accept.connection.deliver_control = true;
  FakeWsPeer peer("/p", po);
  peer.Start();
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialOptions control{.connection = {.deliver_control = true}};
    auto d = co_await Dial(peer.url(), control);
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    EXPECT_FALSE(co_await d.conn->Ping("deadbeef"));
    Message m;
    // Reading the pong before the server pings fixes the order of events, so the peer's list below
    // must hold the client's ping first and its pong second.
    EXPECT_FALSE(co_await d.conn->Read(m));
    EXPECT_EQ(m.type, MessageType::kPong);
    EXPECT_EQ(m.payload, "deadbeef");

    // The server pings; the client answers by itself and still sees the ping.
    EXPECT_TRUE(peer.Ping(kRawBytes));
    EXPECT_FALSE(co_await d.conn->Read(m));
    EXPECT_EQ(m.type, MessageType::kPing);
    EXPECT_EQ(m.payload, kRawBytes);
    co_await d.conn->Close(close_code::kNormal, "");
  });
  // The server saw the client's ping and the client's automatic pong.
  auto a = peer.NextMessage(5s);
  auto b = peer.NextMessage(5s);
  // Checked before the dereferences below, as both waits can run out and come back empty.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, MessageType::kPing);
  EXPECT_EQ(a->payload, "deadbeef");
  EXPECT_EQ(b->type, MessageType::kPong);
  EXPECT_EQ(b->payload, kRawBytes);
}

TEST_F(WebSocketTest, CloseCodesAndReasonsReachThePeer) {
  struct Case {
    std::uint16_t code;
    // The last case has an empty reason, so its close payload is the two-byte code alone.
    std::string reason;
  } cases[] = {{1000, "bye"}, {1001, "going away"}, {1013, "pcapmux shutdown"}, {1000, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Server closes.
    FakeWsPeer peer("/c");
    peer.Start();
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto d = co_await Dial(peer.url());
      EXPECT_TRUE(d) << d.error;
      if (!d) co_return;
      // Dial can return as soon as the handshake reply is in, before the peer has its side of the
      // connection on record. Without this wait, Close could find no connection to close.
      EXPECT_TRUE(peer.WaitConnections(1, 5s));
      EXPECT_TRUE(peer.Close(c.code, c.reason));
      Message m;
      auto ec = co_await d.conn->Read(m);
      // A close frame from the peer ends Read with error::closed rather than as a message; the
      // code and reason are then taken from peer_close().
      EXPECT_EQ(ec, make_error_code(error::closed));
      auto st = d.conn->peer_close();
      EXPECT_TRUE(st.received);
      EXPECT_EQ(st.code, c.code);
      EXPECT_EQ(st.reason, c.reason);
      EXPECT_FALSE(d.conn->is_open());
      // Writes after the close fail instead of hanging.
      EXPECT_TRUE(co_await d.conn->Write(MessageType::kText, "late"));
    });
    // Client closes; the server's read loop sees the code and reason.
    FakeWsPeer peer2("/c");
    peer2.Start();
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto d = co_await Dial(peer2.url());
      EXPECT_TRUE(d) << d.error;
      if (!d) co_return;
      // Close sends our code and reports success; it doesn't replace the Read below, which is what
      // meets the peer's echoed close frame.
      EXPECT_FALSE(co_await d.conn->Close(c.code, c.reason));
      Message m;
      // The peer echoes the close, which ends our read.
      EXPECT_EQ(co_await d.conn->Read(m), make_error_code(error::closed));
    });
    // The close is checked from the server's side, so this shows the code and reason as they
    // arrived there and not as the client remembers them.
    auto st = peer2.WaitClosed(5s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->received);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->reason, c.reason);
  }
}

// A raw server that completes the handshake, sends `after` and closes (or stays silent).
class RawServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may dial url()
  // at once: its connection waits in the backlog until the thread accepts it.
  RawServer(std::string after, bool answer_handshake) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The zeroed address asks bind for port 0, meaning any free port. getsockname then overwrites
    // the same struct with the port that was picked.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // `after` and `answer_handshake` are captured by value because the thread outlives the
    // constructor's parameters.
    thread_ = std::thread([this, after, answer_handshake] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached without a client when the destructor shuts the listening socket down.
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // The request may come in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the client closes or fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (answer_handshake) {
        // The header name with its colon and space is 19 characters long, and a key is 16 bytes in
        // base64, always 24 characters. The search is case-sensitive, so it relies on the dialer
        // spelling the name just like this.
        auto k = req.find("Sec-WebSocket-Key: ");
        std::string key = req.substr(k + 19, 24);
        // `after` goes out in the same send as the reply, so the client may get frame bytes
        // together with the headers and must not lose them. MSG_NOSIGNAL turns a vanished client
        // into an error instead of a SIGPIPE that would kill the test program.
        std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + detail::AcceptKey(key) + "\r\n\r\n" + after;
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      } else {
        // Silent: hold the connection until the test ends.
        while (!done_) std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    });
  }
  // The order matters: done_ releases a silent connection, shutdown wakes a thread still blocked
  // in accept, and then the join can return.
  ~RawServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  std::uint16_t port_;
  // Atomic because the test's thread sets it while the server thread polls it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(WebSocketTest, PeerVanishingMidFrameIsAnAbnormalClosure) {
  // A binary frame announcing 100 bytes, of which 10 arrive.
  RawServer raw(std::string("\x82\x64", 2) + "0123456789", true);
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto d = co_await Dial(raw.url());
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    Message m;
    EXPECT_EQ(co_await d.conn->Read(m), make_error_code(error::abnormal_closure));
    auto st = d.conn->peer_close();
    // No close frame came, so received stays false, and the code is one the client fills in itself
    // to tell this ending from a proper close.
    EXPECT_FALSE(st.received);
    EXPECT_EQ(st.code, close_code::kAbnormal);
  });
}

TEST_F(WebSocketTest, HandshakeExceedingItsLimitFails) {
  RawServer silent("", false);
  // The silent server holds the connection until it is destroyed, so without a working limit the
  // dial would hang. The 5s bound is generous against the 300ms limit to allow for a slow machine.
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunOn(io, [&]() -> asio::awaitable<DialResult> {
    DialOptions quick{.handshake_timeout = 300ms};
    co_return co_await Dial(silent.url(), quick);
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(r.ec, make_error_code(error::handshake_timeout)) << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(WebSocketTest, TlsVerifyRefusesSelfSignedUnlessOffOrTrusted) {
  FakeWsPeer peer("/tls", {.tls = true});
  peer.Start();
  // With default options the certificate is verified. The error text must mention it, so that a
  // refusal for some other reason doesn't pass for this one.
  auto refused = DialSync(io.executor(), peer.url());
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;

  // Same peer and same certificate, so the one difference is the switched-off verification. The
  // message sent next shows that the connection works, not just that the handshake passed.
  auto off = DialSync(io.executor(), peer.url(), {.verify_tls = false});
  ASSERT_TRUE(off) << off.error;
  EXPECT_FALSE(off.conn->WriteSync(MessageType::kText, kRawBytes));
  auto got = peer.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, kRawBytes);

  // Here verification stays on and succeeds because the peer's own certificate is given as the
  // trusted root.
  auto trusted = DialSync(io.executor(), peer.url(), {.ca_file = peer.cert()->cert_file.string()});
  EXPECT_TRUE(trusted) << trusted.error;
}

TEST_F(WebSocketTest, UpgradeRefusalsAndPlainReplies) {
  // The origin check belongs to the options passed to Accept, so it plays no part in /noaccept and
  // /json404, which never call it.
  EchoServer srv({.check_origin = SameHostOrigin});
  auto noaccept = DialSync(io.executor(), srv.url("/noaccept"));
  EXPECT_FALSE(noaccept);
  // A handler that returns without accepting or responding yields a plain 200, which the dialer
  // reports as a failed upgrade with its HTTP status.
  EXPECT_EQ(noaccept.http_status, 200u);

  auto json = DialSync(io.executor(), srv.url("/json404"));
  EXPECT_FALSE(json);
  EXPECT_EQ(json.http_status, 404u);
  EXPECT_EQ(json.http_body, R"({"text":"VNC key x not found","code":404})");

  auto evil = DialSync(io.executor(), srv.url("/echo"), {.headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(evil.http_status, 403u);
  // The port is part of the comparison value, so the origin names the very host and port the
  // client connects to.
  std::string same = "http://127.0.0.1:" + std::to_string(srv.port());
  EXPECT_TRUE(DialSync(io.executor(), srv.url("/echo"), {.headers = {{"Origin", same}}}));
  EXPECT_TRUE(DialSync(io.executor(), srv.url("/echo")));  // no Origin header passes
}

TEST_F(WebSocketTest, ReplyDecorationAndRequestHeaders) {
  FakeWsPeer::Options po;
  // The hook gets the server's upgrade reply before it is sent, so headers set here must show up
  // next to the handshake's own.
  po.accept.decorate = [](Response& r) {
    r.set("Sec-Websocket-Version", "13");
    r.set("X-Extra", "yes");
  };
  FakeWsPeer peer("/d", po);
  peer.Start();
  // A hand-made handshake to read the reply headers.
  asio::io_context ctx;
  http::request<http::empty_body> req{http::verb::get, "/d?node_key=abc", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::upgrade, "websocket");
  // Connection is a list of tokens. The upgrade token comes second here, so a server comparing the
  // whole value with "Upgrade" would refuse this request.
  req.set(http::field::connection, "keep-alive, Upgrade");
  // This is the sample key of RFC 6455, so the accept value expected below is known independently
  // of our own AcceptKey.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::authorization, "Bearer t0k");
  // The calls on this socket are synchronous, so its io_context never has to be run.
  tcp::socket s2(ctx);
  s2.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
  http::write(s2, req);
  http::response_parser<http::empty_body> p;
  // Tells the parser to expect no body, so it is finished after the headers; what follows a 101 is
  // websocket traffic.
  p.skip(true);
  beast::flat_buffer buf2;
  http::read_header(s2, buf2, p);
  const auto& r = p.get();
  EXPECT_EQ(r.result_int(), 101u);
  EXPECT_EQ(r["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r["Sec-Websocket-Version"], "13");
  EXPECT_EQ(r["X-Extra"], "yes");
  auto last = peer.last_request();
  EXPECT_EQ(last.Header("Authorization"), "Bearer t0k");
  EXPECT_EQ(last.target, "/d?node_key=abc");

  // Our dialer sends extra headers too.
  auto d = DialSync(io.executor(), peer.url() + "?cid=x", {.headers = {{"Authorization", "Bearer dial"}}});
  ASSERT_TRUE(d) << d.error;
  // The hand-made connection was the first, so waiting for two makes sure last_request() is about
  // the dialer's request.
  EXPECT_TRUE(peer.WaitConnections(2, 5s));
  EXPECT_EQ(peer.last_request().Header("Authorization"), "Bearer dial");
  EXPECT_EQ(peer.last_request().target, "/d?cid=x");
}

TEST_F(WebSocketTest, RawUnmaskedClientFrameIsRefusedWith1002) {
  FakeWsPeer peer("/m");
  peer.Start();
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
  std::string hs = "GET /m HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // 0x81 is a final text frame and 0x02 a length of 2 with the mask bit clear, which a client must
  // not send. The explicit length 4 covers the two header bytes and "hi".
  asio::write(s, asio::buffer(hs + std::string("\x81\x02hi", 4)));
  std::string got;
  boost::system::error_code ec;
  char buf[512];
  // Reads until an error, normally end of file, so the test also depends on the server dropping
  // the connection after its close frame.
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string frame = got.substr(body + 4);
  // Two header bytes plus the two-byte code are the least a close frame with a code can have; this
  // guards the indexing below.
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88u);  // close
  // The code is sent high byte first: 0x03 and 0xEA give 3 * 256 + 234 = 1002.
  EXPECT_EQ((static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]), 1002);
}

TEST_F(WebSocketTest, UpgradesAndEchoesOverAUnixSocketListener) {
  char dir[] = "/tmp/orvek-ws-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/dispatch.sock";
  Router router;
  router.SetRequestLogger({});
  std::string remote_seen;
  router.HandleWebSocket("/ws/echo", [&](WsUpgrade& up) -> asio::awaitable<void> {
    remote_seen = up.context().remote;
    auto c = co_await up.Accept();
    if (!c) co_return;
    Message m;
    while (!co_await c->Read(m)) co_await c->Write(m.type, m.payload);
  });
  {
    // The inner scope destroys the server before the check that the socket file is gone. The
    // router is declared outside it and so outlives the server.
    Server server(router);
    ASSERT_TRUE(server.Listen(ListenSpec::Unix(path)).ok());
    server.Start();
    asio::io_context ctx;
    asio::local::stream_protocol::socket s(ctx);
    s.connect(asio::local::stream_protocol::endpoint(path));
    std::string hs = "GET /ws/echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The handshake and a first masked text frame in one write: the server must keep the
    // bytes that arrived behind the request.
    FrameHeader h;
    // fin is left at its default. The test relies on that being true: an unfinished message would
    // never be echoed, and the read loop would wait for good.
    h.opcode = Opcode::kText;
    h.masked = true;
    h.mask_key = 0x11223344;
    h.payload_len = kRawBytes.size();
    std::uint8_t hdr[kMaxFrameHeader];
    std::size_t hl = EncodeFrameHeader(h, hdr);
    // ApplyMask works in place, so it gets a copy; kRawBytes itself is still needed for the
    // comparison.
    std::string payload = kRawBytes;
    ApplyMask(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size(), h.mask_key);
    asio::write(s, asio::buffer(hs + std::string(reinterpret_cast<char*>(hdr), hl) + payload));
    std::string got;
    char buf[512];
    // Waits for the headers plus 13 bytes: a two-byte frame header, as server frames are unmasked
    // and this one is short, and the 11 bytes of payload. read_some throws on an error, so a
    // closed connection can't make this loop forever.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 2 + kRawBytes.size()) {
      got.append(buf, s.read_some(asio::buffer(buf)));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    std::string frame = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81u);
    EXPECT_EQ(frame.substr(2), kRawBytes);
    // A client that connects over the unix socket has no address and is reported as "@".
    EXPECT_EQ(remote_seen, "@");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketTest, MessageSizeLimitClosesWith1009) {
  EchoServer srv({.connection = {.max_message_size = 1024}});
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto d = co_await Dial(srv.url("/echo"));
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    Message m;
    EXPECT_FALSE(co_await d.conn->Write(MessageType::kBinary, std::string(1024, 'a')));
    EXPECT_FALSE(co_await d.conn->Read(m));
    // One byte over the limit. The write itself still succeeds, because the limit is the server's
    // and shows up at the client as a close on the next Read.
    EXPECT_FALSE(co_await d.conn->Write(MessageType::kBinary, std::string(1025, 'a')));
    EXPECT_EQ(co_await d.conn->Read(m), make_error_code(error::closed));
    EXPECT_EQ(d.conn->peer_close().code, close_code::kTooBig);
  });
}

// A server connection that gives its receive buffer back while idle still carries a large
// message whole (the buffer grows for it), holds no buffer once it waits again, and keeps
// working after that; without the option the buffer stays.
TEST_F(WebSocketTest, IdleConnectionGivesItsReceiveBufferBack) {
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "release_idle_buffer" : "default");
    Router router;
    router.SetRequestLogger({});
    std::mutex mu;
    // A second reference to the server's connection, so the test can ask for its buffer size from
    // outside the handler. It is shared between threads and guarded by mu.
    ConnectionPtr server_side;
    router.HandleWebSocket("/idle", [&](WsUpgrade& up) -> asio::awaitable<void> {
      AcceptOptions o;
      o.connection.release_idle_buffer = release;
      auto c = co_await up.Accept(o);
      if (!c) co_return;
      {
        std::lock_guard lk(mu);
        server_side = c;
      }
      Message m;
      while (!co_await c->Read(m)) {
        if (co_await c->Write(m.type, m.payload)) break;
      }
    });
    Server server(router, ServerOptions{.threads = 2});
    auto r = server.Listen(ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    server.Start();
    auto d = DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(r.port) + "/idle");
    ASSERT_TRUE(d.conn) << d.error;
    // The bytes the server's connection holds once it has waited a while (bounded).
    auto held_when_waiting = [&] {
      std::size_t held = 0;
      for (int i = 0; i < 200; ++i) {
        {
          std::lock_guard lk(mu);
          // Before the handler has stored its connection this counts as 1, not 0, so a missing
          // connection isn't taken for a released buffer.
          held = server_side ? server_side->receive_buffer_bytes() : 1;
        }
        if (held == 0) break;
        // The lock is dropped before sleeping so the handler can take it. 200 rounds of 10ms bound
        // the wait at about two seconds.
        std::this_thread::sleep_for(10ms);
      }
      return held;
    };
    const std::string big(300 * 1024, 'b');
    // Large, small, large: the second large message shows that the buffer can grow again after it
    // was given back.
    for (const std::string& payload : {big, std::string("small"), big}) {
      ASSERT_FALSE(d.conn->WriteSync(MessageType::kBinary, payload));
      Message m;
      ASSERT_FALSE(d.conn->ReadSync(m));
      EXPECT_EQ(m.payload, payload);
      if (release) {
        // Polled and not checked once, because the echo can reach the client before the server is
        // back in Read, where it waits without a buffer.
        EXPECT_EQ(held_when_waiting(), 0u);
      } else {
        std::lock_guard lk(mu);
        // server_side is set by now: the echo just read was written by the handler after it had
        // stored the connection.
        EXPECT_GE(server_side->receive_buffer_bytes(), 64u * 1024);
      }
    }
    d.conn->CloseSync(close_code::kNormal, "");
    server.Stop();
    std::lock_guard lk(mu);
    server_side.reset();  // before the server's context goes
  }
}

TEST_F(WebSocketTest, WriteDeadlineEndsAStuckWrite) {
  EchoServer srv;
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto d = co_await Dial(srv.url("/mute"));
    EXPECT_TRUE(d) << d.error;
    if (!d) co_return;
    std::string chunk(1 << 20, 'w');
    boost::system::error_code ec;
    auto t0 = std::chrono::steady_clock::now();
    // The first writes end up in the socket buffers and succeed. Once these are full a write makes
    // no progress and hits its 200ms deadline, long before the 256 MiB that the loop could send.
    for (int i = 0; i < 256 && !ec; ++i) ec = co_await d.conn->Write(MessageType::kBinary, chunk, 200ms);
    EXPECT_EQ(ec, make_error_code(error::write_timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    // A write cut off by its deadline may have left half a frame on the wire, and nothing sent
    // after that could be parsed, so the connection must not stay open.
    EXPECT_FALSE(d.conn->is_open());
  });
}

TEST_F(WebSocketTest, ConcurrentWritersKeepFramesWhole) {
  EchoServer srv;
  auto d = DialSync(io.executor(), srv.url("/echo"));
  ASSERT_TRUE(d) << d.error;
  constexpr int kEach = 300;
  // The coroutine reaches its captures through this lambda object, so `writer` has to outlive both
  // runs; the get() calls at the end see to that.
  auto writer = [&](char tag) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      // Tag, index and a varying filler make each message predictable. i = 0 gives 1 + 1 + 100 =
      // 102 bytes, i = 1 gives 139, so both the 7-bit and the 16-bit length forms are used.
      std::string p = std::string(1, tag) + std::to_string(i) + std::string(static_cast<std::size_t>(100 + (i * 37) % 5000), tag);
      co_await d.conn->Write(MessageType::kBinary, p);
      if (i % 50 == 0) co_await d.conn->Ping("hb");
    }
  };
  // Writers on other executors than the connection's: the connection serialises them.
  IoThread other(2);
  auto fa = asio::co_spawn(other.executor(), writer('A'), asio::use_future);
  auto fb = asio::co_spawn(other.executor(), writer('B'), asio::use_future);
  // The two writers may interleave in any way, but each awaits its write before the next one, so
  // the indexes per tag must arrive without gaps: next[0] counts for A, next[1] for B.
  int next[2] = {0, 0};
  Message m;
  // Reading goes on while the writers run; otherwise the echoes would fill the buffers and stall
  // the server, and then the writers.
  for (int n = 0; n < 2 * kEach; ++n) {
    ASSERT_FALSE(d.conn->ReadSync(m));
    char tag = m.payload[0];
    ASSERT_TRUE(tag == 'A' || tag == 'B');
    int& want = next[tag - 'A'];
    std::string expect = std::string(1, tag) + std::to_string(want) +
                         std::string(static_cast<std::size_t>(100 + (want * 37) % 5000), tag);
    ASSERT_EQ(m.payload, expect);
    ++want;
  }
  // Waits for the writers before the connection and the lambda they refer to go away, and rethrows
  // anything they threw.
  fa.get();
  fb.get();
}

// An HTTP CONNECT proxy that records what it was asked for.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned from the constructor body, when the mutex and the list declared after the acceptor
    // already exist.
    asio::co_spawn(io_.executor(), Serve(), asio::detached);
  }
  ~ConnectProxy() {
    // The close is posted to the acceptor's executor because Serve uses the acceptor there, and an
    // acceptor must not be used from two threads at once.
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    io_.Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket c = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor makes the pending accept fail, which ends the loop.
      if (ec) co_return;
      asio::co_spawn(io_.executor(), Tunnel(std::move(c)), asio::detached);
    }
  }
  using SocketPtr = std::shared_ptr<tcp::socket>;
  // Copies one direction until an error or end of file. Both sockets are shared with the Pipe of
  // the other direction, and whichever ends last frees them.
  asio::awaitable<void> Pipe(SocketPtr from, SocketPtr to) {
    char buf[8192];
    boost::system::error_code ec;
    for (;;) {
      auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Closing both sockets makes the other direction's pending read fail, so neither Pipe is left
    // waiting. ec takes the result so that close doesn't throw.
    to->close(ec);
    from->close(ec);
  }
  asio::awaitable<void> Tunnel(tcp::socket sock) {
    auto c = std::make_shared<tcp::socket>(std::move(sock));
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> p;
    boost::system::error_code ec;
    co_await http::async_read_header(*c, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || p.get().method() != http::verb::connect) co_return;
    std::string target(p.get().target());
    {
      std::lock_guard lk(mu_);
      // Noted before the connection to the target is tried, so even a failed attempt shows up in
      // targets().
      targets_.push_back(target);
    }
    auto colon = target.rfind(':');
    auto up = std::make_shared<tcp::socket>(io_.executor());
    tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    co_await up->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*c, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    // The two directions have to run at the same time: one is spawned by itself, the other runs in
    // this coroutine.
    asio::co_spawn(io_.executor(), Pipe(up, c), asio::detached);
    co_await Pipe(c, up);
  }
  // Declared first because the acceptor is built from its context. With a single thread the two
  // Pipes never touch a socket at the same moment; the mutex is there for the test's thread, which
  // reads targets_.
  IoThread io_{1};
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST_F(WebSocketTest, ConnectProxyFromTheEnvironmentOnlyWhenAsked) {
  EchoServer srv;
  ConnectProxy proxy;
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Returns void, as the ASSERT macros require. A failure inside leaves the lambda but not the
  // test.
  auto echo_once = [&](DialResult& d) {
    ASSERT_TRUE(d.conn) << d.ec.message() << ": " << d.error;
    ASSERT_FALSE(d.conn->WriteSync(MessageType::kText, kRawBytes));
    Message m;
    ASSERT_FALSE(d.conn->ReadSync(m));
    EXPECT_EQ(m.payload, kRawBytes);
  };
  auto direct = DialSync(io.executor(), srv.url("/echo"));
  echo_once(direct);
  // http_proxy is set, yet the dial didn't go through the proxy: the variable counts only for
  // callers that ask for it.
  EXPECT_TRUE(proxy.targets().empty());

  auto via = DialSync(io.executor(), srv.url("/echo"), {.handshake_timeout = 10s, .proxy_from_environment = true});
  echo_once(via);
  // One entry, with the server's own host and port, shows that the dial went through the proxy and
  // asked it for the right target.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(srv.port())});

  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  // The server's host is in the no_proxy list, which wins over http_proxy; an empty result means a
  // direct connection.
  EXPECT_EQ(ProxyFromEnvironment(srv.url("/echo")), "");
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");
  EXPECT_EQ(ProxyFromEnvironment(srv.url("/echo")), "");
}

}  // namespace
}  // namespace pkg::net::ws
