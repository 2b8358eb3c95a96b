#pragma once
// One request of the controller to a daemon's HTTP API over the controller's client session.
#include <chrono>
#include <optional>
#include <string>

#include "orvek_core/common/async.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/controller/http_session.h"

namespace orvek_core::controller {

// A request that did not end in a success: the HTTP status (0 when no reply came: refused,
// timed out, session closed) and the URL, with the transport text or the reply's status line.
class ApiRequestError : public common::Error {
 public:
  ApiRequestError(long status, std::string url, std::string detail);
  std::string_view name() const noexcept override { return "ApiRequestError"; }
  long status() const noexcept { return status_; }
  const std::string& url() const noexcept { return url_; }

 private:
  long status_;
  std::string url_;
};

// `method` in any case ("delete" is sent as DELETE). A 2xx answer gives its body parsed as JSON
// (none for an empty body); a 404 with `missing_ok` gives none; anything else is an
// ApiRequestError. `timeout` overrides the session's total time-out for this request.
common::Awaitable<std::optional<Dict>> api_request(
    HttpSession& session, std::string method, std::string url, bool missing_ok,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace orvek_core::controller
