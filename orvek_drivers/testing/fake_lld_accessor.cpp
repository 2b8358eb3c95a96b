/*
 * Plays a compute host from a script, so controller code can run without a real one. Accessor and
 * handler members pack their arguments into a Dict and pass it with a method name such as
 * "node.start" to the one CallScript that the accessor and its handlers share. The script records
 * the call, lets an asynchronous call wait at the method's gate if there is one, then yields the
 * next queued outcome, else the default, else null. Small converters turn that Dict into the
 * member's return type, with null standing for an unscripted answer. System statistics and the
 * bridge list are kept as plain values on the accessor instead.
 */
#include "orvek_drivers/testing/fake_lld_accessor.h"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvek_core/models/models.h"

namespace orvek_drivers::testing {

namespace {
// Waits on a timer that serves as a condition variable: cancelling the timer wakes its waiters.
// That wake-up and a cancellation of the coroutine both end the wait with an error code, so the
// code is ignored and the coroutine's own cancellation state decides. Returns true only for a
// cancelled coroutine.
Awaitable<bool> wait_cancelled_or_woken(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

Dict node_args(std::string_view definition, const models::Node& node) {
  return Dict{{"node_definition", std::string(definition)}, {"node_id", node.id()}};
}

// Only null is replaced; a scripted false, zero or empty object is kept as an answer.
Dict or_default(Dict d, Dict fallback) { return d.is_null() ? fallback : d; }

// The members below build their arguments in plain functions and hand the script's awaitable to
// one of these converters.
Awaitable<void> discard(Awaitable<Dict> a) {
  co_await std::move(a);
  co_return;
}
Awaitable<Dict> with_default(Awaitable<Dict> a, Dict fallback) {
  co_return or_default(co_await std::move(a), std::move(fallback));
}
// Anything but an object, null included, becomes an empty report, that is, a host holding no
// nodes.
Awaitable<NodeStateReport> to_report(Awaitable<Dict> a) {
  Dict r = co_await std::move(a);
  NodeStateReport out;
  if (r.is_object())
    for (auto it = r.begin(); it != r.end(); ++it) out[it.key()] = it.value().get<NodeState>();
  co_return out;
}
// Keeps the order of the scripted array, since callers match states to interfaces by position.
Awaitable<std::vector<InterfaceState>> to_interface_states(Awaitable<Dict> a) {
  Dict r = co_await std::move(a);
  std::vector<InterfaceState> out;
  if (r.is_array())
    for (const auto& v : r) out.push_back(v.get<InterfaceState>());
  co_return out;
}
Awaitable<std::vector<std::string>> to_strings(Awaitable<Dict> a) {
  Dict r = co_await std::move(a);
  std::vector<std::string> out;
  if (r.is_array())
    for (const auto& v : r) out.push_back(v.get<std::string>());
  co_return out;
}
Awaitable<std::string> to_text(Awaitable<Dict> a) {
  Dict r = co_await std::move(a);
  co_return r.is_null() ? std::string() : r.get<std::string>();
}
}  // namespace

// ---- gate ---------------------------------------------------------------------------------------

Gate::Gate(asio::any_io_executor executor) : opened_(executor), arrival_(executor) {
  opened_.expires_at(asio::steady_timer::time_point::max());
  arrival_.expires_at(asio::steady_timer::time_point::max());
}

// Cancelling releases the calls held now, and the flag lets later ones through without a wait.
void Gate::open() {
  open_ = true;
  opened_.cancel();
}

// Returns once at least `count` calls have reached the gate, counting those that have already left
// it. Each arrival wakes the waiter, so the count is checked again: with a count of 2, the first
// arrival sends it back to wait and the second ends the loop.
Awaitable<void> Gate::wait_arrived(std::size_t count) {
  for (;;) {
    if (arrived_ >= count) break;
    bool cancelled = co_await wait_cancelled_or_woken(arrival_);
    if (cancelled) orvek_core::common::throw_cancelled();
  }
  co_return;
}

Awaitable<void> Gate::pass() {
  // Counted before the open check, so wait_arrived also sees calls that go straight through an
  // open gate.
  ++arrived_;
  arrival_.cancel();
  if (open_) co_return;
  ++waiting_;
  bool cancelled = false;
  for (;;) {
    if (open_) break;
    cancelled = co_await wait_cancelled_or_woken(opened_);
    // Tested before open_ is looked at again, so a call that is cancelled while the gate opens
    // still ends as cancelled.
    if (cancelled) break;
  }
  // Must come before the throw, or a cancelled call would stay counted as waiting.
  --waiting_;
  if (cancelled) orvek_core::common::throw_cancelled();
  co_return;
}

// ---- script -------------------------------------------------------------------------------------

void CallScript::push_result(const std::string& method, Dict result) {
  // Outcomes queue per method and are used first in, first out; results and errors share the
  // queue, so their relative order is kept.
  queued_[method].push_back(Outcome{std::move(result), nullptr});
}

void CallScript::push_error(const std::string& method, std::exception_ptr error) {
  queued_[method].push_back(Outcome{std::nullopt, std::move(error)});
}

void CallScript::set_default(const std::string& method, Dict result) {
  // Unlike a queued outcome, a default is not used up; setting it again replaces the earlier one.
  defaults_[method] = std::move(result);
}

// Creates the gate on first request, and from then on call() passes through it for that method.
// The Gate lives on the heap, so the returned reference stays good when further gates are added.
Gate& CallScript::gate(const std::string& method) {
  auto& g = gates_[method];
  if (!g) g = std::make_unique<Gate>(executor_);
  return *g;
}

std::vector<std::string> CallScript::methods() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

std::vector<Call> CallScript::calls_of(const std::string& method) const {
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

// Picks what one call yields. With a queue of A and an error and a default D, the first call
// returns A, the second throws, and later ones return D. Without a default the answer is null,
// which most converters replace by a fallback.
Dict CallScript::outcome(const std::string& method) {
  auto q = queued_.find(method);
  if (q != queued_.end() && !q->second.empty()) {
    Outcome o = std::move(q->second.front());
    // Removed before the rethrow, so a queued error strikes one call and not the next.
    q->second.pop_front();
    // An error outcome has no result, so this test must precede the dereference below.
    if (o.error) std::rethrow_exception(o.error);
    return std::move(*o.result);
  }
  auto d = defaults_.find(method);
  return d != defaults_.end() ? d->second : Dict();
}

Awaitable<Dict> CallScript::call(std::string method, Dict args) {
  // Recorded before the gate, so a test can see a call that is still held there.
  if (recording_) calls_.push_back(Call{method, std::move(args)});
  auto g = gates_.find(method);
  if (g != gates_.end()) co_await g->second->pass();
  // Chosen after the gate: a result queued while the call is held still applies, and a call
  // cancelled at the gate uses up no outcome.
  co_return outcome(method);
}

// For members that cannot suspend: a gate set on such a method has no effect.
Dict CallScript::call_plain(std::string method, Dict args) {
  if (recording_) calls_.push_back(Call{method, std::move(args)});
  return outcome(method);
}

// ---- handlers -----------------------------------------------------------------------------------

class FakeLldAccessor::NodeHandler final : public AbstractNodeHandler {
 public:
  // The definition is kept so that each recorded call shows through which definition's handler it
  // came.
  NodeHandler(FakeLldAccessor& owner, std::string definition)
      : owner_(owner), definition_(std::move(definition)) {}
  Awaitable<void> undefine(const models::Node& node) override {
    return discard(owner_.script_.call(std::string("node.undefine"), node_args(definition_, node)));
  }
  Awaitable<void> define(const models::NodeDefineParameters& parameters) override {
    Dict args = Dict{{"node_definition", definition_}};
    // The parameters are recorded only in the form the describe_parameters hook gives them;
    // without a hook the call carries just the definition.
    if (owner_.describe_parameters) args["parameters"] = owner_.describe_parameters(parameters);
    return discard(owner_.script_.call(std::string("node.define"), std::move(args)));
  }
  Awaitable<void> start(const models::Node& node) override {
    return discard(owner_.script_.call(std::string("node.start"), node_args(definition_, node)));
  }
  Awaitable<void> stop(const models::Node& node) override {
    return discard(owner_.script_.call(std::string("node.stop"), node_args(definition_, node)));
  }
  Awaitable<void> restore(const models::Node& node) override {
    return discard(owner_.script_.call(std::string("node.restore"), node_args(definition_, node)));
  }
  Awaitable<void> set_interface_state(const models::Node& node, const models::Interface& interface,
                                      InterfaceState state) override {
    Dict args = node_args(definition_, node);
    args["interface_id"] = interface.id();
    args["state"] = state;
    return discard(owner_.script_.call(std::string("node.set_interface_state"), std::move(args)));
  }

 private:
  FakeLldAccessor& owner_;
  std::string definition_;
};

class FakeLldAccessor::Registry final : public NodeHandlerRegistry {
 public:
  explicit Registry(FakeLldAccessor& owner) : owner_(owner) {}
  // Makes a handler on first use and returns the same one for that definition afterwards. The map
  // owns the handlers, so the references end with the registry.
  AbstractNodeHandler& get_node_handler(std::string_view node_definition) override {
    auto it = handlers_.find(node_definition);
    if (it == handlers_.end())
      it = handlers_
               .emplace(std::string(node_definition),
                        std::make_unique<NodeHandler>(owner_, std::string(node_definition)))
               .first;
    return *it->second;
  }

 private:
  FakeLldAccessor& owner_;
  // std::less<> lets find take the string_view without building a string.
  std::map<std::string, std::unique_ptr<NodeHandler>, std::less<>> handlers_;
};

class FakeLldAccessor::LinkHandler final : public AbstractLinkHandler {
 public:
  explicit LinkHandler(FakeLldAccessor& owner) : owner_(owner) {}
  Awaitable<void> define(const models::Link& link, std::optional<std::string> remote) override {
    return discard(owner_.script_.call(std::string("link.define"), Dict{{"link_id", link.id()}, {"remote", remote ? Dict(*remote) : Dict()}}));
  }
  Awaitable<void> start(const models::Link& link) override {
    return discard(owner_.script_.call(std::string("link.start"), Dict{{"link_id", link.id()}}));
  }
  Awaitable<void> stop(const models::Link& link) override {
    return discard(owner_.script_.call(std::string("link.stop"), Dict{{"link_id", link.id()}}));
  }
  Awaitable<void> undefine(const models::Link& link) override {
    return discard(owner_.script_.call(std::string("link.undefine"), Dict{{"link_id", link.id()}}));
  }

 private:
  FakeLldAccessor& owner_;
};

class FakeLldAccessor::Stats final : public StatisticsManager {
 public:
  explicit Stats(FakeLldAccessor& owner) : owner_(owner) {}
  // Returns the accessor's own value by reference, neither recorded nor scripted, so a change to
  // it shows at once.
  const SystemStats& system_stats() const override { return owner_.system_stats_value; }
  bool check_sufficient_hardware(const models::NodeDefineParameters& parameters) override {
    return check("stats.check_sufficient_hardware", describe(parameters));
  }
  bool check_sufficient_resources(const models::NodeDefineParameters& parameters) override {
    return check("stats.check_sufficient_resources", describe(parameters));
  }
  // Shares its method name, and so its queue and default, with the overload above; the recorded
  // arguments tell them apart, "node_id" here and "parameters" there. A deployment without a node
  // is recorded with an empty id.
  bool check_sufficient_resources(const models::NodeDeployment& deployment,
                                  const orvek_core::node_definitions::NodeDefinition&) override {
    return check("stats.check_sufficient_resources",
                 Dict{{"node_id", deployment.node() ? deployment.node()->id() : std::string()}});
  }
  Dict prepare_simulation_stats(const models::Lab& lab) override {
    Dict r = owner_.script_.call_plain("stats.prepare_simulation_stats", Dict{{"lab_id", lab.id()}});
    return or_default(std::move(r), Dict{{"links", Dict::object()}, {"nodes", Dict::object()}});
  }

 private:
  Dict describe(const models::NodeDefineParameters& parameters) const {
    Dict d = Dict::object();
    if (owner_.describe_parameters) d["parameters"] = owner_.describe_parameters(parameters);
    return d;
  }
  bool check(const std::string& method, Dict args) {
    Dict r = owner_.script_.call_plain(method, std::move(args));
    // An unscripted host accepts the node, so a test scripts false only where it wants a refusal.
    return r.is_null() ? true : r.get<bool>();
  }
  FakeLldAccessor& owner_;
};

// ---- accessor -----------------------------------------------------------------------------------

FakeLldAccessor::FakeLldAccessor(asio::any_io_executor executor, std::string id)
    : BaseLldAccessor(std::move(id)),
      script_(std::move(executor)),
      registry_(std::make_unique<Registry>(*this)),
      link_handler_(std::make_unique<LinkHandler>(*this)),
      stats_(std::make_unique<Stats>(*this)) {}

// Defined here because the unique_ptr members need the complete handler classes to delete them.
FakeLldAccessor::~FakeLldAccessor() = default;

StatisticsManager& FakeLldAccessor::statistics_manager() { return *stats_; }
NodeHandlerRegistry& FakeLldAccessor::node_handlers() { return *registry_; }
AbstractLinkHandler& FakeLldAccessor::link_handler() { return *link_handler_; }

void FakeLldAccessor::update(const models::ComputeHost& compute_host) {
  script_.call_plain("update", Dict{{"id", compute_host.id()}});
}

void FakeLldAccessor::reset_launch_offset() { script_.call_plain("reset_launch_offset", Dict::object()); }

// An unscripted host reports itself as valid.
Dict FakeLldAccessor::get_compute_health() {
  return or_default(script_.call_plain("get_compute_health", Dict::object()), Dict{{"valid", true}});
}

Awaitable<void> FakeLldAccessor::heartbeat() {
  return discard(script_.call(std::string("heartbeat"), Dict::object()));
}

Awaitable<void> FakeLldAccessor::stop() {
  return discard(script_.call(std::string("stop"), Dict::object()));
}

Awaitable<NodeStateReport> FakeLldAccessor::reset_compute() {
  return to_report(script_.call(std::string("reset_compute"), Dict::object()));
}

Awaitable<void> FakeLldAccessor::sync() {
  return discard(script_.call(std::string("sync"), Dict::object()));
}

// Unscripted, the list is empty whatever interfaces the node has, so a test that needs states must
// script one per interface.
Awaitable<std::vector<InterfaceState>> FakeLldAccessor::get_interface_states(std::string node_id,
                                                                             bool is_kvm) {
  return to_interface_states(script_.call(std::string("get_interface_states"),
                                          Dict{{"node_id", node_id}, {"is_kvm", is_kvm}}));
}

Awaitable<void> FakeLldAccessor::clear_layer3_addresses(std::vector<std::string> mac_addresses) {
  return discard(
      script_.call(std::string("clear_layer3_addresses"), Dict{{"mac_addresses", mac_addresses}}));
}

Awaitable<Dict> FakeLldAccessor::get_diagnostics() {
  return with_default(script_.call(std::string("get_diagnostics"), Dict::object()),
                      Dict::object());
}

// The empty fallback holds no true value, which callers read as no capture running.
Awaitable<Dict> FakeLldAccessor::status_link_capture(std::string link_id) {
  return with_default(script_.call(std::string("status_link_capture"), Dict{{"link_id", link_id}}),
                      Dict::object());
}

Awaitable<void> FakeLldAccessor::start_link_capture(std::string link_id,
                                                    std::string link_capture_key,
                                                    std::string bpfilter, std::int64_t maxpackets,
                                                    std::int64_t maxtime) {
  return discard(script_.call(std::string("start_link_capture"),
                              Dict{{"link_id", link_id},
                                   {"link_capture_key", link_capture_key},
                                   {"bpfilter", bpfilter},
                                   {"maxpackets", maxpackets},
                                   {"maxtime", maxtime}}));
}

Awaitable<void> FakeLldAccessor::start_link_pcapmux(std::string link_capture_key) {
  return discard(script_.call(std::string("start_link_pcapmux"),
                              Dict{{"link_capture_key", link_capture_key}}));
}

Awaitable<void> FakeLldAccessor::stop_link_pcapmux(std::string link_capture_key) {
  return discard(script_.call(std::string("stop_link_pcapmux"),
                              Dict{{"link_capture_key", link_capture_key}}));
}

Awaitable<void> FakeLldAccessor::stop_link_capture(std::string link_id) {
  return discard(script_.call(std::string("stop_link_capture"), Dict{{"link_id", link_id}}));
}

Awaitable<void> FakeLldAccessor::set_link_condition(std::string link_id, Dict data) {
  return discard(script_.call(std::string("set_link_condition"),
                              Dict{{"link_id", link_id}, {"data", std::move(data)}}));
}

// Conditions passed to set_link_condition are only recorded; what this returns has to be scripted
// separately.
Awaitable<Dict> FakeLldAccessor::get_link_condition(std::string link_id) {
  return with_default(script_.call(std::string("get_link_condition"), Dict{{"link_id", link_id}}),
                      Dict::object());
}

Awaitable<void> FakeLldAccessor::delete_link_condition(std::string link_id) {
  return discard(script_.call(std::string("delete_link_condition"), Dict{{"link_id", link_id}}));
}

Awaitable<std::vector<BaseLldAccessor::Bridge>> FakeLldAccessor::list_bridges() {
  // The scripted result is ignored, but a gate or a queued error still takes effect. The list is
  // read afterwards, so it includes bridges pushed while this call was held.
  co_await script_.call(std::string("list_bridges"), Dict::object());
  co_return bridges;
}

Awaitable<void> FakeLldAccessor::push_bridge(std::string device_name, std::optional<std::string> label) {
  // Named rather than braced inside the co_await: GCC 12 cannot build a braced list there.
  Dict args{{"device_name", device_name}, {"label", label ? Dict(*label) : Dict()}};
  // The list is changed only after this returns, so a scripted error or a cancellation leaves it
  // as it was.
  co_await script_.call(std::string("push_bridge"), std::move(args));
  for (auto& b : bridges) {
    if (b.device_name != device_name) continue;
    // A known bridge keeps its place and its up flag; passing no label clears the old one.
    b.label = std::move(label);
    co_return;
  }
  // A new bridge starts as up, so list_bridges reports it as usable straight away.
  bridges.push_back({.device_name = std::move(device_name), .label = std::move(label), .up = true});
}

Awaitable<std::vector<std::string>> FakeLldAccessor::list_snooped_connectors() {
  return to_strings(script_.call(std::string("list_snooped_connectors"), Dict::object()));
}

Awaitable<Dict> FakeLldAccessor::get_layer3_addresses(std::string bridge) {
  return with_default(script_.call(std::string("get_layer3_addresses"), Dict{{"bridge", bridge}}),
                      Dict::object());
}

// The line count is recorded but not applied: the scripted text comes back whole, and an
// unscripted one is empty.
Awaitable<std::string> FakeLldAccessor::console_history(std::string console_key,
                                                        std::int64_t lines) {
  return to_text(script_.call(std::string("console_history"),
                              Dict{{"console_key", console_key}, {"lines", lines}}));
}

}  // namespace orvek_drivers::testing
