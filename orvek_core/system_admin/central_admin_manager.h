#pragma once
// The central admin manager as far as the service host needs it today: the managers it holds,
// which Frontdesk reads anew on every use. The managers themselves, and the manager's own
// operations (heartbeat propagation, diagnostics, health, system settings), join as they are built;
// until then a slot is null.
namespace orvek_core::core_driver {
class BaseDriverAccessor;
}

namespace orvek_core::system_admin {

class UserRoleManager;
class TelemetryManager;
class UserManagement;
class ResourcePoolManager;
class SystemNoticeManager;
class ExternalConnectorManager;

struct CentralAdminManager {
  UserRoleManager* user_role_manager = nullptr;
  TelemetryManager* telemetry_manager = nullptr;
  UserManagement* user_management = nullptr;
  core_driver::BaseDriverAccessor* core_driver = nullptr;
  ResourcePoolManager* resource_pool_manager = nullptr;
  SystemNoticeManager* system_notice_manager = nullptr;
  ExternalConnectorManager* external_connector_manager = nullptr;
};

}  // namespace orvek_core::system_admin
