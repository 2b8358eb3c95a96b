// Whole-lab operations of CoreController: start, stop, wipe, removal, update and bootstrap, and
// the read-only queries about one lab (states, events, convergence, statistics, testbed).
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/launch_order.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/system_admin/user_roles.h"

namespace orvek_core::controller {

namespace {

std::string lab_ops_date_text(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// A reply mapping filled key by key in first-seen order. ordered_json looks a key up by walking
// its entries, which would make a lab's statistics quadratic in its size: positions are kept
// aside instead.
class LabOpsMapping {
 public:
  void set(const std::string& key, Dict value) {
    auto& entries = dict_.get_ref<Dict::object_t&>();
    auto [it, fresh] = position_.try_emplace(key, entries.size());
    if (fresh) {
      entries.emplace_back(key, std::move(value));
    } else {
      (entries.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
    }
  }
  Dict* find(const std::string& key) {
    auto it = position_.find(key);
    if (it == position_.end()) return nullptr;
    auto& entries = dict_.get_ref<Dict::object_t&>();
    return &(entries.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
  }
  Dict take() { return std::move(dict_); }

 private:
  Dict dict_ = Dict::object();
  std::unordered_map<std::string, std::size_t> position_;
};

// One of a host's two statistics mappings merged into `into`, key by key (a later host's entry
// replaces an earlier one). A host that leaves a mapping out, or gives something else, counts
// as reporting nothing there; a node entry that is no dictionary becomes {} (it must take
// "times").
void lab_ops_merge_host_statistics(const std::string& host_id, const Dict& stats, const char* key,
                           bool dict_entries, LabOpsMapping& into) {
  auto it = stats.is_object() ? stats.find(key) : stats.end();
  if (it == stats.end() || !it->is_object()) {
    core_log().warning("Compute host %s gave no %s statistics mapping", host_id, key);
    return;
  }
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (dict_entries && !e.value().is_object()) {
      core_log().warning("Compute host %s gave statistics of node %s that are no mapping", host_id,
                         e.key());
      into.set(e.key(), Dict::object());
      continue;
    }
    into.set(e.key(), e.value());
  }
}

// Element id -> state name, built without a key lookup per element (ids are unique).
template <class Rows, class StateOf>
Dict lab_ops_states(const Rows& rows, StateOf state_of) {
  Dict out = Dict::object();
  auto& entries = out.get_ref<Dict::object_t&>();
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.emplace_back(row->id(), Dict(state_of(row->id())));
  return out;
}

std::optional<std::string> lab_ops_text(const Dict& data, const char* key, bool nullable) {
  const Dict& v = data.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() && nullable) return std::nullopt;
  throw common::ValueError(std::string(key) + (nullable ? " must be a text or null" : " must be a text"));
}

// Runs on the launch order's own thread, over its own copy of the graph.
Awaitable<std::vector<double>> lab_ops_centrality(std::vector<std::vector<std::size_t>> adjacency) {
  co_return utils::load_centrality(adjacency);
}

}  // namespace

// ---- removal bookkeeping ----------------------------------------------------------------------

void CoreController::_keep_aside(const std::string& element_id, StateHandlerPtr handler) {
  if (_removal_stash == nullptr || !handler) return;
  _removal_stash->handlers.emplace_back(element_id, std::move(handler));
}

void CoreController::_put_back(RemovedLabState& removed) {
  for (auto& [id, handler] : removed.handlers) {
    if (!_state_handlers.try_emplace(id, std::move(handler)).second)
      core_log().warning("State handler for %s exists again, keeping it", id);
  }
  removed.handlers.clear();
  if (removed.tracker) {
    if (!_lab_event_trackers.try_emplace(removed.lab_id, std::move(*removed.tracker)).second)
      core_log().warning("Event tracker for lab %s already exists", removed.lab_id);
    removed.tracker.reset();
  }
}

// ---- start, stop, wipe, removal ---------------------------------------------------------------

Awaitable<void> CoreController::start_lab(Session& session, std::string lab_id,
                                          std::optional<std::string> user_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  core_log().debug("Start lab %s for user %s", lab_id, user_id);
  const std::optional<utils::KnownCentrality> known = co_await _launch_centrality_off_loop(*lab);
  // The lab may have changed or gone while the centrality was worked out: the order is that of
  // the lab as it is now, and reuses the centrality only if its graph is still the same.
  if (known) lab = lab_utils::get_lab(session, lab_id);
  const auto order = utils::sort_nodes_for_launch(*lab, *nd_manager, known ? &*known : nullptr);
  for (const auto& node : order) {
    try {
      co_await start_node(session, lab_id, node->id(), user_id);
    } catch (const common::ComputeNotSynced&) {
      // A DISCONNECTED node: start_node has logged it; the others still start.
    }
  }
  core_log().debug("Completed start lab %s for user %s", lab_id, user_id);
}

Awaitable<std::optional<utils::KnownCentrality>> CoreController::_launch_centrality_off_loop(
    const models::Lab& lab) {
  const std::size_t nodes = lab.nodes().size();
  if (nodes * (nodes + lab.links().size()) < _launch_order_offload_work) co_return std::nullopt;
  utils::KnownCentrality known;
  try {
    known.graph = utils::launch_graph(lab);
  } catch (const std::exception&) {
    co_return std::nullopt;  // the launch order meets the same failure and logs it
  }
  if (_last_launch_centrality && _last_launch_centrality->graph == known.graph) co_return _last_launch_centrality;
  if (!_launch_order_pool) _launch_order_pool = std::make_unique<asio::thread_pool>(1);
  // The pool's thread sees only its own copy of the graph; the result resumes on the loop.
  auto work = asio::co_spawn(_launch_order_pool->get_executor(), lab_ops_centrality(known.graph.adjacency),
                             asio::use_awaitable);
  known.values = co_await std::move(work);
  _last_launch_centrality = known;
  co_return known;
}

Awaitable<void> CoreController::stop_lab(Session& session, std::string lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  core_log().debug("Stop lab %s", lab_id);
  const auto nodes = lab->nodes();  // a copy: the walk suspends, the lab's list may change
  for (const auto& node : nodes) {
    co_await common::guarded(_stop_node(*node), [&](const std::exception& e) {
      // A DISCONNECTED node: _stop_node has logged it; the others still stop.
      if (dynamic_cast<const common::ComputeNotSynced*>(&e) != nullptr) return;
      core_log().exception("Unable to stop node %s: (%s: %s)", node->id(), common::py_exception_name(e), e);
    });
  }
  core_log().debug("Completed stop lab %s", lab_id);
}

Awaitable<void> CoreController::wipe_lab(Session& session, std::string lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  // The guards hold for the walk as they were before it: nodes change state while it waits.
  const LabState state = _get_lab_state(*lab);
  const std::string state_name(common::state_name(state));
  if (state == LabState::DEFINED_ON_CORE) {
    core_log().info("Not wiping already wiped lab %s", lab_id);
    co_return;
  }
  if (state != LabState::STOPPED) {
    auto e = common::CannotWipeLab::not_stopped(lab_id, state_name);
    core_log().error("%s", e.str());
    throw e;
  }
  if (_is_lab_state_pending(*lab)) {
    auto e = common::CannotWipeLab::pending(lab_id, state_name);
    core_log().error("%s", e.str());
    throw e;
  }
  const auto nodes = lab->nodes();
  for (const auto& node : nodes) {
    co_await wipe_node(session, node->id());
    session.commit();
  }
}

Awaitable<void> CoreController::remove_lab(Session& session, std::string lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  const LabState state = _get_lab_state(*lab);
  const std::string state_name(common::state_name(state));
  if (state != LabState::DEFINED_ON_CORE) {
    auto e = common::CannotRemoveLab::not_wiped(lab_id, state_name);
    core_log().error("%s", e.str());
    throw e;
  }
  if (_is_lab_state_pending(*lab)) {
    auto e = common::CannotRemoveLab::pending(lab_id, state_name);
    core_log().error("%s", e.str());
    throw e;
  }
  // The rows go only when the caller commits, so what goes from memory now is kept aside for a
  // rollback to bring back with them.
  auto removed = std::make_shared<RemovedLabState>();
  removed->lab_id = lab->id();
  _removal_stash = removed.get();
  try {
    // Copies: the lists shrink as the rows go.
    const auto links = lab->links();
    const auto interfaces = lab->interfaces();
    const auto nodes = lab->nodes();
    for (const auto& link : links) _remove_link(session, *link, false);
    for (const auto& interface : interfaces) _remove_interface(session, *interface, false);
    for (const auto& node : nodes) _remove_node(session, *node, false);
    _remove_lab(session, *lab);
  } catch (...) {
    _removal_stash = nullptr;
    _put_back(*removed);
    throw;
  }
  _removal_stash = nullptr;
  session.on_rollback([this, removed] { _put_back(*removed); });
  // The bucket array stays at the high-water mark of every element ever held; a big lab's share
  // of it goes with the lab. A rollback grows it back.
  if (_state_handlers.bucket_count() > 4 * _state_handlers.size() + 64) _state_handlers.rehash(0);
  co_return;
}

// ---- update and bootstrap ---------------------------------------------------------------------

void CoreController::update_lab(Session& session, models::Lab& lab, const models::BuiltinUser* user,
                                const Dict& data) {
  if (!data.is_object()) throw common::ValueError("lab update must be a dictionary");
  // Everything is resolved before the first field changes, so a refused update leaves the lab
  // and its events as they were.
  std::optional<std::string> title, description, notes;
  const bool has_title = data.contains("title"), has_description = data.contains("description"),
             has_notes = data.contains("notes"), has_owner = data.contains("owner"),
             has_groups = data.contains("groups");
  if (has_title) title = lab_ops_text(data, "title", false);
  if (has_description) description = lab_ops_text(data, "description", true);
  if (has_notes) notes = lab_ops_text(data, "notes", true);
  std::shared_ptr<models::BuiltinUser> owner;
  if (has_owner) {
    const Dict& value = data.at("owner");
    if (value.is_string()) owner = _db_handler->get_user_by_id(session, value.get<std::string>());
    if (!owner)
      throw common::ValueError("Unknown user " + (value.is_string() ? value.get<std::string>() : value.dump()));
  }
  std::vector<std::pair<std::shared_ptr<models::Group>, bool>> groups;
  if (has_groups) {
    if (user == nullptr) throw common::ValueError("groups cannot be changed without an acting user");
    const Dict& value = data.at("groups");
    if (!value.is_array()) throw common::ValueError("groups must be a list of [group id, write] pairs");
    std::map<std::string, std::size_t> position;
    for (const auto& pair : value) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_boolean())
        throw common::ValueError("groups must be a list of [group id, write] pairs");
      const std::string id = pair[0].get<std::string>();
      auto group = session.get<models::Group>(id);
      if (!group) throw common::ValueError("Unknown group " + id);
      system_admin::UserRoleManager::check_share_with_group(*user, *group);
      if (auto it = position.find(id); it != position.end()) {
        groups[it->second].second = pair[1].get<bool>();  // one association per group
      } else {
        position.emplace(id, groups.size());
        groups.emplace_back(group, pair[1].get<bool>());
      }
    }
  }
  if (has_title || has_description || has_notes || has_owner) _get_lab_event_tracker(lab.id());

  if (has_title) _set_lab_title(lab, *title);
  if (has_description) _set_lab_description(lab, description);
  if (has_notes) _set_lab_notes(lab, notes);
  if (has_owner) _set_lab_owner(lab, owner.get());
  if (has_groups) lab_utils::modify_lab_groups(session, lab, *user, groups);
}

void CoreController::bootstrap_lab(Session& session, const std::string& lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  const std::string date = lab_ops_date_text(bootstrap_clock());
  core_log().debug("Building configurations for lab %s", lab_id);
  for (const auto& node : lab->nodes()) {
    if (_is_node_deployed(node->id())) {
      core_log().info("Not overwriting configuration for defined node %s", node->id());
      continue;
    }
    const models::NodeConfiguration* current = node->configuration_file();
    if (current != nullptr && current->altered() && current->content() && !current->content()->empty()) {
      core_log().info("Not overwriting existing configuration for node %s", node->id());
      continue;
    }
    std::optional<Dict> configuration;
    try {
      configuration = bootstrap_generator(*node, *nd_manager, date);
    } catch (const common::IndexError&) {
      core_log().warning("Not overwriting configuration for node %s with non-compliant label %s",
                         node->id(), node->label());
      continue;
    }
    if (!configuration) continue;
    _set_node_configuration(*node, *configuration);
  }
}

// ---- states, events, convergence ----------------------------------------------------------------

Dict CoreController::get_lab_element_state(Session& session, const std::string& lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict reply = Dict::object();
  reply["interfaces"] = lab_ops_states(lab->interfaces(), [this](const std::string& id) { return get_interface_state(id); });
  reply["links"] = lab_ops_states(lab->links(), [this](const std::string& id) { return get_link_state(id); });
  reply["nodes"] = lab_ops_states(lab->nodes(), [this](const std::string& id) { return get_node_state(id); });
  return reply;
}

const std::deque<event_stream::LabTrackedEventPtr>& CoreController::get_lab_events(
    const std::string& lab_id) {
  return _get_lab_event_tracker(lab_id).events();
}

std::string CoreController::get_lab_state(const models::Lab& lab) {
  return std::string(common::state_name(_get_lab_state(lab)));
}

bool CoreController::has_lab_converged(Session& session, const std::string& lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  for (const auto& link : lab->links())
    if (_is_link_pending(link->id())) return false;
  for (const auto& node : lab->nodes())
    if (!_is_node_converged(node->id())) return false;
  return true;
}

// ---- statistics and testbed -------------------------------------------------------------------

Dict CoreController::get_lab_simulation_stats(Session& session, const std::string& lab_id) {
  auto lab = lab_utils::get_lab(session, lab_id);
  if (_get_lab_state(*lab) == LabState::DEFINED_ON_CORE) return nullptr;
  LabOpsMapping links;
  LabOpsMapping nodes;
  // Plain calls, one host after another: nothing changes the registry meanwhile.
  for (const auto& compute : _computes) {
    const Dict stats = compute->statistics_manager().prepare_simulation_stats(*lab);
    lab_ops_merge_host_statistics(compute->id(), stats, "links", false, links);
    lab_ops_merge_host_statistics(compute->id(), stats, "nodes", true, nodes);
  }
  for (const auto& node : lab->nodes()) {
    if (Dict* entry = nodes.find(node->id())) {
      (*entry)["times"] = _get_node_summarized_times(node->id());
    } else if (_is_node_started(node->id())) {
      nodes.set(node->id(), Dict{{"times", _get_node_summarized_times(node->id())}});
    }
  }
  Dict reply = Dict::object();
  reply["links"] = links.take();
  reply["nodes"] = nodes.take();
  return reply;
}

std::string CoreController::get_qatra_testbed(Session& session, const std::string& lab_id,
                                              const qatra_testbed::HostPort& hostport) {
  auto lab = lab_utils::get_lab(session, lab_id);
  return qatra_testbed::generate_qatra_testbed(*lab, *nd_manager, hostport);
}

}  // namespace orvek_core::controller
