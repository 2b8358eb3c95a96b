#include "orvek_drivers/testing/simulated_compute_host.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvek_core/models/node_define_parameters.h"
#include "orvek_core/node_definitions/node_definition.h"

namespace orvek_drivers::testing {

namespace {

std::string simulated_host_new_key() {
  static boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::int64_t simulated_host_cpu_needs(const models::NodeDefineParameters& p) {
  return p.cpus.value_or(0) * p.cpu_limit.value_or(100);
}

}  // namespace

class SimulatedComputeHost::Handler final : public AbstractNodeHandler {
 public:
  Handler(SimulatedComputeHost& host, AbstractNodeHandler& recorded)
      : host_(host), recorded_(recorded) {}
  Awaitable<void> define(const models::NodeDefineParameters& parameters) override {
    co_await recorded_.define(parameters);
    host_.take_fault("define");
    models::Node& node = parameters.node;
    if (models::NodeDeployment* deployment = node.deployment()) {
      const std::int64_t ports =
          parameters.node_definition
              ? parameters.node_definition->get_driver_sim_data_simplified().serial_ports
              : 0;
      for (std::int64_t line = 0; line < ports; ++line) {
        auto serial = models::make<models::SerialDevice>();
        serial->set_node_deployment(deployment);
        serial->set_device_number(line);
        serial->set_console_key(simulated_host_new_key());
      }
      if (parameters.is_simulated) deployment->set_vnc_key(simulated_host_new_key());
    }
    host_.domains_[node.id()] = Domain::DEFINED;
    host_.needs_[node.id()] = {simulated_host_cpu_needs(parameters), parameters.ram.value_or(0)};
  }
  Awaitable<void> start(const models::Node& node) override {
    co_await recorded_.start(node);
    host_.take_fault("start");
    if (!host_.domains_.contains(node.id()))
      throw orvek_core::common::LLDError("Domain " + node.id() + " is not defined");
    host_.domains_[node.id()] = Domain::STARTED;
  }
  Awaitable<void> stop(const models::Node& node) override {
    co_await recorded_.stop(node);
    host_.take_fault("stop");
    if (host_.domains_.contains(node.id())) host_.domains_[node.id()] = Domain::STOPPED;
  }
  Awaitable<void> undefine(const models::Node& node) override {
    co_await recorded_.undefine(node);
    host_.take_fault("undefine");
    host_.domains_.erase(node.id());
    host_.needs_.erase(node.id());
  }
  Awaitable<void> restore(const models::Node& node) override {
    co_await recorded_.restore(node);
    host_.take_fault("restore");
    if (!host_.domains_.contains(node.id()))
      throw orvek_core::common::LLDError("Domain " + node.id() + " is not defined");
  }
  Awaitable<void> set_interface_state(const models::Node& node, const models::Interface& interface,
                                      InterfaceState state) override {
    co_await recorded_.set_interface_state(node, interface, state);
    host_.take_fault("set_interface_state");
  }

 private:
  SimulatedComputeHost& host_;
  AbstractNodeHandler& recorded_;
};

class SimulatedComputeHost::Registry final : public NodeHandlerRegistry {
 public:
  explicit Registry(SimulatedComputeHost& host) : host_(host) {}
  AbstractNodeHandler& get_node_handler(std::string_view node_definition) override {
    auto it = handlers_.find(node_definition);
    if (it == handlers_.end()) {
      auto& recorded = host_.FakeLldAccessor::node_handlers().get_node_handler(node_definition);
      it = handlers_
               .emplace(std::string(node_definition), std::make_unique<Handler>(host_, recorded))
               .first;
    }
    return *it->second;
  }

 private:
  SimulatedComputeHost& host_;
  std::map<std::string, std::unique_ptr<Handler>, std::less<>> handlers_;
};

class SimulatedComputeHost::Stats final : public StatisticsManager {
 public:
  explicit Stats(SimulatedComputeHost& host) : host_(host) {}
  const SystemStats& system_stats() const override { return host_.system_stats_value; }
  bool check_sufficient_hardware(const models::NodeDefineParameters& p) override {
    host_.script().call_plain("stats.check_sufficient_hardware", Dict::object());
    return fits(0, 0, simulated_host_cpu_needs(p), p.ram.value_or(0));
  }
  bool check_sufficient_resources(const models::NodeDefineParameters& p) override {
    host_.script().call_plain("stats.check_sufficient_resources", Dict::object());
    return fits(host_.cpus_used(), host_.ram_used(), simulated_host_cpu_needs(p), p.ram.value_or(0));
  }
  bool check_sufficient_resources(const models::NodeDeployment& d,
                                  const orvek_core::node_definitions::NodeDefinition&) override {
    host_.script().call_plain("stats.check_sufficient_resources", Dict::object());
    return fits(host_.cpus_used(), host_.ram_used(),
                d.cpus().value_or(0) * d.cpu_limit().value_or(100), d.ram().value_or(0));
  }
  Dict prepare_simulation_stats(const models::Lab& lab) override {
    return host_.FakeLldAccessor::statistics_manager().prepare_simulation_stats(lab);
  }

 private:
  bool fits(std::int64_t cpus_used, std::int64_t ram_used, std::int64_t cpus, std::int64_t ram) const {
    if (host_.cpu_capacity && cpus_used + cpus > *host_.cpu_capacity) return false;
    if (host_.ram_capacity && ram_used + ram > *host_.ram_capacity) return false;
    return true;
  }
  SimulatedComputeHost& host_;
};

SimulatedComputeHost::SimulatedComputeHost(asio::any_io_executor executor, std::string id)
    : FakeLldAccessor(std::move(executor), std::move(id)),
      registry_(std::make_unique<Registry>(*this)),
      stats_(std::make_unique<Stats>(*this)) {}

SimulatedComputeHost::~SimulatedComputeHost() = default;

NodeHandlerRegistry& SimulatedComputeHost::node_handlers() { return *registry_; }
StatisticsManager& SimulatedComputeHost::statistics_manager() { return *stats_; }

void SimulatedComputeHost::fail_next(const std::string& op, int count, std::exception_ptr error) {
  for (int i = 0; i < count; ++i) faults_[op].push_back(error);
}

void SimulatedComputeHost::take_fault(const std::string& op) {
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return;
  std::exception_ptr error = it->second.front();
  it->second.erase(it->second.begin());
  std::rethrow_exception(error);
}

std::optional<SimulatedComputeHost::Domain> SimulatedComputeHost::domain(const std::string& node_id) const {
  auto it = domains_.find(node_id);
  if (it == domains_.end()) return std::nullopt;
  return it->second;
}

std::int64_t SimulatedComputeHost::cpus_used() const {
  std::int64_t sum = 0;
  for (const auto& [id, state] : domains_)
    if (state == Domain::STARTED && needs_.contains(id)) sum += needs_.at(id).cpus;
  return sum;
}

std::int64_t SimulatedComputeHost::ram_used() const {
  std::int64_t sum = 0;
  for (const auto& [id, state] : domains_)
    if (state == Domain::STARTED && needs_.contains(id)) sum += needs_.at(id).ram;
  return sum;
}

}  // namespace orvek_drivers::testing
