/*
 * Changes to labs, nodes and links become change events in the lab's tracker, while state changes
 * and counts become telemetry events handed to the event transmitter. The setters read the old
 * value, find the tracker, change the model and then store both values. The send functions run
 * once the node has already changed, so their caller has to supply the old value. The telemetry
 * functions build one Dict and emit it without touching a tracker. Absent optional text travels as
 * null.
 */
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {
// An absent value becomes an explicit null, so the key still appears in the event and a cleared
// field can be told from empty text.
Dict opt_text(const std::optional<std::string>& v) { return v ? Dict(*v) : Dict(nullptr); }
// The value is a by-value parameter, so an argument such as a node's parameters is copied and the
// event keeps a snapshot that later changes do not reach.
Dict one(std::string_view key, Dict value) {
  Dict d = Dict::object();
  d[std::string(key)] = std::move(value);
  return d;
}
}  // namespace

// The old title is copied first because set_title replaces it. The tracker is also fetched before
// the change: if that lookup throws, the lab keeps its title and no change goes unrecorded. The
// other setters here keep the same order. Renaming "A" to "B" stores {"title": "B"} followed by
// {"title": "A"}.
void CoreController::_set_lab_title(models::Lab& lab, const std::string& value) {
  Dict old = lab.title();
  auto& tracker = _get_lab_event_tracker(lab.id());
  lab.set_title(value);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::LAB, lab.id(), one("title", value),
                       one("title", old)});
}
void CoreController::_set_lab_description(models::Lab& lab, const std::optional<std::string>& value) {
  Dict old = opt_text(lab.description());
  auto& tracker = _get_lab_event_tracker(lab.id());
  lab.set_description(value);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::LAB, lab.id(),
                       one("description", opt_text(value)), one("description", old)});
}
void CoreController::_set_lab_notes(models::Lab& lab, const std::optional<std::string>& value) {
  Dict old = opt_text(lab.notes());
  auto& tracker = _get_lab_event_tracker(lab.id());
  lab.set_notes(value);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::LAB, lab.id(),
                       one("notes", opt_text(value)), one("notes", old)});
}
// A null new_owner leaves the lab without an owner. The event carries ids only, and the old id is
// taken out before set_owner, after which lab.owner() would give the new user.
void CoreController::_set_lab_owner(models::Lab& lab, models::BuiltinUser* new_owner) {
  Dict old = lab.owner() ? Dict(lab.owner()->id()) : Dict(nullptr);
  auto& tracker = _get_lab_event_tracker(lab.id());
  lab.set_owner(new_owner);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::LAB, lab.id(),
                       one("owner", new_owner ? Dict(new_owner->id()) : Dict(nullptr)),
                       one("owner", old)});
}

// The new id is read from the node itself, so this must run after the assignment; run earlier,
// both halves of the event would show the former host.
void CoreController::_send_node_compute_change_event(const models::Node& node,
                                                     const std::optional<std::string>& old) {
  Dict now = opt_text(node.compute_id());
  _get_lab_event_tracker(node.lab_id())
      .store_event({LabEventType::CHANGE, LabEventElementType::NODE, node.id(),
                    one("compute_id", now), one("compute_id", opt_text(old))});
}

// Either pool may be null, for a node that joins or leaves one. A null pool gives a null id but an
// empty label, so leaving pool "p1" labelled "Lab" stores null and "" as the new pair, "p1" and
// "Lab" as the previous one.
void CoreController::send_node_resource_pool_change_event(const models::Node& node,
                                                          const models::ResourcePool* value,
                                                          const models::ResourcePool* old) {
  auto pair = [](const models::ResourcePool* p) {
    Dict d = Dict::object();
    d["resource_pool"] = p ? Dict(p->id()) : Dict(nullptr);
    d["resource_pool_label"] = p ? p->label() : std::string();
    return d;
  };
  Dict previous = pair(old);
  Dict data = pair(value);
  _get_lab_event_tracker(node.lab_id())
      .store_event({LabEventType::CHANGE, LabEventElementType::NODE, node.id(), data, previous});
}

// Both old forms must be captured before the node's configuration changes, since only the new one
// can still be read here. The plain pair goes into the event first, then the anonymized pair.
void CoreController::_send_node_config_change_event(const models::Node& node, const Dict& old_config,
                                                    const Dict& old_config_anonymized, bool always) {
  Dict now = configuration_files(node);
  // An unchanged configuration is dropped here unless always is set, which also spares the
  // anonymizing below.
  if (old_config == now && !always) return;
  Dict anonymized = utils::anonymize_configuration(node);
  _get_lab_event_tracker(node.lab_id())
      .store_event({LabEventType::CHANGE, LabEventElementType::NODE, node.id(),
                    one("configuration", now), one("configuration", old_config),
                    one("configuration", anonymized),
                    one("configuration", old_config_anonymized)});
}

void CoreController::_send_node_parameters_change_event(const models::Node& node, const Dict& old,
                                                        bool always) {
  // A reference suffices for the comparison; the copy is made only when an event is really built.
  const Dict& now = node.parameters();
  if (old == now && !always) return;
  _get_lab_event_tracker(node.lab_id())
      .store_event({LabEventType::CHANGE, LabEventElementType::NODE, node.id(),
                    one("parameters", now), one("parameters", old)});
}

void CoreController::_set_link_capture_key(models::Link& link, const std::string& value) {
  Dict old = opt_text(link.link_capture_key());
  auto& tracker = _get_lab_event_tracker(link.lab_id());
  link.set_link_capture_key(value);
  tracker.store_event({LabEventType::CHANGE, LabEventElementType::LINK, link.id(),
                       one("link_capture_key", value), one("link_capture_key", old)});
}

void CoreController::_emit_lab_telemetry_event(const models::Lab& lab, LabState state) {
  // Assigned only for STARTED and STOPPED. Other states leave before it is read, so a caller may
  // pass any state.
  TelemetryEventCategory category;
  if (state == LabState::STARTED)
    category = TelemetryEventCategory::START_LAB;
  else if (state == LabState::STOPPED)
    category = TelemetryEventCategory::STOP_LAB;
  else
    return;
  Dict data = Dict::object();
  data["user_id"] = opt_text(common::current_user_id());
  data["lab_id"] = lab.id();
  event_transmitter().emit(TelemetryEvent(category, std::move(data)));
}

void CoreController::_emit_node_telemetry_event(const models::Node& node, NodeState state) {
  TelemetryEventCategory category;
  switch (state) {
    case NodeState::QUEUED: category = TelemetryEventCategory::QUEUE_NODE; break;
    case NodeState::STARTED: category = TelemetryEventCategory::START_NODE; break;
    case NodeState::STOPPED: category = TelemetryEventCategory::STOP_NODE; break;
    case NodeState::BOOTED: category = TelemetryEventCategory::BOOT_NODE; break;
    // A node that reaches DEFINED_ON_CORE is reported as wiped. States not listed emit nothing.
    case NodeState::DEFINED_ON_CORE: category = TelemetryEventCategory::WIPE_NODE; break;
    default: return;
  }
  Dict data = Dict::object();
  data["user_id"] = opt_text(common::current_user_id());
  data["lab_id"] = node.lab_id();
  data["node_id"] = node.id();
  data["node_definition"] = node.node_definition();
  data["times"] = _get_node_summarized_times(node.id());
  event_transmitter().emit(TelemetryEvent(category, std::move(data)));
}

void CoreController::_emit_pcap_telemetry_event(const models::Link& link,
                                                const std::string& bpfilter,
                                                std::int64_t maxpackets, std::int64_t maxtime) {
  Dict data = Dict::object();
  data["user_id"] = opt_text(common::current_user_id());
  data["lab_id"] = link.lab_id();
  data["bpf_filter"] = bpfilter;
  data["max_packets"] = maxpackets;
  data["maxtime"] = maxtime;
  event_transmitter().emit(TelemetryEvent(TelemetryEventCategory::PACKET_CAPTURE, std::move(data)));
}

void CoreController::_emit_running_nodes_telemetry_event(Session& session) {
  Dict data = Dict::object();
  // Counts starting nodes per node definition: two of "a" and one of "b" give {"a": 2, "b": 1}.
  // With none starting, the event still goes out with an empty object.
  for (const auto& node : lab_utils::get_all_nodes(session)) {
    NodeState state;
    try {
      state = _get_node_state(node->id());
    } catch (const common::NodeNotFound&) {
      // Already logged by the lookup; one such row must not silence the event for good.
      continue;
    }
    if (!common::is_starting(state)) continue;
    // Indexing a definition for the first time inserts null, which the next line reads as a count
    // of zero.
    Dict& count = data[node->node_definition()];
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
  }
  event_transmitter().emit(TelemetryEvent(TelemetryEventCategory::RUNNING_NODES, std::move(data)));
}

void CoreController::_emit_computes_telemetry_event() {
  Dict data = Dict::object();
  data["computes_available"] = static_cast<std::int64_t>(_computes.size());
  std::int64_t online = 0;
  // Inserted now and overwritten after the loop, so that in an insertion-ordered Dict both totals
  // stand before the host entries.
  data["computes_online"] = online;
  for (const auto& compute : _computes) {
    // A synced host contributes a statistics object, any other just its admission state as text,
    // so readers must expect both shapes. Of three hosts with two synced, computes_available is 3
    // and computes_online is 2.
    if (compute->is_synced()) {
      data[compute->id()] = compute->statistics_manager().system_stats().as_dict();
      ++online;
    } else {
      data[compute->id()] = std::string(models::to_text(compute->admission_state()));
    }
  }
  data["computes_online"] = online;
  event_transmitter().emit(TelemetryEvent(TelemetryEventCategory::SYSTEM_STATS, std::move(data)));
}

}  // namespace orvek_core::controller
