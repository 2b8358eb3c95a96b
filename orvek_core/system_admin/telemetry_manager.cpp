#include "orvek_core/system_admin/telemetry_manager.h"

namespace orvek_core::system_admin {

TelemetryManager::TelemetryManager(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void TelemetryManager::handle_telemetry_event(const common::BaseEvent& event) {
  ++received_;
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

}  // namespace orvek_core::system_admin
