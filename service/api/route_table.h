#pragma once
// The description of one REST or internal route, from which the router and the rights-case rows
// are generated. The request pipeline (pipeline.h) does everything a route shares: body cap,
// authentication or peer check, path, query and body validation, one session, the error map and
// the reply; a route's `call` only binds the validated request to one operation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/verb.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"

namespace frontdesk {
class Frontdesk;
}

namespace service::api {

namespace http = boost::beast::http;
using orvek_core::Dict;
using orvek_core::common::Awaitable;

inline constexpr std::size_t kDefaultBodyCap = 1024 * 1024;
inline constexpr std::size_t kTopologyBodyCap = 16 * 1024 * 1024;
inline constexpr std::size_t kConsoleProgressBodyCap = 4 * 1024;

// Who may call: anybody, a user holding a valid token, a peer of the system's own daemons, or
// such a peer passing on a user's token (pktsplit asking whether that user may read a capture):
// the peer check first, then the token.
// kInternalSocket: only a peer on the controller's internal unix socket (its file mode and group
// say who), for paths whose answer is a login: neither loopback nor the compute secret passes.
enum class Auth { kNone, kUser, kInternal, kInternalUser, kInternalSocket };
std::string_view to_text(Auth a) noexcept;

// How the operation's result is written: a JSON document, a bare JSON string (keys, tokens),
// 204 with no body, JSON text the operation has already written (a string holding it, sent
// as it is), or JSON text the binding writes piece by piece through Call::write (sent as it
// comes, in chunks, where the connection allows; else gathered and sent whole).
// kYamlText: a YAML document the operation has written, sent as text/yaml (a dictionary or
// list in its place, where a query asked for the JSON form, is sent as JSON).
enum class ReplyKind { kJson, kJsonString, kNoContent, kJsonText, kYamlText, kJsonStream };

// How the body is read: none, JSON checked against the route's schema, or plain text.
enum class BodyKind { kNone, kJson, kText };

struct QuerySpec {
  enum class Type { kBool, kInt, kUuid, kText };
  std::string name;
  Type type = Type::kText;
  bool required = false;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The value an absent key takes (null: none, the key stays absent for the binding). The
  // REST reference shows it as the default.
  Dict fallback;
};

// A query value after its spec has read it.
using QueryValue = Dict;  // boolean, integer or string

// What a route's binding receives: everything already checked.
struct Call {
  frontdesk::Frontdesk* frontdesk = nullptr;
  orvek_core::db::Session& session;
  std::optional<std::string> user_id;
  // The bearer token the request authenticated with (Auth::kUser, kInternalUser); never logged.
  std::string token;
  // The peer address as the server saw it ("127.0.0.1:41234", "@" on the unix socket).
  std::string peer;
  std::map<std::string, std::string, std::less<>> path;   // UUID texts for *_id parameters
  std::map<std::string, QueryValue, std::less<>> query;   // only the keys that were given
  Dict body;                                               // kJson
  std::string text;                                        // kText
  // ReplyKind::kJsonStream: where the reply's text goes, piece by piece. Nothing written
  // before the operation fails leaves the error reply as it would be.
  std::function<Awaitable<void>(std::string_view)> write;
  // ReplyKind::kJson (kYamlText): set by a binding that copied on the loop everything its reply
  // needs; it builds the reply's JSON (YAML) text from that copy alone (no controller state, no session), so the
  // pipeline may run it off the loop. The operation's own result is then not sent.
  std::function<std::string()> render;
  // ReplyKind::kJson, instead of `render`: for a reply whose text something shared keeps (a
  // lab's cached list), made once and sent to every asker. Returns that text (making it the
  // first time, off the loop like `render`); the function keeps its owner, and so the text,
  // alive. The text goes out from where it is, without a copy per reply.
  std::function<std::string_view()> render_shared;
  // Where blocking work that touches no controller state may run (the parse pool); empty when
  // the service has no such pool.
  boost::asio::any_io_executor blocking = {};

  const std::string& path_param(std::string_view name) const;
  // The query value, or `fallback` when the key was not given.
  QueryValue query_or(std::string_view name, QueryValue fallback) const;
};

using Binding = std::function<Awaitable<Dict>(Call&)>;

struct RouteSpec {
  http::verb method = http::verb::get;
  std::string path;  // template with {name} segments; names ending in "_id" carry UUID text
  Auth auth = Auth::kUser;
  // The Frontdesk operation the route serves; empty for the host's own replies (authok).
  std::string operation;
  Binding call;
  std::vector<QuerySpec> query;
  BodyKind body = BodyKind::kNone;
  std::string body_schema;  // name of the schema file without ".json" (kJson)
  ReplyKind reply = ReplyKind::kJson;
  std::size_t body_cap = kDefaultBodyCap;
  // The route's right where it needs no body (the caller may change the lab named in the path):
  // checked with the token before the body is read, so that whoever lacks it never gets to send
  // a body. The `call` checks it again with the body.
  Binding before_body;
  // BodyKind::kText read to a document: the binding gets it in `body` (and no `text`). It runs
  // off the loop where the pipeline has a parse executor, so it touches no controller state; it
  // throws as the binding would (ValueError: 400).
  std::function<Dict(std::string_view text)> read_text;
  // ReplyKind::kJson whose reply grows with a lab or with the system (a lab's elements, the lab
  // list): the result, a copy of its own, is written to text off the loop where the pipeline
  // has a reply executor, so other users' requests do not wait for it.
  bool large_reply = false;

  std::string key() const;  // "GET /api/v0/authok"
};

// The text of a JSON reply, as the pipeline writes every document.
std::string json_reply_text(const Dict& document);

// Principals of the rights-case harness.
enum class Principal {
  kOwner,
  kGroupReadOnly,
  kGroupReadWrite,
  kOtherUser,
  kAdministrator,
  kNoToken,
  kExpiredToken,
  // Internal routes: a caller over loopback TCP with nothing more (any account of the host), a
  // daemon on the controller's unix socket, and a compute host presenting the compute secret.
  // A user principal on an internal route is a daemon on the unix socket passing that user's
  // token on.
  kLoopbackPeer,
  kSocketPeer,
  kComputeSecretPeer,
};
std::string_view to_text(Principal p) noexcept;

// One expected outcome: `route` (RouteSpec::key) called as `principal` answers `status`.
struct RightsRow {
  std::string route;
  Principal principal;
  unsigned status;
};

// The production table and its rights rows (routes.cpp).
const std::vector<RouteSpec>& routes();
const std::vector<RightsRow>& rights_rows();

// The expected status of one route for the five signed-in principals.
struct PrincipalStatuses {
  const char* route;
  unsigned owner, ro, rw, other, admin;
};
// The route's five rows, plus 401 without a token and with an expired one.
void add_principal_rows(std::vector<RightsRow>& rows, const PrincipalStatuses& statuses);

}  // namespace service::api
