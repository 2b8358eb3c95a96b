#pragma once
// Websocket connections (RFC 6455) on Asio coroutines: server upgrade from a router route and
// client dial for ws:// and wss://.
//
// Every method may be called from any thread or executor; the connection serialises its work
// on its own strand. One task reads (Read); any number of tasks may write: each frame goes out
// whole, so a heartbeat's pings can be written beside a data writer.
//
// Reading a message:
//   ws::Message m;
//   for (;;) {
//     auto ec = co_await conn->Read(m);
//     if (ec) {  // ws::error::closed (peer's close frame), ws::error::abnormal_closure (the
//                // peer vanished without one), or a transport error
//       auto cs = conn->peer_close();  // code and reason when a close frame arrived, else 1006
//       break;
//     }
//     Use(m.type, m.payload);  // the payload view is valid until the next Read
//   }
//
// GCC 12 mishandles an aggregate built inside a co_await expression (braced or designated
// initialisers, or an aggregate default argument): it is copied bytewise into the coroutine
// frame, which corrupts any short std::string in it. Build DialOptions / AcceptOptions in a
// named variable first:
//   ws::DialOptions o{.handshake_timeout = 45s};   // not: co_await Dial(url, {.handshake_...})
//   auto r = co_await ws::Dial(url, o);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/net/request.h"
#include "pkg/net/ws_frame.h"

namespace pkg::net::ws {

// Errors of this layer (category "websocket").
enum class error {
  closed = 1,             // the peer sent a close frame (see peer_close())
  abnormal_closure,       // the connection ended without a close frame (code 1006)
  protocol_error,         // the peer broke the framing rules; a 1002 close was sent
  message_too_big,        // a message exceeded max_message_size; a 1009 close was sent
  write_timeout,          // a write missed its deadline; the connection is closed
  handshake_timeout,      // the opening handshake exceeded its limit
  bad_handshake,          // the peer's handshake reply or request is not a valid upgrade
  origin_refused,         // the Origin check refused the request (403 sent)
  already_closed,         // the connection was closed before this call
};
const boost::system::error_category& error_category();
boost::system::error_code make_error_code(error e);

struct Message {
  MessageType type = MessageType::kBinary;
  // Points into the connection's receive buffer; valid until the next Read on this connection.
  std::string_view payload;
};

struct CloseStatus {
  bool received = false;  // a close frame arrived from the peer
  std::uint16_t code = 0;  // its code; kNoStatus for a close without code; kAbnormal when lost
  std::string reason;
};

// The message cap of the daemons' websockets that peers feed: a peer may not make the daemon
// buffer more than the HTTP server takes as one request body. A larger message is refused
// with a 1009 close as soon as its frame header announces it.
inline constexpr std::size_t kDaemonMaxMessage = 64 * 1024 * 1024;

struct Options {
  // Largest message accepted (joined fragments); 0 means no limit. Peer-fed sockets of the
  // daemons and programs use kDaemonMaxMessage.
  std::size_t max_message_size = 0;
  // Deadline of each write when the call gives none; zero: no deadline.
  std::chrono::milliseconds write_timeout{0};
  // Answer pings with pongs carrying the same payload (always on in practice).
  bool auto_pong = true;
  // Deliver ping and pong frames to Read as messages (they are still answered).
  bool deliver_control = false;
  // After we send a close frame, how long to wait for the peer's close before dropping TCP.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Free space asked of the receive buffer before each read; several frames can then arrive
  // with one system call.
  std::size_t read_buffer = 64 * 1024;
  // For servers that hold many mostly idle connections (plain sockets; TLS keeps its buffer):
  // the receive buffer is given back whenever nothing is buffered and the socket has nothing
  // to read, and the connection then waits for data holding none. Reads start at 4 KiB and
  // double while they fill the space, up to read_buffer.
  bool release_idle_buffer = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Reads the next data message (text or binary, joined from its fragments). Pings are
  // answered automatically. Only one Read may be outstanding.
  virtual boost::asio::awaitable<boost::system::error_code> Read(Message& out) = 0;

  // Writes one whole message. `timeout` overrides Options::write_timeout (zero: none).
  // A missed deadline closes the connection (a frame may be half written).
  virtual boost::asio::awaitable<boost::system::error_code> Write(
      MessageType type, std::string_view payload,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Writes one frame as given: for fragmented messages (first frame kText/kBinary with
  // fin=false, then kContinuation frames) and for tests.
  virtual boost::asio::awaitable<boost::system::error_code> WriteFrame(
      Opcode op, bool fin, std::string_view payload,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Ping(
      std::string_view payload, std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Pong(
      std::string_view payload, std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // Sends a close frame with code and reason. The connection is dropped when the peer's close
  // arrives (seen by a pending Read) or after Options::close_timeout.
  virtual boost::asio::awaitable<boost::system::error_code> Close(
      std::uint16_t code, std::string_view reason,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Drops the network connection at once, without a close handshake. Safe from any thread;
  // pending reads and writes fail.
  virtual void CloseNow() = 0;

  // The peer's close frame once one arrived, else code 1006 after an abnormal end.
  virtual CloseStatus peer_close() const = 0;
  virtual bool is_open() const = 0;
  // Peer address text ("127.0.0.1:5555", "@" for a unix peer).
  virtual const std::string& remote() const = 0;
  virtual boost::asio::any_io_executor get_executor() const = 0;
  // Bytes of receive buffer the connection holds (for tests and diagnostics).
  virtual std::size_t receive_buffer_bytes() const = 0;

  // Blocking forms for plain threads (never call them from inside the connection's executor).
  boost::system::error_code ReadSync(Message& out);
  boost::system::error_code WriteSync(MessageType type, std::string_view payload,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  boost::system::error_code PingSync(std::string_view payload,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  boost::system::error_code CloseSync(std::uint16_t code, std::string_view reason);
};
using ConnectionPtr = std::shared_ptr<Connection>;

// ----- server side -----

struct AcceptOptions {
  Options connection;
  // Origin check. Default: every origin is accepted.
  std::function<bool(const Request&)> check_origin;
  // Extra headers on the 101 reply.
  std::function<void(Response&)> decorate;
};
// The standard origin rule: no Origin header passes; otherwise its host must equal the
// request's Host header (case-insensitive).
bool SameHostOrigin(const Request& req);

// A GET request on a websocket route, before the upgrade. The route handler either accepts
// it, answers it with a plain response, or returns (empty 200 reply).
class WsUpgrade {
 public:
  virtual ~WsUpgrade() = default;
  virtual const RequestContext& context() const = 0;
  const Request& request() const { return context().request; }

  // Checks the request (method, Upgrade/Connection headers, version 13, key, origin) and
  // answers 101. On failure the client has already received an error reply (400, 403 or 426)
  // and nullptr is returned with `ec` set.
  virtual boost::asio::awaitable<ConnectionPtr> Accept(const AcceptOptions& opts,
                                                       boost::system::error_code& ec) = 0;
  boost::asio::awaitable<ConnectionPtr> Accept(const AcceptOptions& opts);
  boost::asio::awaitable<ConnectionPtr> Accept();  // default options
  // Answers with a plain HTTP response instead of upgrading.
  virtual boost::asio::awaitable<void> Respond(Response res) = 0;
  virtual bool answered() const = 0;
};

// ----- client side -----

struct DialOptions {
  Options connection;
  // Limit of the whole opening: name lookup, TCP connect, proxy CONNECT, TLS and the upgrade.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // wss: check the certificate chain and the host name. Off accepts any certificate.
  bool verify_tls = true;
  // wss: extra trust anchors (PEM file) besides the system's roots.
  std::string ca_file;
  // Extra request headers, e.g. {"Authorization", "Bearer ..."}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Use an HTTP proxy from the environment (https_proxy / HTTPS_PROXY for wss, http_proxy /
  // HTTP_PROXY for ws, no_proxy / NO_PROXY exceptions) through CONNECT.
  bool proxy_from_environment = false;
  // An explicit proxy ("http://host:port"); wins over the environment.
  std::string proxy;
};

struct DialResult {
  ConnectionPtr conn;  // null on failure
  boost::system::error_code ec;
  std::string error;  // readable: "dial tcp 127.0.0.1:1: connect: Connection refused"
  unsigned http_status = 0;  // the non-101 status the server answered, if it did
  std::string http_body;     // its body (cut to 4 KiB)
  explicit operator bool() const { return conn != nullptr; }
};

// Opens a websocket to `url` (ws://host:port/path?query or wss://...). The connection runs on
// a strand of `ex`.
boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor ex, std::string url, DialOptions opts);
boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor ex, std::string url);
// Dial from inside a coroutine on the current executor.
boost::asio::awaitable<DialResult> Dial(std::string url, DialOptions opts);
boost::asio::awaitable<DialResult> Dial(std::string url);

// Blocking dial for plain threads; `ex` must be run by another thread (see IoThread).
DialResult DialSync(boost::asio::any_io_executor ex, std::string url, DialOptions opts = {});

// Proxy URL to use for `url` from the environment, or empty for none (honours no_proxy).
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace pkg::net::ws

namespace boost::system {
template <>
struct is_error_code_enum<pkg::net::ws::error> : std::true_type {};
}  // namespace boost::system
