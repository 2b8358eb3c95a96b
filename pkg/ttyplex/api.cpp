// ttyplex's HTTP API: the route table and its handlers.
#include "pkg/ttyplex/api.h"

#include <sys/resource.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/net/logging_handler.h"
#include "pkg/response/response.h"

namespace pkg::ttyplex {

namespace http = pkg::net::http;
using net::RequestContext;
using net::Response;

namespace {

// The status goes out twice, as the HTTP status and as Code in the body, while Data stays null;
// failures and plain successes share this one form.
void apiReply(Response& res, int status, std::string text) {
  response::WriteJSONData(res, status, response::JSONdata{.Data = nullptr, .Text = std::move(text), .Code = status});
}

// An absent parameter and a malformed UUID both give none, so callers answer the two cases with
// the same message.
std::optional<kit::Uuid> apiUuid(const RequestContext& c, std::string_view key) {
  auto v = c.Query(key);
  if (!v) return std::nullopt;
  return kit::Uuid::Parse(*v);
}

// A decimal integer that fits an int, or the reason it is not one.
Result<int> apiParseInt(const std::optional<std::string>& v) {
  const std::string text = v.value_or("");
  int out = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so a plus is skipped here: "+80" gives 80, while
  // a lone "+" leaves nothing to parse and is refused below, as is a missing parameter.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc::result_out_of_range) {
    return Result<int>::Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  // ptr stops at the first character that is no digit, so "80a" parses 80 and still fails because
  // ptr is not at the end.
  if (ec != std::errc() || ptr != last || first == last) {
    return Result<int>::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return out;
}

// Runs blocking work on the service's pool and resumes the request's task when it is done, so
// long waits (the sync, libvirt reconnections) never hold a server thread.
template <class T, class Fn>
asio::awaitable<T> apiOffThread(Ttyplex& t, Fn fn) {
  auto init = [&t](auto handler, Fn work) {
    asio::post(t.blockingPool(), [handler = std::move(handler), work = std::move(work)]() mutable {
      // The result is held by a shared pointer so that it outlives the pool's job, and moving the
      // second handler moves just a pointer.
      auto result = std::make_shared<T>(work());
      // This is the executor of the awaiting coroutine; posting the handler to it brings the
      // resumption back there from the pool's thread.
      auto ex = asio::get_associated_executor(handler);
      // Counted as work until this post has returned: the request's context may end and go
      // as soon as the handler has run, which must not be while post is still inside it.
      auto busy = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      asio::post(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(*result)); });
    });
  };
  // The signature void(T) has no error code, so the awaited value is T itself and failures must
  // travel inside it, as the pair in libvirtForceCloseHandler does.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(init, asio::use_awaitable,
                                                                                     std::move(fn));
}

// The route is a prefix registered without a method, so this handler sorts out methods and paths
// itself. The method is checked first: a POST to an unknown path gets 405, not 404.
void apiDebug(Ttyplex& t, const RequestContext& c, Response& res) {
  if (c.request.method() != http::verb::get && c.request.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
    return;
  }
  const auto path = c.path();
  if (path == "/debug" || path == "/debug/") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "vars\n";
    return;
  }
  if (path != "/debug/vars") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    return;
  }
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["consoles"] = t.consoleGetAllKeys().size();
  vars["screens"] = t.vncGetAllKeys().size();
  vars["screen_sessions"] = t.screenSessions();
  vars["verbosity"] = kit::log::Verbosity();
  rusage ru{};
  // ru_maxrss is in kilobytes on Linux. If the call fails, the key is left out rather than shown
  // as 0.
  if (::getrusage(RUSAGE_SELF, &ru) == 0) vars["max_rss_kb"] = ru.ru_maxrss;
  response::WriteJSONData(res, 200, vars);
}

// Checks run in a fixed order and the first failure is the one reported; registerConsole is
// reached only after the last of them, so a refused request registers nothing.
void consoleStartHandler(Ttyplex& t, const RequestContext& c, Response& res) {
  const auto node = apiUuid(c, "node_id");
  if (!node) return apiReply(res, 406, "node UUID error");
  const auto key = apiUuid(c, "node_key");
  if (!key) return apiReply(res, 406, "device UUID error");
  const MuxDriver kind = driverFromString(c.Query("driver").value_or(""));
  auto port = apiParseInt(c.Query("port"));
  if (!port) return apiReply(res, 406, fmt::format("Problem with parameter port: {}", port.error()));
  // Only the exact text 1 turns this on; a missing parameter is an empty optional and compares
  // unequal.
  const bool truncate = c.Query("truncate") == std::optional<std::string>("1");
  if (t.lookupDevice(*key)) return apiReply(res, 406, "Console already defined");
  if (kind == MuxDriver::kVNC || kind == MuxDriver::kUndefined1) {
    return apiReply(res, 406, fmt::format("Driver not defined (must be kvm or lxc): {}", String(kind)));
  }
  auto rec = t.registerConsole(kind, *port, *node, *key);
  // truncateLog is atomic, so it can be set on the registered record without taking its mutex.
  rec->truncateLog = truncate;
  apiReply(res, 200, "OK");
}

void consoleStopHandler(Ttyplex& t, const RequestContext& c, Response& res) {
  const auto key = apiUuid(c, "node_key");
  if (!key) return apiReply(res, 406, "device UUID error");
  KLOG_V(1, "remove console key {}", key->String());
  if (!t.lookupDevice(*key)) return apiReply(res, 404, "Console key not found");
  t.removeDevice(*key);
  apiReply(res, 200, "OK");
}

// Works in two passes, so that every key is parsed before the first is touched. With one good key
// followed by a malformed one the answer is 406 and nothing has been removed or wiped. A request
// without node_keys passes both loops and gets 204.
void wipeConsolesHandler(Ttyplex& t, const RequestContext& c, Response& res) {
  std::vector<kit::Uuid> keys;
  for (const auto& [k, v] : net::ParseQuery(c.raw_query())) {
    if (k != "node_keys") continue;
    auto key = kit::Uuid::Parse(v);
    if (!key) return apiReply(res, 406, "device UUID error");
    keys.push_back(*key);
  }
  for (const auto& key : keys) {
    // A key still registered is removed first, then wiped; an unregistered key goes straight to
    // the wipe instead of giving 404.
    if (t.lookupDevice(key)) {
      kit::log::Warning("removing before wipe console key {}", key.String());
      t.removeDevice(key);
    }
    KLOG_V(1, "wipe console key {}", key.String());
    t.wipeDevice(key);
  }
  res.result(http::status::no_content);
}

void vncRegisterHandler(Ttyplex& t, const RequestContext& c, Response& res) {
  const auto node = apiUuid(c, "node_id");
  if (!node) return apiReply(res, 406, "node UUID error");
  const auto key = apiUuid(c, "node_key");
  if (!key) return apiReply(res, 406, "device UUID error");
  KLOG_V(1, "register VNC-device {} -> {}", node->String(), key->String());
  // Screens are registered with port 0. There is no lookup first, so a key already registered
  // reaches registerConsole again instead of being refused as in consoleStartHandler.
  t.registerConsole(MuxDriver::kVNC, 0, *node, *key);
  apiReply(res, 200, "OK");
}

void vncUnregisterHandler(Ttyplex& t, const RequestContext& c, Response& res) {
  const auto key = apiUuid(c, "node_key");
  if (!key) return apiReply(res, 406, "need proper key");
  KLOG_V(1, "remove VNC key {}", key->String());
  if (!t.lookupDevice(*key)) return apiReply(res, 404, "VNC key not found");
  t.removeDevice(*key);
  apiReply(res, 200, "OK");
}

asio::awaitable<void> syncHandler(Ttyplex& t, Response& res) {
  // apiOffThread needs a value to hand back, hence the constant true for work that returns
  // nothing. The reply is written after the await, not in the pool's job.
  co_await apiOffThread<bool>(t, [&t] {
    t.syncConsoles();
    return true;
  });
  apiReply(res, 200, "synced keys");
}

asio::awaitable<void> libvirtForceCloseHandler(Ttyplex& t, Response& res) {
  using Closed = std::pair<int, Error>;
  // The two connections are closed one after the other, each in its own pool job. An error on the
  // first ends the request before the second is tried.
  auto kvm = co_await apiOffThread<Closed>(t, [&t] { return t.libvirtForceClose(std::string(kQemuURI)); });
  if (kvm.second) {
    co_return apiReply(res, 406, fmt::format("closing KVM libvirt: refcount: {}, error: {}", kvm.first, *kvm.second));
  }
  auto lxc = co_await apiOffThread<Closed>(t, [&t] { return t.libvirtForceClose(std::string(kLxcURI)); });
  if (lxc.second) {
    co_return apiReply(res, 406, fmt::format("closing LXC libvirt: refcount: {}, error: {}", lxc.first, *lxc.second));
  }
  apiReply(res, 200, "closed libvirt");
}

}  // namespace

void newRouter(Ttyplex& t, net::Router& r) {
  // Method, target, protocol, client, status, size and duration of every logged request.
  r.SetRequestLogger([](const net::RequestLogRecord& rec) { kit::log::Info("{}", net::FormatRequestLog(rec, false)); });
  r.HandlePrefix("/debug", [&t](const RequestContext& c, Response& res) { apiDebug(t, c, res); }).NoLog();
  r.Handle(http::verb::get, "/ready", [](const RequestContext&, Response& res) {
     res.result(http::status::no_content);
   }).NoLog();
  net::AddLoggingRoute(r, 1, 6, "/logging/{loggingLevel}");
  // The lambda is not itself a coroutine: it returns the awaitable of syncHandler, whose frame
  // holds its own references to t and res, so both must live until that task ends.
  r.HandleAsync(http::verb::get, "/sync", [&t](const RequestContext&, Response& res) { return syncHandler(t, res); });
  r.HandleAsync(http::verb::delete_, "/libvirt",
                [&t](const RequestContext&, Response& res) { return libvirtForceCloseHandler(t, res); });
  r.Handle(http::verb::put, "/consoles/start",
           [&t](const RequestContext& c, Response& res) { consoleStartHandler(t, c, res); });
  r.Handle(http::verb::put, "/consoles/stop",
           [&t](const RequestContext& c, Response& res) { consoleStopHandler(t, c, res); });
  r.Handle(http::verb::get, "/consoles", [&t](const RequestContext&, Response& res) {
    // Starting from an array makes an empty registry print as [] instead of null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : t.consoleGetAllKeys()) out.push_back(s.toJson());
    response::WriteJSONData(res, 200, out);
  });
  r.Handle(http::verb::get, "/consoles/detail", [&t](const RequestContext&, Response& res) {
    response::WriteJSONData(res, 200, t.consoleGetDetails());
  });
  r.Handle(http::verb::delete_, "/consoles",
           [&t](const RequestContext& c, Response& res) { wipeConsolesHandler(t, c, res); });
  r.Handle(http::verb::put, "/vnc/register",
           [&t](const RequestContext& c, Response& res) { vncRegisterHandler(t, c, res); });
  r.Handle(http::verb::put, "/vnc/unregister",
           [&t](const RequestContext& c, Response& res) { vncUnregisterHandler(t, c, res); });
  r.HandleWebSocket("/vnc/connect", [&t](net::ws::WsUpgrade& up) { return vncConnectHandler(t, up); });
  r.Handle(http::verb::get, "/vnc", [&t](const RequestContext&, Response& res) {
    KLOG_V(1, "VNC get all keys");
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : t.vncGetAllKeys()) out.push_back(a.toJson());
    response::WriteJSONData(res, 200, out);
  });
}

}  // namespace pkg::ttyplex
