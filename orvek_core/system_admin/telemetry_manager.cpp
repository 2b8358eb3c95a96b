/*
 * Stores events as dicts in a bounded deque and counts kinds from it on each request, so evicted
 * events leave the diagnostics too while received() still includes them.
 */
#include "orvek_core/system_admin/telemetry_manager.h"

#include <map>
#include <string>
#include <vector>

namespace orvek_core::system_admin {

TelemetryManager::TelemetryManager(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void TelemetryManager::handle_telemetry_event(const common::BaseEvent& event) {
  ++received_;
  // Evicting before the push keeps the size within capacity_; the constructor's minimum of 1
  // guarantees pop_front an element.
  if (ring_.size() >= capacity_) {
    ring_.pop_front();
    ++dropped_;
  }
  ring_.push_back(event.as_dict());
}

Dict TelemetryManager::events() const {
  Dict out = Dict::array();
  for (const auto& e : ring_) out.push_back(e);
  return out;
}

Dict TelemetryManager::get_diagnostic_event_data() const {
  Dict out = Dict::array();
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> counts;
  for (const auto& e : ring_) {
    std::string kind = "unknown";
    for (const char* key : {"category", "event_type"}) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string()) {
        kind = it->get<std::string>();
        break;
      }
    }
    // The old count is 0 just at a kind's first event; order keeps that sequence, which the sorted
    // map would lose.
    if (counts[kind]++ == 0) order.push_back(kind);
  }
  for (const auto& kind : order) out.push_back(Dict{{"kind", kind}, {"count", counts[kind]}});
  return out;
}

}  // namespace orvek_core::system_admin
