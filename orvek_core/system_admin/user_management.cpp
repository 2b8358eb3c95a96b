/*
 * Checks logins by password or SSH key, turns a successful one into a stored token, and edits the
 * accounts behind both, all as changes to the session the caller passes in. A login first waits at
 * the gate, then looks the user up, and on failure sits out a delay before it answers null. Tokens
 * are written and found by their hash alone, and password changes end them. Create and update
 * requests share one routine that applies the fields. A coroutine can be suspended at its hash or
 * wait, and other requests may change rows meanwhile, so state read before such a point is checked
 * again where it matters.
 */
#include "orvek_core/system_admin/user_management.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

namespace {

constexpr std::string_view kTokenLifetimeSetting = "jwt_lifetime";
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxPasswordLength = 1024;

// Null when the setting has never been written; token_lifetime then falls back to the default and
// set_token_lifetime creates the row.
std::shared_ptr<m::SystemSetting> setting_row(Session& session, std::string_view name) {
  return session.one_or_none<m::SystemSetting>([name](const m::SystemSetting& s) { return s.name() == name; });
}

// "type base64 [comment]" -> "type base64": the form the SSH service sends and the form stored.
std::string normalise_key(std::string_view key) {
  // The cast to unsigned char is needed because std::isspace is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  key = trim(key);
  auto first = key.find_first_of(" \t");
  // A single word has no type and data to separate, so it comes back as it is; apply_fields
  // refuses such a key because it holds no blank.
  if (first == std::string_view::npos) return std::string(key);
  std::string_view type = key.substr(0, first);
  std::string_view rest = trim(key.substr(first));
  auto second = rest.find_first_of(" \t");
  // With no comment, second is npos and substr takes all of rest. For example "ssh-ed25519   AAAA
  // me@host" gives type "ssh-ed25519" and rest "AAAA me@host", hence "ssh-ed25519 AAAA". Stored
  // and offered keys both pass through here, so plain string equality can compare them.
  return std::string(type) + " " + std::string(rest.substr(0, second));
}

// Called before hashing, so a refused password costs no turn on the pool. The field name leads the
// message because callers take the text from different request fields, "password" or
// "new_password".
void check_password_text(const std::string& password, std::string_view field) {
  if (password.empty()) throw InvalidAccountData(std::string(field) + ": must not be empty");
  if (password.size() > kMaxPasswordLength) throw InvalidAccountData(std::string(field) + ": too long");
}

void check_username_text(const std::string& username) {
  // size() counts bytes, so a name in two-byte UTF-8 letters reaches the limit at 32 of them.
  if (username.empty() || username.size() > kMaxNameLength)
    throw InvalidAccountData("username: must be 1 to 64 characters");
  for (unsigned char c : username) {
    if (std::iscntrl(c) || std::isspace(c)) throw InvalidAccountData("username: no blanks or control characters");
  }
}

}  // namespace

// The same keys that apply_fields handles, less "username" and "password". apply_fields does not
// read this list, so a new field has to be added in both places.
const std::vector<std::string_view>& account_fields() {
  static const std::vector<std::string_view> fields = {"fullname", "email",         "description", "admin",
                                                      "groups",   "resource_pool", "opt_in",      "pubkey"};
  return fields;
}

// The hash takes no key and no salt, so one token gives the same 64 hex digits each time. That is
// what lets resolve_token and remove_token find the row issue_token stored.
std::string token_hash(std::string_view token) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  // 32 bytes make 64 hex digits, and sodium_bin2hex also writes a closing zero; the returned
  // string leaves that zero out.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return std::string(hex, 64);
}

namespace {

// As many logins hash at once as the pool has threads and the memory budget has room for at the
// current limits; the others wait for their fair turn in the gate rather than in the budget's
// arrival order.
LoginGateOptions gate_options(LoginGateOptions o, const PasswordHasher& hasher) {
  const PasswordHashOptions& h = hasher.options();
  // Overwrites whatever the caller put in concurrent. With 8 threads, a budget of 256 MiB and 64
  // MiB per hash the quotient is 4, so 4 logins hash at once; with 2 threads it is 2. A budget
  // smaller than one hash divides to 0 and is raised to 1, so that logins can still proceed.
  o.concurrent = std::min(static_cast<std::size_t>(h.threads), std::max<std::size_t>(h.memory_budget / h.memlimit, 1));
  return o;
}

}  // namespace

// The hasher is kept as a pointer and must outlive this object. Members are initialised in the
// order the class declares them, so gate_ copies login_gate out of options before opts_ moves from
// it; declaring opts_ first would hand the gate a moved-from value.
UserManagement::UserManagement(PasswordHasher& hasher, UserManagementOptions options)
    : hasher_(&hasher), gate_(gate_options(options.login_gate, hasher)), opts_(std::move(options)) {
  // libsodium has to be initialised before the random bytes and hashes of the token functions are
  // used.
  sodium_ready();
}

// Every expiry comparison and timestamp here reads this one clock, so an injected clock moves
// issuing, resolving and sweeping together.
double UserManagement::now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<m::BuiltinUser> UserManagement::find_user(Session& session, std::string_view username) {
  return session.one_or_none<m::BuiltinUser>([username](const m::BuiltinUser& u) { return u.username() == username; });
}

std::shared_ptr<m::BuiltinUser> UserManagement::user_or_throw(Session& session, const std::string& user_id) {
  auto user = session.get<m::BuiltinUser>(user_id);
  if (!user) throw UserNotFound(user_id);
  return user;
}

// ---- logins --------------------------------------------------------------------------------------

Awaitable<std::shared_ptr<m::BuiltinUser>> UserManagement::authenticate(Session& session, std::string username,
                                                                       std::string password, std::string source) {
  // The ticket is a local of the coroutine, so it lives until the login has been answered, the
  // failure delay included.
  LoginGate::Ticket ticket = co_await gate_.enter(source, username);
  // Looked up once the turn has come: the row may have changed while the login waited.
  auto user = find_user(session, username);
  // An unknown name or an account without a password is verified against the dummy hash, so it
  // costs the same work as a wrong password and the time does not tell them apart.
  std::string hash = user && user->password_hash() ? *user->password_hash() : hasher_->dummy_hash();
  bool ok = co_await hasher_->verify(hash, password);
  // Hashing is over, so its turn is given up before the possible delay; a source that is being
  // slowed down does not hold back the logins waiting to hash.
  ticket.done_hashing();
  // The user may have gone while the hash ran; look again.
  if (!ok || !user || !user->password_hash() || session.get<m::BuiltinUser>(user->id()) != user) {
    // The place is held through the delay, so a guessing source cannot have more in flight.
    if (const auto delay = gate_.failed(source, username); delay.count() > 0) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay);
      boost::system::error_code ec;
      // redirect_error puts a failed wait into ec instead of throwing, so the login still ends in
      // the plain null answer.
      co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return nullptr;
  }
  gate_.succeeded(source);
  // A hash of older limits is made again at the current ones, so that the next login costs what
  // a new password does (the verify's place in the pending bound has just been given back).
  if (hasher_->needs_rehash(*user->password_hash())) user->set_password_hash(co_await hasher_->hash(password));
  co_return user;
}

Awaitable<std::shared_ptr<m::BuiltinUser>> UserManagement::auth_using_ssh(Session& session, std::string username,
                                                                         std::string public_key, std::string source) {
  LoginGate::Ticket ticket = co_await gate_.enter(source, username);
  ticket.done_hashing();  // nothing to hash: the turn is only for the gate's bounds
  std::shared_ptr<m::BuiltinUser> found;
  if (auto user = find_user(session, username)) {
    const std::string offered = normalise_key(public_key);
    for (const auto& k : user->keys()) {
      // An empty offer matches nothing, whatever the rows hold. The stored side is already
      // normalised by apply_fields, so only the offered key needs it here.
      if (!offered.empty() && k->pubkey() == offered) found = user;
    }
  }
  // A matching key forgives nothing: knowing a public key proves nothing about the caller.
  if (!found) {
    if (const auto delay = gate_.failed(source, username); delay.count() > 0) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay);
      boost::system::error_code ec;
      co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  co_return found;
}

std::string UserManagement::issue_token(Session& session, m::BuiltinUser& user) {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // The length macro counts the closing zero: 32 bytes become 43 characters without padding, in an
  // array of 44. The URL-safe alphabet lets the token travel in headers and query strings without
  // escaping.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  // The lifetime is read once, at issue, and fixed in the row's expiry; a later change of the
  // setting leaves tokens already handed out as they are.
  double lifetime = static_cast<double>(token_lifetime(session));
  if (auto it = opts_.token_lifetime_override.find(user.username()); it != opts_.token_lifetime_override.end())
    lifetime = it->second;
  // The user's expired tokens go now, and the oldest live ones beyond the cap (this one counts).
  const double t = now();
  std::vector<std::shared_ptr<m::UserToken>> live;
  for (const auto& held : user.tokens()) {
    if (held->expires() <= t) {
      session.delete_(*held);
    } else {
      live.push_back(held);
    }
  }
  // The number of older tokens that may stay beside the new one. A cap of 100 gives 99, so a user
  // with 101 live tokens loses the 2 oldest and ends at 100. A cap of 0 is treated as 1, which
  // also stops the unsigned subtraction from wrapping round.
  const std::size_t keep = std::max<std::size_t>(opts_.max_live_tokens, 1) - 1;
  if (live.size() > keep) {
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a->created() < b->created(); });
    for (std::size_t i = 0; i < live.size() - keep; ++i) session.delete_(*live[i]);
  }
  auto row = m::make<m::UserToken>();
  // From here on only the hash is kept; the plain text leaves through the return value and cannot
  // be recovered from the row.
  row->set_token_hash(token_hash(token));
  row->set_created(now());
  row->set_expires(now() + lifetime);
  row->set_user(&user);
  session.add(row);
  return token;
}

std::optional<std::string> UserManagement::resolve_token(Session& session, std::string_view token) {
  // Issued tokens have 43 characters, so the bound refuses oversized input before any of it is
  // hashed.
  if (token.empty() || token.size() > 256) return std::nullopt;
  // The index is looked up by the hash, never by the token: what a lookup's timing could tell is
  // about hashes, which say nothing of the token behind them.
  auto found = session.token_by_hash(token_hash(token));
  // A token is dead from the very second of its expiry, the same <= that the sweep and issue_token
  // use. An expired row is only refused here; deleting it is left to those two.
  if (!found || !found->user() || found->expires() <= now()) return std::nullopt;
  return found->user_id();
}

Awaitable<void> UserManagement::remove_token(Session& session, std::string token_value) {
  // A token that matches no row is ignored, so logging out twice is not an error.
  if (auto row = session.token_by_hash(token_hash(token_value))) session.delete_(*row);
  co_return;
}

// Shared by both password changes and clear_user_session, so that each of them ends every login of
// the user.
void UserManagement::drop_tokens(Session& session, m::BuiltinUser& user) {
  auto tokens = user.tokens();  // a copy: deleting changes the list
  for (const auto& t : tokens) session.delete_(*t);
}

Awaitable<void> UserManagement::clear_user_session(Session& session, std::string user_id) {
  drop_tokens(session, *user_or_throw(session, user_id));
  co_return;
}

std::size_t UserManagement::sweep_expired_tokens(Session& session) {
  const double t = now();
  // The matching rows are gathered first and deleted afterwards, so the search does not run over
  // rows that are being removed. One reading of the clock serves them all.
  auto expired = session.filter<m::UserToken>([t](const m::UserToken& row) { return row.expires() <= t; });
  for (const auto& row : expired) session.delete_(*row);
  return expired.size();
}

std::int64_t UserManagement::token_lifetime(Session& session) {
  auto row = setting_row(session, kTokenLifetimeSetting);
  // A missing row, or a value that is not an integer such as "3600" in quotes or 3600.5, gives the
  // default of four hours instead of failing the login.
  if (!row || !row->value().is_number_integer()) return kDefaultTokenLifetime;
  return row->value().get<std::int64_t>();
}

void UserManagement::set_token_lifetime(Session& session, std::int64_t seconds) {
  // Both ends are allowed: 60 and 2678400 seconds (31 days) pass, 59 and 2678401 throw before
  // anything is written.
  if (seconds < kMinTokenLifetime || seconds > kMaxTokenLifetime)
    throw InvalidAccountData("new_timeout: must be between " + std::to_string(kMinTokenLifetime) + " and " +
                             std::to_string(kMaxTokenLifetime) + " seconds");
  auto row = setting_row(session, kTokenLifetimeSetting);
  if (!row) {
    row = m::make<m::SystemSetting>();
    row->set_name(std::string(kTokenLifetimeSetting));
    session.add(row);
  }
  row->set_value(seconds);
}

// ---- authentication configuration ------------------------------------------------------------------

Awaitable<void> UserManagement::auth_init(Session&) { co_return; }

Awaitable<Dict> UserManagement::auth_config_export(Session&) { co_return Dict{{"method", "local"}}; }

namespace {

// Unknown keys are refused, not ignored, so a configuration meant for another method fails
// visibly: {"method": "local", "server": "x"} throws with "server" in the message.
void check_auth_config(const Dict& config) {
  if (!config.is_object()) throw InvalidAccountData("config: expected an object");
  auto it = config.find("method");
  if (it == config.end()) throw InvalidAccountData("method: required");
  if (!it->is_string() || it->get<std::string>() != "local")
    throw InvalidAccountData("method: only \"local\" is available; accounts are local to the controller");
  for (const auto& [key, value] : config.items()) {
    if (key != "method") throw InvalidAccountData(key + ": not a setting of the local method");
  }
}

}  // namespace

Awaitable<void> UserManagement::auth_config_import(Session&, Dict config) {
  // Validation is the whole import. The one accepted configuration is what auth_config_export
  // already answers, so there is nothing to store.
  check_auth_config(config);
  co_return;
}

Awaitable<Dict> UserManagement::auth_config_test(Dict test_data) {
  if (!test_data.is_object()) throw InvalidAccountData("test_data: expected an object");
  // The configuration is optional here; without "auth-config" the answer is still "ok", because
  // the local method has no server to reach.
  if (auto it = test_data.find("auth-config"); it != test_data.end()) check_auth_config(*it);
  co_return Dict{{"method", "local"}, {"result", "ok"}};
}

Awaitable<Dict> UserManagement::group_ldap_get(Session&, std::optional<std::string>) { co_return Dict::array(); }

Awaitable<void> UserManagement::group_ldap_refresh(Session&) { co_return; }

// ---- accounts ----------------------------------------------------------------------------------

void UserManagement::apply_fields(Session& session, m::BuiltinUser& user, const Dict& fields) {
  // Null clears the field, text sets it, and any other type is refused. An empty string counts as
  // text and is stored as such.
  auto text_or_null = [](const Dict& v, std::string_view key) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw InvalidAccountData(std::string(key) + ": expected text");
    return v.get<std::string>();
  };
  for (const auto& [key, value] : fields.items()) {
    // Skipped, not refused, because an update request may carry it; the password goes through
    // change_password or set_password, which hash it.
    if (key == "password") continue;
    if (key == "username") {
      if (!value.is_string()) throw InvalidAccountData("username: expected text");
      std::string name = value.get<std::string>();
      check_username_text(name);
      auto other = find_user(session, name);
      // Finding the user itself is no conflict, so sending back an unchanged name passes.
      if (other && other.get() != &user) throw NameInUse("username: " + name + " is taken");
      user.set_username(name);
    } else if (key == "fullname") {
      user.set_fullname(text_or_null(value, key));
    } else if (key == "email") {
      user.set_email(text_or_null(value, key));
    } else if (key == "description") {
      user.set_description(text_or_null(value, key));
    } else if (key == "admin") {
      if (!value.is_boolean()) throw InvalidAccountData("admin: expected true or false");
      bool admin = value.get<bool>();
      if (user.admin() && !admin) {
        auto admins = session.filter<m::BuiltinUser>([](const m::BuiltinUser& u) { return u.admin(); });
        // The user is still an administrator at this point and so is in the list: a size of 1
        // means this one alone. With two administrators the first demotion passes and the second
        // is refused, which keeps someone able to manage the accounts.
        if (admins.size() <= 1) throw InvalidAccountData("admin: the last administrator cannot be demoted");
      }
      user.set_admin(admin);
    } else if (key == "opt_in") {
      if (!value.is_boolean()) throw InvalidAccountData("opt_in: expected true or false");
      user.set_opt_in(value.get<bool>());
    } else if (key == "resource_pool") {
      if (value.is_null()) {
        // The typed null pointer calls the raw-pointer form of the setter; a pool that was found
        // goes in below as a shared pointer.
        user.set_resource_pool(static_cast<m::ResourcePool*>(nullptr));
      } else {
        if (!value.is_string()) throw InvalidAccountData("resource_pool: expected an id or null");
        auto pool = session.get<m::ResourcePool>(value.get<std::string>());
        if (!pool) throw ResourcePoolNotFound(value.get<std::string>());
        user.set_resource_pool(pool);
      }
    } else if (key == "groups") {
      if (!value.is_array()) throw InvalidAccountData("groups: expected a list of group ids");
      // Every id is resolved before a membership is touched, so an unknown group throws with the
      // memberships unchanged. An id given twice is kept once.
      std::vector<std::shared_ptr<m::Group>> wanted;
      for (const auto& g : value) {
        if (!g.is_string()) throw InvalidAccountData("groups: expected a list of group ids");
        auto group = session.get<m::Group>(g.get<std::string>());
        if (!group) throw GroupNotFound(g.get<std::string>());
        if (std::find(wanted.begin(), wanted.end(), group) == wanted.end()) wanted.push_back(group);
      }
      // The list replaces the memberships by difference. If the user is in B and C and the request
      // names A and B, C is deleted, B keeps its row and A gets a new one; an empty list removes
      // them all. This copy is what the loop walks while rows are deleted.
      auto current = user.memberships();
      for (const auto& mem : current) {
        bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& g) { return g.get() == mem->group(); });
        if (!keep) session.delete_(*mem);
      }
      for (const auto& g : wanted) {
        bool has = std::any_of(user.memberships().begin(), user.memberships().end(),
                               [&](const auto& mem) { return mem->group() == g.get(); });
        if (has) continue;
        auto mem = m::make<m::GroupMember>();
        mem->set_group(g);
        mem->set_user(&user);
        session.add(mem);
      }
    } else if (key == "pubkey") {
      // The given key replaces all stored ones; null or blank text leaves the user without a key.
      auto keys = user.keys();
      for (const auto& k : keys) session.delete_(*k);
      auto text = text_or_null(value, key);
      if (text && !normalise_key(*text).empty()) {
        std::string key_text = normalise_key(*text);
        // A normalised key has a space only between type and data, so finding none means one of
        // the two is missing. The size is measured after the comment has been dropped.
        if (key_text.find(' ') == std::string::npos || key_text.size() > 16384)
          throw InvalidAccountData("pubkey: expected \"type base64\"");
        auto row = m::make<m::UserKey>();
        row->set_pubkey(key_text);
        row->set_user(&user);
        session.add(row);
      }
    } else {
      // A misspelt field fails the request instead of being silently lost.
      throw InvalidAccountData(key + ": not an account field");
    }
  }
}

Awaitable<std::shared_ptr<m::BuiltinUser>> UserManagement::create_user(Session& session, std::string username,
                                                                      std::string password, Dict fields) {
  check_username_text(username);
  check_password_text(password, "password");
  if (!fields.is_object()) throw InvalidAccountData("user: expected an object");
  // Checked before hashing so that a taken name is answered without spending a hash; the check
  // that counts is the second one, after the wait.
  if (find_user(session, username)) throw NameInUse("username: " + username + " is taken");
  std::string hash = co_await hasher_->hash(std::move(password));
  // Another request may have taken the name while the hash ran.
  if (find_user(session, username)) throw NameInUse("username: " + username + " is taken");
  auto user = m::make<m::BuiltinUser>();
  user->set_username(username);
  user->set_password_hash(std::move(hash));
  session.add(user);
  Dict rest = fields;
  // The username argument has been checked and set already; a different one inside fields must not
  // override it.
  rest.erase("username");
  apply_fields(session, *user, rest);
  co_return user;
}

Awaitable<std::shared_ptr<m::BuiltinUser>> UserManagement::update_user(Session& session, std::string user_id,
                                                                      Dict fields) {
  auto user = user_or_throw(session, user_id);
  if (!fields.is_object()) throw InvalidAccountData("user: expected an object");
  apply_fields(session, *user, fields);
  co_return user;
}

Awaitable<void> UserManagement::change_password(Session& session, std::string user_id, std::string old_password,
                                                std::string new_password) {
  auto user = user_or_throw(session, user_id);
  check_password_text(new_password, "new_password");
  // An account without a password is verified against the dummy hash and then refused by the
  // second half of the condition, whatever the verify says.
  std::string hash = user->password_hash() ? *user->password_hash() : hasher_->dummy_hash();
  if (!co_await hasher_->verify(hash, std::move(old_password)) || !user->password_hash())
    throw WrongPassword("old_password: does not match");
  user->set_password_hash(co_await hasher_->hash(std::move(new_password)));
  // Runs only once the new hash is set, so a wrong old password leaves the logins alone. The
  // session that asked for the change is ended too and has to log in again.
  drop_tokens(session, *user);
}

// Asks for no old password, so deciding who may call it is the caller's part. The user's tokens
// end just as in change_password.
Awaitable<void> UserManagement::set_password(Session& session, std::string user_id, std::string new_password) {
  auto user = user_or_throw(session, user_id);
  check_password_text(new_password, "new_password");
  user->set_password_hash(co_await hasher_->hash(std::move(new_password)));
  drop_tokens(session, *user);
}

Awaitable<void> UserManagement::delete_user(Session& session, std::string user_id) {
  session.delete_(*user_or_throw(session, user_id));
  co_return;
}

Dict UserManagement::user_dict(const m::BuiltinUser& user) {
  Dict groups = Dict::array();
  for (const auto& mem : user.memberships()) groups.push_back(mem->group_id());
  Dict labs = Dict::array();
  for (const auto& lab : user.labs()) {
    // A lab still being imported is nobody's yet.
    if (!lab->hidden()) labs.push_back(lab->id());
  }
  Dict out = Dict::object();
  out["id"] = user.id();
  out["username"] = user.username();
  // Absent optional values appear as JSON null and not as missing keys, so every account has the
  // same shape.
  out["fullname"] = user.fullname() ? Dict(*user.fullname()) : Dict();
  out["email"] = user.email() ? Dict(*user.email()) : Dict();
  out["description"] = user.description() ? Dict(*user.description()) : Dict();
  out["admin"] = user.admin();
  out["groups"] = std::move(groups);
  out["labs"] = std::move(labs);
  out["opt_in"] = user.opt_in();
  out["resource_pool"] = user.resource_pool() ? Dict(user.resource_pool_id()) : Dict();
  // Shows one key, which fits apply_fields: it leaves at most one behind.
  out["pubkey"] = user.keys().empty() ? Dict() : Dict(user.keys().front()->pubkey());
  return out;
}

Awaitable<Dict> UserManagement::get_user_list(Session& session) {
  Dict out = Dict::array();
  auto users = session.all<m::BuiltinUser>();
  // Sorted by byte value, so "Zoe" comes before "adam".
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a->username() < b->username(); });
  for (const auto& u : users) out.push_back(user_dict(*u));
  co_return out;
}

Awaitable<Dict> UserManagement::get_user_info(Session& session, std::string user_id) {
  co_return user_dict(*user_or_throw(session, user_id));
}

Awaitable<std::string> UserManagement::get_user_id(Session& session, std::string username) {
  auto user = find_user(session, username);
  // The exception carries the name that was looked up, where user_or_throw puts the id.
  if (!user) throw UserNotFound(username);
  co_return user->id();
}

Awaitable<std::string> UserManagement::get_group_id(Session& session, std::string group_name) {
  auto group = session.one_or_none<m::Group>([&](const m::Group& g) { return g.name() == group_name; });
  if (!group) throw GroupNotFound(group_name);
  co_return group->id();
}

Awaitable<Dict> UserManagement::user_groups(Session& session, std::string user_id) {
  Dict out = Dict::array();
  for (const auto& mem : user_or_throw(session, user_id)->memberships()) out.push_back(mem->group_id());
  co_return out;
}

// Static and free of the hasher, so it can be asked before a UserManagement exists.
bool UserManagement::has_admin(Session& session) {
  return session.exists<m::BuiltinUser>([](const m::BuiltinUser& u) { return u.admin(); });
}

std::shared_ptr<m::BuiltinUser> UserManagement::create_admin_user(Session& session, const std::string& username,
                                                                  const std::string& password) {
  // Either placeholder alone is enough to refuse, so a settings file with only one of the two
  // filled in creates no administrator.
  if (username == kPlaceholderUsername || password == kPlaceholderPassword)
    throw InvalidAccountData("the administrator's name and password must be set, not left at the placeholder");
  check_username_text(username);
  check_password_text(password, "password");
  if (find_user(session, username)) throw NameInUse("username: " + username + " is taken");
  auto user = m::make<m::BuiltinUser>();
  user->set_username(username);
  user->set_admin(true);
  // hash_now blocks instead of suspending, so this works without a running event loop. It also
  // means the name check above needs no repeat after the hash, unlike in create_user.
  user->set_password_hash(hasher_->hash_now(password));
  session.add(user);
  return user;
}

}  // namespace orvek_core::system_admin
