/*
 * Keeps a bounded history of one lab's change events and emits each event to the readers. Storing
 * an event first makes a slimmer copy if it holds large texts, then records the event with its
 * estimated size and a stamp, trims the tracker to its own bounds, trims all trackers of a shared
 * budget, and emits the full event last or sets it aside while emits are held. The budget's byte
 * total must change together with each tracker's own, since trimming trusts both.
 */
#include "orvek_core/event_stream/event_tracking.h"

#include <utility>

namespace orvek_core::event_stream {

LabTrackedEvent::LabTrackedEvent(std::string lab_id, std::uint64_t sequence, StoreEventArgs args)
    : lab_id_(std::move(lab_id)), sequence_(sequence), args_(std::move(args)) {}

// Goes by whether the optional is filled, not by its content, so a keyword passed as JSON null
// counts as present. Other names, "lab_id" and "sequence" among them, give false.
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

std::string omitted_text(std::size_t bytes) {
  return "(" + std::to_string(bytes) + " bytes, not kept in the event history)";
}

// Walks the value recursively without serializing it. For {"name": "abc"} it gives 2 for the
// braces, 4 + 4 for the key and 3 + 2 for the text, 15 in all. Escapes are not counted.
std::size_t approximate_bytes(const Dict& value) noexcept {
  switch (value.type()) {
    case Dict::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Dict::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + approximate_bytes(it.value());
      return n;
    }
    case Dict::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += approximate_bytes(item) + 1;
      return n;
    }
    default:
      return 8;
  }
}

namespace {

// Whether a value holds a text that the history does not keep.
bool holds_large_text(const Dict& value) {
  switch (value.type()) {
    case Dict::value_t::string:
      // The bound itself is still kept: 65536 bytes stay, 65537 are replaced. Object keys are not
      // checked.
      return value.get_ref<const std::string&>().size() > LabEventTracker::kMaxStoredText;
    case Dict::value_t::object:
    case Dict::value_t::array:
      for (const auto& item : value)
        if (holds_large_text(item)) return true;
      return false;
    default:
      return false;
  }
}

void omit_large_texts(Dict& value) {
  if (value.is_string()) {
    const std::size_t n = value.get_ref<const std::string&>().size();
    if (n > LabEventTracker::kMaxStoredText) value = omitted_text(n);
    return;
  }
  if (value.is_structured())
    for (auto& item : value) omit_large_texts(item);
}

// The history's copy of an event's keywords: the same, less its large texts. Most events hold
// none and are shared with the emitted event as they are.
std::optional<StoreEventArgs> history_form(const StoreEventArgs& args) {
  const std::optional<Dict>* fields[] = {&args.data, &args.previous, &args.data_anonymized,
                                         &args.previous_anonymized};
  bool large = false;
  for (const auto* f : fields) large = large || (f->has_value() && holds_large_text(**f));
  // Tells the caller to store the emitted event itself, so the usual case costs no second copy.
  if (!large) return std::nullopt;
  StoreEventArgs slim{.event_type = args.event_type, .element_type = args.element_type, .element_id = args.element_id};
  auto copy = [](const std::optional<Dict>& from, std::optional<Dict>& to) {
    if (!from) return;
    if (!holds_large_text(*from)) {
      to = *from;
      return;
    }
    // Built key by key so that the large text itself is never copied.
    if (from->is_object()) {
      Dict out = Dict::object();
      for (auto it = from->begin(); it != from->end(); ++it) {
        if (it->is_string() && it->get_ref<const std::string&>().size() > LabEventTracker::kMaxStoredText) {
          out[it.key()] = omitted_text(it->get_ref<const std::string&>().size());
        } else {
          // A small or nested item is copied whole and then trimmed in place at any depth.
          Dict item = *it;
          omit_large_texts(item);
          out[it.key()] = std::move(item);
        }
      }
      to = std::move(out);
      return;
    }
    Dict out = *from;
    omit_large_texts(out);
    to = std::move(out);
  };
  copy(args.data, slim.data);
  copy(args.previous, slim.previous);
  copy(args.data_anonymized, slim.data_anonymized);
  copy(args.previous_anonymized, slim.previous_anonymized);
  return slim;
}

}  // namespace

// Each pass drops one event or returns, so the loop ends. With a bound of 100, a 60 byte event in
// one tracker and a new 70 byte event in `keep`, the 60 goes and 70 remains. If the new one had
// 120 bytes, the 60 would still go, and the total would then stay at 120.
void HistoryBudget::shrink(const LabEventTracker* keep) {
  while (bytes_ > max_bytes_) {
    // The tracker whose oldest event is the oldest of all (few trackers: one per lab).
    LabEventTracker* oldest = nullptr;
    for (LabEventTracker* t : trackers_) {
      if (t->events_.empty() || (t == keep && t->events_.size() == 1)) continue;
      // Stamps rise within a tracker, so comparing the front ones is enough to find the oldest
      // event.
      if (!oldest || t->stamps_.front() < oldest->stamps_.front()) oldest = t;
    }
    if (!oldest) return;
    oldest->drop_oldest();
  }
}

LabEventTracker::LabEventTracker(std::string lab_id, EventTransmitter event_transmitter, std::size_t max_bytes,
                                 std::shared_ptr<HistoryBudget> budget)
    : lab_id_(std::move(lab_id)), transmitter_(std::move(event_transmitter)), max_bytes_(max_bytes),
      budget_(std::move(budget)) {
  // The budget holds a plain pointer, which the destructor must take out again along with this
  // tracker's bytes.
  if (budget_) budget_->trackers_.push_back(this);
}

LabEventTracker::~LabEventTracker() {
  if (!budget_) return;
  budget_->bytes_ -= bytes_;
  std::erase(budget_->trackers_, this);
}

void LabEventTracker::drop_oldest() {
  // The size is read before the pops, and all three deques lose their front together to stay
  // aligned. Callers make sure that there is an event.
  bytes_ -= sizes_.front();
  if (budget_) budget_->bytes_ -= sizes_.front();
  sizes_.pop_front();
  stamps_.pop_front();
  events_.pop_front();
  ++dropped_;
}

LabTrackedEventPtr LabEventTracker::store_event(StoreEventArgs args) {
  // Has to come before args is moved into the event below.
  std::optional<StoreEventArgs> slim = history_form(args);
  const std::uint64_t sequence = ++sequence_;
  auto ev = std::make_shared<const LabTrackedEvent>(lab_id_, sequence, std::move(args));
  auto stored = slim ? std::make_shared<const LabTrackedEvent>(lab_id_, sequence, std::move(*slim)) : ev;
  // Measured on the stored form, so a replaced text counts only as its note. An element id "n1"
  // with data {"name": "abc"} gives 64 + 2 + 15 = 81.
  std::size_t size = 64 + (stored->element_id() ? stored->element_id()->size() : 0);
  for (const auto* f : {&stored->data(), &stored->previous(), &stored->data_anonymized(), &stored->previous_anonymized()})
    if (*f) size += approximate_bytes(**f);
  events_.push_back(stored);
  sizes_.push_back(size);
  // Without a budget the stamp is never compared, so 0 only keeps the deques the same length.
  stamps_.push_back(budget_ ? ++budget_->stamp_ : 0);
  bytes_ += size;
  if (budget_) budget_->bytes_ += size;
  // The newest event stays even when it alone passes the byte bound.
  while (events_.size() > kMaxEvents || (bytes_ > max_bytes_ && events_.size() > 1)) drop_oldest();
  if (budget_) budget_->shrink(this);
  if (holding_) {
    // Holds its own reference to the full event, so trimming the history meanwhile does not lose
    // the later emit.
    held_.push_back(ev);
    return ev;
  }
  transmitter_.emit(ev);
  return ev;
}

void LabEventTracker::release_emits() {
  holding_ = false;
  // The list is taken out first, so a listener that holds and stores again fills held_ without
  // disturbing this loop.
  std::vector<LabTrackedEventPtr> held = std::move(held_);
  held_.clear();
  for (auto& ev : held) transmitter_.emit(std::move(ev));
}

}  // namespace orvek_core::event_stream
