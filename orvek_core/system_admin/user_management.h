#pragma once
// The user management: accounts, passwords, login tokens, SSH public keys, the authentication
// configuration, and the lookups of users and groups by name.
//
// Passwords are kept only as argon2id hashes made on the PasswordHasher's pool; a password is
// never stored, logged or returned. A login token is 32 random bytes in base64url; only its
// BLAKE2b hash is stored (`user_token`), with an expiry of now + the token lifetime setting.
// Tokens are found by their hash in an index of the graph. A user holds at most
// `max_live_tokens` live tokens: a new login ends the oldest beyond that, and ends the user's
// expired ones. A password change and `clear_user_session` end every token of the user; logout
// ends one.
//
// Accounts are local to the controller: the authentication configuration accepts the local
// method only, the directory group search answers an empty list and its refresh does nothing.
//
// Every change goes through the caller's session; nothing here commits.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "orvek_core/system_admin/login_gate.h"
#include "orvek_core/system_admin/password_hasher.h"

namespace orvek_core::system_admin {

using common::Awaitable;
using db::Session;

inline constexpr std::int64_t kDefaultTokenLifetime = 4 * 3600;  // seconds
inline constexpr std::int64_t kMinTokenLifetime = 60;
inline constexpr std::int64_t kMaxTokenLifetime = 31 * 24 * 3600;
inline constexpr std::size_t kDefaultMaxLiveTokens = 100;
// Names that stand for "no administrator configured yet" in settings files; never accepted.
inline constexpr std::string_view kPlaceholderUsername = "unsetusername";
inline constexpr std::string_view kPlaceholderPassword = "nopwdgivenyet";

struct UserManagementOptions {
  // Seconds since the epoch; tests inject their own clock.
  std::function<double()> clock;
  // Login name -> token lifetime in seconds, replacing the setting for that user (tests only).
  std::map<std::string, double> token_lifetime_override;
  // Live tokens one user may hold (browsers, scripts, terminals at once); at least 1.
  std::size_t max_live_tokens = kDefaultMaxLiveTokens;
  // Turns of the logins on the hashing pool and the delay of repeated failures (login_gate.h);
  // `concurrent` follows the pool's threads and the hasher's memory budget.
  LoginGateOptions login_gate;
};

// The account fields a create or update request may carry besides username and password.
const std::vector<std::string_view>& account_fields();

// A lab to share with a group, and whether the group's members may change it.
using LabPermissionPair = std::pair<std::shared_ptr<models::Lab>, bool>;
// Hands out the next pair at each call and nothing after the last, once over. A bad entry fails
// the call that reaches it, so the caller's checks of an entry run when it is taken.
using LabPairSource = std::function<std::optional<LabPermissionPair>()>;

// A group as a create or an update gives it: "name", "description" and "members" (user ids) in
// `fields`, any other key refused; `labs` replaces every lab of the group, and when absent the
// group's labs stay as they are.
struct GroupData {
  Dict fields = Dict::object();
  std::optional<LabPairSource> labs;
};

class UserManagement {
 public:
  UserManagement(PasswordHasher& hasher, UserManagementOptions options = {});
  virtual ~UserManagement() = default;

  // ---- logins
  // The user whose password matches, or null (unknown name, no password, wrong password: the
  // same time and the same answer). A hash made with older limits is renewed. `source` (the
  // peer's address; empty when there is none) decides the login's turn on the hashing pool
  // among other sources, and a failure answers after the delay its source and account have
  // earned; LoginsBusy when its source or account has too many logins in progress.
  Awaitable<std::shared_ptr<models::BuiltinUser>> authenticate(Session& session, std::string username,
                                                              std::string password, std::string source = {});
  // The user when `public_key` is one of the user's stored keys, else null. Through the same
  // gate as a password: a key that is not the user's counts as a failure of `source` and the
  // account, answered after their delay; LoginsBusy past the gate's bounds.
  Awaitable<std::shared_ptr<models::BuiltinUser>> auth_using_ssh(Session& session, std::string username,
                                                                std::string public_key, std::string source = {});
  // A new login token for the user; the only place the token's text exists is the return value.
  std::string issue_token(Session& session, models::BuiltinUser& user);
  // The user id of a valid, unexpired token; nullopt otherwise.
  std::optional<std::string> resolve_token(Session& session, std::string_view token);
  Awaitable<void> remove_token(Session& session, std::string token_value);
  Awaitable<void> clear_user_session(Session& session, std::string user_id);
  // Removes expired tokens; returns how many.
  std::size_t sweep_expired_tokens(Session& session);
  std::int64_t token_lifetime(Session& session);
  void set_token_lifetime(Session& session, std::int64_t seconds);

  // ---- authentication configuration
  Awaitable<void> auth_init(Session& session);
  Awaitable<Dict> auth_config_export(Session& session);
  Awaitable<void> auth_config_import(Session& session, Dict config);
  Awaitable<Dict> auth_config_test(Dict test_data);
  Awaitable<Dict> group_ldap_get(Session& session, std::optional<std::string> search_filter);
  Awaitable<void> group_ldap_refresh(Session& session);

  // ---- accounts
  // `fields`: account_fields() only; "password" is never a field.
  Awaitable<std::shared_ptr<models::BuiltinUser>> create_user(Session& session, std::string username,
                                                             std::string password, Dict fields);
  // `fields` may hold "password" (handled by change_password/set_password before); it is skipped.
  Awaitable<std::shared_ptr<models::BuiltinUser>> update_user(Session& session, std::string user_id, Dict fields);
  Awaitable<void> change_password(Session& session, std::string user_id, std::string old_password,
                                  std::string new_password);
  Awaitable<void> set_password(Session& session, std::string user_id, std::string new_password);
  Awaitable<void> delete_user(Session& session, std::string user_id);
  Awaitable<Dict> get_user_list(Session& session);
  Awaitable<Dict> get_user_info(Session& session, std::string user_id);
  Awaitable<std::string> get_user_id(Session& session, std::string username);
  Awaitable<std::string> get_group_id(Session& session, std::string group_name);
  Awaitable<Dict> user_groups(Session& session, std::string user_id);

  // ---- groups (user_management_groups.cpp); virtual so that tests can watch the calls
  // Every group's map form (models::Group::as_dict), by name.
  virtual Awaitable<Dict> group_list(Session& session);
  // GroupNotFound naming the id for an unknown group, here and below.
  virtual Awaitable<std::shared_ptr<models::Group>> group_get(Session& session, std::string group_id);
  // The ids of the group's labs, and of its members, in their rows' order.
  virtual Awaitable<Dict> group_labs_list(Session& session, std::string group_id);
  virtual Awaitable<Dict> group_members_list(Session& session, std::string group_id);
  // "name" is required and unique (NameInUse); a member that names no user is UserNotFound.
  virtual Awaitable<std::shared_ptr<models::Group>> group_create(Session& session, GroupData data);
  virtual Awaitable<std::shared_ptr<models::Group>> group_update(Session& session, std::string group_id,
                                                                GroupData data);
  // Removes the group with its memberships and lab shares; returns null.
  virtual Awaitable<Dict> group_delete(Session& session, std::string group_id);

  // The first administrator (and the admin command): refuses an empty name or password and the
  // settings placeholders; NameInUse when the name is taken. Hashes on the calling thread.
  std::shared_ptr<models::BuiltinUser> create_admin_user(Session& session, const std::string& username,
                                                         const std::string& password);
  static bool has_admin(Session& session);

  // The account as the API shows it; never the hash.
  static Dict user_dict(const models::BuiltinUser& user);

  PasswordHasher& hasher() noexcept { return *hasher_; }
  LoginGate& login_gate() noexcept { return gate_; }

 private:
  double now() const;
  std::shared_ptr<models::BuiltinUser> find_user(Session& session, std::string_view username);
  std::shared_ptr<models::BuiltinUser> user_or_throw(Session& session, const std::string& user_id);
  void apply_fields(Session& session, models::BuiltinUser& user, const Dict& fields);
  void drop_tokens(Session& session, models::BuiltinUser& user);

  PasswordHasher* hasher_;
  LoginGate gate_;
  UserManagementOptions opts_;
};

// Hex of the BLAKE2b-256 hash of a token, as stored.
std::string token_hash(std::string_view token);

}  // namespace orvek_core::system_admin
