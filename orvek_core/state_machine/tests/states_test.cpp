/*
 * Checks that state enums convert to and from their names, map from node to interface states by
 * name, and show the name in log text and JSON. The loops walk the StateTraits members, so a newly
 * listed state is covered without touching them, while the literals pin exact spellings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/common/pyformat.h"
#include "orvek_core/common/states.h"

namespace orvek_core::common {
namespace {

TEST(States, NamesRoundTripForEveryMember) {
  for (NodeState s : StateTraits<NodeState>::members)
    EXPECT_EQ(state_by_name<NodeState>(state_name(s)), s);
  for (InterfaceState s : StateTraits<InterfaceState>::members)
    EXPECT_EQ(state_by_name<InterfaceState>(state_name(s)), s);
  for (LinkState s : StateTraits<LinkState>::members)
    EXPECT_EQ(state_by_name<LinkState>(state_name(s)), s);
  for (LabState s : StateTraits<LabState>::members)
    EXPECT_EQ(state_by_name<LabState>(state_name(s)), s);
  // A round trip passes even if both directions share a misspelling, so one literal pins the text
  // itself.
  EXPECT_EQ(state_name(NodeState::DEFINED_ON_CORE), "DEFINED_ON_CORE");
}

TEST(States, InterfaceStateLacksTheNodeOnlyNames) {
  // The empty string must fail like other unknown names, not fall back to a default state.
  for (const char* name : {"QUEUED", "BOOTED", "DISCONNECTED", "booted", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(state_from_name<InterfaceState>(name), std::nullopt);
    try {
      state_by_name<InterfaceState>(name);
      FAIL() << "found";
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), name);
    }
  }
}

TEST(States, NodeStateNamesakeInterfaceState) {
  struct Case {
    NodeState node;
    std::optional<InterfaceState> iface;
  };
  for (const Case& c : {Case{NodeState::DEFINED_ON_CORE, InterfaceState::DEFINED_ON_CORE},
                        Case{NodeState::STOPPED, InterfaceState::STOPPED},
                        Case{NodeState::STARTED, InterfaceState::STARTED},
                        Case{NodeState::QUEUED, std::nullopt},
                        Case{NodeState::BOOTED, std::nullopt},
                        Case{NodeState::DISCONNECTED, std::nullopt}}) {
    SCOPED_TRACE(state_name(c.node));
    EXPECT_EQ((same_named<InterfaceState>(c.node)), c.iface);
  }
}

TEST(States, StartingStatesAreQueuedStartedBooted) {
  for (NodeState s : StateTraits<NodeState>::members) {
    // Looping over all members also checks the negative side: STOPPED, for example, must give
    // false.
    bool expected = s == NodeState::QUEUED || s == NodeState::STARTED || s == NodeState::BOOTED;
    EXPECT_EQ(is_starting(s), expected) << state_name(s);
  }
}

TEST(States, LogTextShowsTheName) {
  EXPECT_EQ(py_format("%s is %s", "node", NodeState::BOOTED), "node is BOOTED");
  EXPECT_EQ(py_format("%r", LinkState::STOPPED), "LinkState.STOPPED");
}

TEST(States, JsonFormIsTheName) {
  Dict d = Dict::object();
  d["state"] = NodeState::QUEUED;
  EXPECT_EQ(d.dump(), R"({"state":"QUEUED"})");
  EXPECT_EQ(d["state"].get<NodeState>(), NodeState::QUEUED);
  // Text that names no interface state is a KeyError, while a value of the wrong JSON type, such
  // as the 3 below, is a TypeError.
  EXPECT_THROW(Dict("QUEUED").get<InterfaceState>(), KeyError);
  EXPECT_THROW(Dict(3).get<LabState>(), TypeError);
}

}  // namespace
}  // namespace orvek_core::common
