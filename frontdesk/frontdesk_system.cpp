// System-wide reads: system information, upgrade check, telemetry, the user interface's node
// definitions, statistics, health and diagnostics, the system archive, and the feedback
// hand-over.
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

Awaitable<oc::controller::ComputeStats> Frontdesk::get_system_stats(Session& session,
                                                                    std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::STATISTICS);
  co_return core_controller->get_compute_stats();
}

Awaitable<Dict> Frontdesk::system_health(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::STATISTICS);
  Dict hosts = co_await core_controller->get_system_health();
  Dict own = central_admin_manager->get_system_health(session);
  // The hosts' own flag is null when none reports one. The admin manager's flag covers the
  // controller machine; its view of each stored host (admitted or not) counts as well.
  bool valid = own.value("valid", false) && !(hosts["valid"].is_boolean() && !hosts["valid"].get<bool>());
  for (const auto& entry : own["computes"]) valid = valid && entry.value("valid", false);
  Dict out = Dict::object();
  out["valid"] = valid;
  out["computes"] = std::move(hosts["computes"]);
  out["admission"] = std::move(own["computes"]);
  out["controller"] = std::move(own["controller"]);
  co_return out;
}

const std::vector<std::string_view>& Frontdesk::diagnostics_parts() {
  static const std::vector<std::string_view> names = {"computes",          "labs",     "lab_events",
                                                      "node_launch_queue", "services", "system"};
  return names;
}

Awaitable<Dict> Frontdesk::get_diagnostics(Session& session, std::optional<std::string> user_id,
                                           std::optional<std::string> diag_key) {
  const bool internal = !user_id.has_value();
  if (!internal)
    co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::DIAGNOSTICS);
  const auto& parts = diagnostics_parts();
  if (diag_key && std::find(parts.begin(), parts.end(), *diag_key) == parts.end()) co_return Dict::object();
  Dict out = Dict::object();
  // The controller is asked only for its own parts: the hosts are called one after another,
  // which a request for the system part alone has no need to wait for.
  if (!diag_key || *diag_key != "system") {
    Dict gathered = (co_await core_controller->get_diagnostics(session, diag_key)).asdict();
    for (auto it = gathered.begin(); it != gathered.end(); ++it)
      if (!diag_key || it.key() == *diag_key) out[it.key()] = std::move(it.value());
  }
  if (!diag_key || *diag_key == "system") out["system"] = central_admin_manager->get_diagnostics(session, internal);
  co_return out;
}

Awaitable<void> Frontdesk::system_archive_text(Session& session, std::optional<std::string> user_id, TextSink sink) {
  co_await _user_role_manager()->check_system_permissions(session, user_id, sa::SystemRoles::SYSTEM_EXPORT);
  Dict users = co_await user_management()->get_user_list(session);
  // Who sees which lab is known before the first document is made, so a lab's document is
  // kept only until the last user who shares it has been written (and only while the kept
  // documents stay under `archive_kept_bytes`; past that one is made again when next needed):
  // memory follows the labs still to be written rather than the whole archive.
  struct UserLabs {
    std::string username;
    std::vector<std::string> labs;
  };
  std::vector<UserLabs> listing;
  std::unordered_map<std::string, std::size_t> uses_left;
  for (const Dict& record : users) {
    auto labs = sorted_lab_ids(co_await _user_role_manager()->user_labs_with_access(session, record.at("id").get<std::string>()));
    for (const auto& lab_id : labs) ++uses_left[lab_id];
    listing.push_back({record.at("username").get<std::string>(), std::move(labs)});
  }
  std::unordered_map<std::string, std::string> kept;
  std::size_t kept_bytes = 0;
  co_await sink("{\"users\":{");
  bool first_user = true;
  for (const auto& [username, labs] : listing) {
    std::string head = first_user ? "" : ",";
    first_user = false;
    head += archive_json_text(Dict(username)) + ":[";
    co_await sink(head);
    bool first_lab = true;
    for (const auto& lab_id : labs) {
      if (!first_lab) co_await sink(",");
      first_lab = false;
      const bool again = --uses_left[lab_id] > 0;
      auto it = kept.find(lab_id);
      if (it != kept.end()) {
        co_await sink(it->second);
        if (!again) {
          kept_bytes -= it->second.size();
          kept.erase(it);
        }
        continue;
      }
      std::string text = archive_json_text(core_controller->get_lab_as_dict(session, lab_id, false, true, false, user_id));
      co_await sink(text);
      if (again && kept_bytes + text.size() <= archive_kept_bytes) {
        kept_bytes += text.size();
        kept.emplace(lab_id, std::move(text));
      }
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
