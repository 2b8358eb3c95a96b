#pragma once
// SimulatedComputeHost: a compute host accessor with state, for controller tests that drive
// whole launches. It keeps the fake's call log, scripts and gates (every node handler call is
// still recorded as "node.<op>", link calls as "link.<op>"), and adds:
//  * domains by node id: DEFINED, STARTED or STOPPED, changed by the node handler calls; the
//    host itself names a node by its host node key (a short bridge id for unmanaged switches);
//  * links DEFINED or STARTED, changed by the link handler calls;
//  * per-interface states of each defined node, in the node's interface order: all STOPPED at
//    define, all STARTED at start, all STOPPED at stop, one at a time by set_interface_state;
//  * capacity (cpus in hundredths, ram in MiB, disk in GB) behind the two statistics checks:
//    total hardware against one node's needs, free room against what is used (cpus and ram of
//    running domains, boot disks of every domain held);
//  * at define, the deployment gets one serial device per serial port of the definition and a
//    screen key, each a fresh identifier;
//  * reset_compute reports its domains (running ones BOOTED, the others STOPPED), refills the
//    consistency result (every reported key unclaimed, nothing missing) and forgets its links;
//    get_interface_states answers from the interface states;
//  * flags with reasons (refuse_nodes, refuse_connectors) over the fake's public fields;
//  * optionally (send_node_events) an LldNodeEvent on its transmitter per domain change made
//    through the node handler;
//  * faults: the next N calls of an operation ("define", "start", "reset_compute", "link.start",
//    ...) fail with a given error; a domain can be dropped or added behind the controller's
//    back;
//  * for the controller service's mock mode: node operations that take time
//    (operation_delay), capacity and statistics from a processor count and GiB of memory
//    (set_resources), captures refused (refuse_captures), console history from the service's
//    console producer (console_history_source). The host is never dialled, so its address is a
//    name only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/events.h"
#include "orvek_drivers/testing/fake_lld_accessor.h"

namespace orvek_drivers::testing {

class SimulatedComputeHost : public FakeLldAccessor {
 public:
  enum class Domain { DEFINED, STARTED, STOPPED };

  SimulatedComputeHost(asio::any_io_executor executor, std::string id);
  ~SimulatedComputeHost() override;

  // Capacity: hundredths of processors and MiB; unset means unlimited.
  std::optional<std::int64_t> cpu_capacity;
  std::optional<std::int64_t> ram_capacity;
  // Whole gigabytes of boot disk; unset means unlimited.
  std::optional<std::int64_t> disk_capacity;
  // Report domain changes made through the node handler as LldNodeEvents (off: a test that
  // routes the accessor's events would otherwise see the controller's own actions echoed).
  bool send_node_events = false;

  // Each node handler call (define, start, stop, undefine) completes only after this long.
  std::chrono::milliseconds operation_delay{0};
  // Where console_history answers from; unset: the fake's scripted answer.
  std::function<std::string(const std::string& console_key, std::int64_t lines)> console_history_source;
  // Capacity and the reported statistics of a host with that many processors and GiB of memory.
  void set_resources(std::int64_t cpu_count, std::int64_t ram_gib);
  // Captures (and the capture multiplexer) fail with NotImplementedError carrying `reason`.
  void refuse_captures(std::string reason) { capture_refusal_ = std::move(reason); }

  // The next `count` calls of node operation `op` ("define", "start", ...) fail with `error`.
  void fail_next(const std::string& op, int count, std::exception_ptr error);
  // Changes made on the host without the controller.
  void drop_domain(const std::string& node_id) {
    change_domain(node_id, [&] { domains_.erase(node_id); });
  }
  void add_domain(const std::string& node_id, Domain state) {
    change_domain(node_id, [&] { domains_[node_id] = state; });
  }

  const std::map<std::string, Domain>& domains() const noexcept { return domains_; }
  std::optional<Domain> domain(const std::string& node_id) const;
  // Hundredths of processors and MiB the running domains use.
  std::int64_t cpus_used() const;
  std::int64_t ram_used() const;
  // Gigabytes of boot disk every domain held uses.
  std::int64_t disk_used() const;
  // The name the host knows the node by (the node id for nodes it never defined).
  std::string host_node_key(const std::string& node_id) const;

  enum class Link { DEFINED, STARTED };
  const std::map<std::string, Link>& links() const noexcept { return links_; }
  std::optional<Link> link(const std::string& link_id) const;
  // The node's interface states in its interface order; empty for a node never defined here.
  std::vector<InterfaceState> interface_states(const std::string& node_id) const;

  // The flags and their reasons together.
  void refuse_nodes(std::string reason);
  void accept_nodes();
  void refuse_connectors(std::string reason);
  void accept_connectors();

  NodeHandlerRegistry& node_handlers() override;
  StatisticsManager& statistics_manager() override;
  AbstractLinkHandler& link_handler() override;
  Awaitable<NodeStateReport> reset_compute() override;
  Awaitable<std::vector<InterfaceState>> get_interface_states(std::string node_id, bool is_kvm) override;
  Awaitable<void> start_link_capture(std::string link_id, std::string link_capture_key, std::string bpfilter,
                                     std::int64_t maxpackets, std::int64_t maxtime) override;
  Awaitable<void> start_link_pcapmux(std::string link_capture_key) override;
  Awaitable<std::string> console_history(std::string console_key, std::int64_t lines) override;

 private:
  class Handler;
  class Registry;
  class Stats;
  class LinkHandler;
  friend class Handler;
  friend class Stats;
  friend class LinkHandler;

  // Raises the next queued fault of `op`, if any.
  void take_fault(const std::string& op);
  // Waits operation_delay.
  Awaitable<void> take_time();
  void check_captures() const;
  // Sends the node's event when send_node_events is set.
  void report(orvek_core::common::NodeEventTypes type, const std::string& node_id);
  void set_all_interfaces(const std::string& node_id, InterfaceState state);

  struct Needs {
    std::int64_t cpus = 0;
    std::int64_t ram = 0;
    std::int64_t disk = 0;
  };
  struct NodeInterfaces {
    std::vector<std::string> ids;
    std::vector<InterfaceState> states;
  };
  // The usage sums follow every change of a domain or of its needs: the statistics checks read
  // them once per launched node, and a walk over all domains there made a launch quadratic.
  template <class F>
  void change_domain(const std::string& node_id, F change) {
    count_usage(node_id, -1);
    change();
    count_usage(node_id, 1);
  }
  // Adds (sign 1) or takes away (-1) what the node's domain uses now.
  void count_usage(const std::string& node_id, int sign);

  std::map<std::string, Domain> domains_;
  std::map<std::string, Needs> needs_;
  Needs used_;
  std::map<std::string, std::string> keys_;  // node id -> host node key, where they differ
  std::map<std::string, NodeInterfaces> interfaces_;
  std::map<std::string, Link> links_;
  std::map<std::string, std::vector<std::exception_ptr>> faults_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Stats> stats_;
  std::unique_ptr<LinkHandler> link_handler_;
  asio::any_io_executor executor_;
  std::optional<std::string> capture_refusal_;
};

}  // namespace orvek_drivers::testing
