// Node edits: tags, image definition, configuration and the general node data update.
//
// Request data reaches a node only through one table: field name -> value check and setter.
// Fields outside it ("id", "lab_id", "str_tags", "libvirt_uuid", ...) cannot be written from a
// request at all. Every check that can fail runs before the first change, so a refused request
// leaves the session and the lab's events as they were.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

using common::CannotModifyNode;
using common::ValueError;

// Raises the one ValueError that the field checks share. Being noreturn, it lets a check call it
// as a plain statement and carry on below it as if the value were good. The message names the key
// and the accepted form but does not repeat the value that was sent.
[[noreturn]] void node_data_bad_value(std::string_view key, std::string_view expected) {
  throw ValueError("Invalid value for node attribute " + std::string(key) + ": expected " +
                   std::string(expected));
}

std::int64_t node_data_integer(std::string_view key, const Dict& v, bool non_negative) {
  // An unsigned value above the signed 64-bit maximum is refused before the signed read at the
  // end. 9223372036854775808, one past the maximum, also counts as an integer, so the next test
  // would let it through and the read could not represent it.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    node_data_bad_value(key, "an integer");
  // Fractions, texts, booleans and null all stop here, so the read below only ever meets an
  // integer that fits.
  if (!v.is_number_integer())
    node_data_bad_value(key, non_negative ? "a non-negative integer" : "an integer");
  const auto n = v.get<std::int64_t>();
  if (non_negative && n < 0) node_data_bad_value(key, "a non-negative integer");
  return n;
}

// An empty optional becomes a JSON null, so a change event can show that a field had no value
// instead of leaving its key out.
Dict node_data_opt(const std::optional<std::string>& v) { return v ? Dict(*v) : Dict(nullptr); }
Dict node_data_opt(const std::optional<std::int64_t>& v) { return v ? Dict(*v) : Dict(nullptr); }

Dict node_data_tag_list(const std::vector<std::string>& tags) {
  Dict list = Dict::array();
  for (const auto& t : tags) list.push_back(t);
  return list;
}

Dict node_data_one(std::string_view key, Dict value) {
  Dict d = Dict::object();
  d[std::string(key)] = std::move(value);
  return d;
}

// How `_set_node_data` treats a key; only `plain` fields are a bare assignment.
enum class NodeFieldKind { plain, tags, configuration, parameters, image_definition };

// One row of the table that decides what a request may write. Adding a row makes the field
// writable, and its kind selects the branch in `_set_node_data`. Rows for tags, configuration and
// parameters leave read and write null, so those two may be called only for the plain and
// image_definition kinds.
struct NodeDataField {
  std::string_view name;
  NodeFieldKind kind;
  // Locked while the node is deployed (pinned_compute_id only for another host, see below).
  bool state_locked;
  // ValueError naming the key for a value the field cannot hold; nothing changes.
  void (*check)(std::string_view key, const Dict& value);
  // The stored value as the change event records it (plain fields and image_definition).
  Dict (*read)(const models::Node& node);
  // Assigns a value that `check` accepted (plain fields and image_definition).
  void (*write)(models::Node& node, const Dict& value);
};

void node_data_check_text(std::string_view key, const Dict& v) {
  if (!v.is_string()) node_data_bad_value(key, "text");
}
void node_data_check_opt_text(std::string_view key, const Dict& v) {
  if (!v.is_null() && !v.is_string()) node_data_bad_value(key, "text or null");
}
void node_data_check_int(std::string_view key, const Dict& v) {
  (void)node_data_integer(key, v, false);
}
// Null passes and later clears the stored size. Zero passes as well, while -1 is refused.
void node_data_check_size(std::string_view key, const Dict& v) {
  if (!v.is_null()) (void)node_data_integer(key, v, true);
}
void node_data_check_bool(std::string_view key, const Dict& v) {
  if (!v.is_boolean()) node_data_bad_value(key, "true or false");
}
// An empty list passes and means that the node is to lose its tags. The text of each tag is judged
// later, in `_checked_node_tags`.
void node_data_check_tags(std::string_view key, const Dict& v) {
  if (!v.is_array()) node_data_bad_value(key, "a list of texts");
  for (const auto& t : v)
    if (!t.is_string()) node_data_bad_value(key, "a list of texts");
}
// Only numbers and booleans are ruled out here. The inner shape of a list or an object is left to
// the node definition, which sees the value in `check_configuration_on_copy`.
void node_data_check_configuration(std::string_view key, const Dict& v) {
  if (v.is_number() || v.is_boolean())
    node_data_bad_value(key, "text, a file, a list of files or null");
}
void node_data_check_parameters(std::string_view key, const Dict& v) {
  if (!v.is_null() && !v.is_object()) node_data_bad_value(key, "a dictionary or null");
}

// The argument serves as request key, getter and setter suffix at once: `label` gives the key
// "label" and calls label() and set_label(). Renaming the accessor in the model therefore means
// renaming the key that requests use, unless the row is written out by hand.
#define ORVEK_NODE_TEXT(name)                                                       \
  NodeDataField {                                                                   \
    #name, NodeFieldKind::plain, false, node_data_check_text,                       \
        [](const models::Node& n) { return Dict(n.name()); },                       \
        [](models::Node& n, const Dict& v) { n.set_##name(v.get<std::string>()); } \
  }
#define ORVEK_NODE_INT(name)                                                          \
  NodeDataField {                                                                     \
    #name, NodeFieldKind::plain, false, node_data_check_int,                          \
        [](const models::Node& n) { return Dict(n.name()); },                         \
        [](models::Node& n, const Dict& v) { n.set_##name(v.get<std::int64_t>()); }   \
  }
// Same scheme as above for optional integers. Null is stored as an empty optional, and `locked`
// becomes the row's state_locked.
#define ORVEK_NODE_SIZE(name, locked)                                                        \
  NodeDataField {                                                                            \
    #name, NodeFieldKind::plain, locked, node_data_check_size,                               \
        [](const models::Node& n) { return node_data_opt(n.name()); },                      \
        [](models::Node& n, const Dict& v) {                                                 \
          n.set_##name(v.is_null() ? std::nullopt                                            \
                                   : std::optional<std::int64_t>(v.get<std::int64_t>()));   \
        }                                                                                    \
  }

// The table is built on the first call and stays constant afterwards, so the pointers that
// `node_data_field` hands out remain valid for the life of the program.
const std::vector<NodeDataField>& node_data_fields() {
  static const std::vector<NodeDataField> fields = {
      ORVEK_NODE_TEXT(label),
      ORVEK_NODE_INT(x),
      ORVEK_NODE_INT(y),
      {"tags", NodeFieldKind::tags, false, node_data_check_tags, nullptr, nullptr},
      {"configuration", NodeFieldKind::configuration, true, node_data_check_configuration, nullptr,
       nullptr},
      {"parameters", NodeFieldKind::parameters, true, node_data_check_parameters, nullptr, nullptr},
      {"image_definition", NodeFieldKind::image_definition, true, node_data_check_opt_text,
       [](const models::Node& n) { return node_data_opt(n.image_definition()); },
       [](models::Node& n, const Dict& v) {
         // The explicit optional type is needed because nullopt and a plain string have no common
         // type for the conditional expression.
         n.set_image_definition(v.is_null() ? std::nullopt
                                            : std::optional<std::string>(v.get<std::string>()));
       }},
      {"pinned_compute_id", NodeFieldKind::plain, false, node_data_check_opt_text,
       [](const models::Node& n) { return node_data_opt(n.pinned_compute_id()); },
       [](models::Node& n, const Dict& v) {
         n.set_pinned_compute_id(v.is_null() ? std::nullopt
                                             : std::optional<std::string>(v.get<std::string>()));
       }},
      ORVEK_NODE_SIZE(cpus, true),
      ORVEK_NODE_SIZE(cpu_limit, true),
      ORVEK_NODE_SIZE(ram, true),
      ORVEK_NODE_SIZE(data_volume, true),
      ORVEK_NODE_SIZE(boot_disk_size, true),
      {"hide_links", NodeFieldKind::plain, false, node_data_check_bool,
       [](const models::Node& n) { return Dict(n.hide_links()); },
       [](models::Node& n, const Dict& v) { n.set_hide_links(v.get<bool>()); }},
  };
  return fields;
}

#undef ORVEK_NODE_TEXT
#undef ORVEK_NODE_INT
#undef ORVEK_NODE_SIZE

// Returns null for a key outside the table. Both `set_node_data` and `_set_node_data` use the
// result without a null test, which holds only because `check_node_data_request` has already
// refused unknown keys.
const NodeDataField* node_data_field(std::string_view name) {
  for (const auto& f : node_data_fields())
    if (f.name == name) return &f;
  return nullptr;
}

// Every key names an editable field and every value fits it; nothing is applied.
void check_node_data_request(const models::Node& node, const Dict& data) {
  // The loop below reads keys, which only a dictionary has. An empty dictionary passes and leads
  // to no change.
  if (!data.is_object()) throw ValueError("Node data must be a dictionary");
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Tested before the table lookup so that this key gets its own error and not the general one
    // for attributes that cannot be modified.
    if (it.key() == "node_definition") throw CannotModifyNode::node_definition_change(node.id());
    const NodeDataField* field = node_data_field(it.key());
    if (field == nullptr)
      throw CannotModifyNode("Cannot modify node " + node.id() + " attribute " + it.key());
    field->check(field->name, it.value());
  }
}

// Needs a list that `node_data_check_tags` has accepted, since each element is read as text. Order
// and repeated entries are kept.
std::vector<std::string> node_data_tags_of(const Dict& value) {
  std::vector<std::string> tags;
  for (const auto& t : value) tags.push_back(t.get<std::string>());
  return tags;
}

// Lets the definition take the configuration on a copy of the node's files that belongs to no
// session: what it refuses is refused before the node changes.
void check_configuration_on_copy(node_definitions::NodeDefinitionManager& nd_manager,
                                 const models::Node& node,
                                 const std::optional<std::string>& image_definition,
                                 const Dict& value) {
  // An unmanaged switch gets no trial run, so a configuration sent for one is not judged by a
  // definition here.
  if (node.is_unmanaged_switch()) return;
  auto definition = nd_manager.get_definition(node.node_definition());
  // Taken for the image definition passed in, which may be the one the same request is about to
  // set and not the one the node holds now.
  Dict image_configuration =
      nd_manager.get_image_definition_configuration(image_definition, node.node_definition());
  auto copy = models::make<models::Node>();
  copy->set_node_definition(node.node_definition());
  // The copy starts from the node's present configuration and files, so the trial begins from the
  // same content as the real change.
  copy->set_configuration(node.configuration());
  for (const auto& file : node.configs()) {
    // New file objects are made instead of handing over the node's own. With shared objects the
    // trial run could alter files that the session tracks.
    auto f = models::make<models::NodeConfiguration>();
    f->set_name(file->name());
    f->set_content(file->content());
    f->set_altered(file->altered());
    f->set_node(copy.get());
  }
  // Only whether this throws matters. Whatever it writes goes to the copy and is dropped with it.
  definition->sync_configuration(*copy, value, image_configuration);
}

// The event carries both complete lists and not just the tag that moved: adding "b" to a node
// tagged "a" records "a", "b" as data and "a" as previous.
void store_node_tags_change(event_stream::LabEventTracker& tracker, const models::Node& node,
                            const std::vector<std::string>& tags,
                            const std::vector<std::string>& old_tags) {
  tracker.store_event({.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::NODE,
                       .element_id = node.id(),
                       .data = node_data_one("tags", node_data_tag_list(tags)),
                       .previous = node_data_one("tags", node_data_tag_list(old_tags))});
}

}  // namespace

// Refuses new tags whose host port is out of range or already claimed. Ports of newly added tags
// are gathered first, then compared with the tags the node keeps, then with those of other nodes.
// Nothing is changed, so callers run it before set_tags.
void CoreController::_check_port_tags(Session& session, std::string_view node_id,
                                      const std::vector<std::string>& old_tags,
                                      const std::vector<std::string>& new_tags) {
  const auto& cfg = common::settings();
  // Host port -> the new tag that asks for it.
  std::map<std::uint64_t, std::string> wanted;
  for (const auto& tag : new_tags) {
    // Tags the node already has are not judged again, so one whose port lies outside the present
    // range does not block an unrelated edit.
    if (std::find(old_tags.begin(), old_tags.end(), tag) != old_tags.end()) continue;
    const auto port = utils::tag_host_port(tag);
    if (!port) continue;
    // Both ends of the range are allowed: with 2000 to 2999 configured, 2000 and 2999 pass while
    // 1999 and 3000 are refused.
    if (*port < static_cast<std::uint64_t>(cfg.host_port_min) ||
        *port > static_cast<std::uint64_t>(cfg.host_port_max))
      throw ValueError("Tag " + tag + " asks for host port " + std::to_string(*port) +
                       " outside the range " + std::to_string(cfg.host_port_min) + "-" +
                       std::to_string(cfg.host_port_max));
    // try_emplace keeps the first entry, so on a clash it->second is the earlier tag and the
    // message can name both.
    if (auto [it, fresh] = wanted.try_emplace(*port, tag); !fresh)
      throw ValueError("Tag " + tag + " asks for host port " + std::to_string(*port) +
                       ", which tag " + it->second + " of the node already asks for");
  }
  // When no new tag asks for a port, the search through the other nodes is skipped.
  if (wanted.empty()) return;
  // The daemon serves one rule per host port, whatever the protocol or the lab.
  for (const auto& tag : new_tags) {
    // This pass also meets the new tags themselves, which the comparison of texts below lets
    // through. What remains is a kept tag: if the node holds tag A on port 2500 and tag B asks for
    // 2500, B is refused.
    const auto port = utils::tag_host_port(tag);
    if (!port) continue;
    auto it = wanted.find(*port);
    if (it != wanted.end() && it->second != tag)
      throw ValueError("Tag " + it->second + " asks for host port " + std::to_string(*port) +
                       ", which tag " + tag + " of the node already holds");
  }
  // Carries the result out of the predicate, whose boolean only ends the search. Empty means no
  // clash, because a tag that asks for a port cannot be an empty text.
  std::string taken;
  (void)session.exists<models::Node>([&](const models::Node& other) {
    // Only a tag with a colon can ask for a port; such nodes are few, so test that first.
    if (other.str_tags().find(':') == std::string::npos || other.id_view() == node_id)
      return false;
    for (const auto& tag : other.tags()) {
      const auto port = utils::tag_host_port(tag);
      if (!port) continue;
      if (auto it = wanted.find(*port); it != wanted.end()) {
        // The requester's own tag is recorded, so the error names neither the other node nor its
        // tag.
        taken = it->second;
        return true;
      }
    }
    return false;
  });
  if (!taken.empty())
    throw ValueError("Tag " + taken + " asks for host port " +
                     std::to_string(*utils::tag_host_port(taken)) +
                     ", which another node already holds");
}

// Turns a request value into the list to be stored. The port check comes last because it has to
// see the tags as `process_tags` leaves them, which is the list that set_tags receives.
std::vector<std::string> CoreController::_checked_node_tags(
    Session& session, const models::Lab* lab, std::string_view node_id,
    const std::vector<std::string>& old_tags, const Dict& value) {
  node_data_check_tags("tags", value);
  std::vector<std::string> tags = node_data_tags_of(value);
  for (const auto& t : tags) utils::check_tag_text(t);
  tags = utils::process_tags(lab, node_id, std::move(tags));
  _check_port_tags(session, node_id, old_tags, tags);
  return tags;
}

void CoreController::add_node_tag(Session& session, const std::string& node_id,
                                  const std::string& tag) {
  auto node = lab_utils::get_node(session, node_id);
  // Looked up first: a lab that cannot take the event gets no change in the session.
  auto& tracker = _get_lab_event_tracker(node->lab_id());
  utils::check_tag_text(tag);
  // A copy is kept because the port check, the annotations and the event all need the list from
  // before the change.
  const std::vector<std::string> old_tags = node->tags();
  std::vector<std::string> tags = old_tags;
  tags.push_back(tag);
  tags = utils::process_tags(*node, std::move(tags));
  _check_port_tags(session, node->id_view(), old_tags, tags);
  // First change to the node. The text and port checks stand above it, so a refused tag leaves the
  // node as it was.
  node->set_tags(tags);
  _update_smart_annotations(session, *node, old_tags,
                            std::set<std::string>(tags.begin(), tags.end()));
  store_node_tags_change(tracker, *node, tags, old_tags);
}

// Removing a tag can only free a host port, so there is no port check here.
void CoreController::remove_node_tag(Session& session, const std::string& node_id,
                                     const std::string& tag) {
  auto node = lab_utils::get_node(session, node_id);
  auto& tracker = _get_lab_event_tracker(node->lab_id());
  const std::vector<std::string> old_tags = node->tags();
  // This both tests and changes: a false result means the tag was not there, and the error then
  // leaves before annotations or events are touched.
  if (!node->remove_tag(tag)) throw common::TagNotFound::on_node(tag, node->id());
  // Read again from the node, since remove_tag edited the stored list and the earlier copy still
  // includes the tag.
  const std::vector<std::string> tags = node->tags();
  _update_smart_annotations(session, *node, old_tags,
                            std::set<std::string>(tags.begin(), tags.end()));
  store_node_tags_change(tracker, *node, tags, old_tags);
}

void CoreController::set_image_definition(Session& session, const std::string& node_id,
                                          const std::optional<std::string>& image_definition_id) {
  if (_is_node_deployed(node_id))
    throw CannotModifyNode("Cannot modify defined node " + node_id + " attribute image_definition");
  auto node = lab_utils::get_node(session, node_id);
  auto& tracker = _get_lab_event_tracker(node->lab_id());
  _validate_image_definition(*node, image_definition_id);
  // Must be read before the setter, or the event would show the new image as the previous one.
  const Dict previous = node_data_opt(node->image_definition());
  node->set_image_definition(image_definition_id);
  tracker.store_event({.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::NODE,
                       .element_id = node_id,
                       .data = node_data_one("image_definition",
                                             node_data_opt(image_definition_id)),
                       .previous = node_data_one("image_definition", previous)});
}

void CoreController::set_node_config(Session& session, const std::string& lab_id,
                                     const std::string& node_id, const Dict& config) {
  if (_is_node_deployed(node_id))
    throw common::StartupConfigurationLocked::for_node(node_id, lab_id);
  auto node = lab_utils::get_node(session, node_id);
  // The rights check was made on `lab_id`: a node of another lab is not found there.
  if (node->lab_id() != lab_id) throw common::NodeNotFound(node_id);
  // For an unmanaged switch the request ends quietly, with neither a change nor an error.
  if (node->is_unmanaged_switch()) return;
  (void)_get_lab_event_tracker(node->lab_id());
  // Uses the default for the last argument, whereas `_set_node_data` passes false and records the
  // change in its own event.
  _set_node_configuration(*node, config);
}

// Nodes for which `_is_node_ums_ec` holds must be pinned to a connector host, and other nodes to a
// host able to simulate. The wrong kind of host is refused with CannotModifyNode.
void CoreController::_validate_compute_pinning(const models::ComputeHost& compute,
                                               const models::Node& node) {
  if (_is_node_ums_ec(node)) {
    if (!compute.is_connector())
      throw CannotModifyNode("Cannot modify node " + node.id() +
                             " attribute pinned_compute_id as this node can only run on the "
                             "controller");
  } else if (!compute.is_simulator()) {
    throw CannotModifyNode("Cannot modify node " + node.id() +
                           " attribute pinned_compute_id as the compute does not have simulation "
                           "capabilities");
  }
}

// Entry point for a general edit. It settles what depends on the lab, the node's state and its
// definition, then leaves the remaining checks and the changes to `_set_node_data`.
void CoreController::set_node_data(Session& session, const std::string& lab_id,
                                   const std::string& node_id, const Dict& data) {
  auto lab = lab_utils::get_lab(session, lab_id);
  auto node = lab_utils::get_node(session, node_id);
  if (node->lab_id() != lab->id()) throw common::NodeNotFound(node_id);

  // Has to come before the steps below, which use the table row without a null test and read
  // values as text without checking their type.
  check_node_data_request(*node, data);

  // Collects all the locked keys so that one error can name them together. For a deployed node, a
  // request with label, ram and cpus is refused naming ram and cpus.
  std::vector<std::string> locked;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const NodeDataField* field = node_data_field(it.key());
    bool is_locked = field->state_locked;
    // Pinning stays free while it names the host the node runs on, or nobody.
    if (field->name == "pinned_compute_id")
      is_locked = !it->is_null() && it->get<std::string>() != node->compute_id();
    if (is_locked) locked.push_back(it.key());
  }
  // The state matters only if a locked key was sent, so moving or renaming a deployed node goes
  // through.
  if (!locked.empty() && _is_node_deployed(node_id))
    throw CannotModifyNode::locked_in_state(node_id, locked, get_node_state(node_id));

  // The node itself is left out of the comparison, so sending its present label again is not a
  // clash.
  if (data.contains("label")) {
    std::vector<std::shared_ptr<models::Node>> others;
    for (const auto& other : lab->nodes())
      if (other->id() != node->id()) others.push_back(other);
    lab_utils::check_node_label_unique(others, data["label"].get<std::string>());
  }
  const Dict pinned = common::dict_get(data, "pinned_compute_id");
  // Null asks for no host at all, so there is nothing to look up or validate.
  if (!pinned.is_null())
    _validate_compute_pinning(*lab_utils::get_compute(session, pinned.get<std::string>()), *node);
  _check_node_params_ums_ec(node->node_definition(), common::dict_get(data, "parameters"));
  auto definition = nd_manager->get_definition(node->node_definition());
  // One property that the definition prohibits refuses the whole request; the permitted ones are
  // not applied on their own.
  const auto prohibited = definition->filter_node_inherited_properties(data);
  if (!prohibited.empty())
    throw CannotModifyNode::prohibited_by_definition(node_id, prohibited, definition->id());

  _set_node_data(session, *node, data);
}

// Works in two passes over the same keys: the first checks and prepares, the second applies. A new
// field whose value can be refused needs its check in the first pass, otherwise a failure could
// leave earlier keys already applied.
void CoreController::_set_node_data(Session& session, models::Node& node, const Dict& data) {
  // Everything that can fail, before the first change.
  check_node_data_request(node, data);
  auto& tracker = _get_lab_event_tracker(node.lab_id());
  const std::vector<std::string> old_tags = node.tags();
  std::vector<std::string> new_tags;
  // Follows the image as the keys are walked. If configuration comes before image_definition, the
  // trial uses the old image; if after, the new one. The second pass walks the keys in the same
  // order, so the real change meets the same image.
  std::optional<std::string> image_definition = node.image_definition();
  node_definitions::NodeDefinitionPtr definition;
  for (auto it = data.begin(); it != data.end(); ++it) {
    switch (node_data_field(it.key())->kind) {
      case NodeFieldKind::tags:
        // The result is kept for the second pass, which stores this list without processing the
        // request value again.
        new_tags = _checked_node_tags(session, node.lab(), node.id_view(), old_tags, it.value());
        break;
      case NodeFieldKind::image_definition:
        image_definition = it->is_null() ? std::nullopt
                                         : std::optional<std::string>(it->get<std::string>());
        _validate_image_definition(node, image_definition);
        break;
      case NodeFieldKind::parameters:
        // Fetched here so that a failed lookup happens before the first change; the second pass
        // relies on it being set.
        definition = nd_manager->get_definition(node.node_definition());
        break;
      case NodeFieldKind::configuration:
        // The image definition the node holds when this key is applied.
        check_configuration_on_copy(*nd_manager, node, image_definition, it.value());
        break;
      case NodeFieldKind::plain:
        break;
    }
  }

  Dict new_values = Dict::object();
  Dict previous = Dict::object();
  // The anonymized pair is filled only for configuration, so for a request without that key both
  // stay empty.
  Dict data_anonymized = Dict::object();
  Dict previous_anonymized = Dict::object();
  // Set for configuration and parameters, whose changes are recorded even when the values before
  // and after compare equal.
  bool force = false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const NodeDataField& field = *node_data_field(it.key());
    const std::string& key = it.key();
    switch (field.kind) {
      case NodeFieldKind::tags:
        previous[key] = node_data_tag_list(old_tags);
        node.set_tags(new_tags);
        _update_smart_annotations(session, node, old_tags,
                                  std::set<std::string>(new_tags.begin(), new_tags.end()));
        new_values[key] = node_data_tag_list(new_tags);
        break;
      case NodeFieldKind::configuration: {
        // Files and their anonymized form are both taken from the node, so they have to be read
        // before the change and again after it.
        previous[key] = configuration_files(node);
        previous_anonymized[key] = utils::anonymize_configuration(node);
        force = true;
        _set_node_configuration(node, it.value(), false);
        // The event shows the files the node ends up with, which need not look like the request
        // value.
        new_values[key] = configuration_files(node);
        data_anonymized[key] = utils::anonymize_configuration(node);
        break;
      }
      case NodeFieldKind::parameters:
        previous[key] = node.parameters();
        force = true;
        // The parameters are updated first and then passed through the definition, so the value
        // recorded below is the outcome of both steps.
        utils::update_params(node, it.value(), definition->parameters(), true);
        definition->sync_parameters(node);
        new_values[key] = node.parameters();
        break;
      case NodeFieldKind::image_definition:
      case NodeFieldKind::plain:
        // The old value is read before the write. An image definition can share this branch
        // because the first pass has already validated it.
        previous[key] = field.read(node);
        field.write(node, it.value());
        new_values[key] = it.value();
        break;
    }
  }
  // Setting label "r1" on a node already called "r1" gives equal dictionaries and no event. If x
  // changes from 10 to 20 in the same request, the event is stored and lists both keys, including
  // the unchanged label.
  if (new_values == previous && !force) return;
  tracker.store_event({.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::NODE,
                       .element_id = node.id(),
                       .data = std::move(new_values),
                       .previous = std::move(previous),
                       .data_anonymized = std::move(data_anonymized),
                       .previous_anonymized = std::move(previous_anonymized)});
}

}  // namespace orvek_core::controller
