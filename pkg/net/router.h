#pragma once
// Path-template router of the daemons' HTTP APIs.
//
//   pkg::net::Router r;
//   r.Handle(http::verb::get, "/api/links/{linkID}", [](const RequestContext& c, Response& res) {
//     res.result(http::status::ok);
//     res.body() = LookUp(c.params.Get("linkID"));
//   });
//   r.HandleWebSocket("/ws/dispatch/frontend/console",
//                     [](WsUpgrade& up) -> asio::awaitable<void> {
//                       auto ws = co_await up.Accept({});
//                       if (!ws) co_return;  // the client has had its error reply
//                       ...
//                     });
//
// Templates are literal segments and `{name}` segments (one whole segment each). A literal
// segment beats a parameter at the same depth. A path that matches no template is answered 404
// "404 page not found"; a path that matches with another method only is answered 405 with an
// Allow header. Handlers run on the server's thread pool and may run concurrently, or on the
// server's handler executor when it has one (ServerOptions::handler_executor).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/net/request.h"

namespace pkg::net {

namespace ws {
class WsUpgrade;
}

// Fills `res` (status, body, headers). The server sets Content-Length, keep-alive and the
// HTTP version. A thrown exception answers 500 and is logged at error severity.
using Handler = std::function<void(const RequestContext&, Response&)>;
// A handler that waits for other I/O (outbound HTTP, websockets) without holding a thread.
using AsyncHandler = std::function<boost::asio::awaitable<void>(const RequestContext&, Response&)>;
// Receives a GET that may be upgraded to a websocket; see ws::WsUpgrade in pkg/net/websocket.h.
// When it returns without accepting or answering, the client receives an empty 200 reply.
using WsHandler = std::function<boost::asio::awaitable<void>(ws::WsUpgrade&)>;
// Runs before every route's handler; return false to answer with `res` as it stands.
using Filter = std::function<bool(const RequestContext&, Response&)>;
// Looks at a request before its body is read (see Route::BeforeBody); co_return false to answer
// with `res` as it stands.
using HeadCheck = std::function<boost::asio::awaitable<bool>(const RequestContext&, Response&)>;

// One finished request, as the request log sees it.
struct RequestLogRecord {
  std::string_view method;
  std::string_view target;  // path and query as sent
  std::string_view host;    // Host header
  unsigned version = 11;    // 10 or 11
  std::string_view remote;
  unsigned status = 0;
  std::size_t bytes = 0;  // body bytes written
  std::chrono::nanoseconds duration{0};
  bool upgraded = false;  // a websocket upgrade; status is 101
};
using RequestLogger = std::function<void(const RequestLogRecord&)>;

// The request's part of its log record (method, target, host, version, peer); it points into
// `head`, which must outlive the record.
RequestLogRecord RequestLogRecordOf(const http::request_header<>& head, std::string_view remote);

// `"GET http://host/api/links HTTP/1.1" from 127.0.0.1:5555 - 200 12B in 1.234ms`, with ANSI
// colours on method and status when `color` is set.
std::string FormatRequestLog(const RequestLogRecord& r, bool color);

class Route {
 public:
  // This route is never written to the request log.
  Route& NoLog();
  // This route is written to the request log only when `pred` says so (evaluated per request).
  Route& LogIf(std::function<bool(const RequestContext&)> pred);
  // Also match the path with a trailing slash added or removed ("/api/links" and "/api/links/").
  Route& TrailingSlashTwin(bool on = true);
  // Cut the request body to at most `bytes` before the handler sees it.
  Route& MaxBody(std::size_t bytes);
  // Refuse a request whose body is larger than `bytes` with 413, before the body is read (the
  // server's own cap still applies when it is lower). `refusal`, when given, writes that 413
  // reply instead of the plain text one; it sees the request without its body. The connection
  // closes after it either way.
  Route& BodyLimit(std::size_t bytes, Handler refusal = {});
  // Run `check` once the headers are in and before the body is read or "100 Continue" is sent,
  // so that a caller who may not use the route never gets to send it a body. It sees the request
  // without its body. When it refuses, its reply goes out and the connection closes, the body
  // unread. A body that arrived with the headers is complete already: the check is skipped then,
  // and the handler must make its own checks either way.
  Route& BeforeBody(HeadCheck check);
  // Offer the handler a ResponseStream for HTTP/1.0 requests too (other than HEAD): the body
  // goes out as it is written and the connection's close ends it. A reply cut short then looks
  // whole unless the handler put a Content-Length in the head (which is kept for HTTP/1.0).
  Route& CloseDelimitedStream(bool on = true);

  struct Impl;  // internal: the route's description, read by the server

 private:
  friend class Router;
  explicit Route(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Route Handle(http::verb method, std::string_view pattern, Handler h);
  Route HandleAsync(http::verb method, std::string_view pattern, AsyncHandler h);
  // GET route whose requests may be upgraded to websockets.
  Route HandleWebSocket(std::string_view pattern, WsHandler h);
  // Every method and every path at or below `prefix` ("/debug" matches "/debug" and "/debug/x").
  Route HandlePrefix(std::string_view prefix, Handler h);

  // Copies every route of `sub` under `prefix` ("/api/pcapmux" + "/{ckey}"), with its options.
  void Mount(std::string_view prefix, const Router& sub);

  // Default for routes added afterwards: match the trailing-slash twin too. Off by default.
  void SetTrailingSlashTwins(bool on);
  void AddFilter(Filter f);
  // Replaces the request log. Default: one info line "<method> <target> <status> <duration>"
  // through the kit logger. Pass an empty function to log nothing.
  void SetRequestLogger(RequestLogger logger);

  // Resolution, for the server and for tests.
  struct Match;
  enum class Outcome { kFound, kNotFound, kMethodNotAllowed };
  struct Resolved {
    Outcome outcome = Outcome::kNotFound;
    std::shared_ptr<const Route::Impl> route;
    PathParams params;
    std::string allow;  // for 405: "GET, PATCH"
  };
  Resolved Resolve(http::verb method, std::string_view path) const;

  // Runs one plain request through filters, handler and request log (no websocket routes).
  // Used by the server; handy in tests without sockets. `stream`, when given, is offered to the
  // handler (RequestContext::stream); once the handler began it, `res` is not the reply.
  boost::asio::awaitable<void> Serve(const Request& req, std::string_view remote, Response& res,
                                     ResponseStream* stream = nullptr) const;
  // Synchronous form of Serve for tests: runs the handler on a private io_context.
  Response ServeForTest(const Request& req, std::string_view remote = "127.0.0.1:1") const;

  // Internal, used by the server.
  const std::vector<Filter>& filters() const;
  void LogRequest(const RequestContext* ctx, const Route::Impl* route, const RequestLogRecord& rec) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Internal description of one route.
struct Route::Impl {
  enum class Kind { kPlain, kAsync, kWebSocket, kPrefix };
  Kind kind = Kind::kPlain;
  http::verb method = http::verb::get;
  std::string pattern;
  std::vector<std::string> segments;  // split pattern
  Handler handler;
  AsyncHandler async_handler;
  WsHandler ws_handler;
  bool log = true;
  std::function<bool(const RequestContext&)> log_if;
  bool trailing_slash_twin = false;
  std::optional<std::size_t> max_body;
  std::optional<std::size_t> body_limit;
  Handler body_limit_refusal;
  HeadCheck before_body;
  bool close_delimited_stream = false;
};

}  // namespace pkg::net
