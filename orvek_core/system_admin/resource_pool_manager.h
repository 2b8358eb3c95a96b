#pragma once
// Resource pools: limits on what the nodes of a user may draw. A pool may be a template of other
// pools; a pool's absent `bridges` allows every bridge, an empty list none.
//
// Removing a pool: refused (409) while other pools use it as their template; its users are
// detached, and running deployments keep counting against nothing (their usage stays until they
// stop).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::system_admin {

class ResourcePoolManager {
 public:
  std::vector<std::shared_ptr<models::ResourcePool>> get_all_pools(db::Session& session);
  // ResourcePoolNotFound for an unknown id, or when `template_` is given and the pool's
  // is_template differs.
  std::shared_ptr<models::ResourcePool> get_pool(db::Session& session, const std::string& pool_id,
                                                 std::optional<bool> template_ = std::nullopt);
  // data: "label" (required), "description", "template" (a template pool's id or null),
  // "licenses", "cpus", "ram", "disk_space" (whole numbers or null), "external_connectors"
  // (list of bridge names, or null for all); InvalidAccountData names a refused field.
  common::Awaitable<std::shared_ptr<models::ResourcePool>> create_pool(db::Session& session, Dict data);
  // The same data plus "users" (user ids): one template pool with the data and one pool per user
  // made from it, assigned to that user. Returns the template first, then the users' pools.
  common::Awaitable<std::vector<std::shared_ptr<models::ResourcePool>>> create_pools(db::Session& session, Dict data);
  std::shared_ptr<models::ResourcePool> update_pool(db::Session& session, const std::string& pool_id, Dict data);
  std::shared_ptr<models::ResourcePool> delete_pool(db::Session& session, const std::string& pool_id);

  static Dict pool_dict(const models::ResourcePool& pool);
};

}  // namespace orvek_core::system_admin
