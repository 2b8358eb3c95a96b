#pragma once
// Lab event trackers: one per lab, keeping the lab's change events.
//
// `store_event` takes the keywords of one event (`StoreEventArgs`). A keyword that is not
// passed stays absent, which is different from a keyword passed with a null value: the stored
// `LabTrackedEvent` keeps the difference, and its dictionary form holds exactly the keywords
// that were passed. Every stored event is also emitted through the tracker's transmitter (the
// controller's outlet), so the service's readers see lab changes as they happen.
//
// The tracker keeps the newest events of its lab, oldest first, within kMaxEvents events and
// kMaxBytes bytes (a size estimate of their dictionary form); older ones are dropped and
// counted, so a long-lived lab cannot grow its tracker without bound. The history holds no
// large texts: a text in "data" or "previous" (or their anonymized forms) longer than
// kMaxStoredText is kept as a note of its size (`omitted_text`). The event emitted when it is
// stored carries every text as passed.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_core/common/events.h"
#include "orvek_core/event_stream/event_stream.h"

namespace orvek_core::event_stream {

using common::LabEventElementType;
using common::LabEventType;

// The keyword arguments of store_event; absent keywords stay nullopt.
struct StoreEventArgs {
  LabEventType event_type;
  LabEventElementType element_type;
  std::optional<std::string> element_id = std::nullopt;
  std::optional<Dict> data = std::nullopt;
  std::optional<Dict> previous = std::nullopt;
  std::optional<Dict> data_anonymized = std::nullopt;
  std::optional<Dict> previous_anonymized = std::nullopt;
};

class LabTrackedEvent final : public common::BaseEvent {
 public:
  LabTrackedEvent(std::string lab_id, std::uint64_t sequence, StoreEventArgs args);

  const std::string& lab_id() const noexcept { return lab_id_; }
  // Per lab, from 1, in storing order.
  std::uint64_t sequence() const noexcept { return sequence_; }
  LabEventType event_type() const noexcept { return args_.event_type; }
  LabEventElementType element_type() const noexcept { return args_.element_type; }
  const std::optional<std::string>& element_id() const noexcept { return args_.element_id; }
  const std::optional<Dict>& data() const noexcept { return args_.data; }
  const std::optional<Dict>& previous() const noexcept { return args_.previous; }
  const std::optional<Dict>& data_anonymized() const noexcept { return args_.data_anonymized; }
  const std::optional<Dict>& previous_anonymized() const noexcept {
    return args_.previous_anonymized;
  }
  // Whether the keyword was passed ("element_id", "data", "previous", "data_anonymized",
  // "previous_anonymized"; "event_type" and "element_type" always are).
  bool has(std::string_view keyword) const noexcept;

  std::string_view event_name() const noexcept override { return "LabTrackedEvent"; }
  // {"lab_id", "sequence", "event_type", "element_type", then each passed keyword among
  //  "element_id", "data", "previous", "data_anonymized", "previous_anonymized" in that order,
  //  "timestamp"}
  Dict as_dict() const override;

 private:
  std::string lab_id_;
  std::uint64_t sequence_;
  StoreEventArgs args_;
};

using LabTrackedEventPtr = std::shared_ptr<const LabTrackedEvent>;

// What the history keeps in place of a text of `bytes` bytes.
std::string omitted_text(std::size_t bytes);
// A size estimate of a value's JSON form (texts and keys at their length, other values at a
// few bytes each), cheap enough to take per stored event.
std::size_t approximate_bytes(const Dict& value) noexcept;

class LabEventTracker {
 public:
  static constexpr std::size_t kMaxEvents = 10000;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxStoredText = std::size_t{64} << 10;

  LabEventTracker(std::string lab_id, EventTransmitter event_transmitter, std::size_t max_bytes = kMaxBytes);

  const std::string& lab_id() const noexcept { return lab_id_; }
  EventTransmitter& event_transmitter() noexcept { return transmitter_; }

  // Stores the event, emits it, and returns it. A failure of the emit reaches the caller after
  // the event is stored.
  LabTrackedEventPtr store_event(StoreEventArgs args);

  // The stored events, oldest first.
  const std::deque<LabTrackedEventPtr>& events() const noexcept { return events_; }
  // The estimated size of the stored events, and how many events were dropped to keep within
  // the bounds.
  std::size_t stored_bytes() const noexcept { return bytes_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  void drop_oldest();

  std::string lab_id_;
  EventTransmitter transmitter_;
  std::size_t max_bytes_;
  std::uint64_t sequence_ = 0;
  std::deque<LabTrackedEventPtr> events_;
  std::deque<std::size_t> sizes_;  // beside events_, one each
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvek_core::event_stream
