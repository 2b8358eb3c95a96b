/*
 * Keeps an in-memory model of a compute host, so that controller calls change domains, links,
 * interface states and resource usage that later calls then read. A call on a node or link handler
 * first goes to the fake's own handler, which covers the call log, gates and scripted errors; then
 * a queued fault may be thrown, and only after that does the model change. The node handler,
 * statistics and link handler objects hold no model state themselves: they work on the maps and
 * sums of the one host they refer to. Changes to domains or their needs go through change_domain,
 * which keeps the usage sums in step for the capacity checks. A node has to be defined before it
 * can be started, and a link likewise.
 */
#include "orvek_drivers/testing/simulated_compute_host.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/models/node_define_parameters.h"
#include "orvek_drivers/lld/constants.h"
#include "orvek_core/node_definitions/node_definition.h"

namespace orvek_drivers::testing {

namespace {

// The generator is static, so it is set up once and successive calls draw further random
// identifiers from it.
std::string simulated_host_new_key() {
  static boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The result is in hundredths of a processor: 2 cpus with a limit of 50 need 100, and 2 cpus
// without a limit need 200. An unset cpu count needs 0.
std::int64_t simulated_host_cpu_needs(const models::NodeDefineParameters& p) {
  return p.cpus.value_or(0) * p.cpu_limit.value_or(100);
}

}  // namespace

// Node operations on the simulated host. Because the recorded handler runs first and the fault
// check second, a call that fails in either leaves the domain maps as they were, and a call failed
// by a queued fault has already been passed to the recorded handler.
class SimulatedComputeHost::Handler final : public AbstractNodeHandler {
 public:
  Handler(SimulatedComputeHost& host, AbstractNodeHandler& recorded)
      : host_(host), recorded_(recorded) {}
  Awaitable<void> define(const models::NodeDefineParameters& parameters) override {
    co_await recorded_.define(parameters);
    host_.take_fault("define");
    co_await host_.take_time();
    models::Node& node = parameters.node;
    if (models::NodeDeployment* deployment = node.deployment()) {
      const std::int64_t ports =
          parameters.node_definition
              ? parameters.node_definition->get_driver_sim_data_simplified().serial_ports
              : 0;
      // Device numbers start at 0, so a definition with 2 serial ports yields devices 0 and 1,
      // each with its own console key. Without a node definition the count is 0 and the loop makes
      // none.
      for (std::int64_t line = 0; line < ports; ++line) {
        auto serial = models::make<models::SerialDevice>();
        serial->set_node_deployment(deployment);
        serial->set_device_number(line);
        serial->set_console_key(simulated_host_new_key());
      }
      if (parameters.is_simulated) deployment->set_vnc_key(simulated_host_new_key());
    }
    // State and needs are replaced inside one change, so the old usage is taken off before the new
    // is added. Defining a node again with a boot disk of 20 after one of 10 leaves 20 in the sum,
    // not 30; if it was running, its processors and memory are released, since it is DEFINED
    // again.
    host_.change_domain(node.id(), [&] {
      host_.domains_[node.id()] = Domain::DEFINED;
      host_.needs_[node.id()] = {simulated_host_cpu_needs(parameters), parameters.ram.value_or(0),
                                 parameters.boot_disk_size.value_or(0)};
    });
    // This has to come before the report below, which looks the node's name up in keys_.
    if (node.is_unmanaged_switch())
      host_.keys_[node.id()] = orvek_drivers::short_bridge_id(node.id());
    NodeInterfaces& interfaces = host_.interfaces_[node.id()];
    // Emptied first, so a repeated define does not append the interfaces a second time.
    interfaces = {};
    for (const auto& interface : node.physical_interfaces()) {
      interfaces.ids.push_back(interface->id());
      interfaces.states.push_back(InterfaceState::STOPPED);
    }
    host_.report(orvek_core::common::NodeEventTypes::DEFINED, node.id());
  }
  Awaitable<void> start(const models::Node& node) override {
    co_await recorded_.start(node);
    host_.take_fault("start");
    co_await host_.take_time();
    // Checked after the delay, so a domain dropped while the call was waiting is noticed here
    // instead of being created anew by the assignment below.
    if (!host_.domains_.contains(node.id()))
      throw orvek_core::common::LLDError("Domain " + node.id() + " is not defined");
    host_.change_domain(node.id(), [&] { host_.domains_[node.id()] = Domain::STARTED; });
    host_.set_all_interfaces(node.id(), InterfaceState::STARTED);
    host_.report(orvek_core::common::NodeEventTypes::STARTED, node.id());
  }
  Awaitable<void> stop(const models::Node& node) override {
    co_await recorded_.stop(node);
    host_.take_fault("stop");
    co_await host_.take_time();
    // Unlike start, stopping a node without a domain succeeds quietly: no state is made and no
    // event is sent.
    if (!host_.domains_.contains(node.id())) co_return;
    host_.change_domain(node.id(), [&] { host_.domains_[node.id()] = Domain::STOPPED; });
    host_.set_all_interfaces(node.id(), InterfaceState::STOPPED);
    host_.report(orvek_core::common::NodeEventTypes::STOPPED, node.id());
  }
  Awaitable<void> undefine(const models::Node& node) override {
    co_await recorded_.undefine(node);
    host_.take_fault("undefine");
    co_await host_.take_time();
    bool held = false;
    // Domain and needs go in the same change: the old usage is subtracted first, and the count
    // afterwards finds no entry and adds nothing.
    host_.change_domain(node.id(), [&] {
      held = host_.domains_.erase(node.id()) > 0;
      host_.needs_.erase(node.id());
    });
    host_.interfaces_.erase(node.id());
    // Sent before the key is erased, as the event would otherwise carry the plain node id for an
    // unmanaged switch. Undefining a node that has no domain sends nothing.
    if (held) host_.report(orvek_core::common::NodeEventTypes::UNDEFINED, node.id());
    host_.keys_.erase(node.id());
  }
  // Only checks that the domain exists; it takes no operation delay and changes no state.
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
    auto it = host_.interfaces_.find(node.id());
    if (it == host_.interfaces_.end())
      throw orvek_core::common::LLDError("Domain " + node.id() + " is not defined");
    auto& ids = it->second.ids;
    // ids and states are parallel lists, so the index of the matching id selects the state to set.
    // An interface id not present at define matches nothing and is ignored without an error.
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == interface.id()) it->second.states[i] = state;
  }

 private:
  SimulatedComputeHost& host_;
  AbstractNodeHandler& recorded_;
};

class SimulatedComputeHost::Registry final : public NodeHandlerRegistry {
 public:
  explicit Registry(SimulatedComputeHost& host) : host_(host) {}
  // Makes one handler per node definition on first request and returns the same one afterwards.
  // The handlers are held by pointer, so references handed out stay valid as the map grows.
  AbstractNodeHandler& get_node_handler(std::string_view node_definition) override {
    auto it = handlers_.find(node_definition);
    if (it == handlers_.end()) {
      // The qualified call reaches the fake's registry; a plain virtual call would come back to
      // this method and recurse.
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

// Answers the capacity checks from the host's running sums. The checks are logged through
// call_plain, whose scripted result is ignored here in favour of the computed answer.
class SimulatedComputeHost::Stats final : public StatisticsManager {
 public:
  explicit Stats(SimulatedComputeHost& host) : host_(host) {}
  const SystemStats& system_stats() const override { return host_.system_stats_value; }
  bool check_sufficient_hardware(const models::NodeDefineParameters& p) override {
    host_.script().call_plain("stats.check_sufficient_hardware", Dict::object());
    // Empty usage makes this a test against the whole capacity, whatever is running.
    return fits({}, {simulated_host_cpu_needs(p), p.ram.value_or(0), p.boot_disk_size.value_or(0)});
  }
  bool check_sufficient_resources(const models::NodeDefineParameters& p) override {
    host_.script().call_plain("stats.check_sufficient_resources", Dict::object());
    return fits(used(), {simulated_host_cpu_needs(p), p.ram.value_or(0), p.boot_disk_size.value_or(0)});
  }
  // A deployed node that is to start again: its boot disk is held already.
  bool check_sufficient_resources(const models::NodeDeployment& d,
                                  const orvek_core::node_definitions::NodeDefinition&) override {
    host_.script().call_plain("stats.check_sufficient_resources", Dict::object());
    // Disk need is 0 because used() already includes the boot disk of a held domain; adding it
    // again would count it twice.
    return fits(used(), {d.cpus().value_or(0) * d.cpu_limit().value_or(100), d.ram().value_or(0), 0});
  }
  Dict prepare_simulation_stats(const models::Lab& lab) override {
    return host_.FakeLldAccessor::statistics_manager().prepare_simulation_stats(lab);
  }

 private:
  Needs used() const { return {host_.cpus_used(), host_.ram_used(), host_.disk_used()}; }
  // Each unset capacity is skipped, and filling a resource exactly is allowed: with a capacity of
  // 400 and 300 used, a need of 100 fits and 101 does not.
  bool fits(const Needs& used, const Needs& needs) const {
    if (host_.cpu_capacity && used.cpus + needs.cpus > *host_.cpu_capacity) return false;
    if (host_.ram_capacity && used.ram + needs.ram > *host_.ram_capacity) return false;
    if (host_.disk_capacity && used.disk + needs.disk > *host_.disk_capacity) return false;
    return true;
  }
  SimulatedComputeHost& host_;
};

// Link operations, in the same order as the node ones but without the operation delay. Starting an
// unknown link throws, while stopping or undefining one does nothing to the model.
class SimulatedComputeHost::LinkHandler final : public AbstractLinkHandler {
 public:
  LinkHandler(SimulatedComputeHost& host, AbstractLinkHandler& recorded) : host_(host), recorded_(recorded) {}
  Awaitable<void> define(const models::Link& link, std::optional<std::string> remote) override {
    co_await recorded_.define(link, std::move(remote));
    host_.take_fault("link.define");
    host_.links_[link.id()] = Link::DEFINED;
  }
  Awaitable<void> start(const models::Link& link) override {
    co_await recorded_.start(link);
    host_.take_fault("link.start");
    if (!host_.links_.contains(link.id()))
      throw orvek_core::common::LLDError("Link " + link.id() + " is not defined");
    host_.links_[link.id()] = Link::STARTED;
  }
  Awaitable<void> stop(const models::Link& link) override {
    co_await recorded_.stop(link);
    host_.take_fault("link.stop");
    // A stopped link goes back to DEFINED, as links have no separate stopped state. The check
    // keeps operator[] from adding an entry for an unknown link.
    if (host_.links_.contains(link.id())) host_.links_[link.id()] = Link::DEFINED;
  }
  Awaitable<void> undefine(const models::Link& link) override {
    co_await recorded_.undefine(link);
    host_.take_fault("link.undefine");
    host_.links_.erase(link.id());
  }

 private:
  SimulatedComputeHost& host_;
  AbstractLinkHandler& recorded_;
};

// The executor is copied into the base and moved only into executor_, the last member to use it.
// The recorded link handler is fetched by a qualified call, which gives the fake's handler and not
// the link_handler_ being built.
SimulatedComputeHost::SimulatedComputeHost(asio::any_io_executor executor, std::string id)
    : FakeLldAccessor(executor, std::move(id)),
      registry_(std::make_unique<Registry>(*this)),
      stats_(std::make_unique<Stats>(*this)),
      link_handler_(std::make_unique<LinkHandler>(*this, FakeLldAccessor::link_handler())),
      executor_(std::move(executor)) {}

// Defaulted here, where the nested classes are complete, because the unique_ptr members need their
// full types to delete them.
SimulatedComputeHost::~SimulatedComputeHost() = default;

NodeHandlerRegistry& SimulatedComputeHost::node_handlers() { return *registry_; }
StatisticsManager& SimulatedComputeHost::statistics_manager() { return *stats_; }
AbstractLinkHandler& SimulatedComputeHost::link_handler() { return *link_handler_; }

Awaitable<NodeStateReport> SimulatedComputeHost::reset_compute() {
  co_await FakeLldAccessor::reset_compute();  // the call log, its gate and scripted errors
  take_fault("reset_compute");
  // Links are forgotten while domains are kept, so a link must be defined again before it can
  // start.
  links_.clear();  // the fabric starts afresh
  NodeStateReport report;
  // Keys are host node keys, not node ids. A domain that is only DEFINED is reported as STOPPED,
  // the same as one that was stopped.
  for (const auto& [node_id, state] : domains_)
    report[host_node_key(node_id)] = state == Domain::STARTED ? NodeState::BOOTED : NodeState::STOPPED;
  // Every domain held is unclaimed until the controller's reconciliation claims it.
  consistency.missing_nodes.clear();
  consistency.orphaned_vms.clear();
  for (const auto& [key, state] : report) consistency.orphaned_vms.insert(key);
  co_return report;
}

Awaitable<std::vector<InterfaceState>> SimulatedComputeHost::get_interface_states(std::string node_id,
                                                                                  bool is_kvm) {
  // Awaited even when its answer is not used, so that the call still passes through the fake. The
  // scripted answer counts only for a node with no interface entry; otherwise the states are read
  // after the wait and show changes made meanwhile.
  auto scripted = co_await FakeLldAccessor::get_interface_states(node_id, is_kvm);
  take_fault("get_interface_states");
  if (!interfaces_.contains(node_id)) co_return scripted;
  co_return interfaces_.at(node_id).states;
}

Awaitable<void> SimulatedComputeHost::take_time() {
  // With no delay set, the call finishes without creating a timer.
  if (operation_delay <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer timer(executor_, operation_delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// For 4 processors and 8 GiB this sets capacities of 400 hundredths and 8192 MiB, and reports
// 8589934592 bytes of total and free memory. Disk capacity is left as it was.
void SimulatedComputeHost::set_resources(std::int64_t cpu_count, std::int64_t ram_gib) {
  cpu_capacity = cpu_count * 100;
  ram_capacity = ram_gib * 1024;
  system_stats_value.cpu.count = cpu_count;
  system_stats_value.memory = {.free = ram_gib << 30, .used = 0, .total = ram_gib << 30};
}

void SimulatedComputeHost::check_captures() const {
  if (capture_refusal_) throw orvek_core::common::NotImplementedError(*capture_refusal_);
}

Awaitable<void> SimulatedComputeHost::start_link_capture(std::string link_id, std::string link_capture_key,
                                                         std::string bpfilter, std::int64_t maxpackets,
                                                         std::int64_t maxtime) {
  // Thrown before the fake is called, so a refused capture does not appear in the call log and
  // does not wait at a gate.
  check_captures();
  co_await FakeLldAccessor::start_link_capture(std::move(link_id), std::move(link_capture_key), std::move(bpfilter),
                                               maxpackets, maxtime);
}

Awaitable<void> SimulatedComputeHost::start_link_pcapmux(std::string link_capture_key) {
  check_captures();
  co_await FakeLldAccessor::start_link_pcapmux(std::move(link_capture_key));
}

Awaitable<std::string> SimulatedComputeHost::console_history(std::string console_key, std::int64_t lines) {
  // With a source set, the fake is bypassed altogether: the call is not logged, and gates or
  // scripted results for it have no effect.
  if (!console_history_source) co_return co_await FakeLldAccessor::console_history(std::move(console_key), lines);
  co_return console_history_source(console_key, lines);
}

void SimulatedComputeHost::report(orvek_core::common::NodeEventTypes type, const std::string& node_id) {
  if (!send_node_events) return;
  event_transmitter().emit(orvek_core::common::LldNodeEvent(id(), type, host_node_key(node_id)));
}

// A node without an interface entry is skipped, which happens for a domain put in by add_domain
// and never defined through the handler.
void SimulatedComputeHost::set_all_interfaces(const std::string& node_id, InterfaceState state) {
  auto it = interfaces_.find(node_id);
  if (it == interfaces_.end()) return;
  for (auto& s : it->second.states) s = state;
}

std::string SimulatedComputeHost::host_node_key(const std::string& node_id) const {
  auto it = keys_.find(node_id);
  return it == keys_.end() ? node_id : it->second;
}

std::optional<SimulatedComputeHost::Link> SimulatedComputeHost::link(const std::string& link_id) const {
  auto it = links_.find(link_id);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

std::vector<InterfaceState> SimulatedComputeHost::interface_states(const std::string& node_id) const {
  auto it = interfaces_.find(node_id);
  return it == interfaces_.end() ? std::vector<InterfaceState>{} : it->second.states;
}

void SimulatedComputeHost::refuse_nodes(std::string reason) {
  nodes_startable = false;
  node_start_error_value = std::move(reason);
}

void SimulatedComputeHost::accept_nodes() {
  nodes_startable = true;
  node_start_error_value.reset();
}

void SimulatedComputeHost::refuse_connectors(std::string reason) {
  connectors_startable = false;
  connector_start_error_value = std::move(reason);
}

void SimulatedComputeHost::accept_connectors() {
  connectors_startable = true;
  connector_start_error_value.reset();
}

// Faults are appended per operation and used in order: two of error A followed by one of error B
// fail the next three calls with A, A, B. Node operations use the bare name, link ones the "link."
// prefix.
void SimulatedComputeHost::fail_next(const std::string& op, int count, std::exception_ptr error) {
  for (int i = 0; i < count; ++i) faults_[op].push_back(error);
}

void SimulatedComputeHost::take_fault(const std::string& op) {
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return;
  // The pointer is copied out and its entry erased before throwing, so each queued entry fails
  // exactly one call.
  std::exception_ptr error = it->second.front();
  it->second.erase(it->second.begin());
  std::rethrow_exception(error);
}

std::optional<SimulatedComputeHost::Domain> SimulatedComputeHost::domain(const std::string& node_id) const {
  auto it = domains_.find(node_id);
  if (it == domains_.end()) return std::nullopt;
  return it->second;
}

// Running domains use processors and memory; every held domain uses its boot disk.
void SimulatedComputeHost::count_usage(const std::string& node_id, int sign) {
  auto domain = domains_.find(node_id);
  auto needs = needs_.find(node_id);
  // Both entries are needed, so a domain added without known needs uses nothing. Starting a
  // defined node that needs 100 cpus, 512 ram and 10 disk first subtracts 10 disk, then adds all
  // three, leaving the disk sum unchanged.
  if (domain == domains_.end() || needs == needs_.end()) return;
  if (domain->second == Domain::STARTED) {
    used_.cpus += sign * needs->second.cpus;
    used_.ram += sign * needs->second.ram;
  }
  used_.disk += sign * needs->second.disk;
}

std::int64_t SimulatedComputeHost::cpus_used() const { return used_.cpus; }
std::int64_t SimulatedComputeHost::disk_used() const { return used_.disk; }
std::int64_t SimulatedComputeHost::ram_used() const { return used_.ram; }

}  // namespace orvek_drivers::testing
