/*
 * Carries requests to the controller and manages the login behind them. roundTrip checks the
 * method and URL, sends the request with the current token and, on a first 401, clears the token
 * and calls getAuthToken before going round once more. mu_ guards the token, user id and admin
 * flag and is held for a whole login, but not while an ordinary request is under way. Logins and
 * requests share one HTTP client, built on first use.
 */
#include "pkg/apiclient/apiclient.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"

namespace pkg::apiclient {

namespace klog = pkg::kit::log;
using namespace std::chrono_literals;

namespace {

std::string normaliseController(std::string c) {
  if (c.rfind("https://", 0) == 0 || c.rfind("http://", 0) == 0) return c;
  return "https://" + c;
}

// RFC 9110 token characters: what a request method may hold.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    // The cast keeps bytes from 128 up positive whether or not char is signed, so the upper bound
    // below catches them.
    auto c = static_cast<unsigned char>(ch);
    // Drops control characters, the space, DEL and non-ASCII bytes; "GE T" fails here at its
    // space.
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// Names a JSON type for the decoding errors; signed, unsigned and floating-point values all come
// out as "number".
const char* jsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// With no overall limit, the connect and header timeouts are what bound the wait for a controller
// that does not answer.
pkg::net::ClientOptions ControllerClientOptions(bool verify_tls) {
  pkg::net::ClientOptions o;
  o.total_timeout = 0ms;  // the client itself has no overall limit
  o.connect_timeout = 30s;
  o.tcp_keepalive = 30s;
  o.header_timeout = 30s;
  o.expect_continue_timeout = 1s;
  o.max_idle_connections = 20;
  o.idle_timeout = 30s;
  o.accept_compression = true;
  o.proxy_mode = pkg::net::ProxyMode::kNone;
  o.verify_tls = verify_tls;
  // The replies are lists of labs, consoles and users: a bigger one is a fault, never data.
  o.max_response_bytes = kMaxReplyBytes;
  return o;
}

// Sends nothing and builds no HTTP client; both wait for the first request or login.
APIClient::APIClient(std::string username, std::string password, std::string controller,
                     bool verify_tls)
    : username_(std::move(username)),
      password_(std::move(password)),
      controller_(normaliseController(std::move(controller))),
      verify_tls_(verify_tls) {}

APIClient::~APIClient() = default;

// Returns a copy made under the lock, since a login on another thread may replace the string at
// any moment.
std::string APIClient::Token() const {
  std::lock_guard lk(mu_);
  return auth_token_;
}
// An empty token means "not logged in": the next getAuthToken then really logs in instead of
// returning early.
void APIClient::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  auth_token_ = std::move(token);
}
bool APIClient::IsAdmin() const {
  std::lock_guard lk(mu_);
  return is_admin_;
}
std::string APIClient::UserID() const {
  std::lock_guard lk(mu_);
  return user_id_;
}

// Guarded by its own once flag, not by mu_: getAuthToken calls this with mu_ held, and locking it
// again would deadlock.
pkg::net::HttpClient& APIClient::client() {
  std::call_once(client_once_, [this] {
    KLOG_V(3, "verify flag: {}", verify_tls_ ? "true" : "false");
    http_client_ = std::make_unique<pkg::net::HttpClient>(ControllerClientOptions(verify_tls_));
  });
  return *http_client_;
}

Error APIClient::getAuthToken() {
  // Held across the network call, so a second caller waits and returns early if a token is there
  // by then. The code below must write the fields directly, because SetToken() would lock the same
  // mutex again.
  std::lock_guard lk(mu_);
  if (!auth_token_.empty()) {
    KLOG_V(2, "already authenticated");
    return {};
  }
  KLOG_V(2, "authenticating...");
  std::string url = fmt::format("{}/api/v{}/auth_extended", controller_, kAPIVersion);
  KLOG_V(2, "Auth URL: {}", url);

  // The ordered type keeps username ahead of password in the body; plain json would sort the keys.
  nlohmann::ordered_json creds;
  creds["username"] = username_;
  creds["password"] = password_;
  pkg::net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = creds.dump();
  req.send_body = true;
  // The login sets no header of its own: no content type, accept or authorization.

  pkg::net::ClientResult r = client().Do(req);
  if (!r.ok()) return Error(r.error);
  // Status only: reply headers may carry cookies, and the body carries the token.
  KLOG_V(3, "Auth Response: {{Status:{} {} StatusCode:{}}}", r.response.status,
         r.response.reason, r.response.status);
  // The reply body is left out of the error; only the status travels with the fixed text.
  if (r.response.status != 200) return Error("can't get auth token", r.response.status);

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(r.response.body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  // A bare null counts as success and leaves the stored fields as they were.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error(fmt::format("json: cannot unmarshal {} into authResponse", jsonKind(doc)));
  // Every member that decodes is kept, also when another one does not.
  std::string first_error;
  // A missing or null member leaves its target unchanged. A wrong type is noted only if no earlier
  // one was, so the order of the calls below decides which error is reported.
  auto take_string = [&](const char* key, std::string& into) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return;
    if (it->is_string()) {
      into = it->get<std::string>();
    } else if (first_error.empty()) {
      first_error = fmt::format("json: cannot unmarshal {} into authResponse.{} of type string",
                                jsonKind(*it), key);
    }
  };
  std::string ignored_username;
  take_string("id", user_id_);
  // Read only to check its type; the value is dropped.
  take_string("username", ignored_username);
  take_string("token", auth_token_);
  if (auto it = doc.find("admin"); it != doc.end() && !it->is_null()) {
    if (it->is_boolean()) {
      is_admin_ = it->get<bool>();
    } else if (first_error.empty()) {
      first_error = fmt::format("json: cannot unmarshal {} into authResponse.admin of type bool",
                                jsonKind(*it));
    }
  }
  // The token may already be stored at this point. With "admin":"yes" the login returns an error,
  // yet a following Login() finds the token and succeeds.
  if (!first_error.empty()) return Error(first_error);
  return {};
}

Error APIClient::roundTrip(std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, std::string& reply) {
  // Limits the loop to two passes, however often the controller answers 401.
  bool relogged = false;
  for (;;) {
    // Built again in each pass because it is moved into the request below.
    std::string url = fmt::format("{}/api/v{}/{}", controller_, kAPIVersion, path);
    if (!validMethod(method)) {
      Error e(fmt::format("net/http: invalid method \"{}\"", method));
      klog::Error("{}", e.text());
      return e;
    }
    // The parse only checks the syntax; the original text is what gets sent. A path such as
    // "labs\x01" stops here.
    if (auto u = boost::urls::parse_uri(url); !u) {
      Error e(fmt::format("parse \"{}\": {}", url, u.error().message()));
      klog::Error("{}", e.text());
      return e;
    }
    pkg::net::ClientRequest req;
    req.method = std::string(method);
    req.url = std::move(url);
    if (body) {
      req.body = *body;
      req.send_body = true;
    }
    // Token() is read in each pass, so the repeat carries the token from the new login.
    req.headers = {{"Accept", "application/json"},
                   {"Authorization", fmt::format("Bearer {}", Token())}};

    pkg::net::ClientResult r = client().Do(req);
    if (!r.ok()) {
      klog::Error("{}", r.error);
      return Error(r.error);
    }
    KLOG_V(2, "code: {} {}", r.response.status, r.response.reason);
    if (r.response.status == 200) {
      reply = std::move(r.response.body);
      return {};
    }
    if (r.response.status == 401 && !relogged) {
      relogged = true;
      // Must precede the login, which returns at once while a token is held.
      SetToken("");
      // An Error is true on failure, so the negation means the login worked. If it failed, its own
      // error is dropped and the caller gets the 401 reply below.
      if (!getAuthToken()) continue;  // logged in again: repeat the request once
    }
    // Any status other than 200 ends here. An empty body still makes a failed Error, because
    // failure is a flag apart from the text.
    return Error(std::move(r.response.body), r.response.status);
  }
}

std::optional<APIError> ParseAPIError(const Error& err) {
  if (!err) return std::nullopt;
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next line
  // turns into nothing.
  nlohmann::json doc = nlohmann::json::parse(err.text(), nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  APIError out;
  // A null document counts as an APIError with an empty description and code 0.
  if (doc.is_null()) return out;
  if (auto it = doc.find("description"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.description = it->get<std::string>();
  }
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    // Accepts 401 but not "401" or 401.0; one member of the wrong type rejects the whole document.
    if (!it->is_number_integer()) return std::nullopt;
    out.code = it->get<int64_t>();
  }
  return out;
}

}  // namespace pkg::apiclient
