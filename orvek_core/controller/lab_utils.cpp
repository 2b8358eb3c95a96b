/*
 * Looks up and checks labs, their elements and compute hosts in a database session on behalf of
 * the controller. The `check_` functions for labs and their elements pass silently when an id is
 * absent, while the getters by id throw the not-found error of their type. Queries about placement
 * start from the deployment rows and step from there to the nodes. Only `modify_lab_groups`
 * changes data, and it leaves the commit to its caller.
 */
#include "orvek_core/controller/lab_utils.h"

#include <algorithm>

#include "orvek_core/common/exceptions.h"
#include "orvek_drivers/lld/constants.h"

namespace orvek_core::controller::lab_utils {
namespace {

// An id without a value and an empty one count alike as "not given".
bool absent(const OptId& id) { return !id || id->empty(); }

// Both ids are tested on the same row, so an element that exists in lab B is reported as not found
// when asked for in lab A. If either id is absent there is nothing to check and the call returns
// without a query.
template <class T, class Err>
void check_in_lab(Session& session, const OptId& lab_id, const OptId& element_id) {
  if (absent(lab_id) || absent(element_id)) return;
  if (_check_element_not_exists<T>(session, [&](const T& r) {
        return r.lab_id() == *lab_id && r.id() == *element_id;
      }))
    throw Err(*element_id);
}

// Turns the null result of the lookup into the exception type `Err`, so callers of the getters
// built on it never have to test for null.
template <class T, class Err>
std::shared_ptr<T> get_or_raise(Session& session, std::string_view id) {
  auto row = _get_element_by_id<T>(session, id);
  if (!row) throw Err(std::string(id));
  return row;
}

// Filters deployment rows with `keep` and returns their nodes; a row without a node is skipped.
// `d->node()` is a plain pointer, so `shared_from_this` is used to join the node's existing
// ownership; a new shared_ptr made from the pointer would delete the node a second time.
template <class Pred>
std::vector<std::shared_ptr<models::Node>> deployed_nodes(Session& session, Pred&& keep) {
  std::vector<std::shared_ptr<models::Node>> out;
  for (const auto& d : session.filter<models::NodeDeployment>(keep))
    if (d->node() != nullptr)
      out.push_back(std::static_pointer_cast<models::Node>(d->node()->shared_from_this()));
  return out;
}

}  // namespace

void check_lab_exists(Session& session, const OptId& lab_id) {
  if (absent(lab_id)) return;
  if (_check_element_not_exists<models::Lab>(session,
                                             [&](const models::Lab& l) { return l.id() == *lab_id; }))
    throw common::LabNotFound(*lab_id);
}
void check_lab_node_exists(Session& s, const OptId& lab_id, const OptId& id) {
  check_in_lab<models::Node, common::NodeNotFound>(s, lab_id, id);
}
void check_lab_interface_exists(Session& s, const OptId& lab_id, const OptId& id) {
  check_in_lab<models::Interface, common::InterfaceNotFound>(s, lab_id, id);
}
void check_lab_link_exists(Session& s, const OptId& lab_id, const OptId& id) {
  check_in_lab<models::Link, common::LinkNotFound>(s, lab_id, id);
}
void check_lab_annotation_exists(Session& s, const OptId& lab_id, const OptId& id) {
  check_in_lab<models::Annotation, common::AnnotationNotFound>(s, lab_id, id);
}
void check_lab_smart_annotation_exists(Session& s, const OptId& lab_id, const OptId& id) {
  check_in_lab<models::SmartAnnotation, common::SmartAnnotationNotFound>(s, lab_id, id);
}

std::shared_ptr<models::Node> get_node_by_name(Session& session, std::string_view node_name) {
  // Without the prefix the name is taken as a complete node id.
  if (!node_name.starts_with(orvek_drivers::UMS_PREFIX)) return get_node(session, node_name);
  // What follows the prefix is the start of a node id, not a whole one: "3f2a" resolves to the
  // node whose id begins with 3f2a, provided there is just one.
  std::string_view rest = node_name.substr(orvek_drivers::UMS_PREFIX.size());
  // The name comes from a compute host, and the caller acts on the node it resolves to: a bare
  // prefix would otherwise stand for whatever node happens to be alone in the database.
  if (rest.empty()) throw common::NodeNotFound(std::string(node_name));
  auto nodes = session.nodes_by_id_prefix(rest);
  if (nodes.empty()) throw common::NodeNotFound(std::string(node_name));
  // An ambiguous start raises a different error from an unknown one, so that no node is picked
  // arbitrarily when two ids share it.
  if (nodes.size() > 1) throw db::MultipleResultsFound("multiple rows of node found");
  return nodes.front();
}

// An unknown node throws NodeNotFound; a known node that has no deployment yields nullopt.
std::optional<std::string> get_node_vnc_key(Session& session, std::string_view node_id) {
  auto node = get_node(session, node_id);
  const models::NodeDeployment* deployment = node->deployment();
  if (deployment == nullptr) return std::nullopt;
  return deployment->vnc_key();
}

// An unknown lab throws LabNotFound, so an empty result means that the lab exists and has no
// nodes.
std::vector<std::string> get_node_id_list(Session& session, std::string_view lab_id) {
  auto lab = get_lab(session, lab_id);
  std::vector<std::string> out;
  out.reserve(lab->nodes().size());
  for (const auto& n : lab->nodes()) out.push_back(n->id());
  return out;
}

// A missing or empty label is refused with the same NodeLabelInUse error as a duplicate. The
// caller sets the scope through `nodes`: if the node being renamed is in that list, its present
// label counts as taken.
void check_node_label_unique(const std::vector<std::shared_ptr<models::Node>>& nodes,
                             const std::optional<std::string>& label) {
  if (!label || label->empty()) throw common::NodeLabelInUse(label);
  for (const auto& n : nodes)
    if (n->label() == *label) throw common::NodeLabelInUse(label);
}

std::shared_ptr<models::ComputeHost> get_compute(Session& session, std::string_view compute_id) {
  return get_or_raise<models::ComputeHost, common::ComputeNotFound>(session, compute_id);
}

std::vector<std::shared_ptr<models::ComputeHost>> get_all_computes(Session& session) {
  return session.all<models::ComputeHost>();
}

std::shared_ptr<models::Lab> get_lab(Session& s, std::string_view id) {
  return get_or_raise<models::Lab, common::LabNotFound>(s, id);
}
std::shared_ptr<models::Node> get_node(Session& s, std::string_view id) {
  return get_or_raise<models::Node, common::NodeNotFound>(s, id);
}
std::shared_ptr<models::Interface> get_interface(Session& s, std::string_view id) {
  return get_or_raise<models::Interface, common::InterfaceNotFound>(s, id);
}
std::shared_ptr<models::Link> get_link(Session& s, std::string_view id) {
  return get_or_raise<models::Link, common::LinkNotFound>(s, id);
}
std::shared_ptr<models::Annotation> get_annotation(Session& s, std::string_view id) {
  return get_or_raise<models::Annotation, common::AnnotationNotFound>(s, id);
}
std::shared_ptr<models::SmartAnnotation> get_smart_annotation(Session& s, std::string_view id) {
  return get_or_raise<models::SmartAnnotation, common::SmartAnnotationNotFound>(s, id);
}

// A key must identify one link: none gives LinkNotFound carrying the key, and two or more give
// MultipleResultsFound.
std::shared_ptr<models::Link> get_link_by_capture_key(Session& s, std::string_view key) {
  auto links = s.links_by_capture_key(key);
  if (links.size() > 1) throw db::MultipleResultsFound("multiple rows of link found");
  if (links.empty()) throw common::LinkNotFound(std::string(key));
  return links.front();
}

// Unlike the getters by id, this does not turn a missing row into an exception, so the caller must
// test the result for null. The lab is part of the match because the same tag may occur in another
// lab.
std::shared_ptr<models::SmartAnnotation> get_smart_annotation_by_tag(Session& s,
                                                                     std::string_view lab_id,
                                                                     std::string_view tag) {
  return s.one_or_none<models::SmartAnnotation>(
      [&](const models::SmartAnnotation& a) { return a.lab_id() == lab_id && a.tag() == tag; });
}

std::vector<std::shared_ptr<models::Interface>> get_all_interfaces(Session& s) {
  return s.all<models::Interface>();
}
std::vector<std::shared_ptr<models::Lab>> get_all_labs(Session& s) { return s.all<models::Lab>(); }
std::vector<std::shared_ptr<models::Link>> get_all_links(Session& s) { return s.all<models::Link>(); }
std::vector<std::shared_ptr<models::Node>> get_all_nodes(Session& s) { return s.all<models::Node>(); }

// "Defined" here means having a deployment row, so a node without one is left out, though
// `get_all_nodes` returns it.
std::vector<std::shared_ptr<models::Node>> get_all_defined_nodes(Session& s) {
  return deployed_nodes(s, [](const models::NodeDeployment&) { return true; });
}
// Uses the session's own lookup by host instead of a predicate over the deployments; rows without
// a node are skipped as in `deployed_nodes`.
std::vector<std::shared_ptr<models::Node>> get_nodes_by_compute_id(Session& s,
                                                                   std::string_view compute_id) {
  std::vector<std::shared_ptr<models::Node>> out;
  for (const auto& d : s.deployments_on_compute(compute_id))
    if (d->node() != nullptr)
      out.push_back(std::static_pointer_cast<models::Node>(d->node()->shared_from_this()));
  return out;
}
std::vector<std::shared_ptr<models::Node>> get_nodes_by_resource_pool_id(Session& s,
                                                                         std::string_view pool_id) {
  return deployed_nodes(
      s, [&](const models::NodeDeployment& d) { return d.resource_pool_id() == pool_id; });
}
std::vector<std::shared_ptr<models::Node>> get_external_connectors(Session& s) {
  return s.filter<models::Node>(
      [](const models::Node& n) { return n.node_definition() == "external_connector"; });
}
// Devices without an address are filtered out first, which is what makes the dereference below
// valid. An address held by two devices appears twice.
std::vector<std::string> get_interface_mac_addresses(Session& s) {
  std::vector<std::string> out;
  for (const auto& d : s.filter<models::NetworkDevice>(
           [](const models::NetworkDevice& d) { return d.mac_address().has_value(); }))
    out.push_back(*d->mac_address());
  return out;
}
std::vector<std::string> get_lab_id_list(Session& s) {
  std::vector<std::string> out;
  for (const auto& lab : get_all_labs(s)) out.push_back(lab->id());
  return out;
}
// A pool belongs to the result as soon as one of its deployments is for a node of this lab. It is
// listed once however many such nodes it has, and a pool shared by two labs is found for both.
std::vector<std::shared_ptr<models::ResourcePool>> get_lab_resource_pools(Session& s,
                                                                          std::string_view lab_id) {
  return s.filter<models::ResourcePool>([&](const models::ResourcePool& pool) {
    return std::any_of(pool.deployments().begin(), pool.deployments().end(), [&](const auto& d) {
      return d->node() != nullptr && d->node()->lab_id() == lab_id;
    });
  });
}
// The owner counts even when the lab has no groups. The set merges repeats: owner u1 with groups
// {u1, u2} and {u2, u3} gives u1, u2 and u3.
std::set<std::string> get_lab_users_with_access(Session& s, std::string_view lab_id) {
  auto lab = get_lab(s, lab_id);
  std::set<std::string> users;
  users.insert(lab->owner_id());
  for (const auto& assoc : lab->groups_assoc()) {
    if (assoc->group() == nullptr) continue;
    for (const auto* member : assoc->group()->members()) users.insert(member->id());
  }
  return users;
}

// Works in two passes: first it deletes the associations that `user` may change, then it adds one
// for each entry of `groups`. An admin may change them all, others just those of groups they are a
// member of. With A and B present and a user who is only in A, A's association is deleted and B's
// stays.
void modify_lab_groups(Session& session, models::Lab& lab, const models::BuiltinUser& user,
                       const std::vector<std::pair<std::shared_ptr<models::Group>, bool>>& groups) {
  auto current = lab.groups_assoc();  // a copy: deleting shrinks the lab's list
  for (const auto& assoc : current) {
    bool may_change = user.admin();
    if (!may_change && assoc->group() != nullptr) {
      auto members = assoc->group()->members();
      // Membership is decided by address, not by id, so `user` must be the very object that the
      // group's member list points to; an equal copy would not be found.
      may_change = std::find(members.begin(), members.end(), &user) != members.end();
    }
    if (may_change) session.delete_(*assoc);
  }
  for (const auto& [group, write] : groups) {
    auto assoc = models::make<models::LabGroupAssociation>();
    assoc->set_group(group);
    assoc->set_write(write);
    assoc->set_lab(&lab);
  }
}

}  // namespace orvek_core::controller::lab_utils
