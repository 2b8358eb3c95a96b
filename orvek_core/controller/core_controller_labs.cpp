/*
 * Creates and removes the rows of a lab and its elements, and keeps the in-memory side in step:
 * state handlers by element id, the lab's event tracker and the registry of reserved MAC
 * addresses. Creation fills a model from a Dict of fields, adds it to the session and then records
 * an ADD event with the finished data. create_lab makes the tracker that the other methods look
 * up, and _remove_lab drops it, so the lab itself has to go after its links, interfaces and nodes.
 * Apart from create_lab with commit set and the element removals with delete_ set, the methods
 * here leave the commit to their caller.
 */
#include <regex>

#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/node_definitions/models.h"

namespace orvek_core::controller {
namespace {
// An empty result means the field gave no value; callers either supply a default with value_or or
// hand the empty optional on to the setter.
std::optional<std::int64_t> opt_int(const Dict& f, std::string_view k) {
  return common::dict_get_as<std::int64_t>(f, k);
}
std::optional<std::string> opt_str(const Dict& f, std::string_view k) {
  return common::dict_get_as<std::string>(f, k);
}
}  // namespace

// The set is sorted as text and _create_smart_annotations takes colours from its end, so the order
// written here has no effect. Used colours are compared as text too, so the upper-case spelling
// matters.
const std::set<std::string>& CoreController::COLOUR_PALETTE() {
  static const std::set<std::string> palette = {
      "#005C9980", "#A95FBE80", "#00B14080", "#F16A2080", "#F8A30080", "#FFD10080", "#D5006D80",
      "#009C8C80", "#A4C8E180", "#A7A8AA80", "#4B4D4F80", "#C72A2880", "#B7E3D980", "#007A3380"};
  return palette;
}

// One commit for the whole lab: a failure on the way leaves neither rows nor a tracker behind.
std::shared_ptr<models::Lab> CoreController::create_lab(Session& session, Dict fields, bool commit) {
  // Null when no groups were given, which the is_array test below then skips.
  Dict groups = common::dict_pop(fields, "groups", nullptr);
  // Without an owner the lookup runs with the null id. The result may be no user at all, so the
  // code below tests the pointer or passes it on as a pointer.
  std::string owner_id = opt_str(fields, "owner").value_or(std::string(models::NULL_UUID));
  auto user = _db_handler->get_user_by_id(session, owner_id);
  auto lab = models::make<models::Lab>();
  bool tracker_created = false;
  try {
    lab->set_title(opt_str(fields, "title").value_or(""));
    lab->set_description(opt_str(fields, "description"));
    lab->set_notes(opt_str(fields, "notes"));
    double now = common::epoch_seconds();
    lab->set_created(now);
    lab->set_modified(now);
    lab->set_owner(user);
    session.add(lab);
    if (groups.is_array() && !groups.empty()) {
      std::vector<std::pair<std::shared_ptr<models::Group>, bool>> pairs;
      for (const auto& g : groups) {
        auto group = session.get<models::Group>(g.at(0).get<std::string>());
        // A bare ["g1"] gives read access and ["g1", true] gives write access. A group id that is
        // not found is left out, where update_lab would refuse it.
        if (group) pairs.emplace_back(group, g.size() > 1 && g.at(1).get<bool>());
      }
      // The acting user is passed by reference, so the group pairs are not applied when there is
      // no user.
      if (user) lab_utils::modify_lab_groups(session, *lab, *user, pairs);
    }
    utils::create_lab_connector_mappings(session, *lab, user.get());
    auto& tracker = _create_lab_event_tracker(lab->id());
    // Set only once the tracker exists, so the catch block erases an entry that this call has
    // made.
    tracker_created = true;
    // A lab made privately (an import that yields between its slices) tells its readers of
    // itself once it is stored whole; a rollback drops the tracker with what it holds.
    if (session.keeps_new_rows_private()) {
      // Holding has to start before the ADD event is stored below, otherwise that event would go
      // out before the lab's rows are committed.
      tracker.hold_emits();
      // The callback captures the id and looks the tracker up again, because the tracker may have
      // been dropped by the time the commit comes. A failure to emit is logged and not thrown: the
      // rows are already stored at that point.
      session.on_commit([this, lab_id = lab->id()] {
        auto it = _lab_event_trackers.find(lab_id);
        if (it == _lab_event_trackers.end()) return;
        try {
          it->second.event_tracker->release_emits();
        } catch (const std::exception& e) {
          core_log().error("Events of new lab %s not emitted: %s", lab_id, e.what());
        }
      });
    }
    tracker.store_event({LabEventType::ADD, LabEventElementType::LAB, lab->id(),
                         lab_topology_dict(*lab)});
    if (commit) session.commit();
  } catch (...) {
    // This takes back the whole session, so with commit false the caller's own uncommitted work
    // goes as well.
    session.rollback();
    if (tracker_created) _lab_event_trackers.erase(lab->id());
    throw;
  }
  return lab;
}

// Refuses a non-empty parameters object for a virtual node; null and {} pass. _create_node calls
// it before the model is made, so a refusal leaves nothing to undo.
void CoreController::_check_node_params_ums_ec(std::string_view node_definition_id,
                                               const Dict& parameters) {
  if (node_definitions::is_virtual_node(node_definition_id) && parameters.is_object() &&
      !parameters.empty())
    throw common::CannotModifyNode::virtual_parameters(node_definition_id);
}

// Input is taken apart and refused first, then the model is filled and synced with its definition,
// and only then are the row, the state handler and the ADD event made. The event therefore
// describes the node after syncing, not the raw fields.
std::shared_ptr<models::Node> CoreController::_create_node(
    Session& session, models::Lab& lab, const node_definitions::NodeDefinition& node_definition,
    Dict fields) {
  const std::string nd_id = node_definition.id();
  // Taken out before the filter below runs, so the filter does not see the configuration, while
  // tags and parameters are still among the fields it judges.
  Dict configuration = common::dict_pop(fields, "configuration", Dict::object());
  auto forbidden = node_definition.filter_node_inherited_properties(fields);
  if (!forbidden.empty()) {
    std::string names;
    for (const auto& n : forbidden) names += (names.empty() ? "" : ", ") + n;
    throw common::CannotModifyNode("Cannot set new node attributes " + names +
                                   " as it is prohibited by its node definition " + nd_id);
  }
  Dict tags = common::dict_pop(fields, "tags", Dict::array());
  std::vector<std::string> tag_list;
  for (const auto& t : tags) tag_list.push_back(t.get<std::string>());
  auto image_definition = opt_str(fields, "image_definition");
  // Empty text counts as no image, so the row and the image lookup below both get an empty
  // optional instead of "".
  if (image_definition && image_definition->empty()) image_definition.reset();
  Dict parameters = common::dict_pop(fields, "parameters", nullptr);
  _check_node_params_ums_ec(nd_id, parameters);

  auto node = models::make<models::Node>();
  node->set_node_definition(nd_id);
  node->set_tags(tag_list);
  node->set_image_definition(image_definition);
  node->set_label(opt_str(fields, "label").value_or(""));
  node->set_x(opt_int(fields, "x").value_or(0));
  node->set_y(opt_int(fields, "y").value_or(0));
  node->set_cpus(opt_int(fields, "cpus"));
  node->set_cpu_limit(opt_int(fields, "cpu_limit"));
  node->set_ram(opt_int(fields, "ram"));
  node->set_boot_disk_size(opt_int(fields, "boot_disk_size"));
  node->set_data_volume(opt_int(fields, "data_volume"));
  node->set_hide_links(common::dict_get_as<bool>(fields, "hide_links").value_or(false));
  node->set_pinned_compute_id(opt_str(fields, "pinned_compute_id"));
  node->set_lab(&lab);
  const std::string lab_id = lab.id();
  const std::string node_id = node->id();

  // The set drops duplicates: tags a, b, a ask for two annotations, while the node keeps its list
  // as given.
  _create_smart_annotations(session, lab_id, std::set<std::string>(tag_list.begin(), tag_list.end()));
  auto& tracker = _get_lab_event_tracker(lab_id);
  // Given parameters go onto the node before sync_parameters runs, so the sync works on a node
  // that already holds them.
  if (parameters.is_object() && !parameters.empty())
    utils::update_params(*node, parameters, node_definition.parameters(), true);
  node_definition.sync_parameters(*node);
  // An external connector syncs without an image configuration and may change the connector
  // mapping. A node with provisioning syncs with its image's configuration as well. For other
  // nodes null, {} and "" count as no configuration; anything more is dropped with a warning, or
  // silently for an unmanaged switch.
  if (node->is_external_connector()) {
    node_definition.sync_configuration(*node, configuration);
    if (utils::map_external_connector(*node))
      tracker.store_event({LabEventType::CHANGE, LabEventElementType::CONNECTOR_MAPPING});
  } else if (node_definition.has_configuration_provisioning()) {
    Dict image_configuration = nd_manager->get_image_definition_configuration(image_definition, nd_id);
    node_definition.sync_configuration(*node, configuration, image_configuration);
  } else if (!(configuration.is_null() || (configuration.is_object() && configuration.empty()) ||
               (configuration.is_string() && configuration.get<std::string>().empty())) &&
             !node->is_unmanaged_switch()) {
    core_log().warning("Ignoring configuration of %s node %s without provisioning support", nd_id,
                       node_id);
  }
  session.add(node);
  _create_node_state_handler(node_id, NodeState::DEFINED_ON_CORE, lab.id());
  Dict data = get_node_as_dict(*node, false, false);
  // The event carries the node in both forms, so a reader of the anonymized one needs no work on
  // the full data.
  Dict data_anonymized = utils::anonymize_configuration(*node, data);
  tracker.store_event({.event_type = LabEventType::ADD,
                       .element_type = LabEventElementType::NODE,
                       .element_id = node_id,
                       .data = std::move(data),
                       .data_anonymized = std::move(data_anonymized)});
  return node;
}

// The body puts its requests into the list, and rows are made only after it returns. If a check or
// the body throws, no interface has been created.
void CoreController::_creating_interfaces(
    Session& session, models::Node& node,
    const std::function<void(node_definitions::NodeDefinitionInterfaceList&)>& body) {
  auto definition = nd_manager->get_definition(node.node_definition());
  auto list = definition->physical_interface_list();
  // The list sees the slots and labels already on the node before the body asks for new ones.
  for (const auto& iface : node.physical_interfaces()) list.check(iface->slot(), iface->label());
  body(list);
  // The walk over the node's own interfaces is finished by now, so adding rows cannot disturb it.
  for (const Dict& fields : list.complete()) _create_interface(session, *node.lab(), node, fields);
}

// A missing, null or empty mac_address leaves the interface without an address. Otherwise the
// address is checked and reserved before the row is made.
std::shared_ptr<models::Interface> CoreController::_create_interface(Session& session,
                                                                     models::Lab& lab,
                                                                     models::Node& node,
                                                                     const Dict& fields) {
  std::optional<std::string> mac;
  const bool has_mac = common::dict_contains(fields, "mac_address");
  if (has_mac) {
    // A user's address must be a whole address, and one no other interface holds.
    mac = opt_str(fields, "mac_address");
    // Empty text sets no address, as null does.
    if (mac && mac->empty()) mac.reset();
    // The checked result replaces the given text, so the registry and the row hold the same
    // spelling.
    if (mac) mac = _checked_user_mac_address(*mac);
    if (mac) _unique_id.add_mac_address(*mac);
  }
  auto iface = models::make<models::Interface>();
  try {
    iface->set_label(opt_str(fields, "label").value_or(""));
    iface->set_slot(opt_int(fields, "slot"));
    iface->set_type(opt_str(fields, "type").value_or("physical"));
    iface->set_mac_address(mac);
    iface->set_lab(&lab);
    iface->set_node(&node);
    session.add(iface);
  } catch (...) {
    // Without this the address would stay reserved with no interface to hold it, and could not be
    // given again.
    if (mac) _unique_id.remove_mac_address(mac);
    throw;
  }
  _create_interface_state_handler(iface->id());
  auto& tracker = _get_lab_event_tracker(lab.id());
  tracker.store_event({LabEventType::ADD, LabEventElementType::INTERFACE, iface->id(),
                       get_interface_as_dict(*iface, false)});
  return iface;
}

// Both interfaces must already exist, since the link is set up with pointers to them; which one is
// a and which is b is kept as given.
std::shared_ptr<models::Link> CoreController::_create_link(Session& session, models::Lab& lab,
                                                           models::Interface& interface_a,
                                                           models::Interface& interface_b,
                                                           std::optional<std::string> label) {
  auto link = models::make<models::Link>();
  link->set_label(std::move(label));
  link->set_interface_a(&interface_a);
  link->set_interface_b(&interface_b);
  link->set_lab(&lab);
  session.add(link);
  _create_link_state_handler(link->id());
  _get_lab_event_tracker(lab.id()).store_event(
      {LabEventType::ADD, LabEventElementType::LINK, link->id(), get_link_as_dict(*link)});
  return link;
}

// The id is copied first because it is still needed after the row is deleted.
void CoreController::_remove_lab(Session& session, models::Lab& lab) {
  const std::string lab_id = lab.id();
  auto& tracker = _get_lab_event_tracker(lab_id);
  session.delete_(lab);
  // The event has to come before the tracker is removed; the reference held here must not be used
  // after that.
  tracker.store_event({LabEventType::REMOVE, LabEventElementType::LAB, lab_id});
  _remove_lab_event_tracker(lab_id);
}

// With delete_ the row is deleted and committed here. Without it the row is left to the caller, as
// in remove_lab, which removes many elements under one commit.
void CoreController::_remove_node(Session& session, models::Node& node, bool delete_) {
  const std::string node_id = node.id();
  auto& tracker = _get_lab_event_tracker(node.lab_id());
  // Read while the node still has its state handler and its row.
  Dict record = get_node_as_dict(node, false, false);
  std::unique_ptr<state_machine::BaseStateHandler> dropped;
  try {
    _update_smart_annotations(session, node, node.tags());
    tracker.store_event({LabEventType::REMOVE, LabEventElementType::NODE, node_id,
                         utils::anonymize_configuration(node, record)});
    // Taken out but still owned here until the commit has succeeded, so the catch block can put it
    // back.
    dropped = _take_state_handler(node_id);
    if (delete_) {
      session.delete_(node);
      session.commit();
    }
  } catch (...) {
    // Leave no half-removed node: undo the uncommitted deletions and keep the node's handler.
    if (delete_) session.rollback();
    // A handler that is registered under the id again by now is kept, and the dropped one is not
    // put over it.
    if (dropped && !_state_handlers.contains(node_id)) _state_handlers.emplace(node_id, std::move(dropped));
    throw;
  }
  // During remove_lab this stores the handler for a possible rollback; at other times there is no
  // stash and the handler is destroyed here.
  _keep_aside(node_id, std::move(dropped));
}

void CoreController::_remove_interface(Session& session, models::Interface& interface, bool delete_) {
  auto& tracker = _get_lab_event_tracker(interface.lab_id());
  tracker.store_event({LabEventType::REMOVE, LabEventElementType::INTERFACE, interface.id(),
                       get_interface_as_dict(interface, false)});
  _remove_state_handler(interface.id());
  // The address was reserved when it was given; it is free again with its interface.
  if (interface.mac_address() && _unique_id.has_mac_address(*interface.mac_address()) &&
      (interface.deployment() == nullptr ||
       interface.deployment()->mac_address() != interface.mac_address()))
    _unique_id.remove_mac_address(interface.mac_address());
  if (delete_) {
    session.delete_(interface);
    session.commit();
  }
}

// The event data is taken before the state handler goes. With delete_ false, neither a deletion
// nor a commit happens here.
void CoreController::_remove_link(Session& session, models::Link& link, bool delete_) {
  auto& tracker = _get_lab_event_tracker(link.lab_id());
  tracker.store_event({LabEventType::REMOVE, LabEventElementType::LINK, link.id(),
                       get_link_as_dict(link)});
  _remove_state_handler(link.id());
  if (delete_) {
    session.delete_(link);
    session.commit();
  }
}

// Does nothing if no annotation has the tag. The event is recorded before the deletion because it
// needs the annotation's id.
void CoreController::_remove_smart_annotation(Session& session, const std::string& lab_id,
                                              const std::string& tag) {
  auto sa = lab_utils::get_smart_annotation_by_tag(session, lab_id, tag);
  if (!sa) return;
  _get_lab_event_tracker(lab_id).store_event(
      {LabEventType::REMOVE, LabEventElementType::SMART_ANNOTATION, sa->id()});
  session.delete_(*sa);
}

// Gives each tag that has no annotation yet a new one and leaves existing ones untouched, so
// calling it again with the same tags adds nothing.
void CoreController::_create_smart_annotations(Session& session, const std::string& lab_id,
                                               const std::set<std::string>& tags) {
  auto lab = lab_utils::get_lab(session, lab_id);
  std::set<std::string> used;
  // With a highest index of 4 the new annotations get 5; with no annotations, or only negative
  // indexes, they get 1. The value is not raised in the loop, so all those made in one call share
  // it.
  std::int64_t top = 0;
  for (const auto& sa : lab->smart_annotations()) {
    if (sa->fill_color()) used.insert(*sa->fill_color());
    top = std::max(top, sa->z_index());
  }
  std::vector<std::string> available;
  for (const auto& c : COLOUR_PALETTE())
    if (!used.contains(c)) available.push_back(c);
  for (const auto& tag : tags) {
    if (lab_utils::get_smart_annotation_by_tag(session, lab_id, tag)) continue;
    std::string colour;
    if (!available.empty()) {
      // The last free colour in text order goes first: in a lab with none used, the first new tag
      // gets #FFD10080 and the next #F8A30080.
      colour = available.back();
      available.pop_back();
    } else {
      // Reached when the palette has no free colour left. colour_random replaces the system source
      // when it is set, and the mask keeps 24 bits, two hex digits for each of three parts. The
      // result is not compared with colours in use.
      std::uint32_t rgb = (colour_random ? colour_random() : UniqueId::RandomSource(
                                                                 [] { return static_cast<std::uint32_t>(std::random_device{}()); })()) &
                          0xFFFFFF;
      // Exactly enough room: the # sign, six digits, the fixed 80 and the terminator make 10. A
      // value of 0x1A2B3C becomes #1a2b3c80.
      char buf[10];
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x80", rgb >> 16 & 0xff, rgb >> 8 & 0xff, rgb & 0xff);
      colour = buf;
    }
    Dict params = Dict::object();
    params["tag"] = tag;
    params["label"] = tag;
    params["fill_color"] = colour;
    params["border_color"] = "#00000080";
    params["z_index"] = top + 1;
    create_smart_annotation(session, lab_id, params);
  }
}

// Does nothing for an unmanaged switch. For other nodes it syncs the value through the node's
// definition, then reports the change and updates the connector mapping if needed.
void CoreController::_set_node_configuration(models::Node& node, const Dict& value, bool send_event) {
  if (node.is_unmanaged_switch()) return;
  Dict image_configuration =
      nd_manager->get_image_definition_configuration(node.image_definition(), node.node_definition());
  // Both old forms are copied before the sync overwrites them; they serve the change event, and
  // the plain one also serves the unmapping below.
  Dict previous = configuration_files(node);
  Dict previous_anonymized = send_event ? utils::anonymize_configuration(node) : Dict();
  nd_manager->get_definition(node.node_definition())->sync_configuration(node, value, image_configuration);
  bool mapping_change = false;
  if (node.is_external_connector()) {
    mapping_change = utils::map_external_connector(node);
    // Unmapping is tried only if mapping changed nothing and there was an earlier configuration.
    // It gets the old content, since the node already holds the new one; content that is not text
    // is passed as empty text.
    if (!mapping_change && !previous.empty())
      mapping_change = utils::unmap_external_connector(
          node, previous[0].value("content", Dict(nullptr)).is_string()
                    ? previous[0]["content"].get<std::string>()
                    : std::string());
  }
  if (send_event) _send_node_config_change_event(node, previous, previous_anonymized, true);
  if (mapping_change)
    _get_lab_event_tracker(node.lab_id())
        .store_event({LabEventType::CHANGE, LabEventElementType::CONNECTOR_MAPPING});
}

// No value or empty text passes, since it names no image. Otherwise the image must be among those
// listed for the node's definition: one that exists but belongs to another definition is refused.
void CoreController::_validate_image_definition(const models::Node& node,
                                                const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  auto image = nd_manager->image_definition_manager().get_image_definition(*value);
  for (const auto& candidate : nd_manager->get_image_definition_list_for_nd_id(node.node_definition()))
    if (candidate == image) return;
  throw common::ImageDefinitionNotFound::not_in_node_definition(*value, node.node_definition());
}

}  // namespace orvek_core::controller
