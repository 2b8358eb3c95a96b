#pragma once
// The two login checks against the controller and the values a login leaves for the sessions.
//
// The checks block (bounded: the REST client's own limits for passwords, 10 s for keys) and
// are made on the login threads; one ControllerAuth serves them all at once. Key questions go to
// the controller's internal unix socket, the only place it answers them.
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

// The reply of /api/internal/sshauth (and of its check, without "data").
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

// Where the controller's internal unix socket is by default; the key questions go there only.
inline constexpr const char* kControllerSocket = "/run/tavro2/controller.sock";

class ControllerAuth {
 public:
  // `controller`: the REST base URL (password logins); `controller_socket`: the controller's
  // internal unix socket (key logins).
  ControllerAuth(std::string controller, std::string controller_socket, bool noverify, std::string dropdir);
  ~ControllerAuth();

  // A fresh REST client logs in with the password and asks `authok`; logs the outcome.
  std::optional<SessionValues> CheckPassword(const std::string& user, const std::string& password,
                                             const std::string& client);
  // Whether `key` (one-line authorized-keys form) is one of `user`'s: the answer to a client that
  // only names a key, so no token is asked for. `source` is the client's address. Logs
  // "auth failed" when the controller does not say yes.
  bool CheckKey(const std::string& user, const std::string& key, const std::string& source);
  // The login with `key`, for once the client's signature made with it has been verified: the
  // controller issues the user's token. Logs "auth failed" when it does not.
  std::optional<SessionValues> KeyLogin(const std::string& user, const std::string& key, const std::string& source);

 private:
  // Asks the sshauth path `path`; the parsed reply when it says status 200.
  std::optional<AuthData> AskKey(const std::string& path, const std::string& user, const std::string& key,
                                 const std::string& source);

  std::string controller_;
  bool noverify_;
  std::string dropdir_;
  std::unique_ptr<pkg::net::HttpClient> keys_client_;
};

}  // namespace shellgate
