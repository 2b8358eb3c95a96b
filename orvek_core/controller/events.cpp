/*
 * Builds the lower-case texts of the controller's enumerations and the dictionaries that its event
 * records are serialised to. The category in a telemetry record goes through the same text table
 * as comparisons and printing, so the spellings agree.
 */
#include "orvek_core/controller/events.h"

#include <cctype>
#include <map>

namespace orvek_core::controller {

// The text "START_LAB, STOP_LAB" becomes {"start_lab", "stop_lab"}, so a member's number is its
// index. Returned references stay valid as more tables are added, since a std::map does not move
// its elements.
const std::vector<std::string>& detail::text_enum_values(std::string_view type_name,
                                                         std::string_view names) {
  // One table per enumeration, built once on the loop thread.
  static std::map<std::string, std::vector<std::string>, std::less<>> tables;
  auto it = tables.find(type_name);
  if (it != tables.end()) return it->second;
  std::vector<std::string> values;
  for (const auto& name : common::detail::split_enum_names(names)) {
    std::string v = name;
    // The cast to unsigned char is needed because `tolower` is undefined for negative values other
    // than EOF.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values.push_back(std::move(v));
  }
  return tables.emplace(std::string(type_name), std::move(values)).first->second;
}

Dict TelemetryEvent::as_dict(bool timestamp) const {
  Dict d = Dict::object();
  d["category"] = value(category);
  d["data"] = data;
  if (timestamp)
    d["timestamp"] = this->timestamp();
  else
    d["timestamp"] = isotimestamp();
  return d;
}

std::string TelemetryEvent::py_str() const { return "TelemetryEvent(category=" + value(category) + ")"; }

Dict NodeErrorEvent::as_dict() const {
  Dict d = Dict::object();
  d["lab_id"] = lab_id;
  d["node_id"] = node_id;
  d["error"] = error;
  d["message"] = message;
  d["level"] = level;
  return d;
}

Dict HighSystemLoadEvent::as_dict() const {
  Dict d = Dict::object();
  d["compute_id"] = compute_id;
  d["compute_hostname"] = compute_hostname;
  d["resource"] = resource;
  return d;
}

}  // namespace orvek_core::controller
