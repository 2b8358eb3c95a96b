// Nodes, interfaces and links of one lab: records, lists, state, start/stop/wipe, edits and
// removal. Every operation hands the element id to the rights check, which refuses an element
// of another lab with the element's own not-found error; none compares ids with the lab itself.
#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace {

namespace lu = oc::controller::lab_utils;
using oc::system_admin::LabElement;
using oc::system_admin::LabRoles;

// Builds the element argument for the rights check. The kind strings passed here are "node_id",
// "interface_id", "interface_id2" and "link_id". An operation on the lab as a whole leaves the
// element out, and then the check covers the lab alone.
LabElement element_of(const char* kind, const std::string& id) { return LabElement{kind, id}; }

}  // namespace

// ---- records and lists

Awaitable<Dict> Frontdesk::get_lab_node_list(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                             bool with_data, std::optional<bool> operational,
                                             std::optional<bool> exclude_configurations) {
  // The records path makes no rights check here because lab_node_records makes the same ACCESS
  // check itself. A change to the right needed for listing nodes therefore has to be made in both
  // methods. Moving lab_id and user_id is fine, since this branch returns without reading them
  // again.
  if (with_data) {
    auto list = co_await lab_node_records(session, std::move(lab_id), std::move(user_id), operational,
                                          exclude_configurations);
    co_return oc::controller::node_record_list_dict(list->records());
  }
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lu::get_lab(session, lab_id);
  Dict out = Dict::array();
  for (const auto& node : lab->nodes()) out.push_back(node->id());
  co_return out;
}

// Hands out the records themselves instead of a Dict, so a caller can write them in its own form;
// get_lab_node_list turns them into one. The list is shared and const: a holder may keep it but
// must not change it. Like the other coroutines here, it takes its strings by value, which keeps
// them alive across a suspension, while the session is a reference that the caller must keep alive
// until the await ends.
Awaitable<std::shared_ptr<const oc::controller::NodeRecordList>> Frontdesk::lab_node_records(
    Session& session, std::string lab_id, std::optional<std::string> user_id, std::optional<bool> operational,
    std::optional<bool> exclude_configurations) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lu::get_lab(session, lab_id);
  co_return core_controller->lab_node_records(session, *lab, operational, exclude_configurations);
}

Awaitable<Dict> Frontdesk::get_lab_node_json(Session& session, std::string lab_id, std::string node_id,
                                             std::optional<std::string> user_id, bool simplified,
                                             std::optional<bool> operational,
                                             std::optional<bool> exclude_configurations) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("node_id", node_id));
  auto node = lu::get_node(session, node_id);
  // The simplified form takes neither option, so operational and exclude_configurations have no
  // effect when simplified is true.
  if (simplified) co_return core_controller->get_simplified_node(*node);
  co_return core_controller->get_node_as_dict(*node, operational, exclude_configurations);
}

Awaitable<Dict> Frontdesk::get_lab_node_info(Session& session, std::string lab_id, std::string node_id,
                                             std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("node_id", node_id));
  Dict out = Dict::object();
  // The state is read by node id alone, with neither the session nor the lab involved. The element
  // in the rights check above is thus what ties the node to lab_id, and dropping it would let a
  // caller read the state of a node in another lab.
  out["state"] = core_controller->get_node_state(node_id);
  co_return out;
}

Awaitable<Dict> Frontdesk::get_node_interfaces(Session& session, std::string lab_id, std::string node_id,
                                               std::optional<std::string> user_id, bool with_data,
                                               std::optional<bool> operational) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("node_id", node_id));
  auto node = lu::get_node(session, node_id);
  Dict out = Dict::array();
  for (const auto& iface : node->interfaces()) {
    // With data the array holds one map per interface; without it, plain id texts, and operational
    // is then ignored. A node without interfaces gives an empty array, not null.
    if (with_data) {
      out.push_back(core_controller->get_interface_as_dict(*iface, operational));
    } else {
      out.push_back(iface->id());
    }
  }
  co_return out;
}

Awaitable<Dict> Frontdesk::get_lab_interface_info(Session& session, std::string lab_id, std::string interface_id,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("interface_id", interface_id));
  // The interface is fetched before its state is asked for because the physical test and the label
  // both need the object. The state itself is looked up by id.
  auto iface = lu::get_interface(session, interface_id);
  // A loopback has no state of its own to report.
  if (!iface->is_physical()) throw oc::common::LabInterfaceIsLoopback(interface_id);
  Dict out = Dict::object();
  out["label"] = iface->label();
  out["state"] = core_controller->get_interface_state(interface_id);
  co_return out;
}

Awaitable<Dict> Frontdesk::get_interface_info(Session& session, std::string lab_id, std::string interface_id,
                                              std::optional<std::string> user_id, std::optional<bool> operational) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("interface_id", interface_id));
  auto iface = lu::get_interface(session, interface_id);
  co_return core_controller->get_interface_as_dict(*iface, operational);
}

Awaitable<Dict> Frontdesk::get_lab_links(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                         bool with_data) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lu::get_lab(session, lab_id);
  Dict out = Dict::array();
  // The entries follow the order of lab->links(). Unlike the node and interface reads, links have
  // no operational option, so the with_data form is the same for every caller who passes the
  // check.
  for (const auto& link : lab->links()) {
    if (with_data) {
      out.push_back(core_controller->get_link_as_dict(*link));
    } else {
      out.push_back(link->id());
    }
  }
  co_return out;
}

Awaitable<Dict> Frontdesk::get_lab_link_json(Session& session, std::string lab_id, std::string link_id,
                                             std::optional<std::string> user_id, bool simplified) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("link_id", link_id));
  auto link = lu::get_link(session, link_id);
  if (simplified) co_return core_controller->get_simplified_link(*link);
  co_return core_controller->get_link_as_dict(*link);
}

Awaitable<Dict> Frontdesk::get_lab_node_layer3_addresses(Session& session, std::string lab_id, std::string node_id,
                                                         std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("node_id", node_id));
  // The method returns what the controller's coroutine yields, unchanged. The controller gets no
  // lab id here, so the check above is the one place in this method where node and lab are tied
  // together.
  co_return co_await core_controller->get_node_layer3_addresses(session, node_id);
}

Awaitable<Dict> Frontdesk::get_lab_layer3_addresses(Session& session, std::string lab_id,
                                                    std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  co_return co_await core_controller->get_lab_layer3_addresses(session, lab_id);
}

// ---- start, stop, wipe. A node or interface whose compute host is gone answers NOT_ALLOCATED
// instead of failing; a link's missing host reaches the caller.

namespace {

// Runs one start, stop or wipe and turns the outcome into a reply: null when the action finishes,
// the NOT_ALLOCATED text when it throws ComputeNotFound. The action's own result is dropped, and
// any other exception passes through. The callable is taken by value, so it lives in this
// coroutine's frame for as long as the action is awaited.
template <typename Action>
Awaitable<Dict> not_allocated_on_missing_host(Action action) {
  try {
    // Both the call and the await sit inside the try. An Awaitable can throw when it is resumed
    // and not just when it is created, so awaiting it outside would let ComputeNotFound escape to
    // the caller.
    co_await action();
  } catch (const oc::common::ComputeNotFound&) {
    co_return Dict(std::string(NOT_ALLOCATED));
  }
  co_return Dict();
}

}  // namespace

Awaitable<Dict> Frontdesk::start_node(Session& session, std::string lab_id, std::string node_id,
                                      std::optional<std::string> user_id) {
  // The rights check stays outside the wrapper, so a refusal always reaches the caller as an error
  // and is never mistaken for a missing host. Start, stop and wipe ask for SIMULATE, whereas the
  // edits further down ask for MODIFY.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("node_id", node_id));
  // The lambda captures this coroutine's parameters by reference. That holds because the helper is
  // awaited on the spot: this frame, and the strings in it, stay alive until the action is done.
  // Returning or storing the helper's Awaitable without awaiting it would leave those references
  // dangling.
  co_return co_await not_allocated_on_missing_host(
      [&] { return core_controller->start_node(session, lab_id, node_id, user_id); });
}

Awaitable<Dict> Frontdesk::stop_node(Session& session, std::string lab_id, std::string node_id,
                                     std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("node_id", node_id));
  co_return co_await not_allocated_on_missing_host(
      [&] { return core_controller->stop_node(session, lab_id, node_id); });
}

Awaitable<Dict> Frontdesk::wipe_node(Session& session, std::string lab_id, std::string node_id,
                                     std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("node_id", node_id));
  co_return co_await not_allocated_on_missing_host([&] { return core_controller->wipe_node(session, node_id); });
}

Awaitable<Dict> Frontdesk::start_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                               std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("interface_id", interface_id));
  // An interface gets the same two answers as a node: null on success, the NOT_ALLOCATED text when
  // its host is gone.
  co_return co_await not_allocated_on_missing_host(
      [&] { return core_controller->start_interface(session, interface_id); });
}

Awaitable<Dict> Frontdesk::stop_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                              std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("interface_id", interface_id));
  co_return co_await not_allocated_on_missing_host(
      [&] { return core_controller->stop_interface(session, interface_id); });
}

Awaitable<void> Frontdesk::start_lab_link(Session& session, std::string lab_id, std::string link_id,
                                          std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("link_id", link_id));
  // Awaited without the wrapper, so ComputeNotFound goes to the caller like any other error. The
  // method returns void and has no reply in which to carry NOT_ALLOCATED; wrapping it would mean
  // changing the return type too.
  co_await core_controller->start_link(session, link_id);
}

Awaitable<void> Frontdesk::stop_lab_link(Session& session, std::string lab_id, std::string link_id,
                                         std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::SIMULATE,
                                                      element_of("link_id", link_id));
  co_await core_controller->stop_link(session, link_id);
}

// ---- edits

Awaitable<void> Frontdesk::set_lab_node_data(Session& session, std::string lab_id, std::string node_id, Dict data,
                                             std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  // Pinning a node to a compute host is the system's decision, whatever value is sent (null
  // unpins): only administrators may name it at all.
  if (data.is_object() && data.contains("pinned_compute_id")) {
    // The administrator question is asked only when the key is present, so ordinary edits need no
    // more than MODIFY. It comes before set_node_data, so a refused request changes nothing,
    // including the other fields sent along with the pin.
    const bool admin = co_await _user_role_manager()->is_admin(session, user_id);
    if (!admin) throw oc::system_admin::InvalidUserRole("User does not have the compute host right of the system");
  }
  core_controller->set_node_data(session, lab_id, node_id, data);
}

Awaitable<void> Frontdesk::set_lab_node_config(Session& session, std::string lab_id, std::string node_id,
                                               std::string config, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  // The text is wrapped as a single JSON string value and not parsed. A configuration that happens
  // to look like JSON, such as {"a": 1}, is still passed on as plain text.
  core_controller->set_node_config(session, lab_id, node_id, Dict(std::move(config)));
}

Awaitable<void> Frontdesk::set_lab_node_image_definition(Session& session, std::string lab_id, std::string node_id,
                                                         std::optional<std::string> image_definition,
                                                         std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  core_controller->set_image_definition(session, node_id, image_definition);
}

Awaitable<void> Frontdesk::set_lab_link_data(Session& session, std::string lab_id, std::string link_id, Dict data,
                                             std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("link_id", link_id));
  core_controller->set_link_data(lab_id, link_id, data);
}

// ---- creation

Awaitable<Dict> Frontdesk::create_lab_interface(Session& session, std::string lab_id, std::string node_id,
                                                std::optional<std::string> user_id,
                                                std::optional<std::string> mac_address) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  // The address goes in with the creation, which checks it before anything is made: a
  // refused address leaves no interface behind.
  Dict fields = Dict::object();
  // A missing address leaves the map empty instead of holding a null entry, so the creation can
  // tell "not given" from a value.
  if (mac_address) fields["mac_address"] = *mac_address;
  auto iface = core_controller->create_interface(session, lab_id, node_id, std::move(fields));
  co_return core_controller->get_interface_as_dict(*iface, false);
}

Awaitable<Dict> Frontdesk::create_lab_link(Session& session, std::string lab_id, std::string src_int_id,
                                           std::string dst_int_id, std::optional<std::string> user_id) {
  // Each end is checked against the same lab_id, and both checks must pass before the link is
  // created. That keeps a link from joining interfaces of two labs. Checking just the source would
  // let the destination be an interface of another lab. The second check uses its own kind,
  // "interface_id2", to tell the two ends apart.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("interface_id", src_int_id));
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("interface_id2", dst_int_id));
  auto link = co_await core_controller->create_link(session, lab_id, src_int_id, dst_int_id);
  co_return core_controller->get_link_as_dict(*link);
}

// Checks the data in a fixed order and creates the node only when every check has passed: rights,
// map, definition, clashing names, label, pin. The data is a reference to the caller's Dict, which
// must outlive the await and is changed on the way: after the checks it has lost "node_definition"
// but still has "label".
Awaitable<Dict> Frontdesk::create_lab_node(Session& session, std::string lab_id, Dict& data,
                                           std::optional<std::string> user_id, bool populate_interfaces) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  if (!data.is_object()) throw oc::common::TypeError("Node data must be a dictionary");
  // The iterator is kept across the checks that follow, including an await. It stays valid because
  // nothing changes data until the erase further down; an insert or erase placed in between could
  // invalidate it.
  auto definition = data.find("node_definition");
  if (definition == data.end()) throw oc::common::KeyError("node_definition");
  if (!definition->is_string()) throw oc::common::TypeError("node_definition must be a text");
  // These name the creation's own arguments; taken from the data they would override them.
  for (const char* clash : {"lab_id", "node_type", "populate_interfaces"}) {
    // A clash is refused whatever its value, null included. For example, data with
    // "node_definition", "label" and "lab_id" fails with "create_node() got multiple values for
    // argument 'lab_id'", even if that id equals the lab being edited.
    if (data.contains(clash))
      throw oc::common::TypeError(std::string("create_node() got multiple values for argument '") + clash + "'");
  }
  auto label = data.find("label");
  // A missing label is a TypeError while a missing node_definition is a KeyError, so a caller that
  // maps error types to replies will see the two cases differently.
  if (label == data.end()) throw oc::common::TypeError("create_node() missing required argument: 'label'");
  if (!label->is_string()) throw oc::common::TypeError("label must be a text");
  if (data.contains("pinned_compute_id")) {
    // The same rule as in set_lab_node_data: the presence of the key calls for an administrator,
    // even when its value is null. The two places must be kept in step, or a pin refused on an
    // edit could be set at creation.
    const bool admin = co_await _user_role_manager()->is_admin(session, user_id);
    if (!admin) throw oc::system_admin::InvalidUserRole("User does not have the compute host right of the system");
  }
  // The text is copied out before the erase, because the iterator points at the very entry being
  // removed and may not be read afterwards.
  const std::string node_type = definition->get<std::string>();
  data.erase("node_definition");
  // The copy is taken after node_definition is gone, and label is then erased from the copy only.
  // What reaches create_node as fields therefore repeats neither argument. For {"node_definition":
  // "r", "label": "n1", "x": 10}, fields ends up as {"x": 10}.
  Dict fields = data;
  const std::string label_text = fields["label"].get<std::string>();
  fields.erase("label");
  auto node = core_controller->create_node(session, lab_id, node_type, label_text, std::move(fields),
                                           populate_interfaces);
  co_return core_controller->get_node_as_dict(*node, false);
}

// Makes sure the node has interfaces up to desired_slot, gives the data to the interface in that
// slot, and returns the list it got back. The refusals for slot and address come before any
// interface is made, because the rolled-back session would not take back events already sent. Keep
// new checks above the creation call.
Awaitable<Dict> Frontdesk::create_lab_interface_up_to_slot(Session& session, std::string lab_id, std::string node_id,
                                                           std::int64_t desired_slot,
                                                           std::optional<std::string> user_id, Dict data) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  auto node = lu::get_node(session, node_id);
  // A slot is a position among the definition's interfaces: one request must not be able to
  // create more interfaces than a node of the definition can have.
  const auto definition = nd_manager->get_definition(node->node_definition());
  // The count becomes a signed 64-bit number to match desired_slot. With four physical labels,
  // capacity is 4: slots 0 to 3 pass, while 4 and -1 are refused. A definition without physical
  // interfaces gives 0, and then every slot is refused.
  const auto capacity = static_cast<std::int64_t>(definition->physical_interface_labels().size());
  if (desired_slot < 0 || desired_slot >= capacity)
    throw oc::common::ValueError("slot: " + std::to_string(desired_slot) + " is not a slot of node definition " +
                                 definition->id() + " (slots 0 to " + std::to_string(capacity - 1) + ")");
  // The address is checked (definition, format, range) before anything is created, so a
  // refusal leaves no interface behind.
  Dict checked = data;
  // The validation gets the copy, and the in-use test below reads its address from that copy too.
  // The later set_interface_data call receives data exactly as the caller sent it.
  core_controller->_validate_set_interface_mac_address(*node, checked);
  // An address another interface holds would be refused only after the missing interfaces were
  // made and their events sent; the rolled-back session would not take those back.
  if (auto mac = checked.find("mac_address"); mac != checked.end() && mac->is_string() &&
                                               !mac->get_ref<const std::string&>().empty()) {
    const std::string& text = mac->get_ref<const std::string&>();
    const auto existing = node->physical_interfaces();
    // True when the interface already in this slot has the same address. The size test must come
    // first because it guards the index: with two interfaces and slot 2, 2 < 2 is false and
    // existing[2] is never read.
    const bool own = desired_slot < static_cast<std::int64_t>(existing.size()) &&
                     existing[static_cast<std::size_t>(desired_slot)]->mac_address() == text;
    // Without the exception for its own address, sending an interface the address it already has
    // would count as a conflict, and repeating a request that succeeded would fail.
    if (!own && core_controller->_unique_id.has_mac_address(text)) {
      const std::string& oui = core_controller->_unique_id.oui_prefix();
      // The error carries the expected prefix and, beside it, as many leading characters of the
      // given address, so the two can be compared. If the prefix has 8 characters, the first 8 of
      // the address are shown.
      throw oc::common::MACInvalid(text, "MAC address is in use", oui, text.substr(0, oui.size()));
    }
  }
  auto interfaces = core_controller->get_or_create_interface_up_to_slot(session, lab_id, node_id, desired_slot);
  // Guards the index on the next statement. Slot 3 needs at least four entries in the list; with
  // three, 3 <= 3 is true and the request fails instead of reading past the end.
  if (static_cast<std::int64_t>(interfaces.size()) <= desired_slot)
    throw oc::common::RuntimeError("Interface of slot " + std::to_string(desired_slot) + " was not created");
  // Only the interface in the requested slot receives the data. Others created to fill lower slots
  // do not get the address or any other field sent.
  core_controller->set_interface_data(*interfaces[static_cast<std::size_t>(desired_slot)], data);
  Dict out = Dict::array();
  // The reply is built after the data is applied, so the entry for the requested slot already
  // shows it. The whole list is returned, not just the new interfaces, and the requested one is at
  // index desired_slot.
  for (const auto& iface : interfaces) out.push_back(core_controller->get_interface_as_dict(*iface, false));
  co_return out;
}

Awaitable<Dict> Frontdesk::set_lab_interface_data(Session& session, std::string lab_id, std::string interface_id,
                                                  Dict data, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("interface_id", interface_id));
  auto iface = lu::get_interface(session, interface_id);
  core_controller->set_interface_data(*iface, data);
  // The reply is read from the same object that was just changed, so the caller sees the values as
  // they stand after the edit and not merely an echo of what was sent.
  co_return core_controller->get_interface_as_dict(*iface, false);
}

// ---- convergence, extraction, events, metadata, testbed

Awaitable<bool> Frontdesk::converged_lab_handler(Session& session, std::string lab_id,
                                                 std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  co_return core_controller->has_lab_converged(session, lab_id);
}

Awaitable<bool> Frontdesk::converged_node_handler(Session& session, std::string lab_id, std::string node_id,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("node_id", node_id));
  // Convergence of a node or link is asked by id alone, without the session. As with
  // get_lab_node_info, the element in the rights check is what confines the question to the given
  // lab.
  co_return core_controller->has_node_converged(node_id);
}

Awaitable<bool> Frontdesk::converged_link_handler(Session& session, std::string lab_id, std::string link_id,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS,
                                                      element_of("link_id", link_id));
  co_return core_controller->has_link_converged(link_id);
}

Awaitable<std::string> Frontdesk::extract_node_config(Session& session, std::string lab_id, std::string node_id,
                                                      std::optional<std::string> user_id) {
  // Extraction needs MODIFY even though the method returns text, so a user with nothing more than
  // ACCESS to the lab is refused here.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  co_return co_await core_controller->extract_node_config(session, lab_id, node_id);
}

Awaitable<Dict> Frontdesk::get_node_list(Session& session, std::optional<std::string> user_id,
                                         std::optional<bool> operational,
                                         std::optional<bool> exclude_configurations) {
  // This list spans the nodes of all labs, so no single lab's rights could cover it. The
  // DIAGNOSTICS system permission is the one gate, and the loop below does no filtering per lab or
  // per user.
  co_await _user_role_manager()->check_system_permissions(session, user_id,
                                                          oc::system_admin::SystemRoles::DIAGNOSTICS);
  Dict out = Dict::array();
  for (const auto& node : lu::get_all_nodes(session))
    out.push_back(core_controller->get_node_as_dict(*node, operational, exclude_configurations));
  co_return out;
}

Awaitable<Dict> Frontdesk::get_lab_events(Session& session, std::string lab_id, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  Dict out = Dict::array();
  // Events are fetched by lab id and the lab itself is never looked up. A lab without events gives
  // an empty array.
  for (const auto& event : core_controller->get_lab_events(lab_id)) out.push_back(event->as_dict());
  co_return out;
}

Awaitable<void> Frontdesk::lab_events_text(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                           TextSink sink) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  // A copy of the pointers: events stored or dropped while the reply is written do not move
  // under it.
  const auto events = core_controller->get_lab_events(lab_id);
  // The rights check and the fetch come before the first write, so a refusal surfaces as an error
  // with nothing sent. Once the bracket is out, a later exception would leave a partial JSON array
  // with the receiver.
  co_await sink("[");
  bool first = true;
  for (const auto& event : events) {
    // The comma goes in front of every piece but the first, so no trailing comma is left at the
    // end. Two events are sent as "[", "{...}", ",{...}", "]", and none as "[" and "]", which
    // still reads as a valid empty array.
    std::string piece = first ? "" : ",";
    first = false;
    // The -1 gives compact output and false leaves non-ASCII characters unescaped. The replace
    // handler matters most: by default dump throws on invalid UTF-8, which here would break off a
    // half-written reply, whereas replace puts a substitute character in its place.
    piece += event->as_dict().dump(-1, ' ', false, Dict::error_handler_t::replace);
    // One event is turned into text and sent before the next is touched, so the reply is never
    // held in memory as a whole. Awaiting the sink each time keeps the pieces in order and keeps
    // piece alive until it has been taken.
    co_await sink(piece);
  }
  co_await sink("]");
}

Awaitable<void> Frontdesk::save_lab_metadata(Session& session, std::string lab_id, std::optional<std::string> user_id,
                                             std::optional<std::string> notes, std::optional<std::string> title,
                                             std::optional<std::string> description) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  auto lab = lu::get_lab(session, lab_id);
  Dict changes = Dict::object();
  // Presence decides, not content. An empty text is a value and is passed on as the new notes,
  // while an absent one adds no key. With title "" and nothing else given, changes is {"title":
  // ""}. If all three are absent, update_lab is still called, with an empty map.
  if (notes) changes["notes"] = *notes;
  if (title) changes["title"] = *title;
  if (description) changes["description"] = *description;
  core_controller->update_lab(session, *lab, nullptr, changes);
}

Awaitable<std::string> Frontdesk::get_qatra_testbed(Session& session, std::string lab_id,
                                                    std::optional<std::string> user_id, std::string host, int port) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  // The host and port are passed through as given; no check of either is made here.
  co_return core_controller->get_qatra_testbed(session, lab_id, {std::move(host), port});
}

// ---- removal

Awaitable<void> Frontdesk::remove_lab_link(Session& session, std::string lab_id, std::string link_id,
                                           std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("link_id", link_id));
  // No test of the link's state is made before the removal. Whether it may go is left to the
  // controller, and its errors reach the caller unchanged, a missing compute host included.
  co_await core_controller->remove_link(session, link_id);
}

Awaitable<void> Frontdesk::remove_lab_interface(Session& session, std::string lab_id, std::string interface_id,
                                                std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("interface_id", interface_id));
  co_await core_controller->remove_interface(session, lab_id, interface_id);
}

Awaitable<void> Frontdesk::remove_lab_node(Session& session, std::string lab_id, std::string node_id,
                                           std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY,
                                                      element_of("node_id", node_id));
  // Removal takes MODIFY, not the SIMULATE right that wiping takes. It is also not wrapped as
  // wipe_node is, so a missing compute host would surface as an error and not as NOT_ALLOCATED.
  co_await core_controller->remove_node(session, node_id);
}

}  // namespace frontdesk
