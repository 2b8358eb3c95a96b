#pragma once
// The central admin manager: it holds the managers, which Frontdesk reads anew on every use, and
// keeps the system-wide settings in the `system_setting` table: the login token lifetime
// (through the user management), the telemetry opt-in and the maintenance mode. It also answers
// system information, health and diagnostics, and passes the heartbeat on.
//
// A slot whose manager does not exist in a setup stays null; the operations that need it say so.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"

namespace orvek_core::core_driver {
class BaseDriverAccessor;
}
namespace remarkbox {
class Remarkbox;
}

namespace orvek_core::system_admin {

class UserRoleManager;
class TelemetryManager;
class UserManagement;
class ResourcePoolManager;
class SystemNoticeManager;
class ExternalConnectorManager;

inline constexpr std::string_view kSystemVersion = "2.7.0";

struct CentralAdminManager {
  UserRoleManager* user_role_manager = nullptr;
  TelemetryManager* telemetry_manager = nullptr;
  UserManagement* user_management = nullptr;
  core_driver::BaseDriverAccessor* core_driver = nullptr;
  ResourcePoolManager* resource_pool_manager = nullptr;
  SystemNoticeManager* system_notice_manager = nullptr;
  ExternalConnectorManager* external_connector_manager = nullptr;
  // The feedback module; null where a setup builds none.
  remarkbox::Remarkbox* remarkbox = nullptr;
  // Where the disk check looks; empty: no disk check.
  std::filesystem::path state_dir;
  // The controller's share of a heartbeat tick, once it has one.
  std::function<common::Awaitable<void>(db::Session&, std::int64_t)> controller_heartbeat;
  // Health of the controller's own parts, once they report one ({"valid": bool, ...}).
  std::function<Dict(db::Session&)> controller_health;

  // ---- settings
  common::Awaitable<std::int64_t> get_jwt_lifetime(db::Session& session);
  // Seconds, 60 to 31 days; InvalidAccountData naming "new_timeout" otherwise.
  common::Awaitable<void> set_jwt_lifetime(db::Session& session, std::int64_t new_timeout);
  // {"opt_in": true|false|null}
  common::Awaitable<Dict> get_opt_in(db::Session& session);
  common::Awaitable<Dict> set_opt_in(db::Session& session, Dict opt_in);
  // {"maintenance_mode": bool, "notice": notice id or null}
  common::Awaitable<Dict> get_maintenance_mode(db::Session& session);
  // Keys of the dict above only; an unknown key or notice is refused, naming it.
  common::Awaitable<Dict> set_maintenance_mode(db::Session& session, Dict spec);

  // ---- system
  Dict get_system_information() const;
  Dict get_system_upgradeable() const { return Dict(); }
  // {"valid", "computes": {id: {...}}, "controller": {"database": {...}, "disk": {...}, ...}}
  Dict get_system_health(db::Session& session) const;
  // What the health shows plus counts; `internal` adds the host's details.
  Dict get_diagnostics(db::Session& session, bool internal) const;
  // Sweeps expired login tokens, then hands the tick to the controller.
  common::Awaitable<void> propagate_heartbeat(db::Session& session, std::int64_t count);
  // Lab users follow from the owner and the groups; nothing is stored per lab. Checks the lab.
  common::Awaitable<void> update_lab_users(db::Session& session, std::string lab_id);
};

// The stored value of one system setting, or nothing.
std::optional<Dict> get_setting(db::Session& session, std::string_view name);
void set_setting(db::Session& session, std::string_view name, Dict value);

}  // namespace orvek_core::system_admin
