#pragma once
// The request pipeline shared by every route of the table, in this order:
//   body cap (413) -> authentication (for a request with a body also before the body is read,
//   with the route's `before_body` right) -> authentication (route's Auth: a token through the AuthResolver, the
//   internal peer check, or both in that order) -> path ids (UUID text), typed query, JSON body against the route's
//   schema (a text body the route reads to a document: read off the loop, within the parse
//   gate) -> one Session -> the route's operation, run as the acting user -> commit on success,
//   close without commit on any failure -> the reply, or the error document of api_error.h
//   (a 401 with WWW-Authenticate: Bearer, plus error="invalid_token" when a token was sent).
// One log line per request, at info whatever the status: method, path (no query), status, user
// id, duration; only a fault of ours (500) adds an error line. Neither the
// Authorization header nor request or reply bodies are logged.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/db/db_handler.h"
#include "pkg/net/router.h"
#include "service/api/memory_trim.h"
#include "service/api/parse_gate.h"
#include "service/api/peer_check.h"
#include "service/api/route_table.h"
#include "service/api/schemas.h"

namespace service::api {

// Turns a bearer token into the acting user's id. The users and tokens module plugs in here.
class AuthResolver {
 public:
  virtual ~AuthResolver() = default;
  // Throws Unauthorized (unknown or expired token) or any error of the lookup.
  virtual Awaitable<std::string> resolve(orvek_core::db::Session& session, std::string token) = 0;
};

struct PipelineContext {
  boost::asio::any_io_executor executor;  // the controller loop
  orvek_core::db::DbHandler* db = nullptr;
  frontdesk::Frontdesk* frontdesk = nullptr;
  // Null: no user can be authenticated yet, every user route answers 401.
  AuthResolver* resolver = nullptr;
  const PeerCheck* peer_check = nullptr;
  const SchemaRegistry* schemas = nullptr;
  // Where JSON bodies of `off_loop_body_bytes` or more are parsed and checked, so that a large
  // body does not hold the loop while other requests wait; null: on the loop.
  boost::asio::any_io_executor parse_executor;
  std::size_t off_loop_body_bytes = 256 * 1024;
  // Where set, every parse off the loop first claims the memory its document may take there
  // (and waits for it, or is refused with 503).
  ParseGate* parse_gate = nullptr;
  // Where set, asked to give freed memory back after a request whose body or reply reached
  // `large_request_bytes`, and after a removal (DELETE), which may free a whole lab.
  MemoryTrimmer* trimmer = nullptr;
  std::size_t large_request_bytes = 1024 * 1024;
  // Where large replies (RouteSpec::large_reply, Call::render) are written to text, off the
  // loop; null: on the loop.
  boost::asio::any_io_executor reply_executor;
  // Tests: runs on the reply executor before each reply written there.
  std::function<void()> before_off_loop_reply;
};

// Adds every route of `table` to `router`, and under /api/v0 and /api/internal a fallback that
// answers unclaimed paths with the error document (404, or 405 with Allow). Throws std::invalid_argument for a route whose body
// schema is unknown or whose binding is missing. `ctx` must outlive the router's use.
void add_routes(pkg::net::Router& router, const std::vector<RouteSpec>& table,
                std::shared_ptr<const PipelineContext> ctx);

// The server's 413 reply to a body over its own limit of `cap` bytes: the error document.
pkg::net::Handler too_large_reply(std::size_t cap);

// The largest body cap of the table (the server's own limit must admit it).
std::size_t largest_body_cap(const std::vector<RouteSpec>& table);

// True for 8-4-4-4-12 hexadecimal text.
bool is_uuid_text(std::string_view s);

}  // namespace service::api
