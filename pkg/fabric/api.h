#pragma once
// The link, status and readiness operations of the fabric's HTTP API, independent of the HTTP
// server: each takes what the request carries and answers a status and an optional JSON body.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/fabric/fabric.h"

namespace pkg::fabric {

// Bodies are read up to this size; anything beyond is cut (and then no longer parses).
inline constexpr std::size_t kMaxBody = 1 << 20;

struct Reply {
  int status = 200;
  std::optional<nlohmann::ordered_json> body;  // none: no body (204)
};

// A JSONdata record: {"data"?, "text", "code"}; data is left out when null.
nlohmann::ordered_json JSONdataValue(int code, std::string text,
                                     nlohmann::ordered_json data = nullptr);
Reply TextReply(int code, std::string text, nlohmann::ordered_json data = nullptr);

// "Invalid JSON %s".
std::string invalidJSON(const std::string& err);

// getValidatedData: the document when the body parses and passes the joined schema, otherwise the
// 406 reply (schemaText is the text used for schema errors: "link does not validate" with the
// errors as data for link documents; empty for the "see errors" text form).
struct Validated {
  std::optional<nlohmann::json> document;
  Reply refusal;
};
Validated getValidatedData(const Fabric& f, std::string_view body, bool errorsAsData);

Reply ListLinks(Fabric& f, bool sort);
Reply GetLink(Fabric& f, const std::string& id);
Reply CreateLink(Fabric& f, std::string_view body);
Reply UpdateLink(Fabric& f, const std::string& id, std::string_view body);
Reply DeleteLink(Fabric& f, const std::string& id);
Reply DeleteAllLinks(Fabric& f);
Reply StartLink(Fabric& f, const std::string& id);
Reply StopLink(Fabric& f, const std::string& id);
Reply ResetLinkStats(Fabric& f, const std::string& id);
Reply ValidateDocument(Fabric& f, std::string_view body);
Reply Status(Fabric& f);

}  // namespace pkg::fabric
