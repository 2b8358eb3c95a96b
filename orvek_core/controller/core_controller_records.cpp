// Lab records: the lab topology and its download form, the element records, the simplified
// records, the lab information and the lab diagnostics. None of them writes or commits; each
// builds new dictionaries from the session's rows and the in-memory state handlers.
#include <string>
#include <unordered_map>

#include "orvek_core/common/states.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"

namespace orvek_core::controller {
namespace {

using state_machine::NodeStateHandler;

std::string records_lab_state_name(CoreController& ctl, const models::Lab& lab) {
  return std::string(common::state_name(ctl._get_lab_state(lab)));
}

// The null-operational merge: the operational form's keys land on the record, existing keys in
// place. The operational forms carry no identity key, so "id" and its kin never move.
void records_attach_operational(Dict& record, Dict operational_form, bool merge) {
  record["operational"] = operational_form;
  if (merge) common::dict_update(record, operational_form);
}

Dict optional_text(const std::optional<std::string>& text) { return text ? Dict(*text) : Dict(nullptr); }

// The state and its reason are arguments because the list builder already holds each node's
// handler; the single-node path looks it up first. Nothing here keeps a reference to the row, so
// the copy can be turned into a dictionary later.
NodeRecordCopy records_node_copy(const models::Node& node, NodeState state,
                                 const std::optional<std::string>& state_reason, std::optional<bool> operational,
                                 std::optional<bool> exclude_configurations) {
  NodeRecordCopy r;
  // An absent flag counts as false here, unlike the operational flag below, where absent has its
  // own meaning.
  r.row = copy_node_row(node, exclude_configurations.value_or(false));
  r.state = common::state_name(state);
  // Derived from the node state alone: BOOTED reads as booted, STARTED as still booting, and every
  // other state, known or new, falls to the last text.
  r.boot_progress = state == NodeState::BOOTED    ? "Booted"
                    : state == NodeState::STARTED ? "Booting"
                                                  : "Not running";
  r.state_reason = state_reason;
  // The flag has three values. False ends the record here; true attaches the deployment under
  // "operational" only; absent attaches it there and also merges its keys into the record itself.
  // A node without a deployment gets neither form, whatever the flag says.
  if (operational == false) return r;
  if (const models::NodeDeployment* dep = node.deployment()) {
    r.operational = copy_node_deployment(*dep);
    r.merge_operational = !operational.has_value();
  }
  return r;
}

}  // namespace

NodeRecordCopy CoreController::copy_node_record(const models::Node& node, std::optional<bool> operational,
                                                std::optional<bool> exclude_configurations) {
  const auto& handler = _get_node_state_handler(node.id());
  return records_node_copy(node, handler.state(), handler.state_reason(), operational, exclude_configurations);
}

// Returns a shared, immutable list, from the cache when nothing it was built from has moved. An
// entry matches on the lab, both flags, the graph's change count, and the identity and change
// count of the lab's state tally. A caller must treat the list as a snapshot: later changes
// produce a new list and do not touch this one.
std::shared_ptr<const NodeRecordList> CoreController::lab_node_records(Session& session, const models::Lab& lab,
                                                                       std::optional<bool> operational,
                                                                       std::optional<bool> exclude_configurations) {
  // Taken before any row is read, so an entry is not stamped with a newer count than its rows had.
  const std::uint64_t graph_changes = session.graph().changes();
  // Absent and false give the same records, so they share one cache entry. The operational flag is
  // not folded in this way, since absent and false give different records.
  const bool exclude = exclude_configurations.value_or(false);
  std::shared_ptr<const state_machine::NodeStateTally> states;
  // A lab without an event tracker leaves this null: the search below then finds nothing and the
  // new list is not kept.
  if (auto it = _lab_event_trackers.find(lab.id()); it != _lab_event_trackers.end()) states = it->second.node_states;
  for (const auto& e : _node_record_cache) {
    // Both the tally pointer and its count are compared: a tally replaced by another one that
    // happens to stand at the same count must not match. The null test comes before the call that
    // reads the count.
    if (e.lab_id == lab.id() && e.operational == operational && e.exclude_configurations == exclude &&
        e.graph_changes == graph_changes && states && e.states == states && e.state_changes == states->changes())
      return e.list;
  }

  // Lists of an older graph can never be current again.
  std::erase_if(_node_record_cache, [&](const NodeRecordCacheEntry& e) { return e.graph_changes != graph_changes; });
  std::vector<NodeRecordCopy> records;
  records.reserve(lab.nodes().size());
  // A node whose state is not counted in the lab's tally could change it unseen: such a list is
  // not kept.
  bool all_counted = states != nullptr;
  for (const auto& node : lab.nodes()) {
    auto h = _state_handlers.find(node->id());
    // The cast gives null for a handler of another kind too, so that case takes the same path as
    // an absent handler.
    auto* handler = h == _state_handlers.end() ? nullptr : dynamic_cast<NodeStateHandler*>(h->second.get());
    if (handler == nullptr) {
      records.push_back(copy_node_record(*node, operational, exclude_configurations));  // its missing-handler error
      continue;
    }
    // One node counted elsewhere is enough to keep the whole list out of the cache, because its
    // state could change while this tally's count stands still. Once false, the flag stays false
    // for the rest of the loop.
    all_counted = all_counted && handler->tally() == states.get();
    records.push_back(
        records_node_copy(*node, handler->state(), handler->state_reason(), operational, exclude_configurations));
  }
  // The cache and the caller share this one object, so text written for one of them is reused by
  // the other.
  auto list = std::make_shared<const NodeRecordList>(std::move(records));
  // The list is still correct for this call; only the next call has to build it again.
  if (!all_counted) return list;
  // The tally is not null here: without one, the flag tested above starts as false. New entries go
  // to the back, which is what makes the front the oldest.
  _node_record_cache.push_back(NodeRecordCacheEntry{.lab_id = lab.id(), .operational = operational,
                                                    .exclude_configurations = exclude, .graph_changes = graph_changes,
                                                    .states = states, .state_changes = states->changes(),
                                                    .list = list});
  // The oldest lists go first once there are too many, or too many records in them.
  std::size_t kept = 0;
  // The sum covers every lab's entries, the new one included, as the limits apply to the cache as
  // a whole.
  for (const auto& e : _node_record_cache) kept += e.list->records().size();
  // The last entry is spared, so a single list larger than the record limit is still kept. For
  // example, with a limit of 100 records and lists of 60, 30 and a new 50, the sum is 140;
  // dropping the 60 leaves 80 and the loop ends.
  while (_node_record_cache.size() > 1 &&
         (_node_record_cache.size() > kNodeRecordCacheEntries || kept > kNodeRecordCacheNodes)) {
    // Subtracted before the erase, while the front is still the entry being dropped.
    kept -= _node_record_cache.front().list->records().size();
    _node_record_cache.erase(_node_record_cache.begin());
  }
  // The caller's pointer keeps the list alive even if a later call evicts it from the cache.
  return list;
}

// The text is written once, on first demand, and concurrent callers wait for it. The first
// caller's writer decides the result: a later call with a different writer gets the same text. If
// the writer throws, the exception reaches the caller and the next call tries again. The reference
// is valid for as long as the list lives.
const std::string& NodeRecordList::text(const Writer& write) const {
  // The records are passed by value, so the dictionary is built from a copy and the list keeps its
  // own, which the cache still counts.
  std::call_once(written_, [&] { text_ = write(node_record_list_dict(records_)); });
  return text_;
}

// Consumes the record, moving its strings into the dictionary; a caller that needs the record
// afterwards must pass a copy.
Dict node_record_dict(NodeRecordCopy r) {
  Dict d = node_row_dict(std::move(r.row));
  d["state"] = std::string(r.state);
  d["boot_progress"] = std::string(r.boot_progress);
  // Without a reason the key is left out, not set to null.
  if (r.state_reason) d["state_reason"] = std::move(*r.state_reason);
  // Attached last, so when merging, a deployment key that the record already has replaces the
  // record's value.
  if (r.operational)
    records_attach_operational(d, node_deployment_dict(std::move(*r.operational)), r.merge_operational);
  return d;
}

Dict node_record_list_dict(std::vector<NodeRecordCopy> records) {
  Dict list = Dict::array();
  // Reserved on the underlying array, so that a large lab's records are not moved again and again
  // as the list grows.
  list.get_ref<Dict::array_t&>().reserve(records.size());
  for (auto& r : records) list.push_back(node_record_dict(std::move(r)));
  return list;
}

// Goes through the same two steps as an entry of the lab's list, so both have the same form, but
// neither reads nor fills the cache.
Dict CoreController::get_node_as_dict(const models::Node& node, std::optional<bool> operational,
                                      std::optional<bool> exclude_configurations) {
  return node_record_dict(copy_node_record(node, operational, exclude_configurations));
}

Dict CoreController::get_interface_as_dict(const models::Interface& interface,
                                           std::optional<bool> operational) {
  Dict d = interface_row_dict(interface);
  d["state"] = get_interface_state(interface.id());
  // The same three-valued flag as for nodes: false stops here, true nests the device's form, and
  // absent nests and merges it.
  if (operational == false) return d;
  if (const models::NetworkDevice* dev = interface.deployment())
    records_attach_operational(d, network_device_dict(*dev), !operational.has_value());
  return d;
}

Dict CoreController::get_link_as_dict(const models::Link& link) {
  Dict d = link_row_dict(link);
  d["state"] = get_link_state(link.id());
  return d;
}

// Works on the copies alone, with no session, row or state handler, so it does not have to run
// where those may be read.
Dict topology_nodes_dict(std::vector<TopologyNodeCopy> nodes) {
  Dict list = Dict::array();
  list.get_ref<Dict::array_t&>().reserve(nodes.size());
  for (auto& node : nodes) {
    Dict entry = node_row_dict(std::move(node.row));
    Dict interfaces = Dict::array();
    for (auto& iface : node.interfaces) {
      Dict i = interface_topology_dict(std::move(iface.row));
      // Filled only when states were asked for; otherwise the key is absent, not null.
      if (iface.state) i["state"] = std::string(*iface.state);
      interfaces.push_back(std::move(i));
    }
    entry["interfaces"] = std::move(interfaces);
    // Without states these keys are missing altogether. With them, a node that has no host or pool
    // shows null, so a reader can tell "none" from "not asked for".
    if (node.with_state) {
      entry["state"] = std::string(node.state);
      entry["compute_id"] = optional_text(node.compute_id);
      entry["pinned_compute_id"] = optional_text(node.pinned_compute_id);
      entry["resource_pool"] = optional_text(node.resource_pool);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Callable only on an expiring object, because it empties the document and the nodes: a copy can
// be turned into a dictionary once.
Dict LabTopologyCopy::dict() && {
  Dict out = std::move(document);
  // Replaces the null placeholder, so the nodes keep the position reserved for them between the
  // smart annotations and the links.
  out["nodes"] = topology_nodes_dict(std::move(nodes));
  return out;
}

Dict CoreController::get_lab_as_dict(Session& session, const std::string& lab_id,
                                     std::optional<bool> exclude_configurations, bool with_state,
                                     bool export_, const std::optional<std::string>& user_id) {
  return copy_lab_as_dict(session, lab_id, exclude_configurations, with_state, export_, user_id).dict();
}

// Reads all that needs the session or the state handlers now. The nodes stay plain copies whose
// dictionaries are built later, in dict(); the other parts are built at once. The user id matters
// only when states are asked for.
LabTopologyCopy CoreController::copy_lab_as_dict(Session& session, const std::string& lab_id,
                                                 std::optional<bool> exclude_configurations, bool with_state,
                                                 bool export_, const std::optional<std::string>& user_id) {
  LabTopologyCopy copy;
  // An alias of the returned document: everything written through it ends up in the copy.
  Dict& result = copy.document;
  result = Dict::object();
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict annotations = Dict::array();
  for (const auto& a : lab->annotations()) annotations.push_back(annotation_dict(*a));
  result["annotations"] = std::move(annotations);
  Dict smart = Dict::array();
  for (const auto& a : lab->smart_annotations()) smart.push_back(smart_annotation_dict(*a));
  result["smart_annotations"] = std::move(smart);
  result["nodes"] = nullptr;  // the nodes' place in the key order
  copy.nodes = _copy_topology_nodes(*lab, exclude_configurations, with_state, export_);
  result["links"] = _get_links_as_dict(*lab, with_state);
  result["lab"] = lab_topology_dict(*lab);
  // The form without states ends here: it has no lab state, resource pools or connector mappings,
  // and the user is not looked up.
  if (!with_state) return copy;

  result["lab"]["state"] = records_lab_state_name(*this, *lab);
  Dict pools = Dict::array();
  for (const auto& pool : lab_utils::get_lab_resource_pools(session, lab->id()))
    pools.push_back(Dict{{"id", pool->id()}, {"label", pool->label()}});
  result["resource_pools"] = std::move(pools);
  // Stays absent when no user id is given, when the user is not found, or when the user has no
  // resource pool.
  std::optional<std::vector<std::string>> allowed;
  if (user_id) {
    auto user = _db_handler->get_user_by_id(session, *user_id);
    if (user && user->resource_pool()) allowed = user->resource_pool()->allowed_bridges();
  }
  Dict mappings = Dict::array();
  for (const auto& m : lab->connector_mappings()) mappings.push_back(connector_mapping_dict(*m, allowed));
  result["connector_mappings"] = std::move(mappings);
  return copy;
}

Dict CoreController::_get_nodes_as_dict(const models::Lab& lab,
                                        std::optional<bool> exclude_configurations,
                                        bool with_state, bool export_) {
  return topology_nodes_dict(_copy_topology_nodes(lab, exclude_configurations, with_state, export_));
}

std::vector<TopologyNodeCopy> CoreController::_copy_topology_nodes(const models::Lab& lab,
                                                                   std::optional<bool> exclude_configurations,
                                                                   bool with_state, bool export_) {
  std::vector<TopologyNodeCopy> list;
  list.reserve(lab.nodes().size());
  for (const auto& node : lab.nodes()) {
    TopologyNodeCopy entry;
    entry.row = copy_node_row(*node, exclude_configurations.value_or(false), export_);
    entry.interfaces.reserve(node->interfaces().size());
    for (const auto& iface : node->interfaces()) {
      TopologyNodeCopy::Interface i{copy_interface_topology(*iface), std::nullopt};
      // The interface's state comes from memory, not from its row.
      if (with_state) i.state = common::state_name(_get_interface_state(iface->id()));
      entry.interfaces.push_back(std::move(i));
    }
    // The flag travels with the copy, since the state fields below are left unset without it and
    // the dictionary builder must know not to read them.
    entry.with_state = with_state;
    if (with_state) {
      entry.state = common::state_name(_get_node_state(node->id()));
      entry.compute_id = node->compute_id();
      entry.pinned_compute_id = node->pinned_compute_id();
      const models::NodeDeployment* dep = node->deployment();
      // The pool belongs to the deployment, so a node without one has no pool, while both host ids
      // are read from the node itself.
      if (dep && dep->resource_pool()) entry.resource_pool = dep->resource_pool()->id();
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Dict CoreController::_get_links_as_dict(const models::Lab& lab, bool with_state) {
  Dict list = Dict::array();
  for (const auto& link : lab.links()) {
    Dict entry = link_topology_dict(*link);
    if (with_state) entry["state"] = get_link_state(link->id());
    list.push_back(std::move(entry));
  }
  return list;
}

Dict CoreController::prepare_lab_for_download(Session& session, const std::string& lab_id) {
  return copy_lab_for_download(session, lab_id).dict();
}

// Takes the export form without states and swaps the stored ids for short ones, first on nodes and
// interfaces while recording old to new, then on the links through those maps. Two nodes with two
// interfaces each become n0 and n1, each with i0 and i1.
LabTopologyCopy CoreController::copy_lab_for_download(Session& session, const std::string& lab_id) {
  LabTopologyCopy copy = copy_lab_as_dict(session, lab_id, std::nullopt, false, true);
  Dict& topology = copy.document;
  common::dict_at(topology, "lab").erase("owner");

  // The ids are renumbered in the copies, so what is left to build off the loop is only text.
  std::unordered_map<std::string, std::string> node_ids;
  std::unordered_map<std::string, std::string> interface_ids;
  node_ids.reserve(copy.nodes.size());
  std::size_t k = 0;
  for (TopologyNodeCopy& node : copy.nodes) {
    std::string new_id = "n" + std::to_string(k++);
    // The old id is moved into the map as the key while the new one is copied as the value, so the
    // new id is still whole for the next line.
    node_ids.emplace(std::move(node.row.id), new_id);
    node.row.id = std::move(new_id);
    // Restarts for each node, so "i0" names an interface only together with its node; that is why
    // each link below carries both. The map does not clash, as its keys are the old ids.
    std::size_t j = 0;
    for (TopologyNodeCopy::Interface& iface : node.interfaces) {
      std::string new_iface = "i" + std::to_string(j++);
      interface_ids.emplace(std::move(iface.row.id), new_iface);
      iface.row.id = std::move(new_iface);
    }
  }

  // An endpoint outside the lab's entries only comes from a corrupt or cross-lab link; say
  // which link rather than fail on a bare lookup.
  auto endpoint = [](const std::unordered_map<std::string, std::string>& map, const Dict& link,
                     const char* key) -> const std::string& {
    // A null or other non-string endpoint is treated like an unknown id and ends in the same
    // error.
    const Dict& value = common::dict_at(link, key);
    auto it = value.is_string() ? map.find(value.get<std::string>()) : map.end();
    if (it == map.end())
      throw common::ValueError("Link " + common::dict_get(link, "id", "").get<std::string>() +
                               " has its " + key + " outside the lab");
    // Refers into the map, which outlives the loop below.
    return it->second;
  };
  Dict links = Dict::array();
  // Reused from the nodes, so it must go back to zero for the links to start at "l0".
  k = 0;
  // Reads the old entries while the new list grows beside them; the topology's own list is
  // replaced only after the loop, as the old ids are needed until then.
  for (const Dict& link : common::dict_at(topology, "links")) {
    Dict entry = Dict::object();
    entry["id"] = "l" + std::to_string(k++);
    entry["n1"] = endpoint(node_ids, link, "node_a");
    entry["n2"] = endpoint(node_ids, link, "node_b");
    entry["i1"] = endpoint(interface_ids, link, "interface_a");
    entry["i2"] = endpoint(interface_ids, link, "interface_b");
    entry["conditioning"] = common::dict_at(link, "conditioning");
    // A missing, null or empty label leaves the key out of the entry.
    auto label = link.find("label");
    if (label != link.end() && label->is_string() && !label->get<std::string>().empty())
      entry["label"] = *label;
    links.push_back(std::move(entry));
  }
  topology["links"] = std::move(links);
  for (Dict& a : common::dict_at(topology, "annotations")) a.erase("id");
  for (Dict& a : common::dict_at(topology, "smart_annotations")) a.erase("id");
  return copy;
}

Dict CoreController::get_simplified_node(const models::Node& node) {
  Dict d = Dict::object();
  d["id"] = node.id();
  d["label"] = node.label();
  d["x"] = node.x();
  d["y"] = node.y();
  d["node_definition"] = node.node_definition();
  d["image_definition"] = node.image_definition() ? Dict(*node.image_definition()) : Dict(nullptr);
  d["state"] = get_node_state(node.id());
  // The real resource values are only in the full node record.
  for (const char* key : {"cpus", "cpu_limit", "ram", "data_volume", "boot_disk_size"}) d[key] = nullptr;
  d["tags"] = node.tags();
  return d;
}

Dict CoreController::get_simplified_link(const models::Link& link) {
  Dict d = Dict::object();
  d["id"] = link.id();
  // A missing interface or node gives null here, where the download form refuses such a link with
  // an error.
  d["node_a"] = link.interface_a() && link.interface_a()->node() ? Dict(link.interface_a()->node()->id())
                                                                 : Dict(nullptr);
  d["node_b"] = link.interface_b() && link.interface_b()->node() ? Dict(link.interface_b()->node()->id())
                                                                 : Dict(nullptr);
  d["state"] = get_link_state(link.id());
  return d;
}

Dict CoreController::get_simplified_lab(const models::Lab& lab) {
  Dict d = Dict::object();
  // All four lists are created before any is filled, so an empty lab still has every key.
  d["nodes"] = Dict::array();
  d["links"] = Dict::array();
  d["annotations"] = Dict::array();
  d["smart_annotations"] = Dict::array();
  for (const auto& node : lab.nodes()) d["nodes"].push_back(get_simplified_node(*node));
  for (const auto& link : lab.links()) d["links"].push_back(get_simplified_link(*link));
  for (const auto& a : lab.annotations()) d["annotations"].push_back(annotation_dict(*a));
  for (const auto& a : lab.smart_annotations()) d["smart_annotations"].push_back(smart_annotation_dict(*a));
  return d;
}

Dict CoreController::extract_lab_info(const models::Lab& lab) {
  std::string state = records_lab_state_name(*this, lab);
  // The owner row may be gone; the lab stays readable.
  const models::BuiltinUser* owner = lab.owner();
  Dict d = Dict::object();
  d["state"] = std::move(state);
  d["created"] = lab_time_text(lab.created());
  d["modified"] = lab_time_text(lab.modified());
  d["lab_title"] = lab.title();
  d["lab_description"] = lab.description() ? Dict(*lab.description()) : Dict(nullptr);
  d["lab_notes"] = lab.notes() ? Dict(*lab.notes()) : Dict(nullptr);
  // Without an owner row the null id and empty names stand in, so these keys hold text in either
  // case. A present owner without a full name also gives an empty one.
  d["owner"] = owner ? owner->id() : std::string(models::NULL_UUID);
  d["owner_username"] = owner ? owner->username() : std::string();
  d["owner_fullname"] = owner && owner->fullname() ? *owner->fullname() : std::string();
  d["node_count"] = static_cast<std::int64_t>(lab.nodes().size());
  d["link_count"] = static_cast<std::int64_t>(lab.links().size());
  d["id"] = lab.id();
  d["groups"] = lab_groups(lab);
  return d;
}

// Returns typed maps keyed by id, not dictionaries. A lab passed twice is built twice but leaves
// one entry, the later one.
LabDiagnosticsMap CoreController::extract_lab_diagnostics(
    const std::vector<std::shared_ptr<models::Lab>>& labs) {
  LabDiagnosticsMap result;
  for (const auto& lab : labs) {
    LabDiagnostics diag;
    for (const auto& node : lab->nodes()) {
      NodeDiagnostics n{node->label(), get_node_state(node->id()),
                        _get_node_summarized_times(node->id())};
      diag.nodes.insert_or_assign(node->id(), std::move(n));
    }
    for (const auto& link : lab->links()) {
      LinkDiagnostics l{link->interface_a_id(), link->interface_b_id(), get_link_state(link->id())};
      diag.links.insert_or_assign(link->id(), std::move(l));
    }
    for (const auto& iface : lab->interfaces()) {
      InterfaceDiagnostics i{iface->label(), iface->slot(), get_interface_state(iface->id()),
                             iface->node_id()};
      diag.interfaces.insert_or_assign(iface->id(), std::move(i));
    }
    diag.created = lab_time_text(lab->created());
    // Any lab state other than DEFINED_ON_CORE counts as allocated, whether or not a node is
    // running.
    diag.allocated = _get_lab_state(*lab) != LabState::DEFINED_ON_CORE;
    result.insert_or_assign(lab->id(), std::move(diag));
  }
  return result;
}

}  // namespace orvek_core::controller
