#pragma once
// Small client of the controller's REST API shared by the SSH service and the terminal-server
// menu: logs in through auth_extended, keeps the bearer token, sends requests below /api/v0/,
// decodes JSON replies and logs in again once when the controller answers 401.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace pkg::net {
class HttpClient;
struct ClientOptions;
}  // namespace pkg::net

namespace pkg::apiclient {

inline constexpr int kAPIVersion = 0;
// Replies longer than this fail with a transport error instead of being read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// An error value: empty when the call succeeded. Its text is the transport's own text,
// "can't get auth token", a JSON decoding error, or the controller's reply body verbatim.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, long http_status = 0)
      : failed_(true), text_(std::move(text)), http_status_(http_status) {}
  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }
  // The reply status whose body is the text; 0 when the error did not come from a reply.
  long http_status() const noexcept { return http_status_; }

 private:
  bool failed_ = false;
  std::string text_;
  long http_status_ = 0;
};

// The controller's error document.
struct APIError {
  std::string description;
  int64_t code = 0;
};
// The error's text read as an APIError document, or nothing when it is not one.
std::optional<APIError> ParseAPIError(const Error& err);

class APIClient {
 public:
  // A controller URL not starting with "https://" or "http://" (exactly, lower case) gets
  // "https://" in front.
  APIClient(std::string username, std::string password, std::string controller, bool verify_tls);
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Sends one request below /api/v0/ (path may carry a query) and decodes a 200 reply's JSON
  // into result. On a 401 it drops the token, logs in and repeats the request once.
  template <class T>
  Error Do(std::string_view method, std::string_view path, T& result,
           std::optional<std::string> body = std::nullopt) {
    std::string reply;
    Error err = roundTrip(method, path, body, reply);
    if (err) return err;
    return decode(reply, result);
  }

  std::string Token() const;
  void SetToken(std::string token);
  bool IsAdmin() const;
  std::string UserID() const;
  const std::string& Username() const { return username_; }
  const std::string& Controller() const { return controller_; }

  // Performs the login (nothing when a token is held already).
  Error Login() { return getAuthToken(); }

 private:
  pkg::net::HttpClient& client();
  Error getAuthToken();
  // Sends the request with the 401 re-login rule; on a 200 reply leaves its body in reply.
  Error roundTrip(std::string_view method, std::string_view path,
                  const std::optional<std::string>& body, std::string& reply);

  template <class T>
  static Error decode(const std::string& reply, T& result) {
    try {
      if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
        result = T::parse(reply);
      } else {
        nlohmann::json::parse(reply).get_to(result);
      }
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
    return {};
  }

  std::unique_ptr<pkg::net::HttpClient> http_client_;
  std::once_flag client_once_;
  mutable std::mutex mu_;  // serialises logins; guards the fields a login writes
  std::string auth_token_;
  std::string username_;
  std::string password_;
  std::string user_id_;
  std::string controller_;
  bool verify_tls_ = false;
  bool is_admin_ = false;
};

// The transport settings of the controller client (exposed for tests).
pkg::net::ClientOptions ControllerClientOptions(bool verify_tls);

}  // namespace pkg::apiclient
