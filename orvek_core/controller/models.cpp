#include "orvek_core/controller/models.h"

namespace orvek_core::controller {
namespace {
template <class T>
Dict opt(const std::optional<T>& v) {
  return v ? Dict(*v) : Dict(nullptr);
}
}  // namespace

Dict lab_topology_dict(const models::Lab& lab) {
  Dict d = Dict::object();
  d["id"] = lab.id();
  d["title"] = lab.title();
  d["description"] = opt(lab.description());
  d["notes"] = opt(lab.notes());
  d["owner"] = lab.owner() ? Dict(lab.owner()->id()) : Dict(nullptr);
  d["created"] = lab.created();
  d["modified"] = lab.modified();
  return d;
}

Dict configuration_files(const models::Node& node) {
  Dict list = Dict::array();
  for (const auto& c : node.configs()) {
    Dict f = Dict::object();
    f["name"] = c->name();
    f["content"] = opt(c->content());
    list.push_back(std::move(f));
  }
  return list;
}

Dict node_row_dict(const models::Node& node, bool exclude_configurations) {
  Dict d = Dict::object();
  d["id"] = node.id();
  d["lab_id"] = node.lab_id();
  d["label"] = node.label();
  d["x"] = node.x();
  d["y"] = node.y();
  d["node_definition"] = node.node_definition();
  d["image_definition"] = opt(node.image_definition());
  d["tags"] = node.tags();
  if (!exclude_configurations) d["configuration"] = configuration_files(node);
  d["parameters"] = node.parameters();
  d["cpus"] = opt(node.cpus());
  d["cpu_limit"] = opt(node.cpu_limit());
  d["ram"] = opt(node.ram());
  d["boot_disk_size"] = opt(node.boot_disk_size());
  d["data_volume"] = opt(node.data_volume());
  d["hide_links"] = node.hide_links();
  d["pinned_compute_id"] = opt(node.pinned_compute_id());
  return d;
}

Dict interface_row_dict(const models::Interface& interface) {
  Dict d = Dict::object();
  d["id"] = interface.id();
  d["lab_id"] = interface.lab_id();
  d["node"] = interface.node_id();
  d["label"] = interface.label();
  d["slot"] = opt(interface.slot());
  d["type"] = interface.type();
  d["mac_address"] = opt(interface.mac_address());
  d["is_connected"] = interface.is_connected();
  return d;
}

Dict link_row_dict(const models::Link& link) {
  Dict d = Dict::object();
  d["id"] = link.id();
  d["lab_id"] = link.lab_id();
  d["interface_a"] = link.interface_a_id();
  d["interface_b"] = link.interface_b_id();
  d["node_a"] = link.node_a() ? Dict(link.node_a()->id()) : Dict(nullptr);
  d["node_b"] = link.node_b() ? Dict(link.node_b()->id()) : Dict(nullptr);
  d["label"] = opt(link.label());
  d["link_capture_key"] = opt(link.link_capture_key());
  return d;
}

Dict smart_annotation_dict(const models::SmartAnnotation& a) {
  Dict d = Dict::object();
  d["id"] = a.id();
  d["lab_id"] = a.lab_id();
  d["tag"] = a.tag();
  d["label"] = opt(a.label());
  d["is_on"] = a.is_on();
  d["padding"] = opt(a.padding());
  d["group_distance"] = opt(a.group_distance());
  d["thickness"] = opt(a.thickness());
  d["tag_offset_x"] = opt(a.tag_offset_x());
  d["tag_offset_y"] = opt(a.tag_offset_y());
  d["tag_size"] = opt(a.tag_size());
  d["z_index"] = a.z_index();
  d["fill_color"] = opt(a.fill_color());
  d["border_color"] = opt(a.border_color());
  d["border_style"] = opt(a.border_style());
  return d;
}

Dict compute_host_dict(const models::ComputeHost& host) {
  Dict d = Dict::object();
  d["id"] = host.id();
  d["hostname"] = host.hostname();
  d["server_address"] = host.server_address();
  d["is_connector"] = host.is_connector();
  d["is_simulator"] = host.is_simulator();
  d["admission_state"] = std::string(models::to_text(host.admission_state()));
  return d;
}

}  // namespace orvek_core::controller
