#pragma once
// Lookups, existence checks and lists of lab elements over the caller's open session. Nothing
// here changes, commits or rolls back anything; a missing element raises its not-found error
// with the value that was looked up.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller::lab_utils {

using db::Session;
using OptId = std::optional<std::string>;

// True when no row of T satisfies `query`.
template <class T, class Pred>
bool _check_element_not_exists(Session& session, Pred&& query) {
  return !session.exists<T>(std::forward<Pred>(query));
}

// The row of T with that id, or null.
template <class T>
std::shared_ptr<T> _get_element_by_id(Session& session, std::string_view element_id) {
  return session.get<T>(element_id);
}

void check_lab_exists(Session& session, const OptId& lab_id);
void check_lab_node_exists(Session& session, const OptId& lab_id, const OptId& node_id);
void check_lab_interface_exists(Session& session, const OptId& lab_id, const OptId& interface_id);
void check_lab_link_exists(Session& session, const OptId& lab_id, const OptId& link_id);
void check_lab_annotation_exists(Session& session, const OptId& lab_id, const OptId& annotation_id);
void check_lab_smart_annotation_exists(Session& session, const OptId& lab_id,
                                       const OptId& smart_annotation_id);

std::shared_ptr<models::Lab> get_lab(Session& session, std::string_view lab_id);
std::shared_ptr<models::Node> get_node(Session& session, std::string_view node_id);
std::shared_ptr<models::Interface> get_interface(Session& session, std::string_view interface_id);
std::shared_ptr<models::Link> get_link(Session& session, std::string_view link_id);
std::shared_ptr<models::Annotation> get_annotation(Session& session, std::string_view annotation_id);
std::shared_ptr<models::SmartAnnotation> get_smart_annotation(Session& session,
                                                              std::string_view smart_annotation_id);
std::shared_ptr<models::Link> get_link_by_capture_key(Session& session,
                                                      std::string_view link_capture_key);
// Null when the lab has no smart annotation for the tag.
std::shared_ptr<models::SmartAnnotation> get_smart_annotation_by_tag(Session& session,
                                                                     std::string_view lab_id,
                                                                     std::string_view tag);

// The node a compute host's node name stands for. A name that begins with UMS_PREFIX names an
// unmanaged switch by the start of its node id: the one node whose id begins with the rest of
// the name (none, or an empty rest: NodeNotFound with the whole name; several:
// db::MultipleResultsFound). Any other name is a node id.
std::shared_ptr<models::Node> get_node_by_name(Session& session, std::string_view node_name);
// The VNC key of the node's deployment; none while the node is not deployed.
std::optional<std::string> get_node_vnc_key(Session& session, std::string_view node_id);
std::vector<std::string> get_node_id_list(Session& session, std::string_view lab_id);

// NodeLabelInUse(label) when the label is empty or absent, or one of `nodes` carries it exactly.
void check_node_label_unique(const std::vector<std::shared_ptr<models::Node>>& nodes,
                             const std::optional<std::string>& label);

// Compute host rows: one by id (ComputeNotFound with the id), all in stored order.
std::shared_ptr<models::ComputeHost> get_compute(Session& session, std::string_view compute_id);
std::vector<std::shared_ptr<models::ComputeHost>> get_all_computes(Session& session);

std::vector<std::shared_ptr<models::Interface>> get_all_interfaces(Session& session);
std::vector<std::shared_ptr<models::Lab>> get_all_labs(Session& session);
std::vector<std::shared_ptr<models::Link>> get_all_links(Session& session);
std::vector<std::shared_ptr<models::Node>> get_all_nodes(Session& session);
std::vector<std::shared_ptr<models::Node>> get_all_defined_nodes(Session& session);
std::vector<std::shared_ptr<models::Node>> get_nodes_by_compute_id(Session& session,
                                                                   std::string_view compute_id);
std::vector<std::shared_ptr<models::Node>> get_nodes_by_resource_pool_id(
    Session& session, std::string_view resource_pool_id);
std::vector<std::shared_ptr<models::Node>> get_external_connectors(Session& session);
std::vector<std::string> get_interface_mac_addresses(Session& session);
std::vector<std::string> get_lab_id_list(Session& session);
std::vector<std::shared_ptr<models::ResourcePool>> get_lab_resource_pools(Session& session,
                                                                          std::string_view lab_id);
std::set<std::string> get_lab_users_with_access(Session& session, std::string_view lab_id);

// Replaces the lab's group associations that the user may change (all of them for an
// administrator, else those of groups the user belongs to) by one association per pair.
void modify_lab_groups(Session& session, models::Lab& lab, const models::BuiltinUser& user,
                       const std::vector<std::pair<std::shared_ptr<models::Group>, bool>>& groups);

}  // namespace orvek_core::controller::lab_utils
