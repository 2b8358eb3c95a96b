/*
 * Turns a user's credentials into SessionValues by asking the controller. Passwords go through a
 * REST client made for that one call, keys through an HTTP client made in the constructor and kept
 * as long as the object. Both key questions run through AskKey, which posts the key and has
 * ParseAuthData read the answer; they differ in the path asked and in what they keep of it. A
 * failed check is logged and reaches the caller as false or an empty optional.
 */
#include "pkg/shellgate/login.h"

#include <strings.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/apiclient.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"

namespace shellgate {

namespace log = pkg::kit::log;

// Null, which getenv gives for an unset variable, is off.
bool PubkeyAuthEnabled(const char* value) {
  if (value == nullptr) return false;
  for (const char* on : {"on", "yes", "true", "1"}) {
    if (::strcasecmp(value, on) == 0) return true;
  }
  return false;
}

std::optional<AuthData> ParseAuthData(std::string_view body, std::string& error) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) {
      error = "sshauth reply is not a JSON object";
      return std::nullopt;
    }
    AuthData a;
    // A member that is missing or null keeps its default, so a reply without a status ends as 0,
    // which AskKey refuses. A member of the wrong type, such as text for the status, makes get_to
    // throw into the handler below.
    auto take = [&](const char* name, auto& field) {
      if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(field);
    };
    take("username", a.username);
    take("admin", a.admin);
    take("user_id", a.user_id);
    take("data", a.data);
    take("status", a.status);
    return a;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

ControllerAuth::ControllerAuth(std::string controller, std::string controller_socket, bool noverify,
                               std::string dropdir)
    : controller_(std::move(controller)), noverify_(noverify), dropdir_(std::move(dropdir)) {
  pkg::net::ClientOptions o;
  o.total_timeout = std::chrono::seconds(10);
  o.connect_timeout = std::chrono::seconds(10);
  o.proxy_mode = pkg::net::ProxyMode::kNone;  // a local socket: no proxy in between
  o.max_response_bytes = kMaxSshAuthReplyBytes;
  o.unix_socket = std::move(controller_socket);
  keys_client_ = std::make_unique<pkg::net::HttpClient>(o);
}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to delete it.
ControllerAuth::~ControllerAuth() = default;

std::optional<SessionValues> ControllerAuth::CheckPassword(const std::string& user,
                                                           const std::string& password,
                                                           const std::string& client) {
  pkg::apiclient::APIClient api(user, password, controller_, !noverify_);
  std::string reply;
  if (pkg::apiclient::Error err = api.Do("GET", "authok", reply)) {
    if (auto e = pkg::apiclient::ParseAPIError(err)) {
      log::Error("{}: {}", e->code, e->description);
    } else {
      log::Error("{}", err.text());
    }
    log::Info("User '{}' FAILED authentication, {}", user, client);
    return std::nullopt;
  }
  log::Info("User '{}' PASSED authentication, {}", user, client);
  return SessionValues{.jwt = api.Token(), .is_admin = api.IsAdmin(), .dropdir = dropdir_};
}

std::optional<AuthData> ControllerAuth::AskKey(const std::string& path, const std::string& user,
                                              const std::string& key, const std::string& source) {
  nlohmann::ordered_json body;
  body["password"] = key;
  body["username"] = user;
  body["source"] = source;
  pkg::net::ClientResult r = keys_client_->Do({.method = "POST", .url = "http://controller" + path, .body = body.dump()});
  if (!r.ok()) {
    log::Error("auth failed {}", r.error);
    return std::nullopt;
  }
  // Starts with status 0, so an HTTP answer other than 200 is refused by the check below without
  // its body being parsed. HTTP 200 alone is not enough either: a body saying 403 is refused there
  // too.
  AuthData data;
  if (r.response.status == 200) {
    std::string error;
    auto parsed = ParseAuthData(r.response.body, error);
    if (!parsed) {
      log::Error("auth failed {}", error);
      return std::nullopt;
    }
    data = std::move(*parsed);
  }
  if (data.status != 200) {
    log::Error("auth failed");
    return std::nullopt;
  }
  return data;
}

bool ControllerAuth::CheckKey(const std::string& user, const std::string& key, const std::string& source) {
  return AskKey("/api/internal/sshauth/check", user, key, source).has_value();
}

std::optional<SessionValues> ControllerAuth::KeyLogin(const std::string& user, const std::string& key,
                                                      const std::string& source) {
  auto data = AskKey("/api/internal/sshauth", user, key, source);
  if (!data) return std::nullopt;
  // A reply without an admin member arrives here as false.
  return SessionValues{.jwt = std::move(data->data), .is_admin = data->admin, .dropdir = dropdir_};
}

}  // namespace shellgate
