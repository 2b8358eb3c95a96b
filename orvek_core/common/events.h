#pragma once
// Event records of the controller service and the enumerations that classify them.
//
// Everything that travels on the event stream (event_stream/) is an `Event`: it knows its class
// name and has a dictionary form. `BaseEvent` adds the moment the record was made, as seconds
// since the epoch (`timestamp`) and as ISO 8601 text (`isotimestamp`); the service's own records
// below derive from it. Records built elsewhere (the controller's telemetry and node error
// events) derive from `BaseEvent` or, when they carry no time stamp, from `Event` directly.
//
// Enumerations are shown, stored and serialised by member name ("REGISTERED", "NODE").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvek_core/common/json.h"
#include "orvek_core/common/timeutil.h"

namespace orvek_core::common {

// ---- enumerations -----------------------------------------------------------------------------

template <class E>
struct EventEnumTraits;

template <class E>
concept EventEnum = requires { EventEnumTraits<E>::type_name; };

namespace detail {
// "A, B, C" -> {"A", "B", "C"}
std::vector<std::string> split_enum_names(std::string_view names_text);
}

// The member names of an enumeration, in declaration order.
template <EventEnum E>
const std::vector<std::string>& enum_names() {
  static const std::vector<std::string> names =
      detail::split_enum_names(EventEnumTraits<E>::names_text);
  return names;
}
template <EventEnum E>
std::string_view enum_name(E e) {
  const auto& names = enum_names<E>();
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? std::string_view(names[i]) : std::string_view("?");
}
template <EventEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <EventEnum E>
std::string py_str(E e) {
  return std::string(enum_name(e));
}
template <EventEnum E>
std::string py_repr(E e) {
  return std::string(EventEnumTraits<E>::type_name) + "." + std::string(enum_name(e));
}
template <EventEnum E>
void to_json(nlohmann::ordered_json& j, E e) {
  j = std::string(enum_name(e));
}
template <EventEnum E>
void to_json(nlohmann::json& j, E e) {
  j = std::string(enum_name(e));
}

#define ORVEK_EVENT_ENUM(Name, ...)                                 \
  enum class Name : std::uint8_t { __VA_ARGS__ };                   \
  template <>                                                       \
  struct EventEnumTraits<Name> {                                    \
    static constexpr std::string_view type_name = #Name;            \
    static constexpr std::string_view names_text = #__VA_ARGS__;    \
  }

// Kinds of a lab's change events and of the elements they are about.
ORVEK_EVENT_ENUM(LabEventType, ADD, CHANGE, REMOVE, STATE_CHANGED);
ORVEK_EVENT_ENUM(LabEventElementType, LAB, NODE, INTERFACE, LINK, ANNOTATION, SMART_ANNOTATION,
                 CONNECTOR_MAPPING);
// Compute host events: registration, admission state change, removal.
ORVEK_EVENT_ENUM(LldEventTypes, REGISTERED, STATE_CHANGED, REMOVED);
// What a compute host reports about one of its nodes.
ORVEK_EVENT_ENUM(NodeEventTypes, DEFINED, STARTED, STOPPED, UNDEFINED);
// Link capture started or stopped.
ORVEK_EVENT_ENUM(PcapEventTypes, START, STOP);
// Outcome of a user's feedback submission.
ORVEK_EVENT_ENUM(SystemEventTypes, FEEDBACK_SUBMITTED, FEEDBACK_FAILURE);
// How the end of a node's boot was detected: an expected line on its serial console, the boot
// time running out, or no watch possible (no dispatcher, or a node without a console), in which
// case the boot counts as complete at once.
ORVEK_EVENT_ENUM(BootProgressCompletedMethod, CONSOLE, TIMEOUT, NOT_MONITORED);

#undef ORVEK_EVENT_ENUM

// ---- records ----------------------------------------------------------------------------------

class Event {
 public:
  virtual ~Event() = default;
  // The record's class name ("LldNodeEvent").
  virtual std::string_view event_name() const noexcept = 0;
  // The dictionary form: the record's fields in declaration order.
  virtual Dict as_dict() const = 0;
  // Log text: Name(field=repr, ...), from the dictionary form without its time stamp.
  virtual std::string py_str() const;
  std::string py_repr() const { return py_str(); }
};

using EventPtr = std::shared_ptr<const Event>;

class BaseEvent : public Event {
 public:
  // Seconds since the epoch, with microseconds.
  double timestamp() const noexcept;
  // "2024-03-05T14:07:09.123456+00:00" (UTC).
  std::string isotimestamp() const;
  TimePoint time() const noexcept { return time_; }

 protected:
  BaseEvent() : time_(now()) {}
  explicit BaseEvent(TimePoint t) : time_(t) {}
  // The fields followed by "timestamp" (the ISO text).
  Dict with_timestamp(Dict fields) const;

 private:
  TimePoint time_;
};

// A compute host's registration, admission state change or removal.
class LldEvent final : public BaseEvent {
 public:
  LldEvent(std::string id, LldEventTypes event_type, std::optional<Dict> data = std::nullopt)
      : id(std::move(id)), event_type(event_type), data(std::move(data)) {}
  std::string id;  // the compute host's id
  LldEventTypes event_type;
  std::optional<Dict> data;  // absent: not given
  std::string_view event_name() const noexcept override { return "LldEvent"; }
  // {"id", "event_type", "data" (only when given), "timestamp"}
  Dict as_dict() const override;
};

// A compute host's report about one of its nodes, by the node's name on that host.
class LldNodeEvent final : public BaseEvent {
 public:
  LldNodeEvent(std::string id, NodeEventTypes event_type, std::string node_id)
      : id(std::move(id)), event_type(event_type), node_id(std::move(node_id)) {}
  std::string id;  // the reporting compute host
  NodeEventTypes event_type;
  std::string node_id;
  std::string_view event_name() const noexcept override { return "LldNodeEvent"; }
  Dict as_dict() const override;  // {"id", "event_type", "node_id", "timestamp"}
};

// The boot progress monitor saw a node finish booting.
class BootProgressCompletedEvent final : public BaseEvent {
 public:
  BootProgressCompletedEvent(std::string node_id, BootProgressCompletedMethod method)
      : node_id(std::move(node_id)), method(method) {}
  std::string node_id;
  BootProgressCompletedMethod method;
  std::string_view event_name() const noexcept override { return "BootProgressCompletedEvent"; }
  Dict as_dict() const override;  // {"node_id", "method", "timestamp"}
};

// A link capture started or stopped.
class PcapEvent final : public BaseEvent {
 public:
  PcapEvent(PcapEventTypes event_type, std::string lab_id, std::string link_id,
            std::string link_capture_key)
      : event_type(event_type),
        lab_id(std::move(lab_id)),
        link_id(std::move(link_id)),
        link_capture_key(std::move(link_capture_key)) {}
  PcapEventTypes event_type;
  std::string lab_id;
  std::string link_id;
  std::string link_capture_key;
  std::string_view event_name() const noexcept override { return "PcapEvent"; }
  // {"event_type", "lab_id", "link_id", "link_capture_key", "timestamp"}
  Dict as_dict() const override;
};

// A link's conditions were set (the merged conditions) or removed (an empty dictionary).
class LinkConditionEvent final : public BaseEvent {
 public:
  LinkConditionEvent(std::string lab_id, std::string link_id, Dict conditioning)
      : lab_id(std::move(lab_id)), link_id(std::move(link_id)), conditioning(std::move(conditioning)) {}
  std::string lab_id;
  std::string link_id;
  Dict conditioning;
  std::string_view event_name() const noexcept override { return "LinkConditionEvent"; }
  // {"lab_id", "link_id", "conditioning", "timestamp"}
  Dict as_dict() const override;
};

// A system-level event with a message for users (feedback outcome).
class SystemEvent final : public BaseEvent {
 public:
  SystemEvent(SystemEventTypes event_type, std::string message, Dict data = Dict::object())
      : event_type(event_type), message(std::move(message)), data(std::move(data)) {}
  SystemEventTypes event_type;
  std::string message;
  Dict data;
  std::string_view event_name() const noexcept override { return "SystemEvent"; }
  // {"event_type", "message", "data", "timestamp"}
  Dict as_dict() const override;
};

// The ISO text of a time point with microseconds and "+00:00".
std::string iso_timestamp(TimePoint t);

}  // namespace orvek_core::common
