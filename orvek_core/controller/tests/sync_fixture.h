#pragma once
// Shared by the reconciliation tests: runs a sync and reads what the hosts were asked and what
// the driver logged.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvek_core/controller/tests/nodes_fixture.h"
#include "orvek_drivers/lld/constants.h"
#include "pkg/kit/spawn.h"
#include "tests/support/fake_http_server.h"

namespace orvek_core::controller {

class SyncTest : public NodesTest {
 protected:
  // Runs a sync of the worker host and tells what it raised ("" for nothing).
  std::string sync_worker() { return sync_host(worker_->id()); }
  std::string sync_host(const std::string& id) {
    std::string raised;
    run([&]() -> Awaitable<void> {
      try {
        co_await ctl_->enforce_state_consistency(id);
      } catch (const common::Error& e) {
        raised = std::string(e.name()) + " " + e.str();
      }
    });
    return raised;
  }
  std::vector<std::string> node_calls(FakeLldAccessor& host, const std::string& node_id) {
    std::vector<std::string> out;
    for (const auto& call : host.script().calls())
      if (call.args.is_object() && call.args.value("node_id", std::string()) == node_id)
        out.push_back(call.method);
    return out;
  }
  // The reported states as the fake's reset_compute result.
  void report(FakeLldAccessor& host, const std::map<std::string, NodeState>& states) {
    Dict d = Dict::object();
    for (const auto& [key, state] : states) d[key] = std::string(common::state_name(state));
    host.script().push_result("reset_compute", d);
  }
  // One answer of the host's get_interface_states, used by the next call.
  void interface_report(FakeLldAccessor& host, const std::vector<InterfaceState>& states) {
    Dict d = Dict::array();
    for (InterfaceState state : states) d.push_back(std::string(common::state_name(state)));
    host.script().push_result("get_interface_states", d);
  }
  // The STATE_CHANGED events of one element that the lab stored from event `from` on.
  std::size_t state_changes(const std::string& lab_id, const std::string& element_id,
                            std::size_t from = 0) {
    const auto& log = ctl_->_get_lab_event_tracker(lab_id).events();
    std::size_t n = 0;
    for (std::size_t i = from; i < log.size(); ++i)
      n += log[i]->event_type() == LabEventType::STATE_CHANGED && log[i]->element_id() == element_id;
    return n;
  }
  std::size_t event_count(const std::string& lab_id) {
    return ctl_->_get_lab_event_tracker(lab_id).events().size();
  }
  static bool logged_prefix(const LogCapture& cap, LogLevel level, const std::string& prefix) {
    for (const auto& m : cap.messages(level))
      if (m.starts_with(prefix)) return true;
    return false;
  }
  // The debug lines of the sync driver, in order, with the host id cut off.
  std::vector<std::string> driver_lines(const LogCapture& cap, const std::string& id) {
    std::vector<std::string> out;
    const std::string suffix = " for compute " + id;
    for (const auto& m : cap.messages(LogLevel::kDebug))
      if (m.size() > suffix.size() && m.ends_with(suffix))
        out.push_back(m.substr(0, m.size() - suffix.size()));
    return out;
  }
};

}  // namespace orvek_core::controller
