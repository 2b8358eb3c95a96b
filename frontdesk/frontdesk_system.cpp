// System-wide reads: system information, upgrade check, telemetry, the user interface's node
// definitions, the system archive, and the feedback hand-over.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"
#include "remarkbox/remarkbox.h"

namespace frontdesk {

namespace sa = oc::system_admin;

namespace {

std::string archive_json_text(const Dict& d) { return d.dump(-1, ' ', false, Dict::error_handler_t::replace); }

// The user role manager hands lab ids back as a set; the archive lists them in id order so
// that two archives of the same system read the same.
std::vector<std::string> sorted_lab_ids(const std::unordered_set<std::string>& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Dict Frontdesk::get_system_information() const { return central_admin_manager->get_system_information(); }

Awaitable<Dict> Frontdesk::get_system_upgradeable() {
  auto factory = db_session_cls();
  Session session = factory();
  // The manager's answer needs no data of the session yet; the session still ends here on
  // every way out, as the closing destructor does.
  co_return central_admin_manager->get_system_upgradeable();
}

Awaitable<Dict> Frontdesk::get_telemetry_events(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::TELEMETRY_DATA);
  co_return telemetry_manager()->get_telemetry_data();
}

Awaitable<Dict> Frontdesk::get_diagnostic_event_data(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::DIAGNOSTICS);
  co_return telemetry_manager()->get_diagnostic_event_data();
}

Awaitable<Dict> Frontdesk::get_ui_transformed_node_definitions(Session& session,
                                                               std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, sa::NodeDefinitionRoles::ACCESS);
  co_return nd_manager->transform_nds_for_ui();
}

Awaitable<void> Frontdesk::system_archive_text(Session& session, std::optional<std::string> user_id, TextSink sink) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::SYSTEM_EXPORT);
  Dict users = co_await user_management()->get_user_list(session);
  // Each lab's document is made once per archive, as the acting user, and written under every
  // user who may access it.
  std::unordered_map<std::string, std::string> documents;
  co_await sink("{\"users\":{");
  bool first_user = true;
  for (const Dict& record : users) {
    const std::string id = record.at("id").get<std::string>();
    const std::string username = record.at("username").get<std::string>();
    auto labs = sorted_lab_ids(co_await _user_role_manager()->user_labs_with_access(session, id));
    std::string head = first_user ? "" : ",";
    first_user = false;
    head += archive_json_text(Dict(username)) + ":[";
    co_await sink(head);
    bool first_lab = true;
    for (const auto& lab_id : labs) {
      auto it = documents.find(lab_id);
      if (it == documents.end()) {
        Dict doc = core_controller->get_lab_as_dict(session, lab_id, false, true, false, user_id);
        it = documents.emplace(lab_id, archive_json_text(doc)).first;
      }
      if (!first_lab) co_await sink(",");
      first_lab = false;
      co_await sink(it->second);
    }
    co_await sink("]");
  }
  std::string tail = "},\"node_definitions\":";
  tail += archive_json_text(nd_manager->export_definition_list(false));
  tail += ",\"image_definitions\":";
  tail += archive_json_text(image_definition_manager().export_list(false));
  tail += "}";
  co_await sink(tail);
}

Awaitable<Dict> Frontdesk::system_archive(Session& session, std::optional<std::string> user_id) {
  std::string text;
  co_await system_archive_text(session, std::move(user_id), [&text](std::string_view piece) -> Awaitable<void> {
    text.append(piece);
    co_return;
  });
  co_return Dict::parse(text);
}

Awaitable<void> Frontdesk::submit_feedback(Session& session, Dict feedback, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::FEEDBACK);
  remarkbox::Remarkbox* box = central_admin_manager->remarkbox;
  if (box == nullptr) throw oc::common::NotImplementedError("feedback is not available on this controller");
  co_await box->submit_feedback(std::move(feedback));
}

}  // namespace frontdesk
