#include "service/api/pipeline.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvek_core/common/error_text.h"
#include "pkg/kit/log.h"
#include "pkg/net/response_stream.h"
#include "service/api/api_error.h"

namespace service::api {

namespace log = pkg::kit::log;
namespace common = orvek_core::common;

std::string_view to_text(Auth a) noexcept {
  switch (a) {
    case Auth::kNone: return "none";
    case Auth::kUser: return "user";
    case Auth::kInternal: return "internal";
    case Auth::kInternalUser: return "internal user";
    case Auth::kInternalSocket: return "internal socket";
  }
  return "?";
}

std::string RouteSpec::key() const {
  auto m = http::to_string(method);
  return std::string(m.data(), m.size()) + " " + path;
}

const std::string& Call::path_param(std::string_view name) const {
  auto it = path.find(name);
  if (it == path.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

QueryValue Call::query_or(std::string_view name, QueryValue fallback) const {
  auto it = query.find(name);
  return it == query.end() ? fallback : it->second;
}

std::string json_reply_text(const Dict& document) {
  return document.dump(-1, ' ', false, Dict::error_handler_t::replace);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  return true;
}

std::size_t largest_body_cap(const std::vector<RouteSpec>& table) {
  std::size_t cap = 0;
  for (const auto& r : table) cap = std::max(cap, r.body_cap);
  return cap;
}

namespace {

std::string next_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:x}-{}", std::chrono::system_clock::now().time_since_epoch().count() & 0xffffff,
                     ++counter);
}

std::string too_large_text(std::size_t cap) { return "Request body larger than " + std::to_string(cap) + " bytes"; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void check_path(const pkg::net::RequestContext& ctx, Call& call) {
  for (const auto& [name, value] : ctx.params.all()) {
    if (ends_with(name, "_id") && !is_uuid_text(value))
      throw HttpError(400, "path " + name + ": expected UUID text");
    call.path.emplace(name, value);
  }
}

QueryValue read_query(const QuerySpec& spec, const std::string& text) {
  const std::string where = "query " + spec.name + ": ";
  switch (spec.type) {
    case QuerySpec::Type::kBool:
      if (text == "true" || text == "True") return true;
      if (text == "false" || text == "False") return false;
      throw HttpError(400, where + "expected true or false");
    case QuerySpec::Type::kInt: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw HttpError(400, where + "expected integer");
      if (v < spec.min) throw HttpError(400, where + "must be at least " + std::to_string(spec.min));
      if (v > spec.max) throw HttpError(400, where + "must be at most " + std::to_string(spec.max));
      return v;
    }
    case QuerySpec::Type::kUuid:
      if (!is_uuid_text(text)) throw HttpError(400, where + "expected UUID text");
      return text;
    case QuerySpec::Type::kText:
      return text;
  }
  return text;
}

void check_query(const RouteSpec& route, const pkg::net::RequestContext& ctx, Call& call) {
  for (const auto& spec : route.query) {
    auto value = ctx.Query(spec.name);
    if (!value) {
      if (spec.required) throw HttpError(400, "query " + spec.name + ": required");
      if (!spec.fallback.is_null()) call.query.emplace(spec.name, spec.fallback);
      continue;
    }
    call.query.emplace(spec.name, read_query(spec, *value));
  }
}

// Touches no controller state: it may run on the parse executor.
Dict parse_and_check(const SchemaRegistry& schemas, const std::string& schema, const std::string& body) {
  nlohmann::json doc = parse_bounded(body);
  if (auto fault = schemas.check(schema, doc)) throw HttpError(400, *fault);
  doc = nlohmann::json();  // the first copy goes before the second is made
  return parse_bounded_ordered(body);
}

// The document, or why it was refused. A refusal comes back as a value, not as an exception
// thrown on the parse thread: the exception object would be shared by two threads through a
// reference count the thread checker cannot follow.
struct ParsedBody {
  Dict body;
  unsigned status = 0;  // a refusal: its status and text; 500 for an internal fault
  std::string fault;
};

Awaitable<ParsedBody> parse_on(std::function<Dict()> parse) {
  ParsedBody out;
  try {
    out.body = parse();
  } catch (...) {
    // Classified here, as the loop would: a refusal keeps its status and text.
    ErrorReply err = map_exception(std::current_exception(), "");
    out.status = err.status;
    out.fault = err.status == 500 ? common::text_of(std::current_exception()) : std::move(err.description);
  }
  // What the document was read from (a copy some readers make) goes here too.
  parse = nullptr;
  co_return out;
}

// `parse` on the parse executor, after its memory is claimed at the gate; it touches no
// controller state. The request, and so the body it reads, lives until the reply is written.
Awaitable<Dict> parse_off_loop(const PipelineContext& p, std::size_t body_bytes, std::function<Dict()> parse) {
  ParseGate::Claim claim;
  if (p.parse_gate != nullptr) claim = co_await p.parse_gate->claim(ParseGate::claim_for_body(body_bytes));
  ParsedBody parsed =
      co_await boost::asio::co_spawn(p.parse_executor, parse_on(std::move(parse)), boost::asio::use_awaitable);
  if (parsed.status == 500) throw std::runtime_error(parsed.fault);  // logged, never shown
  if (parsed.status != 0) throw HttpError(parsed.status, std::move(parsed.fault));
  co_return std::move(parsed.body);
}

Awaitable<void> check_body(const RouteSpec& route, const PipelineContext& p, const std::string& body, Call& call) {
  switch (route.body) {
    case BodyKind::kNone:
      co_return;
    case BodyKind::kText:
      if (!route.read_text) {
        call.text = body;
        co_return;
      }
      // A document of any size: a small YAML text can take long to read.
      if (p.parse_executor) {
        call.body = co_await parse_off_loop(p, body.size(), [&route, &body] { return route.read_text(body); });
      } else {
        call.body = route.read_text(body);
      }
      co_return;
    case BodyKind::kJson: {
      if (body.empty()) throw HttpError(400, "/: request body required");
      if (p.parse_executor && body.size() >= p.off_loop_body_bytes) {
        call.body = co_await parse_off_loop(
            p, body.size(), [schemas = p.schemas, &route, &body] { return parse_and_check(*schemas, route.body_schema, body); });
      } else {
        call.body = parse_and_check(*p.schemas, route.body_schema, body);
      }
      co_return;
    }
  }
}

// A large reply's text, or why it could not be written: like a parse refusal, a failure comes
// back as a value rather than as an exception object shared by two threads.
struct RenderedReply {
  std::string text;
  std::optional<std::string> fault;
};

Awaitable<RenderedReply> render_on(const PipelineContext* p, std::function<std::string()> render) {
  RenderedReply out;
  try {
    if (p->before_off_loop_reply) p->before_off_loop_reply();
    out.text = render();
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
  // What the text was made from goes here too: freeing a large document is work of its own.
  render = nullptr;
  co_return out;
}

// A shared reply's text, or why it could not be made (see RenderedReply).
struct RenderedView {
  std::string_view text;
  std::optional<std::string> fault;
};

Awaitable<RenderedView> render_view_on(const PipelineContext* p, const std::function<std::string_view()>* render) {
  RenderedView out;
  try {
    if (p->before_off_loop_reply) p->before_off_loop_reply();
    out.text = (*render)();
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
  co_return out;
}

// The text of a shared reply (Call::render_shared), made on the reply executor when there is
// one; `render` keeps it alive.
Awaitable<std::string_view> render_shared_reply(const PipelineContext& p, const std::function<std::string_view()>& render) {
  if (!p.reply_executor) co_return render();
  RenderedView r =
      co_await boost::asio::co_spawn(p.reply_executor, render_view_on(&p, &render), boost::asio::use_awaitable);
  if (r.fault) throw std::runtime_error(*r.fault);  // logged, never shown
  co_return r.text;
}

// The reply's text from `render`, on the reply executor when there is one. `render` touches
// nothing of the controller's.
Awaitable<std::string> render_reply(const PipelineContext& p, std::function<std::string()> render) {
  if (!p.reply_executor) co_return render();
  RenderedReply r =
      co_await boost::asio::co_spawn(p.reply_executor, render_on(&p, std::move(render)), boost::asio::use_awaitable);
  if (r.fault) throw std::runtime_error(*r.fault);  // logged, never shown
  co_return std::move(r.text);
}

// A refusal is logged: a daemon left asking over loopback TCP without the secret shows here.
void check_internal_peer(const RouteSpec& route, const PipelineContext& p, const pkg::net::RequestContext& ctx) {
  try {
    p.peer_check->check(ctx);
  } catch (const HttpError& e) {
    auto method = ctx.request.method_string();
    log::Warning("{} {} refused for peer {}: {} (the unix socket or the compute secret passes)",
                 std::string_view(method.data(), method.size()), route.path, ctx.remote, e.what());
    throw;
  }
}

Awaitable<std::optional<std::string>> authenticate(const RouteSpec& route, const PipelineContext& p,
                                                   const pkg::net::RequestContext& ctx,
                                                   orvek_core::db::Session& session, std::string& token) {
  switch (route.auth) {
    case Auth::kNone:
      co_return std::nullopt;
    case Auth::kInternal:
      check_internal_peer(route, p, ctx);
      co_return std::nullopt;
    case Auth::kInternalSocket:
      // Any process on the host reaches loopback; the socket's mode and group keep the rest out.
      if (ctx.remote != "@" || PeerCheck::carries_forwarding_header(ctx.request)) {
        auto method = ctx.request.method_string();
        log::Warning("{} {} refused for peer {}: unix socket only", std::string_view(method.data(), method.size()),
                     route.path, ctx.remote);
        throw HttpError(403, "Internal path refused for this peer");
      }
      co_return std::nullopt;
    case Auth::kInternalUser:
      check_internal_peer(route, p, ctx);
      [[fallthrough]];
    case Auth::kUser: {
      std::string_view header = ctx.Header("Authorization");
      constexpr std::string_view kBearer = "Bearer ";
      if (header.substr(0, kBearer.size()) != kBearer || header.size() == kBearer.size())
        throw Unauthorized("No authorization token provided");
      if (p.resolver == nullptr) throw Unauthorized("Invalid token");
      token = std::string(header.substr(kBearer.size()));
      co_return co_await p.resolver->resolve(session, token);
    }
  }
  co_return std::nullopt;
}

// The challenge of a 401: which scheme to use, and whether the token that was sent is the fault.
std::string bearer_challenge(const pkg::net::RequestContext& ctx) {
  std::string_view header = ctx.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const bool token_given = header.substr(0, kBearer.size()) == kBearer && header.size() > kBearer.size();
  return token_given ? "Bearer error=\"invalid_token\"" : "Bearer";
}

void write_json(pkg::net::Response& res, unsigned status, std::string body) {
  res.result(static_cast<http::status>(status));
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
}

void write_yaml(pkg::net::Response& res, std::string body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/yaml; charset=utf-8");
  res.body() = std::move(body);
}

// A refused or failed request's reply: the error document, a 401's challenge, and a log line for
// a failure of our own (a 5xx other than the deliberate 501 and 503).
void write_failure(pkg::net::Response& res, const RouteSpec& route, const pkg::net::RequestContext& ctx,
                   const ErrorReply& err, const std::exception_ptr& failure, const std::string& request_id,
                   std::string_view stage) {
  if (err.status >= 500 && err.status != 501 && err.status != 503)
    log::Error("request {} {} failed{}: ({}) {}", request_id, route.key(), stage, err.class_name,
               common::text_of(failure));
  write_json(res, err.status, error_document(err.status, err.description));
  if (err.status == 401) res.set(http::field::www_authenticate, bearer_challenge(ctx));
}

Awaitable<void> serve(const RouteSpec& route, const PipelineContext& p, const pkg::net::RequestContext& ctx,
                      pkg::net::Response& res) {
  const auto start = std::chrono::steady_clock::now();
  const std::string request_id = next_request_id();
  std::optional<std::string> user_id;
  orvek_core::db::Session session = p.db->db_session_cls()();
  std::exception_ptr failure;
  pkg::net::ResponseStream* const stream = route.reply == ReplyKind::kJsonStream ? ctx.stream : nullptr;
  // The stream the reply went out on, if any: `stream`, or the connection's for a shared text.
  pkg::net::ResponseStream* streamed = stream;
  std::string gathered;  // a kJsonStream reply where the connection takes no streamed one
  try {
    if (ctx.request.body().size() > route.body_cap) throw HttpError(413, too_large_text(route.body_cap));
    std::string token;
    user_id = co_await authenticate(route, p, ctx, session, token);
    Call call{.frontdesk = p.frontdesk, .session = session, .user_id = user_id, .token = std::move(token),
              .peer = ctx.remote, .path = {}, .query = {}, .body = {}, .text = {}, .write = {}};
    call.blocking = p.parse_executor;
    // A streamed reply begins with the first piece, so a refusal before it is an ordinary error.
    if (route.reply == ReplyKind::kJsonStream)
      call.write = [stream, &gathered](std::string_view piece) -> Awaitable<void> {
        if (stream == nullptr) {
          gathered.append(piece);
          co_return;
        }
        if (!stream->begun()) {
          pkg::net::Response head{http::status::ok, 11};
          head.set(http::field::content_type, "application/json");
          co_await stream->Begin(std::move(head));
        }
        co_await stream->Write(piece);
      };
    check_path(ctx, call);
    check_query(route, ctx, call);
    co_await check_body(route, p, ctx.request.body(), call);
    Dict result = co_await common::spawn_as_user(p.executor, user_id, route.call(call),
                                                 boost::asio::use_awaitable);
    // A read-only request writes nothing: no empty SQLite transaction per request.
    if (session.has_changes()) session.commit();
    // A large document read from the body is freed off the loop too: that is work of its own.
    if (p.parse_executor && ctx.request.body().size() >= p.off_loop_body_bytes && !call.body.is_null())
      boost::asio::post(p.parse_executor, [document = std::move(call.body)]() mutable { document = Dict(); });
    switch (route.reply) {
      case ReplyKind::kNoContent:
        // An action that could not reach its element says so in a JSON string instead.
        if (!result.is_null()) {
          write_json(res, 200, json_reply_text(result));
          break;
        }
        res.result(http::status::no_content);
        break;
      case ReplyKind::kJsonStream:
        if (stream != nullptr && stream->begun()) {
          co_await stream->End();
        } else {
          write_json(res, 200, std::move(gathered));
        }
        break;
      case ReplyKind::kJsonText:
        if (!result.is_string()) throw std::logic_error("reply of " + route.key() + " is not JSON text");
        write_json(res, 200, std::move(result.get_ref<std::string&>()));
        break;
      case ReplyKind::kYamlText:
        if (call.render) {
          write_yaml(res, co_await render_reply(p, std::move(call.render)));
          break;
        }
        // A route that offers a JSON form as well (asked for by a query) replies a document.
        if (result.is_object() || result.is_array()) {
          write_json(res, 200, json_reply_text(result));
          break;
        }
        if (!result.is_string()) throw std::logic_error("reply of " + route.key() + " is not YAML text");
        write_yaml(res, std::move(result.get_ref<std::string&>()));
        break;
      case ReplyKind::kJsonString:
        if (!result.is_string()) throw std::logic_error("reply of " + route.key() + " is not a string");
        [[fallthrough]];
      case ReplyKind::kJson:
        if (route.reply == ReplyKind::kJson && call.render_shared) {
          const std::string_view text = co_await render_shared_reply(p, call.render_shared);
          if (ctx.stream == nullptr) {
            write_json(res, 200, std::string(text));
          } else {
            // Its length is known: the text goes out whole from where it is kept, unchunked.
            pkg::net::Response head{http::status::ok, ctx.request.version()};
            head.set(http::field::content_type, "application/json");
            streamed = ctx.stream;
            co_await streamed->BeginSized(std::move(head), text.size());
            co_await streamed->Write(text);
            co_await streamed->End();
            res.result(http::status::ok);
          }
          // The last holder of an outdated list frees it there, off the loop.
          if (p.reply_executor)
            boost::asio::post(p.reply_executor, [owner = std::move(call.render_shared)]() mutable { owner = nullptr; });
          break;
        }
        if (route.reply == ReplyKind::kJson && (call.render || route.large_reply)) {
          if (!call.render)
            call.render = [document = std::move(result)]() mutable {
              std::string text = json_reply_text(document);
              document = Dict();
              return text;
            };
          write_json(res, 200, co_await render_reply(p, std::move(call.render)));
          break;
        }
        write_json(res, 200, json_reply_text(result));
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    session.close();
    common::rethrow_if_cancellation(failure);
    ErrorReply err = map_exception(failure, request_id);
    // The status line went out with the first piece: the client gets a reply cut short (the
    // server closes the connection), never an error document after part of a body.
    if (streamed != nullptr && streamed->begun())
      log::Error("request {} {}: streamed reply cut short after {} bytes ({})", request_id, route.key(),
                 streamed->bytes(), err.class_name);
    res = pkg::net::Response{};
    write_failure(res, route, ctx, err, failure, request_id, "");
  }
  if (p.trimmer != nullptr) {
    const std::size_t replied = streamed != nullptr ? streamed->bytes() : res.body().size();
    if (ctx.request.body().size() >= p.large_request_bytes || replied >= p.large_request_bytes ||
        (route.method == http::verb::delete_ && !failure))
      p.trimmer->request();
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  auto method = ctx.request.method_string();
  log::Info("{} {} {} user={} {}us", std::string_view(method.data(), method.size()), ctx.path(),
            res.result_int(), user_id.value_or("-"), took.count());
}

// Whoever may not call the route hears so before sending its body: the token (and the peer) and
// the route's `before_body` right. Everything is checked again once the body is in.
Awaitable<bool> check_before_body(const RouteSpec& route, const PipelineContext& p,
                                  const pkg::net::RequestContext& ctx, pkg::net::Response& res) {
  const auto start = std::chrono::steady_clock::now();
  orvek_core::db::Session session = p.db->db_session_cls()();
  std::optional<std::string> user_id;
  std::exception_ptr failure;
  try {
    std::string token;
    user_id = co_await authenticate(route, p, ctx, session, token);
    if (route.before_body) {
      Call call{.frontdesk = p.frontdesk, .session = session, .user_id = user_id, .token = std::move(token),
                .peer = ctx.remote, .path = {}, .query = {}, .body = {}, .text = {}, .write = {}};
      check_path(ctx, call);
      co_await common::spawn_as_user(p.executor, user_id, route.before_body(call), boost::asio::use_awaitable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  session.close();
  if (!failure) co_return true;
  common::rethrow_if_cancellation(failure);
  const std::string request_id = next_request_id();
  ErrorReply err = map_exception(failure, request_id);
  write_failure(res, route, ctx, err, failure, request_id, " before its body");
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  auto method = ctx.request.method_string();
  log::Info("{} {} {} user={} {}us", std::string_view(method.data(), method.size()), ctx.path(),
            res.result_int(), user_id.value_or("-"), took.count());
  co_return false;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = path.find('/');
    out.push_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return out;
}

bool template_matches(std::string_view templ, std::string_view path) {
  auto t = split_path(templ);
  auto p = split_path(path);
  if (t.size() != p.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!t[i].empty() && t[i].front() == '{') continue;
    if (t[i] != p[i]) return false;
  }
  return true;
}

constexpr std::size_t kFallbackBodyCap = 64 * 1024;

// What no route claims under the API prefixes still gets the error document: 405 with Allow
// for a known path asked with another method, else 404.
void add_fallback(pkg::net::Router& router, std::string_view prefix, const std::vector<RouteSpec>& table) {
  router
      .HandlePrefix(prefix,
                    [table](const pkg::net::RequestContext& ctx, pkg::net::Response& res) {
                      std::string allow;
                      for (const auto& r : table) {
                        if (!template_matches(r.path, ctx.path())) continue;
                        auto m = http::to_string(r.method);
                        if (allow.find(std::string_view(m.data(), m.size())) != std::string::npos) continue;
                        if (!allow.empty()) allow += ", ";
                        allow.append(m.data(), m.size());
                      }
                      if (allow.empty()) {
                        write_json(res, 404, error_document(404, "Not found"));
                      } else {
                        write_json(res, 405, error_document(405, "Method not allowed"));
                        res.set(http::field::allow, allow);
                      }
                    })
      .NoLog()
      // A path no route claims takes no large body either.
      .BodyLimit(kFallbackBodyCap, too_large_reply(kFallbackBodyCap));
}

}  // namespace

pkg::net::Handler too_large_reply(std::size_t cap) {
  return [cap](const pkg::net::RequestContext&, pkg::net::Response& res) {
    write_json(res, 413, error_document(413, too_large_text(cap)));
  };
}

void add_routes(pkg::net::Router& router, const std::vector<RouteSpec>& table,
                std::shared_ptr<const PipelineContext> ctx) {
  for (const auto& route : table) {
    if (!route.call) throw std::invalid_argument("route " + route.key() + " has no binding");
    if (route.body == BodyKind::kJson && (ctx->schemas == nullptr || !ctx->schemas->has(route.body_schema)))
      throw std::invalid_argument("route " + route.key() + ": unknown schema " + route.body_schema);
    if ((route.auth == Auth::kInternal || route.auth == Auth::kInternalUser) && ctx->peer_check == nullptr)
      throw std::invalid_argument("route " + route.key() + ": internal route without peer check");
    auto added =
        router
            .HandleAsync(route.method, route.path,
                         [route, ctx](const pkg::net::RequestContext& rc, pkg::net::Response& res) -> Awaitable<void> {
                           co_await serve(route, *ctx, rc, res);
                         })
            .NoLog()
            // Refused before the body is read (and with no "100 Continue"): a route reads no more
            // than it takes, whoever sends it.
            .BodyLimit(route.body_cap, too_large_reply(route.body_cap));
    // Nor does a caller without the token (or the right) get to send it a body.
    if (route.auth != Auth::kNone)
      added.BeforeBody([route, ctx](const pkg::net::RequestContext& rc, pkg::net::Response& res) -> Awaitable<bool> {
        co_return co_await check_before_body(route, *ctx, rc, res);
      });
  }
  add_fallback(router, "/api/v0", table);
  add_fallback(router, "/api/internal", table);
}

}  // namespace service::api
