/*
 * Sends one request through the session and sorts the outcome into a JSON body, no value, or an
 * ApiRequestError. Cancellation is taken out first, then transport failures, then the status, and
 * the body is parsed last.
 */
#include "orvek_core/controller/api_request.h"

#include <algorithm>
#include <cctype>

namespace orvek_core::controller {

namespace {
std::string api_error_text(long status, const std::string& url, const std::string& detail) {
  std::string text = "Request to " + url + " failed";
  if (status != 0) text += " with status " + std::to_string(status);
  if (!detail.empty()) text += ": " + detail;
  return text;
}
}  // namespace

// The base is initialised before the members, so url is still whole when the message is built and
// is moved from afterwards.
ApiRequestError::ApiRequestError(long status, std::string url, std::string detail)
    : common::Error({common::PyArg::string(api_error_text(status, url, detail))}),
      status_(status),
      url_(std::move(url)) {}

common::Awaitable<std::optional<Dict>> api_request(
    HttpSession& session, std::string method, std::string url, bool missing_ok,
    std::optional<std::chrono::milliseconds> timeout) {
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  pkg::net::ClientRequest req;
  req.method = std::move(method);
  // Copied, not moved, because the errors below still name it.
  req.url = url;
  req.total_timeout = timeout;
  pkg::net::ClientResult result = co_await session.request(std::move(req));
  // Handled before the general failure so that a cancellation does not turn into an
  // ApiRequestError.
  if (result.kind == pkg::net::TransportError::kCancelled) common::throw_cancelled();
  if (!result.ok()) throw ApiRequestError(0, std::move(url), result.error);
  const long status = result.response.status;
  if (status == 404 && missing_ok) co_return std::nullopt;
  if (status < 200 || status > 299)
    throw ApiRequestError(status, std::move(url), result.response.reason);
  if (result.response.body.empty()) co_return std::nullopt;
  // The false turns parse exceptions off; bad text gives a discarded value, tested next.
  Dict body = Dict::parse(result.response.body, nullptr, false);
  if (body.is_discarded()) throw ApiRequestError(status, std::move(url), "reply is not JSON");
  co_return body;
}

}  // namespace orvek_core::controller
