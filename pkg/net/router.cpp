/*
 * Maps a method and path to a registered route, runs its handler and logs the result. Registration
 * stores shared route records, and the handle it returns edits the same record, so options set
 * afterwards still apply. A request's path is matched against the templates, then the prefix
 * routes; filters, handler and log line follow. The route list is read without a lock, so
 * registration must be finished before several threads serve requests.
 */
#include "pkg/net/router.h"
#include "pkg/net/response_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::net {

namespace asio = boost::asio;

namespace {

// "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""}, and both "/" and "" give {""}. The empty last
// segment is what tells "/a/" from "/a" in matching.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Scores a match: one digit per segment, literal 2 > parameter 1, compared lexicographically, so
// the literal at the first differing depth wins.
bool MatchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                   PathParams* params, std::string* score) {
  if (pattern.size() != path.size()) return false;
  std::string sc;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (IsParam(pattern[i])) {
      if (path[i].empty()) return false;
      sc.push_back('1');
    } else if (pattern[i] == path[i]) {
      sc.push_back('2');
    } else {
      return false;
    }
  }
  // Parameters are added once the whole pattern has matched, so a failed match leaves params
  // untouched.
  if (params) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (IsParam(pattern[i])) {
        // Decoding after the split keeps an escaped slash inside its value: "a%2Fb" is one segment
        // and becomes "a/b". Literal segments are compared undecoded.
        params->Add(pattern[i].substr(1, pattern[i].size() - 2), PercentDecode(path[i], false));
      }
    }
  }
  if (score) *score = std::move(sc);
  return true;
}

// Compares whole segments, so "/debug" covers "/debug/x" but not "/debugger". Ignoring the empty
// last segment also makes the prefix "/" match every path.
bool MatchPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  // A prefix pattern "/debug" is split as {"debug"}; "/debug/" as {"debug", ""}.
  std::size_t n = prefix.size();
  if (n > 0 && prefix.back().empty()) --n;
  if (path.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (prefix[i] != path[i]) return false;
  }
  return true;
}

std::string_view VerbName(http::verb v) {
  auto s = http::to_string(v);
  return {s.data(), s.size()};
}

// The unit changes at each factor of 1000: 999 prints as "999ns", 1500 as "1.500µs", 2500000 as
// "2.500ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

void DefaultRequestLog(const RequestLogRecord& r) {
  pkg::kit::log::Info("{} {} {} {}", r.method, r.target, r.status, FormatDuration(r.duration));
}

}  // namespace

// ----- Route -----

Route& Route::NoLog() {
  impl_->log = false;
  return *this;
}
Route& Route::LogIf(std::function<bool(const RequestContext&)> pred) {
  impl_->log_if = std::move(pred);
  return *this;
}
Route& Route::TrailingSlashTwin(bool on) {
  impl_->trailing_slash_twin = on;
  return *this;
}
// Serve cuts a longer body to this size and still runs the handler, which therefore may see an
// incomplete body.
Route& Route::MaxBody(std::size_t bytes) {
  impl_->max_body = bytes;
  return *this;
}
Route& Route::BodyLimit(std::size_t bytes, Handler refusal) {
  impl_->body_limit = bytes;
  impl_->body_limit_refusal = std::move(refusal);
  return *this;
}
Route& Route::CloseDelimitedStream(bool on) {
  impl_->close_delimited_stream = on;
  return *this;
}
Route& Route::BeforeBody(HeadCheck check) {
  impl_->before_body = std::move(check);
  return *this;
}

// ----- Router -----

struct Router::State {
  std::vector<std::shared_ptr<Route::Impl>> routes;
  std::vector<Filter> filters;
  RequestLogger logger = DefaultRequestLog;
  bool twins = false;

  // The router's twin default is copied into the route, so a later SetTrailingSlashTwins does not
  // change it, but Route::TrailingSlashTwin can. Segments are split once here; code that changes
  // the pattern must split again, as Mount does.
  Route Add(std::shared_ptr<Route::Impl> r) {
    r->segments = SplitPath(r->pattern);
    r->trailing_slash_twin = twins;
    routes.push_back(r);
    return Route(std::move(r));
  }
};

Router::Router() : state_(std::make_unique<State>()) {}
Router::~Router() = default;

Route Router::Handle(http::verb method, std::string_view pattern, Handler h) {
  auto r = std::make_shared<Route::Impl>();
  r->kind = Route::Impl::Kind::kPlain;
  r->method = method;
  r->pattern = pattern;
  r->handler = std::move(h);
  return state_->Add(std::move(r));
}

Route Router::HandleAsync(http::verb method, std::string_view pattern, AsyncHandler h) {
  auto r = std::make_shared<Route::Impl>();
  r->kind = Route::Impl::Kind::kAsync;
  r->method = method;
  r->pattern = pattern;
  r->async_handler = std::move(h);
  return state_->Add(std::move(r));
}

Route Router::HandleWebSocket(std::string_view pattern, WsHandler h) {
  auto r = std::make_shared<Route::Impl>();
  r->kind = Route::Impl::Kind::kWebSocket;
  r->method = http::verb::get;
  r->pattern = pattern;
  r->ws_handler = std::move(h);
  return state_->Add(std::move(r));
}

// The verb is a placeholder, since Resolve does not compare methods for prefix routes.
Route Router::HandlePrefix(std::string_view prefix, Handler h) {
  auto r = std::make_shared<Route::Impl>();
  r->kind = Route::Impl::Kind::kPrefix;
  r->method = http::verb::unknown;
  r->pattern = prefix;
  r->handler = std::move(h);
  return state_->Add(std::move(r));
}

// Copies the route records, so routes or options added to sub later have no effect here. Sub's
// filters and logger are not carried over, and the copies keep their own twin setting. Prefix
// "/api/" turns "/links" into "/api/links" and "/" into "/api".
void Router::Mount(std::string_view prefix, const Router& sub) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (const auto& r : sub.state_->routes) {
    auto copy = std::make_shared<Route::Impl>(*r);
    copy->pattern = p + (r->pattern.empty() || r->pattern.front() != '/' ? "/" : "") + r->pattern;
    if (r->pattern == "/") copy->pattern = p.empty() ? "/" : p;
    copy->segments = SplitPath(copy->pattern);
    state_->routes.push_back(std::move(copy));
  }
}

void Router::SetTrailingSlashTwins(bool on) { state_->twins = on; }
void Router::AddFilter(Filter f) { state_->filters.push_back(std::move(f)); }
void Router::SetRequestLogger(RequestLogger logger) { state_->logger = std::move(logger); }
const std::vector<Filter>& Router::filters() const { return state_->filters; }

Router::Resolved Router::Resolve(http::verb method, std::string_view path) const {
  Resolved out;
  auto segs = SplitPath(path);
  std::vector<std::string> twin;
  // The twin is the path with its last slash removed, or with one added: "/a/" for "/a". It is
  // tried for routes that allow it when the path as sent does not match.
  if (path.size() > 1 && path.back() == '/') {
    twin = SplitPath(path.substr(0, path.size() - 1));
  } else {
    twin = SplitPath(std::string(path) + "/");
  }

  std::string best_score;
  std::vector<std::string> allowed;
  bool path_known = false;
  for (const auto& r : state_->routes) {
    if (r->kind == Route::Impl::Kind::kPrefix) continue;
    std::string score;
    const std::vector<std::string>* used = nullptr;
    if (MatchSegments(r->segments, segs, nullptr, &score)) {
      used = &segs;
      score.push_back('1');  // an exact spelling beats a twin
    } else if (r->trailing_slash_twin && MatchSegments(r->segments, twin, nullptr, &score)) {
      used = &twin;
      score.push_back('0');
    }
    if (!used) continue;
    // A path that fits under another method leads to 405 instead of 404, unless a prefix route
    // takes the request.
    path_known = true;
    bool method_ok = r->method == method || (method == http::verb::head && r->method == http::verb::get);
    if (!method_ok) {
      auto name = std::string(VerbName(r->method));
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) allowed.push_back(name);
      continue;
    }
    // Scores compare as strings: for "/a/b", pattern "/a/{x}" scores "211" and "/a/b" scores
    // "221", so the literal wins whatever the registration order. Equal scores keep the route
    // registered first, which also settles a GET and a HEAD route on one pattern for a HEAD
    // request.
    if (!out.route || score > best_score) {
      PathParams params;
      MatchSegments(r->segments, *used, &params, nullptr);
      out.route = r;
      out.params = std::move(params);
      best_score = std::move(score);
    }
  }
  if (out.route) {
    out.outcome = Outcome::kFound;
    return out;
  }
  // Prefix routes serve whatever no template claimed, with every method.
  std::size_t best_len = 0;
  // The prefix with the most segments wins, and on a tie the one registered first.
  for (const auto& r : state_->routes) {
    if (r->kind != Route::Impl::Kind::kPrefix) continue;
    if (MatchPrefix(r->segments, segs) && (!out.route || r->segments.size() > best_len)) {
      out.route = r;
      best_len = r->segments.size();
    }
  }
  if (out.route) {
    out.outcome = Outcome::kFound;
    return out;
  }
  if (path_known) {
    out.outcome = Outcome::kMethodNotAllowed;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i) out.allow += ", ";
      out.allow += allowed[i];
    }
    return out;
  }
  out.outcome = Outcome::kNotFound;
  return out;
}

void Router::LogRequest(const RequestContext* ctx, const Route::Impl* route,
                        const RequestLogRecord& rec) const {
  // An empty logger turns logging off. Unmatched requests have no route and skip the per-route
  // switches; with a null ctx the LogIf predicate is not asked and the request is logged.
  if (!state_->logger) return;
  if (route) {
    if (!route->log) return;
    if (route->log_if && ctx && !route->log_if(*ctx)) return;
  }
  state_->logger(rec);
}

asio::awaitable<void> Router::Serve(const Request& req, std::string_view remote,
                                    Response& res, ResponseStream* stream) const {
  auto start = std::chrono::steady_clock::now();
  res.version(req.version());
  res.result(http::status::ok);
  auto target = req.target();
  std::string_view tv(target.data(), target.size());
  std::string_view path = TargetPath(tv);

  Resolved rs = Resolve(req.method(), path);
  RequestContext ctx{req, std::move(rs.params), std::string(remote), stream};
  // The raw pointer stays valid across the co_awaits below because rs, held in the coroutine
  // frame, shares ownership of the route.
  const Route::Impl* route = rs.route.get();

  if (rs.outcome == Outcome::kNotFound) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
  } else if (rs.outcome == Outcome::kMethodNotAllowed) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, rs.allow);
    res.body().clear();
  } else if (route->kind == Route::Impl::Kind::kWebSocket) {
    // Reached only without a server connection (tests): no upgrade possible.
    res.result(http::status::bad_request);
    res.body() = "websocket route needs a connection\n";
  } else {
    bool pass = true;
    // Filters run in the order added, and 404 and 405 replies bypass them. One that returns false
    // must set the status itself, since res already says 200.
    for (const auto& f : state_->filters) {
      if (!f(ctx, res)) {
        pass = false;
        break;
      }
    }
    if (pass) {
      std::exception_ptr failure;
      try {
        if (route->max_body && req.body().size() > *route->max_body) {
          // With a limit of 10, a 25-byte body reaches the handler as its first 10 bytes. Headers
          // are copied unchanged, so a Content-Length still gives the full size. The copy ends
          // with this block, so a handler must not keep references to it.
          Request cut = req;
          cut.body().resize(*route->max_body);
          RequestContext cut_ctx{cut, ctx.params, ctx.remote, ctx.stream};
          if (route->kind == Route::Impl::Kind::kAsync) {
            co_await route->async_handler(cut_ctx, res);
          } else {
            route->handler(cut_ctx, res);
          }
        } else if (route->kind == Route::Impl::Kind::kAsync) {
          co_await route->async_handler(ctx, res);
        } else {
          route->handler(ctx, res);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        pkg::kit::log::Error("handler for {} {} failed: {}", VerbName(req.method()), path, what);
        // A fresh response discards headers and body set before the failure; it loses the version
        // too, so that is set again. The client gets a fixed text, and the exception's message
        // goes to the log.
        res = Response{};
        res.version(req.version());
        res.result(http::status::internal_server_error);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Internal Server Error\n";
      }
    }
  }

  RequestLogRecord rec = RequestLogRecordOf(req, remote);
  // Once the stream has begun, the client's reply came from it, so its status and size are logged
  // even if a failure has just put 500 into res.
  const bool streamed = stream != nullptr && stream->begun();
  rec.status = streamed ? stream->status() : res.result_int();
  rec.bytes = streamed ? stream->bytes() : res.body().size();
  rec.duration = std::chrono::steady_clock::now() - start;
  LogRequest(&ctx, route, rec);
}

// Blocks the calling thread until Serve completes on a private io_context. Handler exceptions come
// back as a 500; one that escapes Serve, such as a filter's, is rethrown here.
Response Router::ServeForTest(const Request& req, std::string_view remote) const {
  asio::io_context io;
  Response res;
  std::exception_ptr err;
  asio::co_spawn(io, Serve(req, remote, res), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  return res;
}

RequestLogRecord RequestLogRecordOf(const http::request_header<>& head, std::string_view remote) {
  RequestLogRecord rec;
  auto method = head.method_string();
  auto target = head.target();
  auto host = head[http::field::host];
  rec.method = {method.data(), method.size()};
  rec.target = {target.data(), target.size()};
  rec.host = {host.data(), host.size()};
  rec.version = head.version();
  rec.remote = remote;
  return rec;
}

// The version is an integer such as 11, split by division and remainder into 1.1. Without color
// the escape strings are empty and the rest of the line is the same.
std::string FormatRequestLog(const RequestLogRecord& r, bool color) {
  const char* reset = color ? "\x1b[0m" : "";
  const char* method_color = color ? "\x1b[1;35m" : "";
  const char* status_color = "";
  if (color) {
    if (r.status < 200) status_color = "\x1b[1;34m";
    else if (r.status < 300) status_color = "\x1b[1;32m";
    else if (r.status < 400) status_color = "\x1b[1;36m";
    else if (r.status < 500) status_color = "\x1b[1;33m";
    else status_color = "\x1b[1;31m";
  }
  return fmt::format("\"{}{}{} http://{}{} HTTP/{}.{}\" from {} - {}{:03d}{} {}B in {}", method_color,
                     r.method, reset, r.host, r.target, r.version / 10, r.version % 10, r.remote,
                     status_color, r.status, reset, r.bytes, FormatDuration(r.duration));
}

}  // namespace pkg::net
