// Replies written piece by piece while the handler runs, against a Beast client over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "pkg/net/http_server.h"
#include "pkg/net/response_stream.h"
#include "pkg/net/router.h"

namespace pkg::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The pieces the streaming route writes: small ones that are gathered, one larger than a chunk,
// and an empty one, in an order that makes each way of sending them meet the others.
std::vector<std::string> StreamPieces() {
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) out.push_back("{\"piece\":" + std::to_string(i) + "},");
  out.push_back(std::string(3 * ResponseStream::kChunkBytes + 17, 'x'));
  out.push_back("");
  for (int i = 0; i < 5000; ++i) out.push_back(std::string(1 + i % 40, static_cast<char>('a' + i % 26)));
  return out;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

class StreamedReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.SetRequestLogger({});
    // Streamed where the connection allows it, else the same body whole.
    router_.HandleAsync(http::verb::get, "/pieces", [this](const RequestContext& c, Response& res) -> asio::awaitable<void> {
      const auto pieces = StreamPieces();
      if (c.stream == nullptr) {
        res.set("X-Streamed", "no");
        res.body() = Joined(pieces);
        co_return;
      }
      Response head{http::status::created, 11};
      head.set("X-Streamed", "yes");
      head.set(http::field::content_length, "5");  // dropped: the body is chunked
      co_await c.stream->Begin(std::move(head));
      for (const auto& p : pieces) co_await c.stream->Write(p);
      co_await c.stream->End();
      streamed_bytes_ = c.stream->bytes();
    });
    // The pieces under a length named before the first: `?short` names one byte more than it
    // writes, `?long` one byte less.
    router_.HandleAsync(http::verb::get, "/sized", [](const RequestContext& c, Response&) -> asio::awaitable<void> {
      const auto pieces = StreamPieces();
      std::size_t length = Joined(pieces).size();
      if (c.Query("short")) ++length;
      if (c.Query("long")) --length;
      Response head{http::status::ok, 11};
      head.set(http::field::content_type, "application/json");
      co_await c.stream->BeginSized(std::move(head), length);
      for (const auto& p : pieces) co_await c.stream->Write(p);
      co_await c.stream->End();
    });
    // Fails half way through its body.
    router_.HandleAsync(http::verb::get, "/cut", [](const RequestContext& c, Response&) -> asio::awaitable<void> {
      co_await c.stream->Begin(Response{http::status::ok, 11});
      co_await c.stream->Write(std::string(2 * ResponseStream::kChunkBytes, 'c'));
      throw std::runtime_error("source failed");
    });
    // Writes `total` bytes in chunk-sized pieces and records how far it got; stops at the
    // first failed write.
    router_.HandleAsync(http::verb::get, "/flood", [this](const RequestContext& c, Response&) -> asio::awaitable<void> {
      static const std::string piece(ResponseStream::kChunkBytes, 'f');
      co_await c.stream->Begin(Response{http::status::ok, 11});
      try {
        while (written_.load() < kFloodBytes) {
          co_await c.stream->Write(piece);
          written_ += piece.size();
        }
        co_await c.stream->End();
      } catch (const boost::system::system_error&) {
        write_failed_.store(true);
      }
    });
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  void Listen(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(router_, opts);
    auto r = server_->Listen(ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    server_->Start();
  }
  void Connect(tcp::socket& sock) { sock.connect({asio::ip::make_address("127.0.0.1"), port_}); }
  static void Send(tcp::socket& sock, const std::string& target, unsigned version = 11,
                   http::verb method = http::verb::get) {
    http::request<http::empty_body> req{method, target, version};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
  }
  // Waits, bounded, until the flood handler stops making progress.
  std::size_t SettledFlood() {
    std::size_t last = written_.load();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = written_.load();
      if (now == last && now > 0) return now;
      last = now;
    }
    return last;
  }

  static constexpr std::size_t kFloodBytes = 256u * 1024 * 1024;
  Router router_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> write_failed_{false};
  std::atomic<std::size_t> streamed_bytes_{0};
};

TEST_F(StreamedReplyTest, ChunkedBodyEqualsTheWholeOneAndTheConnectionIsReused) {
  Listen();
  asio::io_context io;
  tcp::socket sock(io);
  Connect(sock);
  const std::string expected = Joined(StreamPieces());
  beast::flat_buffer buf;
  // Twice on one connection: the end of a streamed body leaves it ready for the next request.
  for (int round = 0; round < 2; ++round) {
    Send(sock, "/pieces");
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser);
    const auto& res = parser.get();
    EXPECT_EQ(res.result(), http::status::created) << round;
    EXPECT_EQ(res["X-Streamed"], "yes") << round;
    EXPECT_TRUE(res.chunked()) << round;
    EXPECT_EQ(res.count(http::field::content_length), 0u) << round;
    EXPECT_TRUE(res.keep_alive()) << round;
    EXPECT_EQ(res.body(), expected) << round;
  }
  EXPECT_EQ(streamed_bytes_.load(), expected.size());

  // HTTP/1.0 and HEAD are offered no stream: the handler's whole reply, with its length.
  struct Case {
    unsigned version;
    http::verb method;
  };
  for (const Case c : {Case{10, http::verb::get}, Case{11, http::verb::head}}) {
    tcp::socket other(io);
    Connect(other);
    Send(other, "/pieces", c.version, c.method);
    beast::flat_buffer b;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (c.method == http::verb::head) parser.skip(true);
    http::read(other, b, parser);
    const auto& res = parser.get();
    EXPECT_EQ(res["X-Streamed"], "no") << c.version;
    EXPECT_FALSE(res.chunked()) << c.version;
    EXPECT_EQ(res[http::field::content_length], std::to_string(expected.size())) << c.version;
    if (c.method == http::verb::get) { EXPECT_EQ(res.body(), expected) << c.version; }
  }
}

// A body whose length is known goes out unchunked under that length, and the connection serves
// the next request; a body that misses its length is cut, never taken as whole.
TEST_F(StreamedReplyTest, ASizedBodyGoesOutUnderItsLengthOrIsCut) {
  Listen();
  asio::io_context io;
  const std::string expected = Joined(StreamPieces());
  tcp::socket sock(io);
  Connect(sock);
  beast::flat_buffer buf;
  for (int round = 0; round < 2; ++round) {
    Send(sock, "/sized");
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser);
    const auto& res = parser.get();
    EXPECT_FALSE(res.chunked()) << round;
    EXPECT_EQ(res[http::field::content_length], std::to_string(expected.size())) << round;
    EXPECT_EQ(res[http::field::content_type], "application/json") << round;
    EXPECT_TRUE(res.keep_alive()) << round;
    EXPECT_EQ(res.body(), expected) << round;
  }
  for (const char* target : {"/sized?short=1", "/sized?long=1"}) {
    tcp::socket other(io);
    Connect(other);
    Send(other, target);
    beast::flat_buffer b;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(other, b, parser, ec);
    if (!ec) {
      // Under a length one byte short, the reply read is short of the body: what follows it
      // must be nothing (the connection closed), not a next reply's start.
      EXPECT_NE(parser.get().body(), expected) << target;
      char extra = 0;
      other.read_some(asio::buffer(&extra, 1), ec);
    }
    EXPECT_TRUE(ec == http::error::partial_message || ec == asio::error::eof) << target << ": " << ec.message();
  }
}

TEST_F(StreamedReplyTest, AFailureAfterTheFirstPieceCutsTheReplyShort) {
  Listen();
  asio::io_context io;
  tcp::socket sock(io);
  Connect(sock);
  Send(sock, "/cut");
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(sock, buf, parser, ec);
  // The status line went out as 200; the body never ends, and the connection is closed.
  EXPECT_EQ(parser.get().result(), http::status::ok);
  EXPECT_TRUE(ec == http::error::partial_message || ec == asio::error::eof) << ec.message();
  EXPECT_FALSE(parser.is_done());
  // The server goes on serving.
  tcp::socket next(io);
  Connect(next);
  Send(next, "/pieces");
  http::response_parser<http::string_body> ok;
  ok.body_limit(64 * 1024 * 1024);
  beast::flat_buffer b2;
  http::read(next, b2, ok);
  EXPECT_EQ(ok.get().body(), Joined(StreamPieces()));
}

// A client that does not read holds the writer back: what the handler has written stays near
// what the connection buffers, far below the body; once the client reads, all of it arrives.
TEST_F(StreamedReplyTest, AClientThatDoesNotReadHoldsTheWriterBack) {
  Listen();
  asio::io_context io;
  tcp::socket sock(io, tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  Connect(sock);
  Send(sock, "/flood");
  const std::size_t held = SettledFlood();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, kFloodBytes / 8) << "the writer ran ahead of the client";
  // Read it all, counting; the body is the whole flood.
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(sock, buf, parser);
  std::size_t received = 0;
  std::vector<char> chunk(1 << 20);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec && ec != http::error::need_buffer) FAIL() << ec.message();
    received += chunk.size() - parser.get().body().size;
  }
  EXPECT_EQ(received, kFloodBytes);
  EXPECT_FALSE(write_failed_.load());
}

TEST_F(StreamedReplyTest, AStalledClientMeetsTheWriteTimeout) {
  Listen({.write_timeout = 300ms});
  asio::io_context io;
  tcp::socket sock(io, tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  Connect(sock);
  Send(sock, "/flood");
  for (int i = 0; i < 100 && !write_failed_.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(write_failed_.load()) << "the handler's write never failed";
  EXPECT_LT(written_.load(), kFloodBytes);
}

}  // namespace
}  // namespace pkg::net
