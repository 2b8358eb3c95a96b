/*
 * Serves system-wide settings, health and diagnostics from a database session and a set of
 * optional managers. Settings are JSON values, one row per name, that pass through get_setting and
 * set_setting; the diagnostics embed the health result. The managers used here are checked for
 * null first, and the operation then falls back, skips that part or throws. No method commits the
 * session itself.
 */
#include "orvek_core/system_admin/central_admin_manager.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/models/models.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "orvek_core/system_admin/user_management.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

namespace {

constexpr std::string_view kOptIn = "opt_in";
constexpr std::string_view kMaintenance = "maintenance_mode";
// Below this much free space on the state directory's file system the controller is unhealthy.
constexpr double kMinFreeBytes = 512.0 * 1024 * 1024;

// Stands in while no row is stored and is the base a first partial update is merged into, so both
// keys are present from the start.
Dict default_maintenance() { return Dict{{"maintenance_mode", false}, {"notice", nullptr}}; }

}  // namespace

// nullopt means that no row exists. A row holding JSON null gives a Dict that is null, so a caller
// can tell "never set" from "set to null".
std::optional<Dict> get_setting(db::Session& session, std::string_view name) {
  auto row = session.one_or_none<m::SystemSetting>([name](const m::SystemSetting& s) { return s.name() == name; });
  if (!row) return std::nullopt;
  return row->value();
}

void set_setting(db::Session& session, std::string_view name, Dict value) {
  auto row = session.one_or_none<m::SystemSetting>([name](const m::SystemSetting& s) { return s.name() == name; });
  if (!row) {
    row = m::make<m::SystemSetting>();
    row->set_name(std::string(name));
    session.add(row);
  }
  // Reached for a found row and a new one alike, so a second call with the same name overwrites
  // the value instead of adding a row.
  row->set_value(std::move(value));
}

common::Awaitable<std::int64_t> CentralAdminManager::get_jwt_lifetime(db::Session& session) {
  // Reading falls back to a default without user management, whereas the setter throws, as it has
  // nowhere to store the value.
  if (user_management == nullptr) co_return kDefaultTokenLifetime;
  co_return user_management->token_lifetime(session);
}

common::Awaitable<void> CentralAdminManager::set_jwt_lifetime(db::Session& session, std::int64_t new_timeout) {
  if (user_management == nullptr) throw common::RuntimeError("no user management");
  user_management->set_token_lifetime(session, new_timeout);
  co_return;
}

common::Awaitable<Dict> CentralAdminManager::get_opt_in(db::Session& session) {
  auto v = get_setting(session, kOptIn);
  // A missing row and a stored null look the same to the caller: both give null under "opt_in".
  co_return Dict{{"opt_in", v ? *v : Dict()}};
}

common::Awaitable<Dict> CentralAdminManager::set_opt_in(db::Session& session, Dict opt_in) {
  if (!opt_in.is_boolean() && !opt_in.is_null()) throw InvalidAccountData("opt_in: expected true, false or null");
  set_setting(session, kOptIn, opt_in);
  // The telemetry manager is told as well as the table. JSON null becomes nullopt, which keeps it
  // distinct from false.
  if (telemetry_manager != nullptr)
    telemetry_manager->set_opt_in(opt_in.is_null() ? std::nullopt : std::optional<bool>(opt_in.get<bool>()));
  co_return Dict{{"opt_in", opt_in}};
}

common::Awaitable<Dict> CentralAdminManager::get_maintenance_mode(db::Session& session) {
  auto v = get_setting(session, kMaintenance);
  co_return v ? *v : default_maintenance();
}

common::Awaitable<Dict> CentralAdminManager::set_maintenance_mode(db::Session& session, Dict spec) {
  if (!spec.is_object()) throw InvalidAccountData("maintenance: expected an object");
  // The given keys are merged over the current settings: with false and a null notice stored,
  // {"maintenance_mode": true} changes the flag and leaves the notice null. The changes stay in
  // this local copy until the loop ends, so a refused key leaves the stored value untouched even
  // when earlier keys were accepted.
  Dict current = co_await get_maintenance_mode(session);
  for (const auto& [key, value] : spec.items()) {
    if (key == "maintenance_mode") {
      if (!value.is_boolean()) throw InvalidAccountData("maintenance_mode: expected true or false");
      current["maintenance_mode"] = value;
    } else if (key == "notice") {
      if (!value.is_null()) {
        if (!value.is_string()) throw InvalidAccountData("notice: a notice id or null");
        // A notice id must exist at the time of the call; null skips the lookup and clears the
        // notice.
        if (!session.get<m::Notice>(value.get<std::string>())) throw NoticeNotFound(value.get<std::string>());
      }
      current["notice"] = value;
    } else {
      throw InvalidAccountData(key + ": not a maintenance setting");
    }
  }
  set_setting(session, kMaintenance, current);
  co_return current;
}

Dict CentralAdminManager::get_system_information() const {
  return Dict{{"version", kSystemVersion}, {"ready", true}, {"allow_ssh_pubkey_auth", true}, {"oui", nullptr}};
}

Dict CentralAdminManager::get_system_health(db::Session& session) const {
  Dict computes = Dict::object();
  bool valid = true;
  for (const auto& c : session.all<m::ComputeHost>()) {
    // A host that is not READY is marked in its own entry only. The overall flag follows the disk
    // and the controller's own parts.
    const bool ready = c->admission_state() == m::ComputeState::READY;
    computes[c->id()] = Dict{{"hostname", c->hostname()},
                             {"admission_state", std::string(m::to_text(c->admission_state()))},
                             {"valid", ready}};
  }
  Dict controller = Dict::object();
  // The database answers when the graph can be read; a session that cannot is an error here.
  controller["database"] = Dict{{"valid", true}, {"users", session.all<m::BuiltinUser>().size()}};
  if (!state_dir.empty()) {
    struct statvfs st {};
    if (::statvfs(state_dir.c_str(), &st) == 0) {
      // f_bavail counts blocks open to unprivileged processes, in units of f_frsize. For example,
      // 131072 blocks of 4096 bytes give 536870912, exactly the limit, which still passes.
      const double free = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
      const bool ok = free >= kMinFreeBytes;
      controller["disk"] = Dict{{"valid", ok}, {"free_bytes", free}};
      valid = valid && ok;
    } else {
      controller["disk"] = Dict{{"valid", false}, {"error", "cannot read the file system of the state directory"}};
      // Free space that cannot be read counts as unhealthy rather than as enough.
      valid = false;
    }
  }
  if (controller_health) {
    Dict parts = controller_health(session);
    // A report without a "valid" key counts as healthy. The flag has to be read before the report
    // is moved into the result.
    valid = valid && parts.value("valid", true);
    controller["core"] = std::move(parts);
  }
  return Dict{{"valid", valid}, {"computes", std::move(computes)}, {"controller", std::move(controller)}};
}

Dict CentralAdminManager::get_diagnostics(db::Session& session, bool internal) const {
  Dict out = Dict::object();
  out["health"] = get_system_health(session);
  out["counts"] = Dict{{"users", session.all<m::BuiltinUser>().size()},
                       {"labs", session.all<m::Lab>().size()},
                       {"nodes", session.all<m::Node>().size()},
                       {"computes", session.all<m::ComputeHost>().size()}};
  if (telemetry_manager != nullptr)
    out["telemetry"] = Dict{{"kept", telemetry_manager->size()}, {"dropped", telemetry_manager->dropped()}};
  if (internal) {
    struct utsname u {};
    ::uname(&u);
    // Zero filling and passing one byte less than the buffer size keep the name terminated even if
    // it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    out["host"] = Dict{{"hostname", host}, {"kernel", std::string(u.sysname) + " " + u.release}, {"machine", u.machine}};
  }
  return out;
}

common::Awaitable<void> CentralAdminManager::propagate_heartbeat(db::Session& session, std::int64_t count) {
  // The sweep runs on counts divisible by ten, such as 0, 10 and 20, and comes before the
  // controller's tick is awaited.
  if (user_management != nullptr && count % 10 == 0) user_management->sweep_expired_tokens(session);
  if (controller_heartbeat) co_await controller_heartbeat(session, count);
}

common::Awaitable<void> CentralAdminManager::update_lab_users(db::Session& session, std::string lab_id) {
  if (!session.get<m::Lab>(lab_id)) throw common::LabNotFound(lab_id);
  co_return;
}

}  // namespace orvek_core::system_admin
