#include "orvek_core/event_stream/event_tracking.h"

#include <utility>

namespace orvek_core::event_stream {

LabTrackedEvent::LabTrackedEvent(std::string lab_id, std::uint64_t sequence, StoreEventArgs args)
    : lab_id_(std::move(lab_id)), sequence_(sequence), args_(std::move(args)) {}

bool LabTrackedEvent::has(std::string_view keyword) const noexcept {
  if (keyword == "event_type" || keyword == "element_type") return true;
  if (keyword == "element_id") return args_.element_id.has_value();
  if (keyword == "data") return args_.data.has_value();
  if (keyword == "previous") return args_.previous.has_value();
  if (keyword == "data_anonymized") return args_.data_anonymized.has_value();
  if (keyword == "previous_anonymized") return args_.previous_anonymized.has_value();
  return false;
}

Dict LabTrackedEvent::as_dict() const {
  Dict d = Dict::object();
  d["lab_id"] = lab_id_;
  d["sequence"] = sequence_;
  d["event_type"] = args_.event_type;
  d["element_type"] = args_.element_type;
  if (args_.element_id) d["element_id"] = *args_.element_id;
  if (args_.data) d["data"] = *args_.data;
  if (args_.previous) d["previous"] = *args_.previous;
  if (args_.data_anonymized) d["data_anonymized"] = *args_.data_anonymized;
  if (args_.previous_anonymized) d["previous_anonymized"] = *args_.previous_anonymized;
  return with_timestamp(std::move(d));
}

LabEventTracker::LabEventTracker(std::string lab_id, EventTransmitter event_transmitter)
    : lab_id_(std::move(lab_id)), transmitter_(std::move(event_transmitter)) {}

LabTrackedEventPtr LabEventTracker::store_event(StoreEventArgs args) {
  auto ev = std::make_shared<const LabTrackedEvent>(lab_id_, ++sequence_, std::move(args));
  events_.push_back(ev);
  while (events_.size() > kMaxEvents) events_.pop_front();
  transmitter_.emit(ev);
  return ev;
}

}  // namespace orvek_core::event_stream
