// The screen proxy: a frontend's websocket joined to ttyplex's /vnc/connect on the node's
// compute host, found in the controller's console directory. Nothing of it enters the hub.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "pkg/dispatcher/dispatcher.h"
#include "pkg/kit/log.h"
#include "pkg/kit/spawn.h"
#include "pkg/net/async_http_client.h"
#include "pkg/net/websocket.h"
#include "pkg/response/response.h"

namespace pkg::dispatcher {

namespace asio = boost::asio;
namespace ws = pkg::net::ws;
namespace log = pkg::kit::log;
using boost::system::error_code;

namespace {

void Reply(pkg::net::Response& res, int status, std::string text) {
  pkg::response::WriteJSONData(res, status, pkg::response::JSONdata{nullptr, std::move(text), status});
}

enum class Side { kA, kB };  // A: compute -> frontend, B: frontend -> compute
struct PumpEnd {
  Side side;
  error_code ec;  // empty: the pump ended on a failed write
};
using Results = asio::experimental::concurrent_channel<void(error_code, PumpEnd)>;

// Copies binary messages from r to w until a read or write fails, then reports once on results and
// closes w. A session runs two pumps with r and w swapped, so no connection has both pumps reading
// it or both writing it.
asio::awaitable<void> Pump(Side side, ws::ConnectionPtr r, ws::ConnectionPtr w,
                           std::shared_ptr<Results> results) {
  ws::Message m;
  error_code result;
  for (;;) {
    auto ec = co_await r->Read(m);
    if (ec) {
      result = ec;
      break;
    }
    // Screen frames carry keystrokes too: their size only.
    KLOG_V(3, "len: {}", m.payload.size());
    if (m.type != ws::MessageType::kBinary) {
      log::Error("unknown message type {}", static_cast<int>(m.type));
      continue;
    }
    // wec is logged here and not stored in result, so the handler does not report the same failure
    // again.
    if (auto wec = co_await w->Write(ws::MessageType::kBinary, m.payload)) {
      if (side == Side::kA) {
        log::Error("clientWS write error {}", wec.message());
      } else {
        log::Error("vncWS write error {}", wec.message());
      }
      break;
    }
    if (side == Side::kA) KLOG_V(3, "read/write {}", m.payload.size());
  }
  log::Info("{}", side == Side::kA ? "vncWS -> frontend WS done" : "frontend WS -> vncWS done");
  error_code sec;
  // The channel has no buffer, so this waits until the handler takes the result. An error lands in
  // sec and is ignored, because w has to be closed either way.
  co_await results->async_send(error_code{}, PumpEnd{side, result},
                               asio::redirect_error(asio::use_awaitable, sec));
  w->CloseNow();
}

// Accepts dot-separated labels of letters, digits and hyphens, each 1 to 63 characters long and
// without a hyphen at either end. Characters such as '/', '@', ':' and '?' are refused, so an
// accepted name cannot alter the rest of the URL it is put into.
bool HostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : h) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  // The last label has no dot after it to trigger the hyphen check in the loop, so its end is
  // tested here. A trailing dot is refused too.
  return prev != '-' && prev != '.';
}

}  // namespace

// Gives nullopt when the address is neither an unscoped IP address nor a name that HostName
// accepts. IP parsing comes first because the colons of an IPv6 address would fail HostName.
std::optional<std::string> ScreenUrl(std::string_view address, int port, const Key& key) {
  const std::string tail = ":" + std::to_string(port) + "/vnc/connect?node_key=" + KeyText(key);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (!ec) {
    // Scoped IPv6 addresses ("fe80::1%eth0") would need escaping in a URL; none are expected.
    if (ip.is_v6() && ip.to_v6().scope_id() != 0) return std::nullopt;
    // The parsed address is printed, not the input text. IPv6 needs the brackets so that its own
    // colons are not taken for the start of the port.
    return ip.is_v6() ? "ws://[" + ip.to_string() + "]" + tail : "ws://" + ip.to_string() + tail;
  }
  if (!HostName(address)) return std::nullopt;
  return "ws://" + std::string(address) + tail;
}

// Fetches the directory anew on each call and caches nothing, so a session is set up from the
// controller's current list. On nullopt, error carries the reason, which the caller passes on to
// the frontend.
asio::awaitable<std::optional<pkg::common::Consoles>> Dispatcher::GetDevicesFromController(
    std::string& error) {
  KLOG_V(2, "Downloading list of devices from controller");
  const std::string url = "http://" + settings_.controller + "/api/internal/consoles";
  KLOG_V(2, "making sync call to {}", url);
  pkg::net::ClientRequest req;
  req.url = url;
  req.total_timeout = settings_.controller_timeout;
  auto r = co_await http_->Do(std::move(req));
  if (!r.ok()) {
    error = r.error;
    co_return std::nullopt;
  }
  // The status is not looked at: a body that decodes is used.
  pkg::common::Consoles c;
  if (!pkg::common::DecodeConsoles(r.response.body, c, error)) co_return std::nullopt;
  KLOG_V(3, "Found {} serial consoles.", c.SerialConsoles.size());
  KLOG_V(3, "Found {} vnc consoles.", c.VNCConsoles.size());
  co_return c;
}

// Checks the key, finds its compute host, dials it and only then accepts the frontend's upgrade.
// In this order a failed lookup or dial can still be answered with a plain HTTP status. After that
// the coroutine stays until both pumps have reported.
asio::awaitable<void> Dispatcher::VncFrontendHandler(ws::WsUpgrade& up) {
  const auto& ctx = up.context();
  std::optional<Key> key;
  if (auto text = ctx.Query("node_key")) key = ParseKey(*text);
  pkg::net::Response res;
  res.version(ctx.request.version());
  if (!key) {
    Reply(res, 406, "need proper node key (UUID)");
    co_await up.Respond(std::move(res));
    co_return;
  }
  std::string error;
  auto dir = co_await GetDevicesFromController(error);
  if (!dir) {
    Reply(res, 404, error);
    co_await up.Respond(std::move(res));
    co_return;
  }
  auto entry = dir->VNCConsoles.find(pkg::kit::Uuid(*key));
  if (entry == dir->VNCConsoles.end()) {
    Reply(res, 404, "VNC key " + KeyText(*key) + " not found");
    co_await up.Respond(std::move(res));
    co_return;
  }
  const std::string& address = entry->second.Address;
  auto dial_url = ScreenUrl(address, settings_.ttyplex_port, *key);
  if (!dial_url) {
    // The directory is the controller's, but its text must not steer where we connect.
    log::Error("VNC key {}: compute address is not an IP address or host name", KeyText(*key));
    Reply(res, 404, "invalid compute address for VNC key " + KeyText(*key));
    co_await up.Respond(std::move(res));
    co_return;
  }
  // The brackets are kept in the logged target; a URL only takes them around an IPv6 address.
  KLOG_V(2, "connecting to {}", "ws://[" + address + "]:" + std::to_string(settings_.ttyplex_port) +
                                    "/vnc/connect?node_key=" + KeyText(*key));
  ws::DialOptions dopts;
  dopts.handshake_timeout = settings_.dial_timeout;
  dopts.proxy_from_environment = true;
  dopts.connection.max_message_size = ws::kDaemonMaxMessage;
  auto ex = co_await asio::this_coro::executor;
  auto dial = co_await ws::Dial(ex, *dial_url, dopts);
  if (!dial) {
    log::Error("Dial websocket: {}", dial.error);
    Reply(res, 404, dial.error);
    co_await up.Respond(std::move(res));
    co_return;
  }
  // From here on an early return has to close compute first, or the dialled connection would be
  // left without a session.
  auto compute = dial.conn;

  std::string sec_key;
  if (auto it = ctx.request.find("Sec-Websocket-Key"); it != ctx.request.end()) {
    if (it->value().empty()) {
      log::Error("no Sec-Websocket-Key");
      Reply(res, 404, "no Sec-Websocket-Key");
      compute->CloseNow();
      co_await up.Respond(std::move(res));
    co_return;
    }
    sec_key = std::string(it->value());
  }
  ws::AcceptOptions aopts;
  aopts.connection.read_buffer = 8192;
  aopts.connection.max_message_size = ws::kDaemonMaxMessage;
  aopts.decorate = [sec_key](pkg::net::Response& r) {
    r.set("Sec-Websocket-Version", "13");
    r.set("Sec-Websocket-Key", sec_key);
  };
  error_code ec;
  auto front = co_await up.Accept(aopts, ec);
  if (!front) {
    log::Error("{}", ec.message());
    compute->CloseNow();
    co_return;
  }

  // Not awaited: it shares ownership of front and ends by itself once a ping fails.
  asio::co_spawn(ex, VncHeartbeat(front), pkg::kit::LogFailure("vnc heartbeat"));
  // Shared ownership keeps the channel alive for the handler and both pumps. Each pump sends one
  // PumpEnd, and the two receives below match them.
  auto results = std::make_shared<Results>(ex, 0);
  asio::co_spawn(ex, Pump(Side::kA, compute, front, results), pkg::kit::LogFailure("vnc pump to frontend"));
  asio::co_spawn(ex, Pump(Side::kB, front, compute, results), pkg::kit::LogFailure("vnc pump to compute"));

  error_code rec;
  PumpEnd first = co_await results->async_receive(asio::redirect_error(asio::use_awaitable, rec));
  if (first.side == Side::kA) {
    log::Info("client websocket closed {}", front->remote());
    if (first.ec) log::Error("close websocket err {}", first.ec.message());
    // The finished pump closes front, the end it wrote to, and this closes compute, the end it
    // read from. With both closed, the other pump does not stay blocked in a read or write.
    compute->CloseNow();
  } else {
    log::Info("VNC websocket closed {}", compute->remote());
    // ws::error::closed is the ordinary end when a frontend goes away, so it gets no error line.
    if (first.ec && first.ec != ws::error::closed) log::Error("close TCP err {}", first.ec.message());
    front->CloseNow();
  }
  // The result is not looked at, but it must be received: otherwise the other pump would hang in
  // its send and never reach its own close.
  co_await results->async_receive(asio::redirect_error(asio::use_awaitable, rec));
  log::Info("VNC connect done for {}", front->remote());
}

// Pings at once and then after each pause of settings_.heartbeat. It gets no stop signal, so after
// the session has closed the loop lives on until its next ping fails.
asio::awaitable<void> Dispatcher::VncHeartbeat(ws::ConnectionPtr conn) {
  const bool done_line = log::V(3);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto ec = co_await conn->Ping(kPingText, settings_.vnc_ping_timeout)) {
      log::Error("vnc heartbeat error: {}", ec.message());
      if (done_line) log::Info("vnc heartbeat done!");
      co_return;
    }
    KLOG_V(6, "vnc heartbeat sent!");
    timer.expires_after(settings_.heartbeat);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    KLOG_V(6, "vnc heartbeat woke up again");
  }
}

}  // namespace pkg::dispatcher
