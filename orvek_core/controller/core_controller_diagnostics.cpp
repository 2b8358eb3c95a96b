// The controller's diagnostics: per compute host what its accessor reports beside the nodes the
// database places there, the element states of every lab, the stored lab events, the launch
// queue and the services. Hosts are asked one after another, each call bounded, over a snapshot
// of the registry: a host registered or removed while one is being asked changes nothing here.
#include <chrono>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {

namespace {

// A dictionary filled by id in first-insertion order, where a repeated id replaces the value in
// its place. The index keeps it linear: the ordered dictionary's own lookup is a scan per key,
// which would make a host with thousands of interfaces quadratic. Room is reserved up front
// because growing the dictionary's vector copies every entry it holds.
class DiagnosticsEntryMap {
 public:
  explicit DiagnosticsEntryMap(std::size_t expected) {
    dict_.get_ref<Dict::object_t&>().reserve(expected);
    index_.reserve(expected);
  }
  void put(const std::string& id, Dict entry) {
    auto& items = dict_.get_ref<Dict::object_t&>();
    auto [it, fresh] = index_.try_emplace(id, items.size());
    if (fresh)
      items.emplace_back(id, std::move(entry));
    else
      (items.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(entry);
  }
  Dict take() { return std::move(dict_); }

 private:
  Dict dict_ = Dict::object();
  std::unordered_map<std::string, std::size_t> index_;
};

// The host's own diagnostics, for at most `bound`; past it the call is cancelled and
// LLDConnectionError names the host.
Awaitable<Dict> diagnostics_of_host(orvek_drivers::BaseLldAccessor& compute,
                                    std::chrono::milliseconds bound) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, bound);
  auto [order, failure, answer, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, compute.get_diagnostics(), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 1)
    throw common::LLDConnectionError("diagnostics of compute host " + compute.id() + " timed out");
  if (failure) std::rethrow_exception(failure);
  co_return std::move(answer);
}

}  // namespace

Dict CoreController::_diagnostics(const std::vector<std::shared_ptr<models::Node>>& nodes) {
  std::size_t interface_count = 0;
  for (const auto& node : nodes) interface_count += node->interfaces().size();
  // A node's links are links of its interfaces: at most one per interface.
  DiagnosticsEntryMap interfaces(interface_count), links(interface_count), node_entries(nodes.size());
  for (const auto& node : nodes) {
    for (const auto& interface : node->interfaces())
      interfaces.put(interface->id(), get_interface_as_dict(*interface, std::nullopt));
    for (const models::Link* link : node->links()) links.put(link->id(), get_link_as_dict(*link));
    // Only placeholders of the configuration files leave the controller here.
    node_entries.put(node->id(),
                     utils::anonymize_configuration(*node, get_node_as_dict(*node, std::nullopt, true)));
  }
  Dict out = Dict::object();
  out["interfaces"] = interfaces.take();
  out["links"] = links.take();
  out["nodes"] = node_entries.take();
  return out;
}

namespace {

// The parts of the diagnostics that wait for nothing.
void local_diagnostics(CoreController& controller, Session& session, const std::optional<std::string>& diag_key,
                       ControllerDiagnostics& out) {
  const auto selected = [&](std::string_view part) { return !diag_key || *diag_key == part; };
  if (selected("node_launch_queue")) {
    auto queued = controller._get_nodes_in_queue(session);
    while (auto node = queued.next()) out.node_launch_queue.push_back(node_row_dict(*node, true));
  }
  const auto labs = lab_utils::get_all_labs(session);
  if (selected("labs")) out.labs = controller.extract_lab_diagnostics(labs);
  if (selected("lab_events"))
    for (const auto& lab : labs) {
      const auto& stored = controller._get_lab_event_tracker(lab->id()).events();
      out.events.insert_or_assign(lab->id(), LabEventList{{stored.begin(), stored.end()}});
    }
  if (selected("services")) {
    out.socktty_binary_present = controller.config_extract_manager->socktty_binary_present();
    out.dispatcher_present = controller.boot_progress_monitor->is_dispatcher_present();
  }
}

}  // namespace

Awaitable<ControllerDiagnostics> CoreController::get_diagnostics(
    Session& session, std::optional<std::string> diag_key) {
  // The result lives on the heap, not in the coroutine's frame: with it in the frame, GCC 12
  // pairs the frame's allocation (aligned_alloc inside Asio's recycling allocator) with the
  // frame's own operator delete and refuses the build (-Wmismatched-new-delete).
  auto out = std::make_unique<ControllerDiagnostics>();
  if (!diag_key || *diag_key == "computes") {
    const auto computes = _computes;
    for (const auto& compute : computes) {
      Dict maps = _diagnostics(lab_utils::get_nodes_by_compute_id(session, compute->id()));
      Dict low_level_driver = co_await diagnostics_of_host(*compute, _host_call_timeout);
      orvek_drivers::ComputeDiagnostics d{
          .low_level_driver = std::move(low_level_driver),
          .identifier = compute->id(),
          .host_address = compute->server_address(),
          .hostname = compute->hostname(),
          .link_driver = "fabric",
          .kvm_vmx_enabled = compute->kvm_vmx_enabled(),
          .readiness = compute->readiness(),
          .is_controller = compute->is_controller(),
          .is_connector = compute->is_connector(),
          .is_simulator = compute->is_simulator(),
          .lld_consistency = utils::format_consistency_result(*compute),
          .nodes = std::move(maps["nodes"]),
          .links = std::move(maps["links"]),
          .interfaces = std::move(maps["interfaces"]),
          .fabric = utils::extract_fabric_diagnostics(compute->fabric_consistency_result()),
          .system_stats = compute->statistics_manager().system_stats(),
          .admission_state = compute->admission_state()};
      out->computes.insert_or_assign(compute->id(), std::move(d));
    }
  }
  local_diagnostics(*this, session, diag_key, *out);
  co_return std::move(*out);
}

}  // namespace orvek_core::controller
