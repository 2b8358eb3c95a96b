#pragma once
// The two login checks against the controller and the values a login leaves for the sessions.
//
// Both checks block (bounded: the REST client's own limits for passwords, 10 s for keys) and
// are made on the login threads; one ControllerAuth serves them all at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pkg::net {
class HttpClient;
}

namespace shellgate {

// Stored on the connection by a successful login and read by each of its sessions.
struct SessionValues {
  std::string jwt;  // the user's controller token: never logged
  bool is_admin = false;
  std::string dropdir;
};

// The public-key switch: "on", "yes", "true" or "1" in any letter case; anything else is off.
bool PubkeyAuthEnabled(const char* value);

// The reply of /api/internal/sshauth.
struct AuthData {
  std::string username;
  bool admin = false;
  std::string user_id;
  std::string data;  // the token
  long status = 0;
};
// A 200 reply's body; nullopt with `error` when it is not such a document.
std::optional<AuthData> ParseAuthData(std::string_view body, std::string& error);

// The longest sshauth reply read: it carries a token and a few short members.
inline constexpr std::size_t kMaxSshAuthReplyBytes = 64 * 1024;

class ControllerAuth {
 public:
  ControllerAuth(std::string controller, bool noverify, std::string dropdir);
  ~ControllerAuth();

  // A fresh REST client logs in with the password and asks `authok`; logs the outcome.
  std::optional<SessionValues> CheckPassword(const std::string& user, const std::string& password,
                                             const std::string& client);
  // Asks the controller whether `key` (one-line authorized-keys form) belongs to `user`;
  // logs "auth failed" when it does not say so.
  std::optional<SessionValues> CheckKey(const std::string& user, const std::string& key);

 private:
  std::string controller_;
  bool noverify_;
  std::string dropdir_;
  std::unique_ptr<pkg::net::HttpClient> keys_client_;
};

}  // namespace shellgate
