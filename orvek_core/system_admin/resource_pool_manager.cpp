/*
 * Checks pool data given as JSON, writes it to ResourcePool records in the caller's session, and
 * turns records back into JSON. Creating and updating share one field-by-field routine, so both
 * accept the same keys and refuse the same values. Creating for several users builds a template
 * through the ordinary create and then links one pool per user to it. Deleting first unlinks the
 * users and deployments that point at the pool. The manager keeps no state of its own between
 * calls.
 */
#include "orvek_core/system_admin/resource_pool_manager.h"

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

namespace {

// Null means no limit and becomes an empty optional, while 0 is kept as a real limit of nothing. A
// number written with a fraction, such as 2.0, is refused because it is not stored as an integer.
std::optional<std::int64_t> limit(const Dict& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) throw InvalidAccountData(key + ": a whole number >= 0 or null");
  return v.get<std::int64_t>();
}

// Only the keys present are touched: an absent key leaves its field as it was, which is what lets
// an update send just the changes. A null clears a field where null is allowed; a label cannot be
// null or empty.
void apply_pool_fields(db::Session& session, m::ResourcePool& pool, const Dict& data) {
  if (!data.is_object()) throw InvalidAccountData("pool: expected an object");
  for (const auto& [key, value] : data.items()) {
    if (key == "label") {
      if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().size() > 256)
        throw InvalidAccountData("label: text of 1 to 256 bytes");
      pool.set_label(value.get<std::string>());
    } else if (key == "description") {
      if (!value.is_null() && !value.is_string()) throw InvalidAccountData("description: text or null");
      pool.set_description(value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>()));
    } else if (key == "template") {
      if (value.is_null()) {
        // The cast gives the null a pointer type, since the same setter is also called with a
        // shared_ptr below.
        pool.set_template_pool(static_cast<m::ResourcePool*>(nullptr));
        continue;
      }
      if (!value.is_string()) throw InvalidAccountData("template: a pool id or null");
      auto t = session.get<m::ResourcePool>(value.get<std::string>());
      if (!t) throw ResourcePoolNotFound(value.get<std::string>());
      // The second test matters on updates, where a pool that is itself a template could otherwise
      // name its own id.
      if (!t->is_template() || t.get() == &pool) throw InvalidAccountData("template: not a template pool");
      pool.set_template_pool(t);
    } else if (key == "licenses") {
      pool.set_licenses(limit(value, key));
    } else if (key == "cpus") {
      pool.set_allowed_cpus(limit(value, key));
    } else if (key == "ram") {
      pool.set_allowed_ram(limit(value, key));
    } else if (key == "disk_space") {
      pool.set_allowed_disk_space(limit(value, key));
    } else if (key == "external_connectors") {
      if (value.is_null()) {
        pool.set_bridges(std::nullopt);
        continue;
      }
      if (!value.is_array()) throw InvalidAccountData("external_connectors: a list of names or null");
      // An empty array passes the loop and is set as an empty list, so it stays distinct from the
      // null handled above.
      std::vector<std::string> names;
      for (const auto& n : value) {
        if (!n.is_string()) throw InvalidAccountData("external_connectors: a list of names or null");
        names.push_back(n.get<std::string>());
      }
      pool.set_bridges(std::move(names));
    } else {
      // Unknown keys are refused rather than skipped, so a misspelt limit cannot pass unnoticed.
      // This also covers "users", which create_pools has to remove before it hands the data on.
      throw InvalidAccountData(key + ": not a pool field");
    }
  }
}

}  // namespace

std::vector<std::shared_ptr<m::ResourcePool>> ResourcePoolManager::get_all_pools(db::Session& session) {
  auto pools = session.all<m::ResourcePool>();
  // Pools with equal labels keep the order in which the session returned them.
  std::stable_sort(pools.begin(), pools.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
  return pools;
}

std::shared_ptr<m::ResourcePool> ResourcePoolManager::get_pool(db::Session& session, const std::string& pool_id,
                                                               std::optional<bool> template_) {
  auto pool = session.get<m::ResourcePool>(pool_id);
  if (!pool || (template_ && pool->is_template() != *template_)) throw ResourcePoolNotFound(pool_id);
  return pool;
}

common::Awaitable<std::shared_ptr<m::ResourcePool>> ResourcePoolManager::create_pool(db::Session& session, Dict data) {
  auto pool = m::make<m::ResourcePool>();
  session.add(pool);
  apply_pool_fields(session, *pool, data);
  // A label that is present but empty was already refused above; this catches data that has no
  // "label" key at all.
  if (pool->label().empty()) throw InvalidAccountData("label: required");
  co_return pool;
}

common::Awaitable<std::vector<std::shared_ptr<m::ResourcePool>>> ResourcePoolManager::create_pools(db::Session& session,
                                                                                                  Dict data) {
  // Checked here as well as in apply_pool_fields, because the lookup and erase of "users" below
  // need an object. A missing "users" counts as an empty list, and the result is then the template
  // alone.
  if (!data.is_object()) throw InvalidAccountData("pool: expected an object");
  Dict users = data.contains("users") ? data["users"] : Dict::array();
  data.erase("users");
  if (!users.is_array()) throw InvalidAccountData("users: a list of user ids");
  // All users are looked up before the first pool is made, so an unknown id throws while the
  // session has nothing new in it.
  std::vector<std::shared_ptr<m::BuiltinUser>> members;
  for (const auto& u : users) {
    if (!u.is_string()) throw InvalidAccountData("users: a list of user ids");
    auto user = session.get<m::BuiltinUser>(u.get<std::string>());
    if (!user) throw UserNotFound(u.get<std::string>());
    members.push_back(user);
  }
  auto templ = co_await create_pool(session, data);
  // Set here because the data has no key for it: "is_template" would be refused as an unknown
  // field.
  templ->set_is_template(true);
  std::vector<std::shared_ptr<m::ResourcePool>> out = {templ};
  for (const auto& user : members) {
    auto pool = m::make<m::ResourcePool>();
    session.add(pool);
    // Template "Lab" and user "ann" give "Lab ann". Only the label and the template link are set
    // on a user's pool; the limits from the data are written to the template.
    pool->set_label(templ->label() + " " + user->username());
    pool->set_template_pool(templ);
    user->set_resource_pool(pool);
    out.push_back(pool);
  }
  co_return out;
}

std::shared_ptr<m::ResourcePool> ResourcePoolManager::update_pool(db::Session& session, const std::string& pool_id,
                                                                  Dict data) {
  // No template filter is passed, so templates and ordinary pools can both be edited.
  auto pool = get_pool(session, pool_id);
  apply_pool_fields(session, *pool, data);
  return pool;
}

std::shared_ptr<m::ResourcePool> ResourcePoolManager::delete_pool(db::Session& session, const std::string& pool_id) {
  auto pool = get_pool(session, pool_id);
  // Refused before anything is detached, so a pool that is still a template keeps its users and
  // deployments.
  if (!pool->templated_pools().empty())
    throw PoolInUse("pool " + pool_id + " is the template of " + std::to_string(pool->templated_pools().size()) +
                    " other pools");
  // The record keeps its own fields (label, limits) for the caller after the rows are gone.
  auto users = pool->users();
  // The loop runs over a copy of the list, so it does not depend on the pool's own list while
  // users are being detached from it.
  for (const auto& u : users) u->set_resource_pool(static_cast<m::ResourcePool*>(nullptr));
  auto deployments = pool->deployments();
  for (const auto& d : deployments) d->set_resource_pool(static_cast<m::ResourcePool*>(nullptr));
  session.delete_(*pool);
  return pool;
}

// Absent values are written as null, so every key is present in the result. The output is not
// valid input for update_pool as it stands: "id", "is_template" and "users" would be refused
// there.
Dict ResourcePoolManager::pool_dict(const m::ResourcePool& pool) {
  // The test asks whether a value is present, not whether it is non-zero, so a limit of 0 comes
  // out as 0.
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Dict(*v) : Dict(); };
  Dict users = Dict::array();
  for (const auto& u : pool.users()) users.push_back(u->id());
  Dict out = Dict::object();
  out["id"] = pool.id();
  out["label"] = pool.label();
  out["description"] = pool.description() ? Dict(*pool.description()) : Dict();
  out["template"] = pool.template_pool() ? Dict(pool.template_pool_id()) : Dict();
  out["is_template"] = pool.is_template();
  out["licenses"] = opt(pool.licenses());
  out["cpus"] = opt(pool.allowed_cpus());
  out["ram"] = opt(pool.allowed_ram());
  out["disk_space"] = opt(pool.allowed_disk_space());
  out["external_connectors"] = pool.allowed_bridges() ? Dict(*pool.allowed_bridges()) : Dict();
  out["users"] = std::move(users);
  return out;
}

}  // namespace orvek_core::system_admin
