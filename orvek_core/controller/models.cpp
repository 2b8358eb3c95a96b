/*
 * Builds the dictionaries that describe labs, nodes, interfaces, links, annotations, deployments,
 * hosts and diagnostics, mostly writing an absent optional as an explicit null. Node rows,
 * interface topology and node deployments go through two steps: a copy function reads the model
 * row into a plain struct, and a dict function turns that struct into the result without touching
 * the row again. Overloads that take the row chain both steps. The diagnostics methods nest, each
 * outer asdict collecting those of its parts, and the event list replaces configuration texts by
 * their anonymised copies on the way out.
 */
#include "orvek_core/controller/models.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "orvek_core/common/timeutil.h"
#include "orvek_core/event_stream/event_tracking.h"

namespace orvek_core::controller {
namespace {
// Keeps the key in the result when there is no value: an empty optional becomes null, while a held
// 0, false or empty string goes through as itself.
template <class T>
Dict row_opt(const std::optional<T>& v) {
  return v ? Dict(*v) : Dict(nullptr);
}

// The resource limits a node and its placement both carry.
template <class Row, class Copy>
void copy_limits(const Row& row, Copy& copy) {
  // Works for any row with these four accessors and any copy with the matching fields; here that
  // is a node with NodeRowCopy and a deployment with NodeDeploymentCopy. A limit added here has to
  // exist on both pairs.
  copy.cpus = row.cpus();
  copy.cpu_limit = row.cpu_limit();
  copy.ram = row.ram();
  copy.boot_disk_size = row.boot_disk_size();
}
}  // namespace

std::string lab_time_text(double epoch_seconds) {
  const auto micros = static_cast<std::int64_t>(std::floor(epoch_seconds * 1e6));
  return common::datetime_to_str(common::TimePoint(std::chrono::microseconds(micros)));
}

Dict lab_topology_dict(const models::Lab& lab) {
  Dict d = Dict::object();
  d["title"] = lab.title();
  d["description"] = row_opt(lab.description());
  d["notes"] = row_opt(lab.notes());
  // A lab without an owner gets the null UUID as text, so this key holds a string in either case,
  // unlike description and notes.
  d["owner"] = lab.owner() ? lab.owner()->id() : std::string(models::NULL_UUID);
  d["created"] = lab_time_text(lab.created());
  d["modified"] = lab_time_text(lab.modified());
  return d;
}

Dict lab_groups(const models::Lab& lab) {
  Dict list = Dict::array();
  for (const auto& assoc : lab.groups_assoc()) {
    // An association without its group has no id to show and is skipped, so the list can be
    // shorter than groups_assoc().
    if (assoc->group() == nullptr) continue;
    list.push_back(Dict{{"id", assoc->group()->id()},
                        {"permission", assoc->write() ? "read_write" : "read_only"}});
  }
  return list;
}

Dict configuration_files(const models::Node& node) {
  Dict list = Dict::array();
  for (const auto& c : node.configs()) {
    Dict f = Dict::object();
    f["name"] = c->name();
    // A file without content shows null, which stays distinct from a file whose content is an
    // empty text.
    f["content"] = row_opt(c->content());
    list.push_back(std::move(f));
  }
  return list;
}

// The extra flag picks between two shapes: without it the copy carries lab_id, with it
// pinned_compute_id instead. The flag is stored in the copy so that node_row_dict later makes the
// same choice.
NodeRowCopy copy_node_row(const models::Node& node, bool exclude_configurations, bool extra) {
  NodeRowCopy r;
  r.extra = extra;
  r.id = node.id();
  if (!extra) r.lab_id = node.lab_id();
  r.label = node.label();
  r.x = node.x();
  r.y = node.y();
  r.node_definition = node.node_definition();
  r.image_definition = node.image_definition();
  r.tags = node.tags();
  if (!exclude_configurations) {
    // Set before the loop so that a node with no configurations yields an empty list. When
    // configurations are excluded the optional stays unset, and node_row_dict then leaves the key
    // out altogether.
    r.configuration.emplace();
    r.configuration->reserve(node.configs().size());
    for (const auto& c : node.configs()) r.configuration->push_back({c->name(), c->content()});
  }
  r.parameters = node.parameters();
  copy_limits(node, r);
  r.data_volume = node.data_volume();
  r.hide_links = node.hide_links();
  if (extra) r.pinned_compute_id = node.pinned_compute_id();
  return r;
}

// Takes the copy by value and moves its texts, tags, parameters and file contents into the result.
// Pass a temporary or a moved copy to avoid duplicating large configurations.
Dict node_row_dict(NodeRowCopy r) {
  Dict d = Dict::object();
  d["id"] = std::move(r.id);
  if (!r.extra) d["lab_id"] = std::move(r.lab_id);
  d["label"] = std::move(r.label);
  d["x"] = r.x;
  d["y"] = r.y;
  d["node_definition"] = std::move(r.node_definition);
  d["image_definition"] = row_opt(r.image_definition);
  d["tags"] = std::move(r.tags);
  if (r.configuration) {
    Dict list = Dict::array();
    for (auto& c : *r.configuration) {
      Dict f = Dict::object();
      f["name"] = std::move(c.name);
      // Spelled out instead of using row_opt, which takes a const reference and would copy the
      // whole text rather than move it.
      f["content"] = c.content ? Dict(std::move(*c.content)) : Dict(nullptr);
      list.push_back(std::move(f));
    }
    d["configuration"] = std::move(list);
  }
  d["parameters"] = std::move(r.parameters);
  d["cpus"] = row_opt(r.cpus);
  d["cpu_limit"] = row_opt(r.cpu_limit);
  d["ram"] = row_opt(r.ram);
  d["boot_disk_size"] = row_opt(r.boot_disk_size);
  d["data_volume"] = row_opt(r.data_volume);
  d["hide_links"] = r.hide_links;
  // A pinned host is part of what the user set up; the download keeps it.
  if (r.extra) d["pinned_compute_id"] = row_opt(r.pinned_compute_id);
  return d;
}

Dict node_row_dict(const models::Node& node, bool exclude_configurations, bool extra) {
  return node_row_dict(copy_node_row(node, exclude_configurations, extra));
}

// The full row form. It adds the lab id, the node id (under the key "node") and the connection
// state, which the topology form below leaves out.
Dict interface_row_dict(const models::Interface& interface) {
  Dict d = Dict::object();
  d["id"] = interface.id();
  d["lab_id"] = interface.lab_id();
  d["node"] = interface.node_id();
  d["label"] = interface.label();
  d["slot"] = row_opt(interface.slot());
  d["type"] = interface.type();
  d["mac_address"] = row_opt(interface.mac_address());
  d["is_connected"] = interface.is_connected();
  return d;
}

InterfaceTopologyCopy copy_interface_topology(const models::Interface& interface) {
  // Values are given by position, so this order must follow that of InterfaceTopologyCopy; label
  // and type are easy to swap unnoticed.
  return {interface.id(), interface.label(), interface.type(), interface.slot(), interface.mac_address()};
}

Dict interface_topology_dict(InterfaceTopologyCopy c) {
  Dict d = Dict::object();
  d["id"] = std::move(c.id);
  d["label"] = std::move(c.label);
  d["slot"] = row_opt(c.slot);
  d["type"] = std::move(c.type);
  d["mac_address"] = row_opt(c.mac_address);
  return d;
}

Dict interface_topology_dict(const models::Interface& interface) {
  return interface_topology_dict(copy_interface_topology(interface));
}

// The interface ids come from the link itself, while the node ids go through the node objects, so
// a link with no node at an end shows null for that node and still names its interface.
Dict link_row_dict(const models::Link& link) {
  Dict d = Dict::object();
  d["id"] = link.id();
  d["lab_id"] = link.lab_id();
  d["interface_a"] = link.interface_a_id();
  d["interface_b"] = link.interface_b_id();
  d["node_a"] = link.node_a() ? Dict(link.node_a()->id()) : Dict(nullptr);
  d["node_b"] = link.node_b() ? Dict(link.node_b()->id()) : Dict(nullptr);
  d["label"] = row_opt(link.label());
  d["link_capture_key"] = row_opt(link.link_capture_key());
  d["conditioning"] = link.get_conditioning();
  return d;
}

Dict link_topology_dict(const models::Link& link) {
  Dict d = Dict::object();
  d["id"] = link.id();
  d["node_a"] = link.node_a() ? Dict(link.node_a()->id()) : Dict(nullptr);
  d["node_b"] = link.node_b() ? Dict(link.node_b()->id()) : Dict(nullptr);
  d["interface_a"] = link.interface_a_id();
  d["interface_b"] = link.interface_b_id();
  d["conditioning"] = link.get_conditioning();
  // Here an absent label drops the key, whereas link_row_dict writes it as null.
  if (link.label()) d["label"] = *link.label();
  return d;
}

// Every annotation shows its type's keys only: a text has no end point, a line no text.
Dict annotation_dict(const models::Annotation& a) {
  Dict d = Dict::object();
  d["id"] = a.id();
  d["type"] = a.type();
  d["border_color"] = row_opt(a.border_color());
  d["border_style"] = row_opt(a.border_style());
  d["color"] = row_opt(a.color());
  d["thickness"] = row_opt(a.thickness());
  d["x1"] = a.x1();
  d["y1"] = a.y1();
  d["z_index"] = a.z_index();
  // Text is the one type without x2 and y2. A type other than text and line gets x2, y2 and
  // rotation, and a rectangle also gets border_radius; an unrecognised type therefore takes the
  // general shape instead of failing.
  const std::string& type = a.type();
  if (type == "text") {
    d["rotation"] = row_opt(a.rotation());
    d["text_bold"] = a.text_bold();
    d["text_content"] = row_opt(a.text_content());
    d["text_font"] = row_opt(a.text_font());
    d["text_italic"] = a.text_italic();
    d["text_size"] = row_opt(a.text_size());
    d["text_unit"] = row_opt(a.text_unit());
  } else {
    d["x2"] = row_opt(a.x2());
    d["y2"] = row_opt(a.y2());
    if (type == "line") {
      d["line_start"] = row_opt(a.line_start());
      d["line_end"] = row_opt(a.line_end());
    } else {
      d["rotation"] = row_opt(a.rotation());
      if (type == "rectangle") d["border_radius"] = row_opt(a.border_radius());
    }
  }
  return d;
}

// The set of keys is the same for every smart annotation; styling that was not set shows as null
// rather than being left out.
Dict smart_annotation_dict(const models::SmartAnnotation& a) {
  Dict d = Dict::object();
  d["id"] = a.id();
  d["tag"] = a.tag();
  d["label"] = row_opt(a.label());
  d["is_on"] = a.is_on();
  d["padding"] = row_opt(a.padding());
  d["group_distance"] = row_opt(a.group_distance());
  d["thickness"] = row_opt(a.thickness());
  d["tag_offset_x"] = row_opt(a.tag_offset_x());
  d["tag_offset_y"] = row_opt(a.tag_offset_y());
  d["tag_size"] = row_opt(a.tag_size());
  d["z_index"] = a.z_index();
  d["fill_color"] = row_opt(a.fill_color());
  d["border_color"] = row_opt(a.border_color());
  d["border_style"] = row_opt(a.border_style());
  return d;
}

// Reads everything needed from the deployment and its related host, pool and serial devices into
// plain values. A missing host or pool leaves its id unset, which node_deployment_dict writes as
// null.
NodeDeploymentCopy copy_node_deployment(const models::NodeDeployment& dep) {
  NodeDeploymentCopy c;
  if (dep.compute()) c.compute_id = dep.compute()->id();
  if (dep.resource_pool()) c.resource_pool = dep.resource_pool()->id();
  c.is_simulated = dep.is_simulated();
  copy_limits(dep, c);
  c.jev_app_id = dep.jev_app_id();
  c.vnc_key = dep.vnc_key();
  c.serial_consoles.reserve(dep.serial_devices().size());
  for (const auto& s : dep.serial_devices()) c.serial_consoles.push_back({s->console_key(), s->device_number()});
  return c;
}

// Both host and pool appear by id, although the pool's key is just "resource_pool". Consoles keep
// the order of the copy, and a deployment without any yields an empty list.
Dict node_deployment_dict(NodeDeploymentCopy c) {
  Dict d = Dict::object();
  d["compute_id"] = row_opt(c.compute_id);
  d["resource_pool"] = row_opt(c.resource_pool);
  d["is_simulated"] = c.is_simulated;
  d["cpus"] = row_opt(c.cpus);
  d["cpu_limit"] = row_opt(c.cpu_limit);
  d["ram"] = row_opt(c.ram);
  d["boot_disk_size"] = row_opt(c.boot_disk_size);
  d["jev_app_id"] = row_opt(c.jev_app_id);
  d["vnc_key"] = row_opt(c.vnc_key);
  Dict consoles = Dict::array();
  for (const auto& s : c.serial_consoles)
    consoles.push_back(Dict{{"console_key", row_opt(s.console_key)}, {"device_number", s.device_number}});
  d["serial_consoles"] = std::move(consoles);
  return d;
}

Dict node_deployment_dict(const models::NodeDeployment& dep) { return node_deployment_dict(copy_node_deployment(dep)); }

Dict network_device_dict(const models::NetworkDevice& dev) {
  Dict d = Dict::object();
  d["device_name"] = dev.device_name();
  d["device_number"] = dev.device_number();
  d["mac_address"] = row_opt(dev.mac_address());
  d["src_udp_port"] = row_opt(dev.src_udp_port());
  d["dst_udp_port"] = row_opt(dev.dst_udp_port());
  return d;
}

// Without a list of allowed devices every mapping is allowed, even one with no device. With a
// list, the mapping's device must be in it: given {"br0", "br1"}, a mapping to "br1" is allowed,
// while one to "br2" or without a device is not. An empty list therefore allows nothing.
Dict connector_mapping_dict(const models::ExternalConnectorMapping& mapping,
                            const std::optional<std::vector<std::string>>& allowed) {
  Dict d = Dict::object();
  const std::optional<std::string> device = mapping.device_name();
  d["key"] = mapping.key();
  d["device_name"] = row_opt(device);
  d["label"] = mapping.connector() ? row_opt(mapping.connector()->label()) : Dict(nullptr);
  d["allowed"] = !allowed.has_value() ||
                 (device && std::find(allowed->begin(), allowed->end(), *device) != allowed->end());
  return d;
}

Dict compute_host_dict(const models::ComputeHost& host) {
  Dict d = Dict::object();
  d["id"] = host.id();
  d["hostname"] = host.hostname();
  d["server_address"] = host.server_address();
  d["is_connector"] = host.is_connector();
  d["is_simulator"] = host.is_simulator();
  // Written as text, so a reader of the dictionary does not depend on the numbering of the enum.
  d["admission_state"] = std::string(models::to_text(host.admission_state()));
  return d;
}

Dict NodeDiagnostics::asdict() const {
  return Dict{{"label", label}, {"state", state}, {"state_times", state_times}};
}

Dict LinkDiagnostics::asdict() const {
  return Dict{{"interface_a", interface_a}, {"interface_b", interface_b}, {"state", state}};
}

// An interface without a slot shows null, so it cannot be mistaken for slot 0.
Dict InterfaceDiagnostics::asdict() const {
  return Dict{{"label", label}, {"slot", row_opt(slot)}, {"state", state}, {"node", node}};
}

// Node, link and interface parts build their own dictionaries; created and allocated are passed on
// as they are.
Dict LabDiagnostics::asdict() const {
  Dict d = Dict::object();
  d["created"] = created;
  d["allocated"] = allocated;
  d["nodes"] = nodes.asdict();
  d["links"] = links.asdict();
  d["interfaces"] = interfaces.asdict();
  return d;
}

Dict ComputeInfo::asdict() const {
  Dict d = Dict::object();
  d["hostname"] = hostname;
  d["is_controller"] = is_controller;
  d["stats"] = stats.as_dict();
  return d;
}

Dict ComputeStats::asdict() const {
  Dict d = Dict::object();
  d["computes"] = computes.asdict();
  d["all"] = all.as_dict();
  // The disk key is present even without disk figures, in which case it holds a default Dict.
  d["controller"] = Dict{{"disk", controller_disk_stats ? controller_disk_stats->asdict() : Dict()}};
  return d;
}

Dict LabEventList::asdict() const {
  Dict list = Dict::array();
  for (const auto& event : events) {
    // Keeps only lab tracked events. The cast gives null for any other event type, and for a null
    // pointer, so the list can be shorter than events.
    const auto* tracked = dynamic_cast<const event_stream::LabTrackedEvent*>(event.get());
    if (tracked == nullptr) continue;
    Dict d = tracked->as_dict();
    // An event that carries configuration texts holds anonymised copies of them; the copies
    // take their place, so no configuration content leaves through the diagnostics. The rest
    // of what changed stays as it is.
    const auto anonymise = [&d](const char* key, const std::optional<Dict>& copy) {
      // The order of these tests matters: contains has to come before d[key], so that a key the
      // event lacks is not touched through operator[]. Values that are not objects, or that hold
      // no configuration, stay unchanged.
      if (!copy || !d.contains(key) || !d[key].is_object() || !d[key].contains("configuration")) return;
      // A copy without a configuration leads to the key being erased, so the original text is not
      // left standing. Otherwise only this one key is replaced and its siblings remain.
      if (copy->is_object() && copy->contains("configuration"))
        d[key]["configuration"] = (*copy)["configuration"];
      else
        d[key].erase("configuration");
    };
    // Both sides of a change are handled separately, since the earlier state can carry
    // configuration texts just as the new one can.
    anonymise("data", tracked->data_anonymized());
    anonymise("previous", tracked->previous_anonymized());
    list.push_back(std::move(d));
  }
  return list;
}

Dict ControllerDiagnostics::asdict() const {
  // Keeps three answers apart: true, false, and a default Dict when presence was not determined.
  // Reading the optional as a plain bool would report the last as absent.
  const auto flag = [](const std::optional<bool>& v) { return v ? Dict(*v) : Dict(); };
  Dict d = Dict::object();
  d["computes"] = computes.asdict();
  d["labs"] = labs.asdict();
  d["lab_events"] = events.asdict();
  d["node_launch_queue"] = node_launch_queue;
  d["services"] = Dict{{"dispatcher", flag(dispatcher_present)},
                       {"socktty", flag(socktty_binary_present)}};
  return d;
}

}  // namespace orvek_core::controller
