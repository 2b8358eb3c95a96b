#include "pkg/dispatcher/dispatcher.h"

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/dispatcher/reactor_records.h"
#include "pkg/dispatcher/socket_writer.h"
#include "pkg/dispatcher/upstream_queue.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/async_http_client.h"
#include "pkg/net/logging_handler.h"
#include "pkg/net/websocket.h"
#include "pkg/response/response.h"

namespace pkg::dispatcher {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
namespace log = pkg::kit::log;
using pkg::net::RequestContext;
using pkg::net::Response;
using boost::system::error_code;

namespace {

constexpr std::size_t kUpstreamQueue = 32;
// Freed memory goes back to the system once at least this many sockets, and a quarter of those
// that were open, have closed since the last time.
constexpr std::size_t kTrimAfterClosed = 256;

void Reply(Response& res, int status, std::string text) {
  pkg::response::WriteJSONData(res, status, pkg::response::JSONdata{nullptr, std::move(text), status});
}

std::string_view CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// The end of a read loop, with the client's user agent: a normal close (1000) or a going away
// (1001) is an ordinary end, logged at info; any other close code and a connection that dropped
// without a close are errors; other read failures end the loop quietly.
void LogReadEnd(const ws::Connection& conn, const error_code& ec, std::string_view user_agent) {
  if (ec == ws::error::message_too_big) {
    log::Warning("websocket {}: message over {} bytes, closed with 1009, user-agent: {}",
                 conn.remote(), ws::kDaemonMaxMessage, user_agent);
    return;
  }
  if (ec == ws::error::closed || ec == ws::error::abnormal_closure) {
    auto cs = conn.peer_close();
    std::uint16_t code = ec == ws::error::closed ? cs.code : ws::close_code::kAbnormal;
    std::string reason = ec == ws::error::closed ? cs.reason : "unexpected EOF";
    if (code == ws::close_code::kNormal || code == ws::close_code::kGoingAway) {
      log::Info("closed: {}, user-agent: {}", CloseErrorText(code, reason), user_agent);
      return;
    }
    log::Error("error: {}, user-agent: {}", CloseErrorText(code, reason), user_agent);
  }
}

std::string Requester(const RequestContext& ctx, std::string_view sep) {
  return ctx.remote + std::string(sep) + std::string(ctx.Header("X-Forwarded-For"));
}

ws::AcceptOptions HubAcceptOptions() {
  ws::AcceptOptions o;  // every origin accepted
  // Large enough for a whole console chunk (16 KiB and its key) per read.
  o.connection.read_buffer = 64 * 1024;
  // Most frontends sit idle for hours: they hold no receive buffer while they wait.
  o.connection.release_idle_buffer = true;
  // The peers are not authenticated: none of them may make the hub buffer without bound.
  o.connection.max_message_size = ws::kDaemonMaxMessage;
  return o;
}

}  // namespace

std::string MemoryText() {
  const struct mallinfo2 mi = ::mallinfo2();
  // In use: small chunks handed out plus the large ones mapped on their own.
  return fmt::format("in_use {}\nheap {}\nmmapped {}\nfree {}\n", mi.uordblks + mi.hblkhd,
                     mi.arena, mi.hblkhd, mi.fordblks);
}

std::string CloseErrorText(std::uint16_t code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code) + std::string(CloseCodeName(code));
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

// Matched console lines on their way to the controller, the bell that tells the consumer some
// wait, and the slots of posts in flight.
struct Dispatcher::Upstreams {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;
  Upstreams(asio::any_io_executor ex, std::size_t in_flight)
      : queue(kUpstreamQueue), bell(ex, 1), slots(ex, in_flight) {}
  UpstreamQueue queue;
  Signal bell;  // holds at most one ring: a ring while one is pending changes nothing
  Signal slots;
};

Dispatcher::Dispatcher(Settings settings)
    : settings_(std::move(settings)),
      http_(std::make_unique<pkg::net::AsyncHttpClient>(
          pkg::net::ClientOptions{.total_timeout = settings_.controller_timeout,
                                  .unix_socket = settings_.controller_socket},
          4)) {
  AddRoutes();
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::AddRoutes() {
  using pkg::net::http::verb;
  // Verbosity 2 and up logs console keys: any account of the host reaches the TCP port, so only
  // the unix socket (the platform's group) may turn it up.
  pkg::net::AddLoggingRoute(router_, 1, 6, "/logging/{loggingLevel}", pkg::net::LoggingAccess::kUnixSocketOnly);
  router_.HandlePrefix("/debug", [this](const RequestContext& ctx, Response& res) {
    res.set(pkg::net::http::field::content_type, "text/plain; charset=utf-8");
    res.result(200);
    if (ctx.path() == "/debug/state") {
      // Who watches which console: any account of the host reaches the TCP port, while the
      // unix socket's mode keeps them out; a proxy there speaks for someone else.
      if (ctx.remote != "@" || !ctx.Header("X-Forwarded-For").empty() || !ctx.Header("Forwarded").empty()) {
        res.result(403);
        res.body() = "/debug/state answers on the unix socket only\n";
        return;
      }
      res.body() = hub_.String() + "\n";
    } else if (ctx.path() == "/debug/memory") {
      res.body() = MemoryText();
    } else {
      res.body() =
          "/debug/state: the hub's producers and frontend keys, shortened (unix socket only)\n"
          "/debug/memory: the allocator's figures in bytes\n";
    }
  });
  router_.HandleWebSocket("/ws/dispatch/compute/console", [this](ws::WsUpgrade& up) {
    return ComputeHandler(ConnType::kConsole, up);
  });
  router_.HandleWebSocket("/ws/dispatch/compute/pcap", [this](ws::WsUpgrade& up) {
    return ComputeHandler(ConnType::kPcap, up);
  });
  router_.HandleWebSocket("/ws/dispatch/frontend/console", [this](ws::WsUpgrade& up) {
    return FrontendHandler(ConnType::kConsole, up);
  });
  router_.HandleWebSocket("/ws/dispatch/frontend/pcap", [this](ws::WsUpgrade& up) {
    return FrontendHandler(ConnType::kPcap, up);
  });
  router_.HandleWebSocket("/ws/dispatch/frontend/vnc",
                          [this](ws::WsUpgrade& up) { return VncFrontendHandler(up); });
  router_.Handle(verb::post, "/api/progress",
                 [this](const RequestContext& c, Response& r) { ProgressStart(c, r); })
      .BodyLimit(settings_.progress.max_body);
  router_.Handle(verb::delete_, "/api/progress",
                 [this](const RequestContext& c, Response& r) { ProgressStop(c, r); });
}

void Dispatcher::Start(asio::any_io_executor ex) {
  if (settings_.reactor_records) {
    const std::size_t made = ReserveReactorRecords(ex, settings_.reactor_records);
    KLOG_V(2, "reserved {} reactor records", made);
    ReserveStrandLocksAndTimers(ex, settings_.reactor_records);
  }
  upstreams_ = std::make_unique<Upstreams>(ex, std::max<std::size_t>(1, settings_.max_posts_in_flight));
  asio::co_spawn(ex, ConsumeUpstream(), pkg::kit::LogFailure("progress line consumer"));
  asio::co_spawn(ex, Heartbeat(), pkg::kit::LogFailure("heartbeat"));
}

void Dispatcher::Stop() {
  // Posts in flight hold the executor's context through their workers: those are cancelled
  // and joined before the context can go.
  http_->Stop();
  upstreams_.reset();
}

// ----- producers -----

asio::awaitable<void> Dispatcher::ComputeHandler(ConnType type, ws::WsUpgrade& up) {
  const auto& ctx = up.context();
  std::optional<Key> cid;
  if (auto text = ctx.Query("cid"); text && !text->empty()) {
    cid = ParseKey(*text);
    if (!cid) log::Warning("unparsable compute ID '{}'", *text);
  }
  const std::string proxy(ctx.Header("X-Forwarded-For"));
  const std::string requester = Requester(ctx, "/");
  const std::string user_agent(ctx.Header("User-Agent"));
  KLOG_V(2, "new {} compute request from {}", ConnTypeName(type), requester);
  if (!proxy.empty()) KLOG_V(2, "proxied via {}", proxy);

  error_code ec;
  const auto accept_options = HubAcceptOptions();
  auto conn = co_await up.Accept(accept_options, ec);
  if (!conn) {
    log::Error("upgrade failed:{}", ec.message());
    co_return;
  }
  KLOG_V(2, "{} compute {} added to handler", ConnTypeName(type), requester);
  auto writer = SocketWriter::Start(conn, settings_.outbox, "compute", settings_.heartbeat, std::string(kPingText));
  auto cc = hub_.AddCompute(type, cid, conn->remote(), proxy, writer->outbox());

  // The loop runs on the connection's strand, where its reads complete without a hop.
  auto loop = ComputeLoop(conn, cc, user_agent);
  co_await asio::co_spawn(conn->get_executor(), std::move(loop), asio::use_awaitable);

  hub_.RemoveCompute(*cc);
  KLOG_V(2, "{} compute {} removed from handler", ConnTypeName(type), requester);
  writer->Close();
  conn->CloseNow();
  closed_since_trim_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> Dispatcher::ComputeLoop(ws::ConnectionPtr conn, std::shared_ptr<ComputeConn> cc,
                                              std::string user_agent) {
  if (cc->id) {
    log::Info("starting console compute loop for {}", KeyText(*cc->id));
  } else {
    log::Info("starting pcap compute loop");
  }
  const int out_type = cc->type == ConnType::kPcap ? kText : kBinary;
  std::vector<Upstream> matched;
  ws::Message m;
  error_code ec;
  for (;;) {
    ec = co_await conn->Read(m);
    if (ec) {
      LogReadEnd(*conn, ec, user_agent);
      break;
    }
    if (m.type != ws::MessageType::kBinary) {
      log::Warning("unexpected message type [{}]", static_cast<int>(m.type));
      continue;
    }
    auto split = SplitMessage(m.payload);
    if (!split) continue;  // no key: dropped without a word
    // The one copy of the frame: every receiver shares it.
    auto msg = std::make_shared<const Message>(out_type, split->key, std::string(m.payload), kKeySize);
    auto watcher = hub_.FromCompute(*cc, msg);
    if (watcher) {
      matched.clear();
      watcher->ProcessMessage(msg->payload(), msg->key(), matched);
      // Never waits for the controller: a full queue gives up stale progress instead, and
      // every console of this producer keeps flowing.
      for (auto& u : matched) (void)upstreams_->queue.Push(std::move(u));
      if (!matched.empty()) upstreams_->bell.try_send(error_code{});
    }
  }
}

// ----- frontends -----

asio::awaitable<void> Dispatcher::FrontendHandler(ConnType type, ws::WsUpgrade& up) {
  const auto& ctx = up.context();
  std::optional<Key> key;
  if (auto text = ctx.Query("uuid")) key = ParseKey(*text);
  if (!key) {
    log::Error("can't parse UUID");
    co_return;  // no upgrade: the client gets an empty 200 reply
  }
  const std::string requester = Requester(ctx, "/");
  const std::string user_agent(ctx.Header("User-Agent"));
  const std::string key_text = KeyText(*key);
  KLOG_V(2, "new frontend {} request from {} for {}", ConnTypeName(type), requester, key_text);

  error_code ec;
  const auto accept_options = HubAcceptOptions();
  auto conn = co_await up.Accept(accept_options, ec);
  if (!conn) {
    log::Error("upgrade failed:{}", ec.message());
    co_return;
  }
  auto writer = SocketWriter::Start(conn, settings_.outbox, "frontend", settings_.heartbeat, std::string(kPingText));
  hub_.AddFrontend(*key, type, writer->outbox());

  auto loop = FrontendLoop(conn, *key, user_agent);
  co_await asio::co_spawn(conn->get_executor(), std::move(loop), asio::use_awaitable);

  hub_.RemoveFrontend(*key, writer->outbox().get());
  KLOG_V(2, "{} frontend {} removed from handler", ConnTypeName(type), requester);
  writer->Close();
  conn->CloseNow();
  closed_since_trim_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> Dispatcher::FrontendLoop(ws::ConnectionPtr conn, Key key, std::string user_agent) {
  const std::string prefix(reinterpret_cast<const char*>(key.data()), key.size());
  ws::Message m;
  error_code ec;
  for (;;) {
    ec = co_await conn->Read(m);
    if (ec) {
      LogReadEnd(*conn, ec, user_agent);
      break;
    }
    // Keystrokes are never logged (passwords among them): their kind and size only.
    KLOG_V(6, "{}: {} bytes for {}", ws::MessageTypeName(m.type), m.payload.size(), KeyText(key));
    if (m.type != ws::MessageType::kText) {
      log::Warning("unexpected message type [{}]", static_cast<int>(m.type));
      continue;
    }
    std::string bytes;
    bytes.reserve(prefix.size() + m.payload.size());
    bytes.append(prefix).append(m.payload);
    hub_.FromFrontend(Message::Owning(kText, key, std::move(bytes)));
  }

}

// ----- heartbeat -----

asio::awaitable<void> Dispatcher::Heartbeat() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The pings themselves are each socket writer's own (see SocketWriter).
    TrimAfterCloses();
    timer.expires_after(settings_.heartbeat);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

bool Dispatcher::TrimAfterCloses() {
  const std::size_t closed = closed_since_trim_.load(std::memory_order_relaxed);
  const std::size_t open = hub_.frontend_socket_count() + hub_.compute_count();
  const bool crowd = closed >= kTrimAfterClosed && closed * 4 >= open + closed;
  // The last of a crowd may still have been closing at the previous trim: one more follows.
  const bool tail = trimmed_for_crowd_ && closed > 0;
  trimmed_for_crowd_ = crowd;
  if (!crowd && !tail) return false;
  closed_since_trim_.fetch_sub(closed, std::memory_order_relaxed);
  // The allocator keeps what a crowd of connections freed in its arenas for reuse; idle
  // daemons should not hold a crowd's worth of memory for good.
  ::malloc_trim(0);
  return true;
}

// ----- console progress -----

void Dispatcher::ProgressStart(const RequestContext& ctx, Response& res) {
  std::optional<Key> key;
  if (auto text = ctx.Query("uuid")) key = ParseKey(*text);
  if (!key) return Reply(res, 406, "uuid not provided or wrong length");
  const std::string requester = Requester(ctx, "(") + ")";
  KLOG_V(2, "progressStart request from {} for {}", requester, KeyText(*key));
  if (hub_.HasProgress(*key)) return Reply(res, 406, "entry already exists");
  const std::string& body = ctx.request.body();
  KLOG_V(6, "dump: {} bytes", body.size());
  // The route refuses a larger body before reading it; this also holds for tests that call
  // the handler directly.
  if (body.size() > settings_.progress.max_body) return Reply(res, 413, "request body too large");
  auto lines = Progress::ParseBody(body);
  if (lines.lines.size() > settings_.progress.max_lines) {
    return Reply(res, 406, "too many expected lines (at most " +
                               std::to_string(settings_.progress.max_lines) + ")");
  }
  KLOG_V(3, "progress lines {}", lines.String());
  std::vector<Upstream> replayed;
  switch (hub_.SetProgress(*key, std::make_shared<Progress>(std::move(lines)), settings_.progress, &replayed)) {
    case Hub::SetProgressResult::kStored:
      // The console may have printed the line before the watch came.
      for (auto& u : replayed) (void)upstreams_->queue.Push(std::move(u));
      if (!replayed.empty()) upstreams_->bell.try_send(error_code{});
      break;
    case Hub::SetProgressResult::kTooMany:
      log::Warning("progress entry for {} refused: {} entries already", KeyText(*key),
                   settings_.progress.max_entries);
      return Reply(res, 503, "too many progress entries");
    case Hub::SetProgressResult::kFull:
      log::Warning("progress entry for {} refused: expected lines over {} bytes in all", KeyText(*key),
                   settings_.progress.max_total_bytes);
      return Reply(res, 503, "progress entries full");
  }
  KLOG_V(3, "{}/{}", requester, KeyText(*key));
  Reply(res, 200, "OK");
}

void Dispatcher::ProgressStop(const RequestContext& ctx, Response& res) {
  std::optional<Key> key;
  if (auto text = ctx.Query("uuid")) key = ParseKey(*text);
  if (!key) return Reply(res, 406, "uuid not provided or wrong length");
  KLOG_V(2, "progresStop request from {} for {}", Requester(ctx, "(") + ")", KeyText(*key));
  if (!hub_.RemoveProgress(*key)) return Reply(res, 404, "uuid not found");
  Reply(res, 200, "OK");
}

asio::awaitable<void> Dispatcher::ConsumeUpstream() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    error_code ec;
    co_await upstreams_->bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A line is taken only once a slot is free: while posts are slow the lines stay in the
    // queue, where newer progress of their key can still replace them.
    for (;;) {
      co_await upstreams_->slots.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto u = upstreams_->queue.Pop();
      if (!u) {
        upstreams_->slots.try_receive([](error_code) {});
        break;
      }
      // The matched line is console output: its size only.
      KLOG_V(4, "*** received [{}][{} bytes]", KeyText(u->id), u->line.size());
      asio::co_spawn(ex, PostLine(std::move(*u)), pkg::kit::LogFailure("progress post"));
    }
  }
}

asio::awaitable<void> Dispatcher::PostLine(Upstream u) {
  pkg::net::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + settings_.controller + "/api/internal/console_progress?uuid=" + KeyText(u.id);
  req.headers = {{"Content-Type", "text/plain"}};
  req.body = std::move(u.line);
  req.send_body = true;
  auto r = co_await http_->Do(std::move(req));
  if (!r.ok()) log::Error("err {}", r.error);
  upstreams_->slots.try_receive([](error_code) {});
}

}  // namespace pkg::dispatcher
