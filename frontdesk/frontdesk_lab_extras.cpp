// What a lab's page and its side panels read and change beside the elements themselves: node
// tags and lookups, the lab's resource pools and connector mappings, the download, the page's
// bundle, a link's capture status and conditions, and annotations. Every operation awaits its
// one rights check before anything is read, and hands the rest to the controller or a lookup
// without catching anything; the element ids go to the check, which refuses an element of
// another lab as not found.
#include <algorithm>
#include <set>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/events.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace ctl = oc::controller;
namespace lab_utils = oc::controller::lab_utils;
using sa::LabRoles;

// Each element below is built before its co_await: GCC 12 copies an aggregate made inside one
// bytewise.

// ---- node tags and node lookups ------------------------------------------------------------------

Awaitable<void> Frontdesk::add_node_tag(Session& session, std::string lab_id, std::string node_id, std::string tag,
                                        std::optional<std::string> user_id) {
  sa::LabElement element{"node_id", node_id};
  // Changing tags needs the modify right, whereas finding nodes by tag needs access alone. The
  // controller call afterwards gets no lab id, so this check is what ties the node to the lab.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  core_controller->add_node_tag(session, node_id, tag);
}

Awaitable<void> Frontdesk::remove_node_tag(Session& session, std::string lab_id, std::string node_id,
                                           std::string tag, std::optional<std::string> user_id) {
  sa::LabElement element{"node_id", node_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  // The tag is handed over as given, without looking first whether the node carries it; that case
  // is the controller's to decide.
  core_controller->remove_node_tag(session, node_id, tag);
}

Awaitable<std::optional<std::string>> Frontdesk::get_node_by_label(Session& session, std::string lab_id,
                                                                   std::string label,
                                                                   std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  // The comparison is exact, case included, and the first match in the lab's node order wins, so
  // of two nodes with the same label the later one is not reported.
  for (const auto& node : lab->nodes())
    if (node->label() == label) co_return node->id();
  // No match is an ordinary result, an empty optional, and not an error; a refused right throws
  // instead.
  co_return std::nullopt;
}

Awaitable<std::vector<std::string>> Frontdesk::find_nodes_by_tag(Session& session, std::string lab_id,
                                                                 std::string tag,
                                                                 std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  std::vector<std::string> found;
  for (const auto& node : lab->nodes()) {
    // One named value supplies both iterators of the search. Calling `tags()` once for the begin
    // and once for the end would compare iterators of two different containers if it returns by
    // value.
    const auto tags = node->tags();
    // The whole tag must match: searching "core" does not find a node tagged "core-1". A node is
    // added at most once, in the lab's node order, and no match leaves the list empty.
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) found.push_back(node->id());
  }
  co_return found;
}

// ---- resource pools and connector mappings -------------------------------------------------------

Awaitable<std::vector<std::string>> Frontdesk::get_lab_resource_pools(Session& session, std::string lab_id,
                                                                      std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  // Only placements count: the pool an account names is not where a node runs.
  std::set<std::string> pools;
  // The set removes duplicates and sorts: nodes placed in pools "p2", "p1" and "p2" give "p1",
  // "p2". The reply is therefore ordered by id and doesn't depend on the order of the nodes.
  for (const auto& node : lab->nodes()) {
    // Both pointers may be null: a node without a deployment, or a deployment without a pool, adds
    // nothing. Dropping either test would dereference null for such a node.
    const auto* deployment = node->deployment();
    if (deployment != nullptr && deployment->resource_pool() != nullptr)
      pools.insert(deployment->resource_pool()->id());
  }
  co_return std::vector<std::string>(pools.begin(), pools.end());
}

Awaitable<Frontdesk::ConnectorMappings> Frontdesk::get_lab_connector_mappings(Session& session, std::string lab_id,
                                                                             std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  // The reply is built as a value of its own, so the caller doesn't hold a reference into the lab.
  co_return ConnectorMappings(lab->connector_mappings());
}

Awaitable<Frontdesk::ConnectorMappings> Frontdesk::set_lab_connector_mappings(Session& session, std::string lab_id,
                                                                             std::optional<std::string> user_id,
                                                                             Dict data) {
  // Reading the mappings needs access, changing them needs the modify right. The check comes
  // before the lab is loaded, so a refused user causes neither a lookup nor a commit.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  auto lab = lab_utils::get_lab(session, lab_id);
  // Every spec is checked before the first change; a refusal leaves the session uncommitted.
  core_controller->update_lab_connector_mappings(session, *lab, data);
  // The one operation here that commits: the mappings a node start reads are the stored ones,
  // and the reply shows what was stored.
  session.commit();
  // Read from the lab after the commit and not from `data`, so the caller sees the resulting
  // mappings even where the request named just some of them.
  co_return ConnectorMappings(lab->connector_mappings());
}

// ---- download -----------------------------------------------------------------------------------

Awaitable<std::string> Frontdesk::download_lab(Session& session, std::string lab_id,
                                               std::optional<std::string> user_id) {
  // The download has two halves: the copy needs the session and is awaited first, while the text
  // is made from the copy alone. A caller that wants to do the rendering elsewhere can call the
  // halves separately, as the second takes no session.
  co_return download_text(co_await copy_lab_download(session, std::move(lab_id), std::move(user_id)));
}

Awaitable<oc::controller::LabTopologyCopy> Frontdesk::copy_lab_download(Session& session, std::string lab_id,
                                                                        std::optional<std::string> user_id) {
  // The right is checked in this half, because the text half knows neither user nor lab. Whoever
  // calls the halves separately still passes through here.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  co_return core_controller->copy_lab_for_download(session, lab_id);
}

std::string Frontdesk::download_text(oc::controller::LabTopologyCopy copy) {
  // The copy is taken by value and `dict()` is called on it as an rvalue, so it is used up by the
  // rendering; a caller that needs it again must keep another.
  return oc::common::import_export::topology_to_yaml(std::move(copy).dict());
}

// ---- the lab page -------------------------------------------------------------------------------

Awaitable<Dict> Frontdesk::populate_lab_handler(Session& session, std::optional<std::string> user_id,
                                                std::string lab_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  // The page also carries node definitions, so a second right is needed, one that is not tied to a
  // lab. Both checks precede the first read, and failing either refuses the whole page, not just
  // the definitions.
  co_await _user_role_manager()->check_node_definition_role(session, user_id, sa::NodeDefinitionRoles::ACCESS);
  // The user id goes along to the controller besides having been used for the check. The result is
  // kept in a local because it serves twice: the event below takes the owner from it, then the
  // bundle takes the rest.
  Dict topology = core_controller->get_lab_as_dict(session, lab_id, false, true, false, user_id);
  // Everybody who may open the lab sees the system's health and information: no statistics
  // right is asked for here.
  Dict health = central_admin_manager->get_system_health(session);
  Dict information = central_admin_manager->get_system_information();
  Dict node_definitions = nd_manager->transform_nds_for_ui();
  Dict image_definitions = nd_manager->compile_image_definitions_for_ui();

  // The event is built before the bundle because it reads the lab's owner from `topology`, which
  // is moved away below; in the other order the lookup would hit an emptied document.
  Dict data = Dict::object();
  data["action"] = ctl::value(ctl::UserAction::LAB_ACCESS);
  // Without a user id the field is still present, with a null value, so a reader of the event
  // finds the same keys each time.
  data["user_id"] = user_id ? Dict(*user_id) : Dict();
  data["lab_id"] = lab_id;
  // `at` throws when the section or the key is missing, where `[]` would quietly add a null, so a
  // topology without an owner entry fails the request. This happens whether or not a telemetry
  // manager exists.
  data["lab_owner_id"] = topology.at("lab").at("owner");
  // A setup without a telemetry manager keeps no telemetry; the page is served all the same.
  if (auto* telemetry = telemetry_manager())
    telemetry->handle_telemetry_event(ctl::TelemetryEvent(ctl::TelemetryEventCategory::USER_ACTIVITY, std::move(data)));

  // The parts are moved in, not copied, as the topology and definitions can be large. The locals
  // must not be read after this point.
  Dict bundle = Dict::object();
  bundle["topology"] = std::move(topology);
  bundle["health"] = std::move(health);
  bundle["system_information"] = std::move(information);
  bundle["simplified_node_definitions"] = std::move(node_definitions);
  bundle["compiled_image_definitions"] = std::move(image_definitions);
  co_return bundle;
}

// ---- capture status and link conditions ----------------------------------------------------------

Awaitable<Dict> Frontdesk::status_link_capture(Session& session, std::string lab_id, std::string link_id,
                                               std::optional<std::string> user_id) {
  sa::LabElement element{"link_id", link_id};
  // Even reading the status asks for the capture right; access to the lab is not enough.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::CAPTURE, element);
  // The controller finds the link by its id alone. `link_id` is a by-value parameter, so it stays
  // in this coroutine's frame until the awaited call has finished.
  co_return co_await core_controller->status_link_capture(session, link_id);
}

Awaitable<Dict> Frontdesk::get_link_condition(Session& session, std::string lab_id, std::string link_id,
                                              std::optional<std::string> user_id, bool operational) {
  sa::LabElement element{"link_id", link_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS, element);
  // `operational` is passed on unchanged, and the same flag exists on the setter, so a caller who
  // wants to read back what was set should give both the same value.
  co_return co_await core_controller->get_link_condition(session, link_id, operational);
}

Awaitable<Dict> Frontdesk::set_link_condition(Session& session, std::string lab_id, std::string link_id,
                                              std::optional<std::string> user_id, Dict data, bool operational) {
  sa::LabElement element{"link_id", link_id};
  // The right is the same for either value of `operational`: a change needs the modify right even
  // though reading the condition needs access alone.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  // `data` is not looked at here, so a malformed condition is refused, if at all, by the
  // controller, and its exception passes straight to the caller.
  co_return co_await core_controller->set_link_condition(session, link_id, data, operational);
}

Awaitable<void> Frontdesk::delete_link_condition(Session& session, std::string lab_id, std::string link_id,
                                                 std::optional<std::string> user_id) {
  sa::LabElement element{"link_id", link_id};
  // Removing a condition takes the same right as setting one. There is no `operational` flag here,
  // so a caller can't choose between the two kinds when deleting.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  co_await core_controller->delete_link_condition(session, link_id);
}

// ---- annotations and smart annotations -----------------------------------------------------------

Awaitable<Dict> Frontdesk::create_annotation(Session& session, std::optional<std::string> user_id,
                                             std::string lab_id, Dict data) {
  // The check gets no element, as the annotation has no id yet; the modify right on the lab itself
  // decides.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY);
  // The reply is made from the object the controller returns, not from `data`, so it can show
  // values the request left out. The returned pointer lives until the end of the full expression,
  // long enough for the conversion.
  co_return ctl::annotation_dict(*core_controller->create_annotation(session, lab_id, data));
}

Awaitable<Dict> Frontdesk::list_annotations(Session& session, std::optional<std::string> user_id,
                                            std::string lab_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  // Starting from an explicit array makes a lab without annotations answer with an empty list; a
  // default Dict would be null.
  Dict out = Dict::array();
  for (const auto& a : lab->annotations()) out.push_back(ctl::annotation_dict(*a));
  co_return out;
}

Awaitable<Dict> Frontdesk::get_annotation(Session& session, std::optional<std::string> user_id, std::string lab_id,
                                          std::string annotation_id) {
  sa::LabElement element{"annotation_id", annotation_id};
  // The lookup that follows uses the annotation's id alone, so without the element in this check
  // an id from another lab would be answered under this lab's right.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS, element);
  co_return ctl::annotation_dict(*lab_utils::get_annotation(session, annotation_id));
}

Awaitable<Dict> Frontdesk::update_annotation(Session& session, std::optional<std::string> user_id,
                                             std::string lab_id, std::string annotation_id, Dict data) {
  sa::LabElement element{"annotation_id", annotation_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  // The reply comes from the annotation as it stands after the change, so a client can replace its
  // own copy with it. This method doesn't commit, so the change is still pending in the session
  // unless the caller commits.
  co_return ctl::annotation_dict(*core_controller->set_annotation_data(session, annotation_id, data));
}

Awaitable<void> Frontdesk::delete_annotation(Session& session, std::optional<std::string> user_id,
                                             std::string lab_id, std::string annotation_id) {
  sa::LabElement element{"annotation_id", annotation_id};
  // Deleting takes the modify right, as creating does. Check and removal use the same id, so what
  // was checked is what is removed.
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  core_controller->remove_annotation(session, annotation_id);
}

Awaitable<Dict> Frontdesk::list_smart_annotations(Session& session, std::optional<std::string> user_id,
                                                  std::string lab_id) {
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS);
  auto lab = lab_utils::get_lab(session, lab_id);
  Dict out = Dict::array();
  // Smart annotations are a collection of their own with their own conversion, so they don't
  // appear among the plain annotations and a client has to ask for both lists.
  for (const auto& a : lab->smart_annotations()) out.push_back(ctl::smart_annotation_dict(*a));
  co_return out;
}

Awaitable<Dict> Frontdesk::get_smart_annotation(Session& session, std::optional<std::string> user_id,
                                                std::string lab_id, std::string smart_annotation_id) {
  // The key names the kind of element to be checked. It must stay "smart_annotation_id": with the
  // plain annotation's key the id would be presented as that of another kind.
  sa::LabElement element{"smart_annotation_id", smart_annotation_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::ACCESS, element);
  co_return ctl::smart_annotation_dict(*lab_utils::get_smart_annotation(session, smart_annotation_id));
}

Awaitable<Dict> Frontdesk::update_smart_annotation(Session& session, std::optional<std::string> user_id,
                                                   std::string lab_id, std::string smart_annotation_id, Dict data) {
  sa::LabElement element{"smart_annotation_id", smart_annotation_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, LabRoles::MODIFY, element);
  // As with plain annotations, the controller applies `data` and the reply is built from the
  // object it returns, using the smart conversion so that the shape matches that of the list and
  // the single read.
  co_return ctl::smart_annotation_dict(
      *core_controller->set_smart_annotation_data(session, smart_annotation_id, data));
}

}  // namespace frontdesk
