#pragma once
// States of lab elements.
//
// Nodes, interfaces and links each have their own enumeration; a lab's state is derived from its
// nodes. Members are shown, stored and serialised by their name ("DEFINED_ON_CORE", "BOOTED"):
// in lab events, records and replies. Looking a member up by a name the enumeration lacks
// raises KeyError, as Python's `InterfaceState["QUEUED"]` does.
//
// Starting node states (`is_starting`) are QUEUED, STARTED and BOOTED: the states in which a node
// counts as running for telemetry and in which its lab counts as started. A node moves into a
// starting state before its interfaces and leaves it after them.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvek_core::common {

enum class NodeState : std::uint8_t { DEFINED_ON_CORE, DISCONNECTED, QUEUED, STARTED, BOOTED, STOPPED };
enum class InterfaceState : std::uint8_t { DEFINED_ON_CORE, STOPPED, STARTED };
enum class LinkState : std::uint8_t { DEFINED_ON_CORE, STOPPED, STARTED };
enum class LabState : std::uint8_t { DEFINED_ON_CORE, STOPPED, STARTED };

template <class S>
struct StateTraits;

template <>
struct StateTraits<NodeState> {
  static constexpr std::string_view type_name = "NodeState";
  static constexpr std::array<NodeState, 6> members = {
      NodeState::DEFINED_ON_CORE, NodeState::DISCONNECTED, NodeState::QUEUED,
      NodeState::STARTED,         NodeState::BOOTED,       NodeState::STOPPED};
};
template <>
struct StateTraits<InterfaceState> {
  static constexpr std::string_view type_name = "InterfaceState";
  static constexpr std::array<InterfaceState, 3> members = {
      InterfaceState::DEFINED_ON_CORE, InterfaceState::STOPPED, InterfaceState::STARTED};
};
template <>
struct StateTraits<LinkState> {
  static constexpr std::string_view type_name = "LinkState";
  static constexpr std::array<LinkState, 3> members = {LinkState::DEFINED_ON_CORE,
                                                       LinkState::STOPPED, LinkState::STARTED};
};
template <>
struct StateTraits<LabState> {
  static constexpr std::string_view type_name = "LabState";
  static constexpr std::array<LabState, 3> members = {LabState::DEFINED_ON_CORE,
                                                      LabState::STOPPED, LabState::STARTED};
};

// Any of the four state enumerations (the common base of element states).
template <class S>
concept FSMState = requires { StateTraits<S>::type_name; };

// The member's name.
std::string_view state_name(NodeState s) noexcept;
std::string_view state_name(InterfaceState s) noexcept;
std::string_view state_name(LinkState s) noexcept;
std::string_view state_name(LabState s) noexcept;

// The member with that name; nullopt when the enumeration has none.
template <FSMState S>
std::optional<S> state_from_name(std::string_view name) noexcept {
  for (S s : StateTraits<S>::members)
    if (state_name(s) == name) return s;
  return std::nullopt;
}

// The member with that name; KeyError(name) when the enumeration has none.
[[noreturn]] void throw_missing_state(std::string_view name);
template <FSMState S>
S state_by_name(std::string_view name) {
  if (auto s = state_from_name<S>(name)) return *s;
  throw_missing_state(name);
}

// The member of another enumeration with the same name (a node state's namesake interface
// state); nullopt when there is none (QUEUED, BOOTED and DISCONNECTED have no interface state).
template <FSMState To, FSMState From>
std::optional<To> same_named(From s) noexcept {
  return state_from_name<To>(state_name(s));
}

// QUEUED, STARTED and BOOTED.
constexpr bool is_starting(NodeState s) noexcept {
  return s == NodeState::QUEUED || s == NodeState::STARTED || s == NodeState::BOOTED;
}

// Text forms for log lines: str() is the name, repr() "NodeState.BOOTED".
std::string py_str(NodeState s);
std::string py_str(InterfaceState s);
std::string py_str(LinkState s);
std::string py_str(LabState s);
std::string py_repr(NodeState s);
std::string py_repr(InterfaceState s);
std::string py_repr(LinkState s);
std::string py_repr(LabState s);

// JSON form: the name. Reading an unknown name raises KeyError.
void to_json(nlohmann::json& j, NodeState s);
void to_json(nlohmann::ordered_json& j, NodeState s);
void from_json(const nlohmann::json& j, NodeState& s);
void from_json(const nlohmann::ordered_json& j, NodeState& s);
void to_json(nlohmann::json& j, InterfaceState s);
void to_json(nlohmann::ordered_json& j, InterfaceState s);
void from_json(const nlohmann::json& j, InterfaceState& s);
void from_json(const nlohmann::ordered_json& j, InterfaceState& s);
void to_json(nlohmann::json& j, LinkState s);
void to_json(nlohmann::ordered_json& j, LinkState s);
void from_json(const nlohmann::json& j, LinkState& s);
void from_json(const nlohmann::ordered_json& j, LinkState& s);
void to_json(nlohmann::json& j, LabState s);
void to_json(nlohmann::ordered_json& j, LabState s);
void from_json(const nlohmann::json& j, LabState& s);
void from_json(const nlohmann::ordered_json& j, LabState& s);

}  // namespace orvek_core::common
