/*
 * Builds a route handler that changes the process's logging verbosity from a path parameter. The
 * handler first checks where the request came from, as the access mode demands, then parses the
 * level, and sets the verbosity once both have passed. Each outcome is answered as JSON, and
 * refused peers are also logged.
 */
#include "pkg/net/logging_handler.h"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/response/response.h"

namespace pkg::net {

namespace {
// Only the plain decimal spelling of a level in range counts: "3" yes; "03", "+3", " 3" no.
bool ParseLevel(std::string_view text, int min_level, int max_level, int& level) {
  // Three digits at most keep v at 999 or below, so the sum cannot overflow. The caller's level is
  // written on success alone.
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min_level || v > max_level) return false;
  level = v;
  return true;
}

bool LoopbackText(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}
}  // namespace

bool IsLocalPeer(const RequestContext& ctx) {
  // A unix-socket peer has no address to check, but the forwarding header below still applies to
  // it.
  if (ctx.remote != "@") {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(ctx.remote, host, port) || !LoopbackText(host)) return false;
  }
  // Every hop a proxy names must be local too.
  std::string_view fwd = ctx.Header("X-Forwarded-For");
  while (!fwd.empty()) {
    auto comma = fwd.find(',');
    std::string_view hop = fwd.substr(0, comma);
    while (!hop.empty() && hop.front() == ' ') hop.remove_prefix(1);
    while (!hop.empty() && hop.back() == ' ') hop.remove_suffix(1);
    if (!hop.empty() && !LoopbackText(hop)) return false;
    if (comma == std::string_view::npos) break;
    fwd.remove_prefix(comma + 1);
  }
  return true;
}

Handler LoggingLevelHandler(int min_level, int max_level, LoggingAccess access) {
  return [min_level, max_level, access](const RequestContext& ctx, Response& res) {
    // Access is decided before the level is read, so a refused peer gets 403 even when its level
    // is invalid.
    if (access == LoggingAccess::kLocalOnly && !IsLocalPeer(ctx)) {
      pkg::kit::log::Warning("refused to change the logging level for {}", ctx.remote);
      pkg::response::WriteJSONData(
          res, 403,
          pkg::response::JSONdata{nullptr, "logging level can only be changed from this host", 403});
      return;
    }
    if (access == LoggingAccess::kUnixSocketOnly &&
        (ctx.remote != "@" || !ctx.Header("X-Forwarded-For").empty() || !ctx.Header("Forwarded").empty())) {
      pkg::kit::log::Warning("refused to change the logging level for {}", ctx.remote);
      pkg::response::WriteJSONData(
          res, 403,
          pkg::response::JSONdata{nullptr, "logging level can only be changed on the unix socket", 403});
      return;
    }
    // The route's path must contain a {loggingLevel} segment; without it the text is empty and the
    // answer is 400.
    std::string_view text = ctx.params.Get("loggingLevel");
    int level = 0;
    if (!ParseLevel(text, min_level, max_level, level)) {
      pkg::response::WriteJSONData(res, 400,
                                   pkg::response::JSONdata{nullptr, "Invalid log level", 400});
      return;
    }
    pkg::kit::log::SetVerbosity(level);
    pkg::response::WriteJSONData(
        res, 200, pkg::response::JSONdata{nullptr, "Logging set to " + std::string(text), 200});
  };
}

Route AddLoggingRoute(Router& router, int min_level, int max_level, std::string_view path,
                      LoggingAccess access) {
  return router.Handle(http::verb::patch, path, LoggingLevelHandler(min_level, max_level, access));
}

}  // namespace pkg::net
