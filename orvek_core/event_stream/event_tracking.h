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
// counted, so a long-lived lab cannot grow its tracker without bound. Trackers that share a
// `HistoryBudget` are bounded together as well: when their events pass the budget, the oldest
// events of all of them go first, so the history of many labs stays within one figure
// however many labs there are. The history holds no
// large texts: a text in "data" or "previous" (or their anonymized forms) longer than
// kMaxStoredText is kept as a note of its size (`omitted_text`). The event emitted when it is
// stored carries every text as passed.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class LabEventTracker;

// The bound on the events that every tracker sharing it keeps, together. Trackers register
// themselves; all of them and the budget are used from one thread (the controller's loop).
class HistoryBudget {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  explicit HistoryBudget(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
  HistoryBudget(const HistoryBudget&) = delete;
  HistoryBudget& operator=(const HistoryBudget&) = delete;

  std::size_t max_bytes() const noexcept { return max_bytes_; }
  // The estimated size of the events all trackers keep.
  std::size_t stored_bytes() const noexcept { return bytes_; }

 private:
  friend class LabEventTracker;
  // Drops the oldest events of all trackers until the total is within the bound; `keep`'s newest
  // event stays.
  void shrink(const LabEventTracker* keep);

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t stamp_ = 0;  // storing order across the trackers
  std::vector<LabEventTracker*> trackers_;
};

class LabEventTracker {
 public:
  static constexpr std::size_t kMaxEvents = 10000;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxStoredText = std::size_t{64} << 10;

  // `budget`, when given, bounds this tracker together with the others that share it.
  LabEventTracker(std::string lab_id, EventTransmitter event_transmitter, std::size_t max_bytes = kMaxBytes,
                  std::shared_ptr<HistoryBudget> budget = nullptr);
  ~LabEventTracker();
  LabEventTracker(const LabEventTracker&) = delete;
  LabEventTracker& operator=(const LabEventTracker&) = delete;

  const std::string& lab_id() const noexcept { return lab_id_; }
  EventTransmitter& event_transmitter() noexcept { return transmitter_; }

  // Stores the event, emits it, and returns it. A failure of the emit reaches the caller after
  // the event is stored.
  LabTrackedEventPtr store_event(StoreEventArgs args);

  // While held, a stored event waits to be emitted until release_emits, which emits the waiting
  // ones in their order: the events of a lab that is still being made privately reach no
  // reader before the lab is whole (and none at all when it is given up). A listener's failure
  // in release_emits reaches the caller; the events after it are not emitted.
  void hold_emits() noexcept { holding_ = true; }
  void release_emits();
  bool holds_emits() const noexcept { return holding_; }

  // The stored events, oldest first.
  const std::deque<LabTrackedEventPtr>& events() const noexcept { return events_; }
  // The estimated size of the stored events, and how many events were dropped to keep within
  // the bounds.
  std::size_t stored_bytes() const noexcept { return bytes_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  friend class HistoryBudget;
  void drop_oldest();

  std::string lab_id_;
  EventTransmitter transmitter_;
  std::size_t max_bytes_;
  std::uint64_t sequence_ = 0;
  std::deque<LabTrackedEventPtr> events_;
  std::deque<std::size_t> sizes_;  // beside events_, one each
  std::deque<std::uint64_t> stamps_;  // beside events_: the budget's storing order
  std::shared_ptr<HistoryBudget> budget_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool holding_ = false;
  std::vector<LabTrackedEventPtr> held_;  // stored while holding, not yet emitted
};

}  // namespace orvek_core::event_stream
