#pragma once
// SimulatedComputeHost: a compute host accessor with state, for controller tests that drive
// whole launches. It keeps the fake's call log, scripts and gates (every node handler call is
// still recorded as "node.<op>"), and adds:
//  * domains by node id: DEFINED, STARTED or STOPPED, changed by the node handler calls;
//  * capacity (cpus in hundredths, ram) behind the two statistics checks: total hardware
//    against one node's needs, free room against the running domains' sum;
//  * at define, the deployment gets one serial device per serial port of the definition and a
//    screen key, each a fresh identifier;
//  * faults: the next N calls of a node operation fail with a given error; a domain can be
//    dropped or added behind the controller's back.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

  // The next `count` calls of node operation `op` ("define", "start", ...) fail with `error`.
  void fail_next(const std::string& op, int count, std::exception_ptr error);
  // Changes made on the host without the controller.
  void drop_domain(const std::string& node_id) { domains_.erase(node_id); }
  void add_domain(const std::string& node_id, Domain state) { domains_[node_id] = state; }

  const std::map<std::string, Domain>& domains() const noexcept { return domains_; }
  std::optional<Domain> domain(const std::string& node_id) const;
  // Hundredths of processors and MiB the running domains use.
  std::int64_t cpus_used() const;
  std::int64_t ram_used() const;

  NodeHandlerRegistry& node_handlers() override;
  StatisticsManager& statistics_manager() override;

 private:
  class Handler;
  class Registry;
  class Stats;
  friend class Handler;
  friend class Stats;

  // Raises the next queued fault of `op`, if any.
  void take_fault(const std::string& op);

  struct Needs {
    std::int64_t cpus = 0;
    std::int64_t ram = 0;
  };
  std::map<std::string, Domain> domains_;
  std::map<std::string, Needs> needs_;
  std::map<std::string, std::vector<std::exception_ptr>> faults_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Stats> stats_;
};

}  // namespace orvek_drivers::testing
