/*
 * Maps the state enumerations to and from their names for log text and JSON. state_name is the
 * base: py_str, py_repr and to_json build on it, and reading goes through state_by_name, which
 * compares against the same names. A JSON value that is not text raises TypeError, an unknown name
 * KeyError.
 */
#include "orvek_core/common/states.h"

#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {

std::string_view state_name(NodeState s) noexcept {
  switch (s) {
    case NodeState::DEFINED_ON_CORE: return "DEFINED_ON_CORE";
    case NodeState::DISCONNECTED: return "DISCONNECTED";
    case NodeState::QUEUED: return "QUEUED";
    case NodeState::STARTED: return "STARTED";
    case NodeState::BOOTED: return "BOOTED";
    case NodeState::STOPPED: return "STOPPED";
  }
  // Reached only for a value outside the enumerators. With no default label, a compiler that
  // checks switches can report a member lacking a case.
  return "?";
}

namespace {
// One template serves three enumerations because they spell their members alike.
template <class S>
std::string_view three_name(S s) noexcept {
  switch (s) {
    case S::DEFINED_ON_CORE: return "DEFINED_ON_CORE";
    case S::STOPPED: return "STOPPED";
    case S::STARTED: return "STARTED";
  }
  return "?";
}

template <FSMState S>
std::string repr_of(S s) {
  std::string out(StateTraits<S>::type_name);
  out += '.';
  out += state_name(s);
  return out;
}

// s is assigned only after the lookup succeeds, so a failed read leaves it unchanged.
template <FSMState S, class J>
void read_json(const J& j, S& s) {
  if (!j.is_string()) throw TypeError(std::string(StateTraits<S>::type_name) + " must be a name");
  s = state_by_name<S>(j.template get_ref<const std::string&>());
}
}  // namespace

std::string_view state_name(InterfaceState s) noexcept { return three_name(s); }
std::string_view state_name(LinkState s) noexcept { return three_name(s); }
std::string_view state_name(LabState s) noexcept { return three_name(s); }

void throw_missing_state(std::string_view name) { throw KeyError(std::string(name)); }

// Argument-dependent lookup finds these from to_pyarg, so %s shows BOOTED and %r NodeState.BOOTED.
std::string py_str(NodeState s) { return std::string(state_name(s)); }
std::string py_str(InterfaceState s) { return std::string(state_name(s)); }
std::string py_str(LinkState s) { return std::string(state_name(s)); }
std::string py_str(LabState s) { return std::string(state_name(s)); }
std::string py_repr(NodeState s) { return repr_of(s); }
std::string py_repr(InterfaceState s) { return repr_of(s); }
std::string py_repr(LinkState s) { return repr_of(s); }
std::string py_repr(LabState s) { return repr_of(s); }

// The JSON library also finds these by argument-dependent lookup, so they must stay in the
// enumerations' namespace.
#define ORVEK_STATE_JSON(S)                                                                \
  void to_json(nlohmann::json& j, S s) { j = std::string(state_name(s)); }                 \
  void to_json(nlohmann::ordered_json& j, S s) { j = std::string(state_name(s)); }         \
  void from_json(const nlohmann::json& j, S& s) { read_json(j, s); }                       \
  void from_json(const nlohmann::ordered_json& j, S& s) { read_json(j, s); }
ORVEK_STATE_JSON(NodeState)
ORVEK_STATE_JSON(InterfaceState)
ORVEK_STATE_JSON(LinkState)
ORVEK_STATE_JSON(LabState)
#undef ORVEK_STATE_JSON

}  // namespace orvek_core::common
