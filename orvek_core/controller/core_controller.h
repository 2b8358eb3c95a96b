#pragma once
// CoreController: the one central object of the controller module. It holds the controller's
// in-memory state (compute host accessors, launch queue, one state handler per lab element, one
// event tracker per lab, identifier allocator) and is split over one source file per concern:
//   core_controller.cpp          construction, start and stop, rebuild from the database,
//                                a node's controller data
//   core_controller_computes.cpp compute host registry: registration, admission changes,
//                                removal, lookups for nodes, links and the connector host,
//                                external connector states and a lab's connector mappings
//   core_controller_states.cpp   state handlers, lab state, element transitions
//   core_controller_events.cpp   change events and telemetry
//   core_controller_labs.cpp     creating and removing lab elements, smart annotations,
//                                node configuration
//   core_controller_links.cpp    one link on its compute hosts: define, start, stop, wipe
//   core_controller_links_captures.cpp  packet captures and link conditions
//   core_controller_links_ops.cpp  link creation, removal, start, stop; a node's links
//   core_controller_interfaces.cpp interfaces, MAC addresses, release of identifiers
// Everything runs on the controller's one event loop; nothing is locked.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/states.h"
#include "orvek_core/boot_progress/boot_progress.h"
#include "orvek_core/config_extraction/config_extraction.h"
#include "orvek_core/controller/event_handler.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/controller/link_computes.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/qatra_testbed.h"
#include "orvek_core/controller/bootstrap_node.h"
#include "orvek_core/controller/http_session.h"
#include "orvek_core/controller/launch_order.h"
#include "orvek_core/controller/launch_queue.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/controller/unique_id.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/event_stream/event_stream.h"
#include "orvek_core/event_stream/event_tracking.h"
#include "orvek_core/models/models.h"
#include "orvek_core/models/node_define_parameters.h"
#include "orvek_core/models/resource_usage.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/state_machine/state_handlers.h"
#include "orvek_drivers/lld/base_lld_accessor.h"
#include "orvek_drivers/lld/constants.h"

namespace orvek_core::controller {

using common::Awaitable;
using common::InterfaceState;
using common::LabEventElementType;
using common::LabEventType;
using common::LabState;
using common::LinkState;
using common::NodeState;
using db::Session;
namespace asio = boost::asio;

inline constexpr std::string_view NO_COMPUTE_HOST_MSG = "Failed to choose a suitable compute host";
inline constexpr std::string_view IGNORING_EVENT = "Ignoring expected %s event %s";
inline constexpr std::string_view HANDLING_UNEXPECTED_EVENT = "Handling unexpected %s event %s";
inline constexpr std::int64_t COLLECT_TELEMETRY_INTERVAL = 1800;

using LldFactory =
    std::function<std::shared_ptr<orvek_drivers::BaseLldAccessor>(const models::ComputeHost&)>;


class CoreController {
 public:
  struct LabTrackerEntry {
    std::unique_ptr<event_stream::LabEventTracker> event_tracker;
    std::optional<LabState> last_emitted_state;
    // The states of the lab's nodes, counted by their handlers as they change.
    std::shared_ptr<state_machine::NodeStateTally> node_states = std::make_shared<state_machine::NodeStateTally>();
  };
  using StateHandlerPtr = std::unique_ptr<state_machine::BaseStateHandler>;

  // The controller hooks the monitor's completions onto its event router through a transmitter
  // of its own. Without `config_extract_manager` a default-built manager is used (tests hand
  // in one that points at a socktty of their own); without `oui_prefix` the allocator's default.
  CoreController(asio::any_io_executor executor,
                 node_definitions::NodeDefinitionManager& node_definition_manager,
                 core_driver::BaseDriverAccessor& core_driver,
                 boot_progress::BootProgressMonitor& boot_progress_monitor,
                 db::DbHandler& db_handler, LldFactory lld_factory,
                 std::unique_ptr<config_extraction::ConfigExtractionManager> config_extract_manager =
                     nullptr,
                 std::optional<std::string> oui_prefix = std::nullopt);
  ~CoreController();
  CoreController(const CoreController&) = delete;
  CoreController& operator=(const CoreController&) = delete;

  // ---- object, start, stop (core_controller.cpp)
  std::function<Session()> db_session_cls() const { return _db_handler->db_session_cls(); }
  // Everything the controller sends out leaves through the event handler's transmitter.
  CoreControllerEventHandler& event_handler() noexcept { return *event_handler_; }
  event_stream::EventTransmitter& event_transmitter() noexcept {
    return event_handler_->event_transmitter;
  }
  std::string get_mac_address_oui() const { return _unique_id.get_mac_address_oui(); }
  Awaitable<void> start();
  Awaitable<void> stop();
  void _perform_startup_check();
  void _enforce_db_consistency();

  // ---- compute hosts (core_controller_computes.cpp)
  // Accessors are shared: a coroutine that keeps one (or its node or link handler) across a wait
  // holds a shared_ptr, so removing the host meanwhile cannot free it under the call.
  std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>>& get_computes() noexcept {
    return _computes;
  }
  // Gives every stored compute host row an accessor (opens its own session). A row whose id
  // already has one is skipped with a warning, so a second call registers nobody twice.
  void init_computes();
  // A host announces itself: a new row is stored and gets an accessor (REGISTERED event); a
  // known row takes the announced address, name and simulator flag. Commits the session.
  Awaitable<void> register_compute(Session& session,
                                   std::shared_ptr<models::ComputeHost> compute_host);
  Awaitable<void> _register_new_compute(Session& session,
                                        std::shared_ptr<models::ComputeHost> compute_host);
  void _init_compute(const models::ComputeHost& compute_host);
  // Changes the host's admission state from data["admission_state"] (a ComputeState name) in
  // the caller's session (not committed). KeyError / ValueError for a missing key or a value
  // that is no state; InvalidCompute for a refused change; ComputeNotFound (nothing changed)
  // when the host has no accessor.
  Awaitable<void> update_compute(models::ComputeHost& compute_host, const Dict& data);
  // Drops an UNREGISTERED host's accessor and event hook (REMOVED event); never waits.
  Awaitable<void> remove_compute(const models::ComputeHost& compute_host);
  orvek_drivers::BaseLldAccessor& _update_compute(const models::ComputeHost& compute_host);

  // Lookups by compute id: ComputeNotFound when no accessor has it; with `synced`,
  // ComputeNotSynced for a host out of sync. The first accessor with the id decides.
  std::shared_ptr<orvek_drivers::BaseLldAccessor> _get_synced_compute_ptr(
      std::string_view compute_id, bool synced = true);
  orvek_drivers::BaseLldAccessor& _get_synced_compute(std::string_view compute_id, bool synced = true);
  orvek_drivers::BaseLldAccessor& _get_compute(std::string_view compute_id);
  // The row's dictionary with the accessor's "is_connected" and "is_synced" as they are now.
  Dict get_compute_as_dict(const models::ComputeHost& compute_host);
  orvek_drivers::AbstractNodeHandler& _get_node_handler(const models::Node& node, bool synced = true);
  // The first registered connector host; ComputeNotFound (no argument) when there is none.
  std::shared_ptr<orvek_drivers::BaseLldAccessor> get_connector_compute_ptr(bool synced = true);
  orvek_drivers::BaseLldAccessor& get_connector_compute(bool synced = true) {
    return *get_connector_compute_ptr(synced);
  }
  LinkComputes _get_computes_for_link(const models::Link& link, bool synced = true,
                                      bool first = false);
  // False when the node's host is already in the list (nothing added).
  bool _add_compute_for_link_node(const models::Link& link, bool synced, const models::Node& node,
                                  LinkComputes& compute_list);

  // ---- external connectors
  // Replaces the whole map (the connector host's last report).
  void set_ext_conn_states(orvek_drivers::ExternalConnectorStates states) {
    _ext_conn_states = std::move(states);
  }
  // The state of the node's mapped bridge device; InvalidExternalConnectorConfig when the key
  // is unmapped or the device was not seen at the last connector sync. Never one whose `exists`
  // is false.
  const orvek_drivers::ExternalConnectorState& get_ext_conn_state(const models::Node& ext_conn) const;
  // Applies the mapping specs ({"key", "device_name"}) in the session (no commit) and stores
  // one CHANGE/CONNECTOR_MAPPING lab event per call.
  void update_lab_connector_mappings(Session& session, models::Lab& lab, const Dict& specs,
                                     bool raise_exc = true);

  // ---- state handlers (core_controller_states.cpp)
  // With `lab_id`, the node is counted in that lab's tally of node states (the lab's tracker must
  // exist); without, the lab's state is read by walking its nodes.
  void _create_node_state_handler(const std::string& node_id,
                                  NodeState initial = NodeState::DISCONNECTED,
                                  const std::string& lab_id = {});
  void _create_interface_state_handler(const std::string& interface_id);
  void _create_link_state_handler(const std::string& link_id);
  state_machine::NodeStateHandler& _get_node_state_handler(const std::string& node_id);
  state_machine::InterfaceStateHandler& _get_interface_state_handler(const std::string& interface_id);
  state_machine::LinkStateHandler& _get_link_state_handler(const std::string& link_id);
  void _remove_state_handler(const std::string& element_id);
  // Removes the handler as _remove_state_handler does and hands it to the caller.
  StateHandlerPtr _take_state_handler(const std::string& element_id);
  NodeState _get_node_state(const std::string& id) { return _get_node_state_handler(id).state(); }
  InterfaceState _get_interface_state(const std::string& id) {
    return _get_interface_state_handler(id).state();
  }
  LinkState _get_link_state(const std::string& id) { return _get_link_state_handler(id).state(); }
  std::string get_node_state(const std::string& id) {
    return std::string(common::state_name(_get_node_state(id)));
  }
  std::string get_interface_state(const std::string& id) {
    return std::string(common::state_name(_get_interface_state(id)));
  }
  std::string get_link_state(const std::string& id) {
    return std::string(common::state_name(_get_link_state(id)));
  }
  std::int64_t get_running_node_count() const;
  bool _is_node_active(const std::string& id);
  bool _is_node_wipeable(const std::string& id);
  bool _is_node_booted(const std::string& id) { return _get_node_state(id) == NodeState::BOOTED; }
  // Defined on the controller alone: the node has no domain on any host.
  bool _is_node_defined_on_core(const std::string& id) {
    return _get_node_state(id) == NodeState::DEFINED_ON_CORE;
  }
  bool _is_node_disconnected(const std::string& id) {
    return _get_node_state(id) == NodeState::DISCONNECTED;
  }
  bool _is_node_queued(const std::string& id) { return _get_node_state(id) == NodeState::QUEUED; }
  bool _is_node_stopped(const std::string& id) { return _get_node_state(id) == NodeState::STOPPED; }
  bool _is_node_started(const std::string& id) { return _get_node_state_handler(id).is_active(); }
  bool _is_node_converged(const std::string& id) {
    return _get_node_state_handler(id).is_converged();
  }
  bool _is_node_simulated(const std::string& id) {
    return _get_node_state_handler(id).is_simulated();
  }
  bool _is_node_pending(const std::string& id) { return _get_node_state_handler(id).fsm().is_pending(); }
  bool _is_node_pending_to_state(const std::string& id, NodeState s) {
    return _get_node_state_handler(id).fsm().is_pending_to_state(s);
  }
  bool _is_interface_defined(const std::string& id) {
    return _get_interface_state(id) == InterfaceState::DEFINED_ON_CORE;
  }
  bool _is_interface_started(const std::string& id) {
    return _get_interface_state(id) == InterfaceState::STARTED;
  }
  bool _is_interface_stopped(const std::string& id) {
    return _get_interface_state(id) == InterfaceState::STOPPED;
  }
  bool _is_interface_pending(const std::string& id) {
    return _get_interface_state_handler(id).fsm().is_pending();
  }
  bool _is_link_defined(const std::string& id);
  bool _is_link_started(const std::string& id) { return _get_link_state(id) == LinkState::STARTED; }
  bool _is_link_stopped(const std::string& id) { return _get_link_state(id) == LinkState::STOPPED; }
  bool _is_link_pending(const std::string& id) { return _get_link_state_handler(id).fsm().is_pending(); }
  Dict _get_node_summarized_times(const std::string& node_id);

  // ---- lab trackers and lab state
  event_stream::LabEventTracker& _create_lab_event_tracker(const std::string& lab_id);
  LabTrackerEntry& _get_lab_event_tracker_obj(const std::string& lab_id);
  event_stream::LabEventTracker& _get_lab_event_tracker(const std::string& lab_id);
  void _remove_lab_event_tracker(const std::string& lab_id);
  template <class S>
  void _emit_state_change(const std::string& lab_id, LabEventElementType element_type,
                          const std::string& element_id, S state) {
    Dict data = Dict::object();
    data["state"] = std::string(common::state_name(state));
    _get_lab_event_tracker(lab_id).store_event({.event_type = LabEventType::STATE_CHANGED,
                                                .element_type = element_type,
                                                .element_id = element_id,
                                                .data = std::move(data)});
  }
  LabState _get_lab_state(const models::Lab& lab);
  void _update_lab_state(const models::Lab& lab, bool emit_telemetry = true);
  bool _is_lab_state_pending(const models::Lab& lab);

  // ---- transitions
  void _begin_interface_transition(const models::Interface& interface, InterfaceState state,
                                   bool immediate = false);
  void _begin_link_transition(const models::Link& link, LinkState state, bool immediate = false);
  void _complete_interface_transition(const models::Interface& interface, InterfaceState state);
  void _complete_link_transition(const models::Link& link, LinkState state);
  void _fail_interface_transition(const std::string& interface_id, InterfaceState state);
  void _fail_link_transition(const std::string& link_id, LinkState state);
  void _force_interface_transition(const models::Interface& interface, InterfaceState state);
  void _force_link_transition(const models::Link& link, LinkState state);
  void _begin_interfaces_transitions(const models::Node& node, NodeState state,
                                     bool immediate = false);
  void _complete_interfaces_transitions(const models::Node& node, NodeState state);
  void _handle_node_transition(const models::Node& node, NodeState state, bool immediate = false);
  void _begin_node_transition(const models::Node& node, NodeState state, bool immediate = false);
  void _complete_node_transition(const models::Node& node, NodeState state);
  void _fail_node_transition(const models::Node& node, NodeState state);
  // Back to the state before the last transition, out of the launch queue. Back to
  // DEFINED_ON_CORE the host undefines the node first; a failure there, or a host no longer
  // registered, is logged and the revert goes on. ComputeNotSynced (transition failed) for a
  // registered host out of sync.
  Awaitable<void> _revert_node_transition(models::Node& node);
  void _force_node_transition(const models::Node& node, NodeState state);

  // ---- launch queue and controller data of a node (the parts the transitions need)
  LaunchQueue& launch_queue() noexcept { return _launch_queue; }
  void _remove_from_queue(const std::string& node_id);
  void _wipe_node_controller_data(models::Node& node);

  // ---- change events and telemetry (core_controller_events.cpp)
  void _set_lab_title(models::Lab& lab, const std::string& value);
  void _set_lab_description(models::Lab& lab, const std::optional<std::string>& value);
  void _set_lab_notes(models::Lab& lab, const std::optional<std::string>& value);
  void _set_lab_owner(models::Lab& lab, models::BuiltinUser* new_owner);
  void _send_node_compute_change_event(const models::Node& node, const std::optional<std::string>& old);
  void send_node_resource_pool_change_event(const models::Node& node, const models::ResourcePool* value,
                                            const models::ResourcePool* old);
  void _send_node_config_change_event(const models::Node& node, const Dict& old_config,
                                      const Dict& old_config_anonymized, bool always = false);
  void _send_node_parameters_change_event(const models::Node& node, const Dict& old,
                                          bool always = false);
  void _set_link_capture_key(models::Link& link, const std::string& value);
  void _emit_lab_telemetry_event(const models::Lab& lab, LabState state);
  void _emit_node_telemetry_event(const models::Node& node, NodeState state);
  void _emit_pcap_telemetry_event(const models::Link& link, const std::string& bpfilter,
                                  std::int64_t maxpackets, std::int64_t maxtime);
  // RUNNING_NODES: per node definition, the nodes whose state is a starting one. A node row
  // without a state handler is skipped (its error line is logged) instead of ending the event.
  void _emit_running_nodes_telemetry_event(Session& session);
  // SYSTEM_STATS: the registry's size, the synced hosts and per host its statistics (synced)
  // or its admission state's name.
  void _emit_computes_telemetry_event();

  // ---- records of lab elements as lab events carry them
  Dict get_node_as_dict(const models::Node& node, std::optional<bool> operational,
                        std::optional<bool> exclude_configurations = std::nullopt);
  // What get_node_as_dict reads, copied on the loop; node_record_dict builds the same record
  // from it anywhere.
  NodeRecordCopy copy_node_record(const models::Node& node, std::optional<bool> operational,
                                  std::optional<bool> exclude_configurations = std::nullopt);
  Dict get_interface_as_dict(const models::Interface& interface, std::optional<bool> operational);
  Dict get_link_as_dict(const models::Link& link);
  // The records of every node of `lab`, as copy_node_record takes them, shared read-only. While
  // no row of the graph and no state of the lab's nodes has changed, a lab asked for again gets
  // the list it got before: a large lab listed by many clients is copied once per change, not
  // once per request.
  std::shared_ptr<const NodeRecordList> lab_node_records(Session& session, const models::Lab& lab,
                                                         std::optional<bool> operational,
                                                         std::optional<bool> exclude_configurations);

  // ---- lab records (core_controller_records.cpp)
  // The lab topology: "annotations", "smart_annotations", "nodes" (each with "interfaces"),
  // "links", "lab"; with `with_state` also the states, "resource_pools" and
  // "connector_mappings" (allowed bridges of `user_id`'s pool). LabNotFound for an unknown id.
  Dict get_lab_as_dict(Session& session, const std::string& lab_id,
                       std::optional<bool> exclude_configurations = std::nullopt,
                       bool with_state = false, bool export_ = false,
                       const std::optional<std::string>& user_id = std::nullopt);
  // The same, with the nodes as copies (LabTopologyCopy): built and written elsewhere.
  LabTopologyCopy copy_lab_as_dict(Session& session, const std::string& lab_id,
                                   std::optional<bool> exclude_configurations = std::nullopt,
                                   bool with_state = false, bool export_ = false,
                                   const std::optional<std::string>& user_id = std::nullopt);
  Dict _get_nodes_as_dict(const models::Lab& lab, std::optional<bool> exclude_configurations,
                          bool with_state, bool export_);
  std::vector<TopologyNodeCopy> _copy_topology_nodes(const models::Lab& lab,
                                                     std::optional<bool> exclude_configurations,
                                                     bool with_state, bool export_);
  Dict _get_links_as_dict(const models::Lab& lab, bool with_state);
  // The download form: positional ids "n<k>", "i<k>" (per node), "l<k>"; no owner, no
  // annotation ids. ValueError naming the link when a link's endpoint is not in the lab.
  Dict prepare_lab_for_download(Session& session, const std::string& lab_id);
  // The same, its nodes still copies (LabTopologyCopy): dict() gives the download form.
  LabTopologyCopy copy_lab_for_download(Session& session, const std::string& lab_id);
  Dict get_simplified_node(const models::Node& node);
  Dict get_simplified_link(const models::Link& link);
  Dict get_simplified_lab(const models::Lab& lab);
  Dict extract_lab_info(const models::Lab& lab);
  LabDiagnosticsMap extract_lab_diagnostics(const std::vector<std::shared_ptr<models::Lab>>& labs);

  // ---- statistics, system health and diagnostics (core_controller_stats.cpp,
  // core_controller_diagnostics.cpp)
  // Every registered host's statistics as its accessor holds them now (connected or not), their
  // sum with the CPU load weighted by core counts, and the core driver's disk statistics.
  // Never waits and changes nothing.
  ComputeStats get_compute_stats();
  // {"valid", "computes": {compute id: the host's health}}. "valid" is false as soon as one
  // host reports false, null when none reports a validity, else true. A host's report is peer
  // data: one without a "valid" of true, false or null is an LLDError naming the host. Never
  // waits.
  Awaitable<Dict> get_system_health();
  // The whole diagnostics, or the one part `diag_key` names exactly ("computes",
  // "node_launch_queue", "labs", "lab_events", "services"; any other text gathers none, the
  // labs are read all the same). Hosts are asked one after another, over a snapshot of the
  // registry, each for at most `_host_call_timeout` (LLDConnectionError naming the host past
  // it); the first failure ends the request. Configuration texts never appear in it. Changes
  // nothing, except that gathering the queue drops entries whose node is gone or not QUEUED.
  Awaitable<ControllerDiagnostics> get_diagnostics(
      Session& session, std::optional<std::string> diag_key = std::nullopt);
  // {"interfaces", "links", "nodes"}: per node, its interfaces, then its links (a link between
  // two of the nodes once, where it first appears), then the node itself with its
  // configurations anonymised; each map by element id.
  Dict _diagnostics(const std::vector<std::shared_ptr<models::Node>>& nodes);

  // ---- annotations (core_controller_annotations.cpp)
  // Parameters name fields of the record; an unknown field, "id", "lab_id", a value of the
  // wrong type or (annotations) an unknown "type" is InvalidAnnotationParameter, and a smart
  // annotation's "tag" cannot change. With `lab_id`, an element of another lab is not found.
  // Nothing is committed; the caller owns the session.
  std::shared_ptr<models::Annotation> create_annotation(Session& session, const std::string& lab_id,
                                                        const Dict& parameters);
  std::shared_ptr<models::Annotation> set_annotation_data(
      Session& session, const std::string& annotation_id, const Dict& parameters,
      const std::optional<std::string>& lab_id = std::nullopt);
  void remove_annotation(Session& session, const std::string& annotation_id,
                         const std::optional<std::string>& lab_id = std::nullopt);
  std::shared_ptr<models::SmartAnnotation> set_smart_annotation_data(
      Session& session, const std::string& smart_annotation_id, const Dict& parameters,
      const std::optional<std::string>& lab_id = std::nullopt);
  // ---- node tags, image definition, configuration and node data
  // (core_controller_node_data.cpp). Plain calls in the caller's session, never committed; every
  // check runs before the first change, the lab's tracker among them, so a refusal leaves the
  // session and the lab's events as they were. Change events: smart annotation and connector
  // mapping events first, then at most one node CHANGE.
  // A new tag must pass utils::check_tag_text and _check_port_tags; TagDuplicate for a tag the
  // node carries in any letter case.
  void add_node_tag(Session& session, const std::string& node_id, const std::string& tag);
  // TagNotFound ("Tag '<tag>' not found on node <id>") unless the node carries exactly `tag`.
  void remove_node_tag(Session& session, const std::string& node_id, const std::string& tag);
  // CannotModifyNode while the node is deployed; ImageDefinitionNotFound for an image definition
  // of another node definition. Null or empty clears it without a lookup.
  void set_image_definition(Session& session, const std::string& node_id,
                            const std::optional<std::string>& image_definition_id);
  // StartupConfigurationLocked ("<node> <lab>") while deployed; NodeNotFound for a node that is
  // not in `lab_id`. An unmanaged switch is left alone (no event).
  void set_node_config(Session& session, const std::string& lab_id, const std::string& node_id,
                       const Dict& config);
  // Editable keys: label, x, y, tags, configuration, parameters, image_definition,
  // pinned_compute_id, cpus, cpu_limit, ram, data_volume, boot_disk_size, hide_links. Any other
  // key is CannotModifyNode ("node_definition" with its own text), a value of the wrong type
  // ValueError; a node of another lab is NodeNotFound.
  void set_node_data(Session& session, const std::string& lab_id, const std::string& node_id,
                     const Dict& data);
  void _validate_compute_pinning(const models::ComputeHost& compute, const models::Node& node);
  void _set_node_data(Session& session, models::Node& node, const Dict& data);
  // Port tags among `new_tags` that `old_tags` lacks: the host port must lie in
  // HOST_PORT_MIN..HOST_PORT_MAX and no other tag of the list or of any other node may ask for
  // it (the port translation daemon serves one rule per port). ValueError naming the tag.
  void _check_port_tags(Session& session, std::string_view node_id,
                        const std::vector<std::string>& old_tags,
                        const std::vector<std::string>& new_tags);
  // A requested tag list as the node with id `node_id` in `lab` would store it (the node need
  // not exist yet): a list of texts, each passing utils::check_tag_text, normalised by
  // utils::process_tags, its new port tags passing _check_port_tags. ValueError or TagDuplicate;
  // nothing changes.
  std::vector<std::string> _checked_node_tags(Session& session, const models::Lab* lab,
                                              std::string_view node_id,
                                              const std::vector<std::string>& old_tags,
                                              const Dict& value);

  // ---- node stop (core_controller_nodes_stop.cpp)
  // NodeNotFound for an unknown node or one that is not in `lab_id`; then as _stop_node. The
  // deployment's pool release stays in the caller's session (nothing is committed).
  Awaitable<void> stop_node(Session& session, std::string lab_id, std::string node_id);
  // A wiped or stopped node is left alone, a queued one reverted, a disconnected one refused
  // (ComputeNotSynced); a running one goes to STOPPED around its services and the host's stop.
  // A failure of those fails the transition, is logged and raised again.
  Awaitable<void> _stop_node(models::Node& node);
  // The node's links, its boot watch, its learnt layer-3 addresses; the first failure ends it.
  Awaitable<void> _stop_node_services(models::Node& node);
  // Asks the connector host to forget the addresses learnt for the node's deployed MACs; a
  // missing or failing connector host is logged, not raised.
  Awaitable<void> _clear_layer3_addresses(const models::Node& node);

  // ---- node wipe and removal (core_controller_nodes_wipe.cpp)
  // Wipes a STOPPED or DISCONNECTED node (CannotWipeNode otherwise, or while it is pending) and
  // commits. The node is found by id alone: the caller checks that it belongs to the lab the
  // request names.
  Awaitable<void> wipe_node(Session& session, std::string node_id);
  // The DEFINED_ON_CORE transition around the host's undefine (none without `synced`), then
  // the controller data. A failed undefine fails the transition and is logged, not raised.
  Awaitable<void> _wipe_node(models::Node& node, bool synced = true);
  // Removes a wiped node with its links (each committed) and interfaces; CannotRemoveNode for
  // a node that is deployed or pending. Found by id alone, as wipe_node.
  Awaitable<void> remove_node(Session& session, std::string node_id);

  // ---- node creation, configuration extraction (core_controller_nodes_create.cpp)
  // Checks the label in the lab (NodeLabelInUse) and the "tags" field as _checked_node_tags
  // (stored normalised; null is none), adds the node as add_physical_node does and commits.
  std::shared_ptr<models::Node> create_node(
      Session& session, const std::string& lab_id, const std::string& node_type,
      const std::string& label, Dict fields = Dict::object(), bool populate_interfaces = false,
      std::optional<node_definitions::NodeDefinitionInterfaceList> interface_list = std::nullopt);
  // The node (`fields` as _create_node takes them), its loopback first when the definition has
  // one, then the interfaces of `interface_list`, or with `populate_interfaces` the
  // definition's default ones. Nothing is committed.
  std::shared_ptr<models::Node> add_physical_node(
      Session& session, models::Lab& lab, const std::string& node_definition_id,
      const std::string& label, bool populate_interfaces = false,
      std::optional<node_definitions::NodeDefinitionInterfaceList> interface_list = std::nullopt,
      Dict fields = Dict::object());
  // A BOOTED node's running configuration, stored as its configuration (one CHANGE event, not
  // committed). NodeNotFound outside `lab_id`; ConfigExtractionNotPossible when not booted,
  // then ConfigExtractionNotSupported for a definition without extraction.
  Awaitable<std::string> extract_node_config(Session& session, std::string lab_id,
                                             std::string node_id);
  // No transition of the link is pending; LinkNotFound for an unknown link.
  bool has_link_converged(const std::string& link_id);
  // ---- reconciliation with a compute host (core_controller_sync.cpp)
  // Takes the host's report of its nodes as the truth for the nodes deployed there.
  // ComputeNotFound for an unknown host; ComputeNotReady (the id) for a host that may not be
  // synced now or that a sync or disconnection is already working on. Commits once, before the
  // host's console sync, when the session holds changes.
  Awaitable<void> enforce_state_consistency(std::string compute_id);
  // Reconciles, side by side, every host that is connected and has not been reconciled since it
  // connected (its accessor was made, or it was seen disconnected since): what the database
  // holds for it (DISCONNECTED nodes after a restart) meets what the host reports. A failed
  // reconciliation is logged and tried again at the next call; a busy host waits for it too.
  Awaitable<void> sync_connected_computes();
  // Forces every node of the hosts DISCONNECTED, then updates each of their labs once (no
  // telemetry). Never waits; ComputeNotReady, nothing changed, while one of the hosts syncs.
  Awaitable<void> disconnect_nodes(std::set<std::string> compute_ids);
  // BOOTED re-attaches, STOPPED stops the node's services, anything else (absent included)
  // counts the node missing and removes it; the node ends BOOTED, STOPPED or DEFINED_ON_CORE.
  // `session`: the sync's own, made current again before the rows change after a host call.
  Awaitable<void> _set_node_consistency_state(
      models::Node& node, const orvek_drivers::NodeStateReport& node_states,
      std::shared_ptr<orvek_drivers::BaseLldAccessor> compute, Session* session = nullptr);
  // Stops (with `need_stop`) and undefines the node's domain on `compute`; the node's services,
  // links and controller data only when its deployment names that host. Failures are logged;
  // false then.
  Awaitable<bool> _wipe_missing_node(models::Node& node,
                                     std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
                                     bool need_stop = false, Session* session = nullptr);
  // What one sync's link step carries from link to link.
  struct LinkSyncRun {
    // Set at the first capture delete that got no answer; later links skip the delete.
    bool skip_capture_deletes = false;
  };
  // Tears the link down on both end hosts (capture deleted at the capture service), forces it
  // DEFINED_ON_CORE and offers it to the ordinary start. Host failures are logged, not raised.
  Awaitable<void> _set_link_consistency_state(Session& session, models::Link& link,
                                              LinkSyncRun& run);
  // The node's interfaces follow its state (those that are not physical) and the host's
  // per-interface report (physical ones; a jev node's follow its state, the host is not asked).
  // A report of another length changes no physical interface.
  Awaitable<void> _set_interface_consistency_state(
      models::Node& node, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);
  // The external connectors at the far ends of the node's links; nothing while no connector
  // host is registered and synced.
  Awaitable<void> _set_node_ext_conn_consistency(models::Node& node);
  // Forces the connector DEFINED_ON_CORE (not deployed), BOOTED (its bridge was seen and
  // `other_int` is started) or STOPPED around a stop of its services.
  Awaitable<void> _set_ext_conn_consistency_state(models::Node& ext_conn, models::Interface* other_int);
  // The rule above for every external connector of every lab, one after another.
  Awaitable<void> _set_controller_ext_conn_consistency(Session& session);
  // Domains the node step left unclaimed: a node's domain on a host that is not its own is
  // stopped (when running) and undefined there; an unknown or ambiguous key is left alone.
  Awaitable<void> _remove_known_orphans(Session& session,
                                        const orvek_drivers::NodeStateReport& node_states,
                                        std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);
  // Has the connector host forget addresses it learnt for MACs no network device holds.
  static Awaitable<void> _set_controller_mac_address_consistency(
      Session& session, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);
  void _refuse_busy_compute(const std::string& compute_id);
  // Hosts a sync is running for.
  std::set<std::string> _computes_in_sync;
  // Hosts reconciled since they last connected.
  std::set<std::string> _computes_reconciled;

  // ---- one link on its compute hosts (core_controller_links.cpp)
  // A node is deployed in every state but DEFINED_ON_CORE (it has been defined on a host).
  bool _is_node_deployed(const std::string& id) {
    return _get_node_state(id) != NodeState::DEFINED_ON_CORE;
  }
  // Guards. A start or stop whose define or capture stop is still awaited counts as pending for
  // the start and stop guards of the same link (the transition has not begun yet).
  bool _can_define_link(const std::string& link_id);
  bool _can_start_link(const models::Link& link, const LinkComputes& computes,
                       bool raise_exc = false);
  bool _can_stop_link(const models::Link& link, bool raise_exc = false);
  bool _can_wipe_link(const std::string& link_id);
  // True: defined here; false: refused by the guard; none: a host's LLDError with `raise_exc`
  // false. Commits the session once, after the interfaces' ports are set.
  Awaitable<std::optional<bool>> _define_link(Session& session, models::Link& link,
                                              const LinkComputes& computes, bool raise_exc = false);
  Awaitable<void> _start_link(Session& session, models::Link& link, const LinkComputes& computes,
                              bool raise_exc = false);
  Awaitable<void> _stop_link(models::Link& link, const LinkComputes& computes,
                             bool raise_exc = false);
  Awaitable<void> _wipe_link(models::Link& link, const LinkComputes& computes);

  // ---- packet captures and link conditions (core_controller_links_captures.cpp)
  // `bpfilter`: at most kMaxBpfilterBytes, no control characters; the limits not below 0
  // (ValueError before any host call).
  static constexpr std::size_t kMaxBpfilterBytes = 4096;
  // Serialised size cap of a link's stored conditioning.
  static constexpr std::size_t kMaxConditioningBytes = 64 * 1024;
  Awaitable<void> start_link_capture(Session& session, const std::string& link_id,
                                     std::string bpfilter = "", std::int64_t maxpackets = 0,
                                     std::int64_t maxtime = 0);
  Awaitable<void> stop_link_capture(Session& session, const std::string& link_id);
  Awaitable<Dict> status_link_capture(Session& session, const std::string& link_id);
  Awaitable<void> _stop_link_capture(const models::Link& link,
                                     std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
                                     bool delete_ = false);
  Awaitable<Dict> get_link_condition(Session& session, const std::string& link_id,
                                     bool operational);
  Awaitable<Dict> set_link_condition(Session& session, const std::string& link_id,
                                     const Dict& data, bool operational);
  Awaitable<void> delete_link_condition(Session& session, const std::string& link_id);
  Awaitable<void> _set_or_delete_link_condition(
      const std::string& link_id, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
      const Dict& data);
  Awaitable<void> _set_link_condition(const std::string& link_id,
                                      std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
                                      Dict data);
  Awaitable<void> _delete_link_condition(const std::string& link_id,
                                         std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);
  Awaitable<Dict> _get_link_condition(const std::string& link_id,
                                      std::shared_ptr<orvek_drivers::BaseLldAccessor> compute);

  // ---- link creation and removal, link start and stop, the links of a node
  // (core_controller_links_ops.cpp). Operations that take element ids accept the lab the API
  // request names: an element of another lab is then its not-found error.
  Awaitable<std::shared_ptr<models::Link>> create_link(Session& session, const std::string& lab_id,
                                                       const std::string& src_int_id,
                                                       const std::string& dst_int_id);
  // Both interfaces must belong to `lab` (else InterfaceNotFound with the interface's id),
  // be free and physical, and sit on two different nodes. Adds the row, commits nothing.
  std::shared_ptr<models::Link> add_physical_link(Session& session, models::Lab& lab,
                                                  models::Interface& interface_a,
                                                  models::Interface& interface_b);
  Awaitable<void> remove_link(Session& session, const std::string& link_id,
                              std::optional<std::string> lab_id = std::nullopt);
  [[noreturn]] void set_link_data(const std::string& lab_id, const std::string& link_id,
                                  const Dict& data);
  Awaitable<void> start_link(Session& session, const std::string& link_id,
                             std::optional<std::string> lab_id = std::nullopt);
  Awaitable<void> stop_link(Session& session, const std::string& link_id,
                            std::optional<std::string> lab_id = std::nullopt);
  Awaitable<void> _start_node_links(Session& session, models::Node& node);
  Awaitable<void> _stop_node_links(models::Node& node);
  Awaitable<void> _wipe_node_links(models::Node& node);

  // ---- interfaces and their identifiers (core_controller_interfaces.cpp)
  std::shared_ptr<models::Interface> create_interface(Session& session, const std::string& lab_id,
                                                      const std::string& node_id,
                                                      Dict kwargs = Dict::object());
  std::vector<std::shared_ptr<models::Interface>> get_or_create_interface_up_to_slot(
      Session& session, const std::string& lab_id, const std::string& node_id,
      std::int64_t desired_slot);
  Awaitable<void> remove_interface(Session& session, const std::string& lab_id,
                                   const std::string& interface_id);
  // Sets the MAC address from data["mac_address"] (written back lower-cased); the address is
  // registered and the interface's former user address freed.
  void set_interface_data(models::Interface& interface, Dict& data,
                          const std::optional<std::string>& lab_id = std::nullopt);
  std::pair<bool, std::optional<std::string>> _validate_set_interface_mac_address(
      const models::Node& node, Dict& data);
  // A user's MAC address: lower-cased, six hexadecimal pairs, inside the OUI (MACInvalid).
  std::string _checked_user_mac_address(const std::string& mac_address) const;
  void _remove_unique_interface_data(models::NetworkDevice& network_device);
  void _remove_unique_deployment_data(const models::NodeDeployment& deployment);
  // Whether the deployment's jev application id is one the allocator holds for it: the one rule
  // of the start-up rebuild and of the release.
  static bool _holds_jev_app_id(const models::NodeDeployment& deployment);
  Awaitable<void> start_interface(Session& session, const std::string& interface_id,
                                  std::optional<std::string> lab_id = std::nullopt);
  Awaitable<void> stop_interface(Session& session, const std::string& interface_id,
                                 std::optional<std::string> lab_id = std::nullopt);

  // ---- start requests, the launch queue and launch events (core_controller_launch.cpp)
  // Queues the node (state QUEUED at once). NodeNotFound for an id without state handler or
  // row, or for a node that is not in `lab_id`; ComputeNotSynced for a disconnected node. A
  // running node is left alone. Nothing is committed.
  Awaitable<void> start_node(Session& session, std::string lab_id, std::string node_id,
                             std::optional<std::string> user_id);
  // Appends a request unless the node already has one (that one keeps place, user, duration).
  void _add_to_queue(const std::string& node_id, std::optional<std::string> user_id);
  // The queued nodes in request order, looked up one at a time as next() is called; entries
  // whose node is gone or no longer QUEUED are dropped on the way.
  class QueuedNodes {
   public:
    QueuedNodes(CoreController& controller, Session& session)
        : controller_(controller), session_(session), ids_(controller._launch_queue.ids()) {}
    // The next queued node, or null at the end.
    std::shared_ptr<models::Node> next();

   private:
    CoreController& controller_;
    Session& session_;
    std::vector<std::string> ids_;
    std::size_t at_ = 0;
  };
  QueuedNodes _get_nodes_in_queue(Session& session) { return QueuedNodes(*this, session); }
  // Warns at every 6 x WARNING_THRESHOLD visits and gives the start up at NODE_QUEUED_MAX_TIME.
  Awaitable<void> _check_queued_time(models::Node& node);
  // Reports a failed or delayed launch (NodeErrorEvent); with `revert` the node goes back to
  // its previous state and leaves the queue (a host out of sync is not an error there).
  Awaitable<void> _handle_launch_event(models::Node& node, std::string error, std::string message,
                                       bool revert = true);
  // Sets (or with none clears) the node's state reason, which the node record shows, and
  // stores the change as a lab event; no event when it stays as it was.
  void _set_node_state_reason(const models::Node& node, std::optional<std::string> reason);

  // ---- compute host selection (core_controller_launch_hosts.cpp)
  // Rebuilds `_eligible_computes` (hosts that can start nodes, least loaded first). False
  // when none is eligible and not every host gave a reason; NoComputeAvailableFatal when no
  // host is registered or every host refused with a reason.
  Awaitable<bool> _fetch_eligible_computes(Session& session);
  // `errors`: (host name, refusal) in registry order.
  bool _check_eligible_computes(Session& session,
                                const std::vector<std::pair<std::string, std::string>>& errors);
  // Stable sort by the CPUs of every deployment on each host (unset counts 0).
  void _sort_eligible_by_least_load(Session& session);
  // The pinned host, or the first eligible host with room; NoComputeAvailable otherwise (after
  // a launch event or the queued-time check). ComputeNotFound for an unknown pinned host.
  Awaitable<std::shared_ptr<orvek_drivers::BaseLldAccessor>> _get_eligible_compute_for_node(
      models::NodeDefineParameters& parameters);
  // Sets `parameters.compute`: simulated nodes by _get_eligible_compute_for_node, the others
  // on the connector host.
  Awaitable<void> _assign_node_to_compute(models::NodeDefineParameters& parameters);
  // Whether nodes of the definition run as simulations: false exactly for definitions whose
  // domain driver is "none" (they need no image and no MACs and live on the connector host).
  static bool is_simulated_definition(const node_definitions::NodeDefinition& definition);

  // ---- launch, admission into a resource pool, restore (core_controller_launch_node.cpp)
  // True for an unmanaged switch, and for an external connector unless `with_external_connectors`.
  bool _is_node_ums_ec(const models::Node& node, bool with_external_connectors = false) const {
    if (node.is_unmanaged_switch()) return true;
    return node.is_external_connector() && !with_external_connectors;
  }
  // What the pool's deployments use now: cpus and ram of started nodes, boot disks of all,
  // device names of started external connectors (sorted, each once). `admitting`: the node whose
  // start is being checked, whose cpus, ram and licence the check adds itself (its pending start
  // must not count it twice).
  models::ResourceUsage get_resource_usage(const models::ResourcePool& pool,
                                           bool with_external_connectors = true,
                                           const models::Node* admitting = nullptr);
  // Starts a queued, defined node on its host. Host failures revert it with a launch event and
  // are not raised; what follows the host's start acts as the requesting user.
  Awaitable<void> _launch_node(Session& session, models::Node& node);
  // Admits the node into its requesting user's pool (ResourcePoolDenied, KeyError without a
  // queue entry) and records the pool on its deployment.
  void _reassign_node_resource_pool(Session& session, models::Node& node);
  // Re-attaches the host's handler to a node that runs there; a host's LLDError is logged.
  Awaitable<void> _restore_node(models::Node& node);

  // ---- the queue pass and node definition (core_controller_launch_pass.cpp)
  // One pass over the queue (each heartbeat tick runs one): deployed nodes are verified,
  // undeployed ones placed and defined, then each that passed is launched.
  Awaitable<void> _launch_queued_nodes(Session& session);
  // False for an empty queue (no host selection). When no host can start nodes at all, every
  // queued node is rejected.
  Awaitable<bool> _can_launch_queued_nodes(Session& session);
  Awaitable<bool> _launch_verify_node(Session& session, models::Node& node);
  Awaitable<bool> _launch_define_node(Session& session, models::Node& node);
  // Places the node on a host, stores its deployment and devices, and defines it there.
  Awaitable<void> _define_node(Session& session, models::Node& node);
  Awaitable<models::NodeDefineParameters> _parametrize_deployment(models::Node& node);
  void _map_external_connector(models::Node& node);
  void _allocate_node_interfaces(Session& session, models::NodeDefineParameters& parameters);
  Awaitable<void> _validate_disk_size(models::NodeDefineParameters& parameters);
  // Each inheritable property from the node (where the definition's `ui` flag allows), else
  // the image definition (`image` flag), else the node definition.
  static void parametrize_simulated_deployment(models::NodeDefineParameters& parameters);

  // ---- heartbeat tick (core_controller_launch_tick.cpp)
  // One tick: every host's heartbeat and the boot monitor's, together and each bounded by
  // `_host_call_timeout`, then the queue pass, then on every COLLECT_TELEMETRY_INTERVAL-th count
  // the two periodic telemetry events. A tick that starts while one runs is skipped.
  Awaitable<void> propagate_heartbeat(Session& session, std::int64_t count);
  // Failures (a bound passed among them) are logged in registry order, then the monitor's.
  Awaitable<void> _compute_heartbeat(std::int64_t count);
  std::chrono::milliseconds _host_call_timeout{std::chrono::seconds(30)};
  std::optional<std::int64_t> _tick_running;

  // ---- node events of compute hosts and boot completions (core_controller_node_events.cpp)
  // Hooks the two handlers below onto the event handler (the constructor calls it).
  void _install_node_event_handling();
  // Applies a host's domain event to the node: echoes of the controller's own commands are
  // logged at debug level; a stopped node found running is restored and STARTED at once, a
  // running one found stopped is stopped, a stopped one found undefined is wiped (the session
  // is committed after either). A failure of the handling is logged and not raised; an event the
  // node's state does not take is logged at error level. NodeNotFound (after a line naming the
  // event) when the node has no state handler.
  Awaitable<void> handle_node_event(Session& session, models::Node& node,
                                    common::NodeEventTypes event_type);
  // Each true when the event was expected or acted on, false when nothing was done.
  Awaitable<bool> _handle_node_defined_event(models::Node& node, const std::string& event_name);
  Awaitable<bool> _handle_node_started_event(Session& session, models::Node& node,
                                             const std::string& event_name);
  Awaitable<bool> _handle_node_stopped_event(Session& session, models::Node& node,
                                             const std::string& event_name);
  Awaitable<bool> _handle_node_undefined_event(Session& session, models::Node& node,
                                               const std::string& event_name);
  // Makes a running node BOOTED at once. An unknown node, one not running (or still pending)
  // and a repeated completion are only logged. Never waits; nothing is committed.
  void handle_boot_progress_event(Session& session, const std::string& node_id,
                                  common::BootProgressCompletedMethod boot_method);

  // ---- console and screen keys, console history, learnt addresses (core_controller_keys.cpp)
  // Console key -> {"node_id", "compute_id", "lab_id", "label", "line", "driver"} for every
  // serial device of every active deployed node (on `compute_id` only, when given).
  Dict get_all_console_keys(Session& session, const std::optional<std::string>& compute_id = std::nullopt);
  // Screen key -> {"node_id", "compute_id", "compute_address", "lab_id", "label"} for every
  // active deployed node with a screen key. A node whose host is not registered is left out
  // (warning naming node and host).
  Dict get_all_vnc_keys(Session& session, const std::optional<std::string>& compute_id = std::nullopt);
  // Hosts keep a bounded history; a larger request is clipped to this before the host call.
  static constexpr std::int64_t kMaxConsoleHistoryLines = 10000;
  // The last `lines` lines of the node's serial console `line`, as its host keeps them; empty
  // when the host is not registered or not synced. ValueError for `lines` below 1,
  // NodeNotFound, InvalidSerialDeviceNumber (also for a node without deployment).
  Awaitable<std::string> get_node_console_logs(Session& session, std::string node_id,
                                               std::int64_t line, std::int64_t lines);
  // {"name", "interfaces"} of a running node; an empty map for an unmanaged switch or external
  // connector. CannotGetL3Addresses for a node that is not running or is pending; the connector
  // host must be registered (ComputeNotFound) and synced (ComputeNotSynced).
  Awaitable<Dict> get_node_layer3_addresses(Session& session, std::string node_id);
  // Node id -> the node's reply, for the lab's qualifying nodes; the host is asked once.
  Awaitable<Dict> get_lab_layer3_addresses(Session& session, std::string lab_id);
  // Whether the node's addresses can be asked for: not running or pending is logged (error and
  // CannotGetL3Addresses with `raise_exc`, else info); an unmanaged switch or external connector
  // is false without a word.
  bool _can_get_node_layer3_addresses(const models::Node& node, bool raise_exc = false);

  // ---- creating and removing lab elements (core_controller_labs.cpp)
  // `fields`: "title", "description", "notes", "owner" (a user id), "groups" ([[group id,
  // write], ...]). Without `commit` the lab and its tracker stay in the session (the topology
  // import builds the whole lab before its one commit).
  std::shared_ptr<models::Lab> create_lab(Session& session, Dict fields, bool commit = true);
  static void _check_node_params_ums_ec(std::string_view node_definition_id, const Dict& parameters);
  // `fields`: "label", "x", "y", "tags", "configuration", "image_definition", "parameters" and
  // the resource fields ("cpus", "cpu_limit", "ram", "boot_disk_size", "data_volume",
  // "hide_links", "pinned_compute_id").
  std::shared_ptr<models::Node> _create_node(Session& session, models::Lab& lab,
                                             const node_definitions::NodeDefinition& node_definition,
                                             Dict fields);
  void _creating_interfaces(Session& session, models::Node& node,
                            const std::function<void(node_definitions::NodeDefinitionInterfaceList&)>& body);
  // `fields`: "label", "slot", "type", "mac_address".
  std::shared_ptr<models::Interface> _create_interface(Session& session, models::Lab& lab,
                                                       models::Node& node, const Dict& fields);
  std::shared_ptr<models::Link> _create_link(Session& session, models::Lab& lab,
                                             models::Interface& interface_a,
                                             models::Interface& interface_b,
                                             std::optional<std::string> label = std::nullopt);
  void _remove_lab(Session& session, models::Lab& lab);
  void _remove_node(Session& session, models::Node& node, bool delete_ = true);
  void _remove_interface(Session& session, models::Interface& interface, bool delete_ = true);
  void _remove_link(Session& session, models::Link& link, bool delete_ = true);
  void _create_smart_annotations(Session& session, const std::string& lab_id,
                                 const std::set<std::string>& tags);
  std::shared_ptr<models::SmartAnnotation> create_smart_annotation(Session& session,
                                                                   const std::string& lab_id,
                                                                   const Dict& fields);
  void _remove_smart_annotation(Session& session, const std::string& lab_id, const std::string& tag);
  // Retires the smart annotation of every old tag that neither `new_tags` nor another node of
  // the lab carries, then (with `new_tags`, also an empty set) creates those of the new tags the
  // lab lacks. Node removal calls it without new tags.
  void _update_smart_annotations(Session& session, const models::Node& node,
                                 const std::vector<std::string>& old_tags,
                                 const std::optional<std::set<std::string>>& new_tags = std::nullopt);
  void _set_node_configuration(models::Node& node, const Dict& value, bool send_event = true);
  void _validate_image_definition(const models::Node& node, const std::optional<std::string>& value);

  // Palette of smart annotation fill colours.
  static const std::set<std::string>& COLOUR_PALETTE();
  // The source of random fill colours once the palette is used up (24 bits per call).
  UniqueId::RandomSource colour_random;

  // ---- lab operations (core_controller_lab_ops.cpp): whole-lab start, stop, wipe, removal,
  // update and bootstrap; lab states, events, convergence, statistics and testbed document.
  // Per-node walks are sequential. start_lab visits the launch order, stop_lab and wipe_lab the
  // stored order; a DISCONNECTED node (ComputeNotSynced) is skipped by start and stop.
  Awaitable<void> start_lab(Session& session, std::string lab_id, std::optional<std::string> user_id);
  // The load centrality of a big lab's launch order, worked out on `_launch_order_pool` while
  // the loop serves others (its cost grows with nodes times links); none for a lab below
  // `_launch_order_offload_work` (nodes x (nodes + links)) or whose graph cannot be built, which
  // the launch order then handles on the loop as it always does. A lab whose graph is that of the
  // last one worked out gets that one back at once.
  Awaitable<std::optional<utils::KnownCentrality>> _launch_centrality_off_loop(const models::Lab& lab);
  // One node's failure is logged and the next node is stopped; only LabNotFound is raised.
  Awaitable<void> stop_lab(Session& session, std::string lab_id);
  // A STOPPED lab with no pending node: each node wiped, the session committed after each.
  Awaitable<void> wipe_lab(Session& session, std::string lab_id);
  // A DEFINED_ON_CORE lab with no pending node: removal events, handlers and tracker dropped,
  // the rows deleted in the session (not committed). A rollback of the session (or a failed
  // commit) puts the handlers and the tracker back. Never suspends.
  Awaitable<void> remove_lab(Session& session, std::string lab_id);
  // Applies "title", "description", "notes", "owner" (a user id) and "groups" ([[group id,
  // write], ...]) in that order; every other key is ignored. Everything is checked before any
  // field changes: ValueError for a null or non-text title, a non-text description or notes,
  // an unknown owner ("Unknown user <id>"), a malformed or unknown group, or groups without an
  // acting user; InvalidUserRole when a non-administrator names a group of which the user is no
  // member; LabNotFound without tracker. A group named twice gets one association (last flag
  // wins). Nothing is committed.
  void update_lab(Session& session, models::Lab& lab, const models::BuiltinUser* user, const Dict& data);
  // Day-0 configurations for undeployed nodes without an altered, non-empty configuration,
  // through `bootstrap_generator` with one date text ("%Y-%m-%d %H:%M", local time of
  // `bootstrap_clock`) for the whole call. Nothing is committed.
  void bootstrap_lab(Session& session, const std::string& lab_id);
  std::function<std::chrono::system_clock::time_point()> bootstrap_clock = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::optional<Dict>(const models::Node&, const node_definitions::NodeDefinitionManager&,
                                    const std::string&)>
      bootstrap_generator = bootstrap_node;
  // {"interfaces", "links", "nodes"}: element id -> state name, in the lab's order.
  Dict get_lab_element_state(Session& session, const std::string& lab_id);
  // The tracker's own list (no copy); LabNotFound without tracker.
  const std::deque<event_stream::LabTrackedEventPtr>& get_lab_events(const std::string& lab_id);
  std::string get_lab_state(const models::Lab& lab);
  // False at the first pending link (links first), then at the first node not converged.
  bool has_lab_converged(Session& session, const std::string& lab_id);
  bool has_node_converged(const std::string& node_id) { return _is_node_converged(node_id); }
  // {"links", "nodes"} merged over every host in registry order (a later host's entry wins),
  // "times" added for each reported or started node; null for a DEFINED_ON_CORE lab. A host's
  // missing or malformed mapping counts as empty and a node entry that is no dictionary as {},
  // each with a warning naming the host.
  Dict get_lab_simulation_stats(Session& session, const std::string& lab_id);
  std::string get_qatra_testbed(Session& session, const std::string& lab_id,
                                const qatra_testbed::HostPort& hostport);
  // What remove_lab dropped, kept until the session commits; the element removers hand their
  // handlers and the lab's tracker here while `_removal_stash` is set.
  struct RemovedLabState {
    std::vector<std::pair<std::string, StateHandlerPtr>> handlers;
    std::optional<LabTrackerEntry> tracker;
    std::string lab_id;
  };
  RemovedLabState* _removal_stash = nullptr;
  void _keep_aside(const std::string& element_id, StateHandlerPtr handler);
  void _put_back(RemovedLabState& removed);

  node_definitions::NodeDefinitionManager* nd_manager;
  boot_progress::BootProgressMonitor* boot_progress_monitor;
  std::unique_ptr<config_extraction::ConfigExtractionManager> config_extract_manager;
  event_stream::EventRouter event_router;
  // Carries the boot progress monitor's completions to the event router.
  event_stream::EventTransmitter boot_progress_transmitter{"boot_progress"};

  // Owned state, public for the neighbouring subsystems and tests.
  core_driver::BaseDriverAccessor* _core_driver;
  LldFactory _lld_factory;
  std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>> _computes;
  std::vector<std::shared_ptr<orvek_drivers::BaseLldAccessor>> _eligible_computes;
  db::DbHandler* _db_handler;
  LaunchQueue _launch_queue;
  // Every lab's event history together stays within this one bound, whatever the number of labs.
  std::shared_ptr<event_stream::HistoryBudget> _history_budget = std::make_shared<event_stream::HistoryBudget>();
  std::unordered_map<std::string, LabTrackerEntry> _lab_event_trackers;
  std::string _pktsplit_url;
  // Requests to pktsplit, each limited to 10 seconds in all; closed by stop, which waits for
  // the requests in flight. It stays valid: a request after stop fails at once.
  HttpSession _session;
  // Bound of one request to pktsplit (the session's own bound; tests shorten it).
  std::chrono::milliseconds _pktsplit_timeout{std::chrono::seconds(10)};
  // Links whose start or stop has passed its guard and not yet begun its transition.
  std::unordered_set<std::string> _links_in_flight;
  std::unordered_map<std::string, StateHandlerPtr> _state_handlers;
  // Node record lists kept by lab_node_records, each with what it was taken at: the graph's
  // change count and the lab's state tally (kept alive, so that its address names it alone)
  // with its change count. Only lists of the graph as it is now are kept, only a few, holding
  // a bounded number of records; a removed lab's go with its event tracker.
  struct NodeRecordCacheEntry {
    std::string lab_id;
    std::optional<bool> operational;
    bool exclude_configurations = false;
    std::uint64_t graph_changes = 0;
    std::shared_ptr<const state_machine::NodeStateTally> states;
    std::uint64_t state_changes = 0;
    std::shared_ptr<const NodeRecordList> list;
  };
  static constexpr std::size_t kNodeRecordCacheEntries = 16;
  static constexpr std::size_t kNodeRecordCacheNodes = 20'000;
  std::vector<NodeRecordCacheEntry> _node_record_cache;
  UniqueId _unique_id;
  orvek_drivers::ExternalConnectorStates _ext_conn_states;
  // Below this much work a lab's centrality costs less than the hop to another thread.
  std::size_t _launch_order_offload_work = 50'000;
  // One thread, made on first use; joined by the destructor before anything else goes.
  std::unique_ptr<boost::asio::thread_pool> _launch_order_pool;
  // The last centrality worked out there: starting the same lab again, unchanged, needs no new one.
  std::optional<utils::KnownCentrality> _last_launch_centrality;

 private:
  // The one way out for the controller's own events (host, capture, condition events).
  void _emit(common::EventPtr event);
  template <class E>
    requires std::is_base_of_v<common::Event, E>
  void _emit(E event) {
    _emit(common::EventPtr(std::make_shared<const E>(std::move(event))));
  }

  std::unique_ptr<CoreControllerEventHandler> event_handler_;
};

}  // namespace orvek_core::controller
