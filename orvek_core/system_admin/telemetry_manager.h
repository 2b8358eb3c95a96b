#pragma once
// Telemetry events are kept in a bounded ring in memory and never sent anywhere. The user's
// opt-in is recorded beside them; a flood of events costs at most `capacity` records, the oldest
// going first.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "orvek_core/common/events.h"
#include "orvek_core/common/json.h"

namespace orvek_core::system_admin {

class TelemetryManager {
 public:
  explicit TelemetryManager(std::size_t capacity = 1000);
  virtual ~TelemetryManager() = default;

  // Virtual so that tests can make the hand-off fail.
  virtual void handle_telemetry_event(const common::BaseEvent& event);
  // The kept events, oldest first, in their dict form with a numeric time stamp when they have one.
  Dict events() const;
  // What the API front passes on: the kept events (as events()), and per kind of event (its
  // "category", else its "event_type", else "unknown") how many are kept, in first-seen order:
  // [{"kind", "count"}, ...].
  Dict get_telemetry_data() const { return events(); }
  Dict get_diagnostic_event_data() const;
  std::size_t size() const noexcept { return ring_.size(); }
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::uint64_t received() const noexcept { return received_; }

  void set_opt_in(std::optional<bool> opt_in) noexcept { opt_in_ = opt_in; }
  std::optional<bool> opt_in() const noexcept { return opt_in_; }

 private:
  std::size_t capacity_;
  std::deque<Dict> ring_;
  std::uint64_t dropped_ = 0;
  std::uint64_t received_ = 0;
  std::optional<bool> opt_in_;
};

}  // namespace orvek_core::system_admin
