#include "pkg/net/logging_handler.h"

#include <string>

#include "pkg/kit/log.h"
#include "pkg/response/response.h"

namespace pkg::net {

namespace {
// Only the plain decimal spelling of a level in range counts: "3" yes; "03", "+3", " 3" no.
bool ParseLevel(std::string_view text, int min_level, int max_level, int& level) {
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
}  // namespace

Handler LoggingLevelHandler(int min_level, int max_level) {
  return [min_level, max_level](const RequestContext& ctx, Response& res) {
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

Route AddLoggingRoute(Router& router, int min_level, int max_level, std::string_view path) {
  return router.Handle(http::verb::patch, path, LoggingLevelHandler(min_level, max_level));
}

}  // namespace pkg::net
