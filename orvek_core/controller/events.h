#pragma once
// The controller's own event records: telemetry events with their categories and the actions the
// API front writes into them, node launch problems and high system load.
//
// The three text enumerations have values equal to their member names in lower case
// ("start_lab"); a member compares equal to that text and is written as it wherever it is
// printed or serialised.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "orvek_core/common/events.h"
#include "orvek_core/common/json.h"

namespace orvek_core::controller {

template <class E>
struct TextEnumTraits;

#define ORVEK_TEXT_ENUM(Name, N, ...)                                          \
  enum class Name : std::uint8_t { __VA_ARGS__ };                              \
  template <>                                                                  \
  struct TextEnumTraits<Name> {                                                \
    static constexpr std::string_view type_name = #Name;                       \
    static constexpr std::string_view names_text = #__VA_ARGS__;               \
    static constexpr std::size_t count = N;                                    \
  }

ORVEK_TEXT_ENUM(UserAction, 3, LOG_IN, LOG_OUT, LAB_ACCESS);
ORVEK_TEXT_ENUM(CrudAction, 4, CREATE, READ, UPDATE, DELETE);
// STOP_NODE is declared before START_NODE.
ORVEK_TEXT_ENUM(TelemetryEventCategory, 16, START_LAB, STOP_LAB, QUEUE_NODE, STOP_NODE, START_NODE,
                BOOT_NODE, WIPE_NODE, PACKET_CAPTURE, MAINTENANCE_STATE_CHANGE,
                NOTICE_STATE_CHANGE, RUNNING_NODES, RESOURCE_POOL, SYSTEM_EVENT, USER_ACTIVITY,
                USER_GROUP, SYSTEM_STATS);
#undef ORVEK_TEXT_ENUM

namespace detail {
// Lower-case values of an enumeration, in declaration order.
const std::vector<std::string>& text_enum_values(std::string_view type_name, std::string_view names);
}  // namespace detail

template <class E>
concept TextEnum = requires { TextEnumTraits<E>::names_text; };

// The member's value text ("wipe_node").
template <TextEnum E>
const std::string& value(E e) {
  const auto& v = detail::text_enum_values(TextEnumTraits<E>::type_name, TextEnumTraits<E>::names_text);
  return v.at(static_cast<std::size_t>(e));
}
template <TextEnum E>
bool operator==(E e, std::string_view text) {
  return value(e) == text;
}
template <TextEnum E>
std::string py_str(E e) {
  return value(e);
}
template <TextEnum E>
std::string py_repr(E e) {
  return value(e);
}
template <TextEnum E>
void to_json(nlohmann::ordered_json& j, E e) {
  j = value(e);
}
template <TextEnum E>
void to_json(nlohmann::json& j, E e) {
  j = value(e);
}

// One telemetry record: a category and a map of data. Its text form shows the category only.
class TelemetryEvent final : public common::BaseEvent {
 public:
  explicit TelemetryEvent(TelemetryEventCategory category, Dict data = Dict::object())
      : category(category), data(data.is_null() ? Dict::object() : std::move(data)) {}
  TelemetryEventCategory category;
  Dict data;

  std::string_view event_name() const noexcept override { return "TelemetryEvent"; }
  // {"category", "data", "timestamp"}: the ISO time stamp, or seconds since the epoch when
  // `timestamp` is true.
  Dict as_dict(bool timestamp) const;
  Dict as_dict() const override { return as_dict(false); }
  std::string py_str() const override;
};

// A problem with a node's launch; level "error" or "warning".
class NodeErrorEvent final : public common::Event {
 public:
  NodeErrorEvent(std::string lab_id, std::string node_id, std::string error, std::string message,
                 std::string level)
      : lab_id(std::move(lab_id)),
        node_id(std::move(node_id)),
        error(std::move(error)),
        message(std::move(message)),
        level(std::move(level)) {}
  const std::string lab_id;
  const std::string node_id;
  const std::string error;
  const std::string message;
  const std::string level;
  // The fields by position.
  std::tuple<const std::string&, const std::string&, const std::string&, const std::string&,
             const std::string&>
  as_tuple() const {
    return {lab_id, node_id, error, message, level};
  }
  std::string_view event_name() const noexcept override { return "NodeErrorEvent"; }
  Dict as_dict() const override;  // {"lab_id", "node_id", "error", "message", "level"}
};

class HighSystemLoadEvent final : public common::Event {
 public:
  HighSystemLoadEvent(std::string compute_id, std::string compute_hostname, std::string resource)
      : compute_id(std::move(compute_id)),
        compute_hostname(std::move(compute_hostname)),
        resource(std::move(resource)) {}
  const std::string compute_id;
  const std::string compute_hostname;
  const std::string resource;
  std::tuple<const std::string&, const std::string&, const std::string&> as_tuple() const {
    return {compute_id, compute_hostname, resource};
  }
  std::string_view event_name() const noexcept override { return "HighSystemLoadEvent"; }
  Dict as_dict() const override;  // {"compute_id", "compute_hostname", "resource"}
};

}  // namespace orvek_core::controller
