#pragma once
// A scriptable, recording compute host accessor for tests of the controller.
//
//  * Every member that reaches the host (and the plain operations update, reset_launch_offset,
//    get_compute_health and the statistics checks) is recorded in one call log, in call order:
//    method name and a dictionary of its arguments. Node handler calls are named "node.<op>" and
//    carry "node_definition" and "node_id"; link handler calls "link.<op>" with "link_id";
//    statistics calls "stats.<op>".
//  * Results are scripted per method: queued results and errors are used by the next calls in
//    order; when the queue is empty the method's default result applies (set_default, or the
//    built-in one: no data, empty lists, true for checks, {"valid": true} for health).
//    Results are dictionaries converted to the member's type (names of states, lists of texts).
//  * A gate on a method holds every call of that method, after it is recorded, until the test
//    opens the gate; a test can wait until a call has arrived at it. A held call that is
//    cancelled ends with the cancellation.
//  * Plain values (flags, readiness, statistics, consistency result) are public fields.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvek_drivers/lld/base_lld_accessor.h"

namespace orvek_drivers::testing {

namespace asio = boost::asio;

struct Call {
  std::string method;
  Dict args;
};

class Gate {
 public:
  explicit Gate(asio::any_io_executor executor);
  // Calls held now.
  std::size_t waiting() const noexcept { return waiting_; }
  // Calls that have arrived at the gate so far (held or let through).
  std::size_t arrived() const noexcept { return arrived_; }
  bool is_open() const noexcept { return open_; }
  // Lets every held call go on, and every later one pass.
  void open();
  // Holds later calls again.
  void close() noexcept { open_ = false; }
  // Waits until at least `count` calls have arrived.
  Awaitable<void> wait_arrived(std::size_t count = 1);
  // Called by the fake: records the arrival and waits while the gate is closed.
  Awaitable<void> pass();

 private:
  asio::steady_timer opened_;
  asio::steady_timer arrival_;
  bool open_ = false;
  std::size_t waiting_ = 0;
  std::size_t arrived_ = 0;
};

class CallScript {
 public:
  explicit CallScript(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void push_result(const std::string& method, Dict result);
  void push_error(const std::string& method, std::exception_ptr error);
  template <class E>
  void push_error(const std::string& method, E error) {
    push_error(method, std::make_exception_ptr(std::move(error)));
  }
  void set_default(const std::string& method, Dict result);
  // The gate of a method (made closed on first use).
  Gate& gate(const std::string& method);

  const std::vector<Call>& calls() const noexcept { return calls_; }
  std::vector<std::string> methods() const;
  std::vector<Call> calls_of(const std::string& method) const;
  void clear_calls() { calls_.clear(); }
  // Off: calls are no longer logged (a long-running simulated host would grow the log without
  // end); scripts and gates still apply.
  void set_recording(bool on) noexcept { recording_ = on; }

  // Records the call, waits at the method's gate, then yields its scripted outcome.
  Awaitable<Dict> call(std::string method, Dict args);
  // The same without a gate, for plain members.
  Dict call_plain(std::string method, Dict args);

 private:
  Dict outcome(const std::string& method);

  struct Outcome {
    std::optional<Dict> result;
    std::exception_ptr error;
  };
  asio::any_io_executor executor_;
  std::vector<Call> calls_;
  bool recording_ = true;
  std::map<std::string, std::deque<Outcome>> queued_;
  std::map<std::string, Dict> defaults_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
};

class FakeLldAccessor : public BaseLldAccessor {
 public:
  FakeLldAccessor(asio::any_io_executor executor, std::string id);
  ~FakeLldAccessor() override;

  CallScript& script() noexcept { return script_; }
  // How the fake records the define parameters and the checks that take them (their type is
  // the controller's); by default the parameters are recorded as an empty dictionary.
  std::function<Dict(const models::NodeDefineParameters&)> describe_parameters;

  // ---- plain values, free to set ----
  std::string hostname_value = "fake-host";
  std::string server_address_value = "192.0.2.10";
  models::ComputeState admission_state_value{};
  bool connected = true;
  bool synced = true;
  bool connector = false;
  bool controller = false;
  bool simulator = true;
  bool kvm_vmx = true;
  bool stabilizing = false;
  bool nodes_startable = true;
  std::optional<std::string> node_start_error_value;
  bool connectors_startable = true;
  std::optional<std::string> connector_start_error_value;
  Readiness readiness_value{true, std::nullopt};
  ConsistencyResult consistency;
  Dict fabric_links = Dict::array();
  SystemStats system_stats_value;
  // What list_bridges reports; push_bridge adds to it (up) or relabels.
  std::vector<Bridge> bridges;

  // ---- BaseLldAccessor ----
  std::string hostname() const override { return hostname_value; }
  std::string server_address() const override { return server_address_value; }
  models::ComputeState admission_state() const override { return admission_state_value; }
  bool is_connected() const override { return connected; }
  bool is_synced() const override { return synced; }
  bool is_connector() const override { return connector; }
  bool is_controller() const override { return controller; }
  bool is_simulator() const override { return simulator; }
  bool kvm_vmx_enabled() const override { return kvm_vmx; }
  bool is_stabilizing() const override { return stabilizing; }
  bool can_start_nodes() const override { return nodes_startable; }
  std::optional<std::string> node_start_error() const override { return node_start_error_value; }
  bool can_start_connectors() const override { return connectors_startable; }
  std::optional<std::string> connector_start_error() const override {
    return connector_start_error_value;
  }
  const Readiness& readiness() const override { return readiness_value; }
  ConsistencyResult& consistency_result() override { return consistency; }
  const Dict& fabric_consistency_result() const override { return fabric_links; }

  StatisticsManager& statistics_manager() override;
  NodeHandlerRegistry& node_handlers() override;
  AbstractLinkHandler& link_handler() override;

  void update(const models::ComputeHost& compute_host) override;
  void reset_launch_offset() override;
  Dict get_compute_health() override;

  Awaitable<void> heartbeat() override;
  Awaitable<void> stop() override;
  Awaitable<NodeStateReport> reset_compute() override;
  Awaitable<void> sync() override;
  Awaitable<std::vector<InterfaceState>> get_interface_states(std::string node_id,
                                                              bool is_kvm) override;
  Awaitable<void> clear_layer3_addresses(std::vector<std::string> mac_addresses) override;
  Awaitable<Dict> get_diagnostics() override;
  Awaitable<Dict> status_link_capture(std::string link_id) override;
  Awaitable<void> start_link_capture(std::string link_id, std::string link_capture_key,
                                     std::string bpfilter, std::int64_t maxpackets,
                                     std::int64_t maxtime) override;
  Awaitable<void> start_link_pcapmux(std::string link_capture_key) override;
  Awaitable<void> stop_link_pcapmux(std::string link_capture_key) override;
  Awaitable<void> stop_link_capture(std::string link_id) override;
  Awaitable<void> set_link_condition(std::string link_id, Dict data) override;
  Awaitable<Dict> get_link_condition(std::string link_id) override;
  Awaitable<void> delete_link_condition(std::string link_id) override;
  Awaitable<std::vector<std::string>> list_snooped_connectors() override;
  Awaitable<Dict> get_layer3_addresses(std::string bridge) override;
  Awaitable<std::string> console_history(std::string console_key, std::int64_t lines) override;
  Awaitable<std::vector<Bridge>> list_bridges() override;
  Awaitable<void> push_bridge(std::string device_name, std::optional<std::string> label) override;

 private:
  class NodeHandler;
  class Registry;
  class LinkHandler;
  class Stats;

  CallScript script_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<LinkHandler> link_handler_;
  std::unique_ptr<Stats> stats_;
};

}  // namespace orvek_drivers::testing
