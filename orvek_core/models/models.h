#pragma once
// The row types of the controller database.
//
// Fields are typed and reached only through their getter and setter; a foreign key is a pointer
// to the parent row with a setter that keeps the parent's ordered list of children in step
// (`node->set_lab(lab)` appends the node to `lab->nodes()`). Ids are UUID texts made when a row is
// built with make<T>(). Rows are declared parents first, so every foreign key points backwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/models/row.h"
#include "orvek_core/models/row_list.h"

namespace orvek_core::models {

namespace detail {
struct Schema;
}

#define ORVEK_ROW(Self)                                                      \
 public:                                                                     \
  explicit Self(Key) {}                                                      \
  ~Self() override;                                                          \
  const TableDesc& table() const noexcept override { return static_table(); } \
  static const TableDesc& static_table();                                    \
                                                                             \
 private:                                                                    \
  friend struct ::orvek_core::models::detail::Schema;                        \
  using Self_ = Self;                                                        \
                                                                             \
 public:

#define ORVEK_COL(Type, name, ...)                                              \
 public:                                                                        \
  const Type& name() const noexcept { return name##_; }                         \
  void set_##name(Type value) {                                                 \
    static const int column = static_table().index(#name);                      \
    change_field_(column, &Self_::name##_, std::move(value));                   \
  }                                                                             \
                                                                                \
 private:                                                                       \
  Type name##_ = Type(__VA_ARGS__);                                             \
                                                                                \
 public:

#define ORVEK_REF(Target, name)                                                           \
 public:                                                                                  \
  Target* name() const noexcept { return name##_; }                                       \
  void set_##name(Target* target) {                                                       \
    static const int column = static_table().index(#name "_id");                          \
    set_ref_(column, target);                                                             \
  }                                                                                       \
  void set_##name(const std::shared_ptr<Target>& target) { set_##name(target.get()); }    \
  const std::string& name##_id() const noexcept { return name##_ ? name##_->id() : empty_id(); } \
                                                                                          \
 private:                                                                                 \
  Target* name##_ = nullptr;                                                              \
                                                                                          \
 public:

#define ORVEK_LIST(Child, name)                                                             \
 public:                                                                                    \
  const RowList<Child>& name() const noexcept { return name##_; }                           \
                                                                                            \
 private:                                                                                   \
  RowList<Child> name##_;                                                                   \
                                                                                            \
 public:

class ResourcePool;
class BuiltinUser;
class Group;
class GroupMember;
class ComputeHost;
class ExternalConnector;
class ExternalConnectorMapping;
class Notice;
class Lab;
class LabGroupAssociation;
class Node;
class NodeConfiguration;
class Interface;
class Link;
class Annotation;
class SmartAnnotation;
class NodeDeployment;
class SerialDevice;
class NetworkDevice;
class UserToken;
class UserKey;
class SystemSetting;

// The id of the user that owns labs created without an owner.
inline constexpr std::string_view NULL_UUID = "00000000-0000-0000-0000-000000000000";
// Joins a node's tags in `str_tags`.
inline constexpr std::string_view SEPARATOR = ",";

// ---- administration ---------------------------------------------------------------------------

class ResourcePool final : public RowBase {
  ORVEK_ROW(ResourcePool)
  ORVEK_COL(std::string, label)
  ORVEK_COL(std::optional<std::string>, description)
  ORVEK_COL(bool, is_template)
  ORVEK_REF(ResourcePool, template_pool)
  ORVEK_COL(std::optional<std::int64_t>, licenses)
  ORVEK_COL(std::optional<std::int64_t>, allowed_cpus)
  ORVEK_COL(std::optional<std::int64_t>, allowed_ram)
  ORVEK_COL(std::optional<std::int64_t>, allowed_disk_space)
  // Absent: every bridge is allowed.
  ORVEK_COL(std::optional<std::vector<std::string>>, bridges)
  ORVEK_LIST(ResourcePool, templated_pools)
  ORVEK_LIST(BuiltinUser, users)
  ORVEK_LIST(NodeDeployment, deployments)

 public:
  // The bridges the pool allows, or absent when it allows all.
  const std::optional<std::vector<std::string>>& allowed_bridges() const noexcept { return bridges_; }
  bool allows_bridge(std::string_view device_name) const;
};

class BuiltinUser final : public RowBase {
  ORVEK_ROW(BuiltinUser)
  ORVEK_COL(std::string, username)
  ORVEK_COL(std::optional<std::string>, fullname)
  ORVEK_COL(std::optional<std::string>, email)
  ORVEK_COL(std::optional<std::string>, description)
  ORVEK_COL(bool, admin)
  // Only ever a salted hash made by the user management; never the password itself.
  ORVEK_COL(std::optional<std::string>, password_hash)
  ORVEK_COL(bool, opt_in)
  ORVEK_REF(ResourcePool, resource_pool)
  ORVEK_LIST(Lab, labs)
  ORVEK_LIST(GroupMember, memberships)
  ORVEK_LIST(UserToken, tokens)
  ORVEK_LIST(UserKey, keys)

 public:
  std::vector<Group*> groups() const;
};

class Group final : public RowBase {
  ORVEK_ROW(Group)
  ORVEK_COL(std::string, name)
  ORVEK_COL(std::optional<std::string>, description)
  ORVEK_LIST(GroupMember, memberships)
  ORVEK_LIST(LabGroupAssociation, lab_associations)

 public:
  std::vector<BuiltinUser*> members() const;
  // {"id", "name", "description", "members": [user id...], "labs": [{"id": lab id, "permission":
  // "read_only" | "read_write"}...]}, members and labs in their rows' order.
  Json as_dict() const;
};

// One user's membership of one group.
class GroupMember final : public RowBase {
  ORVEK_ROW(GroupMember)
  ORVEK_REF(Group, group)
  ORVEK_REF(BuiltinUser, user)
};

// Admission state of a compute host.
enum class ComputeState : std::uint8_t { REGISTERED, READY, UNREGISTERED };
std::string_view to_text(ComputeState s) noexcept;  // the member's name
// The member with that value (the name); std::nullopt when there is none.
std::optional<ComputeState> compute_state_from_text(std::string_view text) noexcept;
// False for the states in which the host's accessor must not stay connected.
bool can_connect(ComputeState s) noexcept;

class ComputeHost final : public RowBase {
  ORVEK_ROW(ComputeHost)
  ORVEK_COL(std::string, hostname)
  ORVEK_COL(std::string, server_address)
  ORVEK_COL(bool, is_connector)
  ORVEK_COL(bool, is_simulator)
  ORVEK_COL(ComputeState, admission_state, ComputeState::REGISTERED)
  ORVEK_LIST(NodeDeployment, deployments)
};

class ExternalConnector final : public RowBase {
  ORVEK_ROW(ExternalConnector)
  ORVEK_COL(std::string, device_name)
  ORVEK_COL(std::optional<std::string>, label)
  ORVEK_COL(std::vector<std::string>, tags)
  ORVEK_LIST(ExternalConnectorMapping, mappings)
};

// A system notice.
class Notice final : public RowBase {
  ORVEK_ROW(Notice)
  ORVEK_COL(std::string, level)
  ORVEK_COL(std::string, label)
  ORVEK_COL(std::string, content)
  ORVEK_COL(bool, enabled)
  // User id -> acknowledged flag.
  ORVEK_COL(Json, acknowledged, Json::object())
  ORVEK_COL(double, created)
};

// ---- labs ---------------------------------------------------------------------------------------

class Lab final : public RowBase {
  ORVEK_ROW(Lab)
  ORVEK_COL(std::string, title)
  ORVEK_COL(std::optional<std::string>, description)
  ORVEK_COL(std::optional<std::string>, notes)
  ORVEK_COL(double, created)
  ORVEK_COL(double, modified)
  ORVEK_REF(BuiltinUser, owner)
  ORVEK_LIST(LabGroupAssociation, groups_assoc)
  ORVEK_LIST(Node, nodes)
  ORVEK_LIST(Interface, interfaces)
  ORVEK_LIST(Link, links)
  ORVEK_LIST(Annotation, annotations)
  ORVEK_LIST(SmartAnnotation, smart_annotations)
  ORVEK_LIST(ExternalConnectorMapping, connector_mappings)
};

class LabGroupAssociation final : public RowBase {
  ORVEK_ROW(LabGroupAssociation)
  ORVEK_REF(Lab, lab)
  ORVEK_REF(Group, group)
  ORVEK_COL(bool, write)
};

class Node final : public RowBase {
  ORVEK_ROW(Node)
  ORVEK_REF(Lab, lab)
  ORVEK_COL(std::string, label)
  ORVEK_COL(std::int64_t, x)
  ORVEK_COL(std::int64_t, y)
  ORVEK_COL(std::string, node_definition)
  ORVEK_COL(std::optional<std::string>, image_definition)
  ORVEK_COL(std::string, str_tags)
  // An external connector's mapping key.
  ORVEK_COL(std::optional<std::string>, configuration)
  ORVEK_COL(Json, parameters, Json::object())
  ORVEK_COL(std::optional<std::string>, pinned_compute_id)
  ORVEK_COL(std::optional<std::string>, libvirt_uuid)
  ORVEK_COL(std::optional<std::int64_t>, cpus)
  ORVEK_COL(std::optional<std::int64_t>, cpu_limit)
  ORVEK_COL(std::optional<std::int64_t>, ram)
  ORVEK_COL(std::optional<std::int64_t>, boot_disk_size)
  ORVEK_COL(std::optional<std::int64_t>, data_volume)
  ORVEK_COL(bool, hide_links)
  ORVEK_LIST(NodeConfiguration, configs)
  ORVEK_LIST(Interface, interfaces)
  ORVEK_LIST(NodeDeployment, deployments)

 public:
  // The node's placement, or null while it is not defined on a compute host.
  NodeDeployment* deployment() const noexcept { return deployments_.empty() ? nullptr : deployments_.front().get(); }
  // Replaces the placement; the former one is deleted as an orphan.
  void set_deployment(const std::shared_ptr<NodeDeployment>& deployment);
  // The deployment's compute host id, or null when undeployed.
  std::optional<std::string> compute_id() const;

  // Tags kept in `str_tags`, joined by SEPARATOR.
  std::vector<std::string> tags() const;
  void set_tags(const std::vector<std::string>& tags);
  // Removes one exact tag; false when the node does not carry it.
  bool remove_tag(std::string_view tag);

  // Interfaces of type "physical", in slot order.
  std::vector<std::shared_ptr<Interface>> physical_interfaces() const;
  // Links of the node's interfaces, each once, in interface order.
  std::vector<Link*> links() const;
  // The main configuration file, or null.
  NodeConfiguration* configuration_file() const noexcept { return configs_.empty() ? nullptr : configs_.front().get(); }

  bool is_external_connector() const noexcept { return node_definition_ == "external_connector"; }
  bool is_unmanaged_switch() const noexcept { return node_definition_ == "unmanaged_switch"; }
};

// One configuration file of a node.
class NodeConfiguration final : public RowBase {
  ORVEK_ROW(NodeConfiguration)
  ORVEK_REF(Node, node)
  ORVEK_COL(std::string, name)
  ORVEK_COL(std::optional<std::string>, content)
  ORVEK_COL(bool, altered)
};

class Interface final : public RowBase {
  ORVEK_ROW(Interface)
  ORVEK_REF(Lab, lab)
  ORVEK_REF(Node, node)
  ORVEK_COL(std::string, label)
  ORVEK_COL(std::optional<std::int64_t>, slot)
  ORVEK_COL(std::string, type, "physical")
  ORVEK_COL(std::optional<std::string>, mac_address)
  ORVEK_LIST(Link, links_a)
  ORVEK_LIST(Link, links_b)
  ORVEK_LIST(NetworkDevice, network_devices)

 public:
  // The link that uses the interface, or null.
  Link* link() const noexcept;
  bool is_connected() const noexcept { return link() != nullptr; }
  bool is_physical() const noexcept { return type_ == "physical"; }
  // The deployed network device of the interface, or null.
  NetworkDevice* deployment() const noexcept {
    return network_devices_.empty() ? nullptr : network_devices_.front().get();
  }
};

class Link final : public RowBase {
  ORVEK_ROW(Link)
  ORVEK_REF(Lab, lab)
  ORVEK_REF(Interface, interface_a)
  ORVEK_REF(Interface, interface_b)
  ORVEK_COL(std::optional<std::string>, label)
  ORVEK_COL(std::optional<std::string>, link_capture_key)
  // The stored link conditioning; null when none is stored.
  ORVEK_COL(Json, conditioning)

 public:
  Node* node_a() const noexcept;
  Node* node_b() const noexcept;
  // A new dictionary with the stored conditioning, empty when none is stored.
  Json get_conditioning() const;
};

class Annotation final : public RowBase {
  ORVEK_ROW(Annotation)
  ORVEK_REF(Lab, lab)
  ORVEK_COL(std::string, type)  // "text", "rectangle", "ellipse" or "line"
  ORVEK_COL(double, x1)
  ORVEK_COL(double, y1)
  ORVEK_COL(std::optional<double>, x2)
  ORVEK_COL(std::optional<double>, y2)
  ORVEK_COL(std::optional<double>, rotation)
  ORVEK_COL(std::int64_t, z_index)
  ORVEK_COL(std::optional<std::int64_t>, thickness)
  ORVEK_COL(std::optional<std::int64_t>, border_radius)
  ORVEK_COL(std::optional<std::string>, color)
  ORVEK_COL(std::optional<std::string>, border_color)
  ORVEK_COL(std::optional<std::string>, border_style)
  ORVEK_COL(std::optional<std::string>, text_content)
  ORVEK_COL(std::optional<std::string>, text_font)
  ORVEK_COL(std::optional<std::int64_t>, text_size)
  ORVEK_COL(std::optional<std::string>, text_unit)
  ORVEK_COL(bool, text_bold)
  ORVEK_COL(bool, text_italic)
  ORVEK_COL(std::optional<std::string>, line_start)
  ORVEK_COL(std::optional<std::string>, line_end)
};

class SmartAnnotation final : public RowBase {
  ORVEK_ROW(SmartAnnotation)
  ORVEK_REF(Lab, lab)
  ORVEK_COL(std::string, tag)
  ORVEK_COL(std::optional<std::string>, label)
  ORVEK_COL(bool, is_on, true)
  ORVEK_COL(std::optional<std::int64_t>, padding)
  ORVEK_COL(std::optional<std::int64_t>, group_distance)
  ORVEK_COL(std::optional<std::int64_t>, thickness)
  ORVEK_COL(std::optional<double>, tag_offset_x)
  ORVEK_COL(std::optional<double>, tag_offset_y)
  ORVEK_COL(std::optional<std::int64_t>, tag_size)
  ORVEK_COL(std::int64_t, z_index)
  ORVEK_COL(std::optional<std::string>, fill_color)
  ORVEK_COL(std::optional<std::string>, border_color)
  ORVEK_COL(std::optional<std::string>, border_style)
};

class ExternalConnectorMapping final : public RowBase {
  ORVEK_ROW(ExternalConnectorMapping)
  ORVEK_REF(Lab, lab)
  ORVEK_COL(std::string, key)
  ORVEK_REF(ExternalConnector, connector)

 public:
  // The connector's device name, or null when the key is unmapped.
  std::optional<std::string> device_name() const;
};

// ---- placements -------------------------------------------------------------------------------

class NodeDeployment final : public RowBase {
  ORVEK_ROW(NodeDeployment)
  ORVEK_REF(Node, node)
  ORVEK_REF(ComputeHost, compute)
  ORVEK_REF(ResourcePool, resource_pool)
  ORVEK_COL(bool, is_simulated)
  ORVEK_COL(std::optional<std::int64_t>, cpus)
  ORVEK_COL(std::optional<std::int64_t>, cpu_limit)
  ORVEK_COL(std::optional<std::int64_t>, ram)
  ORVEK_COL(std::optional<std::int64_t>, boot_disk_size)
  ORVEK_COL(std::optional<std::int64_t>, jev_app_id)
  ORVEK_COL(std::optional<std::string>, vnc_key)
  // How the host runs the node: "KVM", "LXC", "JEV" or "NONE" (not simulated), written when
  // the node is defined; null for deployments stored before the column existed.
  ORVEK_COL(std::optional<std::string>, libvirt_domain_driver)
  // The image definition the node was defined with; null for a node without an image and for
  // deployments stored before the column existed whose node named none.
  ORVEK_COL(std::optional<std::string>, image_definition)
  ORVEK_LIST(SerialDevice, serial_devices)
  ORVEK_LIST(NetworkDevice, network_devices)
};

class SerialDevice final : public RowBase {
  ORVEK_ROW(SerialDevice)
  ORVEK_REF(NodeDeployment, node_deployment)
  ORVEK_COL(std::int64_t, device_number)
  ORVEK_COL(std::optional<std::string>, console_key)
};

class NetworkDevice final : public RowBase {
  ORVEK_ROW(NetworkDevice)
  ORVEK_REF(NodeDeployment, node_deployment)
  ORVEK_REF(Interface, interface)
  ORVEK_COL(std::string, device_name)
  ORVEK_COL(std::int64_t, device_number)
  ORVEK_COL(std::optional<std::string>, mac_address)
  ORVEK_COL(std::optional<std::int64_t>, src_udp_port)
  ORVEK_COL(std::optional<std::int64_t>, dst_udp_port)
};

// ---- logins and system settings ------------------------------------------------------------------

// One login token of a user. Only a hash of the token is stored; the token itself exists only in
// the reply that handed it out.
class UserToken final : public RowBase {
  ORVEK_ROW(UserToken)
  ORVEK_COL(std::string, token_hash)
  ORVEK_REF(BuiltinUser, user)
  ORVEK_COL(double, created)
  ORVEK_COL(double, expires)
};

// One public key a user logs in with over SSH, in the one-line authorized-keys form without comment.
class UserKey final : public RowBase {
  ORVEK_ROW(UserKey)
  ORVEK_REF(BuiltinUser, user)
  ORVEK_COL(std::string, pubkey)
};

// One system-wide setting, by name.
class SystemSetting final : public RowBase {
  ORVEK_ROW(SystemSetting)
  ORVEK_COL(std::string, name)
  ORVEK_COL(Json, value)
};

// A lab's stored events are `orvek_core::event_stream::LabTrackedEvent`; they live in memory only.

}  // namespace orvek_core::models
